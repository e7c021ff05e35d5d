// Fault injection into the real binary: for every call of every watched
// function that a clean run makes, one run in which just that call fails.
// Whatever fails, a run either finishes correctly or stops with status 1 and
// one report line, and a source that was not finished keeps its bytes.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <tuple>

#include "test_util.h"

namespace {

// Each watched function fails with an errno a real failure of it could give.
const std::map<std::string, int> kFaults = {
    {"read", EIO},      {"write", ENOSPC},  {"close", EIO},
    {"open", EACCES},   {"lseek", EIO},     {"fsync", EIO},
    {"unlink", EPERM},  {"fstat", EIO},     {"stat", EIO},
    {"ftruncate", EIO}, {"fchmod", EPERM},  {"dup", EMFILE},
    {"fopen", EMFILE},  {"fdopen", ENOMEM}, {"fread", EIO},
    {"fwrite", ENOSPC}, {"fclose", ENOSPC}, {"fflush", ENOSPC},
    {"malloc", ENOMEM}, {"flock", ENOLCK},  {"fchown", EPERM},
    {"xattr", EIO},     {"rename", EACCES}, {"fcntl", EINVAL}};

constexpr const char* kOlderOutput = "an older output, in the way";

struct File {
  std::string source;          // the argument, and the file that is read
  std::string output;          // the file that is written
  std::string bytes;           // the source's bytes
  std::string plain;           // the uncompressed content
  unsigned mode = 0644;        // the source's permission bits
  bool existing = false;       // an older output is in the way, with
  unsigned existing_mode = 0;  // these bits
};

struct Scenario {
  std::string name;
  std::vector<std::string> args;
  std::vector<File> files;  // file mode
  std::string input;        // filter mode: standard input
  bool decompress = false;
  // Settings of the preloaded library for every run of it: the file
  // system it acts as.
  std::vector<std::string> env = {};
};

// Empty when the outcome keeps the promise; otherwise what went wrong.
std::string check(const Scenario& s, const RunResult& r, const TempDir& dir) {
  if (r.status != 0 && r.status != 1) {
    return "status " + std::to_string(r.status) +
           " (or a signal), stderr: " + r.err;
  }
  if (r.status == 0 && !r.err.empty()) return "status 0 with: " + r.err;
  if (r.status == 1) {
    if (r.err.empty() || r.err.back() != '\n' ||
        r.err.find('\n') != r.err.size() - 1) {
      return "not one report line: [" + r.err + "]";
    }
    // The program's own, a read error, or a system error about one of the
    // files or their directory (here the current one).
    bool known_form = r.err.starts_with("gzpress: ") ||
                      r.err.starts_with("fread: ") || r.err.starts_with(".: ");
    for (const File& f : s.files) {
      known_form = known_form || r.err.starts_with(f.source + ": ") ||
                   r.err.starts_with(f.output + ": ");
    }
    if (!known_form || r.err.size() < 12) {
      return "not a report form: " + r.err;
    }
    // No other process holds a lock here.
    if (r.err.find("is locked by another process") != std::string::npos) {
      return "a lock taken for another's: " + r.err;
    }
  }
  if (s.files.empty()) {
    if (r.status == 1) return "";
    const std::optional<std::string> content =
        s.decompress ? std::optional(r.out) : gunzip(r.out);
    return content == s.input ? "" : "status 0, wrong output";
  }
  for (const File& f : s.files) {
    const bool source_intact =
        exists(dir / f.source) && read_file(dir / f.source) == f.bytes;
    std::optional<std::string> content;
    if (exists(dir / f.output)) {
      const std::string written = read_file(dir / f.output);
      content = s.decompress ? std::optional(written) : gunzip(written);
    }
    const bool output_whole = content == f.plain;
    const bool finished = !exists(dir / f.source) && output_whole;
    // A source that could not be deleted after a good transfer stays, and
    // so does one whose deletion could not be made safe (a failed look at
    // its name or at the output's).
    const bool undeleted = source_intact && output_whole;
    if (r.status == 0 && !finished && !undeleted) {
      return "status 0 but " + f.source + " not finished";
    }
    if (r.status == 1 && !finished && !source_intact) {
      return f.source + " lost or changed";
    }
    // The output's name holds nothing, the older file or a whole output.
    if (exists(dir / f.output) && !output_whole &&
        !(f.existing && read_file(dir / f.output) == kOlderOutput)) {
      return f.output + " holds a part";
    }
    // Whatever was written at the output's name, whole or not, lets in no
    // one the source keeps out, nor anyone the older output kept out. An
    // older output that is still there as it was is not the run's.
    const unsigned allowed = f.mode & (f.existing ? f.existing_mode : 07777);
    const bool written =
        exists(dir / f.output) && read_file(dir / f.output) != kOlderOutput;
    if (written && (mode_of(dir / f.output) & ~allowed) != 0) {
      char text[64];
      std::snprintf(text, sizeof text, " has mode %o", mode_of(dir / f.output));
      return f.output + text;
    }
  }
  // A file that could not be taken away is named by the report.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    bool named = false;
    for (const File& f : s.files) {
      named = named || r.err == "gzpress: " + name + " holds what was at " +
                                    f.output + "\n";
    }
    if (name.starts_with(".gzpress-") && !named) {
      return "left behind: " + name;
    }
  }
  return "";
}

void write_sources(const Scenario& s, const TempDir& dir) {
  for (const File& f : s.files) {
    write_file(dir / f.source, f.bytes);
    age(dir / f.source);
    chmod((dir / f.source).c_str(), f.mode);
    if (f.existing) {
      write_file(dir / f.output, kOlderOutput);
      chmod((dir / f.output).c_str(), f.existing_mode);
    }
  }
}

std::vector<Scenario> scenarios() {
  const std::string first = text_bytes(40000) + random_bytes(9000);
  const std::string second = awkward_bytes(20000);
  // Long names, so that building the derived names allocates.
  const std::string a = "first-file-with-a-long-name.txt";
  const std::string b = "second-file-also-long-name.bin";
  auto compress = [](const std::string& name, const std::string& data) {
    return File{name, name + ".gz", data, data};
  };
  auto decompress = [](const std::string& name, const std::string& data) {
    return File{name + ".gz", name, reference_gzip(data, 6), data};
  };
  std::vector<Scenario> list;
  list.push_back({"compress a file", {a}, {compress(a, first)}, "", false});
  list.push_back({"decompress a file",
                  {"-d", a + ".gz"},
                  {decompress(a, first)},
                  "",
                  true});
  list.push_back({"compress two files",
                  {"-9", a, b},
                  {compress(a, first), compress(b, second)},
                  "",
                  false});
  list.push_back({"decompress two files",
                  {"-d", a + ".gz", b + ".gz"},
                  {decompress(a, first), decompress(b, second)},
                  "",
                  true});
  // Over older outputs, from sources that keep others out.
  File private_source = compress(a, first);
  private_source.mode = 0640;
  private_source.existing = true;
  private_source.existing_mode = 0604;
  list.push_back(
      {"compress over an older output", {a}, {private_source}, "", false});
  File private_gzip = decompress(a, second);
  private_gzip.mode = 0600;
  private_gzip.existing = true;
  private_gzip.existing_mode = 0666;
  list.push_back({"decompress over an older output",
                  {"-d", a + ".gz"},
                  {private_gzip},
                  "",
                  true});
  // The same where names can't be exchanged but can be given a second one
  // (NFS): the older output gets one before the new output replaces it.
  const std::vector<std::string> plain_renames = {"GZPRESS_NO_RENAME2=1"};
  list.push_back({"compress over an older output with plain renames",
                  {a}, {private_source}, "", false, plain_renames});
  list.push_back({"decompress over an older output with plain renames",
                  {"-d", a + ".gz"}, {private_gzip}, "", true, plain_renames});
  // And where there are no second names either (FAT).
  const std::vector<std::string> no_links = {"GZPRESS_NO_RENAME2=1",
                                             "GZPRESS_NO_LINKS=1"};
  list.push_back({"compress over an older output without links",
                  {a}, {private_source}, "", false, no_links});
  list.push_back({"compress a stream", {"-1"}, {}, first, false});
  Scenario filter_decompress{
      "decompress a stream", {"-d"}, {}, reference_gzip(first, 6), true};
  list.push_back(filter_decompress);
  return list;
}

// What a run left in its directory, for comparing two runs: each name with
// what it holds, the run's own hidden names by their content alone.
std::vector<std::string> snapshot(const TempDir& dir) {
  std::vector<std::string> held;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    held.push_back((name.starts_with(".gzpress-") ? ".gzpress-*" : name) +
                   ": " + read_file(entry.path()));
  }
  std::sort(held.begin(), held.end());
  return held;
}

// One test a scenario, so that a parallel suite runs them side by side.
class EveryFailingCall : public ::testing::TestWithParam<size_t> {};

// For every call of every watched function that a clean run makes, one run
// in which just that call fails. In file mode the same run again with its
// standard error a pipe that nobody reads: the report can't be written
// (SIGPIPE, EPIPE), and the run must still end with status 1 and leave its
// files as the first run did.
TEST_P(EveryFailingCall, KeepsThePromise) {
  const Scenario s = scenarios()[GetParam()];
  unsigned long runs = 0;
  std::vector<std::string> violations;
  // A clean run tells how many calls of each function there are.
  TempDir clean;
  write_sources(s, clean);
  const auto counts = count_calls(s.args, clean.path(), s.env, s.input);
  ASSERT_FALSE(counts.empty()) << s.name << ": no clean run";

  // For decompressing streams, the expected output is the plain content.
  Scenario scenario = s;
  if (s.decompress && s.files.empty()) scenario.input = *gunzip(s.input);

  for (const auto& [function, total] : counts) {
    if (!kFaults.count(family_of(function))) continue;
    const int error = kFaults.at(family_of(function));
    for (unsigned long n = 1; n <= total; ++n) {
      TempDir dir;
      write_sources(s, dir);
      const std::string fault = "GZPRESS_FAULT=" + function + ":" +
                                std::to_string(n) + ":" +
                                std::to_string(error);
      const std::string at = s.name + ", " + function + " call " +
                             std::to_string(n) + ": ";
      std::vector<std::string> env = {PRELOAD_FAULT_INJECT, fault};
      env.insert(env.end(), s.env.begin(), s.env.end());
      const RunResult result = run_gzpress(s.args, s.input, dir.path(), env);
      ++runs;
      const std::string problem = check(scenario, result, dir);
      if (!problem.empty()) violations.push_back(at + problem);
      if (s.files.empty()) continue;
      TempDir unread;
      write_sources(s, unread);
      RunOptions options;
      options.env = env;
      options.stderr_to_closed_pipe = true;
      const RunResult blind = run_gzpress_with(s.args, unread.path(), options);
      ++runs;
      if (blind.status != result.status) {
        violations.push_back(at + "with standard error unread, status " +
                             std::to_string(blind.status) + ", signal " +
                             std::to_string(blind.signal));
      } else if (snapshot(unread) != snapshot(dir)) {
        violations.push_back(at + "with standard error unread, other files");
      }
    }
  }
  std::printf("fault injection (%s): %lu runs, %zu violations\n",
              s.name.c_str(), runs, violations.size());
  RecordProperty("runs", static_cast<int>(runs));
  for (const std::string& v : violations) ADD_FAILURE() << v;
  // A filter run makes the fewest calls: 9 without the allocator's (a
  // sanitized build's allocations are its own).
  EXPECT_GT(runs, 5u);
}

std::string scenario_name(const ::testing::TestParamInfo<size_t>& info) {
  std::string name = scenarios()[info.param].name;
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(EachScenario, EveryFailingCall,
                         ::testing::Range<size_t>(0, scenarios().size()),
                         scenario_name);

// The names a directory holds, but for the counts file of a clean run.
std::vector<std::string> names_in(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Empty when a run that a signal ended at some call kept the promise: the
// source as it was, or the file finished; the output's name holding
// nothing, the older file or the whole new output, never a part. A signal
// the run can act on leaves the file at work as it was: its source, and at
// the output's name what was there before. After such a signal nothing of
// the run's is left in the directory; after SIGKILL only a temporary file
// may be, and the older output, if the new one took its name, is one.
std::string check_interrupted(const Scenario& s, const RunResult& r,
                              const TempDir& dir, int signal_number) {
  if (r.status == 0) return "";  // the signal came after the last call
  if (r.signal != signal_number) {
    return "status " + std::to_string(r.status) + ", signal " +
           std::to_string(r.signal) + ": " + r.err;
  }
  std::vector<std::string> expected;
  for (const File& f : s.files) {
    const bool source_intact =
        exists(dir / f.source) && read_file(dir / f.source) == f.bytes;
    std::optional<std::string> content;
    std::string written;
    if (exists(dir / f.output)) {
      written = read_file(dir / f.output);
      content = s.decompress ? std::optional(written) : gunzip(written);
    }
    const bool whole = content == f.plain;
    const bool older = f.existing && written == kOlderOutput;
    if (exists(dir / f.output) && !whole && !older) {
      return f.output + " holds a part";
    }
    // The older output under a temporary name, the output's name empty.
    const auto older_aside = [&] {
      for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string().starts_with(".gzpress-") &&
            read_file(entry.path()) == kOlderOutput) {
          return true;
        }
      }
      return false;
    };
    // Where names can neither be exchanged nor given a second one (FAT),
    // the older output is moved aside before the new one takes its name:
    // SIGKILL in between leaves it under its temporary name.
    const bool moved_aside_first =
        std::find(s.env.begin(), s.env.end(), "GZPRESS_NO_LINKS=1") !=
        s.env.end();
    if (!exists(dir / f.output) && f.existing &&
        !(signal_number == SIGKILL && moved_aside_first && older_aside())) {
      return f.output + ": the older output is gone";
    }
    if (!source_intact && !whole) return f.source + " lost";
    if (source_intact && whole && signal_number != SIGKILL) {
      return f.output + ": a new output beside its source";
    }
    if (source_intact && whole && f.existing && !older_aside()) {
      return f.output + ": the older output is lost";
    }
    if (exists(dir / f.source)) expected.push_back(f.source);
    if (exists(dir / f.output)) expected.push_back(f.output);
  }
  std::sort(expected.begin(), expected.end());
  const std::vector<std::string> names = names_in(dir);
  if (names == expected) return "";
  for (const std::string& name : names) {
    const bool expected_name =
        std::find(expected.begin(), expected.end(), name) != expected.end();
    if (!expected_name &&
        (signal_number != SIGKILL || !name.starts_with(".gzpress-"))) {
      return "left behind: " + name;
    }
  }
  return "";
}

// The file-mode scenarios, for the sweeps that run only those.
std::vector<size_t> file_scenarios() {
  std::vector<size_t> found;
  const std::vector<Scenario> all = scenarios();
  for (size_t i = 0; i < all.size(); ++i) {
    if (!all[i].files.empty()) found.push_back(i);
  }
  return found;
}

class EverySignalAtEveryCall : public ::testing::TestWithParam<size_t> {};

// For every call of every watched function that a clean run makes, one run
// that SIGKILL ends just before that call, and one each for SIGINT, SIGTERM,
// SIGHUP and SIGPIPE (a reader of standard error gone); and one in which
// SIGINT comes as that very call fails with EINTR, which is the signal's
// doing and no failure of the file. Both directions, with and without an
// older output in the way.
TEST_P(EverySignalAtEveryCall, KeepsThePromise) {
  const Scenario s = scenarios()[GetParam()];
  unsigned long runs = 0;
  std::vector<std::string> violations;
  TempDir clean;
  write_sources(s, clean);
  const auto counts = count_calls(s.args, clean.path(), s.env);
  ASSERT_FALSE(counts.empty()) << s.name << ": no clean run";
  // SIGINT as a negative number: with EINTR at the call. Only a call of
  // the thread that takes the signal, the main thread, can be cut short by
  // it: a worker, whose calls count as "name#N", blocks every signal.
  const int kInterruptedCall = -SIGINT;
  for (const auto& [function, count] : counts) {
    for (unsigned long n = 1; n <= count; ++n) {
      for (const int act :
           {SIGKILL, SIGINT, SIGTERM, SIGHUP, SIGPIPE, kInterruptedCall}) {
        if (act == kInterruptedCall && function != family_of(function)) {
          continue;
        }
        const int signal_number = act < 0 ? -act : act;
        const std::string call = function + ":" + std::to_string(n);
        std::vector<std::string> env = {
            PRELOAD_FAULT_INJECT,
            "GZPRESS_RACE=" + call + ":signal:" + std::to_string(signal_number)};
        if (act < 0) {
          env.push_back("GZPRESS_FAULT=" + call + ":" + std::to_string(EINTR));
        }
        env.insert(env.end(), s.env.begin(), s.env.end());
        TempDir dir;
        write_sources(s, dir);
        const RunResult result = run_gzpress(s.args, "", dir.path(), env);
        ++runs;
        const std::string problem =
            check_interrupted(s, result, dir, signal_number);
        if (!problem.empty()) {
          violations.push_back(s.name + ", signal " +
                               std::to_string(signal_number) +
                               (act < 0 ? " with EINTR" : "") + " at " +
                               function + " call " + std::to_string(n) + ": " +
                               problem);
        }
      }
    }
  }
  std::printf("signals at every call (%s): %lu runs, %zu violations\n",
              s.name.c_str(), runs, violations.size());
  for (const std::string& v : violations) ADD_FAILURE() << v;
  EXPECT_GT(runs, 100u);
}

INSTANTIATE_TEST_SUITE_P(EachFileScenario, EverySignalAtEveryCall,
                         ::testing::ValuesIn(file_scenarios()), scenario_name);

// Started with SIGHUP ignored, as nohup starts it, a run that gets SIGHUP
// before any of its calls goes on and finishes; the other signals still
// end it.
TEST(FaultInjection, IgnoredHangUpIsIgnored) {
  const std::vector<File> files = {
      {"a", "a.gz", text_bytes(20000, 1), text_bytes(20000, 1)},
      {"b", "b.gz", text_bytes(30000, 2), text_bytes(30000, 2)}};
  Scenario s{"two files", {"a", "b"}, files, "", false};
  TempDir clean;
  write_sources(s, clean);
  const auto counts = count_calls(s.args, clean.path());
  ASSERT_FALSE(counts.empty());
  int runs = 0;
  for (const auto& [function, count] : counts) {
    for (unsigned long n = 1; n <= count; ++n) {
      SCOPED_TRACE(function + ":" + std::to_string(n));
      TempDir dir;
      write_sources(s, dir);
      RunOptions options;
      options.ignored = {SIGHUP};
      options.env = {PRELOAD_FAULT_INJECT,
                     "GZPRESS_RACE=" + function + ":" + std::to_string(n) +
                         ":signal:" + std::to_string(SIGHUP)};
      const RunResult result = run_gzpress_with(s.args, dir.path(), options);
      ++runs;
      ASSERT_EQ(result.status, 0) << result.err;
      for (const File& f : files) {
        EXPECT_FALSE(exists(dir / f.source));
        EXPECT_EQ(gunzip(read_file(dir / f.output)), f.plain);
      }
    }
  }
  EXPECT_GT(runs, 50);
}

// An output larger than the file size limit (ulimit -f) fails as a write
// that fails, in either direction, with nothing left of it and the source
// as it was.
TEST(FaultInjection, FileSizeLimitFailsCleanly) {
  const std::string data = random_bytes(200000);
  const struct {
    std::vector<std::string> args;
    std::string source, bytes, err;
  } cases[] = {
      {{"a"}, "a", data, ": a.gz: File too large\n"},
      {{"-d", "a.gz"}, "a.gz", reference_gzip(data, 6), ": failed fwrite\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    TempDir dir;
    write_file(dir / c.source, c.bytes);
    std::string command = "ulimit -f 64 && exec " + gzpress_command();
    for (const std::string& arg : c.args) command += " " + arg;
    const RunResult result = run_shell(command, "", dir.path());
    // The program's name is the path the shell ran.
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.ends_with(c.err)) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
    EXPECT_EQ(read_file(dir / c.source), c.bytes);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
  }
}

// An output is on stable storage, the file and then its directory entry,
// before its source is deleted; when that fails the file has failed, and
// the report names what could not be synced. The output's name is then as
// it was.
TEST(FaultInjection, FailedSyncKeepsSource) {
  const std::string data = text_bytes(30000);
  const std::string gzip = reference_gzip(data, 6);
  const struct {
    std::vector<std::string> args;
    std::string source, source_bytes, output;
    int fsync_call;    // 1: the file, 2: its directory
    std::string what;  // what the report names
  } cases[] = {
      {{"a"}, "a", data, "a.gz", 1, "a.gz"},
      {{"a"}, "a", data, "a.gz", 2, "."},
      {{"-d", "a.gz"}, "a.gz", gzip, "a", 1, "a"},
      {{"-d", "a.gz"}, "a.gz", gzip, "a", 2, "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " " + std::to_string(c.fsync_call));
    TempDir dir;
    write_file(dir / c.source, c.source_bytes);
    const RunResult result = run_gzpress(
        c.args, "", dir.path(),
        {PRELOAD_FAULT_INJECT,
         "GZPRESS_FAULT=fsync:" + std::to_string(c.fsync_call) + ":5"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.what + ": Input/output error\n");
    EXPECT_EQ(read_file(dir / c.source), c.source_bytes);
    EXPECT_FALSE(exists(dir / c.output));
  }
}

// ---- A batch, as the user sees it ----

// Four files in two directories, with the same names in each; two of them
// replace older outputs.
struct BatchFile {
  std::string source;  // as named on the command line
  std::string output;
  std::string bytes;  // the source's
  std::string plain;  // its content
  std::string older;  // what the output's name held before, if anything
};

std::vector<BatchFile> batch_files(bool decompress) {
  std::vector<BatchFile> files;
  const char* const names[] = {"f1", "sub/f1", "f2", "sub/f2"};
  for (int i = 0; i < 4; ++i) {
    const std::string name = names[i];
    const std::string plain = text_bytes(3000 + 1000 * i, i + 1);
    BatchFile f;
    f.source = decompress ? name + ".gz" : name;
    f.output = decompress ? name : name + ".gz";
    f.bytes = decompress ? reference_gzip(plain, 6) : plain;
    f.plain = plain;
    if (i == 0 || i == 3) f.older = "an older output of " + name;
    files.push_back(f);
  }
  return files;
}

void make_batch(const TempDir& dir, const std::vector<BatchFile>& files) {
  std::filesystem::create_directory(dir / "sub");
  for (const BatchFile& f : files) {
    write_file(dir / f.source, f.bytes);
    age(dir / f.source);
    if (!f.older.empty()) write_file(dir / f.output, f.older);
  }
}

constexpr const char* kWrittenLine = "a line written meanwhile\n";

// Empty when the run came out as the files done one after the other up to
// some file, and that file and every one after it as they were: each
// source in place (with the line written meanwhile, for the file it was
// written to), each output's name as it was. Before that file, each file is
// done, or (only where its deletion failed, status 0) has both files, the
// source unchanged. Status 0 leaves no file undone; status 1 gives exactly
// one report line; a signal ends the run by that signal, with no report.
// No line that was written to a source is ever lost, and no file of the
// run's own is left.
std::string check_batch(const std::vector<BatchFile>& files,
                        const RunResult& r, const TempDir& dir, bool decompress,
                        int signal_number, int written_to, bool written,
                        bool deletion_may_fail) {
  if (signal_number != 0 && r.status == 0) return "";  // after the last call
  if (signal_number != 0 && r.signal != signal_number) {
    return "status " + std::to_string(r.status) + ", signal " +
           std::to_string(r.signal) + ": " + r.err;
  }
  if (signal_number == 0 && r.status != 0 && r.status != 1) {
    return "status " + std::to_string(r.status) + ": " + r.err;
  }
  const size_t lines =
      static_cast<size_t>(std::count(r.err.begin(), r.err.end(), '\n'));
  if (signal_number != 0 && !r.err.empty()) return "a report: " + r.err;
  if (r.status == 0 && signal_number == 0 && !r.err.empty()) {
    return "status 0 with: " + r.err;
  }
  if (r.status == 1 && (lines != 1 || r.err.back() != '\n')) {
    return "not one report line: [" + r.err + "]";
  }
  size_t undone = files.size();  // the first file not done
  for (size_t i = 0; i < files.size(); ++i) {
    const BatchFile& f = files[i];
    const bool line_goes_here = static_cast<int>(i) == written_to;
    const std::string with_line = f.bytes + kWrittenLine;
    const std::optional<std::string> source =
        exists(dir / f.source) ? std::optional(read_file(dir / f.source))
                               : std::nullopt;
    std::optional<std::string> output;
    if (exists(dir / f.output)) {
      const std::string held = read_file(dir / f.output);
      output = decompress ? std::optional(held) : gunzip(held);
    }
    const bool whole = output == f.plain ||
                       (line_goes_here && output == f.plain + kWrittenLine);
    const bool done = !source && whole;
    // Both files only where the source could not be moved aside or
    // deleted: a signal or another failure gives the older output back.
    const bool kept = deletion_may_fail && source == f.bytes && whole;
    const bool intact = source == f.bytes || (line_goes_here && source == with_line);
    const bool as_was =
        intact && (f.older.empty() ? !exists(dir / f.output)
                                   : exists(dir / f.output) &&
                                         read_file(dir / f.output) == f.older);
    if (line_goes_here && written && !source && output == f.plain) {
      return f.source + ": the line written to it is lost";
    }
    if (undone == files.size() && (done || kept)) continue;
    if (undone == files.size()) undone = i;
    if (!as_was) {
      return f.source + " is neither done nor as it was, after " +
             (undone == i ? "it" : files[undone].source) +
             " failed; stderr: " + r.err;
    }
  }
  if (r.status == 0 && signal_number == 0 && undone != files.size()) {
    return "status 0 but " + files[undone].source + " not done";
  }
  // Every file done, but an older output that could not be taken away,
  // which the report names.
  if (r.status == 1 && undone == files.size() &&
      r.err.find(" holds what was at ") == std::string::npos) {
    return "status 1 with every file done: " + r.err;
  }
  for (const char* sub : {"", "sub"}) {
    for (const auto& entry :
         std::filesystem::directory_iterator(dir.path() / sub)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".gzpress-") &&
          r.err.find(name + " holds what was at") == std::string::npos) {
        return std::string("left behind: ") + sub + "/" + name;
      }
    }
  }
  return "";
}

// For every call that a clean run of a batch makes, one run in which just
// that call fails, three in which SIGINT, SIGTERM or SIGHUP comes just
// before it, and, compressing, one in which a line is written to the second
// file just before it: both directions, and again where the file system
// can neither exchange two names nor refuse to replace one, with second
// names (NFS) and without (FAT).
// Where the machine has more than one processor, worker threads move the
// batch's data; again with one, as the run moves it itself.
// One test a direction, kind of rename, kind of act (the signals, or the
// failures and the writes) and number of processors, so that a parallel
// suite spreads them.
class EveryStepOfABatch
    : public ::testing::TestWithParam<std::tuple<bool, int, bool, bool>> {};

// The kinds of file system the batch is swept on, by how names change.
enum Renames { kExchanges = 0, kPlainWithLinks = 1, kPlainWithoutLinks = 2 };

const char* renames_named(int renames) {
  return renames == kPlainWithLinks      ? ", plain renames"
         : renames == kPlainWithoutLinks ? ", plain renames, no links"
                                         : "";
}

// The test's process (and so every run it starts) kept to one processor
// while it lives.
class OneProcessor {
 public:
  explicit OneProcessor(bool wanted) {
    if (!wanted || sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    kept_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneProcessor() {
    if (kept_) sched_setaffinity(0, sizeof before_, &before_);
  }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

 private:
  cpu_set_t before_{};
  bool kept_ = false;
};

TEST_P(EveryStepOfABatch, IsOneFileAfterTheOther) {
  const auto [decompress, renames, signals, one_processor] = GetParam();
  const OneProcessor kept(one_processor);
  TempDir marks;
  const std::string mark = marks / "written";
  unsigned long runs = 0;
  std::vector<std::string> violations;
  {
    const std::vector<BatchFile> files = batch_files(decompress);
    std::vector<std::string> args;
    if (decompress) args.push_back("-d");
    for (const BatchFile& f : files) args.push_back(f.source);
    std::vector<std::string> env = {PRELOAD_FAULT_INJECT};
    if (renames != kExchanges) env.push_back("GZPRESS_NO_RENAME2=1");
    if (renames == kPlainWithoutLinks) env.push_back("GZPRESS_NO_LINKS=1");
    TempDir clean;
    make_batch(clean, files);
    const auto counts = count_calls(args, clean.path(), env);
    ASSERT_FALSE(counts.empty());
    const std::string variant =
        std::string(decompress ? "-d" : "compress") + renames_named(renames);
    for (const auto& [function, count] : counts) {
      for (unsigned long n = 1; n <= count; ++n) {
        const std::string at = function + ":" + std::to_string(n);
        struct Act {
          std::string setting;
          int signal_number;
          int written_to;
          bool deletion_may_fail = false;
        };
        std::vector<Act> acts;
        if (!signals) {
          acts.push_back(
              {"GZPRESS_FAULT=" + at + ":" +
                   std::to_string(kFaults.at(family_of(function))),
               0, -1,
               family_of(function) == "unlink" ||
                   family_of(function) == "rename" ||
                   // Without renameat2, a move aside is a look, then a
                   // rename: its look failing is its move failing.
                   (renames != kExchanges && family_of(function) == "stat")});
        }
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
          if (!signals) break;
          acts.push_back({"GZPRESS_RACE=" + at +
                              ":signal:" + std::to_string(signal_number),
                          signal_number, -1});
        }
        if (!decompress && !signals) {
          acts.push_back({"GZPRESS_RACE=" + at + ":append:" + files[1].source +
                              ":" + kWrittenLine,
                          0, 1});
        }
        for (const Act& act : acts) {
          TempDir dir;
          make_batch(dir, files);
          std::filesystem::remove(mark);
          std::vector<std::string> run_env = env;
          run_env.push_back(act.setting);
          run_env.push_back("GZPRESS_ACTED=" + mark);
          const RunResult result = run_gzpress(args, "", dir.path(), run_env);
          ++runs;
          const std::string problem = check_batch(
              files, result, dir, decompress, act.signal_number,
              act.written_to, exists(mark), act.deletion_may_fail);
          if (!problem.empty()) {
            violations.push_back(variant + ", " + act.setting + ": " + problem);
          }
        }
      }
    }
  }
  std::printf(
      "a batch at every step (%s%s, %s%s): %lu runs, %zu violations\n",
      decompress ? "decompressing" : "compressing",
      renames_named(renames),
      signals ? "signals" : "failures and writes",
      one_processor ? ", one processor" : "", runs, violations.size());
  for (const std::string& v : violations) ADD_FAILURE() << v;
  EXPECT_GT(runs, 100u);
}

INSTANTIATE_TEST_SUITE_P(
    BothWays, EveryStepOfABatch,
    ::testing::Combine(::testing::Bool(),
                       ::testing::Values(kExchanges, kPlainWithLinks,
                                         kPlainWithoutLinks),
                       ::testing::Bool(), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<bool, int, bool, bool>>&
           info) {
      const int renames = std::get<1>(info.param);
      return std::string(std::get<0>(info.param) ? "Decompressing"
                                                 : "Compressing") +
             (renames == kPlainWithLinks      ? "WithPlainRenames"
              : renames == kPlainWithoutLinks ? "WithPlainRenamesNoLinks"
                                              : "") +
             (std::get<2>(info.param) ? "Signals" : "Failures") +
             (std::get<3>(info.param) ? "OnOneProcessor" : "");
    });

}  // namespace

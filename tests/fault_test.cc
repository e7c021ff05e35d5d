// Fault injection into the real binary: for every call of every watched
// function that a clean run makes, one run in which just that call fails.
// Whatever fails, a run either finishes correctly or stops with status 1 and
// one report line, and a source that was not finished keeps its bytes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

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
  list.push_back({"compress a stream", {"-1"}, {}, first, false});
  Scenario filter_decompress{
      "decompress a stream", {"-d"}, {}, reference_gzip(first, 6), true};
  list.push_back(filter_decompress);
  return list;
}

TEST(FaultInjection, EveryFailingCallKeepsThePromise) {
  SKIP_WHEN_SANITIZED();
  unsigned long runs = 0;
  std::vector<std::string> violations;
  for (const Scenario& s : scenarios()) {
    // A clean run tells how many calls of each function there are.
    TempDir clean;
    write_sources(s, clean);
    const std::string counts_path = clean / "counts";
    const RunResult baseline =
        run_gzpress(s.args, s.input, clean.path(),
                    {"LD_PRELOAD=" FAULT_INJECT_LIBRARY,
                     "GZPRESS_FAULT_COUNTS=" + counts_path});
    ASSERT_EQ(baseline.status, 0) << s.name << ": " << baseline.err;
    const auto counts = read_counts(counts_path);
    ASSERT_FALSE(counts.empty()) << s.name << ": the library did not load";

    // For decompressing streams, the expected output is the plain content.
    Scenario scenario = s;
    if (s.decompress && s.files.empty()) scenario.input = *gunzip(s.input);

    for (const auto& [function, error] : kFaults) {
      const unsigned long total =
          counts.count(function) ? counts.at(function) : 0;
      for (unsigned long n = 1; n <= total; ++n) {
        TempDir dir;
        write_sources(s, dir);
        const std::string fault = "GZPRESS_FAULT=" + function + ":" +
                                  std::to_string(n) + ":" +
                                  std::to_string(error);
        const RunResult result =
            run_gzpress(s.args, s.input, dir.path(),
                        {"LD_PRELOAD=" FAULT_INJECT_LIBRARY, fault});
        ++runs;
        const std::string problem = check(scenario, result, dir);
        if (!problem.empty()) {
          violations.push_back(s.name + ", " + function + " call " +
                               std::to_string(n) + ": " + problem);
        }
      }
    }
  }
  std::printf("fault injection: %lu runs, %zu violations\n", runs,
              violations.size());
  RecordProperty("runs", static_cast<int>(runs));
  for (const std::string& v : violations) ADD_FAILURE() << v;
  EXPECT_GT(runs, 100u);
}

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
// nothing, the older file or the whole new output, never a part. After
// SIGINT, SIGTERM or SIGHUP nothing of the run's is left in the directory;
// after SIGKILL only a temporary file may be.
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
    if (!exists(dir / f.output) && f.existing) {
      return f.output + ": the older output is gone";
    }
    if (!source_intact && !whole) return f.source + " lost";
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

// For every call of every watched function that a clean run makes, one run
// that SIGKILL ends just before that call, and one for SIGINT: both
// directions, with and without an older output in the way.
TEST(FaultInjection, EverySignalAtEveryCallKeepsThePromise) {
  SKIP_WHEN_SANITIZED();
  unsigned long runs = 0;
  std::vector<std::string> violations;
  for (const Scenario& s : scenarios()) {
    if (s.files.empty()) continue;
    TempDir clean;
    write_sources(s, clean);
    const std::string counts_path = clean / "counts";
    ASSERT_EQ(run_gzpress(s.args, "", clean.path(),
                          {"LD_PRELOAD=" FAULT_INJECT_LIBRARY,
                           "GZPRESS_FAULT_COUNTS=" + counts_path})
                  .status,
              0);
    for (const auto& [function, count] : read_counts(counts_path)) {
      for (unsigned long n = 1; n <= count; ++n) {
        for (const int signal_number : {SIGKILL, SIGINT}) {
          TempDir dir;
          write_sources(s, dir);
          const RunResult result = run_gzpress(
              s.args, "", dir.path(),
              {"LD_PRELOAD=" FAULT_INJECT_LIBRARY,
               "GZPRESS_RACE=" + function + ":" + std::to_string(n) +
                   ":signal:" + std::to_string(signal_number)});
          ++runs;
          const std::string problem =
              check_interrupted(s, result, dir, signal_number);
          if (!problem.empty()) {
            violations.push_back(
                s.name + ", signal " + std::to_string(signal_number) + " at " +
                function + " call " + std::to_string(n) + ": " + problem);
          }
        }
      }
    }
  }
  std::printf("signals at every call: %lu runs, %zu violations\n", runs,
              violations.size());
  for (const std::string& v : violations) ADD_FAILURE() << v;
  EXPECT_GT(runs, 200u);
}

// "f" and the number i, built so that g++ 12 sees no false overlap in it.
std::string numbered(int i) {
  std::string name(1, 'f');
  name += std::to_string(i);
  return name;
}

// Five small files make one batch, whose last steps run for all of them:
// a failure at one file's step finishes the files before it first, and
// leaves that file and the ones after it as they were. A directory whose
// entries can't be synced fails every file of the batch in it.
TEST(FaultInjection, BatchFailureFinishesEarlierFilesFirst) {
  SKIP_WHEN_SANITIZED();
  const struct {
    std::string fault;
    int status;
    std::string err;
    int finished;  // files done before the failing one
  } cases[] = {
      {"fsync:3:5", 1, "f2.gz: Input/output error\n", 2},
      {"rename:3:13", 1, "gzpress: can't gzopen f2.gz\n", 2},
      {"fsync:6:5", 1, ".: Input/output error\n", 0},
      {"unlink:2:1", 0, "", 5},  // f1 can't be deleted: it stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir dir;
    std::vector<std::string> args;
    for (int i = 0; i < 5; ++i) {
      write_file(dir / (numbered(i)), text_bytes(3000, i));
      args.push_back(numbered(i));
    }
    const RunResult result =
        run_gzpress(args, "", dir.path(),
                    {"LD_PRELOAD=" FAULT_INJECT_LIBRARY, "GZPRESS_FAULT=" + c.fault});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      const std::string name = dir / (numbered(i));
      const bool done = i < c.finished;
      const bool kept_by_failed_delete = c.status == 0 && i == 1;
      EXPECT_EQ(exists(name), !done || kept_by_failed_delete);
      if (exists(name)) {
        EXPECT_EQ(read_file(name), text_bytes(3000, i));
      }
      if (done) {
        EXPECT_EQ(read_file(name + ".gz"), reference_gzip(text_bytes(3000, i), 6));
      } else {
        EXPECT_FALSE(exists(name + ".gz"));
      }
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".gzpress-"));
    }
  }
}

// An output is on stable storage, the file and then its directory entry,
// before its source is deleted; when that fails the file has failed, and
// the report names what could not be synced. The output's name is then as
// it was.
TEST(FaultInjection, FailedSyncKeepsSource) {
  SKIP_WHEN_SANITIZED();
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
        {"LD_PRELOAD=" FAULT_INJECT_LIBRARY,
         "GZPRESS_FAULT=fsync:" + std::to_string(c.fsync_call) + ":5"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.what + ": Input/output error\n");
    EXPECT_EQ(read_file(dir / c.source), c.source_bytes);
    EXPECT_FALSE(exists(dir / c.output));
  }
}

}  // namespace

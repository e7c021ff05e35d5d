// Another process acts at every step of a run: the run is stopped just
// before one of its calls, another process does one thing to the files, and
// the run goes on. Whatever is done at whatever call, every file anyone else
// made is still there with what they put in it, nothing is deleted that was
// not the file read as it was read, no file of the run's own is left, and
// the files come out as one after the other.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// What a name holds: nothing, some bytes, or gzip data of some content.
struct Held {
  bool present = false;
  bool gzip = false;  // content is what the gzip data decodes to
  std::string content;
  bool operator==(const Held&) const = default;
};

Held bytes(std::string content) { return {true, false, std::move(content)}; }
Held gzip_of(std::string content) { return {true, true, std::move(content)}; }

// What path holds, taken as the kind of thing expected there: gzip data is
// decoded when the expected is gzip and it decodes.
bool holds(const std::string& path, const Held& expected) {
  if (!exists(path)) return !expected.present;
  if (!expected.present) return false;
  const std::string data = read_file(path);
  if (!expected.gzip) return data == expected.content;
  return gunzip(data) == expected.content;
}

// One file argument: its two names and what they held before the run.
struct File {
  std::string plain;  // as a path from the run's directory
  std::string gz;
  Held plain_before;
  Held gz_before;
};

// Four files in two directories with the same names in each, the second
// and the fourth over older outputs: the batch both runs work on.
std::vector<File> make_files(bool decompress) {
  std::vector<File> files;
  const char* const names[] = {"f1", "sub/f1", "f2", "sub/f2"};
  for (int i = 0; i < 4; ++i) {
    File f;
    f.plain = names[i];
    f.gz = f.plain + ".gz";
    const std::string content = text_bytes(3000 + 1000 * i, i + 1);
    const bool older = i == 1 || i == 3;
    if (decompress) {
      f.gz_before = gzip_of(content);
      if (older) f.plain_before = bytes("an older output of " + f.plain);
    } else {
      f.plain_before = bytes(content);
      if (older) f.gz_before = bytes("an older output of " + f.gz);
    }
    files.push_back(f);
  }
  return files;
}

void write_held(const std::string& path, const Held& held) {
  if (!held.present) return;
  write_file(path, held.gzip ? reference_gzip(held.content, 6) : held.content);
}

void lay_out(const TempDir& dir, const std::vector<File>& files) {
  fs::create_directory(dir / "sub");
  for (const File& f : files) {
    write_held(dir / f.plain, f.plain_before);
    write_held(dir / f.gz, f.gz_before);
    for (const std::string& name : {f.plain, f.gz}) {
      if (exists(dir / name)) age(dir / name);
    }
  }
}

// The two names of a file as one run of one direction would leave them.
struct Pair {
  Held plain;
  Held gz;
  bool operator==(const Pair&) const = default;
};

// One run's work on a file, when it can be done: false when its source is
// not there, and the run fails at it.
bool apply(bool decompress, Pair& pair) {
  if (decompress) {
    if (!pair.gz.present) return false;
    // Data that is no gzip at all comes through as it is.
    pair.plain = bytes(pair.gz.content);
    pair.gz = Held{};
  } else {
    if (!pair.plain.present) return false;
    pair.gz = gzip_of(pair.plain.content);
    pair.plain = Held{};
  }
  return true;
}

bool pair_holds(const TempDir& dir, const File& f, const Pair& pair) {
  return holds(dir / f.plain, pair.plain) && holds(dir / f.gz, pair.gz);
}

// Names in dir and dir/sub that are the run's own.
std::vector<std::string> hidden_names(const TempDir& dir) {
  std::vector<std::string> found;
  for (const char* sub : {"", "sub/"}) {
    for (const auto& entry : fs::directory_iterator(dir / sub)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".gzpress-")) found.push_back(sub + name);
    }
  }
  return found;
}

// Empty when no name of the run's own is left but those its report names.
std::string check_nothing_left(const TempDir& dir, const std::string& err) {
  for (const std::string& name : hidden_names(dir)) {
    if (err.find(name + " holds what was at") == std::string::npos) {
      return "left behind: " + name;
    }
  }
  return "";
}

// What another process does to the files while the run is stopped.
enum class Act {
  kNewAtOutput,     // a new file at the output's name, where it is free
  kNewAtSource,     // a new file at the source's name, where it is free
  kReplaceOutput,   // a new file renamed over what has the output's name
  kWriteInPlace,    // the same number of bytes written over the source
  kAppend,          // a line added to the source
  kRotate,          // the source renamed away and a new one made
  kLockSource,      // the source locked until the run waits or ends
  kLockOutput,      // what has the output's name locked likewise
  kSecondSame,      // a second run, the same direction, on the same files
  kSecondOpposite,  // a second run the other way
};

constexpr const char* kMade = "made by another program\n";
constexpr const char* kLine = "a line written meanwhile\n";

struct Outcome {
  bool acted = false;       // the act found what it needed and did it
  bool after_look = false;  // it came after the run first looked there
  // Stopped at a worker thread's call, the main thread may have been
  // stopped just before a look or just after it: either is the act's place.
  bool look_uncertain = false;
  RunResult first;
  RunResult second;
};

// The file an act aims at: the second one, in sub, over an older output;
// for a new file at the output's name, the third, whose output's name is
// free until the run puts its output there.
size_t target_of(Act act) { return act == Act::kNewAtOutput ? 2 : 1; }

// Waits for a run that goes on after a stop: until it waits for a lock
// (marker) or has ended. Bounded, so that a fault can't hang the test.
void until_waiting_or_ended(int pid, const std::string& marker) {
  for (int i = 0; i < 4000 && !exists(marker); ++i) {
    siginfo_t info{};
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return;
    }
    usleep(2000);
  }
}

// Runs args in dir stopped just before call, does act there, and lets the
// run go on.
// Both runs get env too: the file system as the preloaded library makes it.
Outcome run_with(const std::vector<std::string>& args, const TempDir& dir,
                 const TempDir& marks, const std::vector<File>& files,
                 bool decompress, const std::string& call, Act act,
                 const std::vector<std::string>& env) {
  const File& target = files[target_of(act)];
  const std::string source = dir / (decompress ? target.gz : target.plain);
  const std::string output = dir / (decompress ? target.plain : target.gz);
  const std::string trace = marks / "trace";
  const std::string waits = marks / "waits";
  fs::remove(trace);
  fs::remove(waits);
  RunOptions options;
  options.env = {PRELOAD_FAULT_INJECT, "GZPRESS_RACE=" + call + ":stop",
                 "GZPRESS_TRACE=" + trace, "GZPRESS_WAITING=" + waits};
  options.env.insert(options.env.end(), env.begin(), env.end());
  const Child run = start_gzpress(args, dir.path(), options);
  Outcome outcome;
  int status = 0;
  waitpid(run.pid, &status, WUNTRACED);
  if (!WIFSTOPPED(status)) {
    ADD_FAILURE() << call << ": the run did not stop";
    outcome.first = finish(run);
    return outcome;
  }
  // Whether the run's claim has looked at the output's name: the second look
  // at that name, after the one before any file is touched (the target is
  // the first file of that name).
  const std::string looked_at =
      "stat " +
      fs::path(decompress ? target.plain : target.gz).filename().string() +
      "\n";
  // The main thread's calls, whose last is the call the run stopped
  // before, not yet made; where a worker's call stopped it, the main
  // thread's last may or may not have been made.
  std::string traced;
  {
    std::istringstream lines(read_file(trace));
    for (std::string line; std::getline(lines, line);) {
      if (line.find('#') > line.find(' ')) traced += line + "\n";
    }
  }
  std::string made = traced;
  if (!made.empty()) made.resize(made.rfind('\n', made.size() - 2) + 1);
  const auto looks_in = [&](const std::string& calls) {
    size_t looks = 0;
    for (size_t at = calls.find(looked_at); at != std::string::npos;
         at = calls.find(looked_at, at + 1)) {
      ++looks;
    }
    return looks;
  };
  outcome.after_look = looks_in(made) >= 2;
  if (call.find('#') != std::string::npos) {
    outcome.look_uncertain = outcome.after_look != (looks_in(traced) >= 2);
  }
  int held = -1;
  Child second;
  switch (act) {
    case Act::kNewAtOutput:
    case Act::kNewAtSource: {
      const std::string at = act == Act::kNewAtOutput ? output : source;
      const int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd >= 0) {
        outcome.acted = write(fd, kMade, strlen(kMade)) > 0;
        close(fd);
      }
      break;
    }
    case Act::kReplaceOutput:
      write_file(output + ".new", kMade);
      outcome.acted = rename((output + ".new").c_str(), output.c_str()) == 0;
      break;
    case Act::kWriteInPlace:
    case Act::kAppend: {
      const int fd = open(source.c_str(),
                          O_WRONLY | (act == Act::kAppend ? O_APPEND : 0));
      if (fd >= 0) {
        outcome.acted = act == Act::kAppend
                            ? write(fd, kLine, strlen(kLine)) > 0
                            : pwrite(fd, "XXXX", 4, 0) == 4;
        close(fd);
      }
      break;
    }
    case Act::kRotate:
      if (rename(source.c_str(), (source + ".1").c_str()) == 0) {
        write_file(source, kMade);
        outcome.acted = true;
      }
      break;
    case Act::kLockSource:
    case Act::kLockOutput:
      held = open((act == Act::kLockSource ? source : output).c_str(),
                  O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (held >= 0 && flock(held, LOCK_EX | LOCK_NB) != 0) {
        close(held);
        held = -1;
      }
      outcome.acted = held >= 0;
      break;
    case Act::kSecondSame:
    case Act::kSecondOpposite: {
      std::vector<std::string> other;
      const bool other_decompresses =
          act == Act::kSecondSame ? decompress : !decompress;
      if (other_decompresses) other.push_back("-d");
      for (const File& f : files) {
        other.push_back(other_decompresses ? f.gz : f.plain);
      }
      RunOptions second_options;
      second_options.env = {PRELOAD_FAULT_INJECT, "GZPRESS_WAITING=" + waits};
      second_options.env.insert(second_options.env.end(), env.begin(),
                                env.end());
      second = start_gzpress(other, dir.path(), second_options);
      until_waiting_or_ended(second.pid, waits);
      outcome.acted = true;
      break;
    }
  }
  kill(run.pid, SIGCONT);
  if (held >= 0) {
    until_waiting_or_ended(run.pid, waits);
    close(held);
  }
  outcome.first = finish(run);
  if (second.pid > 0) outcome.second = finish(second);
  return outcome;
}

// The report of a run that failed, when that is one line about a file it
// could not have; empty when the run did not fail.
std::string check_report(const RunResult& r) {
  if (r.status == 0) return r.err.empty() ? "" : "status 0 with: " + r.err;
  if (r.status != 1) {
    return "status " + std::to_string(r.status) + ", signal " +
           std::to_string(r.signal) + ": " + r.err;
  }
  if (std::count(r.err.begin(), r.err.end(), '\n') != 1 ||
      r.err.back() != '\n') {
    return "not one report line: [" + r.err + "]";
  }
  if (r.err.find("is locked by another process") != std::string::npos) {
    return "failed for a lock: " + r.err;
  }
  return "";
}

Held& source_of(Pair& pair, bool decompress) {
  return decompress ? pair.gz : pair.plain;
}
Held& output_of(Pair& pair, bool decompress) {
  return decompress ? pair.plain : pair.gz;
}

// Empty when the files, one act into a run of one direction, came out as
// that run done one file after the other up to some file, with the act
// where it came: the files before that one done (or, where a deletion
// failed, both there), that one and the later ones as they were, and
// whatever the act made or wrote still there.
std::string check_one_run(const std::vector<File>& files, const TempDir& dir,
                          bool decompress, Act act, const Outcome& o) {
  if (std::string problem = check_report(o.first); !problem.empty()) {
    return problem;
  }
  if ((act == Act::kLockSource || act == Act::kLockOutput) &&
      o.first.status != 0) {
    return "a lock held for a moment failed the run: " + o.first.err;
  }
  if (std::string problem = check_nothing_left(dir, o.first.err);
      !problem.empty()) {
    return problem;
  }
  const size_t aimed = target_of(act);
  const File& target = files[aimed];
  const std::string source = decompress ? target.gz : target.plain;
  const std::string output = decompress ? target.plain : target.gz;
  const Pair original{target.plain_before, target.gz_before};
  // The target as the act left it, before the run went on.
  Pair acted = original;
  if (o.acted) {
    std::string raw;
    const Held& was = source_of(acted, decompress);
    const std::string on_disk =
        was.gzip ? reference_gzip(was.content, 6) : was.content;
    switch (act) {
      case Act::kAppend:
        source_of(acted, decompress) = bytes(on_disk + kLine);
        break;
      case Act::kWriteInPlace:
        raw = on_disk;
        raw.replace(0, 4, "XXXX");
        source_of(acted, decompress) = bytes(raw);
        break;
      case Act::kRotate:
        if (!holds(dir / (source + ".1"), was)) {
          return source + ".1, the rotated file, lost what it held";
        }
        source_of(acted, decompress) = bytes(kMade);
        break;
      case Act::kNewAtOutput:
      case Act::kReplaceOutput:
        output_of(acted, decompress) = bytes(kMade);
        break;
      default:
        break;
    }
  }
  // What the target may end as: done, with the source deleted; both files
  // there, where the deletion failed; as it was.
  std::vector<Pair> done, kept, as_was{acted};
  const auto add_done = [&](Pair from) {
    Pair result = from;
    apply(decompress, result);
    done.push_back(result);
    Pair both = result;
    source_of(both, decompress) = source_of(from, decompress);
    kept.push_back(both);
  };
  if (o.acted && act == Act::kNewAtSource) {
    // The name was free: the source had been moved aside to be deleted. It
    // is deleted, or named by the report; the new file stays.
    Pair result = original;
    apply(decompress, result);
    source_of(result, decompress) = bytes(kMade);
    done.push_back(result);
    Pair back = original;
    source_of(back, decompress) = bytes(kMade);
    as_was = {back};
  } else if (o.acted && act == Act::kNewAtOutput && o.after_look) {
    // Made after the run looked: the run must not take it.
  } else if (o.acted && act == Act::kReplaceOutput) {
    // Before the run placed its output, the new file is the older output it
    // replaces; after, it replaces the run's output, done or not: an undo
    // must then leave it in place.
    add_done(acted);
    Pair after = original;
    apply(decompress, after);
    output_of(after, decompress) = bytes(kMade);
    done.push_back(after);
  } else if (o.acted && act == Act::kAppend && decompress) {
    // A line after the gzip data is no member: zlib's reader drops it, and
    // the file read with it may go.
    add_done(original);
    Pair with_line = done.back();
    kept.back() = with_line;
    source_of(kept.back(), decompress) = source_of(acted, decompress);
  } else {
    add_done(acted);
  }
  const auto in = [&](const std::vector<Pair>& states, const File& f) {
    return std::any_of(states.begin(), states.end(),
                       [&](const Pair& p) { return pair_holds(dir, f, p); });
  };
  size_t undone = files.size();
  for (size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    std::vector<Pair> f_done = done, f_kept = kept, f_as_was = as_was;
    if (i != aimed) {
      f_done.clear();
      f_kept.clear();
      Pair before{f.plain_before, f.gz_before};
      f_as_was = {before};
      Pair result = before;
      apply(decompress, result);
      f_done.push_back(result);
      Pair both = result;
      source_of(both, decompress) = source_of(before, decompress);
      f_kept.push_back(both);
    }
    if (undone == files.size() && (in(f_done, f) || in(f_kept, f))) continue;
    if (undone == files.size()) undone = i;
    if (!in(f_as_was, f)) {
      return (decompress ? f.gz : f.plain) +
             " is neither done nor as it was" +
             (i == undone ? "" : " after " + files[undone].plain + " stopped") +
             "; stderr: " + o.first.err;
    }
  }
  if (o.first.status == 0 && undone != files.size()) {
    return "status 0 but " + files[undone].plain + " not done";
  }
  // The source, where the report says it could not go back.
  if (o.acted && act == Act::kNewAtSource &&
      o.first.err.find(" holds what was at ") != std::string::npos) {
    const std::string hidden = o.first.err.substr(
        9, o.first.err.find(" holds what was at ") - 9);
    Pair original_copy = original;
    if (!holds(dir / hidden, source_of(original_copy, decompress))) {
      return hidden + " does not hold the source";
    }
  }
  return "";
}

// Empty when two runs on the same files came out, file by file, as the two
// one after the other in some order would leave it; a run that ended with
// status 0 did every file.
std::string check_two_runs(const std::vector<File>& files, const TempDir& dir,
                           bool first_decompresses, bool second_decompresses,
                           const Outcome& o) {
  for (const RunResult* r : {&o.first, &o.second}) {
    if (std::string problem = check_report(*r); !problem.empty()) {
      return problem;
    }
  }
  if (std::string problem = check_nothing_left(dir, o.first.err + o.second.err);
      !problem.empty()) {
    return problem;
  }
  for (const File& f : files) {
    bool matched = false;
    // Neither, the first, the second, first then second, second then first.
    for (const std::vector<int>& order :
         std::vector<std::vector<int>>{{}, {0}, {1}, {0, 1}, {1, 0}}) {
      Pair pair{f.plain_before, f.gz_before};
      bool done[2] = {false, false};
      for (const int run : order) {
        done[run] = apply(run == 0 ? first_decompresses : second_decompresses,
                          pair);
      }
      if ((o.first.status == 0 && !done[0]) ||
          (o.second.status == 0 && !done[1])) {
        continue;
      }
      matched = matched || pair_holds(dir, f, pair);
    }
    if (!matched) {
      return f.plain + " is not as the two runs one after the other leave it; "
                       "stderr: " +
             o.first.err + " / " + o.second.err;
    }
  }
  return "";
}

const Act kActs[] = {Act::kNewAtOutput,  Act::kNewAtSource, Act::kReplaceOutput,
                     Act::kWriteInPlace, Act::kAppend,      Act::kRotate,
                     Act::kLockSource,   Act::kLockOutput,  Act::kSecondSame,
                     Act::kSecondOpposite};
const char* const kActNames[] = {"a new file at the output's name",
                                 "a new file at the source's name",
                                 "the output's name replaced",
                                 "a write in place",
                                 "a line appended",
                                 "the source rotated",
                                 "the source locked",
                                 "the output's name locked",
                                 "a second run the same way",
                                 "a second run the other way"};
const char* const kActTestNames[] = {
    "NewAtOutput", "NewAtSource", "ReplaceOutput", "WriteInPlace",
    "Append",      "Rotate",      "LockSource",    "LockOutput",
    "SecondSame",  "SecondOpposite"};

// For every call (but the allocator's) that a clean run of the batch makes,
// in either direction, one run stopped just before that call for the act.
// Every act again where names can't be exchanged but can be given a second
// one (NFS; NTFS has the same steps), where the older output gets a second
// name before the new one replaces it. One test a direction,
// act and file system, so that a parallel suite spreads them.
class Adversary
    : public ::testing::TestWithParam<std::tuple<bool, size_t, bool>> {};

TEST_P(Adversary, AnotherProcessActsBeforeEveryCall) {
  const auto [decompress, act_index, plain_renames] = GetParam();
  std::vector<std::string> env;
  if (plain_renames) env.push_back("GZPRESS_NO_RENAME2=1");
  const Act acts[] = {kActs[act_index]};
  const char* const act_names[] = {kActNames[act_index]};
  TempDir marks;
  unsigned long runs = 0;
  std::vector<std::string> violations;
  const std::vector<File> files = make_files(decompress);
  std::vector<std::string> args;
  if (decompress) args.push_back("-d");
  for (const File& f : files) args.push_back(decompress ? f.gz : f.plain);
  TempDir clean;
  lay_out(clean, files);
  const auto counts = count_calls(args, clean.path(), env);
  ASSERT_FALSE(counts.empty());
  for (const auto& [function, count] : counts) {
    if (family_of(function) == "malloc") continue;
    for (unsigned long n = 1; n <= count; ++n) {
      const std::string call = function + ":" + std::to_string(n);
      for (size_t a = 0; a < std::size(acts); ++a) {
        TempDir dir;
        lay_out(dir, files);
        const Outcome outcome =
            run_with(args, dir, marks, files, decompress, call, acts[a], env);
        ++runs;
        const bool second =
            acts[a] == Act::kSecondSame || acts[a] == Act::kSecondOpposite;
        std::string problem =
            second ? check_two_runs(
                         files, dir, decompress,
                         acts[a] == Act::kSecondSame ? decompress : !decompress,
                         outcome)
                   : check_one_run(files, dir, decompress, acts[a], outcome);
        if (!problem.empty() && !second && outcome.look_uncertain) {
          Outcome after = outcome;
          after.after_look = !outcome.after_look;
          if (check_one_run(files, dir, decompress, acts[a], after).empty()) {
            problem.clear();
          }
        }
        if (!problem.empty()) {
          violations.push_back(std::string(decompress ? "-d" : "compress") +
                               ", " + act_names[a] + " before " + call + ": " +
                               problem);
        }
      }
    }
  }
  std::printf(
      "another process at every call (%s%s, %s): %lu runs, %zu violations\n",
      decompress ? "decompressing" : "compressing",
      plain_renames ? ", plain renames" : "", act_names[0], runs,
      violations.size());
  for (const std::string& v : violations) ADD_FAILURE() << v;
  EXPECT_GT(runs, 100u);
}

INSTANTIATE_TEST_SUITE_P(
    BothWays, Adversary,
    ::testing::Combine(::testing::Bool(),
                       ::testing::Range<size_t>(0, std::size(kActs)),
                       ::testing::Values(false)),
    [](const ::testing::TestParamInfo<std::tuple<bool, size_t, bool>>& info) {
      return std::string(std::get<0>(info.param) ? "Decompressing"
                                                 : "Compressing") +
             kActTestNames[std::get<1>(info.param)];
    });

INSTANTIATE_TEST_SUITE_P(
    PlainRenames, Adversary,
    ::testing::Combine(::testing::Bool(),
                       ::testing::Range<size_t>(0, std::size(kActs)),
                       ::testing::Values(true)),
    [](const ::testing::TestParamInfo<std::tuple<bool, size_t, bool>>& info) {
      return std::string(std::get<0>(info.param) ? "Decompressing"
                                                 : "Compressing") +
             kActTestNames[std::get<1>(info.param)];
    });

}  // namespace

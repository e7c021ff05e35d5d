// The batch, as the user and other runs see it: the files one after the
// other, a failure or an interruption at a file finishing the files before
// it and leaving that one and the later ones as they were, arguments taken
// as separate runs would take them, and two runs at once coming out as one
// after the other.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "gzpress.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// "f" and the number i, built so that g++ 12 sees no false overlap in it.
std::string numbered(int i) {
  std::string name(1, 'f');
  name += std::to_string(i);
  return name;
}

// Five small files f0..f4 in dir, aged so that every run makes the same
// calls: one batch. Returns their names, as arguments.
std::vector<std::string> five_files(const TempDir& dir) {
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) {
    write_file(dir / numbered(i), text_bytes(3000, i));
    age(dir / numbered(i));
    names.push_back(numbered(i));
  }
  return names;
}

// Five small files make one batch, whose last steps run for all of them:
// a failure at one file's step finishes the files before it first, and
// leaves that file and the ones after it as they were. A directory whose
// entries can't be synced fails every file of the batch in it. Both where
// the run moves the data itself (one processor) and where worker threads
// do, and sync each output: then the third file's sync is its worker's
// first, and the directory's the main thread's first.
TEST(FaultInjection, BatchFailureFinishesEarlierFilesFirst) {
  const struct {
    std::string serial_fault;
    std::string threaded_fault;
    int status;
    std::string err;
    int finished;  // files done before the failing one
  } cases[] = {
      {"fsync:3:5", "fsync#3:1:5", 1, "f2.gz: Input/output error\n", 2},
      {"rename:3:13", "rename:3:13", 1, "gzpress: can't gzopen f2.gz\n", 2},
      {"fsync:6:5", "fsync:1:5", 1, ".: Input/output error\n", 0},
      {"unlink:2:1", "unlink:2:1", 0, "", 5},  // f1 can't be deleted: it stays
  };
  for (const unsigned processors : {1U, processors_here()}) {
    if (processors == 1 && processors_here() == 1) continue;
    for (const auto& c : cases) {
      const std::string fault =
          processors == 1 ? c.serial_fault : c.threaded_fault;
      SCOPED_TRACE(fault + ", processors " + std::to_string(processors));
      TempDir dir;
      const std::vector<std::string> args = five_files(dir);
      RunOptions options;
      options.processors = processors;
      options.env = {PRELOAD_FAULT_INJECT, "GZPRESS_FAULT=" + fault};
      const RunResult result = run_gzpress_with(args, dir.path(), options);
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
          EXPECT_EQ(read_file(name + ".gz"),
                    reference_gzip(text_bytes(3000, i), 6));
        } else {
          EXPECT_FALSE(exists(name + ".gz"));
        }
      }
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".gzpress-"));
      }
    }
  }
}

// An interruption while a file of a batch is at work (here, as its source is
// opened) finishes every file before it first, as if each had been done
// alone; that file and the later ones are as they were. Where worker
// threads move the data, those of earlier files may still be at work, and
// stop too: the files done are then fewer, but always the first ones.
TEST(FaultInjection, InterruptionFinishesTheFilesBeforeFirst) {
  for (const unsigned processors : {1U, processors_here()}) {
    for (int at = 1; at < 5; ++at) {
      for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(::testing::Message()
                     << "at f" << at << ", signal " << signal_number
                     << ", processors " << processors);
        TempDir dir;
        const std::vector<std::string> args = five_files(dir);
        RunOptions options;
        options.processors = processors;
        options.env = {PRELOAD_FAULT_INJECT,
                       "GZPRESS_RACE=open@" + numbered(at) + ":1:signal:" +
                           std::to_string(signal_number)};
        const RunResult result = run_gzpress_with(args, dir.path(), options);
        EXPECT_EQ(result.signal, signal_number);
        int done = 0;
        while (done < 5 && exists(dir / (numbered(done) + ".gz"))) ++done;
        EXPECT_LE(done, at);
        if (processors == 1) {
          EXPECT_EQ(done, at);
        }
        for (int i = 0; i < 5; ++i) {
          SCOPED_TRACE(i);
          EXPECT_EQ(exists(dir / numbered(i)), i >= done);
          EXPECT_EQ(exists(dir / (numbered(i) + ".gz")), i < done);
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()),
                                fs::directory_iterator()),
                  5);
      }
    }
  }
}

// Two damaged files in one batch, decompressed on worker threads: the
// earlier one (large, so that its damage is found last) is the failure
// reported, with the line a run of it alone gives; the files before it are
// done, and it and every file after it are as they were, the later damaged
// one too. With one processor the same.
TEST(FaultInjection, FirstFailingFileInOrderIsReported) {
  constexpr int kFiles = 6;
  const auto damaged = [](std::string gzip) {
    gzip[gzip.size() - 8] ^= 1;  // its CRC
    return gzip;
  };
  for (const unsigned processors : {1U, processors_here()}) {
    SCOPED_TRACE(::testing::Message() << "processors " << processors);
    TempDir dir;
    std::vector<std::string> args = {"-d"};
    std::vector<std::string> gzips;
    for (int i = 0; i < kFiles; ++i) {
      const std::string plain = text_bytes(i == 2 ? 4 << 20 : 3000, i);
      std::string gzip = reference_gzip(plain, 6);
      if (i == 2 || i == 4) gzip = damaged(gzip);
      gzips.push_back(gzip);
      write_file(dir / (numbered(i) + ".gz"), gzip);
      age(dir / (numbered(i) + ".gz"));
      args.push_back(numbered(i) + ".gz");
    }
    RunOptions options;
    options.processors = processors;
    const RunResult result = run_gzpress_with(args, dir.path(), options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "gzpress: f2.gz: incorrect data check\n");
    for (int i = 0; i < kFiles; ++i) {
      SCOPED_TRACE(i);
      const std::string gz = dir / (numbered(i) + ".gz");
      EXPECT_EQ(exists(gz), i >= 2);
      EXPECT_EQ(exists(dir / numbered(i)), i < 2);
      if (i >= 2) {
        EXPECT_TRUE(read_file(gz) == gzips[static_cast<size_t>(i)]);
      }
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()),
                            fs::directory_iterator()),
              kFiles);
  }
}

// A run of many files has a thread for each processor it may use (and one
// that closes descriptors), never more than its files; one processor, or
// one file, none. Counted in a run stopped as it places its first output:
// the batch's syncs, just before, have every worker there may be at work.
TEST(Workers, AsManyAsTheProcessorsAllowedAndTheFiles) {
  const unsigned here = processors_here();
  const struct {
    unsigned processors;
    int files;
    size_t threads;  // the main thread's included
  } cases[] = {
      {1, 20, 1},
      {here, 1, 1},
      {std::min(here, 3U), 20, here >= 3 ? 5U : here == 2 ? 4U : 1U},
      {here, 2, here >= 2 ? 4U : 1U},
  };
  // ThreadSanitizer's runtime starts a thread of its own beside the first
  // thread a program starts.
#ifdef GZPRESS_THREAD_SANITIZED
  const size_t own = 1;
#else
  const size_t own = 0;
#endif
  size_t emulator_threads = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.processors << " processors, "
                                      << c.files << " files");
    TempDir dir;
    std::vector<std::string> args;
    for (int i = 0; i < c.files; ++i) {
      write_file(dir / numbered(i), text_bytes(3000, i));
      age(dir / numbered(i));
      args.push_back(numbered(i));
    }
    RunOptions options;
    options.processors = c.processors;
    const Child run = start_stopped(args, dir.path(), "rename:1", options);
    const size_t threads = static_cast<size_t>(std::distance(
        fs::directory_iterator("/proc/" + std::to_string(run.pid) + "/task"),
        fs::directory_iterator()));
    kill(run.pid, SIGCONT);
    const RunResult result = finish(run);
    EXPECT_EQ(result.status, 0) << result.err;
    // An emulator (qemu-user) has a thread of its own from the start: the
    // first run, which starts none, tells how many.
    if (&c == &cases[0]) emulator_threads = threads - 1;
    EXPECT_EQ(threads,
              c.threads + emulator_threads + (c.threads > 1 ? own : 0));
  }
}

// A control group's cpu.max: a quota over a period, rounded up to whole
// processors; "max" or anything unreadable is no quota.
TEST(Workers, ProcessorsInAQuota) {
  const struct {
    const char* cpu_max;
    unsigned processors;
  } cases[] = {
      {"max 100000\n", 0},      {"200000 100000\n", 2}, {"150000 100000", 2},
      {"50000 100000\n", 1},    {"1500000 100000\n", 15},
      {"", 0},                  {"100000", 0},          {"x 100000", 0},
      {"100000 0\n", 0},        {"-1 100000", 0},       {"100000 10x", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(processors_in_quota(c.cpu_max), c.processors) << c.cpu_max;
  }
}

// Descriptors that run out in the middle of a batch (here at each call that
// takes one, for the third file) finish the batch, and the run goes on.
TEST(FaultInjection, DescriptorsRunningOutFinishTheBatch) {
  // The third file's source, its new output, and zlib's copy of that (the
  // directory is opened first, once).
  for (const std::string call : {"open:6", "open:7", "dup:3"}) {
    SCOPED_TRACE(call);
    TempDir dir;
    const std::vector<std::string> args = five_files(dir);
    const RunResult result =
        run_gzpress(args, "", dir.path(),
                    {PRELOAD_FAULT_INJECT,
                     "GZPRESS_FAULT=" + call + ":" + std::to_string(EMFILE)});
    EXPECT_EQ(result.status, 0) << result.err;
    for (int i = 0; i < 5; ++i) {
      EXPECT_FALSE(exists(dir / numbered(i)));
      EXPECT_EQ(read_file(dir / (numbered(i) + ".gz")),
                reference_gzip(text_bytes(3000, i), 6));
    }
  }
}

// ---- Arguments as separate runs ----

// Arguments are taken as separate runs, one after the other, would take
// them. A later source that is missing while earlier files are unfinished is
// looked for again once they are done: an earlier one may make it. An
// earlier output's name that is another name of a later source (a hard
// link, or a symbolic link to it) is only a name that is replaced: the later
// source keeps its data, and nothing is refused.
TEST(OutputNames, ArgumentsAsSeparateRunsWouldTakeThem) {
  const std::string plain = text_bytes(5000, 1);
  const std::string other = text_bytes(4000, 2);
  const struct {
    const char* what;
    std::function<void(const TempDir&)> make;
    std::vector<std::string> args;
    std::map<std::string, std::string> after;  // all there is, contents
  } cases[] = {
      {"a, then the a.gz it makes",
       [&](const TempDir& d) { write_file(d / "a", plain); },
       {"a", "./a.gz"},
       {{"a.gz.gz", reference_gzip(plain, 6)}}},
      {"a.gz.gz, then the a.gz it makes",
       [&](const TempDir& d) {
         write_file(d / "a.gz.gz", reference_gzip(reference_gzip(plain, 6), 6));
       },
       {"-d", "a.gz.gz", "./a.gz"},
       {{"a", plain}}},
      {"x, whose x.gz is a hard link to y",
       [&](const TempDir& d) {
         write_file(d / "x", plain);
         write_file(d / "y", other);
         fs::create_hard_link(d / "y", d / "x.gz");
       },
       {"x", "y"},
       {{"x.gz", plain}, {"y.gz", other}}},
      {"x, whose x.gz is a symbolic link to y",
       [&](const TempDir& d) {
         write_file(d / "x", plain);
         write_file(d / "y", other);
         fs::create_symlink("y", d / "x.gz");
       },
       {"x", "y"},
       {{"x.gz", plain}, {"y.gz", other}}},
      {"x.gz, whose x is a hard link to y.gz",
       [&](const TempDir& d) {
         write_file(d / "x.gz", reference_gzip(plain, 6));
         write_file(d / "y.gz", reference_gzip(other, 6));
         fs::create_hard_link(d / "y.gz", d / "x");
       },
       {"-d", "x.gz", "y.gz"},
       {{"x", plain}, {"y", other}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.make(dir);
    const RunResult result = run_gzpress(c.args, "", dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    std::map<std::string, std::string> after;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename();
      const std::string bytes = read_file(entry.path());
      after[name] = name.ends_with(".gz") ? gunzip(bytes).value_or("?") : bytes;
    }
    EXPECT_EQ(after, c.after);
  }
}

// ---- Two runs at once ----

// Runs first until it comes to stop_at (by default its first read of data,
// which in either direction comes after it holds what it needs); then
// second, until it waits for first, ends, or comes to its own second_stop;
// then lets first go on to its end, then second. Without locks, second
// would do its work, or come to its stop, while first is stopped.
std::pair<RunResult, RunResult> overlap(
    const std::vector<std::string>& first,
    const std::vector<std::string>& second, const TempDir& dir,
    const std::string& stop_at = "read:1",
    const std::string& second_stop = "",
    const std::vector<std::string>& env = {}) {
  const std::string marker = dir / ".second-waits";
  RunOptions stopped;
  stopped.env = env;
  const Child a = start_stopped(first, dir.path(), stop_at, stopped);
  RunOptions waiting;
  waiting.env = {PRELOAD_FAULT_INJECT, "GZPRESS_WAITING=" + marker};
  waiting.env.insert(waiting.env.end(), env.begin(), env.end());
  if (!second_stop.empty()) {
    waiting.env.push_back("GZPRESS_RACE=" + second_stop + ":stop");
  }
  const Child b = start_gzpress(second, dir.path(), waiting);
  // Until the second run waits for a lock, has ended or has stopped; a
  // bound so that a fault can't hang the test.
  for (int i = 0; i < 2000 && !exists(marker); ++i) {
    siginfo_t info{};
    if (waitid(P_PID, b.pid, &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) ==
            0 &&
        info.si_pid == b.pid) {
      break;
    }
    usleep(5000);
  }
  kill(a.pid, SIGCONT);
  RunResult first_result = finish(a);
  // The second may stop at its own stop before or after the first is done.
  while (stopped_again(b)) {
    kill(b.pid, SIGCONT);
  }
  RunResult second_result = finish(b);
  return {first_result, second_result};
}

// Two runs on the same files give what one after the other gives: here the
// first, stopped while it works, and then the second.
TEST(TwoRuns, OneAfterTheOther) {
  const std::string plain = text_bytes(40000, 1);
  const std::string other = text_bytes(30000, 2);
  const struct {
    const char* what;
    std::map<std::string, std::string> files;  // before
    std::vector<std::string> first, second;
    std::map<std::string, std::string> after;  // all there is, after
    int second_status;
    std::string stop_at = "read:1";
    std::string second_stop = "";
  } cases[] = {
      {"compress a while a.gz is decompressed",
       {{"a", plain}, {"a.gz", reference_gzip(other, 6)}},
       {"a"},
       {"-d", "a.gz"},
       {{"a", plain}},
       0},
      {"compress a at two levels",
       {{"a", plain}},
       {"-9", "a"},
       {"-1", "a"},
       {{"a.gz", reference_gzip(plain, 9)}},
       1},
      // The output's name is empty until the first run's output is whole,
      // so the second finds no source; but the first holds the lock of the
      // name the second would write, so the second waits for it, and then
      // compresses its output, as a run after it would.
      {"compress the file that is being decompressed",
       {{"a.gz", reference_gzip(plain, 1)}},
       {"-d", "a.gz"},
       {"a"},
       {{"a.gz", reference_gzip(plain, 6)}},
       0},
      // The first run's output is in place but its source not yet deleted:
      // the output is still locked, and the second waits for the first to
      // finish before it takes it up.
      {"compress the output of a run that is not done",
       {{"a", plain}},
       {"a"},
       {"a.gz"},
       {{"a.gz.gz", reference_gzip(reference_gzip(plain, 6), 6)}},
       0,
       "fsync:2"},
      // The first run holds the older output it replaces: the second, which
      // compresses that older file, waits, and then takes up the new output;
      // it is never left to read the older one while the first replaces it.
      {"compress the older output that another run replaces",
       {{"a", plain}, {"a.gz", reference_gzip(other, 6)}},
       {"a"},
       {"a.gz"},
       {{"a.gz.gz", reference_gzip(reference_gzip(plain, 6), 6)}},
       0,
       "read:1",
       "fsync:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& [name, bytes] : c.files) write_file(dir / name, bytes);
    const auto [first, second] =
        overlap(c.first, c.second, dir, c.stop_at, c.second_stop);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.status, c.second_status) << second.err;
    std::map<std::string, std::string> after;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename();
      if (name != ".second-waits") after[name] = read_file(entry.path());
    }
    std::vector<std::string> names, expected;
    for (const auto& [name, bytes] : after) names.push_back(name);
    for (const auto& [name, bytes] : c.after) expected.push_back(name);
    EXPECT_EQ(names, expected);
    for (const auto& [name, bytes] : c.after) {
      EXPECT_TRUE(after[name] == bytes) << name << " is not as one run after "
                                        << "the other leaves it";
    }
  }
}

// Compressing a over an older a.gz against decompressing a.gz over an
// older a, the first stopped before each of its main thread's calls, each
// way round: both end with status 0, and the files are as one run after the
// other leaves them. Again where names can't be exchanged but can be given
// a second one (NFS, NTFS): the older output keeps its name until the new
// one takes it, so the other run never finds that name empty. And again
// where there are no second names either (FAT): there the name is empty
// for an instant, and the other run, which finds it so while the first
// holds the lock of the other name of the pair, waits and looks again.
TEST(TwoRuns, AtOnceAtEveryCall) {
  const std::string plain = text_bytes(20000, 1);
  const std::string other = text_bytes(15000, 2);
  const std::vector<std::string> compress = {"a"}, decompress = {"-d", "a.gz"};
  for (const char* renames : {"exchanges", "plain renames", "no links"}) {
    std::vector<std::string> env;
    if (renames != std::string("exchanges")) {
      env.push_back("GZPRESS_NO_RENAME2=1");
    }
    if (renames == std::string("no links")) env.push_back("GZPRESS_NO_LINKS=1");
    for (const bool compressing_first : {true, false}) {
      SCOPED_TRACE(std::string(compressing_first ? "compressing first"
                                                 : "decompressing first") +
                   ", " + renames);
      const auto& first = compressing_first ? compress : decompress;
      const auto& second = compressing_first ? decompress : compress;
      const auto lay_out = [&](const TempDir& dir) {
        write_file(dir / "a", plain);
        write_file(dir / "a.gz", reference_gzip(other, 6));
        age(dir / "a");
        age(dir / "a.gz");
      };
      TempDir clean;
      lay_out(clean);
      const auto counts = count_calls(first, clean.path(), env);
      ASSERT_FALSE(counts.empty());
      for (const auto& [function, count] : counts) {
        if (function.find('#') != std::string::npos || function == "malloc") {
          continue;
        }
        for (unsigned long n = 1; n <= count; ++n) {
          const std::string call = function + ":" + std::to_string(n);
          SCOPED_TRACE(call);
          TempDir dir;
          lay_out(dir);
          const auto [first_result, second_result] =
              overlap(first, second, dir, call, "", env);
          EXPECT_EQ(first_result.err + second_result.err, "");
          EXPECT_EQ(first_result.status, 0);
          EXPECT_EQ(second_result.status, 0);
          // Compressing, then decompressing, leaves a; the other way round,
          // a.gz.
          const bool a = exists(dir / "a"), a_gz = exists(dir / "a.gz");
          EXPECT_NE(a, a_gz);
          if (a) {
            EXPECT_TRUE(read_file(dir / "a") == plain);
          }
          if (a_gz) {
            EXPECT_TRUE(read_file(dir / "a.gz") == reference_gzip(other, 6));
          }
        }
      }
    }
  }
}

// Two runs over the same hundred files in opposite orders, each file there
// both plain and compressed: the first stops in the middle of a batch,
// holding its files, and the second goes on until it waits for one of them;
// then the first goes on, and needs the files the second had before it
// waited. Neither fails, since a run that waits holds nothing, and every
// file comes out as the two runs one after the other would leave it: plain
// as it was, or compressed from the other run's output.
TEST(TwoRuns, OppositeOrdersOverSharedFiles) {
  constexpr int kFiles = 100;
  for (const bool first_compresses : {true, false}) {
    for (const int stop_at : {10, 50, 80}) {
      SCOPED_TRACE(::testing::Message()
                   << (first_compresses ? "compress" : "-d") << " first, "
                   << "stopped at file " << stop_at);
      TempDir dir;
      std::vector<std::string> compress, decompress{"-d"};
      for (int i = 1; i <= kFiles; ++i) {
        const std::string name = "x" + std::to_string(i);
        write_file(dir / name, text_bytes(2000 + i, i));
        write_file(dir / (name + ".gz"),
                   reference_gzip(text_bytes(1500 + i, 100 + i), 6));
        compress.push_back(name);
        decompress.push_back(name + ".gz");
      }
      std::vector<std::string>& first = first_compresses ? compress : decompress;
      std::vector<std::string>& second =
          first_compresses ? decompress : compress;
      std::reverse(second.begin() + (first_compresses ? 1 : 0), second.end());
      const std::string stop =
          "open@x" + std::to_string(stop_at) + (first_compresses ? "" : ".gz");
      const auto [a, b] = overlap(first, second, dir, stop + ":1");
      EXPECT_EQ(a.status, 0) << a.err;
      EXPECT_EQ(b.status, 0) << b.err;
      for (int i = 1; i <= kFiles; ++i) {
        const std::string name = dir / ("x" + std::to_string(i));
        const bool plain = exists(name) && !exists(name + ".gz") &&
                           read_file(name) == text_bytes(2000 + i, i);
        const bool compressed =
            !exists(name) && exists(name + ".gz") &&
            gunzip(read_file(name + ".gz")) == text_bytes(1500 + i, 100 + i);
        EXPECT_TRUE(plain || compressed) << "x" << i;
      }
    }
  }
}

// A run that waits for another's lock holds nothing meanwhile: a run over
// f1 to f70 that waits for f64, which another process holds, has finished
// f1 to f63, and a run on one of them goes through at once.
TEST(TwoRuns, WaitingRunHoldsNothing) {
  TempDir dir;
  std::vector<std::string> args;
  for (int i = 1; i <= 70; ++i) {
    write_file(dir / ("f" + std::to_string(i)), text_bytes(2000 + i, i));
    args.push_back("f" + std::to_string(i));
  }
  const int held = open((dir / "f64").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const std::string marker = dir.path().parent_path() /
                             (dir.path().filename().string() + ".waits");
  RunOptions waiting;
  waiting.env = {PRELOAD_FAULT_INJECT, "GZPRESS_WAITING=" + marker};
  const Child run = start_gzpress(args, dir.path(), waiting);
  // It waits, and the files before f64 are done: the marker comes as the
  // lock is refused, the batch is finished just after.
  for (int i = 0; i < 2000 && !(exists(marker) && exists(dir / "f63.gz") &&
                                !exists(dir / "f63"));
       ++i) {
    usleep(5000);
  }
  ASSERT_TRUE(exists(marker)) << "the run never waited";
  const RunResult innocent = run_gzpress({"-d", "f5.gz"}, "", dir.path());
  EXPECT_EQ(innocent.status, 0) << innocent.err;
  close(held);
  const RunResult result = finish(run);
  fs::remove(marker);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(dir / "f5"), text_bytes(2005, 5));
  for (int i = 1; i <= 70; ++i) {
    if (i == 5) continue;
    EXPECT_EQ(gunzip(read_file(dir / ("f" + std::to_string(i) + ".gz"))),
              text_bytes(2000 + i, i))
        << i;
  }
}

// A run stopped after it opened its source and before it locked it, while
// another run replaces that file: the lock is followed by a look at the
// name, which now leads to the other run's output, and that is what it
// compresses, as if it had started after the other run.
TEST(TwoRuns, NameLookedAtOnceLocked) {
  for (const bool first_compresses : {true, false}) {
    SCOPED_TRACE(first_compresses ? "compress first" : "-d first");
    TempDir dir;
    const std::string plain = text_bytes(30000, 1);
    const std::string other = text_bytes(20000, 2);
    write_file(dir / "x", plain);
    write_file(dir / "x.gz", reference_gzip(other, 6));
    const std::vector<std::string> compress{"x"}, decompress{"-d", "x.gz"};
    const auto [a, b] =
        overlap(first_compresses ? compress : decompress,
                first_compresses ? decompress : compress, dir, "flock:1");
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    if (first_compresses) {
      EXPECT_FALSE(exists(dir / "x"));
      EXPECT_EQ(gunzip(read_file(dir / "x.gz")), other);
    } else {
      EXPECT_FALSE(exists(dir / "x.gz"));
      EXPECT_EQ(read_file(dir / "x"), plain);
    }
  }
}

}  // namespace

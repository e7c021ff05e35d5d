// The replace of one file, as its steps meet what users and other programs
// do: a source that says it is empty and is not, a clock that can't be
// waited out, few descriptors, an older output replaced at the moment its
// lock is taken, writes at each look at the source, a failing put-back with
// the standard streams closed, and a file system that can't exchange names.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kLine = "a line written meanwhile\n";

void append(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  close(fd);
}

// Gives path a time of last write seconds from now.
void date(const std::string& path, long seconds) {
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += seconds;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A system file that says it is empty but gives data, here the run's own
// environment, reached through a link: read to its end, all of it, and
// the link is what goes.
TEST(Sources, FileThatSaysItIsEmptyIsReadWhole) {
  TempDir dir;
  fs::create_symlink("/proc/self/environ", dir / "environ");
  const std::string big = "BIG=" + std::string(40000, 'x');
  RunOptions options;
  options.env = {big};
  const RunResult result = run_gzpress_with({"environ"}, dir.path(), options);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(exists(dir / "environ"));
  const auto held = content(dir / "environ.gz", true);
  ASSERT_TRUE(held.has_value());
  EXPECT_NE(held->find(big + '\0'), std::string::npos) << held->size();
}

// A source dated ahead of the clock, by a little or by a day: the clock
// can't be waited out (or not soon), and the run neither hangs nor loses
// what is written to the source meanwhile. SIGALRM ends a run that hangs.
TEST(Sources, DatedAheadOfTheClockDoesNotHang) {
  for (const long ahead : {1L, 86400L}) {
    SCOPED_TRACE(ahead);
    TempDir dir;
    const std::string data = text_bytes(30000);
    write_file(dir / "a", data);
    date(dir / "a", ahead);
    RunOptions options;
    options.seconds = 20;
    const RunResult result = run_gzpress_with({"a"}, dir.path(), options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(content(dir / "a.gz", true), data);
    EXPECT_FALSE(exists(dir / "a"));
  }
}

// With very few descriptors (ulimit -n 4 to 8) a run over two files, each
// with an older output, ends in bounded time: each file done, or the run
// failed at a file with one report line and that file as it was.
TEST(Descriptors, VeryFewEndInTime) {
  for (unsigned limit = 4; limit <= 8; ++limit) {
    for (const bool decompress : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "ulimit -n " << limit
                                        << (decompress ? ", -d" : ""));
      TempDir dir;
      std::vector<std::string> args;
      if (decompress) args.emplace_back("-d");
      for (const char* name : {"a", "b"}) {
        const std::string data = text_bytes(20000, name[0]);
        const std::string source = decompress ? std::string(name) + ".gz" : name;
        const std::string output = decompress ? name : std::string(name) + ".gz";
        write_file(dir / source, decompress ? reference_gzip(data, 6) : data);
        age(dir / source);
        write_file(dir / output, "older");
        args.push_back(source);
      }
      RunOptions options;
      options.open_files = limit;
      options.seconds = 10;
      const RunResult result = run_gzpress_with(args, dir.path(), options);
      ASSERT_EQ(result.signal, 0) << "a run that hangs";
      ASSERT_TRUE(result.status == 0 || result.status == 1) << result.status;
      if (result.status == 1) {
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1)
            << result.err;
      } else {
        EXPECT_EQ(result.err, "");
      }
      bool failed_yet = false;
      for (const char* name : {"a", "b"}) {
        const std::string data = text_bytes(20000, name[0]);
        const std::string source = decompress ? std::string(name) + ".gz" : name;
        const std::string output = decompress ? name : std::string(name) + ".gz";
        const bool done = !exists(dir / source) &&
                          content(dir / output, !decompress) == data;
        if (done && !failed_yet) continue;
        failed_yet = true;
        EXPECT_EQ(content(dir / source, decompress), data) << source;
        EXPECT_EQ(read_file(dir / output), "older") << output;
      }
      EXPECT_EQ(result.status == 1, failed_yet) << result.err;
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".gzpress-"));
      }
    }
  }
}

// The older output replaced by another program while the run is about to
// lock it: the run looks at the name again under the lock, and its output
// lets in no one whom the file now at the name kept out.
TEST(OlderOutputs, ReplacedAtItsLockIsLookedAtAgain) {
  TempDir dir;
  const std::string data = text_bytes(20000);
  write_file(dir / "a", data);
  age(dir / "a");
  write_file(dir / "a.gz", "older, for all to read");
  chmod((dir / "a.gz").c_str(), 0644);
  // The first lock is the source's, the second the older output's.
  const Child run = start_stopped({"a"}, dir.path(), "flock:2");
  write_file(dir / "a.gz.new", "private, newer");
  chmod((dir / "a.gz.new").c_str(), 0600);
  ASSERT_EQ(rename((dir / "a.gz.new").c_str(), (dir / "a.gz").c_str()), 0);
  kill(run.pid, SIGCONT);
  const RunResult result = finish(run);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(content(dir / "a.gz", true), data);
  EXPECT_EQ(mode_of(dir / "a.gz") & ~0600u, 0u) << std::oct
                                                 << mode_of(dir / "a.gz");
}

// A line written to the source at a look that the run takes again (between
// its open and its lock; during the wait for a coarse clock) is read with
// the rest: nothing is refused, and nothing is lost.
TEST(LiveSources, WriteAtEachLookIsRead) {
  const struct {
    const char* what;
    std::string race;
    std::vector<std::string> env;
    long dated;  // seconds from now; 0: an hour ago
  } cases[] = {
      {"between the open and the lock", "flock:1", {}, 0},
      // Whole seconds, as on exFAT, and a source a second ahead: the run
      // waits for the clock, looking at the output's time again and again
      // (the looks at the directory, the source and the new output come
      // first).
      {"during the wait for the clock",
       "fstat:5",
       {"GZPRESS_TIME_GRANULARITY=1"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string data = text_bytes(20000);
    write_file(dir / "a", data);
    if (c.dated == 0) {
      age(dir / "a");
    } else {
      date(dir / "a", c.dated);
    }
    RunOptions options;
    options.env = c.env;
    const Child run = start_stopped({"a"}, dir.path(), c.race, options);
    append(dir / "a", kLine);
    kill(run.pid, SIGCONT);
    const RunResult result = finish(run);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(content(dir / "a.gz", true), data + kLine);
    EXPECT_FALSE(exists(dir / "a"));
  }
}

// Where names can't be exchanged, an older output that is gone by the time
// it is to be moved aside is no failure: the new output takes the free name.
TEST(OlderOutputs, GoneBeforeTheMoveAsideWithoutExchange) {
  TempDir dir;
  const std::string data = text_bytes(20000);
  write_file(dir / "a", data);
  age(dir / "a");
  write_file(dir / "a.gz", "older");
  // The first change of names is the exchange, refused; the second the
  // move of the older output aside.
  const RunResult result =
      run_gzpress({"a"}, "", dir.path(),
                  {PRELOAD_FAULT_INJECT, "GZPRESS_NO_RENAME2=1",
                   "GZPRESS_RACE=rename:2:remove:a.gz"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(content(dir / "a.gz", true), data);
  EXPECT_EQ(entries(dir.path()), 1);
}

// With standard input, output and error closed, none of their numbers goes
// to a file of the run's: stopped with its source, the older output and the
// new one all open, the run has the null device at all three.
TEST(StandardStreams, ClosedOnesAreTheNullDeviceInFileMode) {
  TempDir dir;
  write_file(dir / "a", text_bytes(30000));
  age(dir / "a");
  write_file(dir / "a.gz", "older");
  RunOptions options;
  options.closed = {0, 1, 2};
  const Child run = start_stopped({"a"}, dir.path(), "fsync:1", options);
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code error;
    const fs::path held = fs::read_symlink(
        "/proc/" + std::to_string(run.pid) + "/fd/" + std::to_string(fd),
        error);
    EXPECT_EQ(held, "/dev/null") << fd;
  }
  kill(run.pid, SIGCONT);
  EXPECT_EQ(finish(run).status, 0);
}

// With standard input, output and error closed, a report goes nowhere, and
// never into a file: here the put-back of a line written at the deletion
// fails, over an older output, so that the run has to leave files behind.
TEST(StandardStreams, ClosedOnesTakeNoReportWhenThePutBackFails) {
  TempDir dir;
  const std::string data = text_bytes(30000);
  write_file(dir / "a", data);
  age(dir / "a");
  write_file(dir / "a.gz", "older");
  const int writer = open((dir / "a").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  RunOptions options;
  options.closed = {0, 1, 2};
  // The third change of names is the put-back's: the exchange, the move of
  // the source aside, then the copy to the source's name.
  options.env = {"GZPRESS_FAULT=rename:3:" + std::to_string(EACCES)};
  const Child run = start_stopped({"a"}, dir.path(), "unlink:1", options);
  ASSERT_EQ(write(writer, kLine, strlen(kLine)), ssize_t(strlen(kLine)));
  close(writer);
  kill(run.pid, SIGCONT);
  const RunResult result = finish(run);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_file(dir / "a.gz"), reference_gzip(data, 6));
  bool copy_found = false;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string held = read_file(entry.path());
    EXPECT_EQ(held.find("gzpress"), std::string::npos)
        << entry.path().filename();
    copy_found = copy_found || held == data + kLine;
  }
  EXPECT_TRUE(copy_found) << "what was written is lost";
}

// Both directions' sources and outputs, for the tables below.
struct Way {
  const char* what;
  std::vector<std::string> args;
  std::string source, output;
  bool decompress;
};

std::vector<Way> both_ways() {
  return {{"compressing", {"a"}, "a", "a.gz", false},
          {"decompressing", {"-d", "a.gz"}, "a.gz", "a", true}};
}

// Where renames give a file a new time (FAT through fusefat, here the
// preload library on a file system that says it is FUSE's), a source is
// not taken as changed for its time alone: it goes, and the output stays.
// What a writer really adds at the deletion, or writes over in place, is
// still put back.
TEST(LiveSources, RenamesThatGiveNewTimesAreNoChange) {
  const std::string data = text_bytes(30000);
  for (const Way& way : both_ways()) {
    for (const char* act : {"", "append-here:", "overwrite:"}) {
      SCOPED_TRACE(::testing::Message() << way.what << ", " << act);
      TempDir dir;
      const std::string bytes = way.decompress ? reference_gzip(data, 6) : data;
      write_file(dir / way.source, bytes);
      age(dir / way.source);
      std::vector<std::string> env = {PRELOAD_FAULT_INJECT,
                                      "GZPRESS_FAKE_FUSE=1",
                                      "GZPRESS_RENAMES_RETIME=1"};
      // The first deletion is the run's look at whether renames keep
      // times; the second the source's, once moved aside. A write over the
      // source comes just before it is moved aside (the second change of
      // names after the probe's and the output's).
      std::string changed = bytes;
      if (std::string(act) == "append-here:") {
        env.push_back(std::string("GZPRESS_RACE=unlink:2:") + act + kLine);
        changed += kLine;
      } else if (*act != '\0') {
        env.push_back("GZPRESS_RACE=fsync:1:overwrite:" + way.source + ":XXXX");
        changed.replace(0, 4, "XXXX");
      }
      const RunResult result = run_gzpress(way.args, "", dir.path(), env);
      if (*act == '\0') {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_FALSE(exists(dir / way.source));
        EXPECT_EQ(content(dir / way.output, !way.decompress), data);
      } else {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err,
                  "gzpress: " + way.source + " changed while it was read\n");
        EXPECT_EQ(read_file(dir / way.source), changed);
        EXPECT_FALSE(exists(dir / way.output));
      }
      EXPECT_EQ(entries(dir.path()), 1);
    }
  }
}

// A source rewritten in place, at the same size, within a tick that the
// clock can't be waited out of (exFAT's whole seconds, for a log written
// again and again; here a clock of whole hours): its size and time can't
// show it, so its content is compared before it goes, and it is kept.
TEST(LiveSources, RewriteWithinATickThatCantBeWaitedOutIsSeen) {
  const std::string data = text_bytes(30000);
  for (const Way& way : both_ways()) {
    SCOPED_TRACE(way.what);
    TempDir dir;
    std::string bytes = way.decompress ? reference_gzip(data, 6) : data;
    write_file(dir / way.source, bytes);
    // After the whole source was read, as the output is synced.
    const RunResult result = run_gzpress(
        way.args, "", dir.path(),
        {PRELOAD_FAULT_INJECT, "GZPRESS_TIME_GRANULARITY=3600",
         "GZPRESS_RACE=fsync:1:overwrite:" + way.source + ":XXXX"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "gzpress: " + way.source + " changed while it was read\n");
    bytes.replace(0, 4, "XXXX");
    EXPECT_EQ(read_file(dir / way.source), bytes);
    EXPECT_FALSE(exists(dir / way.output));
    EXPECT_EQ(entries(dir.path()), 1);
  }
}

// Bits that can't be set are no success: a read-only source whose output
// can't be made read-only fails, with nothing left of the output.
TEST(OlderOutputs, RefusedBitsFailTheFile) {
  TempDir dir;
  write_file(dir / "a", "read only");
  chmod((dir / "a").c_str(), 0444);
  const RunResult result =
      run_gzpress({"a"}, "", dir.path(),
                  {PRELOAD_FAULT_INJECT,
                   "GZPRESS_FAULT=fchmod:1:" + std::to_string(EPERM)});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "gzpress: can't gzopen a.gz\n");
  EXPECT_EQ(read_file(dir / "a"), "read only");
  EXPECT_EQ(entries(dir.path()), 1);
}

}  // namespace

// File mode on a system shared with other users and other runs: sources that
// are not regular files, output names taken by links, devices and other
// users' files, privacy across owners, groups and access lists, another
// process winning a race at an exact call, two runs at once, and closed
// standard descriptors. Permissions are tested as made-up unprivileged
// users, since root ignores them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// Made-up users and groups: no entry in the user database is needed.
constexpr int kUser = 40001;
constexpr int kOther = 40002;
constexpr int kStranger = 40003;
constexpr unsigned kShared = 50000;
constexpr unsigned kForeign = 50001;

RunOptions as_user(int uid, std::vector<unsigned> groups = {}) {
  RunOptions options;
  options.uid = uid;
  options.gid = uid;
  options.groups =
      groups.empty() ? std::vector<unsigned>{unsigned(uid)} : std::move(groups);
  return options;
}

bool can_read(int uid, const std::string& path) {
  return run_shell_with("cat '" + path + "' >/dev/null 2>&1", "/", as_user(uid))
             .status == 0;
}

void make_file(const std::string& path, const std::string& data,
               unsigned mode = 0644, int uid = 0, int gid = 0) {
  write_file(path, data);
  if (chmod(path.c_str(), mode) != 0 || chown(path.c_str(), uid, gid) != 0) {
    FAIL() << "can't set up " << path;
  }
}

struct stat status_of(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

// How many names a directory holds.
int entries(const fs::path& dir) {
  return static_cast<int>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

bool is_regular(const std::string& path) {
  return exists(path) && S_ISREG(status_of(path).st_mode);
}

// A device node like /dev/null where the system lets us make one, else a
// link to it: either way a source that is no regular file.
void make_null_device(const std::string& path) {
  if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    fs::create_symlink("/dev/null", path);
  }
}

void make_socket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (fd < 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    FAIL() << "can't make a socket at " << path;
  }
  close(fd);
}

// Where the made-up users' scratch directories go: the system's temporary
// directory, unless some directory on the way to it keeps other users out
// (a private TMPDIR), and then /tmp.
fs::path reachable_temp_parent() {
  const auto reachable = [](const fs::path& dir) {
    for (fs::path p = fs::absolute(dir);; p = p.parent_path()) {
      struct stat st {};
      if (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
        return false;
      }
      if (p == p.root_path()) return true;
    }
  };
  const fs::path temp = fs::temp_directory_path();
  return reachable(temp) ? temp : fs::path("/tmp");
}

class AsUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as made-up users";
    // The scratch directory belongs to the user the program runs as.
    ASSERT_EQ(chown(dir_.path().c_str(), kUser, kUser), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  }
  std::string path(const std::string& name) const { return dir_ / name; }

  TempDir dir_{reachable_temp_parent()};
};

// ---- Sources ----

// Only a regular file is read (through a link, as the source named); all
// else is refused before any output is made or changed, without blocking on
// a FIFO, and nothing is deleted.
TEST(Sources, OnlyRegularFilesAreRead) {
  const std::string gzip = reference_gzip("an older gzip file", 6);
  const struct {
    const char* what;
    std::function<void(const TempDir&)> make;
    std::vector<std::string> args;
    std::string refused;                      // the name in the report
    std::map<std::string, std::string> kept;  // files that keep their bytes
    std::string absent;                       // the output not made
  } cases[] = {
      {"a directory, a .gz of that name there",
       [&](const TempDir& d) {
         fs::create_directory(d / "d");
         write_file(d / "d.gz", gzip);
       },
       {"d"},
       "d",
       {{"d.gz", gzip}},
       ""},
      {"a directory as the gzip file, its plain twin there",
       [](const TempDir& d) {
         fs::create_directory(d / "x.gz");
         write_file(d / "x", "plain");
       },
       {"-d", "x"},
       "x.gz",
       {{"x", "plain"}},
       ""},
      {"a FIFO with no writer",
       [](const TempDir& d) { mkfifo((d / "f").c_str(), 0644); },
       {"f"},
       "f",
       {},
       "f.gz"},
      {"a FIFO as the gzip file",
       [](const TempDir& d) { mkfifo((d / "f.gz").c_str(), 0644); },
       {"-d", "f.gz"},
       "f.gz",
       {},
       "f"},
      {"a device node",
       [](const TempDir& d) { make_null_device(d / "null"); },
       {"null"},
       "null",
       {},
       "null.gz"},
      {"a link to a device",
       [](const TempDir& d) { fs::create_symlink("/dev/null", d / "n.gz"); },
       {"-d", "n.gz"},
       "n.gz",
       {},
       "n"},
      {"a socket",
       [](const TempDir& d) { make_socket(d / "s"); },
       {"s"},
       "s",
       {},
       "s.gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.make(dir);
    RunOptions options;
    options.seconds = 20;  // a run that blocks on the FIFO fails, not hangs
    const RunResult result = run_gzpress_with(c.args, dir.path(), options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "gzpress: " + c.refused + " is not a regular file\n");
    EXPECT_TRUE(exists(dir / c.refused));
    for (const auto& [name, bytes] : c.kept) {
      EXPECT_EQ(read_file(dir / name), bytes) << name;
    }
    if (!c.absent.empty()) {
      EXPECT_FALSE(exists(dir / c.absent));
    }
  }
}

// ---- Output names ----

// Whatever has the output's name is replaced by a new regular file: nothing
// is written through a link, into a device or a FIFO, or into another name
// of another file.
TEST(OutputNames, TakenNamesAreReplacedNeverWrittenThrough) {
  const std::string data = awkward_bytes(50000);
  const std::string gzip = reference_gzip(data, 6);
  const struct {
    const char* what;
    std::function<void(const TempDir&, const std::string&)> make;
  } cases[] = {
      {"a link to another file",
       [](const TempDir& d, const std::string& name) {
         fs::create_symlink("other", d / name);
       }},
      {"a link to a device",
       [](const TempDir& d, const std::string& name) {
         fs::create_symlink("/dev/null", d / name);
       }},
      {"a link to nowhere",
       [](const TempDir& d, const std::string& name) {
         fs::create_symlink("missing-dir/x", d / name);
       }},
      {"a hard link to another file",
       [](const TempDir& d, const std::string& name) {
         fs::create_hard_link(d / "other", d / name);
       }},
      {"a FIFO with no reader",
       [](const TempDir& d, const std::string& name) {
         mkfifo((d / name).c_str(), 0644);
       }},
      {"a device node",
       [](const TempDir& d, const std::string& name) {
         make_null_device(d / name);
       }},
  };
  for (const auto& c : cases) {
    for (const bool decompress : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (decompress ? ", decompressing" : ""));
      TempDir dir;
      const std::string source = decompress ? "e.gz" : "e";
      const std::string output = decompress ? "e" : "e.gz";
      write_file(dir / source, decompress ? gzip : data);
      write_file(dir / "other", "another file's data");
      c.make(dir, output);
      RunOptions options;
      options.seconds = 20;
      const RunResult result =
          run_gzpress_with(decompress ? std::vector<std::string>{"-d", source}
                                      : std::vector<std::string>{source},
                           dir.path(), options);
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.err, "");
      ASSERT_TRUE(is_regular(dir / output));  // a FIFO would hang the read
      EXPECT_EQ(read_file(dir / output), decompress ? data : gzip);
      EXPECT_FALSE(exists(dir / source));
      EXPECT_EQ(read_file(dir / "other"), "another file's data");
    }
  }
}

// An output that a later file argument reads would be destroyed before its
// turn: such a run is refused before anything is written. An earlier
// argument's file that a later one writes is no such danger.
TEST(OutputNames, LaterSourceIsNeverOverwrittenFirst) {
  const std::string gzip = reference_gzip("the gzip file's content", 6);
  const struct {
    std::vector<std::string> args;
    std::string err;  // empty: the run succeeds
  } cases[] = {
      {{"a", "a.gz"}, "gzpress: a.gz would be overwritten before its turn\n"},
      {{"a", "./a.gz"},
       "gzpress: ./a.gz would be overwritten before its turn\n"},
      {{"-d", "x.gz.gz", "x.gz"},
       "gzpress: x.gz would be overwritten before its turn\n"},
      {{"a.gz", "a"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempDir dir;
    write_file(dir / "a", "plain");
    write_file(dir / "a.gz", gzip);
    write_file(dir / "x.gz.gz", reference_gzip(gzip, 6));
    write_file(dir / "x.gz", gzip);
    const RunResult result = run_gzpress(c.args, "", dir.path());
    if (c.err.empty()) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(read_file(dir / "a.gz.gz"), reference_gzip(gzip, 6));
      EXPECT_EQ(read_file(dir / "a.gz"), reference_gzip("plain", 6));
      continue;
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(read_file(dir / "a"), "plain");
    EXPECT_EQ(read_file(dir / "a.gz"), gzip);
    EXPECT_EQ(read_file(dir / "x.gz"), gzip);
  }
}

// ---- Privacy under any ownership, as made-up users ----

// An older output that belongs to someone else is replaced by a file of the
// user's own, as private as the source.
TEST_F(AsUsers, OtherUsersOutputIsReplaced) {
  for (const bool decompress : {false, true}) {
    SCOPED_TRACE(decompress ? "decompressing" : "compressing");
    const std::string source = decompress ? "p.gz" : "p";
    const std::string output = decompress ? "p" : "p.gz";
    make_file(path(source), decompress ? reference_gzip("secret", 6) : "secret",
              0600, kUser, kUser);
    make_file(path(output), "someone else's file", 0666, kOther, kOther);
    const RunResult result =
        run_gzpress_with(decompress ? std::vector<std::string>{"-d", source}
                                    : std::vector<std::string>{source},
                         dir_.path(), as_user(kUser));
    EXPECT_EQ(result.status, 0) << result.err;
    const struct stat st = status_of(path(output));
    EXPECT_EQ(st.st_uid, unsigned(kUser));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(can_read(kOther, path(output)));
    fs::remove(path(output));
  }
}

// Where the directory lets no one replace another's file (the sticky bit,
// as on /tmp), such an output is refused before anything is written, and
// nothing is left behind.
TEST_F(AsUsers, OtherUsersOutputInStickyDirectoryIsRefused) {
  ASSERT_EQ(chown(dir_.path().c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 01777), 0);
  make_file(path("p"), "secret", 0600, kUser, kUser);
  make_file(path("p.gz"), "someone else's file", 0666, kOther, kOther);
  const RunResult result = run_gzpress_with({"p"}, dir_.path(), as_user(kUser));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "gzpress: can't gzopen p.gz\n");
  EXPECT_EQ(read_file(path("p")), "secret");
  EXPECT_EQ(read_file(path("p.gz")), "someone else's file");
  EXPECT_EQ(entries(dir_.path()), 2);
}

// In a directory whose new files get a shared group, an output keeps the
// source's group, or loses its group bits where that group can't be had.
TEST_F(AsUsers, OutputKeepsSourceGroup) {
  ASSERT_EQ(chown(dir_.path().c_str(), kUser, kShared), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 02775), 0);
  const struct {
    unsigned group;  // the source's
    unsigned output_group;
    unsigned output_mode;
  } cases[] = {{unsigned(kUser), unsigned(kUser), 0640},
               {kForeign, kShared, 0600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    make_file(path("a"), "for the source's group only", 0640, kUser,
              int(c.group));
    const RunResult result =
        run_gzpress_with({"a"}, dir_.path(), as_user(kUser, {kUser, kShared}));
    ASSERT_EQ(result.status, 0) << result.err;
    const struct stat st = status_of(path("a.gz"));
    EXPECT_EQ(st.st_gid, c.output_group);
    EXPECT_EQ(st.st_mode & 07777, c.output_mode);
    // A member of the shared group who is no member of the source's.
    EXPECT_FALSE(
        run_shell_with("cat a.gz >/dev/null 2>&1", dir_.path(),
                       as_user(kStranger, {unsigned(kStranger), kShared}))
            .status == 0);
    fs::remove(path("a.gz"));
  }
}

// A user whom the source's access list keeps out is kept out of the output,
// both ways; others keep what the bits give them.
TEST_F(AsUsers, AccessListIsCarriedOver) {
  if (run_shell("command -v setfacl", "", ".").status != 0) {
    GTEST_SKIP() << "needs setfacl (Debian package acl)";
  }
  make_file(path("a"), "not for the stranger", 0644, kUser, kUser);
  const std::string deny =
      "setfacl -m u:" + std::to_string(kStranger) + ":--- ";
  if (run_shell(deny + "a", "", dir_.path()).status != 0) {
    GTEST_SKIP() << "this file system has no access lists";
  }
  ASSERT_FALSE(can_read(kStranger, path("a")));
  ASSERT_EQ(run_gzpress_with({"a"}, dir_.path(), as_user(kUser)).status, 0);
  EXPECT_FALSE(can_read(kStranger, path("a.gz")));
  EXPECT_TRUE(can_read(kOther, path("a.gz")));
  ASSERT_EQ(
      run_gzpress_with({"-d", "a.gz"}, dir_.path(), as_user(kUser)).status, 0);
  EXPECT_EQ(read_file(path("a")), "not for the stranger");
  EXPECT_FALSE(can_read(kStranger, path("a")));
  EXPECT_TRUE(can_read(kOther, path("a")));
}

// A read-only source is compressed and decompressed for its owner, and the
// outputs keep its bits.
TEST_F(AsUsers, ReadOnlySource) {
  make_file(path("r"), "read only", 0444, kUser, kUser);
  RunResult result = run_gzpress_with({"r"}, dir_.path(), as_user(kUser));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(exists(path("r")));
  EXPECT_EQ(mode_of(path("r.gz")), 0444u);
  result = run_gzpress_with({"-d", "r.gz"}, dir_.path(), as_user(kUser));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(exists(path("r.gz")));
  EXPECT_EQ(mode_of(path("r")), 0444u);
  EXPECT_EQ(read_file(path("r")), "read only");
}

// A directory that can be written and searched but not read can't be
// synced: that is said, naming the directory, before anything is written.
TEST_F(AsUsers, UnreadableDirectoryIsNamed) {
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  make_file(path("sub/a"), "data", 0644, kUser, kUser);
  ASSERT_EQ(chown(path("sub").c_str(), kUser, kUser), 0);
  ASSERT_EQ(chmod(path("sub").c_str(), 0300), 0);
  const RunResult result =
      run_gzpress_with({"sub/a"}, dir_.path(), as_user(kUser));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "sub: Permission denied\n");
  EXPECT_EQ(read_file(path("sub/a")), "data");
  EXPECT_EQ(entries(path("sub")), 1);
}

// ---- Races, won by the other process at an exact call ----

// The content that a file holds for the user: a gzip file's decoded.
std::optional<std::string> content(const std::string& path, bool gzip) {
  if (!is_regular(path)) return std::nullopt;
  const std::string bytes = read_file(path);
  return gzip ? gunzip(bytes) : std::optional(bytes);
}

// At every call that names or opens a file, in turn, another process either
// moves what has the output's name aside and puts a link to the source
// there, or moves the source away and puts a new file at its name, as log
// rotation does. Whatever the call, no data is lost: what the source held is
// still at its name (or its new one) or in the output (or where the other
// process moved it), and the new file stays unless it was the one that the
// run read.
TEST(Races, AnotherProcessWinsAtAnyCall) {
  SKIP_WHEN_SANITIZED();
  const std::string data = text_bytes(70000);
  const std::string gzip = reference_gzip(data, 6);
  const std::string fresh = "a new file, never meant to be read";
  const char* const families[] = {"open",   "stat",   "fstat", "flock",
                                  "rename", "unlink", "fsync", "fchmod",
                                  "fchown", "xattr",  "dup",   "read"};
  int runs = 0;
  for (const bool decompress : {false, true}) {
    for (const bool older : {false, true}) {
      const std::string source = decompress ? "a.gz" : "a";
      const std::string output = decompress ? "a" : "a.gz";
      std::vector<std::string> args{source};
      if (decompress) args.insert(args.begin(), "-d");
      auto make = [&](const TempDir& d) {
        write_file(d / source, decompress ? gzip : data);
        if (older) write_file(d / output, "an older output");
      };
      TempDir clean;
      make(clean);
      const std::string counts_path = clean / "counts";
      ASSERT_EQ(run_gzpress(args, "", clean.path(),
                            {"LD_PRELOAD=" FAULT_INJECT_LIBRARY,
                             "GZPRESS_FAULT_COUNTS=" + counts_path})
                    .status,
                0);
      const auto counts = read_counts(counts_path);
      for (const char* family : families) {
        const unsigned long total =
            counts.count(family) ? counts.at(family) : 0;
        for (unsigned long n = 1; n <= total && n <= 8; ++n) {
          for (const bool rotate : {false, true}) {
            const std::string action = rotate ? "rotate:" + source + ":" + fresh
                                              : "swap:" + source + ":" + output;
            SCOPED_TRACE(::testing::Message()
                         << (decompress ? "-d " : "") << (older ? "older " : "")
                         << family << ":" << n << ":" << action);
            TempDir dir;
            make(dir);
            const RunResult result =
                run_gzpress(args, "", dir.path(),
                            {"LD_PRELOAD=" FAULT_INJECT_LIBRARY,
                             "GZPRESS_RACE=" + std::string(family) + ":" +
                                 std::to_string(n) + ":" + action});
            ++runs;
            EXPECT_TRUE(result.status == 0 || result.status == 1) << result.err;
            // What each name holds for the user: a gzip file's content.
            const auto at_source = content(dir / source, decompress);
            const auto at_moved = content(dir / (source + ".1"), decompress);
            const auto at_output = content(dir / output, !decompress);
            const auto at_saved =
                content(dir / (output + ".saved"), !decompress);
            EXPECT_TRUE(at_source == data || at_moved == data ||
                        at_output == data || at_saved == data)
                << "the data is lost; stderr: " << result.err;
            if (rotate) {
              // Decompressing, the new file is no gzip data: it would come
              // through as it is.
              EXPECT_TRUE(read_file(dir / source) == fresh ||
                          at_output == fresh)
                  << "the new file is lost; stderr: " << result.err;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(runs, 100);
}

// The source's identity can't be established, and the output's name is a
// link to it: that is refused as the same file, and the source stays.
TEST(Races, UnknownSourceIdentityIsTheSameFile) {
  SKIP_WHEN_SANITIZED();
  for (const bool decompress : {false, true}) {
    SCOPED_TRACE(decompress ? "decompressing" : "compressing");
    TempDir dir;
    const std::string source = decompress ? "a.gz" : "a";
    const std::string output = decompress ? "a" : "a.gz";
    const std::string bytes =
        decompress ? reference_gzip("precious", 6) : "precious";
    write_file(dir / source, bytes);
    fs::create_symlink(source, dir / output);
    std::vector<std::string> args{source};
    if (decompress) args.insert(args.begin(), "-d");
    const RunResult result = run_gzpress(
        args, "", dir.path(),
        {"LD_PRELOAD=" FAULT_INJECT_LIBRARY, "GZPRESS_FAULT=fstat:1:5"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "gzpress: " + output + " is the same file as " + source + "\n");
    EXPECT_EQ(read_file(dir / source), bytes);
  }
}

// ---- Two runs at once ----

// Runs first until its first read of data, which comes after it holds what
// it needs; then second, until it waits for first or ends; then lets first
// go on. Without locks, second would do all its work while first is stopped.
std::pair<RunResult, RunResult> overlap(const std::vector<std::string>& first,
                                        const std::vector<std::string>& second,
                                        const TempDir& dir) {
  const std::string marker = dir / ".second-waits";
  // Plain data is read through stdio, gzip data by zlib's own reads.
  const bool decompressing = first[0] == "-d";
  RunOptions stopped;
  stopped.env = {
      "LD_PRELOAD=" FAULT_INJECT_LIBRARY,
      decompressing ? "GZPRESS_RACE=read:1:stop" : "GZPRESS_RACE=fread:1:stop"};
  const Child a = start_gzpress(first, dir.path(), stopped);
  int status = 0;
  waitpid(a.pid, &status, WUNTRACED);
  EXPECT_TRUE(WIFSTOPPED(status)) << "the first run did not stop";
  RunOptions waiting;
  waiting.env = {"LD_PRELOAD=" FAULT_INJECT_LIBRARY,
                 "GZPRESS_WAITING=" + marker};
  const Child b = start_gzpress(second, dir.path(), waiting);
  // Until the second run waits for a lock or has ended; a bound so that a
  // fault can't hang the test.
  for (int i = 0; i < 2000 && !exists(marker); ++i) {
    siginfo_t info{};
    if (waitid(P_PID, b.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == b.pid) {
      break;
    }
    usleep(5000);
  }
  kill(a.pid, SIGCONT);
  RunResult first_result = finish(a);
  RunResult second_result = finish(b);
  return {first_result, second_result};
}

// Two runs on the same files give what one after the other gives: here the
// first, stopped while it works, and then the second.
TEST(TwoRuns, OneAfterTheOther) {
  SKIP_WHEN_SANITIZED();
  const std::string plain = text_bytes(40000, 1);
  const std::string other = text_bytes(30000, 2);
  const struct {
    const char* what;
    std::map<std::string, std::string> files;  // before
    std::vector<std::string> first, second;
    std::map<std::string, std::string> after;  // all there is, after
    int second_status;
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
      // so the second finds no source: as if it had run first.
      {"compress the file that is being decompressed",
       {{"a.gz", reference_gzip(plain, 1)}},
       {"-d", "a.gz"},
       {"a"},
       {{"a", plain}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& [name, bytes] : c.files) write_file(dir / name, bytes);
    const auto [first, second] = overlap(c.first, c.second, dir);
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

// ---- Closed standard descriptors ----

// With standard input and error closed, no file the program opens takes
// their numbers, so no report ends up inside an output.
TEST(StandardStreams, ClosedOnesTakeNoFile) {
  TempDir dir;
  std::string gzip = reference_gzip(text_bytes(20000), 6);
  gzip[gzip.size() - 8] ^= 1;
  write_file(dir / "a.gz", gzip);
  RunOptions options;
  options.closed = {0, 2};
  const RunResult result =
      run_gzpress_with({"-d", "a.gz"}, dir.path(), options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_file(dir / "a").find("gzpress"), std::string::npos);
  EXPECT_EQ(read_file(dir / "a.gz"), gzip);
}

// In filter mode a closed standard stream is no empty one: the run fails as
// with any stream that can't be read or written, never ends in success
// with nothing written.
TEST(StandardStreams, ClosedOnesFailFilterMode) {
  TempDir dir;
  const struct {
    std::vector<std::string> args;
    int closed;
    std::string err;
  } cases[] = {
      {{}, 1, "gzpress: failed gzclose\n"},
      {{}, 0, "fread: Bad file descriptor\n"},
      {{"-d"}, 1, "gzpress: failed fwrite\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + std::to_string(c.closed));
    RunOptions options;
    options.input = reference_gzip("data", 6);
    options.closed = {c.closed};
    const RunResult result = run_gzpress_with(c.args, dir.path(), options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
  }
}

}  // namespace

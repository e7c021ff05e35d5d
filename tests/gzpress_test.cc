// End-to-end cases: the built binary, run in a fresh directory, judged by its
// exit status, its standard streams and the files it leaves.

#include "gzpress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string_view>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;

class GzpressTest : public ::testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args,
                const std::string& input = "") {
    return run_gzpress(args, input, dir_.path());
  }
  std::string path(const std::string& name) const { return dir_ / name; }

  TempDir dir_;
};

// ---- Filter mode ----

TEST_F(GzpressTest, FilterRoundTripKeepsEveryByte) {
  for (size_t size : {0, 1, 16383, 16384, 16385, 100000}) {
    SCOPED_TRACE(size);
    const std::string data = awkward_bytes(size);
    const RunResult compressed = run({}, data);
    EXPECT_EQ(compressed.status, 0);
    EXPECT_EQ(compressed.err, "");
    EXPECT_EQ(compressed.out, reference_gzip(data, 6));

    const RunResult decompressed = run({"-d"}, compressed.out);
    EXPECT_EQ(decompressed.status, 0);
    EXPECT_EQ(decompressed.err, "");
    EXPECT_EQ(decompressed.out, data);
  }
}

struct ModeCase {
  std::vector<std::string> args;
  int level;
  int strategy;
};

// The bytes are zlib's own deflate at the chosen level and strategy, with a
// header that holds no name and no time, so every run gives the same output.
TEST_F(GzpressTest, OutputIsZlibDeflateAtChosenLevelAndStrategy) {
  std::vector<ModeCase> cases;
  for (int level = 1; level <= 9; ++level) {
    cases.push_back({{std::string{'-', static_cast<char>('0' + level)}},
                     level,
                     Z_DEFAULT_STRATEGY});
  }
  cases.push_back({{"-f"}, 6, Z_FILTERED});
  cases.push_back({{"-h"}, 6, Z_HUFFMAN_ONLY});
  cases.push_back({{"-r"}, 6, Z_RLE});
  cases.push_back({{"-1", "-f"}, 1, Z_FILTERED});
  cases.push_back({{"-9", "-h"}, 9, Z_HUFFMAN_ONLY});
  cases.push_back({{"-r", "-3"}, 3, Z_RLE});
  cases.push_back({{"-h", "-f", "-8", "-2"}, 2, Z_FILTERED});
  const std::string data = text_bytes(150000) + awkward_bytes(50000);
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult result = run(c.args, data);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, reference_gzip(data, c.level, c.strategy));
  }
}

// ---- What the reader accepts is zlib's, in both modes ----

TEST_F(GzpressTest, DecompressTakesWhatZlibReaderTakes) {
  using namespace std::string_literals;  // the NUL must reach the program
  const std::string plain_text = "not gzip at all\r\n\x1a\x00 kept as is"s;
  ASSERT_NE(plain_text.find('\0'), std::string::npos);
  const struct {
    const char* what;
    std::string input;
    std::string output;
  } cases[] = {
      {"empty input", "", ""},
      {"members one after another",
       reference_gzip("first member\n", 9) + reference_gzip("", 6) +
           reference_gzip("second\n", 1),
       "first member\nsecond\n"},
      {"not gzip", plain_text, plain_text},
      {"one byte", "\x1f", "\x1f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult filtered = run({"-d"}, c.input);
    EXPECT_EQ(filtered.status, 0);
    EXPECT_EQ(filtered.out, c.output);

    write_file(path("f.gz"), c.input);
    const RunResult filed = run({"-d", "f.gz"});
    EXPECT_EQ(filed.status, 0);
    EXPECT_EQ(filed.err, "");
    EXPECT_EQ(read_file(path("f")), c.output);
    EXPECT_FALSE(exists(path("f.gz")));
  }
}

// Typed at a terminal, an end-of-file (Ctrl-D at the start of a line) ends
// a block, and what is typed after it is kept; two in a row end the input.
// A run that waits for more after them fails the test after a minute.
TEST_F(GzpressTest, CompressingAtTerminalEndsAtTwoEndsOfFileInARow) {
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0) {
    // A container without /dev/pts; CI has one.
    if (std::getenv("CI") != nullptr) FAIL() << "no pseudo-terminal";
    GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
  }
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  const std::string side = ptsname(terminal);
  const std::string command =
      "exec " + gzpress_command() + " <" + side + " >" + path("typed.gz");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setsid();  // the terminal's side becomes the run's controlling terminal
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The terminal's end-of-file character, Ctrl-D unless set otherwise.
  termios settings{};
  ASSERT_EQ(tcgetattr(terminal, &settings), 0);
  const char end = static_cast<char>(settings.c_cc[VEOF]);
  const std::string typed =
      std::string("typed line\n") + end + "more\n" + end + end;
  ASSERT_EQ(write(terminal, typed.data(), typed.size()),
            static_cast<ssize_t>(typed.size()));
  int status = 0;
  pid_t ended = 0;
  for (int tenth = 0; tenth < 600 && ended == 0; ++tenth) {
    ended = waitpid(child, &status, WNOHANG);
    if (ended == 0) usleep(100000);
  }
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  close(terminal);
  ASSERT_EQ(ended, child) << "still reading after two ends of file";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(run({"-d"}, read_file(path("typed.gz"))).out, "typed line\nmore\n");
}

// ---- File mode ----

struct NamingCase {
  bool decompress;
  std::string arg;
  std::string source;  // the file that is read and then deleted
  std::string output;  // the file that is written
};

TEST_F(GzpressTest, FileModeDerivesNamesAndDeletesSource) {
  const NamingCase cases[] = {
      {false, "report.txt", "report.txt", "report.txt.gz"},
      {false, "a.gz", "a.gz", "a.gz.gz"},
      {false, "-", "-", "-.gz"},
      {true, "a.gz", "a.gz", "a"},
      {true, "a", "a.gz", "a"},
      {true, ".gz", ".gz.gz", ".gz"},
      {true, "x.GZ", "x.GZ.gz", "x.GZ"},
      {true, "a.gz.gz", "a.gz.gz", "a.gz"},
  };
  const std::string data = awkward_bytes(40000);
  const std::string gzip = reference_gzip(data, 6);
  for (const NamingCase& c : cases) {
    SCOPED_TRACE(c.arg);
    TempDir dir;
    write_file(dir / c.source, c.decompress ? gzip : data);
    // An older file in the output's place is replaced without a word.
    write_file(dir / c.output, "old content, longer than nothing");
    std::vector<std::string> args{c.arg};
    if (c.decompress) args.insert(args.begin(), "-d");

    const RunResult result = run_gzpress(args, "", dir.path());

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(exists(dir / c.source));
    EXPECT_EQ(read_file(dir / c.output), c.decompress ? data : gzip);
  }
}

TEST_F(GzpressTest, SeveralFilesInOrderUntilOneFails) {
  write_file(path("a"), "first");
  write_file(path("c"), "third");
  const RunResult result = run({"-9", "a", "missing", "c"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "missing: No such file or directory\n");
  EXPECT_EQ(read_file(path("a.gz")), reference_gzip("first", 9));
  EXPECT_FALSE(exists(path("a")));
  // The file after the failure is never touched.
  EXPECT_EQ(read_file(path("c")), "third");
  EXPECT_FALSE(exists(path("c.gz")));
}

// "f" and the number i, built so that g++ 12 sees no false overlap in it.
std::string numbered(int i) {
  std::string name(1, 'f');
  name += std::to_string(i);
  return name;
}

// Files are finished in batches, yet a failure comes out as if each file
// had been done alone: every file before it finished, the failing one and
// every one after it as they were. The failing file is past the first
// batch here, and fails in one direction before any data (missing), in the
// other during its data (damaged).
TEST_F(GzpressTest, ManyFilesInOrderUntilOneFails) {
  for (const bool decompress : {false, true}) {
    SCOPED_TRACE(decompress ? "decompressing" : "compressing");
    TempDir dir;
    std::vector<std::string> args;
    if (decompress) args.push_back("-d");
    constexpr int kFiles = 150;
    constexpr int kFailing = 100;
    std::string damaged = reference_gzip(text_bytes(30000, kFailing), 6);
    damaged[damaged.size() - 8] ^= 1;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = numbered(i);
      const std::string data = text_bytes(2000 + i, i);
      if (decompress) {
        write_file(dir / (name + ".gz"),
                   i == kFailing ? damaged : reference_gzip(data, 6));
      } else if (i != kFailing) {
        write_file(dir / name, data);
      }
      args.push_back(decompress ? name + ".gz" : name);
    }
    const RunResult result = run_gzpress(args, "", dir.path());
    EXPECT_EQ(result.status, 1);
    const std::string failing = numbered(kFailing);
    const std::string expected =
        decompress ? "gzpress: " + failing + ".gz: incorrect data check\n"
                   : failing + ": No such file or directory\n";
    EXPECT_EQ(result.err, expected);
    for (int i = 0; i < kFiles; ++i) {
      SCOPED_TRACE(i);
      const std::string name = numbered(i);
      const std::string data = text_bytes(2000 + i, i);
      const std::string source = decompress ? name + ".gz" : name;
      const std::string output = decompress ? name : name + ".gz";
      if (i < kFailing) {
        ASSERT_FALSE(exists(dir / source));
        ASSERT_EQ(read_file(dir / output),
                  decompress ? data : reference_gzip(data, 6));
      } else {
        ASSERT_FALSE(exists(dir / output));
        if (i != kFailing || decompress) {
          ASSERT_TRUE(exists(dir / source));
        }
      }
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()),
                            fs::directory_iterator()),
              kFiles - (decompress ? 0 : 1));
  }
}

// One file named twice, or under two names (a hard link), is done twice
// as if alone: the second time it is gone, or is done through its other
// name; never does a run wait for its own lock.
TEST_F(GzpressTest, SameFileTwiceIsDoneAsIfAlone) {
  // Also where the file system has no locks, which would otherwise keep
  // the second from its source until the first is done.
  for (const bool locks : {true, false}) {
    SCOPED_TRACE(locks ? "with locks" : "without locks");
    write_file(path("a"), "twice");
    std::vector<std::string> env;
    if (!locks) env = {PRELOAD_FAULT_INJECT, "GZPRESS_NO_LOCKS=1"};
    const RunResult twice = run_gzpress({"a", "a"}, "", dir_.path(), env);
    EXPECT_EQ(twice.status, 1);
    EXPECT_EQ(twice.err, "a: No such file or directory\n");
    EXPECT_EQ(read_file(path("a.gz")), reference_gzip("twice", 6));
    fs::remove(path("a.gz"));
  }
  RunResult result;

  write_file(path("b"), "linked");
  fs::create_hard_link(path("b"), path("c"));
  result = run({"b", "c"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(path("b.gz")), reference_gzip("linked", 6));
  EXPECT_EQ(read_file(path("c.gz")), reference_gzip("linked", 6));
  EXPECT_FALSE(exists(path("b")));
  EXPECT_FALSE(exists(path("c")));

  // The second output replaces the first one's source.
  write_file(path("x.gz"), reference_gzip("inner", 6));
  write_file(path("x.gz.gz"), reference_gzip(reference_gzip("outer", 6), 6));
  result = run({"-d", "x.gz", "x.gz.gz"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(path("x")), "inner");
  EXPECT_EQ(read_file(path("x.gz")), reference_gzip("outer", 6));
  EXPECT_FALSE(exists(path("x.gz.gz")));
}

// With few descriptors to spare, whether the limit is low or the parent
// left many open, the batches are smaller, and every file is still done:
// where a batch runs out of them, it is finished and the run goes on. Down
// to six descriptors in all, as little as gzip needs: an older output is
// then replaced without its lock.
TEST_F(GzpressTest, FewDescriptorsStillDoEveryFile) {
  // Under an emulator, which needs descriptors of its own, only the larger
  // limits are tried.
  const bool emulated = !std::string_view(GZPRESS_EMULATOR).empty();
  const struct {
    int limit;
    int inherited;  // descriptors the parent leaves open
    int files;
    bool older;  // each file replaces an older output
  } cases[] = {
      {6, 0, 3, false},    {6, 0, 3, true},   {7, 0, 3, true},
      {8, 0, 3, true},     {24, 0, 40, true}, {64, 27, 150, false},
      {256, 60, 150, true}, {1024, 900, 150, true},
  };
  for (const auto& c : cases) {
    if (emulated && c.limit < 64) continue;
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit << ", "
                                      << c.inherited << " inherited"
                                      << (c.older ? ", older outputs" : ""));
    TempDir dir;
    std::string names;
    for (int i = 0; i < c.files; ++i) {
      write_file(dir / numbered(i), text_bytes(1000 + i, i));
      if (c.older) write_file(dir / (numbered(i) + ".gz"), "older");
      names += " " + numbered(i);
    }
    // bash, which takes descriptors past 9: every one past the standard
    // three is closed, then as many as asked are left open for the program.
    const std::string script =
        "for fd in $(ls /proc/$$/fd); do [ $fd -gt 2 ] && eval \"exec "
        "$fd>&-\"; done; ulimit -n " +
        std::to_string(c.limit) + " && for i in $(seq " +
        std::to_string(c.inherited) + "); do exec {fd}</dev/null; done; exec " +
        gzpress_command() + names;
    const RunResult result =
        run_shell("exec bash -c '" + script + "'", "", dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    for (int i = 0; i < c.files; ++i) {
      EXPECT_EQ(read_file(dir / (numbered(i) + ".gz")),
                reference_gzip(text_bytes(1000 + i, i), 6))
          << i;
      EXPECT_FALSE(exists(dir / numbered(i)));
    }
  }
}

TEST_F(GzpressTest, OptionAfterFileNameIsFileName) {
  write_file(path("a.txt"), "text");
  const RunResult result = run({"a.txt", "-d"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "-d: No such file or directory\n");
  EXPECT_EQ(read_file(path("a.txt.gz")), reference_gzip("text", 6));
  EXPECT_FALSE(exists(path("a.txt")));
}

TEST_F(GzpressTest, DecompressIgnoresLevelOption) {
  write_file(path("a.gz"), reference_gzip("level ignored", 1));
  const RunResult result = run({"-d", "-9", "a.gz"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(path("a")), "level ignored");
}

// ---- Failures: one line, status 1, and the source left as it was ----

struct FailureCase {
  const char* what;
  std::function<void(const TempDir&)> setup;
  std::vector<std::string> args;
  std::string input;
  std::string err;                  // the whole of standard error
  std::vector<std::string> kept;    // files that must keep their bytes
  std::vector<std::string> absent;  // files that must not appear
  std::string stdout_path{};        // standard output goes here when set
};

void make_file(const TempDir& dir, const std::string& name,
               const std::string& data) {
  write_file(dir / name, data);
}

std::string corrupt_gzip() {
  std::string gzip = reference_gzip(text_bytes(5000), 6);
  gzip[gzip.size() - 8] ^= 0x55;  // the CRC in the trailer
  return gzip;
}

std::string truncated_gzip() {
  const std::string gzip = reference_gzip(text_bytes(5000), 6);
  return gzip.substr(0, gzip.size() / 2);
}

// All content there, trailer missing, content a whole number of blocks.
std::string trailerless_gzip() {
  const std::string gzip = reference_gzip(text_bytes(2 * kBlockSize), 6);
  return gzip.substr(0, gzip.size() - 8);
}

TEST_F(GzpressTest, FailuresReportOnceAndKeepSource) {
  const std::string long_name(255, 'n');  // NAME_MAX: the .gz name is not
  const std::string big = random_bytes(1 << 20);
  const FailureCase cases[] = {
      {"missing plain file",
       nullptr,
       {"missing"},
       "",
       "missing: No such file or directory\n",
       {},
       {"missing.gz"}},
      {"empty argument",
       nullptr,
       {""},
       "",
       "No such file or directory\n",
       {},
       {".gz"}},
      {"path under a regular file",
       [](const TempDir& d) { make_file(d, "f", "x"); },
       {"f/x"},
       "",
       "f/x: Not a directory\n",
       {"f"},
       {}},
      {"missing gzip file",
       nullptr,
       {"-d", "missing.gz"},
       "",
       "gzpress: can't gzopen missing.gz\n",
       {},
       {"missing"}},
      {"missing gzip file, suffix added",
       nullptr,
       {"-d", "missing"},
       "",
       "gzpress: can't gzopen missing.gz\n",
       {},
       {"missing"}},
      {"empty argument, decompressing",
       nullptr,
       {"-d", ""},
       "",
       "gzpress: can't gzopen .gz\n",
       {},
       {}},
      {"gzip name taken by a directory",
       [](const TempDir& d) {
         make_file(d, "a", "data");
         fs::create_directory(d / "a.gz");
       },
       {"a"},
       "",
       "gzpress: can't gzopen a.gz\n",
       {"a"},
       {}},
      {"gzip name refused as too long",
       [long_name](const TempDir& d) { make_file(d, long_name, "data"); },
       {long_name},
       "",
       "gzpress: can't gzopen " + long_name + ".gz\n",
       {long_name},
       {}},
      {"plain name taken by a directory",
       [](const TempDir& d) {
         make_file(d, "a.gz", reference_gzip("data", 6));
         fs::create_directory(d / "a");
       },
       {"-d", "a.gz"},
       "",
       "a.gz: Is a directory\n",
       {"a.gz"},
       {}},
      {"directory to compress",
       [](const TempDir& d) { fs::create_directory(d / "dir"); },
       {"dir"},
       "",
       "gzpress: dir is not a regular file\n",
       {},
       {"dir.gz"}},
      {"directory to decompress",
       [](const TempDir& d) { fs::create_directory(d / "dir.gz"); },
       {"-d", "dir.gz"},
       "",
       "gzpress: dir.gz is not a regular file\n",
       {},
       {"dir"}},
      {"corrupt gzip file",
       [](const TempDir& d) { make_file(d, "bad.gz", corrupt_gzip()); },
       {"-d", "bad.gz"},
       "",
       "gzpress: bad.gz: incorrect data check\n",
       {"bad.gz"},
       {}},
      {"truncated gzip file",
       [](const TempDir& d) { make_file(d, "cut.gz", truncated_gzip()); },
       {"-d", "cut.gz"},
       "",
       "gzpress: failed gzclose\n",
       {"cut.gz"},
       {}},
      {"gzip file without its trailer",
       [](const TempDir& d) { make_file(d, "cut.gz", trailerless_gzip()); },
       {"-d", "cut.gz"},
       "",
       "gzpress: failed gzclose\n",
       {"cut.gz"},
       {}},
      {"filter: corrupt input",
       nullptr,
       {"-d"},
       corrupt_gzip(),
       "gzpress: <fd:0>: incorrect data check\n",
       {},
       {}},
      {"filter: truncated input",
       nullptr,
       {"-d"},
       truncated_gzip(),
       "gzpress: failed gzclose\n",
       {},
       {}},
      {"filter: full device, compressing much",
       nullptr,
       {},
       big,
       "gzpress: <fd:1>: No space left on device\n",
       {},
       {},
       "/dev/full"},
      {"filter: full device, compressing little",
       nullptr,
       {},
       "small",
       "gzpress: failed gzclose\n",
       {},
       {},
       "/dev/full"},
      {"filter: full device, decompressing much",
       nullptr,
       {"-d"},
       reference_gzip(big, 1),
       "gzpress: failed fwrite\n",
       {},
       {},
       "/dev/full"},
      {"filter: full device, decompressing little",
       nullptr,
       {"-d"},
       reference_gzip("small", 6),
       "gzpress: failed fwrite\n",
       {},
       {},
       "/dev/full"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.setup) c.setup(dir);
    std::vector<std::string> before;
    for (const std::string& name : c.kept)
      before.push_back(read_file(dir / name));

    const RunResult result =
        c.stdout_path.empty()
            ? run_gzpress(c.args, c.input, dir.path())
            : run_gzpress_to(c.args, c.input, dir.path(), c.stdout_path);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
    for (size_t i = 0; i < c.kept.size(); ++i) {
      EXPECT_TRUE(exists(dir / c.kept[i])) << c.kept[i];
      EXPECT_EQ(read_file(dir / c.kept[i]), before[i]) << c.kept[i];
    }
    for (const std::string& name : c.absent) {
      EXPECT_FALSE(exists(dir / name)) << name;
    }
  }
}

// A file system that is full, made small (a tmpfs) and filled up.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (mount("gzpress-test", dir_.path().c_str(), "tmpfs", 0,
              "size=4m,mode=0700") != 0) {
      GTEST_SKIP() << "can't mount a small file system here (needs root): "
                   << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
  }
  // Writes until the file system is full, with nothing else left to take.
  void fill() {
    const int fd = open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, block.data(), 1) > 0) {
    }
    close(fd);
  }

  TempDir dir_;
  bool mounted_ = false;
};

// No room for the output: the report says why, and the source stays.
TEST_F(FullDisk, FileModeReportsAndKeepsSource) {
  const std::string big = random_bytes(1 << 20);
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string source, bytes, err;
  } cases[] = {
      {"compressing much",
       {"a"},
       "a",
       big,
       "gzpress: a.gz: No space left on device\n"},
      {"compressing little", {"b"}, "b", "small", "gzpress: failed gzclose\n"},
      {"decompressing much",
       {"-d", "c.gz"},
       "c.gz",
       reference_gzip(big, 1),
       "gzpress: failed fwrite\n"},
      {"decompressing little",
       {"-d", "d.gz"},
       "d.gz",
       reference_gzip("small", 6),
       "gzpress: failed fwrite\n"},
  };
  for (const auto& c : cases) write_file(dir_ / c.source, c.bytes);
  fill();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult result = run_gzpress(c.args, "", dir_.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(read_file(dir_ / c.source), c.bytes);
  }
}

// A data error leaves no part of an output at the output's name in file
// mode: an older file there stays as it was, and the source stays. Filter
// mode gives what could be read before the error, for salvage.
TEST_F(GzpressTest, DataErrorLeavesNoPartialOutputInFileMode) {
  // More than zlib's reader holds decompressed, so that salvage gets some.
  const std::string data = random_bytes(2 * kGzipReadBuffer + 200000);
  std::string gzip = reference_gzip(data, 6);
  gzip[gzip.size() - 8] ^= 1;
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "over an older output" : "no older output");
    TempDir dir;
    write_file(dir / "a.gz", gzip);
    if (older) write_file(dir / "a", "the older, good output");
    const RunResult result = run_gzpress({"-d", "a.gz"}, "", dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "gzpress: a.gz: incorrect data check\n");
    EXPECT_EQ(read_file(dir / "a.gz"), gzip);
    if (older) {
      EXPECT_EQ(read_file(dir / "a"), "the older, good output");
    } else {
      EXPECT_FALSE(exists(dir / "a"));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()),
                            fs::directory_iterator()),
              older ? 2 : 1)
        << "a temporary file is left";
  }
  const RunResult salvage = run({"-d"}, gzip);
  EXPECT_EQ(salvage.status, 1);
  EXPECT_GT(salvage.out.size(), 0u);
  EXPECT_EQ(salvage.out, data.substr(0, salvage.out.size()));
}

// What salvage gives, as the manual has it: whole blocks of what zlib's
// reader decompressed, ending less than 272 KiB before the point where the
// error was found (its 256 KiB of output held back, and the part of a block
// already taken from the member before); nothing at all when that point is
// within 256 KiB of the start. The error is often found only at the
// member's end, by its check: damage that still decodes (in stored data,
// always) is then in the output.
TEST_F(GzpressTest, SalvageEndsWithinTheReadersHold) {
  constexpr size_t kHeld = 2 * kGzipReadBuffer + kBlockSize;  // 272 KiB
  const struct {
    size_t first;   // a whole first member's content (0: none)
    size_t second;  // the damaged member's, its check wrong
  } cases[] = {{0, 100000},
               {0, 300000},
               {0, 1 << 20},
               {0, (1 << 20) + 8192},
               {264 << 10, 511 << 10},
               {(264 << 10) + 1, 600000},
               {50000, 250000}};
  size_t largest = 0;  // the most lost before the error
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << " + " << c.second);
    const std::string first = text_bytes(c.first, 3);
    const std::string second = text_bytes(c.second, 4);
    std::string damaged = reference_gzip(second, 6);
    damaged[damaged.size() - 8] ^= 1;
    const RunResult result =
        run({"-d"}, (c.first > 0 ? reference_gzip(first, 6) : "") + damaged);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "gzpress: <fd:0>: incorrect data check\n");
    const std::string content = first + second;
    ASSERT_LE(result.out.size(), content.size());
    EXPECT_EQ(result.out, content.substr(0, result.out.size()));
    EXPECT_EQ(result.out.size() % kBlockSize, 0u);
    EXPECT_LT(content.size() - result.out.size(), kHeld);
    if (content.size() <= 2 * kGzipReadBuffer) {
      EXPECT_EQ(result.out, "");
    }
    largest = std::max(largest, content.size() - result.out.size());
  }
  // After a member that ended within a block, more than the 256 KiB is lost.
  EXPECT_GT(largest, 2 * kGzipReadBuffer);
  // A changed byte in stored data: the salvaged part holds it.
  std::string data = random_bytes(1 << 20);
  const size_t at = 300000;
  data.replace(at, 16, "a marked passage");
  std::string stored = reference_gzip(data, 0);
  const size_t marked = stored.find("a marked passage");
  ASSERT_NE(marked, std::string::npos);
  stored[marked] = 'A';
  const RunResult result = run({"-d"}, stored);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "gzpress: <fd:0>: incorrect data check\n");
  ASSERT_GT(result.out.size(), at);
  EXPECT_EQ(result.out.substr(0, at), data.substr(0, at));
  EXPECT_EQ(result.out[at], 'A');
}

// gzip data cut short is refused in file mode however it is cut, the source
// kept and no output left: cut at every 64 KiB of gzip data up to 1 MiB,
// and, in stored data, just after every 16 KiB of content up to 1 MiB,
// which takes in cuts where zlib's reader's buffer (128 KiB) runs out just
// as a block handed on (16 KiB) is full.
TEST_F(GzpressTest, CutGzipDataIsRefusedInFileMode) {
  const std::string data = random_bytes((1 << 20) + 5000);
  const std::string compressed = reference_gzip(data, 6);
  std::vector<std::string> cut_data;
  for (size_t cut = 65536; cut <= (1u << 20); cut += 65536) {
    cut_data.push_back(compressed.substr(0, cut));
  }
  // Stored blocks: a 10-byte header, then blocks of a byte, a length and
  // its complement (two bytes each), and the data.
  const std::string stored = reference_gzip(data, 0);
  size_t at = 10;
  size_t content = 0;
  for (size_t want = 16384; want <= (1u << 20); want += 16384) {
    for (;;) {
      const size_t length = static_cast<unsigned char>(stored[at + 1]) |
                            (static_cast<unsigned char>(stored[at + 2]) << 8);
      if (content + length >= want) break;
      at += 5 + length;
      content += length;
    }
    cut_data.push_back(stored.substr(0, at + 5 + (want - content)));
  }
  for (const std::string& gzip : cut_data) {
    SCOPED_TRACE(gzip.size());
    TempDir dir;
    write_file(dir / "a.gz", gzip);
    const RunResult result = run_gzpress({"-d", "a.gz"}, "", dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1)
        << result.err;
    EXPECT_TRUE(read_file(dir / "a.gz") == gzip);
    EXPECT_FALSE(exists(dir / "a"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()),
                            fs::directory_iterator()),
              1);
  }
  EXPECT_EQ(cut_data.size(), 80u);
}

// Files in three directories, with the same names in each, in one run: each
// is read and written in its own directory, over its own older output.
TEST_F(GzpressTest, SameNamesInThreeDirectories) {
  const char* const names[] = {"a", "d1/a", "d2/a", "b", "d1/b", "d2/b", "c"};
  for (const bool decompress : {false, true}) {
    SCOPED_TRACE(decompress ? "decompressing" : "compressing");
    TempDir dir;
    fs::create_directory(dir / "d1");
    fs::create_directory(dir / "d2");
    std::vector<std::string> args;
    if (decompress) args.push_back("-d");
    for (int i = 0; i < 7; ++i) {
      const std::string plain = names[i];
      const std::string data = text_bytes(2000 + 100 * i, i);
      write_file(dir / (decompress ? plain + ".gz" : plain),
                 decompress ? reference_gzip(data, 6) : data);
      if (i % 2 == 1) {
        write_file(dir / (decompress ? plain : plain + ".gz"), "older");
      }
      args.push_back(decompress ? plain + ".gz" : plain);
    }
    const RunResult result = run_gzpress(args, "", dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    for (int i = 0; i < 7; ++i) {
      const std::string plain = names[i];
      const std::string data = text_bytes(2000 + 100 * i, i);
      EXPECT_FALSE(exists(dir / (decompress ? plain + ".gz" : plain)))
          << plain;
      const std::string output = read_file(dir / (decompress ? plain : plain + ".gz"));
      EXPECT_TRUE((decompress ? std::optional(output) : gunzip(output)) == data)
          << plain;
    }
  }
}

// ---- Names of any length the system accepts ----

TEST_F(GzpressTest, LongPathsWork) {
  std::string name;
  for (int i = 0; i < 6; ++i) {
    name += std::string(200, static_cast<char>('a' + i)) + "/";
    fs::create_directory(path(name));
  }
  name += std::string(250, 'f');  // the whole name is over 1400 bytes
  const std::string data = awkward_bytes(30000);
  write_file(path(name), data);

  EXPECT_EQ(run({name}).status, 0);
  EXPECT_FALSE(exists(path(name)));
  EXPECT_EQ(read_file(path(name + ".gz")), reference_gzip(data, 6));

  EXPECT_EQ(run({"-d", name + ".gz"}).status, 0);
  EXPECT_FALSE(exists(path(name + ".gz")));
  EXPECT_EQ(read_file(path(name)), data);
}

// ---- Permissions: an output never has a bit that its source lacks ----

TEST_F(GzpressTest, NewOutputHasNoBitSourceLacks) {
  // The runs use umask 022.
  const std::pair<unsigned, unsigned> cases[] = {{0600, 0600}, {0640, 0640},
                                                 {0644, 0644}, {0755, 0644},
                                                 {0400, 0400}, {0604, 0604}};
  for (const auto& [source_mode, output_mode] : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << source_mode);
    TempDir dir;
    write_file(dir / "a", "private");
    chmod((dir / "a").c_str(), source_mode);
    ASSERT_EQ(run_gzpress({"a"}, "", dir.path()).status, 0);
    EXPECT_EQ(mode_of(dir / "a.gz"), output_mode);

    chmod((dir / "a.gz").c_str(), source_mode);
    ASSERT_EQ(run_gzpress({"-d", "a.gz"}, "", dir.path()).status, 0);
    EXPECT_EQ(mode_of(dir / "a"), output_mode);
  }
}

TEST_F(GzpressTest, OverwrittenOutputLosesBitsSourceLacks) {
  const struct {
    unsigned source, existing, result;
  } cases[] = {{0600, 0666, 0600},
               {0640, 0644, 0640},
               {0644, 0600, 0600},
               {0755, 0775, 0644},
               {0644, 04755, 0644}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << std::oct << c.source << " " << c.existing);
    TempDir dir;
    write_file(dir / "a", "private");
    write_file(dir / "a.gz", "old");
    chmod((dir / "a").c_str(), c.source);
    chmod((dir / "a.gz").c_str(), c.existing);
    ASSERT_EQ(run_gzpress({"a"}, "", dir.path()).status, 0);
    EXPECT_EQ(mode_of(dir / "a.gz"), c.result);

    write_file(dir / "a", "old");
    chmod((dir / "a").c_str(), c.existing);
    chmod((dir / "a.gz").c_str(), c.source);
    ASSERT_EQ(run_gzpress({"-d", "a.gz"}, "", dir.path()).status, 0);
    EXPECT_EQ(mode_of(dir / "a"), c.result);
    EXPECT_EQ(read_file(dir / "a"), "private");
  }
}

// The creation mask applies to an output whether it is new or replaces an
// older file.
TEST_F(GzpressTest, CreationMaskAppliesToNewAndReplacedOutputs) {
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "replacing" : "new");
    TempDir dir;
    write_file(dir / "a", "data");
    chmod((dir / "a").c_str(), 0644);
    if (older) {
      write_file(dir / "a.gz", "old");
      chmod((dir / "a.gz").c_str(), 0666);
    }
    const RunResult result =
        run_shell("umask 077 && " + gzpress_command() + " a", "", dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(mode_of(dir / "a.gz"), 0600u);
  }
}

// ---- An output that is the source under another name is refused ----

TEST_F(GzpressTest, RefusesToWriteOverSource) {
  const std::string gzip = reference_gzip("precious", 6);
  const struct {
    const char* what;
    bool decompress;
    bool symbolic;
    std::string arg, source, link, err;
  } cases[] = {
      {"compress, symbolic", false, true, "a", "a", "a.gz",
       "gzpress: a.gz is the same file as a\n"},
      {"compress, hard", false, false, "a", "a", "a.gz",
       "gzpress: a.gz is the same file as a\n"},
      {"decompress, symbolic", true, true, "a", "a.gz", "a",
       "gzpress: a is the same file as a.gz\n"},
      {"decompress, hard", true, false, "a.gz", "a.gz", "a",
       "gzpress: a is the same file as a.gz\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string content = c.decompress ? gzip : "precious";
    write_file(dir / c.source, content);
    if (c.symbolic) {
      fs::create_symlink(c.source, dir / c.link);
    } else {
      fs::create_hard_link(dir / c.source, dir / c.link);
    }
    std::vector<std::string> args{c.arg};
    if (c.decompress) args.insert(args.begin(), "-d");

    const RunResult result = run_gzpress(args, "", dir.path());

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(read_file(dir / c.source), content);
  }
}

// ---- The system gzip reads what gzpress writes, and the other way ----

class GzipInterop : public GzpressTest {
 protected:
  void SetUp() override {
    if (run_shell("command -v gzip", "", dir_.path()).status != 0) {
      GTEST_SKIP() << "no gzip on this system";
    }
  }
};

TEST_F(GzipInterop, GzipDecodesOurOutput) {
  const std::string data = text_bytes(300000) + awkward_bytes(70000);
  for (const char* option : {"-1", "-6", "-9", "-h", "-r", "-f"}) {
    SCOPED_TRACE(option);
    const RunResult ours = run({option}, data);
    ASSERT_EQ(ours.status, 0);
    const RunResult theirs = run_shell("gzip -dc", ours.out, dir_.path());
    EXPECT_EQ(theirs.status, 0);
    EXPECT_EQ(theirs.out, data);
  }
}

TEST_F(GzipInterop, WeDecodeGzipOutput) {
  const std::string data = text_bytes(300000) + awkward_bytes(70000);
  write_file(path("doc"), data);
  for (const char* option : {"-1", "-6", "-9"}) {
    SCOPED_TRACE(option);
    const RunResult theirs =
        run_shell(std::string("gzip -c ") + option + " doc", "", dir_.path());
    ASSERT_EQ(theirs.status, 0);
    const RunResult ours = run({"-d"}, theirs.out);
    EXPECT_EQ(ours.status, 0);
    EXPECT_EQ(ours.out, data);
  }
  // A file that gzip named in its header, in file mode.
  ASSERT_EQ(run_shell("gzip doc", "", dir_.path()).status, 0);
  EXPECT_EQ(run({"-d", "doc.gz"}).status, 0);
  EXPECT_EQ(read_file(path("doc")), data);
  EXPECT_FALSE(exists(path("doc.gz")));
}

// The program links the few parts of the C++ runtime it uses into itself,
// and none of the exception machinery (unwinder, demangler): something as
// small as a function-local static with a guard would bring it all back,
// and with it most of the start-up time.
TEST(Binary, HoldsNoExceptionMachinery) {
#ifndef GZPRESS_STATIC_RUNTIME
  GTEST_SKIP() << "built with the shared C++ runtime";
#else
  if (!std::string_view(GZPRESS_EMULATOR).empty() ||
      run_shell("command -v nm", "", ".").status != 0) {
    GTEST_SKIP() << "needs the host's nm and a native build";
  }
  const RunResult symbols =
      run_shell(std::string("nm --defined-only ") + GZPRESS_BINARY, "", ".");
  ASSERT_EQ(symbols.status, 0) << symbols.err;
  for (const char* name : {"_Unwind_RaiseException", "__cxa_demangle",
                           "__cxa_guard_acquire", "__cxa_throw"}) {
    EXPECT_EQ(symbols.out.find(name), std::string::npos) << name;
  }
#endif
}

}  // namespace

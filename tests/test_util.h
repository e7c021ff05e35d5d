// Helpers shared by the Linux tests: scratch directories, file checks and
// running the built binary, with the test data of test_data.h.

#ifndef GZPRESS_TESTS_TEST_UTIL_H_
#define GZPRESS_TESTS_TEST_UTIL_H_

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_data.h"

/// A fresh directory under the system's temporary directory, removed with
/// everything in it when the object goes.
class TempDir {
 public:
  /// Under parent, the system's temporary directory by default.
  explicit TempDir(const std::filesystem::path& parent =
                       std::filesystem::temp_directory_path());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// The path of name inside the directory.
  std::string operator/(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

bool exists(const std::string& path);       // true for dangling links too
bool is_regular(const std::string& path);   // not through a link
/// How many names a directory holds.
int entries(const std::filesystem::path& dir);
/// The content that a file holds for the user, a gzip file's decoded;
/// nothing where it is no regular file or no whole gzip data.
std::optional<std::string> content(const std::string& path, bool gzip);
/// Gives path the times of an hour ago: a file the run did not just see
/// written, whose time can show a write during the run without waiting for
/// the clock, so that sweeps over a run's calls make the same calls each
/// time.
void age(const std::string& path);
unsigned mode_of(const std::string& path);  // permission bits

struct RunResult {
  int status = -1;  // exit status, or -1 when the process did not exit
  int signal = 0;   // the signal that ended it, if one did
  std::string out;
  std::string err;
};

/// How a run is started, beyond its arguments and directory.
struct RunOptions {
  std::string input;             // standard input
  std::vector<std::string> env;  // "NAME=value", added to the environment
  std::string stdout_path;       // standard output goes here when set
  /// Run as this user and group, with these supplementary groups, when uid
  /// is not -1: made-up ids need no entry in the user database.
  int uid = -1;
  int gid = -1;
  std::vector<unsigned> groups;
  std::vector<int> closed;  // standard descriptors to start closed
  unsigned seconds = 0;     // when not 0, SIGALRM ends a run that hangs
  unsigned creation_mask = 022;  // the umask
  std::vector<int> ignored;      // signals ignored from the start, as by nohup
  /// When not 0, the most descriptors the run may have open (ulimit -n).
  unsigned open_files = 0;
  /// Standard error a pipe whose reader is gone: a report gets EPIPE and
  /// SIGPIPE, as when the reader of a pipeline's errors has exited.
  bool stderr_to_closed_pipe = false;
  /// When not 0, the run may use only this many of the processors the test
  /// may use (taskset): 1 for a run that moves its data itself.
  unsigned processors = 0;
};

/// How many processors the tests may use: a run with more than one moves
/// the data of its files on worker threads.
unsigned processors_here();

/// A run in progress.
struct Child {
  int pid = -1;
  int out = -1;  // where its standard streams are kept
  int err = -1;
};

/// Starts the built gzpress (argv[0] "gzpress") in dir with args, with the
/// umask options say (022 by default).
Child start_gzpress(const std::vector<std::string>& args,
                    const std::string& dir, const RunOptions& options = {});
/// Waits for the run to end and collects what it wrote.
RunResult finish(const Child& child);

/// Starts gzpress in dir with args, the preload library stopping it just
/// before the call that race names ("unlink:1", "flock@a:2"), and waits
/// until it has stopped there; options say the rest.
Child start_stopped(const std::vector<std::string>& args,
                    const std::string& dir, const std::string& race,
                    RunOptions options = {});
/// Waits until the run stops again (true: the stop is collected, and the
/// run waits for SIGCONT) or ends (false: the end is left for finish).
bool stopped_again(const Child& run);

/// Runs the built gzpress in dir with args, input as its standard input,
/// umask 022, and env ("NAME=value") added to its environment.
RunResult run_gzpress(const std::vector<std::string>& args,
                      const std::string& input, const std::string& dir,
                      const std::vector<std::string>& env = {});
/// The same with standard output sent to out_path instead of captured.
RunResult run_gzpress_to(const std::vector<std::string>& args,
                         const std::string& input, const std::string& dir,
                         const std::string& out_path);
/// The same with every option.
RunResult run_gzpress_with(const std::vector<std::string>& args,
                           const std::string& dir, const RunOptions& options);
/// The built gzpress as a shell command line starts it: under the target's
/// emulator when the tests run under one.
std::string gzpress_command();

/// Runs a shell command line in dir; for other tools such as gzip.
RunResult run_shell(const std::string& command, const std::string& input,
                    const std::string& dir);
/// The same as a made-up user (options.uid and the rest).
RunResult run_shell_with(const std::string& command, const std::string& dir,
                         const RunOptions& options);

/// The calls of each function that the preloaded test library counted in a
/// run (GZPRESS_FAULT_COUNTS=path).
std::map<std::string, unsigned long> read_counts(const std::string& path);
/// The calls of each watched function that a clean run of args in dir
/// makes (input as its standard input, env added, the preloaded library
/// counting them): what a sweep goes through call by call. Empty when the
/// run did not end with status 0, or the library was not loaded.
/// The main thread's calls are counted by the function's name ("read"), a
/// worker thread's by the name and the file argument it worked on
/// ("read#2"); either names the call in a GZPRESS_FAULT or GZPRESS_RACE
/// setting.
std::map<std::string, unsigned long> count_calls(
    const std::vector<std::string>& args, const std::string& dir,
    const std::vector<std::string>& env = {}, const std::string& input = "");
/// The function a counted name stands for: "read" for "read#2".
std::string family_of(const std::string& counted);

// The setting that preloads the test library into a run. A sanitizer's
// runtime that is a shared library (GCC's) must come first among the
// libraries, so it is named first (PRELOAD_FIRST, "path:"); the test
// library then sees every call that the runtime passes on, all but those
// of the allocator, which the runtime keeps to itself.
#ifndef PRELOAD_FIRST
#define PRELOAD_FIRST ""
#endif
#define PRELOAD_SETTING "LD_PRELOAD=" PRELOAD_FIRST
#define PRELOAD_FAULT_INJECT PRELOAD_SETTING FAULT_INJECT_LIBRARY

#endif  // GZPRESS_TESTS_TEST_UTIL_H_

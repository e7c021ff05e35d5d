// Helpers shared by the tests: scratch directories, whole-file I/O, test
// data, zlib's own deflate as the reference, and running the built binary.

#ifndef GZPRESS_TESTS_TEST_UTIL_H_
#define GZPRESS_TESTS_TEST_UTIL_H_

#include <zlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
bool exists(const std::string& path);       // true for dangling links too
unsigned mode_of(const std::string& path);  // permission bits

/// Every byte value, the ones text streams translate most of all: CR, LF,
/// CRLF, 0x1A and NUL runs, repeated to size bytes.
std::string awkward_bytes(size_t size);
/// Bytes from a fixed-seed generator: incompressible, the same every run.
std::string random_bytes(size_t size, unsigned seed = 1);
/// Text-like data that compresses well.
std::string text_bytes(size_t size, unsigned seed = 7);
/// Runs of one byte, of many lengths: what run-length coding is for.
std::string repetitive_bytes(size_t size, unsigned seed = 3);

/// zlib's deflate over data with a gzip wrapper, memory level 8, default
/// header (no name, no time): what the program must write byte for byte.
std::string reference_gzip(const std::string& data, int level,
                           int strategy = Z_DEFAULT_STRATEGY);
/// The content of gzip data that is whole, read by zlib's inflate: members
/// one after another, each with its checks. Empty when the data is not that.
std::optional<std::string> gunzip(const std::string& gzip);

struct RunResult {
  int status = -1;  // exit status, or -1 when the process did not exit
  std::string out;
  std::string err;
};

/// Runs the built gzpress (argv[0] "gzpress") in dir with args, input as
/// its standard input, umask 022, and env ("NAME=value") added to its
/// environment.
RunResult run_gzpress(const std::vector<std::string>& args,
                      const std::string& input, const std::string& dir,
                      const std::vector<std::string>& env = {});
/// The same with standard output sent to out_path instead of captured.
RunResult run_gzpress_to(const std::vector<std::string>& args,
                         const std::string& input, const std::string& dir,
                         const std::string& out_path);
/// Runs a shell command line in dir; for other tools such as gzip.
RunResult run_shell(const std::string& command, const std::string& input,
                    const std::string& dir);

#endif  // GZPRESS_TESTS_TEST_UTIL_H_

#include "test_util.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace fs = std::filesystem;

TempDir::TempDir(const fs::path& parent) {
  std::string pattern = parent / "gzpress-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string TempDir::operator/(const std::string& name) const {
  return (path_ / name).string();
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

unsigned mode_of(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

namespace {

// An anonymous in-memory file, so that capturing a run leaves nothing in the
// directory under test.
int memory_file(const std::string& contents) {
  const int fd = memfd_create("gzpress-test", 0);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string contents_of(int fd) {
  lseek(fd, 0, SEEK_SET);
  std::string data;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, n);
  close(fd);
  return data;
}

// Runs argv[0] = name from path in dir; stdout goes to out_path when given.
RunResult run(const char* path, const std::vector<std::string>& argv,
              const std::string& input, const std::string& dir,
              const std::string* out_path,
              const std::vector<std::string>& env = {}) {
  const int in = memory_file(input);
  const int out =
      out_path ? open(out_path->c_str(), O_WRONLY) : memory_file("");
  const int err = memory_file("");
  if (out < 0) std::abort();
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    umask(022);
    for (const std::string& setting : env) {
      putenv(const_cast<char*>(setting.c_str()));
    }
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(path, args.data());
    _exit(127);
  }
  close(in);
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  RunResult result;
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  if (out_path) {
    close(out);
  } else {
    result.out = contents_of(out);
  }
  result.err = contents_of(err);
  return result;
}

std::vector<std::string> with_name(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"gzpress"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

RunResult run_gzpress(const std::vector<std::string>& args,
                      const std::string& input, const std::string& dir,
                      const std::vector<std::string>& env) {
  return run(GZPRESS_BINARY, with_name(args), input, dir, nullptr, env);
}

RunResult run_gzpress_to(const std::vector<std::string>& args,
                         const std::string& input, const std::string& dir,
                         const std::string& out_path) {
  return run(GZPRESS_BINARY, with_name(args), input, dir, &out_path);
}

RunResult run_shell(const std::string& command, const std::string& input,
                    const std::string& dir) {
  return run("/bin/sh", {"sh", "-c", command}, input, dir, nullptr);
}

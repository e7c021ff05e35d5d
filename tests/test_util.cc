#include "test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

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

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) ADD_FAILURE() << "can't write " << path;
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

std::string awkward_bytes(size_t size) {
  std::string pattern;
  for (int i = 0; i < 256; ++i) pattern += static_cast<char>(i);
  pattern += "\r\n\r\n\n\r\x1a\x1a";
  pattern += std::string(5, '\0');
  pattern += "line\r\nline\nline\r\x1a";
  std::string data;
  while (data.size() < size) data += pattern;
  data.resize(size);
  return data;
}

std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(generator());
  return data;
}

std::string text_bytes(size_t size, unsigned seed) {
  static constexpr const char* kWords[] = {
      "stream ", "block ", "deflate ", "header ", "trailer\n", "gzip ",
      "member ", "the ",   "of ",      "and ",    "zlib\n",    "level "};
  std::mt19937 generator(seed);
  std::string data;
  while (data.size() < size) data += kWords[generator() % 12];
  data.resize(size);
  return data;
}

std::string repetitive_bytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string data;
  while (data.size() < size) {
    data.append(1 + generator() % 3000, static_cast<char>(generator() % 4));
  }
  data.resize(size);
  return data;
}

std::string reference_gzip(const std::string& data, int level, int strategy) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, strategy) != Z_OK) {
    ADD_FAILURE() << "deflateInit2 failed";
    return {};
  }
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::optional<std::string> gunzip(const std::string& gzip) {
  std::string out;
  std::string chunk(65536, '\0');
  size_t used = 0;
  do {
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
    stream.next_in =
        reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data() + used));
    stream.avail_in = static_cast<uInt>(gzip.size() - used);
    int result = Z_OK;
    while (result == Z_OK) {
      stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
      stream.avail_out = static_cast<uInt>(chunk.size());
      result = inflate(&stream, Z_NO_FLUSH);
      out.append(chunk.data(), chunk.size() - stream.avail_out);
    }
    used = gzip.size() - stream.avail_in;
    inflateEnd(&stream);
    if (result != Z_STREAM_END) return std::nullopt;
  } while (used < gzip.size());
  return out;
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

// The platform layer: file identity, output creation and binary streams, the
// few places where the systems the program runs on differ.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "gzpress.h"

namespace {

constexpr unsigned kDefaultMode = 0666;  // what fopen and zlib create with
constexpr unsigned kOwnerOnly = 0600;

FileInfo from_stat(const struct stat& st) {
  FileInfo info;
  info.known = true;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.mode = st.st_mode & 07777;
  info.regular = S_ISREG(st.st_mode);
  return info;
}

// The bits an output may keep: none that the source lacks.
unsigned allowed_mode(const FileInfo& source) {
  return source.known ? source.mode : kOwnerOnly;
}

}  // namespace

FileInfo describe_descriptor(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return {};
  return from_stat(st);
}

FileInfo describe_path(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return {};
  return from_stat(st);
}

bool same_file(const FileInfo& a, const FileInfo& b) {
  return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

unsigned output_creation_mode(const FileInfo& source) {
  return kDefaultMode & allowed_mode(source);
}

int open_output(const char* name, const char* source_name,
                const FileInfo& source) {
  // Not O_TRUNC: nothing may change before the file is known not to be the
  // source under another name.
  const int fd = open(name, O_WRONLY | O_CREAT, output_creation_mode(source));
  if (fd < 0) return -1;
  const FileInfo output = describe_descriptor(fd);
  if (!output.known) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  if (same_file(output, source)) fatal_same_file(name, source_name);
  // Devices and pipes keep their modes, and can't be emptied.
  if (output.regular) {
    const unsigned allowed = allowed_mode(source);
    // Where the system won't narrow the mode, the run goes on.
    if ((output.mode & ~allowed) != 0) (void)fchmod(fd, output.mode & allowed);
    if (ftruncate(fd, 0) != 0) {
      const int error = errno;
      close(fd);
      errno = error;
      return -1;
    }
  }
  return fd;
}

FILE* output_stream(int fd) {
  const int copy = dup(fd);
  if (copy < 0) return nullptr;
  FILE* stream = fdopen(copy, "wb");
  if (stream == nullptr) close(copy);
  return stream;
}

bool sync_to_disk(int fd, const char* name) {
  // Devices and pipes have nothing to keep.
  struct stat st;
  if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) return true;
  if (fsync(fd) != 0) return false;

  const std::string_view path = name;
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string_view::npos ? "."
                                : slash == 0
                                    ? "/"
                                    : std::string(path.substr(0, slash));
  const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir < 0) return false;
  // EINVAL: this file system has no way to sync a directory.
  const bool synced = fsync(dir) == 0 || errno == EINVAL;
  const int error = errno;
  close(dir);
  errno = error;
  return synced;
}

void close_descriptor(int fd) { close(fd); }

void set_binary_mode(FILE*) {
  // POSIX streams make no difference between text and binary.
}

void remove_file(const char* name) { unlink(name); }

// The platform layer on POSIX systems: file identity, output creation,
// syncing and deletion. It says what the system did and leaves the words of
// every report to its callers.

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

// Closes fd after a failure, keeping the failure's errno.
bool fail_closing(int fd) {
  const int error = errno;
  close(fd);
  errno = error;
  return false;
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

unsigned output_creation_mode(const FileInfo& source) {
  return kDefaultMode & allowed_mode(source);
}

int open_output(const char* name, const char* /*source_name*/,
                const FileInfo& source) {
  // Not O_TRUNC: nothing may change before the caller knows that the file
  // is not the source under another name.
  return open(name, O_WRONLY | O_CREAT, output_creation_mode(source));
}

bool prepare_output(int fd, const char* /*name*/, const char* /*source_name*/,
                    const FileInfo& source) {
  const FileInfo output = describe_descriptor(fd);
  if (!output.known) return false;
  // Devices and pipes keep their modes, and can't be emptied.
  if (!output.regular) return true;
  const unsigned allowed = allowed_mode(source);
  // Where the system won't narrow the mode, the run goes on.
  if ((output.mode & ~allowed) != 0) (void)fchmod(fd, output.mode & allowed);
  return ftruncate(fd, 0) == 0;
}

FILE* output_stream(int fd) {
  const int copy = dup(fd);
  if (copy < 0) return nullptr;
  FILE* stream = fdopen(copy, "wb");
  if (stream == nullptr) {
    const int error = errno;
    close_descriptor(copy);
    errno = error;
    return nullptr;
  }
  unbuffer_output(stream);
  return stream;
}

bool sync_to_disk(int fd, const char* name) {
  // Devices and pipes have nothing to keep.
  const FileInfo output = describe_descriptor(fd);
  if (output.known && !output.regular) return true;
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
  if (fsync(dir) != 0 && errno != EINVAL) return fail_closing(dir);
  close(dir);
  return true;
}

void close_descriptor(int fd) { close(fd); }

void remove_file(const char* name) { unlink(name); }

// The platform layer: file identity, output creation, syncing and deletion,
// the places where the systems the program runs on differ. POSIX systems
// first, then Windows.

#include <cerrno>
#include <string>

#include "gzpress.h"

#ifdef _WIN32
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Closes fd after a failure, keeping the failure's errno.
int fail_closing(int fd) {
  const int error = errno;
  close(fd);
  errno = error;
  return -1;
}

}  // namespace

#ifndef _WIN32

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
  if (!output.known) return fail_closing(fd);
  if (same_file(output, source)) fatal_same_file(name, source_name);
  // Devices and pipes keep their modes, and can't be emptied.
  if (output.regular) {
    const unsigned allowed = allowed_mode(source);
    // Where the system won't narrow the mode, the run goes on.
    if ((output.mode & ~allowed) != 0) (void)fchmod(fd, output.mode & allowed);
    if (ftruncate(fd, 0) != 0) return fail_closing(fd);
  }
  return fd;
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
  if (fsync(dir) != 0 && errno != EINVAL) {
    fail_closing(dir);
    return false;
  }
  close(dir);
  return true;
}

void close_descriptor(int fd) { close(fd); }

void remove_file(const char* name) { unlink(name); }

#else  // _WIN32

// On Windows a file's access is its access control list, not mode bits: an
// output gets its source's list, so that it lets in no one the source keeps
// out. The C runtime's modes only say whether a file is read-only; that is
// not carried over, because zlib opens the output again by name to write it.

namespace {

// The errno for a Windows error, for the system error report.
int errno_for(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    default:
      return EACCES;  // access denied, sharing and lock violations, and
                      // whatever else keeps the file closed to us
  }
}

FileInfo from_handle(HANDLE handle, unsigned mode) {
  FileInfo info;
  info.known = true;
  info.mode = mode & 0777;
  // Pipes, the console and devices have no identity on a volume.
  BY_HANDLE_FILE_INFORMATION file;
  if (GetFileType(handle) == FILE_TYPE_DISK &&
      GetFileInformationByHandle(handle, &file)) {
    info.device = file.dwVolumeSerialNumber;
    info.inode = (static_cast<unsigned long long>(file.nFileIndexHigh) << 32) |
                 file.nFileIndexLow;
    info.regular = (file.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }
  return info;
}

}  // namespace

FileInfo describe_descriptor(int fd) {
  struct _stat64 st;
  if (_fstat64(fd, &st) != 0) return {};
  return from_handle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), st.st_mode);
}

FileInfo describe_path(const char* path) {
  struct _stat64 st;
  if (_stat64(path, &st) != 0) return {};
  // Opened for nothing but its attributes; links are followed.
  HANDLE handle = CreateFileA(
      path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {};
  const FileInfo info = from_handle(handle, st.st_mode);
  CloseHandle(handle);
  return info;
}

unsigned output_creation_mode(const FileInfo& source) {
  return source.known ? 0666 & source.mode : 0600;
}

int open_output(const char* name, const char* source_name,
                const FileInfo& source) {
  // The source's access control list, for the output to be born with.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR security = nullptr;
  if (GetNamedSecurityInfoA(source_name, SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &security) != ERROR_SUCCESS) {
    security = nullptr;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, security, FALSE};
  // Not emptied yet: nothing may change before the file is known not to be
  // the source under another name.
  HANDLE handle =
      CreateFileA(name, GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  security ? &attributes : nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD error = GetLastError();
  if (handle == INVALID_HANDLE_VALUE) {
    LocalFree(security);
    errno = errno_for(error);
    return -1;
  }
  const bool existed = error == ERROR_ALREADY_EXISTS;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                                 _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    LocalFree(security);
    return -1;
  }
  const FileInfo output = describe_descriptor(fd);
  if (!output.known) {
    LocalFree(security);
    return fail_closing(fd);
  }
  if (same_file(output, source)) fatal_same_file(name, source_name);
  if (output.regular) {
    // An older file takes on the source's list before any data goes in;
    // where the system won't have it, the run goes on.
    if (existed && security != nullptr) {
      SECURITY_DESCRIPTOR_CONTROL control = 0;
      DWORD revision = 0;
      GetSecurityDescriptorControl(security, &control, &revision);
      SetNamedSecurityInfoA(const_cast<char*>(name), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION |
                                ((control & SE_DACL_PROTECTED)
                                     ? PROTECTED_DACL_SECURITY_INFORMATION
                                     : UNPROTECTED_DACL_SECURITY_INFORMATION),
                            nullptr, nullptr, dacl, nullptr);
    }
    if (_chsize_s(fd, 0) != 0) {
      LocalFree(security);
      return fail_closing(fd);
    }
  }
  LocalFree(security);
  return fd;
}

bool sync_to_disk(int fd, const char*) {
  // Windows has no way to flush a directory; flushing the file, data and
  // metadata, is the nearest it offers.
  if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(fd))) !=
      FILE_TYPE_DISK) {
    return true;
  }
  return _commit(fd) == 0;
}

void close_descriptor(int fd) { _close(fd); }

void remove_file(const char* name) { _unlink(name); }

#endif  // _WIN32

FILE* output_stream(int fd) {
  const int copy = dup(fd);
  if (copy < 0) return nullptr;
  FILE* stream = fdopen(copy, "wb");
  if (stream == nullptr) {
    fail_closing(copy);
    return nullptr;
  }
  unbuffer_output(stream);
  return stream;
}

void unbuffer_output(FILE* stream) { std::setvbuf(stream, nullptr, _IONBF, 0); }

bool same_file(const FileInfo& a, const FileInfo& b) {
  return a.known && b.known && a.regular && b.regular && a.device == b.device &&
         a.inode == b.inode;
}

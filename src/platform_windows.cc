// The platform layer on Windows: file identity, output creation, syncing and
// deletion. It says what the system did and leaves the words of every report
// to its callers.
//
// A file's access on Windows is its access control list, not mode bits: an
// output gets its source's list, so that it lets in no one the source keeps
// out. The C runtime's modes only say whether a file is read-only; that is
// not carried over, because zlib opens the output again by name to write it.

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

#include "gzpress.h"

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
      GetFileInformationByHandle(handle, &file) != 0) {
    info.device = file.dwVolumeSerialNumber;
    info.inode = (static_cast<unsigned long long>(file.nFileIndexHigh) << 32) |
                 file.nFileIndexLow;
    info.regular = (file.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }
  return info;
}

// The source's access control list, to be freed with LocalFree; null when
// the system won't tell it.
PSECURITY_DESCRIPTOR source_security(const char* source_name, PACL* dacl) {
  PSECURITY_DESCRIPTOR security = nullptr;
  if (GetNamedSecurityInfoA(source_name, SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                            nullptr, &security) != ERROR_SUCCESS) {
    return nullptr;
  }
  return security;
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
                const FileInfo& /*source*/) {
  // Born with the source's access control list, when it is created.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR security = source_security(source_name, &dacl);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, security, FALSE};
  // Not emptied: nothing may change before the caller knows that the file
  // is not the source under another name.
  HANDLE handle =
      CreateFileA(name, GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  security != nullptr ? &attributes : nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD error = GetLastError();
  LocalFree(security);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = errno_for(error);
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                                 _O_WRONLY | _O_BINARY);
  if (fd < 0) CloseHandle(handle);
  return fd;
}

bool prepare_output(int fd, const char* name, const char* source_name,
                    const FileInfo& /*source*/) {
  const FileInfo output = describe_descriptor(fd);
  if (!output.known) return false;
  if (!output.regular) return true;
  // An older file takes on the source's list before any data goes in;
  // where the system won't have it, the run goes on.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR security = source_security(source_name, &dacl);
  if (security != nullptr) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(security, &control, &revision);
    SetNamedSecurityInfoA(const_cast<char*>(name), SE_FILE_OBJECT,
                          DACL_SECURITY_INFORMATION |
                              ((control & SE_DACL_PROTECTED) != 0
                                   ? PROTECTED_DACL_SECURITY_INFORMATION
                                   : UNPROTECTED_DACL_SECURITY_INFORMATION),
                          nullptr, nullptr, dacl, nullptr);
    LocalFree(security);
  }
  return _chsize_s(fd, 0) == 0;
}

FILE* output_stream(int fd) {
  const int copy = _dup(fd);
  if (copy < 0) return nullptr;
  FILE* stream = _fdopen(copy, "wb");
  if (stream == nullptr) {
    const int error = errno;
    close_descriptor(copy);
    errno = error;
    return nullptr;
  }
  unbuffer_output(stream);
  return stream;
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

// The platform layer on Windows: what a name leads to, opening, locks between
// runs, new files born with their sources' access, renames, syncing,
// deletion and interruptions. It says what the system did and leaves the
// words of every report, and the order of the steps, to its callers.
//
// Names reach the system exactly as the user typed them: the program holds
// them as UTF-8, and every call here takes them as UTF-16 through the wide
// functions, in the \\?\ form that has no length limit. A name that Windows
// takes for a device (NUL, CON, COM1.txt, ...) is never opened as a file.
//
// A file's access on Windows is its access control list, not mode bits: an
// output is born with its source's list, and with its read-only attribute.

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>

#include <array>
#include <cerrno>
#include <cwctype>
#include <cstdio>
#include <string>

#include "gzpress.h"

namespace {

constexpr unsigned kReadOnlyMode = 0444;
constexpr unsigned kWritableMode = 0666;
// How often a replacing move or a deletion is tried while another program
// holds the file.
constexpr int kReplaceTries = 10;

constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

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
    case ERROR_DIRECTORY:
      return ENOTDIR;
    default:
      // Access denied, sharing and lock violations, and whatever else
      // keeps the file closed to us.
      return EACCES;
  }
}

// Fails with the last Windows error as errno.
template <typename Result>
Result fail(Result result) {
  errno = errno_for(GetLastError());
  return result;
}

// The next character of the program's UTF-8 at i, which it passes: its code
// point, generalized UTF-8's lone surrogates too, so that every name the
// start-up turned into UTF-8 comes back exactly. A byte that starts no
// sequence stands for itself.
unsigned long next_character(std::string_view text, size_t& i) {
  const auto byte = [&](size_t at) {
    return at < text.size() ? static_cast<unsigned char>(text[at]) : 0u;
  };
  const unsigned lead = byte(i);
  if (lead >= 0xf0 && (byte(i + 1) & 0xc0) == 0x80) {
    i += 4;
    return ((lead & 0x07UL) << 18) | ((byte(i - 3) & 0x3fUL) << 12) |
           ((byte(i - 2) & 0x3fUL) << 6) | (byte(i - 1) & 0x3fUL);
  }
  if (lead >= 0xe0 && (byte(i + 1) & 0xc0) == 0x80) {
    i += 3;
    return ((lead & 0x0fUL) << 12) | ((byte(i - 2) & 0x3fUL) << 6) |
           (byte(i - 1) & 0x3fUL);
  }
  if (lead >= 0xc0 && (byte(i + 1) & 0xc0) == 0x80) {
    i += 2;
    return ((lead & 0x1fUL) << 6) | (byte(i - 1) & 0x3fUL);
  }
  i += 1;
  return lead;
}

// Puts code point c into out as UTF-16; returns how many units it took.
size_t put_utf16(unsigned long c, wchar_t* out) {
  if (c < 0x10000) {
    out[0] = static_cast<wchar_t>(c);
    return 1;
  }
  c -= 0x10000;
  out[0] = static_cast<wchar_t>(0xd800 + (c >> 10));
  out[1] = static_cast<wchar_t>(0xdc00 + (c & 0x3ff));
  return 2;
}

std::wstring widen(std::string_view text) {
  std::wstring wide;
  for (size_t i = 0; i < text.size();) {
    wchar_t units[2];
    wide.append(units, put_utf16(next_character(text, i), units));
  }
  return wide;
}

}  // namespace

std::string narrow(const wchar_t* wide) {
  std::string text;
  for (const wchar_t* p = wide; *p != L'\0'; ++p) {
    unsigned long c = static_cast<unsigned short>(*p);
    if (c >= 0xd800 && c < 0xdc00 && p[1] >= 0xdc00 && p[1] < 0xe000) {
      c = 0x10000 + ((c - 0xd800) << 10) +
          (static_cast<unsigned short>(p[1]) - 0xdc00UL);
      ++p;
    }
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xc0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      text += static_cast<char>(0xe0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      text += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      text += static_cast<char>(0xf0 | (c >> 18));
      text += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      text += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return text;
}

std::wstring literal_path(const std::wstring& full) {
  if (full.rfind(L"\\\\?\\", 0) == 0) return full;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The path of name in directory, as the user would write it.
std::string join(const Directory& directory, std::string_view name) {
  if (directory.name == ".") return std::string(name);
  std::string path = directory.name;
  if (!is_separator(path.back()) && path.back() != ':') path += '\\';
  path += name;
  return path;
}

// A path in the device space (\\.\) that leads into a volume, its name
// and a separator (\\.\C:\dir\a.txt, \\.\Volume{...}\, the root), in
// the literal form; empty for one that leads to a device (\\.\NUL,
// \\.\COM1, \\.\C: itself).
std::wstring file_in_device_space(const std::wstring& full) {
  const size_t start = 4;
  const size_t separator = full.find(L'\\', start);
  if (separator == std::wstring::npos) return {};
  const std::wstring volume = full.substr(start, separator - start);
  const bool drive = volume.size() == 2 && volume[1] == L':' &&
                     std::iswalpha(static_cast<wint_t>(volume[0])) != 0;
  if (!drive && volume.rfind(L"Volume{", 0) != 0) return {};
  return L"\\\\?\\" + full.substr(start);
}

// The form of path that the wide functions take without a length limit:
// made absolute, the way Windows itself resolves it, then marked as a path
// to be taken literally. Empty for a name that Windows resolves to a
// device, such as NUL, COM1.txt or \\.\NUL, and for no name at all.
std::wstring system_path(std::string_view path) {
  std::wstring wide = widen(path);
  if (wide.empty()) return {};
  // Taken literally already: made absolute again, it would lose a trailing
  // dot or space, and lead to another file.
  if (wide.rfind(L"\\\\?\\", 0) == 0) return wide;
  DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  std::wstring full(size, L'\0');
  size = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  full.resize(size);
  if (full.rfind(L"\\\\.\\", 0) == 0) return file_in_device_space(full);
  return literal_path(full);
}

}  // namespace

bool is_device(std::string_view path) {
  return !path.empty() && system_path(path).empty();
}

namespace {

// Attributes without the read-only one, never none at all (which would
// mean "unchanged" to the calls that take them).
DWORD without_read_only(DWORD attributes) {
  attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  return attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
}

HANDLE handle_of(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

FileInfo from_handle(HANDLE handle, bool follow) {
  FileInfo info;
  BY_HANDLE_FILE_INFORMATION file;
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    // Pipes, the console and devices have no identity on a volume.
    info.known = true;
    info.kind = FileKind::kOther;
    return info;
  }
  if (GetFileInformationByHandle(handle, &file) == 0) return info;
  info.known = true;
  info.identified = true;
  info.device = file.dwVolumeSerialNumber;
  info.inode = (static_cast<unsigned long long>(file.nFileIndexHigh) << 32) |
               file.nFileIndexLow;
  info.size = (static_cast<unsigned long long>(file.nFileSizeHigh) << 32) |
              file.nFileSizeLow;
  // In nanoseconds, as on POSIX: the file time counts 100 ns.
  info.modified =
      ((static_cast<unsigned long long>(file.ftLastWriteTime.dwHighDateTime)
        << 32) |
       file.ftLastWriteTime.dwLowDateTime) *
      100;
  info.mode = (file.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0
                  ? kReadOnlyMode
                  : kWritableMode;
  info.kind =
      (file.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
          ? FileKind::kDirectory
      : !follow && (file.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
          ? FileKind::kLink
          : FileKind::kRegular;
  return info;
}

// Opens path for access, through links unless follow is false.
HANDLE open_path(std::string_view path, DWORD access, DWORD disposition,
                 bool follow, SECURITY_ATTRIBUTES* security = nullptr,
                 DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
  const std::wstring wide = system_path(path);
  if (wide.empty()) {
    // No name at all leads nowhere, as on other systems; a device is never
    // opened.
    SetLastError(path.empty() ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  DWORD flags = attributes | FILE_FLAG_BACKUP_SEMANTICS;
  if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return CreateFileW(wide.c_str(), access, kShareAll, security, disposition,
                     flags, nullptr);
}

int descriptor_for(HANDLE handle, int flags) {
  const int fd =
      _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
  if (fd < 0) CloseHandle(handle);
  return fd;
}

// The interruption that came first, for the run to act on where it can
// stop: Windows calls the handler on a thread of its own, and the work goes
// on meanwhile on the main thread, which alone may change a file.
volatile LONG noted_event = 0;

BOOL WINAPI note_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  InterlockedCompareExchange(&noted_event, static_cast<LONG>(event) + 1, 0);
  return TRUE;
}

// The region locked to say "a run is at work on this file": a byte far past
// the end of any file, so that the lock keeps out other runs and never a
// reader of the data.
constexpr DWORD kLockOffsetHigh = 0x7fffffff;

}  // namespace


void split_path(std::string_view path, Directory& directory,
                std::string& name) {
  const size_t last = path.find_last_of("\\/:");
  if (last == std::string_view::npos) {
    directory.name = std::string(1, '.');
    name = std::string(path);
    return;
  }
  name = std::string(path.substr(last + 1));
  // "C:name" is in the current directory of drive C, but "C:\name" (or
  // "\\?\C:\name") in its root, and "\name" in the root of the current
  // drive: there the separator is the directory's whole name, or its end.
  const bool root = path[last] == ':' || last == 0 || path[last - 1] == ':';
  directory.name = std::string(path.substr(0, root ? last + 1 : last));
}

FileInfo describe_path(const char* path, bool follow) {
  return describe_name(Directory{std::string(1, '.'), -1}, path, follow);
}

// Windows names files without regard to case: the same entry is the same
// absolute path, letter case aside.
std::string entry_of(const char* path, bool /*follow*/) {
  const std::wstring full = system_path(path);
  std::string entry;
  for (const wchar_t c : full) {
    const wchar_t upper =
        c < 0x80 ? static_cast<wchar_t>(towupper(static_cast<wint_t>(c))) : c;
    entry += std::to_string(static_cast<unsigned>(upper)) + ',';
  }
  return entry;
}

void write_error(const char* text, size_t size) {
  // A console shows UTF-16: the text goes to it as that, in pieces of a
  // fixed buffer (a report must work with no memory left), line ends and
  // all. Anywhere else it goes as the UTF-8 bytes it is, through the C
  // runtime, which ends lines with CR LF.
  const HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (console == nullptr || console == INVALID_HANDLE_VALUE ||
      GetConsoleMode(console, &mode) == 0) {
    std::fwrite(text, 1, size, stderr);
    return;
  }
  const std::string_view all(text, size);
  wchar_t piece[512];
  size_t used = 0;
  for (size_t i = 0; i < all.size();) {
    const unsigned long c = next_character(all, i);
    if (c == '\n') piece[used++] = L'\r';
    used += put_utf16(c, piece + used);
    if (used + 3 > sizeof piece / sizeof piece[0] || i == all.size()) {
      DWORD written = 0;
      WriteConsoleW(console, piece, static_cast<DWORD>(used), &written,
                    nullptr);
      used = 0;
    }
  }
}

const char* const kNullDevice = "NUL";

bool open_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (_get_osfhandle(fd) == -1) {
      // The lowest free number is this one.
      if (_open(kNullDevice, fd == 0 ? _O_RDONLY : _O_WRONLY) < 0) {
        return false;
      }
    }
  }
  return true;
}

void close_directory(Directory& /*directory*/) {}

bool open_directory(Directory& directory) {
  const std::wstring path = system_path(directory.name);
  const DWORD attributes =
      path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(false);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

FileInfo describe_name(const Directory& directory, const char* name,
                       bool follow) {
  const std::string path = join(directory, name);
  FileInfo info;
  if (is_device(path)) {
    info.known = true;
    info.kind = FileKind::kOther;
    return info;
  }
  // Opened for nothing but its attributes.
  HANDLE handle = open_path(path, 0, OPEN_EXISTING, follow);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    errno = errno_for(error);
    info.known = errno == ENOENT || errno == ENAMETOOLONG;
    return info;
  }
  info = from_handle(handle, follow);
  CloseHandle(handle);
  return info;
}

FileInfo describe_descriptor(int fd) {
  const HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) return {};
  return from_handle(handle, true);
}

int open_for_reading(const Directory& directory, const char* name,
                     bool follow) {
  HANDLE handle =
      open_path(join(directory, name), GENERIC_READ, OPEN_EXISTING, follow);
  if (handle == INVALID_HANDLE_VALUE) return fail(-1);
  return descriptor_for(handle, _O_RDONLY);
}

bool try_lock(int fd) {
  OVERLAPPED where{};
  where.Offset = 0;
  where.OffsetHigh = kLockOffsetHigh;
  if (LockFileEx(handle_of(fd),
                 LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                 &where) != 0) {
    return true;
  }
  // Held by another process; any other failure means a file system without
  // locks, where there is nothing to wait for.
  const DWORD error = GetLastError();
  return error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING;
}

void on_interrupt() { SetConsoleCtrlHandler(note_event, TRUE); }

int pending_interruption() {
  return static_cast<int>(InterlockedCompareExchange(&noted_event, 0, 0));
}

void end_by_interruption(int /*interruption*/) {
  // The status Windows gives a console program that Ctrl-C ends.
  ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

// Windows has no creation mask: a new file's access comes from its list.
unsigned creation_mask() { return 0; }

unsigned long long process_seed() {
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  return static_cast<unsigned long long>(now.QuadPart) ^
         (static_cast<unsigned long long>(GetCurrentProcessId()) << 40);
}

void pause_briefly() { Sleep(10); }

// The C runtime's own table of descriptors holds this many by default.
unsigned long open_files_allowed() { return 512; }

bool out_of_descriptors(int error) { return error == EMFILE; }

// The system's heap keeps freed memory for the process anyway.
void keep_freed_memory() {}

// Windows starts writing a file's data back on its own; _commit waits.
void start_writeback(const Directory&, int) {}

int create_private(const Directory& directory, const char* name, int source_fd,
                   unsigned mode) {
  // The source's access control list, for the file to be born with: no
  // moment comes at which it lets in anyone the source keeps out.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR security = nullptr;
  if (GetSecurityInfo(handle_of(source_fd), SE_FILE_OBJECT,
                      DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                      nullptr, &security) != ERROR_SUCCESS) {
    security = nullptr;
  }
  // The source's list as it is, entries inherited by the source included,
  // and nothing more that the folder would hand down to a new file.
  if (security != nullptr) {
    SetSecurityDescriptorControl(security, SE_DACL_PROTECTED,
                                 SE_DACL_PROTECTED);
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, security, FALSE};
  const DWORD kind =
      (mode & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  HANDLE handle =
      open_path(join(directory, name), GENERIC_WRITE, CREATE_NEW, false,
                security != nullptr ? &attributes : nullptr, kind);
  const DWORD error = GetLastError();
  LocalFree(security);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = errno_for(error);
    return -1;
  }
  return descriptor_for(handle, _O_WRONLY);
}

// Windows has no owner or group to give: the file's access is its list.
bool set_owner(int, unsigned long, unsigned long) { return false; }
bool set_group(int, unsigned long) { return false; }

// Born with it: the list and the read-only attribute came with the file.
ListCarried carry_access_list(const Directory&, int, int, unsigned) {
  return ListCarried::kCarried;
}

// The bits are the read-only attribute, which the file was born with.
bool set_mode(int, unsigned) { return true; }

bool touch_file(int fd) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  if (SetFileTime(handle_of(fd), nullptr, nullptr, &now) != 0) return true;
  return fail(false);
}

// A read-only file moves as any other: the attribute is the file's, and
// the move only touches names.
bool move_name(const Directory& directory, const char* from, const char* to) {
  const std::wstring source = system_path(join(directory, from));
  const std::wstring target = system_path(join(directory, to));
  if (source.empty() || target.empty()) {
    errno = EACCES;
    return false;
  }
  if (MoveFileExW(source.c_str(), target.c_str(), 0) != 0) return true;
  return fail(false);
}

// A move replaces nothing and takes whatever the name leads to, at once.
bool move_aside(const Directory& directory, const char* from,
                const char* fresh) {
  return move_name(directory, from, fresh);
}

// NTFS and FAT keep a file's times when it is renamed.
bool renames_keep_times(const Directory&, const char*, const char*) {
  return true;
}

// Windows has no call that exchanges two names at once.
bool exchange_names(const Directory&, const char*, const char*) {
  errno = ENOSYS;
  return false;
}

bool link_name(const Directory& directory, const char* existing,
               const char* added) {
  const std::wstring from = system_path(join(directory, existing));
  const std::wstring to = system_path(join(directory, added));
  if (from.empty() || to.empty()) {
    errno = EACCES;
    return false;
  }
  // A file another program holds without sharing its deletion can't be
  // replaced, and a second name given to it could not be removed again:
  // such a file gets none.
  HANDLE handle = CreateFileW(
      from.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(false);
  const bool linked = CreateHardLinkW(to.c_str(), from.c_str(), nullptr) != 0;
  const DWORD error = GetLastError();
  CloseHandle(handle);
  if (linked) return true;
  errno = errno_for(error);
  return false;
}

// Windows replaces no file that is open, even where every handle shares
// its deletion: the run's own lock on it goes first. A file another program
// holds only for an instant (another run that tries its lock, a virus
// scanner) is waited for, a few milliseconds; one held longer refuses.
bool replace_name(const Directory& directory, const char* from, const char* to,
                  int& held) {
  const std::wstring source = system_path(join(directory, from));
  const std::wstring target = system_path(join(directory, to));
  if (source.empty() || target.empty()) {
    errno = EACCES;
    return false;
  }
  if (held >= 0) _close(held);
  held = -1;
  for (int tries = 0;; ++tries) {
    if (MoveFileExW(source.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING) != 0) {
      return true;
    }
    const DWORD error = GetLastError();
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) ||
        tries == kReplaceTries) {
      errno = errno_for(error);
      return false;
    }
    Sleep(1);
  }
}

namespace {

// Deletes name in directory through a handle opened for nothing but that,
// sharing what share allows others. A read-only file is deleted as on other
// systems, where only the directory's permissions count; where that fails it
// keeps its attribute. (Zero times and attributes in the record leave those
// unchanged.)
bool remove_through_handle(const Directory& directory, const char* name,
                           DWORD share) {
  const std::wstring path = system_path(join(directory, name));
  if (path.empty()) {
    errno = EACCES;
    return false;
  }
  // A file another program holds for an instant (another run that tries
  // its lock, a virus scanner) is waited for, as for a replacing move.
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int tries = 0;; ++tries) {
    handle = CreateFileW(
        path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
        share, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE) break;
    if (GetLastError() != ERROR_SHARING_VIOLATION || tries == kReplaceTries) {
      return fail(false);
    }
    Sleep(1);
  }
  FILE_BASIC_INFO basic{};
  const bool read_only =
      GetFileInformationByHandleEx(handle, FileBasicInfo, &basic,
                                   sizeof basic) != 0 &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  FILE_BASIC_INFO attributes_only{};
  if (read_only) {
    attributes_only.FileAttributes = without_read_only(basic.FileAttributes);
    SetFileInformationByHandle(handle, FileBasicInfo, &attributes_only,
                               sizeof attributes_only);
  }
  FILE_DISPOSITION_INFO disposition{TRUE};
  const bool marked =
      SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                 sizeof disposition) != 0;
  const DWORD error = GetLastError();
  if (!marked && read_only) {
    attributes_only.FileAttributes = basic.FileAttributes;
    SetFileInformationByHandle(handle, FileBasicInfo, &attributes_only,
                               sizeof attributes_only);
  }
  CloseHandle(handle);
  if (marked) return true;
  errno = errno_for(error);
  return false;
}

}  // namespace

// Marked for deletion whoever else has it open: the run's own temporary
// file, which the run may still hold, goes once the last handle closes.
bool remove_name(const Directory& directory, const char* name) {
  return remove_through_handle(directory, name, kShareAll);
}

// Sharing nothing, the handle opens only while no one else has the file
// open: a deleted file that another program holds would stay under its name
// until that program closes it. Marked, it is gone as this handle closes.
// The run's own descriptor goes first, so that only another program's can
// keep the file.
bool remove_unheld(const Directory& directory, const char* name, int& fd) {
  if (fd >= 0) _close(fd);
  fd = -1;
  return remove_through_handle(directory, name, 0);
}

int copy_descriptor(int fd) { return _dup(fd); }

long read_descriptor(int fd, char* buffer, size_t size) {
  return _read(fd, buffer, static_cast<unsigned>(size));
}

long read_at(int fd, char* buffer, size_t size, unsigned long long offset) {
  if (_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) return -1;
  return read_descriptor(fd, buffer, size);
}

long write_some(int fd, const char* buffer, size_t size) {
  return _write(fd, buffer, static_cast<unsigned>(size));
}

bool sync_file(int fd) { return _commit(fd) == 0; }

// Windows has no way to flush a directory: flushing the file, data and
// metadata, is the nearest it offers.
bool sync_directory(const Directory&) { return true; }

void close_descriptor(int fd) { _close(fd); }

// ---- Threads ----
//
// The system's own: MinGW's C++ runtime in its Win32 thread model has no
// std::thread.

struct Monitor {
  SRWLOCK lock = SRWLOCK_INIT;
};

struct Condition {
  CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
};

namespace {

// The threads start_thread started, for join_threads.
std::array<HANDLE, kMostWorkers + 1> threads{};
int thread_count = 0;

struct Start {
  void (*run)(void*);
  void* arg;
};

unsigned __stdcall run_thread(void* start) {
  const Start given = *static_cast<Start*>(start);
  delete static_cast<Start*>(start);
  given.run(given.arg);
  return 0;
}

}  // namespace

Monitor* make_monitor() { return new Monitor; }
Condition* make_condition() { return new Condition; }
// Slim locks and condition variables need no freeing of their own.
void free_monitor(Monitor* monitor) { delete monitor; }
void free_condition(Condition* condition) { delete condition; }
void enter(Monitor& monitor) { AcquireSRWLockExclusive(&monitor.lock); }
void leave(Monitor& monitor) { ReleaseSRWLockExclusive(&monitor.lock); }
void wait_on(Condition& condition, Monitor& monitor) {
  SleepConditionVariableSRW(&condition.changed, &monitor.lock, INFINITE, 0);
}
void wake_one(Condition& condition) { WakeConditionVariable(&condition.changed); }
void wake_all(Condition& condition) {
  WakeAllConditionVariable(&condition.changed);
}

// Windows has no signals to block: Ctrl-C comes to a handler thread of its
// own, which only notes it.
bool start_thread(void (*run)(void*), void* arg) {
  if (thread_count == kMostWorkers + 1) return false;
  auto* start = new Start{run, arg};
  // Through the C runtime, which then sets up its own state for the thread.
  const uintptr_t handle =
      _beginthreadex(nullptr, 0, run_thread, start, 0, nullptr);
  if (handle == 0) {
    delete start;
    return false;
  }
  threads[static_cast<size_t>(thread_count++)] =
      reinterpret_cast<HANDLE>(handle);
  return true;
}

void join_threads() {
  for (int i = 0; i < thread_count; ++i) {
    WaitForSingleObject(threads[static_cast<size_t>(i)], INFINITE);
    CloseHandle(threads[static_cast<size_t>(i)]);
  }
  thread_count = 0;
}

unsigned processors_allowed() {
  // The process's affinity mask (of its processor group), which start /affinity
  // and a job object set.
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  unsigned count = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask,
                             &system_mask) != 0) {
    for (; process_mask != 0; process_mask &= process_mask - 1) ++count;
  }
  return count > 0 ? count : 1;
}

// Threads are told apart by their numbers in a debugger there.
void name_thread(unsigned long) {}

// The platform layer on POSIX systems: what a name leads to, opening without
// blocking, locks between runs, creating outputs that let in no one their
// source keeps out, syncing and deletion. Every name is reached through the
// directory's descriptor. It says what the system did and leaves the words
// of every report to its callers.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/xattr.h>
#endif

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>

#include "gzpress.h"

namespace {

constexpr unsigned kDefaultMode = 0666;  // what fopen and zlib create with
constexpr unsigned kOwnerOnly = 0600;
constexpr unsigned kGroupBits = 0070;
constexpr unsigned kOthersBits = 0007;

FileInfo from_stat(const struct stat& st) {
  FileInfo info;
  info.known = true;
  info.kind = S_ISREG(st.st_mode)   ? FileKind::kRegular
              : S_ISDIR(st.st_mode) ? FileKind::kDirectory
              : S_ISLNK(st.st_mode) ? FileKind::kLink
                                    : FileKind::kOther;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.mode = st.st_mode & 07777;
  info.owner = st.st_uid;
  info.group = st.st_gid;
  return info;
}

// Closes fd after a failure, keeping the failure's errno.
int fail_closing(int fd) {
  const int error = errno;
  close(fd);
  errno = error;
  return -1;
}

// The bits an output may keep: none that the source lacks.
unsigned allowed_mode(const FileInfo& source) {
  return source.known ? source.mode : kOwnerOnly;
}

// A name for the new output while it is readied, unlikely to be taken and
// short enough for any directory; made anew after a clash.
std::string temporary_name() {
  static unsigned long long state = 0;
  if (state == 0) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    state = static_cast<unsigned long long>(now.tv_nsec) ^
            (static_cast<unsigned long long>(now.tv_sec) << 20) ^
            (static_cast<unsigned long long>(getpid()) << 40) ^ 1;
  }
  // xorshift64: enough to make names that no other run will pick.
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  std::array<char, 32> name{};
  std::snprintf(name.data(), name.size(), ".gzpress-%012llx",
                state & 0xffffffffffffULL);
  return name.data();
}

#ifdef __linux__
constexpr const char* kAccessAcl = "system.posix_acl_access";

// Gives fd the source's access control list, or takes away one it got from
// its directory's default list when the source has none. False when the
// source's list could not be carried over.
bool copy_access_list(int source_fd, int fd) {
  std::array<char, 4096> acl{};
  const ssize_t size = fgetxattr(source_fd, kAccessAcl, acl.data(), acl.size());
  if (size < 0) {
    // No list, or a file system without them: the mode bits say it all.
    if (errno != ENODATA && errno != ENOTSUP) return false;
    return fremovexattr(fd, kAccessAcl) == 0 || errno == ENODATA ||
           errno == ENOTSUP;
  }
  return fsetxattr(fd, kAccessAcl, acl.data(), static_cast<size_t>(size), 0) ==
         0;
}
#else
// Systems other than Linux are not known to keep lists this way: the mode
// bits are all that is carried over.
bool copy_access_list(int, int) { return true; }
#endif

// Moves the readied file from temporary to name. Without replace, fails
// with EEXIST when something is at name already, so that an output that
// another run has just put there is never lost.
bool move_into_place(int dir, const char* temporary, const char* name,
                     bool replace) {
  if (replace) return renameat(dir, temporary, dir, name) == 0;
#ifdef RENAME_NOREPLACE
  if (renameat2(dir, temporary, dir, name, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  // A second link fails as well when the name is taken; then the first goes.
  if (linkat(dir, temporary, dir, name, 0) == 0) {
    unlinkat(dir, temporary, 0);
    return true;
  }
  if (errno != EPERM && errno != ENOTSUP) return false;
  // A file system with neither: nothing can make the move conditional.
  return renameat(dir, temporary, dir, name) == 0;
}

// Readies the new file fd: owner, group, access list and permission bits.
bool take_on_source(int fd, const FileInfo& created, int source_fd,
                    const FileInfo& source, const FileInfo& replaced) {
  unsigned mode = replaced.kind == FileKind::kRegular
                      ? replaced.mode & allowed_mode(source)
                      : created.mode;
  if (source.known) {
    // The source's owner and group where the system allows it (for the
    // superuser), else at least its group; a group that can't be had gets
    // no bits.
    bool group_kept = created.group == source.group;
    if (created.owner != source.owner || !group_kept) {
      const auto group = static_cast<gid_t>(source.group);
      if (fchown(fd, static_cast<uid_t>(source.owner), group) == 0 ||
          (!group_kept && fchown(fd, static_cast<uid_t>(-1), group) == 0)) {
        group_kept = true;
      }
    }
    if (!group_kept) mode &= ~kGroupBits;
    if (!copy_access_list(source_fd, fd)) mode &= ~(kGroupBits | kOthersBits);
  } else {
    mode &= ~(kGroupBits | kOthersBits);
  }
  // Always: a list that was set has changed the bits, and a changed owner
  // may have lost some.
  return fchmod(fd, mode) == 0;
}

}  // namespace

bool same_file(const FileInfo& a, const FileInfo& b) {
  return a.known && b.known && a.kind != FileKind::kMissing &&
         b.kind != FileKind::kMissing && a.device == b.device &&
         a.inode == b.inode;
}

void write_error(const char* text, size_t size) {
  // Standard error is unbuffered: this is one write.
  std::fwrite(text, 1, size, stderr);
}

void open_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      // The lowest free number is this one.
      if (open("/dev/null", O_RDWR) < 0) _exit(1);
    }
  }
}

void split_path(std::string_view path, Directory& directory,
                std::string& name) {
  const size_t slash = path.rfind('/');
  const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  name = std::string(path.substr(start));
  // Built whole rather than assigned from a literal: g++ 12 warns falsely
  // (-Wrestrict) about assigning a literal to a string.
  directory.name = slash == std::string_view::npos ? std::string(1, '.')
                   : slash == 0                    ? std::string(1, '/')
                                : std::string(path.substr(0, slash));
}

FileInfo describe_path(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0) return {};
  return from_stat(st);
}

bool open_directory(Directory& directory) {
  directory.fd =
      open(directory.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return directory.fd >= 0;
}

FileInfo describe_name(const Directory& directory, const char* name,
                       bool follow) {
  struct stat st {};
  if (fstatat(directory.fd, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0) {
    return from_stat(st);
  }
  // Names that can't lead anywhere lead to nothing; other failures (a loop
  // of links, no right to look, a fault) leave the file unknown.
  FileInfo info;
  info.known = errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG;
  return info;  // errno is still fstatat's
}

FileInfo describe_descriptor(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return {};
  return from_stat(st);
}

int open_for_reading(const Directory& directory, const char* name) {
  // Not blocking: a FIFO that took the place of the file must not hang the
  // run. Regular files read the same either way, and only they are read.
  return openat(directory.fd, name,
                O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool lock_file(int fd, bool wait) {
  while (flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno == EINTR) continue;
    // Held by another run; any other failure means a file system without
    // locks, where there is nothing to wait for.
    return errno != EWOULDBLOCK;
  }
  return true;
}

unsigned output_creation_mode(const FileInfo& source) {
  return kDefaultMode & allowed_mode(source);
}

int create_output(const Directory& directory, const char* name, int source_fd,
                  const FileInfo& source, const FileInfo& replaced,
                  bool replace, FileInfo& created) {
  std::string temporary;
  int fd = -1;
  do {
    temporary = temporary_name();
    fd = openat(directory.fd, temporary.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                output_creation_mode(source));
  } while (fd < 0 && errno == EEXIST);
  if (fd < 0) return -1;
  // Locked before it has its name, so that no other run can take it up
  // half written.
  created = describe_descriptor(fd);
  if (!created.known || !lock_file(fd, false) ||
      !take_on_source(fd, created, source_fd, source, replaced) ||
      !move_into_place(directory.fd, temporary.c_str(), name, replace)) {
    const int error = errno;
    unlinkat(directory.fd, temporary.c_str(), 0);
    errno = error;
    return fail_closing(fd);
  }
  return fd;
}

FILE* stream_on_copy(int fd, const char* mode) {
  const int copy = dup(fd);
  if (copy < 0) return nullptr;
  FILE* stream = fdopen(copy, mode);
  if (stream == nullptr) fail_closing(copy);
  return stream;
}

int copy_descriptor(int fd) { return dup(fd); }

bool sync_file(int fd) { return fsync(fd) == 0; }

bool sync_directory(const Directory& directory) {
  // EINVAL: this file system has no way to sync a directory.
  return fsync(directory.fd) == 0 || errno == EINVAL;
}

void remove_if_same(const Directory& directory, const char* name,
                    const FileInfo& file) {
  const std::string aside = temporary_name();
  if (!move_into_place(directory.fd, name, aside.c_str(), false)) return;
  if (same_file(describe_name(directory, aside.c_str(), true), file)) {
    unlinkat(directory.fd, aside.c_str(), 0);
    return;
  }
  // Put back; should yet another file have taken the name meanwhile, this
  // one keeps the name it has now rather than replace that one.
  move_into_place(directory.fd, aside.c_str(), name, false);
}

void close_descriptor(int fd) { close(fd); }

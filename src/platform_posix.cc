// The platform layer on POSIX systems: what a name leads to, opening without
// blocking, locks between runs, private new files and what they keep from
// their sources, renames, syncing, deletion, signals and threads. Every name is
// reached through the directory's descriptor. It says what the system did
// and leaves the words of every report, and the order of the steps, to its
// callers.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gzpress.h"

namespace {

FileInfo from_stat(const struct stat& st) {
  FileInfo info;
  info.known = true;
  info.kind = S_ISREG(st.st_mode)   ? FileKind::kRegular
              : S_ISDIR(st.st_mode) ? FileKind::kDirectory
              : S_ISLNK(st.st_mode) ? FileKind::kLink
                                    : FileKind::kOther;
  info.identified = true;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.mode = st.st_mode & 07777;
  info.owner = st.st_uid;
  info.group = st.st_gid;
  info.size = static_cast<unsigned long long>(st.st_size);
  info.modified =
      static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL +
      static_cast<unsigned long long>(st.st_mtim.tv_nsec);
  return info;
}

#ifdef __linux__
constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";
// File system types, as statfs gives them.
constexpr unsigned long kFuseMagic = 0x65735546;
constexpr unsigned long kTmpfsMagic = 0x01021994;
constexpr unsigned long kRamfsMagic = 0x858458f6;

// The access list as Linux passes it in an extended attribute: a 4-byte
// version, then 8-byte entries of tag, permissions and id, little-endian.
constexpr size_t kAclHeader = 4;
constexpr size_t kAclEntry = 8;
constexpr unsigned kUserObj = 0x01;
constexpr unsigned kUser = 0x02;
constexpr unsigned kGroupObj = 0x04;
constexpr unsigned kGroup = 0x08;
constexpr unsigned kMask = 0x10;
constexpr unsigned kOther = 0x20;

// Narrows the list in acl to mode, as fchmod would narrow the list of a
// file: the owner's entry to the owner bits, the mask (or the group's entry
// where there is no mask) to the group bits, the others' entry to theirs.
// So the list, once set, already gives the final bits, and no moment comes
// between setting it and the bits at which it gives more.
//
// Where that leaves the mask empty, Linux looks no further into the list:
// a user or group that an entry of its own keeps out gets the others' bits.
// The others then get no more than every such entry gave on the source.
void narrow_access_list(std::array<char, 4096>& acl, size_t size,
                        unsigned mode) {
  const auto byte_at = [&acl](size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(acl[at]));
  };
  const auto tag_at = [&byte_at](size_t at) {
    return byte_at(at) | (byte_at(at + 1) << 8);
  };
  bool has_mask = false;
  unsigned mask = 7;         // what the source's mask let named entries have
  unsigned named = 7;        // what every named entry had on the source
  bool any_named = false;
  for (size_t at = kAclHeader; at + kAclEntry <= size; at += kAclEntry) {
    if (tag_at(at) == kMask) {
      has_mask = true;
      mask = byte_at(at + 2) & 7;
    }
  }
  for (size_t at = kAclHeader; at + kAclEntry <= size; at += kAclEntry) {
    if (tag_at(at) == kUser || tag_at(at) == kGroup) {
      any_named = true;
      named &= byte_at(at + 2) & mask;
    }
  }
  unsigned others = mode & 7;
  if (any_named && ((mode >> 3) & 7 & mask) == 0) others &= named;
  for (size_t at = kAclHeader; at + kAclEntry <= size; at += kAclEntry) {
    const unsigned tag = tag_at(at);
    unsigned allowed = 7;
    if (tag == kUserObj) allowed = (mode >> 6) & 7;
    if (tag == kMask || (tag == kGroupObj && !has_mask)) {
      allowed = (mode >> 3) & 7;
    }
    if (tag == kOther) allowed = others;
    acl[at + 2] = static_cast<char>(byte_at(at + 2) & allowed);
  }
}

// Whether a file made in the directory open as fd can get an access list
// from it: not where the file system has none, nor where the directory has
// no default list and only this run's user could give it one meanwhile (or
// the superuser, who can read every file anyway).
bool may_hand_down_list(int fd) {
  if (fgetxattr(fd, kDefaultAcl, nullptr, 0) >= 0) return true;
  if (errno == ENOTSUP) return false;
  struct stat st {};
  return errno != ENODATA || fstat(fd, &st) != 0 || st.st_uid != geteuid();
}

// Gives fd the source's access list, narrowed to mode, or takes away one it
// may have got from its directory's default list (inherits) when the
// source has none.
ListCarried carry_list(int source_fd, int fd, unsigned mode, bool inherits) {
  std::array<char, 4096> acl{};
  const ssize_t size = fgetxattr(source_fd, kAccessAcl, acl.data(), acl.size());
  if (size < 0) {
    // No list, or a file system without them: the mode bits say it all.
    if (errno != ENODATA && errno != ENOTSUP) return ListCarried::kFailed;
    if (!inherits) return ListCarried::kNone;
    if (fremovexattr(fd, kAccessAcl) == 0 || errno == ENODATA ||
        errno == ENOTSUP || errno == ENOSYS) {
      return ListCarried::kNone;
    }
    // Refused (a file system with one fixed mode for all, say): fine when
    // the new file has no list to take away.
    return fgetxattr(fd, kAccessAcl, nullptr, 0) < 0 &&
                   (errno == ENODATA || errno == ENOTSUP || errno == ENOSYS)
               ? ListCarried::kNone
               : ListCarried::kFailed;
  }
  narrow_access_list(acl, static_cast<size_t>(size), mode);
  if (fsetxattr(fd, kAccessAcl, acl.data(), static_cast<size_t>(size), 0) !=
      0) {
    return ListCarried::kFailed;
  }
  return ListCarried::kCarried;
}
#else
// Systems other than Linux are not known to keep lists this way: the mode
// bits are all that is carried over.
bool may_hand_down_list(int) { return false; }

ListCarried carry_list(int, int, unsigned, bool) { return ListCarried::kNone; }
#endif

// The first interrupting signal that came, for the run to act on where it
// can stop. Read by the worker threads too: an atomic that needs no lock is
// safe in a signal handler.
std::atomic<int> noted_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void note_signal(int signal_number) {
  int none = 0;
  noted_signal.compare_exchange_strong(none, signal_number);
}

}  // namespace

void write_error(const char* text, size_t size) {
  // Standard error is unbuffered: this is one write.
  std::fwrite(text, 1, size, stderr);
}

const char* const kNullDevice = "/dev/null";

bool open_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      // The lowest free number is this one.
      if (open(kNullDevice, O_RDWR) < 0) return false;
    }
  }
  return true;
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

FileInfo describe_path(const char* path, bool follow) {
  struct stat st {};
  if (fstatat(AT_FDCWD, path, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return {};
  }
  return from_stat(st);
}

std::string entry_of(const char* path, bool follow) {
  std::array<char, PATH_MAX> resolved{};
  const std::string_view whole = path;
  if (follow) {
    return realpath(path, resolved.data()) != nullptr ? resolved.data()
                                                      : std::string();
  }
  // The directory resolved, the last name as it is.
  Directory directory;
  std::string name;
  split_path(whole, directory, name);
  if (name.empty() || name == "." || name == ".." ||
      realpath(directory.name.c_str(), resolved.data()) == nullptr) {
    return {};
  }
  std::string entry = resolved.data();
  if (entry.back() != '/') entry += '/';
  return entry + name;
}

void on_interrupt() {
  // Not restarted: a call that the signal cuts short fails, and the run,
  // seeing the signal, ends by it rather than wait for that call.
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    // A signal that was ignored when the run started stays ignored, as a
    // shell's background jobs and nohup expect.
    struct sigaction before {};
    if (sigaction(signal_number, nullptr, &before) == 0 &&
        before.sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(signal_number, &action, nullptr);
  }
  // Past a file size limit a write fails (EFBIG) and the run ends as for
  // any failed write, undoing what it must.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

int pending_interruption() { return noted_signal.load(); }

void end_by_interruption(int interruption) {
  // Ends the process by the same signal, as the caller expects.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(interruption, &fallback, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, interruption);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(interruption);
  _exit(128 + interruption);  // only if the signal did not end it
}

unsigned creation_mask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

unsigned long long process_seed() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<unsigned long long>(now.tv_nsec) ^
         (static_cast<unsigned long long>(now.tv_sec) << 20) ^
         (static_cast<unsigned long long>(getpid()) << 40);
}

void pause_briefly() {
  const timespec pause{0, 10000000};
  nanosleep(&pause, nullptr);
}

unsigned long open_files_allowed() {
  constexpr unsigned long kPlenty = 65536;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return kPlenty;
  const unsigned long long current = limit.rlim_cur;
  return current > kPlenty ? kPlenty : static_cast<unsigned long>(current);
}

bool out_of_descriptors(int error) {
  return error == EMFILE || error == ENFILE;
}

void keep_freed_memory() {
#ifdef M_TRIM_THRESHOLD
  // zlib's state for each file (about 270 KiB for compressing) is freed at
  // the end of the file and allocated again for the next; given back each
  // time, it would cost several calls to the system per file.
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
#endif
#ifdef M_MMAP_THRESHOLD
  // zlib's reading buffers (132 KiB and 260 KiB) are past the allocator's
  // first threshold for mapping memory of its own, which the setting above
  // keeps from rising: mapped and unmapped for every file, with the page
  // faults of each. Below this threshold they come from the heap of the
  // thread that uses them, and are made once per thread.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

bool open_directory(Directory& directory) {
  const int fd =
      open(directory.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // Asked once for all the files the batch makes there.
  directory.hands_down_list = may_hand_down_list(fd);
#ifdef __linux__
  struct statfs fs {};
  if (fstatfs(fd, &fs) == 0) {
    directory.file_system = static_cast<unsigned long>(fs.f_type);
  }
#endif
  // The current directory is reached as it is, whatever its path becomes,
  // without a descriptor: it was opened only to know it can be synced.
  if (directory.name == ".") {
    close(fd);
    directory.fd = AT_FDCWD;
    return true;
  }
  directory.fd = fd;
  return true;
}

void close_directory(Directory& directory) {
  if (directory.fd >= 0) close(directory.fd);
  directory.fd = -1;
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

int open_for_reading(const Directory& directory, const char* name,
                     bool follow) {
  // Not blocking: a FIFO that took the place of the file must not hang the
  // run. Regular files read the same either way, and only they are read.
  return openat(
      directory.fd, name,
      O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
}

bool try_lock(int fd) {
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Held by another process; any other failure means a file system
    // without locks, where there is nothing to wait for.
    return errno != EWOULDBLOCK;
  }
  return true;
}

int create_private(const Directory& directory, const char* name,
                   int /*source_fd*/, unsigned /*mode*/) {
  // Owner-only from the first moment: a directory's default access list is
  // narrowed to these bits too, and a group that the directory hands down
  // gets none.
  return openat(directory.fd, name,
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                kOwnerOnly);
}

bool set_owner(int fd, unsigned long owner, unsigned long group) {
  return fchown(fd, static_cast<uid_t>(owner), static_cast<gid_t>(group)) == 0;
}

bool set_group(int fd, unsigned long group) {
  return fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(group)) == 0;
}

ListCarried carry_access_list(const Directory& directory, int source_fd,
                              int fd, unsigned mode) {
  return carry_list(source_fd, fd, mode, directory.hands_down_list);
}

bool set_mode(int fd, unsigned mode) {
  return fchmod(fd, mode) == 0;
}

bool touch_file(int fd) { return futimens(fd, nullptr) == 0; }

namespace {

// renameat within dir, made again where a signal cuts it short. A signal
// that cuts a change of names short (on a network or FUSE file system) is
// noted; the change itself is made, so that no step is left half done. The
// same for every change of names here.
bool rename_whole(int dir, const char* from, const char* to) {
  int renamed = 0;
  do {
    renamed = renameat(dir, from, dir, to);
  } while (renamed != 0 && errno == EINTR);
  return renamed == 0;
}

// How a move that replaces nothing went where the system does it at once.
enum class Moved { kDone, kFailed, kCannot };

Moved rename_without_replacing(int dir, const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
  int renamed = 0;
  do {
    renamed = renameat2(dir, from, dir, to, RENAME_NOREPLACE);
  } while (renamed != 0 && errno == EINTR);
  if (renamed == 0) return Moved::kDone;
  if (errno != EINVAL && errno != ENOSYS) return Moved::kFailed;
#else
  (void)dir, (void)from, (void)to;
#endif
  return Moved::kCannot;
}

// Looks, then moves: only another program can slip a file in at to
// between the two; runs of this one hold the locks.
bool look_then_rename(int dir, const char* from, const char* to) {
  struct stat st {};
  int looked = 0;
  do {
    looked = fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW);
  } while (looked != 0 && errno == EINTR);
  if (looked == 0) {
    errno = EEXIST;
    return false;
  }
  return errno == ENOENT && rename_whole(dir, from, to);
}

}  // namespace

bool link_name(const Directory& directory, const char* existing,
               const char* added) {
  // In a directory with the sticky bit (/tmp), only the owners of the file
  // or the directory may remove a name of it: a second name given by anyone
  // else could not go again.
  struct stat dir_st {};
  struct stat file_st {};
  const uid_t user = geteuid();
  if (user != 0 && fstatat(directory.fd, ".", &dir_st, 0) == 0 &&
      (dir_st.st_mode & S_ISVTX) != 0 && dir_st.st_uid != user &&
      (fstatat(directory.fd, existing, &file_st, AT_SYMLINK_NOFOLLOW) != 0 ||
       file_st.st_uid != user)) {
    errno = EPERM;
    return false;
  }
  int linked = 0;
  do {
    linked = linkat(directory.fd, existing, directory.fd, added, 0);
  } while (linked != 0 && errno == EINTR);
  return linked == 0;
}

bool move_name(const Directory& directory, const char* from, const char* to) {
  const int dir = directory.fd;
  if (const Moved moved = rename_without_replacing(dir, from, to);
      moved != Moved::kCannot) {
    return moved == Moved::kDone;
  }
  // A second link fails as well when the name is taken; then the first
  // goes. Should that fail, the move is taken back, so that no file is
  // left under two names.
  if (link_name(directory, from, to)) {
    int removed = 0;
    do {
      removed = unlinkat(dir, from, 0);
    } while (removed != 0 && errno == EINTR);
    if (removed == 0) return true;
    const int error = errno;
    unlinkat(dir, to, 0);
    errno = error;
    return false;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != ENOSYS) return false;
  // A file system with neither.
  return look_then_rename(dir, from, to);
}

// Never through a second link: the name from, not the run's own, may lead
// to another file by the time the link is made, which its removal would
// then delete. A rename moves whatever the name leads to at that instant.
bool move_aside(const Directory& directory, const char* from,
                const char* fresh) {
  const int dir = directory.fd;
  if (const Moved moved = rename_without_replacing(dir, from, fresh);
      moved != Moved::kCannot) {
    return moved == Moved::kDone;
  }
  return look_then_rename(dir, from, fresh);
}

// The file replaced may stay open: it loses only its name.
bool replace_name(const Directory& directory, const char* from, const char* to,
                  int& /*held*/) {
  return rename_whole(directory.fd, from, to);
}

bool exchange_names(const Directory& directory, const char* a,
                    const char* b) {
#ifdef RENAME_EXCHANGE
  int exchanged = 0;
  do {
    exchanged = renameat2(directory.fd, a, directory.fd, b, RENAME_EXCHANGE);
  } while (exchanged != 0 && errno == EINTR);
  return exchanged == 0;
#else
  (void)directory, (void)a, (void)b;
  errno = ENOSYS;
  return false;
#endif
}

bool renames_keep_times(const Directory& directory, const char* probe,
                        const char* moved) {
#ifdef __linux__
  // Only a file system in user space (FUSE) can do otherwise: those of the
  // kernel leave the time alone, as POSIX says.
  if (directory.file_system != kFuseMagic) return true;
  // A time long past, that every file system can hold (FAT's start at 1980,
  // in steps of two seconds), so that a rename that sets the present shows.
  constexpr time_t kLongAgo = 946684800;  // 2000-01-01
  const int fd = openat(directory.fd, probe,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        kOwnerOnly);
  if (fd < 0) return true;
  const timespec times[2] = {{kLongAgo, 0}, {kLongAgo, 0}};
  struct stat before {};
  const bool set = futimens(fd, times) == 0 && fstat(fd, &before) == 0;
  close(fd);
  struct stat after {};
  bool kept = true;
  if (set && move_name(directory, probe, moved)) {
    kept = fstatat(directory.fd, moved, &after, AT_SYMLINK_NOFOLLOW) != 0 ||
           after.st_mtime == before.st_mtime;
    unlinkat(directory.fd, moved, 0);
  } else {
    unlinkat(directory.fd, probe, 0);
  }
  return kept;
#else
  (void)directory, (void)probe, (void)moved;
  return true;
#endif
}

bool remove_name(const Directory& directory, const char* name) {
  int removed = 0;
  do {
    removed = unlinkat(directory.fd, name, 0);
  } while (removed != 0 && errno == EINTR);
  return removed == 0;
}

// A name goes at once here, whoever holds the file open, and the run's own
// descriptor still reads the file.
bool remove_unheld(const Directory& directory, const char* name, int& fd) {
  (void)fd;
  return remove_name(directory, name);
}

int copy_descriptor(int fd) { return dup(fd); }

long read_descriptor(int fd, char* buffer, size_t size) {
  return read(fd, buffer, size);
}

long read_at(int fd, char* buffer, size_t size, unsigned long long offset) {
  return pread(fd, buffer, size, static_cast<off_t>(offset));
}

long write_some(int fd, const char* buffer, size_t size) {
  return write(fd, buffer, size);
}

void start_writeback(const Directory& directory, int fd) {
#ifdef SYNC_FILE_RANGE_WRITE
  // Files in memory have nothing to write back.
  if (directory.file_system == kTmpfsMagic ||
      directory.file_system == kRamfsMagic) {
    return;
  }
  // Only a head start for the sync: its result says nothing the sync won't.
  sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)directory, (void)fd;
#endif
}

bool sync_file(int fd) { return fsync(fd) == 0; }

bool sync_directory(const Directory& directory) {
  int fd = directory.fd;
  if (fd == AT_FDCWD) {
    fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
  }
  // EINVAL: this file system has no way to sync a directory.
  const bool synced = fsync(fd) == 0 || errno == EINVAL;
  if (fd != directory.fd) {
    const int error = errno;
    close(fd);
    errno = error;
  }
  return synced;
}

void close_descriptor(int fd) { close(fd); }

// ---- Threads ----

struct Monitor {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
};

struct Condition {
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
};

namespace {

// The threads start_thread started, for join_threads.
std::array<pthread_t, kMostWorkers + 1> threads;
int thread_count = 0;

struct Start {
  void (*run)(void*);
  void* arg;
};

void* run_thread(void* start) {
  const Start given = *static_cast<Start*>(start);
  delete static_cast<Start*>(start);
  given.run(given.arg);
  return nullptr;
}

// The processors the quota in the control group file at path allows, or 0.
unsigned quota_in(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return 0;
  std::array<char, 64> line{};
  const bool read = std::fgets(line.data(), static_cast<int>(line.size()),
                               file) != nullptr;
  std::fclose(file);
  return read ? processors_in_quota(line.data()) : 0;
}

// The least quota of the control group this process is in and of every
// group above it (version 2, as mounted at /sys/fs/cgroup), or 0.
unsigned cpu_quota() {
  FILE* file = std::fopen("/proc/self/cgroup", "re");
  if (file == nullptr) return 0;
  std::array<char, 4096> line{};
  std::string group;
  while (std::fgets(line.data(), static_cast<int>(line.size()), file) !=
         nullptr) {
    const std::string_view text = line.data();
    if (text.substr(0, 3) == "0::") {
      group = std::string(text.substr(3));
      while (!group.empty() && group.back() == '\n') group.pop_back();
    }
  }
  std::fclose(file);
  if (group.empty() || group[0] != '/') return 0;
  unsigned least = 0;
  for (;;) {
    const unsigned quota =
        quota_in("/sys/fs/cgroup" + (group == "/" ? "" : group) + "/cpu.max");
    if (quota != 0 && (least == 0 || quota < least)) least = quota;
    if (group == "/") return least;
    group.resize(std::max<size_t>(group.rfind('/'), 1));
  }
}

}  // namespace

unsigned processors_in_quota(std::string_view cpu_max) {
  // Digits, one space, digits: anything else ("max") is no quota.
  const size_t space = cpu_max.find(' ');
  const auto number = [](std::string_view digits, unsigned long long& value) {
    value = 0;
    if (digits.empty() || digits.size() > 18) return false;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned long long>(c - '0');
    }
    return true;
  };
  std::string_view period_text =
      space == std::string_view::npos ? std::string_view{}
                                      : cpu_max.substr(space + 1);
  while (!period_text.empty() &&
         (period_text.back() == '\n' || period_text.back() == ' ')) {
    period_text.remove_suffix(1);
  }
  unsigned long long quota = 0;
  unsigned long long period = 0;
  if (!number(cpu_max.substr(0, space), quota) ||
      !number(period_text, period) || period == 0) {
    return 0;
  }
  const unsigned long long processors = (quota + period - 1) / period;
  return static_cast<unsigned>(std::clamp<unsigned long long>(processors, 1,
                                                              1U << 20));
}

Monitor* make_monitor() { return new Monitor; }
Condition* make_condition() { return new Condition; }
void free_monitor(Monitor* monitor) {
  if (monitor == nullptr) return;
  pthread_mutex_destroy(&monitor->lock);
  delete monitor;
}
void free_condition(Condition* condition) {
  if (condition == nullptr) return;
  pthread_cond_destroy(&condition->changed);
  delete condition;
}
void enter(Monitor& monitor) { pthread_mutex_lock(&monitor.lock); }
void leave(Monitor& monitor) { pthread_mutex_unlock(&monitor.lock); }
void wait_on(Condition& condition, Monitor& monitor) {
  pthread_cond_wait(&condition.changed, &monitor.lock);
}
void wake_one(Condition& condition) { pthread_cond_signal(&condition.changed); }
void wake_all(Condition& condition) {
  pthread_cond_broadcast(&condition.changed);
}

bool start_thread(void (*run)(void*), void* arg) {
  if (thread_count == kMostWorkers + 1) return false;
  // Started with every signal blocked, which it keeps: the main thread alone
  // takes the signals, and acts on them where it can stop.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  auto* start = new Start{run, arg};
  const bool started =
      pthread_create(&threads[static_cast<size_t>(thread_count)], nullptr,
                     run_thread, start) == 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (!started) {
    delete start;
    return false;
  }
  ++thread_count;
  return true;
}

void join_threads() {
  for (int i = 0; i < thread_count; ++i) {
    pthread_join(threads[static_cast<size_t>(i)], nullptr);
  }
  thread_count = 0;
}

unsigned processors_allowed() {
  unsigned count = 1;
#ifdef __linux__
  // The affinity mask, which taskset sets, sized for any number of CPUs.
  for (int size = 1024; size <= (1 << 20); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(static_cast<size_t>(size));
    if (set == nullptr) break;
    const size_t bytes = CPU_ALLOC_SIZE(static_cast<size_t>(size));
    const bool got = sched_getaffinity(0, bytes, set) == 0;
    if (got) count = static_cast<unsigned>(CPU_COUNT_S(bytes, set));
    CPU_FREE(set);
    if (got || errno != EINVAL) break;
  }
  if (const unsigned quota = cpu_quota(); quota != 0 && quota < count) {
    count = quota;
  }
#else
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) count = static_cast<unsigned>(online);
#endif
  return std::max(count, 1U);
}

void name_thread(unsigned long number) {
#ifdef __linux__
  // Named again only for another file.
  thread_local unsigned long named = ~0UL;
  if (number == named) return;
  named = number;
  // "gzpress:N" for the file argument N, cut to the 15 bytes a name holds.
  std::array<char, 16> name{};
  std::snprintf(name.data(), name.size(), "gzpress:%lu", number);
  prctl(PR_SET_NAME, name.data(), 0, 0, 0);
#else
  (void)number;
#endif
}

/*
 * A test-only library, preloaded into the real gzpress, that makes the Nth
 * call of one chosen function fail with a chosen errno, or lets another
 * process win a race at exactly that call, and counts the calls of every
 * function it watches.
 *
 *   GZPRESS_FAULT=name:N:errno   the Nth call of name fails (N from 1)
 *   GZPRESS_FAULT=name#K:N:errno the Nth call of name that a worker thread
 *                                makes for file argument K (from 1) fails
 *   GZPRESS_RACE=name:N:action   just before the Nth call of name, does what
 *                                another process might do at that moment:
 *       swap:TARGET:NAME         whatever is at NAME is renamed NAME.saved,
 *                                and NAME becomes a symbolic link to TARGET
 *       rotate:NAME:TEXT         NAME, if there, is renamed NAME.1, and a
 *                                new NAME holding TEXT takes its place
 *       append:NAME:TEXT         TEXT is added to the end of NAME, as a
 *                                logger that reopens its file would
 *       overwrite:NAME:TEXT      TEXT is written over the start of NAME,
 *                                which keeps its size
 *       remove:NAME              NAME is deleted
 *       append-here:TEXT         TEXT is added to the end of the file that
 *                                the call names (an unlink's: as a writer
 *                                that holds the file open would)
 *       replace:NAME:TEXT        a new file holding TEXT is renamed over
 *                                NAME, as an editor or a tool that saves
 *                                through a temporary file would
 *       signal:NUMBER            the run gets that signal
 *       stop                     the run stops (SIGSTOP) until continued
 *   GZPRESS_RACE=name@PATH:N:action  the same, counting only the calls
 *                                that name PATH (open, stat, unlink, and
 *                                rename and link by the name they move)
 *   GZPRESS_RACE=every:action    the action before every watched call
 *   GZPRESS_WAITING=path         a lock held by another process creates
 *                                path, so that a test knows the run waits
 *   GZPRESS_ACTED=path           an append or overwrite that wrote creates
 *                                path
 *   GZPRESS_NO_SYNC=1            fsync, fdatasync and sync_file_range do
 *                                nothing and say they did, as a program
 *                                that never syncs
 *   GZPRESS_NO_LOCKS=1           flock fails with ENOLCK, as on file systems
 *                                without locks
 *   GZPRESS_NO_RENAME2=1         renameat2 fails with EINVAL, as on file
 *                                systems that can neither exchange names
 *                                nor refuse to replace one
 *   GZPRESS_NO_LINKS=1           linkat fails with EPERM, as on file
 *                                systems without second names (FAT)
 *   GZPRESS_FAKE_FUSE=1          statfs says every file system is FUSE's
 *   GZPRESS_RENAMES_RETIME=1     a file that is renamed, or unlinked while
 *                                open, gets the present as its time of last
 *                                write, as FAT through fusefat gives every
 *                                renamed entry (libfuse hides an open file
 *                                that is unlinked by renaming it)
 *   GZPRESS_TIME_GRANULARITY=S   every time that a stat call gives is cut
 *                                to a multiple of S seconds, as on FAT (2)
 *                                or exFAT through FUSE (1)
 *   GZPRESS_FAULT_COUNTS=path    at exit, "name count" lines go to path,
 *                                and "name#K count" for each file K that
 *                                a worker thread made calls for
 *   GZPRESS_TRACE=path           each watched call adds "name path" (or
 *                                "name -"; "name#K" for a worker's call)
 *                                to path, as it is made
 *
 * A name stands for a family of symbols: "open" is open, open64, openat and
 * openat64, "malloc" is malloc, calloc and realloc, "stat" every stat that
 * takes a name, and so on. A failing call does what a real failure would: a
 * failed fread or fwrite sets the stream's error indicator, a failed fclose
 * or close still releases the stream or the descriptor. Calls made by an
 * action are not counted.
 *
 * Calls are counted by who makes them, so that the Nth call is the same in
 * every run however the threads take turns: the main thread's in one
 * count, and a worker thread's in a count of the file it works on, which
 * the thread's name tells ("gzpress:K"). A GZPRESS_RACE setting takes a
 * "#K" the same way. The signals it sends go to the process, as a user's
 * would, not to the thread at the call.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

enum family {
  F_READ,
  F_WRITE,
  F_CLOSE,
  F_OPEN,
  F_LSEEK,
  F_FSYNC,
  F_UNLINK,
  F_FSTAT,
  F_STAT,
  F_FTRUNCATE,
  F_FCHMOD,
  F_DUP,
  F_FOPEN,
  F_FDOPEN,
  F_FREAD,
  F_FWRITE,
  F_FCLOSE,
  F_FFLUSH,
  F_MALLOC,
  F_FLOCK,
  F_FCHOWN,
  F_XATTR,
  F_RENAME,
  F_FCNTL,
  F_COUNT
};

static const char *const names[F_COUNT] = {
    "read",   "write",  "close",  "open",      "lseek",  "fsync",
    "unlink", "fstat",  "stat",   "ftruncate", "fchmod", "dup",
    "fopen",  "fdopen", "fread",  "fwrite",    "fclose", "fflush",
    "malloc", "flock",  "fchown", "xattr",     "rename", "fcntl"};

/* Counts of the main thread (key 0) and of each file's worker calls (key
   K, the file argument's number). */
#define KEYS 1024
static unsigned long calls[KEYS][F_COUNT];
static long granularity; /* GZPRESS_TIME_GRANULARITY, 0 when unset */
static int fault_family = -1;
static int fault_key;
static unsigned long fault_call;
static int fault_errno;
static int race_family = -1;
static int race_key;
static int race_every;
static unsigned long race_call;
static char race_path[512];      /* when set, the race counts only these */
static unsigned long race_named; /* calls that named race_path so far */
static char race_action[512];
static __thread int in_action;
/* The directory that the call being made names its path in. */
static __thread int call_dir = AT_FDCWD;

/* The key of the calling thread's counts: 0 for the main thread, the file
   number for a worker thread at work on one, -1 for one that is not. */
static int thread_key(void) {
  if (syscall(SYS_gettid) == getpid()) return 0;
  char name[17] = {0};
  if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0 ||
      strncmp(name, "gzpress:", 8) != 0) {
    return -1;
  }
  long key = atol(name + 8);
  return key > 0 && key < KEYS ? (int)key : -1;
}

/* The family a setting "name:N:rest" (or "name@PATH:N:rest", or
   "name#K:N:rest", with *key set to K) names, with N and the rest. */
static int parse(const char *setting, int *key, unsigned long *n,
                 const char **rest) {
  const char *colon = strchr(setting, ':');
  if (colon == NULL) return -1;
  const char *at = memchr(setting, '@', (size_t)(colon - setting));
  const char *hash = memchr(setting, '#', (size_t)(colon - setting));
  *key = hash != NULL ? atoi(hash + 1) : 0;
  const char *name_end = at != NULL ? at : hash != NULL ? hash : colon;
  int family = -1;
  for (int f = 0; f < F_COUNT; ++f) {
    if (strlen(names[f]) == (size_t)(name_end - setting) &&
        strncmp(names[f], setting, (size_t)(name_end - setting)) == 0) {
      family = f;
    }
  }
  char *end;
  *n = strtoul(colon + 1, &end, 10);
  *rest = *end == ':' ? end + 1 : end;
  return family;
}

/* The environment is read before main, without allocating. */
__attribute__((constructor)) static void setup(void) {
  const char *rest;
  const char *setting = getenv("GZPRESS_FAULT");
  if (setting != NULL) {
    fault_family = parse(setting, &fault_key, &fault_call, &rest);
    fault_errno = *rest != '\0' ? atoi(rest) : EIO;
  }
  setting = getenv("GZPRESS_TIME_GRANULARITY");
  if (setting != NULL) granularity = atol(setting);
  setting = getenv("GZPRESS_RACE");
  if (setting != NULL && strncmp(setting, "every:", 6) == 0) {
    race_every = 1;
    snprintf(race_action, sizeof race_action, "%s", setting + 6);
  } else if (setting != NULL) {
    race_family = parse(setting, &race_key, &race_call, &rest);
    snprintf(race_action, sizeof race_action, "%s", rest);
    const char *at = strchr(setting, '@');
    const char *colon = strchr(setting, ':');
    if (at != NULL && at < colon) {
      snprintf(race_path, sizeof race_path, "%.*s", (int)(colon - at - 1),
               at + 1);
    }
  }
}

/* Says that an action changed a file, for a test that must know whether
   what it wrote has to be found somewhere afterwards. */
static void acted(void) {
  const char *path = getenv("GZPRESS_ACTED");
  if (path == NULL) return;
  int marker = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT, 0644);
  if (marker >= 0) syscall(SYS_close, marker);
}

/* Does what GZPRESS_RACE says, with the calls it makes left uncounted;
   path is what the call about to be made names, or NULL. */
static void act(const char *path) {
  char action[512];
  snprintf(action, sizeof action, "%s", race_action);
  char *first = strchr(action, ':');
  char *second = first != NULL ? strchr(first + 1, ':') : NULL;
  if (first != NULL) *first++ = '\0';
  if (second != NULL) *second++ = '\0';
  int error = errno;
  in_action = 1;
  if (strcmp(action, "swap") == 0 && second != NULL) {
    char saved[600];
    snprintf(saved, sizeof saved, "%s.saved", second);
    rename(second, saved); /* nothing there is fine too */
    if (symlink(first, second) != 0) abort();
  } else if (strcmp(action, "rotate") == 0 && second != NULL) {
    char moved[600];
    snprintf(moved, sizeof moved, "%s.1", first);
    rename(first, moved); /* there may be nothing to move */
    int fd = open(first, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || write(fd, second, strlen(second)) < 0) abort();
    close(fd);
  } else if (strcmp(action, "append") == 0 && second != NULL) {
    /* Nothing to write to once the file has gone. */
    int fd = open(first, O_WRONLY | O_APPEND);
    if (fd >= 0 && write(fd, second, strlen(second)) > 0) acted();
    if (fd >= 0) close(fd);
  } else if (strcmp(action, "overwrite") == 0 && second != NULL) {
    int fd = open(first, O_WRONLY);
    if (fd >= 0 && pwrite(fd, second, strlen(second), 0) > 0) acted();
    if (fd >= 0) close(fd);
  } else if (strcmp(action, "remove") == 0 && first != NULL) {
    unlink(first);
  } else if (strcmp(action, "append-here") == 0 && first != NULL &&
             path != NULL) {
    int fd = openat(call_dir, path, O_WRONLY | O_APPEND);
    if (fd >= 0 && write(fd, first, strlen(first)) > 0) acted();
    if (fd >= 0) close(fd);
  } else if (strcmp(action, "replace") == 0 && second != NULL) {
    char fresh[600];
    snprintf(fresh, sizeof fresh, "%s.new", first);
    int fd = open(fresh, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || write(fd, second, strlen(second)) < 0) abort();
    close(fd);
    if (rename(fresh, first) != 0) abort();
    acted();
  } else if (strcmp(action, "signal") == 0 && first != NULL) {
    kill(getpid(), atoi(first));
  } else if (strcmp(action, "stop") == 0) {
    kill(getpid(), SIGSTOP);
  } else {
    abort();
  }
  in_action = 0;
  errno = error;
}

/* What a file system that gives renamed entries a new time does to the
   file now at path (in dir), when GZPRESS_RENAMES_RETIME asks for it. */
static void retime(int dir, const char *path) {
  if (getenv("GZPRESS_RENAMES_RETIME") == NULL) return;
  syscall(SYS_utimensat, dir, path, NULL, AT_SYMLINK_NOFOLLOW);
}

/* Counts a call, which names path (or NULL), first doing the race action
   that is due at it; true when this call is to fail, with errno set. */
static void trace(enum family f, int key, const char *path) {
  const char *file = getenv("GZPRESS_TRACE");
  if (file == NULL) return;
  char line[700];
  char counted[32];
  if (key == 0) {
    snprintf(counted, sizeof counted, "%s", names[f]);
  } else {
    snprintf(counted, sizeof counted, "%s#%d", names[f], key);
  }
  int n = snprintf(line, sizeof line, "%s %s\n", counted,
                   path != NULL ? path : "-");
  if (n < 0 || n >= (int)sizeof line) return;
  int fd = (int)syscall(SYS_openat, AT_FDCWD, file,
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  syscall(SYS_write, fd, line, (size_t)n);
  syscall(SYS_close, fd);
}

static int fails_on(enum family f, const char *path) {
  if (in_action) return 0;
  const int key = thread_key();
  if (key < 0) return 0;
  const unsigned long n = ++calls[key][f];
  trace(f, key, path);
  int due = race_every;
  if ((int)f == race_family && key == race_key && race_path[0] == '\0') {
    due = n == race_call;
  } else if ((int)f == race_family && key == race_key && path != NULL &&
             strcmp(path, race_path) == 0) {
    due = __atomic_add_fetch(&race_named, 1, __ATOMIC_RELAXED) == race_call;
  }
  if (due) act(path);
  if ((int)f == fault_family && key == fault_key && n == fault_call) {
    errno = fault_errno;
    return 1;
  }
  return 0;
}

static int fails(enum family f) { return fails_on(f, NULL); }

/* The times of a stat result as a file system of that granularity would
   keep them. */
#define COARSEN(st)                                                        \
  do {                                                                     \
    if (granularity > 0) {                                                 \
      (st)->st_mtim.tv_sec -= (st)->st_mtim.tv_sec % granularity;          \
      (st)->st_ctim.tv_sec -= (st)->st_ctim.tv_sec % granularity;          \
      (st)->st_atim.tv_sec -= (st)->st_atim.tv_sec % granularity;          \
      (st)->st_mtim.tv_nsec = (st)->st_ctim.tv_nsec = (st)->st_atim.tv_nsec = \
          0;                                                               \
    }                                                                      \
  } while (0)

/* Raw system calls only: the program's own streams and heap are not ours. */
__attribute__((destructor)) static void report(void) {
  const char *path = getenv("GZPRESS_FAULT_COUNTS");
  if (path == NULL) return;
  int fd = (int)syscall(SYS_openat, AT_FDCWD, path,
                        O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  for (int key = 0; key < KEYS; ++key) {
    for (int f = 0; f < F_COUNT; ++f) {
      if (key > 0 && calls[key][f] == 0) continue;
      char line[64];
      int n = key == 0 ? snprintf(line, sizeof line, "%s %lu\n", names[f],
                                  calls[0][f])
                       : snprintf(line, sizeof line, "%s#%d %lu\n", names[f],
                                  key, calls[key][f]);
      syscall(SYS_write, fd, line, (size_t)n);
    }
  }
  syscall(SYS_close, fd);
}

/* The object-to-function pointer conversion in the form POSIX gives. */
#define REAL(type, name, params)    \
  static type(*real_##name) params; \
  if (real_##name == NULL) *(void **)(&real_##name) = dlsym(RTLD_NEXT, #name)

ssize_t read(int fd, void *buf, size_t n) {
  REAL(ssize_t, read, (int, void *, size_t));
  if (fails(F_READ)) return -1;
  return real_read(fd, buf, n);
}

ssize_t write(int fd, const void *buf, size_t n) {
  REAL(ssize_t, write, (int, const void *, size_t));
  if (fails(F_WRITE)) return -1;
  return real_write(fd, buf, n);
}

int close(int fd) {
  REAL(int, close, (int));
  if (fails(F_CLOSE)) {
    int error = errno;
    real_close(fd);
    errno = error;
    return -1;
  }
  return real_close(fd);
}

static mode_t mode_argument(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
}

int open(const char *path, int flags, ...) {
  REAL(int, open, (const char *, int, ...));
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  if (fails_on(F_OPEN, path)) return -1;
  return real_open(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  REAL(int, open64, (const char *, int, ...));
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  if (fails_on(F_OPEN, path)) return -1;
  return real_open64(path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...) {
  REAL(int, openat, (int, const char *, int, ...));
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  if (fails_on(F_OPEN, path)) return -1;
  return real_openat(dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...) {
  REAL(int, openat64, (int, const char *, int, ...));
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  if (fails_on(F_OPEN, path)) return -1;
  return real_openat64(dir, path, flags, mode);
}

/* What a fortified build calls for an open without a mode. */
int __open_2(const char *path, int flags) {
  REAL(int, __open_2, (const char *, int));
  if (fails_on(F_OPEN, path)) return -1;
  return real___open_2(path, flags);
}

int __open64_2(const char *path, int flags) {
  REAL(int, __open64_2, (const char *, int));
  if (fails_on(F_OPEN, path)) return -1;
  return real___open64_2(path, flags);
}

int __openat_2(int dir, const char *path, int flags) {
  REAL(int, __openat_2, (int, const char *, int));
  if (fails_on(F_OPEN, path)) return -1;
  return real___openat_2(dir, path, flags);
}

int __openat64_2(int dir, const char *path, int flags) {
  REAL(int, __openat64_2, (int, const char *, int));
  if (fails_on(F_OPEN, path)) return -1;
  return real___openat64_2(dir, path, flags);
}

off_t lseek(int fd, off_t offset, int whence) {
  REAL(off_t, lseek, (int, off_t, int));
  if (fails(F_LSEEK)) return -1;
  return real_lseek(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) {
  REAL(off64_t, lseek64, (int, off64_t, int));
  if (fails(F_LSEEK)) return -1;
  return real_lseek64(fd, offset, whence);
}

int fsync(int fd) {
  REAL(int, fsync, (int));
  if (fails(F_FSYNC)) return -1;
  if (getenv("GZPRESS_NO_SYNC") != NULL) return 0;
  return real_fsync(fd);
}

int fdatasync(int fd) {
  REAL(int, fdatasync, (int));
  if (getenv("GZPRESS_NO_SYNC") != NULL) return 0;
  return real_fdatasync(fd);
}

int sync_file_range(int fd, off64_t offset, off64_t count,
                    unsigned int flags) {
  REAL(int, sync_file_range, (int, off64_t, off64_t, unsigned int));
  if (getenv("GZPRESS_NO_SYNC") != NULL) return 0;
  return real_sync_file_range(fd, offset, count, flags);
}

int unlink(const char *path) {
  REAL(int, unlink, (const char *));
  if (fails_on(F_UNLINK, path)) return -1;
  return real_unlink(path);
}

int fstat(int fd, struct stat *st) {
  REAL(int, fstat, (int, struct stat *));
  if (fails(F_FSTAT)) return -1;
  int result = real_fstat(fd, st);
  if (result == 0) COARSEN(st);
  return result;
}

int fstat64(int fd, struct stat64 *st) {
  REAL(int, fstat64, (int, struct stat64 *));
  if (fails(F_FSTAT)) return -1;
  int result = real_fstat64(fd, st);
  if (result == 0) COARSEN(st);
  return result;
}

int stat(const char *path, struct stat *st) {
  REAL(int, stat, (const char *, struct stat *));
  if (fails_on(F_STAT, path)) return -1;
  int result = real_stat(path, st);
  if (result == 0) COARSEN(st);
  return result;
}

int stat64(const char *path, struct stat64 *st) {
  REAL(int, stat64, (const char *, struct stat64 *));
  if (fails_on(F_STAT, path)) return -1;
  int result = real_stat64(path, st);
  if (result == 0) COARSEN(st);
  return result;
}

int lstat(const char *path, struct stat *st) {
  REAL(int, lstat, (const char *, struct stat *));
  if (fails_on(F_STAT, path)) return -1;
  int result = real_lstat(path, st);
  if (result == 0) COARSEN(st);
  return result;
}

int lstat64(const char *path, struct stat64 *st) {
  REAL(int, lstat64, (const char *, struct stat64 *));
  if (fails_on(F_STAT, path)) return -1;
  int result = real_lstat64(path, st);
  if (result == 0) COARSEN(st);
  return result;
}

int fstatat(int dir, const char *path, struct stat *st, int flags) {
  REAL(int, fstatat, (int, const char *, struct stat *, int));
  if (fails_on(F_STAT, path)) return -1;
  int result = real_fstatat(dir, path, st, flags);
  if (result == 0) COARSEN(st);
  return result;
}

int fstatat64(int dir, const char *path, struct stat64 *st, int flags) {
  REAL(int, fstatat64, (int, const char *, struct stat64 *, int));
  if (fails_on(F_STAT, path)) return -1;
  int result = real_fstatat64(dir, path, st, flags);
  if (result == 0) COARSEN(st);
  return result;
}

int unlinkat(int dir, const char *path, int flags) {
  REAL(int, unlinkat, (int, const char *, int));
  call_dir = dir;
  int failing = fails_on(F_UNLINK, path);
  call_dir = AT_FDCWD;
  if (failing) return -1;
  if (getenv("GZPRESS_RENAMES_RETIME") == NULL || (flags & AT_REMOVEDIR)) {
    return real_unlinkat(dir, path, flags);
  }
  /* The file, should the run still hold it open, gets a new time as its
     entry goes. */
  int held = (int)syscall(SYS_openat, dir, path,
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  int result = real_unlinkat(dir, path, flags);
  int error = errno;
  if (held >= 0) {
    if (result == 0) syscall(SYS_utimensat, held, NULL, NULL, 0);
    syscall(SYS_close, held);
  }
  errno = error;
  return result;
}

int fstatfs(int fd, struct statfs *buf) {
  REAL(int, fstatfs, (int, struct statfs *));
  int result = real_fstatfs(fd, buf);
  if (result == 0 && getenv("GZPRESS_FAKE_FUSE") != NULL) {
    buf->f_type = 0x65735546;
  }
  return result;
}

int fstatfs64(int fd, struct statfs64 *buf) {
  REAL(int, fstatfs64, (int, struct statfs64 *));
  int result = real_fstatfs64(fd, buf);
  if (result == 0 && getenv("GZPRESS_FAKE_FUSE") != NULL) {
    buf->f_type = 0x65735546;
  }
  return result;
}

int flock(int fd, int operation) {
  REAL(int, flock, (int, int));
  if (fails(F_FLOCK)) return -1;
  if (getenv("GZPRESS_NO_LOCKS") != NULL) {
    errno = ENOLCK;
    return -1;
  }
  /* A lock that is held by another process says so, when a test asks. */
  int result = real_flock(fd, operation);
  const char *waiting = getenv("GZPRESS_WAITING");
  if (waiting != NULL && result != 0 && errno == EWOULDBLOCK) {
    int error = errno;
    int marker =
        (int)syscall(SYS_openat, AT_FDCWD, waiting, O_WRONLY | O_CREAT, 0644);
    if (marker >= 0) syscall(SYS_close, marker);
    errno = error;
  }
  return result;
}

int fchown(int fd, uid_t owner, gid_t group) {
  REAL(int, fchown, (int, uid_t, gid_t));
  if (fails(F_FCHOWN)) return -1;
  return real_fchown(fd, owner, group);
}

ssize_t fgetxattr(int fd, const char *name, void *value, size_t size) {
  REAL(ssize_t, fgetxattr, (int, const char *, void *, size_t));
  if (fails(F_XATTR)) return -1;
  return real_fgetxattr(fd, name, value, size);
}

int fsetxattr(int fd, const char *name, const void *value, size_t size,
              int flags) {
  REAL(int, fsetxattr, (int, const char *, const void *, size_t, int));
  if (fails(F_XATTR)) return -1;
  return real_fsetxattr(fd, name, value, size, flags);
}

int fremovexattr(int fd, const char *name) {
  REAL(int, fremovexattr, (int, const char *));
  if (fails(F_XATTR)) return -1;
  return real_fremovexattr(fd, name);
}

int rename(const char *from, const char *to) {
  REAL(int, rename, (const char *, const char *));
  if (fails_on(F_RENAME, from)) return -1;
  return real_rename(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  REAL(int, renameat, (int, const char *, int, const char *));
  if (fails_on(F_RENAME, from)) return -1;
  int result = real_renameat(from_dir, from, to_dir, to);
  if (result == 0) retime(to_dir, to);
  return result;
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to,
              unsigned flags) {
  REAL(int, renameat2, (int, const char *, int, const char *, unsigned));
  if (fails_on(F_RENAME, from)) return -1;
  if (getenv("GZPRESS_NO_RENAME2") != NULL) {
    errno = EINVAL;
    return -1;
  }
  int result = real_renameat2(from_dir, from, to_dir, to, flags);
  if (result == 0) {
    int error = errno;
    retime(to_dir, to);
    /* An exchange renames both. */
    if (flags & 2 /* RENAME_EXCHANGE */) retime(from_dir, from);
    errno = error;
  }
  return result;
}

int linkat(int from_dir, const char *from, int to_dir, const char *to,
           int flags) {
  REAL(int, linkat, (int, const char *, int, const char *, int));
  if (fails_on(F_RENAME, from)) return -1;
  if (getenv("GZPRESS_NO_LINKS") != NULL) {
    errno = EPERM;
    return -1;
  }
  return real_linkat(from_dir, from, to_dir, to, flags);
}

int fcntl(int fd, int command, ...) {
  REAL(int, fcntl, (int, int, ...));
  va_list args;
  va_start(args, command);
  void *argument = va_arg(args, void *);
  va_end(args);
  if (fails(F_FCNTL)) return -1;
  return real_fcntl(fd, command, argument);
}

int fcntl64(int fd, int command, ...) {
  REAL(int, fcntl64, (int, int, ...));
  va_list args;
  va_start(args, command);
  void *argument = va_arg(args, void *);
  va_end(args);
  if (fails(F_FCNTL)) return -1;
  return real_fcntl64(fd, command, argument);
}

int ftruncate(int fd, off_t length) {
  REAL(int, ftruncate, (int, off_t));
  if (fails(F_FTRUNCATE)) return -1;
  return real_ftruncate(fd, length);
}

int fchmod(int fd, mode_t mode) {
  REAL(int, fchmod, (int, mode_t));
  if (fails(F_FCHMOD)) return -1;
  return real_fchmod(fd, mode);
}

int dup(int fd) {
  REAL(int, dup, (int));
  if (fails(F_DUP)) return -1;
  return real_dup(fd);
}

FILE *fopen(const char *path, const char *mode) {
  REAL(FILE *, fopen, (const char *, const char *));
  if (fails(F_FOPEN)) return NULL;
  return real_fopen(path, mode);
}

FILE *fopen64(const char *path, const char *mode) {
  REAL(FILE *, fopen64, (const char *, const char *));
  if (fails(F_FOPEN)) return NULL;
  return real_fopen64(path, mode);
}

FILE *fdopen(int fd, const char *mode) {
  REAL(FILE *, fdopen, (int, const char *));
  if (fails(F_FDOPEN)) return NULL;
  return real_fdopen(fd, mode);
}

size_t fread(void *buf, size_t size, size_t n, FILE *stream) {
  REAL(size_t, fread, (void *, size_t, size_t, FILE *));
  if (fails(F_FREAD)) {
    stream->_flags |= _IO_ERR_SEEN;
    return 0;
  }
  return real_fread(buf, size, n, stream);
}

/* What a fortified fread calls when it knows the size of its buffer. */
size_t __fread_chk(void *buf, size_t buflen, size_t size, size_t n,
                   FILE *stream) {
  REAL(size_t, __fread_chk, (void *, size_t, size_t, size_t, FILE *));
  if (fails(F_FREAD)) {
    stream->_flags |= _IO_ERR_SEEN;
    return 0;
  }
  return real___fread_chk(buf, buflen, size, n, stream);
}

size_t fwrite(const void *buf, size_t size, size_t n, FILE *stream) {
  REAL(size_t, fwrite, (const void *, size_t, size_t, FILE *));
  if (fails(F_FWRITE)) {
    stream->_flags |= _IO_ERR_SEEN;
    return 0;
  }
  return real_fwrite(buf, size, n, stream);
}

int fclose(FILE *stream) {
  REAL(int, fclose, (FILE *));
  if (fails(F_FCLOSE)) {
    int error = errno;
    real_fclose(stream);
    errno = error;
    return EOF;
  }
  return real_fclose(stream);
}

int fflush(FILE *stream) {
  REAL(int, fflush, (FILE *));
  if (fails(F_FFLUSH)) {
    if (stream != NULL) stream->_flags |= _IO_ERR_SEEN;
    return EOF;
  }
  return real_fflush(stream);
}

/* glibc's own entry points: no lookup, so nothing here allocates. */
extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);

/* Memory that can't be had is ENOMEM, whatever the setting says: the C
   library counts on it. */
static int allocation_fails(void) {
  if (!fails(F_MALLOC)) return 0;
  errno = ENOMEM;
  return 1;
}

void *malloc(size_t n) {
  if (allocation_fails()) return NULL;
  return __libc_malloc(n);
}

void *calloc(size_t count, size_t n) {
  if (allocation_fails()) return NULL;
  return __libc_calloc(count, n);
}

void *realloc(void *p, size_t n) {
  if (allocation_fails()) return NULL;
  return __libc_realloc(p, n);
}

/*
 * A recording file system for the power-cut test: FUSE over a backing
 * directory, passing every call through, and writing to a log every call
 * that changes what a power cut could leave: new files, writes, truncations,
 * syncs of files and of directories, and every change to a directory's
 * names. The test rebuilds from the log every state a power cut could have
 * left at any moment of a run.
 *
 *   recordfs BACKING MOUNTPOINT LOG [FUSE options]
 *
 * Runs single-threaded and in the foreground, so that the log's order is
 * the order of the calls. Files are known in the log by their inode number
 * in the backing directory; names are paths from the mount's root. Lines:
 *
 *   create PATH INO          a new file
 *   write INO OFFSET HEX     bytes written at OFFSET
 *   truncate INO SIZE
 *   fsync INO                the file's data is on stable storage
 *   rename FROM TO FLAGS     FLAGS: 0, 1 (no replace) or 2 (exchange)
 *   link FROM TO
 *   unlink PATH
 *   mkdir PATH
 *   fsyncdir PATH            the directory's names are on stable storage
 */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE
#include <dirent.h>
#include <stdarg.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

static char backing[PATH_MAX];
static FILE *record;

/* The backing path of a mount path. */
static void real(char *out, const char *path) {
  snprintf(out, PATH_MAX, "%s%s", backing, path);
}

static unsigned long long inode_of_fd(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? (unsigned long long)st.st_ino : 0;
}

static void logline(const char *format, ...)
    __attribute__((format(printf, 1, 2)));
static void logline(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(record, format, args);
  va_end(args);
  fputc('\n', record);
  fflush(record);
}

static void *rfs_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
  (void)conn;
  /* The backing inode numbers, and nothing cached: each look is fresh. */
  cfg->use_ino = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  return NULL;
}

static int rfs_getattr(const char *path, struct stat *st,
                       struct fuse_file_info *fi) {
  char p[PATH_MAX];
  if (fi != NULL) return fstat((int)fi->fh, st) == 0 ? 0 : -errno;
  real(p, path);
  return lstat(p, st) == 0 ? 0 : -errno;
}

static int rfs_readlink(const char *path, char *buf, size_t size) {
  char p[PATH_MAX];
  real(p, path);
  ssize_t n = readlink(p, buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

static int rfs_readdir(const char *path, void *buf, fuse_fill_dir_t fill,
                       off_t offset, struct fuse_file_info *fi,
                       enum fuse_readdir_flags flags) {
  (void)offset, (void)fi, (void)flags;
  char p[PATH_MAX];
  real(p, path);
  DIR *d = opendir(p);
  if (d == NULL) return -errno;
  struct dirent *e;
  while ((e = readdir(d)) != NULL) {
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = e->d_ino;
    st.st_mode = (mode_t)(e->d_type << 12);
    if (fill(buf, e->d_name, &st, 0, 0)) break;
  }
  closedir(d);
  return 0;
}

static int rfs_mkdir(const char *path, mode_t mode) {
  char p[PATH_MAX];
  real(p, path);
  if (mkdir(p, mode) != 0) return -errno;
  logline("mkdir %s", path);
  return 0;
}

static int rfs_unlink(const char *path) {
  char p[PATH_MAX];
  real(p, path);
  if (unlink(p) != 0) return -errno;
  logline("unlink %s", path);
  return 0;
}

static int rfs_rmdir(const char *path) {
  char p[PATH_MAX];
  real(p, path);
  return rmdir(p) == 0 ? 0 : -errno;
}

static int rfs_symlink(const char *target, const char *path) {
  char p[PATH_MAX];
  real(p, path);
  return symlink(target, p) == 0 ? 0 : -errno;
}

static int rfs_rename(const char *from, const char *to, unsigned int flags) {
  char f[PATH_MAX], t[PATH_MAX];
  real(f, from);
  real(t, to);
  if (renameat2(AT_FDCWD, f, AT_FDCWD, t, flags) != 0) return -errno;
  logline("rename %s %s %u", from, to, flags);
  return 0;
}

static int rfs_link(const char *from, const char *to) {
  char f[PATH_MAX], t[PATH_MAX];
  real(f, from);
  real(t, to);
  if (link(f, t) != 0) return -errno;
  logline("link %s %s", from, to);
  return 0;
}

static int rfs_chmod(const char *path, mode_t mode,
                     struct fuse_file_info *fi) {
  char p[PATH_MAX];
  if (fi != NULL) return fchmod((int)fi->fh, mode) == 0 ? 0 : -errno;
  real(p, path);
  return chmod(p, mode) == 0 ? 0 : -errno;
}

static int rfs_chown(const char *path, uid_t uid, gid_t gid,
                     struct fuse_file_info *fi) {
  char p[PATH_MAX];
  if (fi != NULL) return fchown((int)fi->fh, uid, gid) == 0 ? 0 : -errno;
  real(p, path);
  return lchown(p, uid, gid) == 0 ? 0 : -errno;
}

static int rfs_truncate(const char *path, off_t size,
                        struct fuse_file_info *fi) {
  char p[PATH_MAX];
  int fd = fi != NULL ? (int)fi->fh : -1;
  if (fd < 0) {
    real(p, path);
    fd = open(p, O_WRONLY);
    if (fd < 0) return -errno;
  }
  int result = ftruncate(fd, size) == 0 ? 0 : -errno;
  if (result == 0) {
    logline("truncate %llu %lld", inode_of_fd(fd), (long long)size);
  }
  if (fi == NULL) close(fd);
  return result;
}

static int rfs_utimens(const char *path, const struct timespec tv[2],
                       struct fuse_file_info *fi) {
  char p[PATH_MAX];
  if (fi != NULL) return futimens((int)fi->fh, tv) == 0 ? 0 : -errno;
  real(p, path);
  return utimensat(AT_FDCWD, p, tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

static int rfs_create(const char *path, mode_t mode,
                      struct fuse_file_info *fi) {
  char p[PATH_MAX];
  real(p, path);
  int fd = open(p, fi->flags, mode);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  logline("create %s %llu", path, inode_of_fd(fd));
  return 0;
}

static int rfs_open(const char *path, struct fuse_file_info *fi) {
  char p[PATH_MAX];
  real(p, path);
  int fd = open(p, fi->flags);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  if (fi->flags & O_TRUNC) logline("truncate %llu 0", inode_of_fd(fd));
  return 0;
}

static int rfs_read(const char *path, char *buf, size_t size, off_t offset,
                    struct fuse_file_info *fi) {
  (void)path;
  ssize_t n = pread((int)fi->fh, buf, size, offset);
  return n < 0 ? -errno : (int)n;
}

static int rfs_write(const char *path, const char *buf, size_t size,
                     off_t offset, struct fuse_file_info *fi) {
  (void)path;
  ssize_t n = pwrite((int)fi->fh, buf, size, offset);
  if (n < 0) return -errno;
  fprintf(record, "write %llu %lld ", inode_of_fd((int)fi->fh),
          (long long)offset);
  for (ssize_t i = 0; i < n; ++i) {
    fprintf(record, "%02x", (unsigned char)buf[i]);
  }
  fputc('\n', record);
  fflush(record);
  return (int)n;
}

static int rfs_statfs(const char *path, struct statvfs *st) {
  char p[PATH_MAX];
  real(p, path);
  return statvfs(p, st) == 0 ? 0 : -errno;
}

static int rfs_release(const char *path, struct fuse_file_info *fi) {
  (void)path;
  close((int)fi->fh);
  return 0;
}

static int rfs_fsync(const char *path, int datasync,
                     struct fuse_file_info *fi) {
  (void)path, (void)datasync;
  if (fsync((int)fi->fh) != 0) return -errno;
  logline("fsync %llu", inode_of_fd((int)fi->fh));
  return 0;
}

static int rfs_fsyncdir(const char *path, int datasync,
                        struct fuse_file_info *fi) {
  (void)datasync, (void)fi;
  logline("fsyncdir %s", path);
  return 0;
}

/* No extended attributes here, so no access lists. */
static int rfs_getxattr(const char *path, const char *name, char *value,
                        size_t size) {
  (void)path, (void)name, (void)value, (void)size;
  return -ENOTSUP;
}

static int rfs_setxattr(const char *path, const char *name, const char *value,
                        size_t size, int flags) {
  (void)path, (void)name, (void)value, (void)size, (void)flags;
  return -ENOTSUP;
}

static int rfs_removexattr(const char *path, const char *name) {
  (void)path, (void)name;
  return -ENOTSUP;
}

static const struct fuse_operations operations = {
    .init = rfs_init,
    .getattr = rfs_getattr,
    .readlink = rfs_readlink,
    .readdir = rfs_readdir,
    .mkdir = rfs_mkdir,
    .unlink = rfs_unlink,
    .rmdir = rfs_rmdir,
    .symlink = rfs_symlink,
    .rename = rfs_rename,
    .link = rfs_link,
    .chmod = rfs_chmod,
    .chown = rfs_chown,
    .truncate = rfs_truncate,
    .utimens = rfs_utimens,
    .create = rfs_create,
    .open = rfs_open,
    .read = rfs_read,
    .write = rfs_write,
    .statfs = rfs_statfs,
    .release = rfs_release,
    .fsync = rfs_fsync,
    .fsyncdir = rfs_fsyncdir,
    .getxattr = rfs_getxattr,
    .setxattr = rfs_setxattr,
    .removexattr = rfs_removexattr,
};

int main(int argc, char *argv[]) {
  if (argc < 4) {
    fprintf(stderr, "usage: recordfs BACKING MOUNTPOINT LOG [options]\n");
    return 2;
  }
  if (realpath(argv[1], backing) == NULL) {
    perror(argv[1]);
    return 1;
  }
  record = fopen(argv[3], "w");
  if (record == NULL) {
    perror(argv[3]);
    return 1;
  }
  /* fuse_main's arguments: the mount point, foreground, single-threaded,
     then whatever was given after the log. */
  char *args[32];
  int n = 0;
  args[n++] = argv[0];
  args[n++] = argv[2];
  args[n++] = "-f";
  args[n++] = "-s";
  for (int i = 4; i < argc && n < 31; ++i) args[n++] = argv[i];
  args[n] = NULL;
  return fuse_main(n, args, &operations, NULL);
}

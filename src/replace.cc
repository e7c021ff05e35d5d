// The replace of one file: its source by its compressed or decompressed
// twin, deleting the source only once the twin is whole and on stable
// storage.
//
// Other users and other runs may share the directory, and a run may be
// killed or interrupted at any moment. So one protocol, the same on every
// system, replaces each file, each step from one stage to the next:
//
//   claim      the source must be a regular file, read through the
//              descriptor that was checked, and locked; a regular file at
//              the output's name is locked too; each name is looked at
//              again once its lock is held, so that two runs on the same
//              files come out as one after the other. The new output is
//              made under a temporary name, where no one but its owner can
//              open it, and gets its final owner, group, access list and
//              bits (kClaimed);
//   write      the data goes into it, and its writeback starts (kWritten);
//   durable    it is put on stable storage (kDurable);
//   place      it takes the output's name at once (kPlaced), and the batch
//              puts the directory entry on stable storage (kEntryDurable):
//              the output's name only ever holds a whole output. What had
//              the name waits under the run's own name, so that it can go
//              back;
//   delete     the source goes, if its name still leads to the file that
//              was read and that file still holds what was read
//              (kSourceGone); then what had the output's name goes
//              (kFinished).
//
// Until the source is gone, an undo leaves the file as it was: the
// temporary file goes, and a placed output gives the name back to what had
// it. Only SIGKILL or a crash can leave a temporary file, which then holds
// nothing that is not still elsewhere.
//
// Nothing here reports or ends the run: each step hands back a failure, and
// the batch decides what to finish and what to undo before it reports. The
// platform layer gives the mechanisms; the decisions are here.

#include <array>
#include <cerrno>
#include <string>
#include <utility>

#include "gzpress.h"

namespace {

// How long, in brief pauses, a run waits for a file system's clock to move
// past a source's time: longer than the coarsest granularity there is (two
// seconds, on FAT). A source dated further ahead than that is not waited
// for at all.
constexpr int kClockPauses = 300;
constexpr unsigned long long kClockAhead = 3000000000ULL;  // ns

constexpr unsigned kGroupBits = 0070;
constexpr unsigned kOthersBits = 0007;

const Directory& directory_of(const Replacement& job) {
  return job.shared->directory;
}

// The path of name in the job's directory, written as the user wrote the
// source's: for reports.
std::string path_of(const Replacement& job, const std::string& name) {
  const std::string_view source = job.source_path;
  return std::string(source.substr(0, source.size() - job.source_name.size())) +
         name;
}

Failure holds_what_was_at(const Replacement& job, const std::string& name,
                          const std::string& was_at) {
  return failed_file(path_of(job, name), "holds what was at",
                     path_of(job, was_at));
}

// The source can't be had: reported as a source that can't be opened.
Failure source_failed(const Replacement& job) {
  if (job.compressing) return failed_system(job.arg);
  return failed_gzopen(job.source_path);
}

// The output can't be made (errno says why): reported as an output that
// can't be opened; where descriptors ran out, as that.
Failure output_failed(const Replacement& job) {
  if (out_of_descriptors(errno)) return failed_system(job.output_path);
  if (job.compressing) return failed_gzopen(job.output_path);
  return failed_system(job.arg);
}

Claim fail(Replacement& job, Failure failure) {
  job.failure = std::move(failure);
  return Claim::kFailed;
}

void close_if_open(int& fd) {
  if (fd >= 0) close_descriptor(fd);
  fd = -1;
}

void release(Replacement& job) {
  close_if_open(job.zlib_fd);
  close_if_open(job.output);
  close_if_open(job.replaced_fd);
  close_if_open(job.source);
}

// Removes the file at name in the job's directory if it is still the one
// described by file, without ever removing another: it is moved aside first,
// at once, and looked at there; another file goes back.
void remove_if_same(const Replacement& job, const std::string& name,
                    const FileInfo& file) {
  const Directory& directory = directory_of(job);
  const std::string aside = temporary_name();
  if (!move_aside(directory, name.c_str(), aside.c_str())) return;
  if (same_file(describe_name(directory, aside.c_str(), false), file)) {
    remove_name(directory, aside.c_str());
  } else if (!move_name(directory, aside.c_str(), name.c_str())) {
    tell(holds_what_was_at(job, aside, name));
  }
}

// Gives the output's name back to what had it before the job was placed.
// Should another program have put a file of its own there meanwhile, that
// file keeps the name, and the older one goes, as it would have gone had
// that program come after the job: nothing another program made is lost.
void unplace(Replacement& job) {
  const Directory& directory = directory_of(job);
  const char* output = job.output_name.c_str();
  if (!job.older_waits) {
    remove_if_same(job, job.output_name, job.output_info);
    return;
  }
  const char* older = job.older.c_str();
  if (exchange_names(directory, older, output)) {
    if (!same_file(describe_name(directory, older, false), job.output_info)) {
      exchange_names(directory, older, output);
    }
    remove_name(directory, older);
  } else {
    // Where names can't be exchanged, in two moves.
    remove_if_same(job, job.output_name, job.output_info);
    if (!move_name(directory, older, output) &&
        !(errno == EEXIST && remove_name(directory, older)) &&
        errno != ENOENT) {
      tell(holds_what_was_at(job, job.older, job.output_name));
    }
  }
  job.older_waits = false;
}

// The source's name looked at again, as claimed: it must still lead to the
// file that was opened, whose size and time are then the ones as read.
Claim look_again_at_source(Replacement& job) {
  const FileInfo named =
      describe_name(directory_of(job), job.source_name.c_str(), true);
  if (!named.known) return fail(job, source_failed(job));
  if (!same_file(named, job.source_info)) return Claim::kAgain;
  job.source_info.size = named.size;
  job.source_info.modified = named.modified;
  return Claim::kMade;
}

// Where the source's time is not older than the moment this run began to
// read it (the new output's time, at the file system's own granularity), a
// write during the read could leave its time as it was. The read waits
// until the file system's clock has moved past it, and takes the source's
// size and time again; a write after that shows. Where the clock can't be
// waited out (a source dated ahead, one rewritten again and again within
// the tick), its content is compared before it goes instead.
Claim wait_for_clock(Replacement& job) {
  unsigned long long now = job.output_info.modified;
  for (int pauses = kClockPauses; job.source_info.modified >= now;) {
    if (job.source_info.modified - now > kClockAhead || pauses-- <= 0 ||
        !touch_file(job.output)) {
      job.compare_content = true;
      break;
    }
    now = describe_descriptor(job.output).modified;
    if (job.source_info.modified >= now) {
      pause_briefly();
      if (const int signal_number = pending_interruption();
          signal_number != 0) {
        return fail(job, interrupted_by(signal_number));
      }
      continue;
    }
    if (const Claim looked = look_again_at_source(job); looked != Claim::kMade) {
      return looked;
    }
  }
  if (!job.shared->times_kept) job.compare_content = true;
  return Claim::kMade;
}

// What a new file fd (described by created) keeps from the source it is
// made from (open as source_fd, described by source): the source's owner
// and group where the system allows it (for the superuser), else at least
// its group; its access list; and mode, narrowed so that whatever can't be
// carried over lets in no one the source keeps out. False with errno set
// when the file can't be made so.
bool ready_file(const Directory& directory, int fd, const FileInfo& created,
                int source_fd, const FileInfo& source, unsigned mode) {
  bool group_kept = created.group == source.group;
  if (created.owner != source.owner || !group_kept) {
    if (set_owner(fd, source.owner, source.group) ||
        (!group_kept && set_group(fd, source.group))) {
      group_kept = true;
    }
  }
  // A group that can't be had gets no bits, and others get none that the
  // source's group lacks: the source's group may hold users whom its group
  // bits shut out.
  if (!group_kept) {
    mode &= ~kGroupBits & ~(kOthersBits & ~((source.mode & kGroupBits) >> 3));
  }
  switch (carry_access_list(directory, source_fd, fd, mode)) {
    case ListCarried::kCarried:
      return true;  // the list gave the bits already
    case ListCarried::kFailed:
      // The list lets in whom the bits can't tell: only the owner is left.
      mode &= ~(kGroupBits | kOthersBits);
      break;
    case ListCarried::kNone:
      break;
  }
  if ((created.mode & 07777) == mode || set_mode(fd, mode)) return true;
  // A file system with one fixed mode for all files (FAT, say) refuses:
  // fine when the new file as it stands gives nothing its source does not.
  const int error = errno;
  const FileInfo now = describe_descriptor(fd);
  if (now.known && (now.mode & 0777 & ~source.mode) == 0) return true;
  errno = error;
  return false;
}

// The CRC-32 of the first size bytes of fd, read at their offsets; false
// where they can't all be read.
bool content_crc(int fd, unsigned long long size, unsigned long& crc) {
  std::array<char, kBlockSize> block;
  crc = crc32(0, nullptr, 0);
  for (unsigned long long at = 0; at < size;) {
    const long length = read_at(fd, block.data(), block.size(), at);
    if (length <= 0) return false;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(block.data()),
                static_cast<uInt>(length));
    at += static_cast<unsigned long long>(length);
  }
  return true;
}

// True when found is the source and still holds what was read: a writer
// that appended to it, or wrote into it, since the run began to read it
// would lose what it wrote with the deletion.
bool is_source_as_read(const Replacement& job, const FileInfo& found) {
  return same_file(found, job.source_info) &&
         found.size == job.source_info.size &&
         found.modified == job.source_info.modified;
}

// Once the source has no name, what had the output's name goes: the job is
// done.
Failure finish_older(Replacement& job) {
  // The older output's lock goes now, before its removal; the source and
  // the new output stay held until the batch lets go of them (let_go).
  close_if_open(job.zlib_fd);
  close_if_open(job.replaced_fd);
  job.stage = Stage::kFinished;
  if (job.older_waits) {
    job.older_waits = false;
    if (!remove_name(directory_of(job), job.older.c_str())) {
      return holds_what_was_at(job, job.older, job.output_name);
    }
  }
  return {};
}

// After the source lost its name (kSourceGone), a writer that had it open
// may still have written to it: then all it holds now is put back under its
// name, as a new file made as privately as an output, and the file has
// failed as one that changed while it was read (kPutBack: the undo gives
// the output's name back). Should the copy fail, or not be safe on the
// disk, the output stays: it is then all there is of what was read.
Failure put_back_written(Replacement& job, const FileInfo& seen) {
  const FileInfo now = describe_descriptor(job.source);
  if (!now.known) return finish_older(job);
  // Its time, where renames keep it (the file system may give a file that
  // loses its name a new one); its content, where the time can't show a
  // write.
  unsigned long crc = 0;
  if (now.size == seen.size &&
      (!job.shared->times_kept || now.modified == seen.modified) &&
      (!job.compare_content ||
       (content_crc(job.source, now.size, crc) && crc == job.content_crc))) {
    return finish_older(job);
  }
  const Directory& directory = directory_of(job);
  const std::string copy = temporary_name();
  const unsigned mode = job.source_info.mode & 0777;
  const int fd = create_private(directory, copy.c_str(), job.source, mode);
  // Nothing to name: the output stays, and what was at its name goes.
  if (fd < 0) {
    Failure failure = failed_system(job.source_path);
    finish_older(job);
    return failure;
  }
  // Readied as an output is, from the source it copies.
  const FileInfo created = describe_descriptor(fd);
  bool copied = created.known && ready_file(directory, fd, created, job.source,
                                            job.source_info, mode);
  std::array<char, kBlockSize> block;
  unsigned long long at = 0;
  for (long length = 0; copied; at += static_cast<unsigned long long>(length)) {
    length = read_at(job.source, block.data(), block.size(), at);
    if (length <= 0) {
      copied = length == 0 && sync_file(fd);
      break;
    }
    copied = write_descriptor(fd, block.data(), static_cast<size_t>(length));
  }
  close_descriptor(fd);
  if (!copied || !move_name(directory, copy.c_str(), job.source_name.c_str())) {
    Failure failure =
        copied || !remove_name(directory, copy.c_str())
            ? holds_what_was_at(job, copy, job.source_name)
            : failed_system(job.source_path);
    finish_older(job);
    return failure;
  }
  if (!sync_directory(directory)) {
    // The copy has the source's name, but may not keep it: the output
    // stays beside it.
    Failure failure = failed_system(job.shared->directory.name);
    finish_older(job);
    return failure;
  }
  job.stage = Stage::kPutBack;
  return failed_file(job.source_path, "changed while it was read");
}

}  // namespace

unsigned output_mode(const FileInfo& source, const FileInfo& replaced,
                     unsigned mask) {
  constexpr unsigned kDefaultMode = 0666;  // what fopen and zlib create with
  unsigned mode =
      kDefaultMode & ~mask & (source.known ? source.mode : kOwnerOnly);
  if (replaced.kind == FileKind::kRegular) mode &= replaced.mode;
  return mode;
}

void start_replacement(Replacement& job, const char* arg, bool compressing,
                       FileNames names) {
  job = Replacement{};
  job.arg = arg;
  job.compressing = compressing;
  job.source_path = std::move(names.source);
  job.output_path = std::move(names.output);
  // Both names differ only in the suffix, so they share the directory.
  Directory found;
  split_path(job.output_path, found, job.output_name);
  split_path(job.source_path, found, job.source_name);
  job.directory_name = std::move(found.name);
}

Failure directory_failed(const Replacement& job, int error) {
  const FileInfo source = describe_path(job.source_path.c_str(), true);
  if (!source.known || source.kind == FileKind::kMissing) {
    return source_failed(job);
  }
  // A device in a space of names that is no directory (\\.\NUL on
  // Windows) is a source like any other that is not a file.
  if (job.source_name.empty() || source.kind == FileKind::kOther) {
    return failed_not_regular(job.source_path);
  }
  return failed_system(job.directory_name, error);
}

namespace {

// True when another process holds the lock of what has the output's name;
// errno is as it was, for the report of a missing source.
bool output_locked_elsewhere(const Replacement& job) {
  const int error = errno;
  const int fd =
      open_for_reading(directory_of(job), job.output_name.c_str(), false);
  const bool held = fd >= 0 && !try_lock(fd);
  if (fd >= 0) close_descriptor(fd);
  errno = error;
  return held;
}

}  // namespace

Claim open_source(Replacement& job) {
  const Directory& directory = directory_of(job);
  const char* name = job.source_name.c_str();
  // Looked at before it is opened: opening a device can have effects of
  // its own. The open itself neither waits for a FIFO's writer nor takes a
  // terminal, should one be swapped in.
  const FileInfo found = describe_name(directory, name, true);
  if (!found.known || found.kind == FileKind::kMissing) {
    // Where names can't change at once (FAT), the name is empty for an
    // instant while another run replaces the older file there, or looks at
    // the source it is about to delete; that run then holds the lock of the
    // pair's other name. This run waits for it as for a lock, and looks
    // again: as a run after it would, it then finds the file, or its
    // absence.
    if (found.known && output_locked_elsewhere(job)) {
      job.output_locked = true;
      return Claim::kWait;
    }
    return fail(job, source_failed(job));
  }
  if (found.kind != FileKind::kRegular) {
    return fail(job, failed_not_regular(job.source_path));
  }
  job.source = open_for_reading(directory, name, true);
  if (job.source < 0) return fail(job, source_failed(job));
  job.source_info = describe_descriptor(job.source);
  // A source of unknown identity could be the output under another name.
  if (!job.source_info.known) {
    return fail(job, failed_same_file(job.output_path, job.source_path));
  }
  if (job.source_info.kind != FileKind::kRegular) {
    return fail(job, failed_not_regular(job.source_path));
  }
  return Claim::kMade;
}

// Two runs at once on one file come out as one after the other: the
// second waits here until the first has finished it.
Claim lock_source(Replacement& job) {
  return try_lock(job.source) ? Claim::kMade : Claim::kWait;
}

Claim look_at_output_name(Replacement& job) {
  const Directory& directory = directory_of(job);
  const char* name = job.output_name.c_str();
  // What has the name is what an undo gives it back, what limits the new
  // output's bits, and, if it is the source itself, a run to refuse.
  job.replaced = describe_name(directory, name, false);
  if (!job.replaced.known || same_file(job.replaced, job.source_info) ||
      (job.replaced.kind == FileKind::kLink &&
       same_file(describe_name(directory, name, true), job.source_info))) {
    return fail(job, failed_same_file(job.output_path, job.source_path));
  }
  // Any other link, a dangling one or a loop too, is just a name to
  // replace: nothing is ever written through it.
  if (job.replaced.kind == FileKind::kDirectory || name[0] == '\0') {
    errno = EISDIR;
    return fail(job, output_failed(job));
  }
  return Claim::kMade;
}

Claim lock_older_output(Replacement& job, bool alone) {
  if (job.replaced.kind != FileKind::kRegular) return Claim::kMade;
  const Directory& directory = directory_of(job);
  const char* name = job.output_name.c_str();
  // Opened for its lock without following a link that may have been put in
  // its place since. A file that can't be opened for reading can't be
  // locked either, and no run of this user's can be reading it; short of
  // descriptors beside other files, the batch looks again alone.
  job.replaced_fd = open_for_reading(directory, name, false);
  if (job.replaced_fd < 0) {
    return !alone && out_of_descriptors(errno) ? fail(job, output_failed(job))
                                               : Claim::kMade;
  }
  if (!same_file(describe_descriptor(job.replaced_fd), job.replaced)) {
    return Claim::kAgain;
  }
  if (!try_lock(job.replaced_fd)) {
    job.output_locked = true;
    return Claim::kWait;
  }
  // Looked at again under the lock: another run may have put its output
  // there meanwhile.
  const FileInfo locked = describe_name(directory, name, false);
  if (!locked.known) return fail(job, failed_system(job.output_path));
  return same_file(locked, job.replaced) ? Claim::kMade : Claim::kAgain;
}

Claim create_output(Replacement& job, bool alone, unsigned mask) {
  const Directory& directory = directory_of(job);
  const unsigned mode = output_mode(job.source_info, job.replaced, mask);
  for (;;) {
    job.temporary = temporary_name();
    job.output =
        create_private(directory, job.temporary.c_str(), job.source, mode);
    if (job.output >= 0) break;
    const int error = errno;
    if (error == EEXIST) continue;
    // Alone and still short of descriptors: the older output's lock is the
    // one hold that a job can do without.
    if (alone && out_of_descriptors(error) && job.replaced_fd >= 0) {
      close_if_open(job.replaced_fd);
      continue;
    }
    errno = error;
    return fail(job, output_failed(job));
  }
  // From here the temporary file is the job's to remove.
  job.stage = Stage::kClaimed;
  // Its identity, for the look before the source is deleted; its owner and
  // group, which the readying compares with the source's; and its time,
  // the file system's clock as reading is about to begin.
  job.output_info = describe_descriptor(job.output);
  // Locked, so that another run that finds it at the output's name once it
  // is placed waits until this one has finished the file.
  if (!job.output_info.known || !try_lock(job.output)) {
    return fail(job, output_failed(job));
  }
  // The source's name is looked at once its lock is held: another run may
  // have replaced the file meanwhile. Its size and time as read are taken
  // here, after the new output's time.
  Claim looked = look_again_at_source(job);
  if (looked == Claim::kMade) looked = wait_for_clock(job);
  if (looked != Claim::kMade) return looked;
  if (!ready_file(directory, job.output, job.output_info, job.source,
                  job.source_info, mode)) {
    return fail(job, output_failed(job));
  }
  // zlib gets a copy of the checked descriptor, never the name; the job's
  // own stays open for the locks and the sync.
  for (;;) {
    job.zlib_fd = copy_descriptor(job.compressing ? job.output : job.source);
    if (job.zlib_fd >= 0) return Claim::kMade;
    if (!alone || !out_of_descriptors(errno) || job.replaced_fd < 0) {
      return fail(job, output_failed(job));
    }
    close_if_open(job.replaced_fd);
  }
}

Failure write_output(Replacement& job, const char* mode) {
  Transfer moved;
  if (job.compressing) {
    gzFile out = gzdopen(job.zlib_fd, mode);
    if (out == nullptr) return failed_gzopen(job.output_path);
    job.zlib_fd = -1;  // zlib's now, and closed by it
    moved = compress_descriptor(
        job.source, job.source_info.size, out, job.output_path.c_str(),
        job.compare_content ? &job.content_crc : nullptr);
  } else {
    // zlib reads the gzip data itself: its CRC is taken beforehand, and a
    // write during the read shows as a difference at the deletion.
    if (job.compare_content &&
        !content_crc(job.source, job.source_info.size, job.content_crc)) {
      return failed_system("fread");
    }
    gzFile in = gzdopen(job.zlib_fd, "rb");
    if (in == nullptr) return failed_gzopen(job.source_path);
    job.zlib_fd = -1;
    moved = decompress_to_descriptor(in, job.output, job.source_path.c_str());
  }
  if (moved.failure) return moved.failure;
  // Its writeback starts now, so that the sync later finds most of it on
  // the disk already.
  start_writeback(directory_of(job), job.output);
  job.bytes = moved.bytes;
  job.stage = Stage::kWritten;
  return {};
}

Failure make_durable(Replacement& job) {
  // Some write errors are only ever reported by the sync.
  if (!sync_file(job.output)) return failed_system(job.output_path);
  job.stage = Stage::kDurable;
  return {};
}

namespace {

// The new output can't take the output's name (errno says why). What had
// the name is given back, and the temporary file removed, here rather than
// by the undo, so that the report can name what is left: where a directory
// lets files be made but not renamed or removed (append-only), the
// temporary file.
Failure give_up_placing(Replacement& job) {
  const int error = errno;
  const Directory& directory = directory_of(job);
  if (job.older_waits &&
      !move_name(directory, job.older.c_str(), job.output_name.c_str())) {
    tell(holds_what_was_at(job, job.older, job.output_name));
  }
  job.older_waits = false;
  release(job);
  job.stage = Stage::kUndone;
  if (!remove_name(directory, job.temporary.c_str())) {
    return failed_system(path_of(job, job.temporary));
  }
  errno = error;
  return output_failed(job);
}

}  // namespace

// What has the output's name changes place with the new output, at once,
// and waits under the temporary name, or under a second name where the
// file system can't exchange names. A name that was empty at the claim is
// taken only if it still is, so that a file another program has put there
// since is never lost.
Failure place(Replacement& job) {
  const Directory& directory = directory_of(job);
  const char* temporary = job.temporary.c_str();
  const char* output = job.output_name.c_str();
  if (job.replaced.kind != FileKind::kMissing) {
    if (exchange_names(directory, temporary, output)) {
      job.older_waits = true;
      job.older = job.temporary;
      job.stage = Stage::kPlaced;
      return {};
    }
    // Where the file system can't exchange names (rather than refusing
    // this change), the older output gets a second name, and the new
    // output takes its name in one move: the name never holds nothing, so
    // another run that comes at that instant finds a file there, and its
    // lock. (A read-only file can't be replaced on every system.)
    const bool cannot_exchange =
        errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
    std::string aside = temporary_name();
    if (cannot_exchange && job.replaced.kind == FileKind::kRegular &&
        (job.replaced.mode & 0222) != 0 &&
        link_name(directory, output, aside.c_str())) {
      if (replace_name(directory, temporary, output, job.replaced_fd)) {
        job.older_waits = true;
        job.older = std::move(aside);
        job.stage = Stage::kPlaced;
        return {};
      }
      // Refused (on a system that replaces no file another program holds
      // open): the second name goes, and the moves below are tried.
      if (!remove_name(directory, aside.c_str())) {
        tell(holds_what_was_at(job, aside, job.output_name));
        return give_up_placing(job);
      }
      aside = temporary_name();
    }
    // Where the file system has no second names (FAT), the older output is
    // moved aside first: for an instant the name is empty.
    if (move_aside(directory, output, aside.c_str())) {
      job.older_waits = true;
      job.older = std::move(aside);
    } else if (errno != ENOENT) {
      return give_up_placing(job);
    }
  }
  if (move_name(directory, temporary, output)) {
    job.stage = Stage::kPlaced;
    return {};
  }
  return give_up_placing(job);
}

// The output must still be at its name: removed or replaced before its
// entry was safe, the source is all the user may have. The source's name is
// first moved aside, at once, and looked at there, so that no other file
// can take its place between the look and the deletion; a file that is not
// the one read, or not as it was, goes back. A deletion that fails puts the
// source back too, and is no failure. Then what had the output's name goes.
Failure delete_source(Replacement& job) {
  const Directory& directory = directory_of(job);
  const FileInfo at_output =
      describe_name(directory, job.output_name.c_str(), false);
  if (!at_output.known) return failed_system(job.output_path);
  if (!same_file(at_output, job.output_info)) {
    return failed_file(job.output_path, "changed while it was written");
  }
  const char* name = job.source_name.c_str();
  // Where renames keep a file's time, the look once the name is moved
  // aside (below) sees all a look before the move would, time and all: it
  // is the only one. (FAT through FUSE gives a renamed file a new time:
  // there the time is looked at before the move, the size again after it,
  // and the content is compared once the name is gone.)
  FileInfo found;
  if (!job.shared->times_kept) {
    found = describe_name(directory, name, true);
    if (!found.known) return failed_system(job.source_path);
    if (!is_source_as_read(job, found)) {
      return failed_file(job.source_path, "changed while it was read");
    }
  }
  // Looked at once moved aside, so that a write in place in the instant
  // before the move shows.
  const std::string aside = temporary_name();
  if (!move_aside(directory, name, aside.c_str())) {
    // Gone from its name: another program moved or deleted it.
    if (errno == ENOENT) {
      return failed_file(job.source_path, "changed while it was read");
    }
    // Not deleted, and where it was: both files stay.
    return finish_older(job);
  }
  const FileInfo moved = describe_name(directory, aside.c_str(), true);
  const bool same = job.shared->times_kept ? is_source_as_read(job, moved)
                                           : same_file(moved, job.source_info) &&
                                                 moved.size == job.source_info.size;
  if (same && remove_unheld(directory, aside.c_str(), job.source)) {
    job.stage = Stage::kSourceGone;
    // Where the system needed the run's own descriptor closed for the
    // deletion, no writer can have written after the name went.
    if (job.source < 0) return finish_older(job);
    return put_back_written(job, moved);
  }
  const int error = errno;
  if (!move_name(directory, aside.c_str(), name)) {
    // Yet another file has the name now: the one moved aside can't go
    // back, and is named so that the user can find it.
    return holds_what_was_at(job, aside, job.source_name);
  }
  errno = error;
  if (!moved.known) return failed_system(job.source_path);
  if (!same) return failed_file(job.source_path, "changed while it was read");
  // Not deleted (another program holds it), and back where it was: both
  // files stay.
  return finish_older(job);
}

void let_go(Replacement& job) { release(job); }

void undo(Replacement& job) {
  switch (job.stage) {
    case Stage::kNew:
      release(job);
      job.stage = Stage::kUndone;
      return;
    case Stage::kClaimed:
    case Stage::kWritten:
    case Stage::kDurable:
      close_if_open(job.zlib_fd);
      remove_name(directory_of(job), job.temporary.c_str());
      break;
    case Stage::kPlaced:
    case Stage::kEntryDurable:
    case Stage::kPutBack:
      close_if_open(job.zlib_fd);
      unplace(job);
      break;
    case Stage::kSourceGone:
      // The output is all there is now: it stays, and what had its name
      // goes, as for a finished file.
      if (const Failure left = finish_older(job)) tell(left);
      release(job);
      return;
    case Stage::kFinished:
      release(job);
      return;
    case Stage::kUndone:
      return;
  }
  release(job);
  job.stage = Stage::kUndone;
}

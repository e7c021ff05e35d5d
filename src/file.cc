// File mode: each file argument is replaced by its compressed or
// decompressed twin, and the source is deleted only once the twin is whole
// and on stable storage.
//
// Other users and other runs may share the directory, and a run may be
// killed or interrupted at any moment. So one protocol, the same on every
// system, replaces each file:
//
//   1. claim     the source must be a regular file, read through the
//                descriptor that was checked, and locked; a regular file at
//                the output's name is locked too; each name is looked at
//                again once its lock is held, so that two runs on the same
//                files come out as one after the other;
//   2. create    the new output under a temporary name, where no one but
//                its owner can open it;
//   3. ready     it gets its final owner, group, access list and bits;
//   4. write     the data goes into it, and its writeback starts;
//   5. durable   it is put on stable storage;
//   6. place     it takes the output's name at once, and the directory
//                entry is put on stable storage: the output's name only
//                ever holds a whole output. What had the name waits under
//                the temporary one, so that it can go back;
//   7. delete    the source goes, if its name still leads to the file that
//                was read and that file still holds what was read; then
//                what had the output's name goes.
//
// Until the source is gone, whatever ends the run (a failure, Ctrl-C, a
// kill) leaves the file as it was: the temporary file goes, and a placed
// output gives the name back to what had it. Only SIGKILL or a crash can
// leave a temporary file, which then holds nothing that is not still
// elsewhere. An interrupting signal is only noted when it comes; the run
// acts on it where no step is half done, so the undo never meets a name in
// the middle of a move.
//
// Syncing is what costs most for small files, and it costs least when many
// files are synced together. So steps 1 to 4 run file by file into a batch
// (at most kBatchFiles files, and no more than kBatchBytes of output not
// yet durable, since each holds its files open and locked), and steps 5 to
// 7 then run for the whole batch, step by step: every output synced, every
// one placed, each directory synced once, every source deleted. As the user,
// an interruption and other runs see it, the order stays that of one file
// after the other: when a file fails or the run is interrupted while a file
// is at work, every file before it is first finished (the report waits for
// that), and that file and those after it are left as they were. A run
// never waits for another while it holds anything: before it waits for a
// lock, it finishes its batch.
//
// The platform layer gives the mechanisms; the steps are all here.

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gzpress.h"

namespace {

constexpr std::string_view kSuffix = ".gz";
// How long, in brief pauses, a run waits for files that another process
// holds locked (or keeps moving) before it gives up: about five seconds.
constexpr int kLockPauses = 500;
// How long, in brief pauses, a run waits for a file system's clock to move
// past a source's time: longer than the coarsest granularity there is (two
// seconds, on FAT). A source dated further ahead than that is not waited
// for at all.
constexpr int kClockPauses = 300;
constexpr unsigned long long kClockAhead = 3000000000ULL;  // ns
// The most files in one batch, and the most output bytes a batch may hold
// that are not yet durable: enough to share the syncs among many small
// files, little enough that the locks of a batch are soon given up.
constexpr int kBatchFiles = 64;
constexpr unsigned long long kBatchBytes = 16ULL << 20;
// Descriptors a job holds at its most: its source, the older output, the
// new one and zlib's copy of one of them. The directory's is shared.
constexpr unsigned long kDescriptorsPerJob = 4;

// How far a job has come: steps 1 to 4 are done by the file function, the
// rest for the batch.
enum class Stage {
  kClaimed,
  kWritten,
  kDurable,
  kPlaced,
  kEntryDurable,
  kDone
};

// What a claim came to. Anything but kMade gives back all the job holds:
// kAgain starts the claim over (a name moved meanwhile); kAlone first
// finishes the batch, for the earlier files may be the cause (the maker of a
// missing source, the holder of descriptors), and alone the run sees what a
// run of this file by itself would; kWait finishes the batch too, then waits
// a moment for a lock that another process holds.
enum class Claim { kMade, kAgain, kAlone, kWait };

// One file argument while it is worked on: the directory that holds both of
// its files, their names in it, and the descriptors that hold them and
// their locks until the source is gone.
struct Job {
  const char* arg = nullptr;  // as the user wrote it
  std::string source_path;    // for reports
  std::string output_path;
  std::string source_name;  // in the directory
  std::string output_name;
  std::string temporary;  // the new output's name until it is placed
  std::string older;  // once placed: what had the output's name, until done
  FileInfo source_info;  // identity, and size and time as reading began
  FileInfo replaced;     // what had the output's name (not followed)
  FileInfo output_info;  // the new output's identity
  unsigned long long bytes = 0;  // written, not yet durable
  int directory = -1;            // in the batch's directories
  int source = -1;               // open for reading, locked
  int replaced_fd = -1;  // the file at the output name, locked, if opened
  int output = -1;       // the new output, locked
  int zlib_fd = -1;      // the copy of one of them that zlib is to own
  Stage stage = Stage::kClaimed;
  bool compressing = true;
  bool output_locked = false;  // the lock waited for is the older output's
  // Where the source's size and time can't show a write during the read (a
  // clock that could not be waited out, renames that don't keep times),
  // its content is compared before it goes: the CRC-32 of what was read.
  bool compare_content = false;
  unsigned long content_crc = 0;
};

// A directory of the batch, shared by its jobs by the name the user wrote,
// so that the same name leads to the same directory for the whole batch.
struct BatchDirectory {
  Directory directory;
  bool synced = false;  // its entries are durable since its last change
  int times_kept = 1;   // whether renames keep times there (asked at open)
};

// The batch: jobs [0, job_count) in the order of the arguments, and their
// directories. Made at the first file, so that filter mode makes none.
Job* batch = nullptr;
BatchDirectory* directories = nullptr;
int job_count = 0;
int directory_count = 0;
int batch_limit = 0;
unsigned long long batch_bytes = 0;  // output not yet durable
unsigned file_mask = 0;              // the creation mask, asked once
// The state of the names' generator; set at the first name. (No local
// statics: their guards would bring the C++ runtime's exception machinery
// into the program.)
unsigned long long name_state = 0;
// The job to which a failure belongs: the jobs before it are finished
// first. Between jobs it is the next one.
int at_work = 0;

// A name for a file of the run's own in the directory, unlikely to be taken
// and short enough for any file system; made anew at every call.
std::string temporary_name() {
  if (name_state == 0) name_state = process_seed() | 1;
  // xorshift64: enough to make names that no other run will pick.
  unsigned long long& state = name_state;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string name = ".gzpress-";
  for (int shift = 44; shift >= 0; shift -= 4) {
    name += kDigits[(state >> shift) & 0xf];
  }
  return name;
}

const Directory& directory_of(const Job& job) {
  return directories[job.directory].directory;
}

// The path of name in the job's directory, written as the user wrote the
// source's: for reports.
std::string path_of(const Job& job, const std::string& name) {
  const std::string_view source = job.source_path;
  return std::string(source.substr(0, source.size() - job.source_name.size())) +
         name;
}

// The source can't be had: reported as a source that can't be opened.
[[noreturn]] void source_failed(const Job& job) {
  if (job.compressing) fatal_system(job.arg);
  fatal_gzopen(job.source_path.c_str());
}

// The output can't be made: reported as an output that can't be opened;
// where descriptors ran out, as that.
[[noreturn]] void output_failed(const Job& job) {
  if (out_of_descriptors(errno)) fatal_system(job.output_path.c_str());
  if (job.compressing) fatal_gzopen(job.output_path.c_str());
  fatal_system(job.arg);
}

void close_if_open(int& fd) {
  if (fd >= 0) close_descriptor(fd);
  fd = -1;
}

// Removes the file at name in the job's directory if it is still the one
// described by file, without ever removing another: it is moved aside first,
// at once, and looked at there; another file goes back. True when it is
// gone, or was not there.
bool remove_if_same(const Job& job, const std::string& name,
                    const FileInfo& file) {
  const Directory& directory = directory_of(job);
  const std::string aside = temporary_name();
  if (!move_name(directory, name.c_str(), aside.c_str())) {
    return errno == ENOENT;
  }
  if (same_file(describe_name(directory, aside.c_str(), false), file)) {
    return remove_name(directory, aside.c_str());
  }
  if (!move_name(directory, aside.c_str(), name.c_str())) {
    note_file(path_of(job, aside).c_str(), "holds what was at",
              path_of(job, name).c_str());
  }
  return false;
}

// Gives the output's name back to what had it before the job was placed.
// Should another program have put a file of its own there meanwhile, that
// file keeps the name, and the older one goes, as it would have gone had
// that program come after the job: nothing another program made is lost.
void unplace(Job& job) {
  const Directory& directory = directory_of(job);
  const char* output = job.output_name.c_str();
  if (job.older.empty()) {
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
      note_file(path_of(job, job.older).c_str(), "holds what was at",
                job.output_path.c_str());
    }
  }
  job.older.clear();
}

void release(Job& job) {
  close_if_open(job.zlib_fd);
  close_if_open(job.output);
  close_if_open(job.replaced_fd);
  close_if_open(job.source);
}

// Takes back all that an unfinished job did, so that its files are as they
// were: the output's name as it was, no temporary file. Its source was
// never moved: the deletion puts it back itself before anything can end
// the run.
void undo(Job& job) {
  if (job.stage == Stage::kDone) return;
  close_if_open(job.zlib_fd);
  if (job.stage >= Stage::kPlaced) unplace(job);
  if (!job.temporary.empty()) {
    remove_name(directory_of(job), job.temporary.c_str());
  }
  release(job);
  job.stage = Stage::kDone;
}

// At the end of a run that failed or was interrupted, after the files
// before the one at work were finished.
void undo_pending() {
  for (int i = job_count - 1; i >= 0; --i) undo(batch[i]);
}

void finish_jobs(int end);

// True when info is a file that an unfinished job before this one holds:
// the same file named twice (or under two names), or the older file at one
// job's output name that is another's source.
bool held_by_earlier_job(int index, const FileInfo& info) {
  for (int i = 0; i < index; ++i) {
    const Job& earlier = batch[i];
    if (earlier.stage != Stage::kDone &&
        (same_file(info, earlier.source_info) ||
         same_file(info, earlier.replaced))) {
      return true;
    }
  }
  return false;
}

// The directory that holds both files, shared with earlier jobs of the
// batch that name it alike. When it can't be opened, and the source can't
// be reached either, that is the source's failure.
Claim claim_directory(Job& job, int index) {
  Directory found;
  // Both names differ only in the suffix, so they share the directory.
  split_path(job.output_path, found, job.output_name);
  split_path(job.source_path, found, job.source_name);
  // A path that ends in a separator names a directory.
  if (job.source_name.empty()) {
    if (index > 0) return Claim::kAlone;
    if (!describe_path(job.source_path.c_str(), true).known) {
      source_failed(job);
    }
    fatal_not_regular(job.source_path.c_str());
  }
  for (int d = 0; d < directory_count; ++d) {
    if (directories[d].directory.name == found.name) {
      job.directory = d;
      return Claim::kMade;
    }
  }
  BatchDirectory& slot = directories[directory_count];
  slot = BatchDirectory{};
  slot.directory.name = std::move(found.name);
  if (!open_directory(slot.directory)) {
    if (index > 0) return Claim::kAlone;
    const int error = errno;
    if (!describe_path(job.source_path.c_str(), true).known) {
      source_failed(job);
    }
    errno = error;
    fatal_system(slot.directory.name.c_str());
  }
  // Asked before any file there is read: where renames don't keep times,
  // the content of each source there is compared before it goes.
  slot.times_kept = renames_keep_times(slot.directory, temporary_name().c_str(),
                                       temporary_name().c_str())
                        ? 1
                        : 0;
  job.directory = directory_count++;
  return Claim::kMade;
}

// Opens and locks the source, a regular file (a symbolic link to one is
// fine).
Claim claim_source(Job& job, int index) {
  const Directory& directory = directory_of(job);
  const char* name = job.source_name.c_str();
  // Looked at before it is opened: opening a device can have effects of
  // its own. The open itself neither waits for a FIFO's writer nor takes a
  // terminal, should one be swapped in.
  const FileInfo found = describe_name(directory, name, true);
  if (!found.known || found.kind == FileKind::kMissing) {
    if (index > 0) return Claim::kAlone;
    source_failed(job);
  }
  if (found.kind != FileKind::kRegular) {
    if (index > 0) return Claim::kAlone;
    fatal_not_regular(job.source_path.c_str());
  }
  job.source = open_for_reading(directory, name, true);
  if (job.source < 0) {
    if (index > 0) return Claim::kAlone;
    source_failed(job);
  }
  job.source_info = describe_descriptor(job.source);
  // A source of unknown identity could be the output under another name.
  if (!job.source_info.known) {
    if (index > 0) return Claim::kAlone;
    fatal_same_file(job.output_path.c_str(), job.source_path.c_str());
  }
  if (job.source_info.kind != FileKind::kRegular) {
    if (index > 0) return Claim::kAlone;
    fatal_not_regular(job.source_path.c_str());
  }
  if (held_by_earlier_job(index, job.source_info)) return Claim::kAlone;
  return try_lock(job.source) ? Claim::kMade : Claim::kWait;
}

// Looks at what has the output's name, refuses the source itself there, and
// locks a regular file there, which is to be replaced.
Claim claim_output_name(Job& job, int index) {
  const Directory& directory = directory_of(job);
  const char* name = job.output_name.c_str();
  job.replaced = describe_name(directory, name, false);
  if (!job.replaced.known || same_file(job.replaced, job.source_info) ||
      (job.replaced.kind == FileKind::kLink &&
       same_file(describe_name(directory, name, true), job.source_info))) {
    if (index > 0) return Claim::kAlone;
    fatal_same_file(job.output_path.c_str(), job.source_path.c_str());
  }
  // Any other link, a dangling one or a loop too, is just a name to
  // replace: nothing is ever written through it.
  if (job.replaced.kind == FileKind::kDirectory || name[0] == '\0') {
    if (index > 0) return Claim::kAlone;
    errno = EISDIR;
    output_failed(job);
  }
  if (job.replaced.kind != FileKind::kRegular) return Claim::kMade;
  if (held_by_earlier_job(index, job.replaced)) return Claim::kAlone;
  // Opened for its lock without following a link that may have been put in
  // its place since. A file that can't be opened for reading can't be
  // locked either, and no run of this user's can be reading it.
  job.replaced_fd = open_for_reading(directory, name, false);
  if (job.replaced_fd < 0) {
    return index > 0 && out_of_descriptors(errno) ? Claim::kAlone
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
  if (!locked.known) fatal_system(job.output_path.c_str());
  return same_file(locked, job.replaced) ? Claim::kMade : Claim::kAgain;
}

// The source's name looked at again, as claimed: it must still lead to the
// file that was opened, whose size and time are then the ones as read.
Claim look_again_at_source(Job& job, int index) {
  const FileInfo named =
      describe_name(directory_of(job), job.source_name.c_str(), true);
  if (!named.known) {
    if (index > 0) return Claim::kAlone;
    source_failed(job);
  }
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
Claim wait_for_clock(Job& job, int index) {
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
      check_interruption();
      continue;
    }
    if (const Claim looked = look_again_at_source(job, index);
        looked != Claim::kMade) {
      return looked;
    }
  }
  if (directories[job.directory].times_kept == 0) job.compare_content = true;
  return Claim::kMade;
}

// Steps 2 and 3: the new output, private from its first moment, then with
// what it keeps from its source. Locked before it can have the output's
// name, so that no other run can take it up half written.
Claim create_output(Job& job, int index) {
  const Directory& directory = directory_of(job);
  const unsigned mode = output_mode(job.source_info, job.replaced, file_mask);
  for (;;) {
    job.temporary = temporary_name();
    job.output =
        create_private(directory, job.temporary.c_str(), job.source, mode);
    if (job.output >= 0) break;
    const int error = errno;
    job.temporary.clear();
    if (error == EEXIST) continue;
    if (index > 0) return Claim::kAlone;
    // Alone and still short of descriptors: the older output's lock is the
    // one hold that a job can do without.
    if (out_of_descriptors(error) && job.replaced_fd >= 0) {
      close_if_open(job.replaced_fd);
      continue;
    }
    errno = error;
    output_failed(job);
  }
  // Its identity, for the look before the source is deleted; its owner and
  // group, which the readying compares with the source's; and its time,
  // the file system's clock as reading is about to begin.
  job.output_info = describe_descriptor(job.output);
  if (!job.output_info.known || !try_lock(job.output)) {
    if (index > 0) return Claim::kAlone;
    output_failed(job);
  }
  // The source's name is looked at once its lock is held: another run may
  // have replaced the file meanwhile. Its size and time as read are taken
  // here, after the new output's time.
  Claim looked = look_again_at_source(job, index);
  if (looked == Claim::kMade) looked = wait_for_clock(job, index);
  if (looked != Claim::kMade) return looked;
  if (!ready_output(directory, job.output, job.output_info, job.source,
                    job.source_info, mode)) {
    if (index > 0) return Claim::kAlone;
    output_failed(job);
  }
  // zlib gets a copy of the checked descriptor, never the name; the job's
  // own stays open for the locks and the sync.
  for (;;) {
    job.zlib_fd = copy_descriptor(job.compressing ? job.output : job.source);
    if (job.zlib_fd >= 0) return Claim::kMade;
    const int error = errno;
    if (index > 0 && out_of_descriptors(error)) return Claim::kAlone;
    if (!out_of_descriptors(error) || job.replaced_fd < 0) {
      errno = error;
      output_failed(job);
    }
    close_if_open(job.replaced_fd);
  }
}

// Steps 1 to 3 for one job.
Claim claim(Job& job, int index) {
  Claim claimed = claim_directory(job, index);
  if (claimed == Claim::kMade) claimed = claim_source(job, index);
  if (claimed == Claim::kMade) claimed = claim_output_name(job, index);
  if (claimed == Claim::kMade) claimed = create_output(job, index);
  return claimed;
}

// Step 5.
void make_durable(Job& job) {
  // Some write errors are only ever reported by the sync.
  if (!sync_file(job.output)) fatal_system(job.output_path.c_str());
}

// Step 6, the move. What has the output's name changes place with the new
// output, at once, and waits under the temporary name; where the file
// system can't exchange names, it is moved aside first. A name that was
// empty at the claim is taken only if it still is, so that a file another
// program has put there since is never lost.
void place(Job& job) {
  const Directory& directory = directory_of(job);
  const char* temporary = job.temporary.c_str();
  const char* output = job.output_name.c_str();
  if (job.replaced.kind != FileKind::kMissing) {
    if (exchange_names(directory, temporary, output)) {
      job.stage = Stage::kPlaced;
      job.older = std::move(job.temporary);
      job.temporary.clear();
      return;
    }
    std::string aside = temporary_name();
    if (move_name(directory, output, aside.c_str())) {
      job.older = std::move(aside);
    } else if (errno != ENOENT) {
      output_failed(job);
    }
  }
  if (move_name(directory, temporary, output)) {
    job.stage = Stage::kPlaced;
    job.temporary.clear();
    return;
  }
  // Given back, and the temporary file removed, before the report, so that
  // it can name what is left: where a directory lets files be made but not
  // renamed or removed (append-only), the temporary file.
  const int error = errno;
  if (!job.older.empty() && !move_name(directory, job.older.c_str(), output)) {
    note_file(path_of(job, job.older).c_str(), "holds what was at",
              job.output_path.c_str());
  }
  job.older.clear();
  if (!remove_name(directory, temporary)) {
    fatal_system(path_of(job, job.temporary).c_str());
  }
  job.temporary.clear();
  errno = error;
  output_failed(job);
}

// True when found is the source and still holds what was read: a writer
// that appended to it, or wrote into it, since the run began to read it
// would lose what it wrote with the deletion.
bool is_source_as_read(const Job& job, const FileInfo& found) {
  return same_file(found, job.source_info) &&
         found.size == job.source_info.size &&
         found.modified == job.source_info.modified;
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

// After the source lost its name, a writer that had it open may still have
// written to it: then all it holds now is put back under its name, as a new
// file made as privately as an output, and the file has failed as one that
// changed while it was read, its output's name given back. Should that
// fail, the output stays: it is then all there is of what was read.
void put_back_written(Job& job, const FileInfo& seen) {
  const FileInfo now = describe_descriptor(job.source);
  if (!now.known) return;
  // Its time, where renames keep it (the file system may give a file that
  // loses its name a new one); its content, where the time can't show a
  // write.
  unsigned long crc = 0;
  const bool times_kept = directories[job.directory].times_kept != 0;
  if (now.size == seen.size &&
      (!times_kept || now.modified == seen.modified) &&
      (!job.compare_content || (content_crc(job.source, now.size, crc) &&
                                crc == job.content_crc))) {
    return;
  }
  const Directory& directory = directory_of(job);
  const std::string copy = temporary_name();
  const int fd = create_private(directory, copy.c_str(), job.source,
                                job.source_info.mode & 0777);
  // Any failure here leaves nothing to name, and the output in place.
  if (fd < 0) fatal_system(job.source_path.c_str());
  const FileInfo created = describe_descriptor(fd);
  std::array<char, kBlockSize> block;
  unsigned long long at = 0;
  bool copied = created.known &&
                ready_output(directory, fd, created, job.source,
                             job.source_info, job.source_info.mode & 0777);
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
    const int error = errno;
    if (copied || !remove_name(directory, copy.c_str())) {
      fatal_file(path_of(job, copy).c_str(), "holds what was at",
                 job.source_path.c_str());
    }
    errno = error;
    fatal_system(job.source_path.c_str());
  }
  sync_directory(directory);
  job.stage = Stage::kEntryDurable;  // the undo now gives the name back
  fatal_file(job.source_path.c_str(), "changed while it was read");
}

// Step 7. The output must still be at its name: removed or replaced before
// its entry was safe, the source is all the user may have. The source's
// name is first moved aside, at once, and looked at there, so that no other
// file can take its place between the look and the deletion; a file that
// is not the one read, or not as it was, goes back. A deletion that fails
// puts the source back too, and is no failure. Then what had the output's
// name goes.
void delete_source(Job& job) {
  const Directory& directory = directory_of(job);
  const FileInfo at_output =
      describe_name(directory, job.output_name.c_str(), false);
  if (!at_output.known) fatal_system(job.output_path.c_str());
  if (!same_file(at_output, job.output_info)) {
    fatal_file(job.output_path.c_str(), "changed while it was written");
  }
  const char* name = job.source_name.c_str();
  const FileInfo found = describe_name(directory, name, true);
  if (!found.known) fatal_system(job.source_path.c_str());
  if (!is_source_as_read(job, found)) {
    fatal_file(job.source_path.c_str(), "changed while it was read");
  }
  // Looked at again once moved aside, time and all, where the file system
  // keeps a file's time when it is renamed: a write in place in the instant
  // before the move shows only there. (FAT through FUSE gives a renamed
  // file a new time: there the size is looked at again, and the content is
  // compared once the name is gone.)
  const BatchDirectory& batch_directory = directories[job.directory];
  const std::string aside = temporary_name();
  if (move_name(directory, name, aside.c_str())) {
    const FileInfo moved = describe_name(directory, aside.c_str(), true);
    const bool same =
        same_file(moved, job.source_info) &&
        moved.size == job.source_info.size &&
        (batch_directory.times_kept == 0 || moved.modified == found.modified);
    if (same && remove_unheld(directory, aside.c_str(), job.source)) {
      job.stage = Stage::kDone;  // the output is all there is now
      if (job.source >= 0) put_back_written(job, moved);
    } else {
      const int error = errno;
      if (!move_name(directory, aside.c_str(), name)) {
        // Yet another file has the name now: the one moved aside can't go
        // back, and is named so that the user can find it.
        fatal_file(path_of(job, aside).c_str(), "holds what was at",
                   job.source_path.c_str());
      }
      errno = error;
      if (!moved.known) fatal_system(job.source_path.c_str());
      if (!same) {
        fatal_file(job.source_path.c_str(), "changed while it was read");
      }
      // Not deleted, and back where it was: both files stay.
    }
  }
  job.stage = Stage::kDone;
  release(job);
  if (!job.older.empty() && !remove_name(directory, job.older.c_str())) {
    fatal_file(path_of(job, job.older).c_str(), "holds what was at",
               job.output_path.c_str());
  }
}

// Steps 5 to 7 for every unfinished job before end, step by step across
// the jobs, so that the syncs of many files overlap. Each directory is
// synced once for all the jobs placed in it. A failure at a job finishes
// the jobs before it (through the failure hook) and undoes the rest; an
// interruption at a job does the same.
void finish_jobs(int end) {
  const int before = at_work;
  for (int i = 0; i < end; ++i) {
    at_work = i;
    check_interruption();
    if (batch[i].stage < Stage::kDurable) {
      make_durable(batch[i]);
      batch[i].stage = Stage::kDurable;
    }
  }
  for (int i = 0; i < end; ++i) {
    at_work = i;
    check_interruption();
    if (batch[i].stage < Stage::kPlaced) {
      directories[batch[i].directory].synced = false;
      place(batch[i]);
    }
  }
  for (int i = 0; i < end; ++i) {
    at_work = i;
    check_interruption();
    Job& job = batch[i];
    BatchDirectory& directory = directories[job.directory];
    if (job.stage < Stage::kEntryDurable) {
      if (!directory.synced && !sync_directory(directory.directory)) {
        fatal_system(directory.directory.name.c_str());
      }
      directory.synced = true;
      job.stage = Stage::kEntryDurable;
    }
  }
  for (int i = 0; i < end; ++i) {
    at_work = i;
    check_interruption();
    if (batch[i].stage < Stage::kDone) {
      delete_source(batch[i]);
      batch_bytes -= batch[i].bytes;
    }
  }
  at_work = before;
}

// Called by the report of any failure before it is written, and by an
// interruption: every job before the one at work is finished first, as it
// would have been had each file been done alone.
void finish_before_failure() {
  if (at_work > 0) finish_jobs(std::min(at_work, job_count));
}

// Finishes the whole batch and starts a new one.
void finish_batch() {
  finish_jobs(job_count);
  for (int d = 0; d < directory_count; ++d) {
    close_directory(directories[d].directory);
  }
  directory_count = 0;
  job_count = 0;
  batch_bytes = 0;
  at_work = 0;
}

// Before the first file: the batch, which holds no more files than the
// descriptors allow, and what ends the run early.
void prepare_file_mode() {
  if (batch != nullptr) return;
  const unsigned long allowed = open_files_allowed();
  batch_limit = static_cast<int>(std::clamp<unsigned long>(
      allowed > 16 ? (allowed - 16) / kDescriptorsPerJob : 1, 1, kBatchFiles));
  batch = new Job[kBatchFiles];
  directories = new BatchDirectory[kBatchFiles];
  // Asked once: the mask is the process's, and asking sets it twice.
  file_mask = creation_mask();
  failure_hook = finish_before_failure;
  undo_hook = undo_pending;
  keep_freed_memory();
}

// A new job at the end of the batch, claimed, its output created and ready.
Job& begin_job(const char* arg, bool compressing,
               const std::string& source_path, const std::string& output_path) {
  prepare_file_mode();
  int pauses_left = kLockPauses;
  for (;;) {
    // An interruption before the job begins finishes the batch.
    at_work = job_count;
    check_interruption();
    if (job_count >= batch_limit || batch_bytes >= kBatchBytes) finish_batch();
    const int index = job_count;
    Job& job = batch[index];
    job = Job{};
    job.arg = arg;
    job.compressing = compressing;
    job.source_path = source_path;
    job.output_path = output_path;
    job_count = index + 1;
    at_work = index;
    const Claim claimed = claim(job, index);
    if (claimed == Claim::kMade) return job;
    // What it waits for is said only once the time for waiting is up.
    const std::string waited_for =
        job.output_locked ? job.output_path : job.source_path;
    undo(job);
    job_count = index;
    if (claimed != Claim::kAgain) finish_batch();
    if (claimed == Claim::kAlone) continue;
    if (pauses_left-- <= 0) {
      if (claimed == Claim::kWait) {
        fatal_file(waited_for.c_str(), "is locked by another process");
      }
      fatal_file(source_path.c_str(), "changed while it was read");
    }
    if (claimed == Claim::kWait) pause_briefly();
  }
}

// Step 4 done: the output is whole and closed. Its writeback starts now,
// so that the sync later finds most of it on the disk already. What it
// moved counts toward what the batch holds that is not yet durable.
void written(Job& job, unsigned long long bytes) {
  start_writeback(directory_of(job), job.output);
  job.bytes = bytes;
  batch_bytes += bytes;
  job.stage = Stage::kWritten;
  at_work = job_count;
}

// The names of both files of one file argument.
std::pair<std::string, std::string> source_and_output(std::string_view arg,
                                                      bool decompress) {
  if (!decompress) return {std::string(arg), compressed_name(arg)};
  DecompressNames names = decompress_names(arg);
  return {std::move(names.gzip), std::move(names.plain)};
}

}  // namespace

std::string compressed_name(std::string_view plain) {
  std::string name(plain);
  name += kSuffix;
  return name;
}

DecompressNames decompress_names(std::string_view arg) {
  if (arg.size() > kSuffix.size() && arg.ends_with(kSuffix)) {
    return {std::string(arg),
            std::string(arg.substr(0, arg.size() - kSuffix.size()))};
  }
  return {compressed_name(arg), std::string(arg)};
}

unsigned output_mode(const FileInfo& source, const FileInfo& replaced,
                     unsigned mask) {
  constexpr unsigned kDefaultMode = 0666;  // what fopen and zlib create with
  constexpr unsigned kOwnerOnly = 0600;
  unsigned mode =
      kDefaultMode & ~mask & (source.known ? source.mode : kOwnerOnly);
  if (replaced.kind == FileKind::kRegular) mode &= replaced.mode;
  return mode;
}

void check_file_arguments(int count, char* const files[], bool decompress) {
  if (count < 2) return;
  std::vector<std::string> sources;
  std::vector<std::string> outputs;
  // Only an output that is already there, a regular file, can be what a
  // later argument reads.
  std::vector<FileInfo> existing(static_cast<size_t>(count));
  bool any = false;
  for (int i = 0; i < count; ++i) {
    auto [source, output] = source_and_output(files[i], decompress);
    const FileInfo found = describe_path(output.c_str(), false);
    if (found.known && found.kind == FileKind::kRegular) {
      existing[static_cast<size_t>(i)] = found;
      any = true;
    }
    sources.push_back(std::move(source));
    outputs.push_back(std::move(output));
  }
  if (!any) return;
  // Every argument that reads each file, by file.
  std::multimap<std::pair<unsigned long long, unsigned long long>, int> by_file;
  for (int i = 0; i < count; ++i) {
    const FileInfo found =
        describe_path(sources[static_cast<size_t>(i)].c_str(), true);
    if (found.known && found.kind == FileKind::kRegular) {
      by_file.insert({{found.device, found.inode}, i});
    }
  }
  // A later argument that reads the very entry an earlier one replaces,
  // itself or through a symbolic link, would read the new output; one that
  // reads the same file under another name (a hard link) reads it intact,
  // as the replacement only takes that name.
  for (int i = 0; i < count; ++i) {
    const FileInfo& found = existing[static_cast<size_t>(i)];
    if (!found.known) continue;
    const auto [first, last] = by_file.equal_range({found.device, found.inode});
    for (auto it = first; it != last; ++it) {
      const auto later = static_cast<size_t>(it->second);
      if (it->second <= i) continue;
      const std::string entry =
          entry_of(outputs[static_cast<size_t>(i)].c_str(), false);
      if (entry.empty() || entry == entry_of(sources[later].c_str(), true)) {
        fatal_overwritten_early(sources[later].c_str());
      }
    }
  }
}

void compress_file(const char* file, const char* mode) {
  Job& job = begin_job(file, true, file, compressed_name(file));
  gzFile out = gzdopen(job.zlib_fd, mode);
  if (out == nullptr) fatal_gzopen(job.output_path.c_str());
  job.zlib_fd = -1;  // zlib's now, and closed by it
  written(job, compress_descriptor(
                   job.source, job.source_info.size, out,
                   job.output_path.c_str(),
                   job.compare_content ? &job.content_crc : nullptr));
}

void decompress_file(const char* arg) {
  const DecompressNames names = decompress_names(arg);
  Job& job = begin_job(arg, false, names.gzip, names.plain);
  // zlib reads the gzip data itself: its CRC is taken beforehand, and a
  // write during the read shows as a difference at the deletion.
  if (job.compare_content &&
      !content_crc(job.source, job.source_info.size, job.content_crc)) {
    fatal_system("fread");
  }
  gzFile in = gzdopen(job.zlib_fd, "rb");
  if (in == nullptr) fatal_gzopen(job.source_path.c_str());
  job.zlib_fd = -1;
  written(job,
          decompress_to_descriptor(in, job.output, job.source_path.c_str()));
}

void finish_files() {
  if (job_count > 0) finish_batch();
  // A signal that came as the last file was finished ends the run by it,
  // with everything done.
  check_interruption();
}

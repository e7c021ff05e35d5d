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
//                the output's name is locked too, so that two runs on the
//                same files come out as one after the other;
//   2. create    the new output under a temporary name, where no one but
//                its owner can open it;
//   3. ready     it gets its final owner, group, access list and bits;
//   4. write     the data goes into it, and its writeback starts;
//   5. durable   it is put on stable storage;
//   6. place     it is moved to the output's name at once, and the
//                directory entry is put on stable storage: the output's
//                name only ever holds a whole output;
//   7. delete    the source goes, if its name still leads to the file that
//                was read and that file still holds what was read.
//
// Until step 6 the output's name keeps what it had, and whatever ends the
// run (a failure, Ctrl-C, a kill) leaves the source as it was. A failure or
// an interrupting signal removes the temporary file and puts back a source
// that step 7 had moved aside; only SIGKILL or a crash can leave a
// temporary file, which then holds nothing that is not still elsewhere.
//
// Syncing is what costs most for small files, and it costs least when many
// files are synced together. So steps 1 to 4 run file by file into a batch
// (at most kBatchFiles files, and no more than kBatchBytes of output not
// yet durable, since each holds its files open and locked), and steps 5 to
// 7 then run for the whole batch, step by step: every output synced, every
// one placed, each directory synced once, every source deleted. As the user
// sees it, the order stays that of one file after the other: when a file
// fails, every file before it is first finished (the report waits for
// that), and the failing file and those after it keep their sources and
// leave their output names as they were.
//
// The platform layer gives the mechanisms; the steps are all here.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gzpress.h"

namespace {

constexpr std::string_view kSuffix = ".gz";
// How long, in brief pauses, a run waits for files that another process
// holds locked before it gives up on them: about five seconds.
constexpr int kLockPauses = 500;
// The most files in one batch, and the most output bytes a batch may hold
// that are not yet durable: enough to share the syncs among many small
// files, little enough that the locks of a batch are soon given up.
constexpr int kBatchFiles = 64;
constexpr unsigned long long kBatchBytes = 16ULL << 20;
// Descriptors a job may hold open: its source, the older output and the
// new one (the directory's is shared).
constexpr unsigned long kDescriptorsPerJob = 3;

// How far a job has come: steps 1 to 4 are done by the file function, the
// rest for the batch.
enum class Stage {
  kStarted,
  kWritten,
  kDurable,
  kPlaced,
  kEntryDurable,
  kDone
};

// One file argument while it is worked on: the directory that holds both of
// its files, their names in it, and the descriptors that hold them and
// their locks until the source is gone.
struct Job {
  const char* arg = nullptr;  // as the user wrote it
  // What an early end has to undo: the temporary file to remove, the
  // source's moved-aside name to move back. Read by the signal handlers.
  const char* volatile undo_temporary = nullptr;
  const char* volatile undo_aside = nullptr;
  std::string source_path;  // for reports
  std::string output_path;
  std::string source_name;  // in the directory
  std::string output_name;
  std::string temporary;  // the new output's name until it is placed
  std::string aside;      // the source's name while it is deleted
  Directory directory;
  FileInfo source_info;  // as it was when the run began to read it
  FileInfo replaced;     // what was at the output name (not followed)
  FileInfo output_info;
  int source = -1;       // open for reading, locked
  int replaced_fd = -1;  // the file at the output name, locked, if opened
  int output = -1;       // the new output, locked
  int pauses_left = kLockPauses;  // shared by every lock of the job
  Stage stage = Stage::kStarted;
  bool compressing = true;
  bool owns_directory = true;  // else an earlier job's, shared
};

// The batch: jobs [0, job_count) in the order of the arguments. Fixed
// places, so that the undo can read them at any moment.
Job batch[kBatchFiles];
volatile int job_count = 0;
int batch_limit = 0;     // set at the first file
unsigned file_mask = 0;  // the creation mask, asked once
// The state of the names' generator; set at the first name. (No local
// statics: their guards would bring the C++ runtime's exception machinery
// into the program.)
unsigned long long name_state = 0;
unsigned long long batch_bytes = 0;  // output not yet durable
// The job whose step is running, to which a failure belongs; -1 between.
int at_work = -1;

// Run at exit after a failure and by an interrupting signal: nothing here
// reports, allocates or looks at anything but the names.
void undo_pending() {
  for (int i = 0; i < job_count; ++i) {
    const Job& job = batch[i];
    if (const char* temporary = job.undo_temporary; temporary != nullptr) {
      remove_name(job.directory, temporary);
    }
    if (const char* aside = job.undo_aside; aside != nullptr) {
      move_name(job.directory, aside, job.source_name.c_str(), false);
    }
  }
}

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

// The output can't be made: reported as an output that can't be opened.
[[noreturn]] void output_failed(const Job& job) {
  if (job.compressing) fatal_gzopen(job.output_path.c_str());
  fatal_system(job.arg);
}

void close_if_open(int& fd) {
  if (fd >= 0) close_descriptor(fd);
  fd = -1;
}

void finish_jobs(int end);

// True when info is a file that an unfinished job before this one holds:
// the same file named twice (or under two names), or the older file at one
// job's output name that is another's source. That job must be finished
// first, as it would be done alone. (An unfinished job's new output is
// still under its temporary name, which no argument names.)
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

// Locks fd, waiting while another process holds it, for as long as the
// job's time for waiting lasts. Says whether it had to wait.
bool lock_in_time(Job& job, int fd, bool& waited) {
  for (waited = false;; waited = true) {
    if (try_lock(fd)) return true;
    if (job.pauses_left-- <= 0) return false;
    pause_briefly();
  }
}

// Opens the directory that holds both files, or shares the previous job's
// when it is the same. When it can't be opened, and the source can't be
// reached either, that is the source's failure.
void open_job_directory(Job& job, int index) {
  if (index > 0 && batch[index - 1].directory.fd >= 0 &&
      batch[index - 1].directory.name == job.directory.name) {
    job.directory.fd = batch[index - 1].directory.fd;
    job.owns_directory = false;
    return;
  }
  if (open_directory(job.directory)) return;
  const int error = errno;
  if (!describe_path(job.source_path.c_str()).known) source_failed(job);
  errno = error;
  fatal_system(job.directory.name.c_str());
}

// Opens and locks the source, a regular file (a symbolic link to one is
// fine). When the lock had to wait, makes sure that the name still leads to
// it: another run may have replaced it meanwhile. False when an earlier
// job holds the file: it has been finished, and the claim starts again.
bool claim_source(Job& job, int index) {
  for (;;) {
    // Looked at before it is opened: opening a device can have effects of
    // its own. The open itself neither waits for a FIFO's writer nor takes
    // a terminal, should one be swapped in.
    const FileInfo found =
        describe_name(job.directory, job.source_name.c_str(), true);
    if (!found.known || found.kind == FileKind::kMissing) source_failed(job);
    if (found.kind != FileKind::kRegular) {
      fatal_not_regular(job.source_path.c_str());
    }
    job.source = open_for_reading(job.directory, job.source_name.c_str(), true);
    if (job.source < 0) source_failed(job);
    job.source_info = describe_descriptor(job.source);
    // A source of unknown identity could be the output under another name.
    if (!job.source_info.known) {
      fatal_same_file(job.output_path.c_str(), job.source_path.c_str());
    }
    if (job.source_info.kind != FileKind::kRegular) {
      fatal_not_regular(job.source_path.c_str());
    }
    if (held_by_earlier_job(index, job.source_info)) {
      close_if_open(job.source);
      finish_jobs(index);
      return false;
    }
    bool waited = false;
    if (!lock_in_time(job, job.source, waited)) {
      fatal_file(job.source_path.c_str(), "is locked by another process");
    }
    // Its size and time as described before the lock: a write since then
    // counts as a change, which keeps the source.
    if (!waited ||
        same_file(describe_name(job.directory, job.source_name.c_str(), true),
                  job.source_info)) {
      return true;
    }
    close_if_open(job.source);
  }
}

// Looks at what has the output's name, refuses the source itself there, and
// locks a regular file there, which is to be replaced. False when another
// process holds it, or an earlier job: this run has then waited for it
// without holding anything, or finished that job, and must start again.
bool claim_output_name(Job& job, int index) {
  const char* name = job.output_name.c_str();
  job.replaced = describe_name(job.directory, name, false);
  if (!job.replaced.known || same_file(job.replaced, job.source_info)) {
    fatal_same_file(job.output_path.c_str(), job.source_path.c_str());
  }
  if (job.replaced.kind == FileKind::kLink &&
      same_file(describe_name(job.directory, name, true), job.source_info)) {
    fatal_same_file(job.output_path.c_str(), job.source_path.c_str());
  }
  // Any other link, a dangling one or a loop too, is just a name to
  // replace: nothing is ever written through it.
  if (job.replaced.kind == FileKind::kDirectory || name[0] == '\0') {
    errno = EISDIR;
    output_failed(job);
  }
  if (job.replaced.kind != FileKind::kRegular) return true;
  if (held_by_earlier_job(index, job.replaced)) {
    close_if_open(job.source);
    finish_jobs(index);
    return false;
  }
  // Opened for its lock without following a link that may have been put in
  // its place since. A file that can't be opened for reading can't be
  // locked either, and no run of this user's can be reading it.
  job.replaced_fd = open_for_reading(job.directory, name, false);
  if (job.replaced_fd < 0) return true;
  // Something else took the name since it was looked at: look again.
  if (!same_file(describe_descriptor(job.replaced_fd), job.replaced)) {
    close_if_open(job.replaced_fd);
    close_if_open(job.source);
    return false;
  }
  if (try_lock(job.replaced_fd)) return true;
  // Held: wait for it while holding nothing, so that a run that holds it
  // and waits for this one's source can go on.
  close_if_open(job.source);
  bool waited = false;
  const bool got = lock_in_time(job, job.replaced_fd, waited);
  close_if_open(job.replaced_fd);
  if (!got) {
    fatal_file(job.output_path.c_str(), "is locked by another process");
  }
  return false;
}

// Step 1: the directory, the source and the output's name.
void claim(Job& job, int index) {
  // Both names differ only in the suffix, so they share the directory.
  split_path(job.output_path, job.directory, job.output_name);
  split_path(job.source_path, job.directory, job.source_name);
  // A path that ends in a separator names a directory.
  if (job.source_name.empty()) {
    if (!describe_path(job.source_path.c_str()).known) source_failed(job);
    fatal_not_regular(job.source_path.c_str());
  }
  open_job_directory(job, index);
  while (!claim_source(job, index) || !claim_output_name(job, index)) {
  }
}

// Steps 2 and 3: the new output, private from its first moment, then with
// what it keeps from its source. Locked before it can have the output's
// name, so that no other run can take it up half written.
void create_output(Job& job) {
  const unsigned mode = output_mode(job.source_info, job.replaced, file_mask);
  for (;;) {
    job.temporary = temporary_name();
    job.undo_temporary = job.temporary.c_str();
    job.output =
        create_private(job.directory, job.temporary.c_str(), job.source, mode);
    if (job.output >= 0) break;
    job.undo_temporary = nullptr;
    if (errno != EEXIST) output_failed(job);
  }
  // Its identity, for the look before the source is deleted, and its owner
  // and group, which the readying compares with the source's.
  job.output_info = describe_descriptor(job.output);
  if (!job.output_info.known || !try_lock(job.output) ||
      !ready_output(job.output, job.output_info, job.source, job.source_info,
                    mode)) {
    output_failed(job);
  }
}

// Step 5.
void make_durable(Job& job) {
  // Some write errors are only ever reported by the sync.
  if (!sync_file(job.output)) fatal_system(job.output_path.c_str());
}

// Step 6, the move. The name is taken over only if it is still empty when
// it was so at the claim, so that a file another program has put there
// since is never lost.
void place(Job& job) {
  const bool replace = job.replaced.kind != FileKind::kMissing;
  // Where the system won't move a name over an open file, the older
  // output's hold, and its lock, go first.
  if (!replaces_open_files()) close_if_open(job.replaced_fd);
  if (move_name(job.directory, job.temporary.c_str(), job.output_name.c_str(),
                replace)) {
    job.undo_temporary = nullptr;
    return;
  }
  // Removed before the undo forgets it, so that no moment comes at which
  // an interruption would leave it.
  const int error = errno;
  const bool removed = remove_name(job.directory, job.temporary.c_str());
  job.undo_temporary = nullptr;
  errno = error;
  // Where a directory lets files be made but not renamed or removed
  // (append-only), the report names what is left.
  if (!removed) fatal_system(path_of(job, job.temporary).c_str());
  output_failed(job);
}

// Step 6, the entry made durable.
void make_entry_durable(Job& job) {
  if (!sync_directory(job.directory)) {
    fatal_system(job.directory.name.c_str());
  }
}

// True when found is the source and still holds what was read: a writer
// that appended to it, or wrote into it, since the run began to read it
// would lose what it wrote with the deletion.
bool is_source_as_read(const Job& job, const FileInfo& found) {
  return same_file(found, job.source_info) &&
         found.size == job.source_info.size &&
         found.modified == job.source_info.modified;
}

// Step 7. The output must still be at its name: removed or replaced before
// its entry was safe, the source is all the user may have. The source's
// name is first moved aside, at once, and looked at there, so that no other
// file can take its place between the look and the deletion; a file that
// is not the one read, or not as it was, goes back. A deletion that fails
// puts the source back too, and is no failure.
void delete_source(Job& job) {
  if (!same_file(describe_name(job.directory, job.output_name.c_str(), false),
                 job.output_info)) {
    fatal_file(job.output_path.c_str(), "changed while it was written");
  }
  const char* name = job.source_name.c_str();
  if (!is_source_as_read(job, describe_name(job.directory, name, true))) {
    fatal_file(job.source_path.c_str(), "changed while it was read");
  }
  job.aside = temporary_name();
  job.undo_aside = job.aside.c_str();
  if (!move_name(job.directory, name, job.aside.c_str(), false)) {
    job.undo_aside = nullptr;
    return;  // not deleted, and still where it was
  }
  // Only the size is looked at again: some file systems (FAT through
  // FUSE) give a file a new time when it is renamed.
  const FileInfo moved = describe_name(job.directory, job.aside.c_str(), true);
  const bool same =
      same_file(moved, job.source_info) && moved.size == job.source_info.size;
  // The run's own hold on the source goes first, so that only another
  // program's can keep it from going at once.
  close_if_open(job.source);
  if (same && remove_unheld(job.directory, job.aside.c_str())) {
    job.undo_aside = nullptr;
    return;
  }
  if (!move_name(job.directory, job.aside.c_str(), name, false)) {
    // Yet another file has the name now: the one moved aside can't go
    // back, and is named so that the user can find it.
    job.undo_aside = nullptr;
    fatal_file(path_of(job, job.aside).c_str(), "holds what was at",
               job.source_path.c_str());
  }
  job.undo_aside = nullptr;
  if (!same) fatal_file(job.source_path.c_str(), "changed while it was read");
}

void release(Job& job) {
  close_if_open(job.output);
  close_if_open(job.replaced_fd);
  close_if_open(job.source);
}

// Steps 5 to 7 for every unfinished job before end, step by step across
// the jobs, so that the syncs of many files overlap. Each directory entry
// is synced once for all the jobs that share the directory.
void finish_jobs(int end) {
  const int before = at_work;
  for (int i = 0; i < end; ++i) {
    at_work = i;
    if (batch[i].stage < Stage::kDurable) make_durable(batch[i]);
    batch[i].stage = std::max(batch[i].stage, Stage::kDurable);
  }
  for (int i = 0; i < end; ++i) {
    at_work = i;
    if (batch[i].stage < Stage::kPlaced) place(batch[i]);
    batch[i].stage = std::max(batch[i].stage, Stage::kPlaced);
  }
  int synced = -1;  // the descriptor of the directory synced last
  for (int i = 0; i < end; ++i) {
    at_work = i;
    Job& job = batch[i];
    if (job.stage < Stage::kEntryDurable &&
        (job.directory.fd < 0 || job.directory.fd != synced)) {
      make_entry_durable(job);
      synced = job.directory.fd;
    }
    job.stage = std::max(job.stage, Stage::kEntryDurable);
  }
  for (int i = 0; i < end; ++i) {
    at_work = i;
    if (batch[i].stage < Stage::kDone) {
      delete_source(batch[i]);
      release(batch[i]);
      batch_bytes -= batch[i].output_info.size;
    }
    batch[i].stage = Stage::kDone;
  }
  at_work = before;
}

// Called by the report of any failure before it is written: every job
// before the one that failed is finished first, as it would have been had
// each file been done alone. Should one of them fail, its report is the
// one written instead; the rest is undone at exit.
void finish_before_failure() {
  if (at_work > 0) finish_jobs(at_work);
}

// Finishes the whole batch and starts a new one.
void finish_batch() {
  finish_jobs(job_count);
  for (int i = 0; i < job_count; ++i) {
    if (batch[i].owns_directory) close_if_open(batch[i].directory.fd);
  }
  job_count = 0;
  batch_bytes = 0;
}

// Before the first file: whatever ends the run early undoes what is
// pending, and the batch holds no more files than the descriptors allow.
void prepare_file_mode() {
  if (batch_limit != 0) return;
  const unsigned long allowed = open_files_allowed();
  batch_limit = static_cast<int>(std::clamp<unsigned long>(
      allowed > 16 ? (allowed - 16) / kDescriptorsPerJob : 1, 1, kBatchFiles));
  // Asked once: the mask is the process's, and asking sets it twice.
  file_mask = creation_mask();
  std::atexit(undo_pending);
  on_interrupt(undo_pending);
  failure_hook = finish_before_failure;
  keep_freed_memory();
}

// A new job at the end of the batch, once the batch has room for it.
Job& next_job() {
  prepare_file_mode();
  if (job_count >= batch_limit || batch_bytes >= kBatchBytes) finish_batch();
  at_work = job_count;
  Job& job = batch[job_count];
  job = Job{};
  job_count = job_count + 1;
  return job;
}

// Step 4 done: the output is whole and closed. Its writeback starts now,
// so that the sync later finds most of it on the disk already.
void written(Job& job) {
  start_writeback(job.output);
  // Its size counts toward what the batch holds that is not yet durable.
  job.output_info.size = describe_descriptor(job.output).size;
  batch_bytes += job.output_info.size;
  job.stage = Stage::kWritten;
  at_work = -1;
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
  std::vector<std::string> outputs;
  std::vector<std::string> sources;
  // The last argument that reads each source, by name.
  std::map<std::string, int> by_name;
  for (int i = 0; i < count; ++i) {
    auto [source, output] = source_and_output(files[i], decompress);
    by_name[source] = i;
    sources.push_back(std::move(source));
    outputs.push_back(std::move(output));
  }
  // An output that is already there may also be a later source under
  // another name (./a.gz and a.gz): only then are the sources looked at.
  std::vector<FileInfo> existing(static_cast<size_t>(count));
  bool any = false;
  for (int i = 0; i < count; ++i) {
    const FileInfo found =
        describe_path(outputs[static_cast<size_t>(i)].c_str());
    if (found.known && found.kind == FileKind::kRegular) {
      existing[static_cast<size_t>(i)] = found;
      any = true;
    }
  }
  // The last argument that reads each source, by file.
  std::map<std::pair<unsigned long long, unsigned long long>, int> by_file;
  for (int i = 0; any && i < count; ++i) {
    const FileInfo found =
        describe_path(sources[static_cast<size_t>(i)].c_str());
    if (found.known && found.kind == FileKind::kRegular) {
      by_file[{found.device, found.inode}] = i;
    }
  }
  for (int i = 0; i < count; ++i) {
    int later = -1;
    if (auto it = by_name.find(outputs[static_cast<size_t>(i)]);
        it != by_name.end()) {
      later = it->second;
    }
    const FileInfo& found = existing[static_cast<size_t>(i)];
    if (auto it = by_file.find({found.device, found.inode});
        found.known && it != by_file.end() && it->second > later) {
      later = it->second;
    }
    if (later > i) {
      fatal_overwritten_early(sources[static_cast<size_t>(later)].c_str());
    }
  }
}

void compress_file(const char* file, const char* mode) {
  Job& job = next_job();
  const int index = at_work;
  job.arg = file;
  job.source_path = file;
  job.output_path = compressed_name(file);
  claim(job, index);
  create_output(job);
  // The copy loop closes its streams, and the job's descriptors stay open
  // for the locks and the sync: the streams are on copies of them.
  FILE* in = stream_on_copy(job.source, "rb");
  if (in == nullptr) fatal_system(file);
  // Read straight into the copy loop's block: a buffer of the stream's own
  // would only copy it, and cost a look at the file to size it.
  std::setvbuf(in, nullptr, _IONBF, 0);
  // zlib gets a copy of the checked descriptor, never the name.
  const int copy = copy_descriptor(job.output);
  gzFile out = copy < 0 ? nullptr : gzdopen(copy, mode);
  if (out == nullptr) fatal_gzopen(job.output_path.c_str());
  compress_stream(in, out, job.output_path.c_str());
  written(job);
}

void decompress_file(const char* arg) {
  Job& job = next_job();
  const int index = at_work;
  DecompressNames names = decompress_names(arg);
  job.compressing = false;
  job.arg = arg;
  job.source_path = std::move(names.gzip);
  job.output_path = std::move(names.plain);
  claim(job, index);
  create_output(job);
  const int copy = copy_descriptor(job.source);
  gzFile in = copy < 0 ? nullptr : gzdopen(copy, "rb");
  if (in == nullptr) fatal_gzopen(job.source_path.c_str());
  FILE* out = stream_on_copy(job.output, "wb");
  if (out == nullptr) fatal_system(arg);
  unbuffer_output(out);
  decompress_stream(in, out, job.source_path.c_str());
  written(job);
}

void finish_files() {
  if (job_count > 0) finish_batch();
}

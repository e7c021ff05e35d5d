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
//   4. write     the data goes into it;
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
// The platform layer gives the mechanisms; the steps are all here.

#include <cerrno>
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

// One file argument while it is worked on: the directory that holds both of
// its files, their names in it, and the descriptors that hold them and
// their locks until the source is gone.
struct Job {
  bool compressing = true;
  const char* arg = nullptr;          // as the user wrote it
  const char* source_path = nullptr;  // for reports
  const char* output_path = nullptr;
  Directory directory;
  std::string source_name;  // in the directory
  std::string output_name;
  std::string temporary;  // the new output's name until it is placed
  std::string aside;      // the source's name while it is deleted
  int source = -1;        // open for reading, locked
  FileInfo source_info;   // as it was when the run began to read it
  FileInfo replaced;      // what was at the output name (not followed)
  int replaced_fd = -1;   // that file, locked, when it could be opened
  int output = -1;        // the new output, locked
  FileInfo output_info;
  int pauses_left = kLockPauses;  // shared by every lock of the job
};

// What a run that ends early has to undo: the temporary file to remove, the
// source's moved-aside name to move back. Read by the signal handlers, so
// held as plain pointers to names that do not move while they are set.
struct Undo {
  const Directory* directory = nullptr;
  const char* volatile temporary = nullptr;
  const char* volatile aside = nullptr;
  const char* source = nullptr;
};
Undo pending;

// Run at exit after a failure and by an interrupting signal: nothing here
// reports, allocates or looks at anything but the names.
void undo_pending() {
  if (pending.directory == nullptr) return;
  if (const char* temporary = pending.temporary; temporary != nullptr) {
    remove_name(*pending.directory, temporary);
  }
  if (const char* aside = pending.aside; aside != nullptr) {
    move_name(*pending.directory, aside, pending.source, false);
  }
}

// A name for a file of the run's own in the directory, unlikely to be taken
// and short enough for any file system; made anew at every call.
std::string temporary_name() {
  static unsigned long long state = process_seed() | 1;
  // xorshift64: enough to make names that no other run will pick.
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
  fatal_gzopen(job.source_path);
}

// The output can't be made: reported as an output that can't be opened.
[[noreturn]] void output_failed(const Job& job) {
  if (job.compressing) fatal_gzopen(job.output_path);
  fatal_system(job.arg);
}

void close_if_open(int& fd) {
  if (fd >= 0) close_descriptor(fd);
  fd = -1;
}

// Locks fd, waiting while another process holds it, for as long as the
// job's time for waiting lasts.
bool lock_in_time(Job& job, int fd) {
  for (;;) {
    if (try_lock(fd)) return true;
    if (job.pauses_left-- <= 0) return false;
    pause_briefly();
  }
}

// Opens the directory that holds both files. When it can't be, and the
// source can't be reached either, that is the source's failure.
void open_job_directory(Job& job) {
  if (open_directory(job.directory)) return;
  const int error = errno;
  if (!describe_path(job.source_path).known) source_failed(job);
  errno = error;
  fatal_system(job.directory.name.c_str());
}

// Opens and locks the source, a regular file (a symbolic link to one is
// fine), and makes sure that its name still leads to it once the lock is
// held: another run may have replaced it while this one waited.
void claim_source(Job& job) {
  for (;;) {
    // Looked at before it is opened: opening a device can have effects of
    // its own. The open itself neither waits for a FIFO's writer nor takes
    // a terminal, should one be swapped in.
    const FileInfo found =
        describe_name(job.directory, job.source_name.c_str(), true);
    if (!found.known || found.kind == FileKind::kMissing) source_failed(job);
    if (found.kind != FileKind::kRegular) fatal_not_regular(job.source_path);
    job.source = open_for_reading(job.directory, job.source_name.c_str(), true);
    if (job.source < 0) source_failed(job);
    job.source_info = describe_descriptor(job.source);
    // A source of unknown identity could be the output under another name.
    if (!job.source_info.known) {
      fatal_same_file(job.output_path, job.source_path);
    }
    if (job.source_info.kind != FileKind::kRegular) {
      fatal_not_regular(job.source_path);
    }
    if (!lock_in_time(job, job.source)) {
      fatal_file(job.source_path, "is locked by another process");
    }
    // Its size and time as described before the lock: a write since then
    // counts as a change, which keeps the source.
    if (same_file(describe_name(job.directory, job.source_name.c_str(), true),
                  job.source_info)) {
      return;
    }
    close_if_open(job.source);
  }
}

// Looks at what has the output's name, refuses the source itself there, and
// locks a regular file there, which is to be replaced. False when another
// process holds it: this run has then waited for it without holding
// anything, and must start again.
bool claim_output_name(Job& job) {
  const char* name = job.output_name.c_str();
  job.replaced = describe_name(job.directory, name, false);
  if (!job.replaced.known || same_file(job.replaced, job.source_info)) {
    fatal_same_file(job.output_path, job.source_path);
  }
  if (job.replaced.kind == FileKind::kLink &&
      same_file(describe_name(job.directory, name, true), job.source_info)) {
    fatal_same_file(job.output_path, job.source_path);
  }
  // Any other link, a dangling one or a loop too, is just a name to
  // replace: nothing is ever written through it.
  if (job.replaced.kind == FileKind::kDirectory || name[0] == '\0') {
    errno = EISDIR;
    output_failed(job);
  }
  if (job.replaced.kind != FileKind::kRegular) return true;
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
  const bool got = lock_in_time(job, job.replaced_fd);
  close_if_open(job.replaced_fd);
  if (!got) fatal_file(job.output_path, "is locked by another process");
  return false;
}

// Step 1: the directory, the source and the output's name.
void claim(Job& job) {
  // Both names differ only in the suffix, so they share the directory.
  split_path(job.output_path, job.directory, job.output_name);
  split_path(job.source_path, job.directory, job.source_name);
  // A path that ends in a separator names a directory.
  if (job.source_name.empty()) {
    if (!describe_path(job.source_path).known) source_failed(job);
    fatal_not_regular(job.source_path);
  }
  open_job_directory(job);
  pending.directory = &job.directory;
  do {
    claim_source(job);
  } while (!claim_output_name(job));
}

// Steps 2 and 3: the new output, private from its first moment, then with
// what it keeps from its source. Locked before it can have the output's
// name, so that no other run can take it up half written.
void create_output(Job& job) {
  // Asked once: the mask is the process's, and asking sets it twice.
  static const unsigned mask = creation_mask();
  const unsigned mode = output_mode(job.source_info, job.replaced, mask);
  for (;;) {
    job.temporary = temporary_name();
    pending.temporary = job.temporary.c_str();
    job.output =
        create_private(job.directory, job.temporary.c_str(), job.source, mode);
    if (job.output >= 0) break;
    pending.temporary = nullptr;
    if (errno != EEXIST) output_failed(job);
  }
  job.output_info = describe_descriptor(job.output);
  if (!job.output_info.known || !try_lock(job.output) ||
      !ready_output(job.output, job.output_info, job.source, job.source_info,
                    mode)) {
    output_failed(job);
  }
}

// Steps 5 and 6, once the output is whole and closed. Some write errors are
// only ever reported by the sync. The name is taken over only if it is
// still empty when it was so at the claim, so that a file another program
// has put there since is never lost.
void make_durable_and_place(Job& job) {
  if (!sync_file(job.output)) fatal_system(job.output_path);
  const bool replace = job.replaced.kind != FileKind::kMissing;
  if (!move_name(job.directory, job.temporary.c_str(), job.output_name.c_str(),
                 replace)) {
    const int error = errno;
    if (!remove_name(job.directory, job.temporary.c_str())) {
      // Where a directory lets files be made but not renamed or removed
      // (append-only), the report names what is left.
      pending.temporary = nullptr;
      errno = error;
      fatal_system(path_of(job, job.temporary).c_str());
    }
    pending.temporary = nullptr;
    errno = error;
    output_failed(job);
  }
  pending.temporary = nullptr;
  if (!sync_directory(job.directory)) {
    fatal_system(job.directory.name.c_str());
  }
  // Removed or replaced before its entry was safe: the source is all the
  // user may have.
  if (!same_file(describe_name(job.directory, job.output_name.c_str(), false),
                 job.output_info)) {
    fatal_file(job.output_path, "changed while it was written");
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

// Step 7. The source's name is first moved aside, at once, and looked at
// there, so that no other file can take its place between the look and the
// deletion; a file that is not the one read, or not as it was, goes back.
// A deletion that fails puts the source back too, and is no failure.
void delete_source(Job& job) {
  const char* name = job.source_name.c_str();
  if (!is_source_as_read(job, describe_name(job.directory, name, true))) {
    fatal_file(job.source_path, "changed while it was read");
  }
  job.aside = temporary_name();
  pending.source = name;
  pending.aside = job.aside.c_str();
  if (!move_name(job.directory, name, job.aside.c_str(), false)) {
    pending.aside = nullptr;
    return;  // not deleted, and still where it was
  }
  // Only the size is looked at again: some file systems (FAT through
  // FUSE) give a file a new time when it is renamed.
  const FileInfo moved = describe_name(job.directory, job.aside.c_str(), true);
  const bool same =
      same_file(moved, job.source_info) && moved.size == job.source_info.size;
  if (same && remove_name(job.directory, job.aside.c_str())) {
    pending.aside = nullptr;
    return;
  }
  if (!move_name(job.directory, job.aside.c_str(), name, false)) {
    // Yet another file has the name now: the one moved aside can't go
    // back, and is named so that the user can find it.
    pending.aside = nullptr;
    fatal_file(path_of(job, job.aside).c_str(), "holds what was at",
               job.source_path);
  }
  pending.aside = nullptr;
  if (!same) fatal_file(job.source_path, "changed while it was read");
}

void release(Job& job) {
  close_if_open(job.output);
  close_if_open(job.replaced_fd);
  close_if_open(job.source);
  close_if_open(job.directory.fd);
  pending.directory = nullptr;
}

// Steps 5 to 7, and the end of the job.
void finish(Job& job) {
  make_durable_and_place(job);
  delete_source(job);
  release(job);
}

// Before the first file: whatever ends the run early undoes what is
// pending.
void prepare_undo() {
  static bool prepared = false;
  if (prepared) return;
  prepared = true;
  std::atexit(undo_pending);
  on_interrupt(undo_pending);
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
  // The last argument that reads each source, by name and by file.
  std::map<std::string, int> by_name;
  std::map<std::pair<unsigned long long, unsigned long long>, int> by_file;
  std::vector<std::string> outputs;
  std::vector<std::string> sources;
  for (int i = 0; i < count; ++i) {
    auto [source, output] = source_and_output(files[i], decompress);
    by_name[source] = i;
    const FileInfo found = describe_path(source.c_str());
    if (found.known && found.kind == FileKind::kRegular) {
      by_file[{found.device, found.inode}] = i;
    }
    sources.push_back(std::move(source));
    outputs.push_back(std::move(output));
  }
  for (int i = 0; i < count; ++i) {
    const std::string& output = outputs[static_cast<size_t>(i)];
    int later = -1;
    if (auto it = by_name.find(output); it != by_name.end()) later = it->second;
    const FileInfo found = describe_path(output.c_str());
    if (auto it = by_file.find({found.device, found.inode});
        found.known && found.kind == FileKind::kRegular &&
        it != by_file.end() && it->second > later) {
      later = it->second;
    }
    if (later > i) {
      fatal_overwritten_early(sources[static_cast<size_t>(later)].c_str());
    }
  }
}

void compress_file(const char* file, const char* mode) {
  prepare_undo();
  const std::string gzip_name = compressed_name(file);
  Job job;
  job.arg = job.source_path = file;
  job.output_path = gzip_name.c_str();
  claim(job);
  create_output(job);
  FILE* in = stream_on_copy(job.source, "rb");
  if (in == nullptr) fatal_system(file);
  // zlib gets a copy of the checked descriptor, never the name.
  const int copy = copy_descriptor(job.output);
  gzFile out = copy < 0 ? nullptr : gzdopen(copy, mode);
  if (out == nullptr) fatal_gzopen(gzip_name.c_str());
  compress_stream(in, out, gzip_name.c_str());
  finish(job);
}

void decompress_file(const char* arg) {
  prepare_undo();
  const DecompressNames names = decompress_names(arg);
  Job job;
  job.compressing = false;
  job.arg = arg;
  job.source_path = names.gzip.c_str();
  job.output_path = names.plain.c_str();
  claim(job);
  create_output(job);
  const int copy = copy_descriptor(job.source);
  gzFile in = copy < 0 ? nullptr : gzdopen(copy, "rb");
  if (in == nullptr) fatal_gzopen(names.gzip.c_str());
  FILE* out = stream_on_copy(job.output, "wb");
  if (out == nullptr) fatal_system(arg);
  unbuffer_output(out);
  decompress_stream(in, out, names.gzip.c_str());
  finish(job);
}

// File mode: each file argument is replaced by its compressed or
// decompressed twin, and the source is deleted only once the twin is whole.
//
// Other users and other runs may share the directory. So the source must be
// a regular file; it is read through the descriptor that was checked; the
// output is always a new file of the program's own, moved into place over
// whatever had its name, so that nothing is ever written through a link or
// into a device, and no file that was never named is changed; and the
// source is deleted only if its name still leads to the file that was read.
// Runs of the program lock both files of a pair before they touch either,
// so that two runs on the same files come out as one after the other.

#include <cerrno>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gzpress.h"

namespace {

constexpr std::string_view kSuffix = ".gz";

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
  int source = -1;  // open for reading, locked
  FileInfo source_info;
  FileInfo replaced;     // what was at the output name (not followed)
  int replaced_fd = -1;  // that file, locked, when it could be opened
  int output = -1;       // the new output, locked
  FileInfo output_info;
};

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

void release(Job& job) {
  close_if_open(job.output);
  close_if_open(job.replaced_fd);
  close_if_open(job.source);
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

// Opens and locks the source, a regular file, and makes sure that its name
// still leads to it once the lock is held: another run may have replaced
// it while this one waited.
void claim_source(Job& job) {
  for (;;) {
    // Looked at before it is opened: opening a device can have effects of
    // its own, and a FIFO could hang the run.
    const FileInfo found =
        describe_name(job.directory, job.source_name.c_str(), true);
    if (!found.known || found.kind == FileKind::kMissing) source_failed(job);
    if (found.kind != FileKind::kRegular) fatal_not_regular(job.source_path);
    job.source = open_for_reading(job.directory, job.source_name.c_str());
    if (job.source < 0) source_failed(job);
    job.source_info = describe_descriptor(job.source);
    // A source of unknown identity could be the output under another name.
    if (!job.source_info.known) {
      fatal_same_file(job.output_path, job.source_path);
    }
    if (job.source_info.kind != FileKind::kRegular) {
      fatal_not_regular(job.source_path);
    }
    (void)lock_file(job.source, true);  // waiting, it always gets the lock
    if (same_file(describe_name(job.directory, job.source_name.c_str(), true),
                  job.source_info)) {
      return;
    }
    close_if_open(job.source);
  }
}

// Looks at what has the output's name, refuses the source itself there, and
// locks a regular file there, which is to be replaced. False when another
// run holds it: this one has then waited for that run to finish, without
// holding anything, and must start again.
bool claim_output_name(Job& job) {
  const char* name = job.output_name.c_str();
  job.replaced = describe_name(job.directory, name, false);
  const FileInfo behind = describe_name(job.directory, name, true);
  if (!job.replaced.known || !behind.known ||
      same_file(behind, job.source_info)) {
    fatal_same_file(job.output_path, job.source_path);
  }
  if (job.replaced.kind == FileKind::kDirectory || name[0] == '\0') {
    errno = EISDIR;
    output_failed(job);
  }
  if (job.replaced.kind != FileKind::kRegular) return true;
  // A file that can't be opened for reading can't be locked either, and no
  // run of this user's can be reading it.
  job.replaced_fd = open_for_reading(job.directory, name);
  if (job.replaced_fd < 0) return true;
  if (!lock_file(job.replaced_fd, false)) {
    close_if_open(job.source);
    (void)lock_file(job.replaced_fd, true);
    close_if_open(job.replaced_fd);
    return false;
  }
  if (!same_file(describe_descriptor(job.replaced_fd),
                 describe_name(job.directory, name, false))) {
    release(job);
    return false;
  }
  return true;
}

// Everything the job needs before data moves: the directory, the source
// and the output name claimed, and the new output in its place.
void start(Job& job) {
  // Both names differ only in the suffix, so they share the directory.
  split_path(job.output_path, job.directory, job.output_name);
  split_path(job.source_path, job.directory, job.source_name);
  // A path that ends in a slash names a directory.
  if (job.source_name.empty()) {
    if (!describe_path(job.source_path).known) source_failed(job);
    fatal_not_regular(job.source_path);
  }
  open_job_directory(job);
  for (;;) {
    claim_source(job);
    if (!claim_output_name(job)) continue;
    const bool replace = job.replaced.kind != FileKind::kMissing;
    job.output =
        create_output(job.directory, job.output_name.c_str(), job.source,
                      job.source_info, job.replaced, replace, job.output_info);
    if (job.output >= 0) return;
    // Another run put a file in the empty place meanwhile: look again.
    if (errno != EEXIST || replace) output_failed(job);
    release(job);
  }
}

// Called once the output is whole and closed: the output and its directory
// entry go to stable storage before the source goes, so that after a crash
// or a power cut the output is there with all of its data, not as an empty
// name with the source already gone. Some write errors, too, are only ever
// reported here. The source is deleted only while its name still leads to
// the file that was read, and the output's name to the output.
void finish(Job& job) {
  if (!sync_file(job.output)) fatal_system(job.output_path);
  if (!sync_directory(job.directory)) {
    fatal_system(job.directory.name.c_str());
  }
  if (same_file(describe_name(job.directory, job.output_name.c_str(), false),
                job.output_info)) {
    remove_if_same(job.directory, job.source_name.c_str(), job.source_info);
  }
  release(job);
  close_if_open(job.directory.fd);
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
  const std::string gzip_name = compressed_name(file);
  Job job;
  job.arg = job.source_path = file;
  job.output_path = gzip_name.c_str();
  start(job);
  FILE* in = stream_on_copy(job.source, "rb");
  if (in == nullptr) fatal_system(file);
  // zlib gets a copy of the checked descriptor, never the name again.
  const int copy = copy_descriptor(job.output);
  gzFile out = copy < 0 ? nullptr : gzdopen(copy, mode);
  if (out == nullptr) fatal_gzopen(gzip_name.c_str());
  compress_stream(in, out, gzip_name.c_str());
  finish(job);
}

void decompress_file(const char* arg) {
  const DecompressNames names = decompress_names(arg);
  Job job;
  job.compressing = false;
  job.arg = arg;
  job.source_path = names.gzip.c_str();
  job.output_path = names.plain.c_str();
  start(job);
  const int copy = copy_descriptor(job.source);
  gzFile in = copy < 0 ? nullptr : gzdopen(copy, "rb");
  if (in == nullptr) fatal_gzopen(names.gzip.c_str());
  FILE* out = stream_on_copy(job.output, "wb");
  if (out == nullptr) fatal_system(arg);
  unbuffer_output(out);
  decompress_stream(in, out, names.gzip.c_str());
  finish(job);
}

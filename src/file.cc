// File mode: each file argument is replaced by its compressed or
// decompressed twin, and the source is deleted only once the twin is whole.

#include <cerrno>

#include "gzpress.h"

namespace {

constexpr std::string_view kSuffix = ".gz";

// Called once the output is whole and closed, before its source goes: after
// a crash or a power cut the output must be there with all of its data, not
// as an empty name with the source already gone. Some write errors, too, are
// only ever reported here.
void finish_output(int output, const char* name) {
  if (!sync_to_disk(output, name)) fatal_system(name);
  close_descriptor(output);
}

bool same_file(const FileInfo& a, const FileInfo& b) {
  return a.known && b.known && a.regular && b.regular && a.device == b.device &&
         a.inode == b.inode;
}

// Closes fd after a failure, keeping the failure's errno.
int fail_closing(int fd) {
  const int error = errno;
  close_descriptor(fd);
  errno = error;
  return -1;
}

// Opens the output name for the source and readies it for writing. Before
// anything is changed, refuses (status 1) an output that is the source under
// another name. Returns -1 with errno set when the system refuses the name.
int open_checked_output(const char* name, const char* source_name,
                        const FileInfo& source) {
  const int fd = open_output(name, source_name, source);
  if (fd < 0) return -1;
  const FileInfo output = describe_descriptor(fd);
  if (!output.known) return fail_closing(fd);
  if (same_file(output, source)) fatal_same_file(name, source_name);
  if (!prepare_output(fd, name, source_name, source)) return fail_closing(fd);
  return fd;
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

void compress_file(const char* file, const char* mode) {
  const std::string gzip_name = compressed_name(file);
  // The source is opened first, so that a source that can't be read never
  // leaves an empty output behind.
  FILE* in = std::fopen(file, "rb");
  if (in == nullptr) fatal_system(file);
  const FileInfo source = describe_descriptor(fileno(in));
  const int output = open_checked_output(gzip_name.c_str(), file, source);
  if (output < 0) fatal_gzopen(gzip_name.c_str());
  // zlib opens the output again by name, so that its error texts name the
  // file; it is already known not to be the source.
  gzFile out = gzopen(gzip_name.c_str(), mode);
  if (out == nullptr) fatal_gzopen(gzip_name.c_str());
  compress_stream(in, out);
  finish_output(output, gzip_name.c_str());
  remove_file(file);
}

void decompress_file(const char* arg) {
  const DecompressNames names = decompress_names(arg);
  gzFile in = gzopen(names.gzip.c_str(), "rb");
  if (in == nullptr) fatal_gzopen(names.gzip.c_str());
  const FileInfo source = describe_path(names.gzip.c_str());
  const int output =
      open_checked_output(names.plain.c_str(), names.gzip.c_str(), source);
  if (output < 0) fatal_system(arg);
  FILE* out = output_stream(output);
  if (out == nullptr) fatal_system(arg);
  decompress_stream(in, out);
  finish_output(output, names.plain.c_str());
  remove_file(names.gzip.c_str());
}

// File mode: each file argument is replaced by its compressed or
// decompressed twin, and the source is deleted only once the twin is whole.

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
  const int output = open_output(gzip_name.c_str(), file, source);
  if (output < 0) fatal_gzopen(gzip_name.c_str());
  // zlib opens the output again by name, so that its error texts name the
  // file; open_output has already made sure that this is not the source.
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
      open_output(names.plain.c_str(), names.gzip.c_str(), source);
  if (output < 0) fatal_system(arg);
  FILE* out = output_stream(output);
  if (out == nullptr) fatal_system(arg);
  decompress_stream(in, out);
  finish_output(output, names.plain.c_str());
  remove_file(names.gzip.c_str());
}

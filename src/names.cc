// The names of file mode: the output's name for a source's, the pair a
// decompression argument names, the check of the whole argument list before
// any file is touched, and the run's own names for its temporary files.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gzpress.h"

namespace {

constexpr std::string_view kSuffix = ".gz";

// The state of the names' generator; set at the first name. (No local
// statics: their guards would bring the C++ runtime's exception machinery
// into the program.)
unsigned long long name_state = 0;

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

FileNames file_names(std::string_view arg, bool decompress) {
  if (!decompress) return {std::string(arg), compressed_name(arg)};
  DecompressNames names = decompress_names(arg);
  return {std::move(names.gzip), std::move(names.plain)};
}

Failure check_file_arguments(int count, char* const files[], bool decompress) {
  if (count < 2) return {};
  std::vector<FileNames> names;
  // Only an output that is already there, a regular file, can be what a
  // later argument reads.
  std::vector<FileInfo> existing(static_cast<size_t>(count));
  bool any = false;
  for (int i = 0; i < count; ++i) {
    names.push_back(file_names(files[i], decompress));
    const FileInfo found = describe_path(names.back().output.c_str(), false);
    if (found.known && found.kind == FileKind::kRegular) {
      existing[static_cast<size_t>(i)] = found;
      any = true;
    }
  }
  if (!any) return {};
  // Every argument that reads each file, by file.
  std::multimap<std::pair<unsigned long long, unsigned long long>, int> by_file;
  for (int i = 0; i < count; ++i) {
    const FileInfo found =
        describe_path(names[static_cast<size_t>(i)].source.c_str(), true);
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
      if (it->second <= i) continue;
      const std::string& later =
          names[static_cast<size_t>(it->second)].source;
      const std::string entry =
          entry_of(names[static_cast<size_t>(i)].output.c_str(), false);
      if (entry.empty() || entry == entry_of(later.c_str(), true)) {
        return failed_file(later, "would be overwritten before its turn");
      }
    }
  }
  return {};
}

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

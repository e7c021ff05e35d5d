// The failure reports. Each writes one line to standard error and ends the
// process with status 1. They are the bottom layer of the program: every
// other part calls them, and they call nothing of the program's own.

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "gzpress.h"

const char* program_name = "gzpress";

void fatal(const char* text) {
  // The text is zlib's or ours, never a format.
  std::fprintf(stderr, "%s: %s\n", program_name, text);
  std::exit(1);
}

void fatal_zlib(gzFile file, const char* name) {
  const char* text = gzerror(file, nullptr);
  const char* rest = std::strstr(text, ": ");
  if (name != nullptr && std::string_view(text).starts_with("<fd:") &&
      rest != nullptr) {
    std::fprintf(stderr, "%s: %s%s\n", program_name, name, rest);
    std::exit(1);
  }
  fatal(text);
}

void fatal_gzopen(const char* name) {
  std::fprintf(stderr, "%s: can't gzopen %s\n", program_name, name);
  std::exit(1);
}

void fatal_system(const char* text) {
  std::perror(text);
  std::exit(1);
}

void fatal_same_file(const char* output, const char* source) {
  std::fprintf(stderr, "%s: %s is the same file as %s\n", program_name, output,
               source);
  std::exit(1);
}

void fatal_not_regular(const char* name) {
  std::fprintf(stderr, "%s: %s is not a regular file\n", program_name, name);
  std::exit(1);
}

void fatal_overwritten_early(const char* name) {
  std::fprintf(stderr, "%s: %s would be overwritten before its turn\n",
               program_name, name);
  std::exit(1);
}

// The failure reports, and how a run ends early. Each report writes one line
// to standard error and ends the process with status 1; an interruption ends
// it by its signal. They are the bottom layer of the program's own code:
// every other part calls them, and they call nothing of the program's but
// file mode's hooks and the platform's writer of error text.

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "gzpress.h"

const char* program_name = "gzpress";
void (*failure_hook)() = nullptr;
void (*undo_hook)() = nullptr;

namespace {

// Set once the run has begun to end: a signal that comes then is no new
// reason to end it, and an interrupted run tells nothing of the failures
// that its signal caused.
bool ending = false;
int ending_signal = 0;

// Writes the parts and a newline as one line of standard error: in a single
// write where they fit the buffer, so that the lines of runs that share
// standard error can't mix. Nothing here allocates, so it works with no
// memory left.
void write_line(std::initializer_list<std::string_view> parts) {
  std::array<char, 8192> line;
  size_t used = 0;
  bool fits = true;
  for (const std::string_view part : parts) {
    if (part.size() >= line.size() - used) {
      fits = false;
      break;
    }
    std::memcpy(line.data() + used, part.data(), part.size());
    used += part.size();
  }
  if (fits) {
    line[used++] = '\n';
    write_error(line.data(), used);
  } else {
    for (const std::string_view part : parts) {
      write_error(part.data(), part.size());
    }
    write_error("\n", 1);
  }
}

[[noreturn]] void end_interrupted(int signal_number) {
  ending = true;
  ending_signal = signal_number;
  if (failure_hook != nullptr) failure_hook();
  if (undo_hook != nullptr) undo_hook();
  end_by_interruption(signal_number);
}

[[noreturn]] void report(std::initializer_list<std::string_view> parts) {
  // A failure that an interruption caused (a call it cut short) is the
  // interruption's.
  if (!ending) {
    if (const int signal_number = pending_interruption(); signal_number != 0) {
      end_interrupted(signal_number);
    }
  }
  ending = true;
  // Should what the hook finishes fail in turn, that failure is reported
  // instead, through here, and the hook called again for it.
  if (failure_hook != nullptr) failure_hook();
  if (ending_signal != 0) {
    if (undo_hook != nullptr) undo_hook();
    end_by_interruption(ending_signal);
  }
  write_line(parts);
  if (undo_hook != nullptr) undo_hook();
  std::exit(1);
}

}  // namespace

void check_interruption() {
  if (ending) return;
  if (const int signal_number = pending_interruption(); signal_number != 0) {
    end_interrupted(signal_number);
  }
}

void fatal(const char* text) {
  // The text is zlib's or ours, never a format.
  report({program_name, ": ", text});
}

void fatal_zlib(gzFile file, const char* name) {
  const std::string_view text = gzerror(file, nullptr);
  const size_t colon = text.find(": ");
  if (name != nullptr && text.starts_with("<fd:") &&
      colon != std::string_view::npos) {
    report({program_name, ": ", name, text.substr(colon)});
  }
  report({program_name, ": ", text});
}

void fatal_gzopen(const char* name) {
  report({program_name, ": can't gzopen ", name});
}

void fatal_system(const char* text) {
  // The form of perror: the text and ": " unless it is empty, then the
  // system's description of the error.
  const char* description = std::strerror(errno);
  if (*text == '\0') report({description});
  report({text, ": ", description});
}

void fatal_same_file(const char* output, const char* source) {
  report({program_name, ": ", output, " is the same file as ", source});
}

void fatal_not_regular(const char* name) {
  report({program_name, ": ", name, " is not a regular file"});
}

void fatal_overwritten_early(const char* name) {
  report({program_name, ": ", name, " would be overwritten before its turn"});
}

void fatal_file(const char* name, const char* what, const char* other) {
  if (*other == '\0') report({program_name, ": ", name, " ", what});
  report({program_name, ": ", name, " ", what, " ", other});
}

void note_file(const char* name, const char* what, const char* other) {
  write_line({program_name, ": ", name, " ", what, " ", other});
}

// The failure reports, and how a run ends. A failure is a value until it is
// reported: then one line goes to standard error and the process ends with
// status 1, or, for an interruption, by its signal with no line. This is the
// bottom layer of the program's own code: every other part uses it, and it
// uses nothing of the program's but the platform's writer of error text and
// its end by a signal.

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "gzpress.h"

const char* program_name = "gzpress";

namespace {

// Writes the parts and a newline as one line of standard error: in a single
// write where they fit the buffer, so that the lines of runs that share
// standard error can't mix. Nothing here allocates, so it works with no
// memory left.
void write_line(std::initializer_list<std::string_view> parts) {
  std::array<char, 8192> line;
  size_t used = 0;
  bool fits = true;
  for (const std::string_view part : parts) {
    // Room is kept for the newline.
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

Failure program_line(std::initializer_list<std::string_view> parts) {
  Failure failure;
  failure.form = Failure::Form::kProgram;
  for (const std::string_view part : parts) failure.text += part;
  return failure;
}

// A reserve of memory that file mode gives up when an allocation fails, so
// that the step at work can end where the batch can decide; and whether it
// was given up. Atomic: a worker thread may be the one that gives it up.
std::atomic<void*> reserve{nullptr};
std::atomic<bool> memory_ran_out{false};
constexpr std::size_t kReserve = 256 << 10;

}  // namespace

Failure failed(std::string_view text) { return program_line({text}); }

Failure failed_system(std::string_view text, int error) {
  Failure failure;
  failure.form = Failure::Form::kSystem;
  failure.text = text;
  failure.error = error;
  return failure;
}

Failure failed_system(std::string_view text) {
  return failed_system(text, errno);
}

Failure failed_gzopen(std::string_view name) {
  return program_line({"can't gzopen ", name});
}

Failure failed_same_file(std::string_view output, std::string_view source) {
  return program_line({output, " is the same file as ", source});
}

Failure failed_not_regular(std::string_view name) {
  return program_line({name, " is not a regular file"});
}

Failure failed_file(std::string_view name, std::string_view what,
                    std::string_view other) {
  if (other.empty()) return program_line({name, " ", what});
  return program_line({name, " ", what, " ", other});
}

Failure failed_zlib(gzFile file, const char* name) {
  const std::string_view text = gzerror(file, nullptr);
  const size_t colon = text.find(": ");
  if (name != nullptr && text.starts_with("<fd:") &&
      colon != std::string_view::npos) {
    return program_line({name, text.substr(colon)});
  }
  return program_line({text});
}

Failure interrupted_by(int signal_number) {
  Failure failure;
  failure.form = Failure::Form::kInterrupted;
  failure.error = signal_number;
  return failure;
}

void tell(const Failure& failure) {
  switch (failure.form) {
    case Failure::Form::kNone:
    case Failure::Form::kInterrupted:
      return;
    case Failure::Form::kProgram:
      write_line({program_name, ": ", failure.text});
      return;
    case Failure::Form::kSystem: {
      // The form of perror: the text and ": " unless it is empty, then the
      // system's description of the error.
      const char* description = std::strerror(failure.error);
      if (failure.text.empty()) {
        write_line({description});
      } else {
        write_line({failure.text, ": ", description});
      }
      return;
    }
  }
}

void report(const Failure& failure) {
  if (failure.interrupted()) end_by_interruption(failure.error);
  tell(failure);
  std::exit(1);
}

void fatal(const char* text) {
  // The text is zlib's or ours, never a format.
  write_line({program_name, ": ", text});
  std::exit(1);
}

void fatal_zlib(gzFile file, const char* name) {
  report(failed_zlib(file, name));
}

void fatal_system(const char* text) { report(failed_system(text)); }

void* memory_or_end(std::size_t size) {
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory != nullptr) return memory;
  if (void* kept = reserve.exchange(nullptr); kept != nullptr) {
    std::free(kept);
    memory_ran_out = true;
    memory = std::malloc(size == 0 ? 1 : size);
    if (memory != nullptr) return memory;
  }
  // A failure that came with an interruption is the interruption's.
  if (const int signal_number = pending_interruption(); signal_number != 0) {
    end_by_interruption(signal_number);
  }
  fatal("out of memory");
}

void reserve_memory() {
  if (reserve.load() == nullptr && !memory_ran_out) {
    reserve = std::malloc(kReserve);
  }
}

bool out_of_memory_noted() { return memory_ran_out; }

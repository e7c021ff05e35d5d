// The steps of gzpress_stepping.exe (see stepping.h): every call that file
// mode makes to the platform layer is counted, and at the step that
// GZPRESS_STEP names (its number, or NAME:K for the Kth call of the function
// NAME) the run does what GZPRESS_STEP_ACT says:
//
//   interrupt   an interruption comes, as Ctrl-C's would, just before that
//               call (the handler only notes it; the run acts on it where
//               it can stop)
//   event       the run makes the file GZPRESS_STEP_MARK and waits there
//               until a real Ctrl-C (a test sends one, through Wine's
//               SIGINT) has been noted by the platform's handler
//   pause       the run makes GZPRESS_STEP_MARK and waits there until the
//               file GZPRESS_STEP_RELEASE is made
//
// GZPRESS_STEP_COUNT names a file that gets, at the end of a run that ends
// by itself, the number of steps and the step at which the handler of
// interruptions was set up (only the steps after it can be interrupted);
// GZPRESS_WAITING one that is made when a lock is held elsewhere;
// GZPRESS_STEP_TRACE one to which each step is added, with its function.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gzpress.h"

namespace {

long steps = 0;
long chosen = -1;         // read at the first step; 0 for a named one
std::string chosen_name;  // the function of a named one
long chosen_call = 0;     // and its call
long named_calls = 0;
long handler_step = 0;
bool interrupted = false;

std::string setting(const char* name) {
  char value[1024];
  const DWORD size = GetEnvironmentVariableA(name, value, sizeof value);
  return size > 0 && size < sizeof value ? std::string(value, size)
                                         : std::string();
}

void make_file(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

bool file_exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void write_count() {
  const std::string path = setting("GZPRESS_STEP_COUNT");
  if (path.empty()) return;
  if (FILE* file = std::fopen(path.c_str(), "w")) {
    std::fprintf(file, "%ld %ld\n", steps, handler_step);
    std::fclose(file);
  }
}

}  // namespace

void step_at(const char* function) {
  // Only the main thread's calls are steps, so that a step is the same in
  // every run however the worker threads take turns.
  static const DWORD main_thread = GetCurrentThreadId();
  if (GetCurrentThreadId() != main_thread) return;
  if (chosen < 0) {
    const std::string step = setting("GZPRESS_STEP");
    const size_t colon = step.find(':');
    chosen = step.empty() || colon != std::string::npos ? 0
                                                        : std::atol(step.c_str());
    if (colon != std::string::npos) {
      chosen_name = step.substr(0, colon);
      chosen_call = std::atol(step.c_str() + colon + 1);
    }
    std::atexit(write_count);
  }
  ++steps;
  if (std::string(function) == "on_interrupt") handler_step = steps;
  static const std::string trace = setting("GZPRESS_STEP_TRACE");
  if (!trace.empty()) {
    if (FILE* file = std::fopen(trace.c_str(), "a")) {
      std::fprintf(file, "%ld %s\n", steps, function);
      std::fclose(file);
    }
  }
  const bool named = !chosen_name.empty() && chosen_name == function &&
                     ++named_calls == chosen_call;
  if (steps != chosen && !named) return;
  const std::string act = setting("GZPRESS_STEP_ACT");
  if (act == "interrupt") {
    interrupted = true;
    return;
  }
  make_file(setting("GZPRESS_STEP_MARK"));
  // Bounded, so that a test that never sends what is awaited can't hang.
  for (int i = 0; i < 3000; ++i) {
    if (act == "event" && ::pending_interruption() != 0) return;
    if (act == "pause" && file_exists(setting("GZPRESS_STEP_RELEASE"))) return;
    Sleep(5);
  }
}

int stepped_interruption() {
  return interrupted ? CTRL_C_EVENT + 1 : ::pending_interruption();
}

bool stepped_try_lock(int fd) {
  if (::try_lock(fd)) return true;
  const std::string waiting = setting("GZPRESS_WAITING");
  if (!waiting.empty()) make_file(waiting);
  return false;
}

// The program's start on Windows. Windows gives a program its arguments as
// UTF-16; a narrow main would get them converted to the ANSI code page,
// where look-alike characters stand in for the ones it lacks, and the
// program would act on a file the user never named. So they are taken wide
// and become UTF-8 for the rest of the program, every one exactly: a lone
// surrogate, which Windows allows in names, gets the three bytes that
// generalized UTF-8 gives it, and the platform layer turns them back.

#include <string>
#include <vector>

#include "gzpress.h"

// Wildcards in the arguments are expanded by the C runtime's start-up, as
// Windows console programs do it: cmd.exe leaves that to them. A pattern
// that matches nothing stays as typed.
extern "C" {
int _dowildcard = -1;  // NOLINT: the name is the C runtime's
}

namespace {

std::string narrow(const wchar_t* wide) {
  std::string text;
  for (const wchar_t* p = wide; *p != L'\0'; ++p) {
    unsigned long c = static_cast<unsigned short>(*p);
    if (c >= 0xd800 && c < 0xdc00 && p[1] >= 0xdc00 && p[1] < 0xe000) {
      c = 0x10000 + ((c - 0xd800) << 10) +
          (static_cast<unsigned short>(p[1]) - 0xdc00UL);
      ++p;
    }
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xc0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      text += static_cast<char>(0xe0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      text += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      text += static_cast<char>(0xf0 | (c >> 18));
      text += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      text += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return text;
}

}  // namespace

int wmain(int argc, wchar_t* wargv[]) {
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(narrow(wargv[i]));
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return run_gzpress(argc, argv.data());
}

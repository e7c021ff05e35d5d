// The program's start on Windows. Windows gives a program its arguments as
// UTF-16; a narrow main would get them converted to the ANSI code page,
// where look-alike characters stand in for the ones it lacks, and the
// program would act on a file the user never named. So they are taken wide
// and become UTF-8 for the rest of the program, every one exactly: a lone
// surrogate, which Windows allows in names, gets the three bytes that
// generalized UTF-8 gives it, and the platform layer turns them back.

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <string>
#include <utility>
#include <vector>

#include "gzpress.h"

// Wildcards are expanded here, below, not by the C runtime's start-up,
// which would take hidden and system files and turn "/?" into names.
extern "C" {
int _dowildcard = 0;  // NOLINT: the name is the C runtime's
}

namespace {

// Upper case, for comparing names without regard to case as Windows does.
wchar_t folded(wchar_t c) {
  return static_cast<wchar_t>(towupper(static_cast<wint_t>(c)));
}

// Whether name matches pattern, * standing for any run of characters and ?
// for any one, without regard to case: the test that keeps what the search
// found through a file's short (8.3) name alone out. As with cmd, a name
// without a dot is taken to end in one, so that *.* takes every name.
bool matches(std::wstring_view pattern, std::wstring_view name) {
  size_t p = 0, n = 0, star = std::wstring_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() &&
               (pattern[p] == L'?' || folded(pattern[p]) == folded(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::wstring_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

bool name_matches(std::wstring_view pattern, const std::wstring& name) {
  return matches(pattern, name) ||
         (name.find(L'.') == std::wstring::npos && matches(pattern, name + L"."));
}

// A found name that no path can lead to as it is (made on another system,
// say): a separator or a colon in it would lead elsewhere when it is joined
// to the folder's path, and * ? | " < > make no name Windows can open.
bool unnamable(std::wstring_view name) {
  return name.find_first_of(L"\\/:*?|\"<>") != std::wstring_view::npos;
}

// Appends arg to args, or the names it matches when its last part has a
// wildcard (* or ?), as Windows console programs do (cmd.exe leaves that to
// them): in name order, each after the path that arg gives them, and as
// cmd's own commands do, without hidden and system files. Only the names
// whose own (long) name matches are taken, and each is taken exactly as it
// is in the folder searched: one that Windows would change when it is made
// a path (a trailing dot or space) is given as the \\?\ path that leads to
// it literally, and one that no path can name is refused, before anything
// is done, with status 1. A pattern that matches nothing stays as typed. So
// do "/?", which asks other programs for their help and must never become
// the one-character names in the root of the drive, and a \\?\ path, whose
// name is to be taken literally. True when arg was replaced by what it
// matched.
bool expand(const wchar_t* arg, std::vector<std::wstring>& args) {
  const std::wstring_view text(arg);
  const size_t last = text.find_last_of(L"\\/:");
  const size_t start = last == std::wstring_view::npos ? 0 : last + 1;
  if (text == L"/?" ||
      text.find_first_of(L"*?", start) == std::wstring_view::npos ||
      text.starts_with(L"\\\\?\\")) {
    args.emplace_back(text);
    return false;
  }
  const std::wstring_view path = text.substr(0, start);
  const std::wstring_view pattern = text.substr(start);
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(arg, FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name(found.cFileName);
      if (name == L"." || name == L".." ||
          (found.dwFileAttributes &
           (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0 ||
          !name_matches(pattern, name)) {
        continue;
      }
      names.push_back(name);
    } while (FindNextFileW(search, &found) != 0);
    FindClose(search);
  }
  if (names.empty()) {
    args.emplace_back(text);
    return false;
  }
  std::sort(names.begin(), names.end(),
            [](const std::wstring& a, const std::wstring& b) {
              return _wcsicmp(a.c_str(), b.c_str()) < 0;
            });
  for (const std::wstring& name : names) {
    const std::wstring whole = std::wstring(path) + name;
    if (unnamable(name)) {
      const std::string shown = narrow(whole.c_str());
      report(failed_file(shown, "can't be named on Windows"));
    }
    // A name that Windows would change when it is made a path (a trailing
    // dot or space), or take for a device (a regular file named aux.txt,
    // made through \\?\), is given as the path that leads to it literally.
    if (name.back() != L'.' && name.back() != L' ' &&
        !is_device(narrow(whole.c_str()))) {
      args.push_back(whole);
      continue;
    }
    // Made absolute the way Windows resolves the folder's part, then marked
    // to be taken literally, name and all.
    const std::wstring folder = path.empty() ? L"." : std::wstring(path);
    DWORD size = GetFullPathNameW(folder.c_str(), 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    size = GetFullPathNameW(folder.c_str(), size, full.data(), nullptr);
    full.resize(size);
    if (!full.empty() && full.back() != L'\\') full += L'\\';
    args.push_back(literal_path(full) + name);
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t* wargv[]) {
  // The program's name, then each argument, expanded; "--" ends the
  // options, not the expansion, as with a shell's. The name is set first,
  // for a refusal of the expansion's.
  const std::string name = narrow(wargv[0]);
  program_name = name.c_str();
  // A match is a file name, whatever it looks like: one named like an
  // option ("-d") must not become one. So where matches come while the
  // options may still go on, a "--" goes before them, which ends the
  // options and is no name itself.
  std::vector<std::wstring> wide_args{wargv[0]};
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const size_t at = wide_args.size();
    const bool matched = expand(wargv[i], wide_args);
    if (options_ended) continue;
    if (matched) {
      wide_args.insert(wide_args.begin() + static_cast<std::ptrdiff_t>(at),
                       L"--");
      options_ended = true;
    } else {
      const std::string typed = narrow(wargv[i]);
      options_ended = typed == "--" || !is_option(typed);
    }
  }
  argc = static_cast<int>(wide_args.size());
  std::vector<std::string> args;
  args.reserve(wide_args.size());
  for (const std::wstring& arg : wide_args) args.push_back(narrow(arg.c_str()));
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return run_gzpress(argc, argv.data());
}

// gzpress.exe on Windows, run under Wine: the binary-mode switch that keeps
// every byte, file mode, the failure reports, and the Windows forms of the
// same-file refusal and of the permission rule. Where Windows differs from
// Linux the tests expect the Windows form: messages end in CRLF, start with
// the .exe's Windows path, and the gzip header names Windows as its system.

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>
#include <winver.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "check.h"
#include "gzpress.h"
#include "test_data.h"

namespace {

namespace fs = std::filesystem;

// Wine shows the Linux file system as drive Z:.
std::string windows_path(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  path.insert(0, "Z:");
  return path;
}

const std::string kExe = windows_path(GZPRESS_EXE);
// Ctrl-C at random steps of a long run: as many runs as that test makes,
// unless GZPRESS_RANDOM_INTERRUPTS says how many (600 take half an hour
// under Wine).
int random_interrupts() {
  char value[32];
  const DWORD size =
      GetEnvironmentVariableA("GZPRESS_RANDOM_INTERRUPTS", value, sizeof value);
  return size > 0 && size < sizeof value ? std::atoi(value) : 60;
}
const std::string kTextModeExe = windows_path(GZPRESS_NO_BINARY_MODE_EXE);

class TempDir {
 public:
  TempDir() {
    static int count = 0;
    path_ = fs::temp_directory_path() /
            ("gzpress-test-" + std::to_string(GetCurrentProcessId()) + "-" +
             std::to_string(++count));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

struct RunResult {
  DWORD status = 255;
  std::string out;
  std::string err;
};

// UTF-8 as UTF-16.
std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(
      CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      result.data(), size);
  return result;
}

// The path of a name written in UTF-8.
fs::path named(const fs::path& dir, const std::string& name) {
  return dir / wide(name);
}

// One argument as the C runtime splits a command line.
std::string quote(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
    return arg;
  }
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    out += c;
    backslashes = 0;
  }
  out.append(2 * backslashes, '\\');
  return out + "\"";
}

HANDLE inheritable(const fs::path& path, bool write) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
  return CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                     write ? CREATE_ALWAYS : OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Runs exe in dir with args; input is its standard input. Its standard
// streams are files in a scratch directory of their own.
RunResult run(const std::string& exe, const std::vector<std::string>& args,
              const std::string& input, const fs::path& dir) {
  TempDir io;
  write_file(io / "in", input);
  HANDLE in = inheritable(io / "in", false);
  HANDLE out = inheritable(io / "out", true);
  HANDLE err = inheritable(io / "err", true);
  std::string command = quote(exe);
  for (const std::string& arg : args) {
    command += ' ';
    command += quote(arg);
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  RunResult result;
  // Wide, as a Windows shell starts a program: the arguments reach it as
  // typed, and its C runtime decides what its main sees.
  std::wstring wide_command = wide(command);
  if (CreateProcessW(wide(exe).c_str(), wide_command.data(), nullptr, nullptr,
                     TRUE, 0, nullptr, dir.wstring().c_str(), &startup,
                     &process)) {
    // A run that hangs (on a device, say) fails the test rather than
    // hanging it.
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_TIMEOUT) {
      TerminateProcess(process.hProcess, 255);
      WaitForSingleObject(process.hProcess, INFINITE);
      check::report(false, ("hung: " + command).c_str(), __FILE__, __LINE__);
    }
    GetExitCodeProcess(process.hProcess, &result.status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  } else {
    check::report(false, ("can't start " + exe).c_str(), __FILE__, __LINE__);
  }
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  result.out = read_file(io / "out");
  result.err = read_file(io / "err");
  return result;
}

RunResult gzpress(const std::vector<std::string>& args,
                  const std::string& input = "",
                  const fs::path& dir = fs::temp_directory_path()) {
  return run(kExe, args, input, dir);
}

// ---- Filter mode: the binary-mode switch ----

TEST(WindowsFilter, RoundTripKeepsEveryByte) {
  for (size_t size : {0, 1, 16384, 16385, 100000}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    const std::string data = awkward_bytes(size);
    const RunResult compressed = gzpress({}, data);
    EXPECT_EQ(compressed.status, 0u);
    EXPECT_EQ(compressed.err, "");
    EXPECT_EQ(compressed.out, reference_gzip(data, 6));
    const RunResult back = gzpress({"-d"}, compressed.out);
    EXPECT_EQ(back.status, 0u);
    EXPECT_TRUE(back.out == data);
  }
}

// The header's OS byte is zlib's for Windows, 10; the Linux build writes 3.
TEST(WindowsFilter, HeaderNamesWindows) {
  const RunResult compressed = gzpress({"-9"}, "text\n");
  ASSERT_TRUE(compressed.out.size() >= 10);
  EXPECT_EQ(static_cast<unsigned char>(compressed.out[9]), 10);
}

// The same program without the switch: the C runtime's text mode changes
// the bytes both ways, so it is the switch that keeps them.
TEST(WindowsFilter, WithoutBinaryModeBytesChange) {
  const std::string data = awkward_bytes(20000);
  const RunResult compressed = run(kTextModeExe, {}, data, ".");
  EXPECT_NE(compressed.out, reference_gzip(data, 6));
  const RunResult back =
      run(kTextModeExe, {"-d"}, reference_gzip(data, 6), ".");
  EXPECT_FALSE(back.status == 0 && back.out == data);
  // And with it, the same data comes through intact.
  EXPECT_TRUE(gzpress({"-d"}, gzpress({}, data).out).out == data);
}

// ---- File mode ----

TEST(WindowsFiles, CompressAndDecompressSeveralFiles) {
  TempDir dir;
  const std::string first = awkward_bytes(30000);
  const std::string second = "second\r\nfile\x1a";
  write_file(dir / "a.txt", first);
  write_file(dir / "b.bin", second);

  RunResult result = gzpress({"-9", "a.txt", "b.bin"}, "", dir.path());
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0u);
  EXPECT_FALSE(fs::exists(dir / "a.txt"));
  EXPECT_FALSE(fs::exists(dir / "b.bin"));
  EXPECT_EQ(read_file(dir / "a.txt.gz"), reference_gzip(first, 9));

  // One by its .gz name, one by its plain name.
  result = gzpress({"-d", "a.txt.gz", "b.bin"}, "", dir.path());
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0u);
  EXPECT_TRUE(read_file(dir / "a.txt") == first);
  EXPECT_EQ(read_file(dir / "b.bin"), second);
  EXPECT_FALSE(fs::exists(dir / "a.txt.gz"));
  EXPECT_FALSE(fs::exists(dir / "b.bin.gz"));
}

// Reports end in CRLF, as all text on Windows' standard error does; the
// program's own start with its name as Windows gave it.
TEST(WindowsFiles, FailuresReportOnceAndKeepSource) {
  std::string gzip = reference_gzip(awkward_bytes(5000), 6);
  std::string corrupt = gzip;
  corrupt[corrupt.size() - 8] ^= 0x55;
  const std::string truncated = gzip.substr(0, gzip.size() / 2);
  const struct {
    const char* what;
    std::vector<std::string> files;  // made with content, kept after
    std::vector<std::string> dirs;   // made as directories
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"missing file",
       {},
       {},
       {"missing"},
       "missing: No such file or directory\r\n"},
      {"missing gzip file",
       {},
       {},
       {"-d", "missing"},
       kExe + ": can't gzopen missing.gz\r\n"},
      {"gzip name taken by a directory",
       {"a"},
       {"a.gz"},
       {"a"},
       kExe + ": can't gzopen a.gz\r\n"},
      {"plain name taken by a directory",
       {"b.gz"},
       {"b"},
       {"-d", "b.gz"},
       "b.gz: Is a directory\r\n"},
      {"corrupt",
       {"bad.gz"},
       {},
       {"-d", "bad.gz"},
       kExe + ": bad.gz: incorrect data check\r\n"},
      {"truncated",
       {"cut.gz"},
       {},
       {"-d", "cut.gz"},
       kExe + ": failed gzclose\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const std::string& name : c.files) {
      write_file(dir / name, name == "bad.gz"   ? corrupt
                             : name == "cut.gz" ? truncated
                                                : gzip);
    }
    for (const std::string& name : c.dirs) fs::create_directory(dir / name);
    const RunResult result = gzpress(c.args, "", dir.path());
    EXPECT_EQ(result.status, 1u);
    EXPECT_EQ(result.err, c.err);
    for (const std::string& name : c.files) {
      EXPECT_TRUE(fs::exists(dir / name));
    }
  }
}

TEST(WindowsFiles, SeveralFilesStopAtFirstFailure) {
  TempDir dir;
  write_file(dir / "a", "first");
  write_file(dir / "c", "third");
  const RunResult result = gzpress({"a", "missing", "c"}, "", dir.path());
  EXPECT_EQ(result.status, 1u);
  EXPECT_EQ(result.err, "missing: No such file or directory\r\n");
  EXPECT_TRUE(fs::exists(dir / "a.gz"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(read_file(dir / "c"), "third");
  EXPECT_FALSE(fs::exists(dir / "c.gz"));
}

// A hard link is the same file on Windows too: volume and file index agree.
TEST(WindowsFiles, RefusesToWriteOverSource) {
  TempDir dir;
  write_file(dir / "a", "precious");
  ASSERT_TRUE(
      CreateHardLinkW((dir / "a.gz").c_str(), (dir / "a").c_str(), nullptr));
  const RunResult result = gzpress({"a"}, "", dir.path());
  EXPECT_EQ(result.status, 1u);
  EXPECT_EQ(result.err, kExe + ": a.gz is the same file as a\r\n");
  EXPECT_EQ(read_file(dir / "a"), "precious");

  TempDir other;
  write_file(other / "b.gz", reference_gzip("precious", 6));
  ASSERT_TRUE(CreateHardLinkW((other / "b").c_str(), (other / "b.gz").c_str(),
                              nullptr));
  const RunResult back = gzpress({"-d", "b.gz"}, "", other.path());
  EXPECT_EQ(back.status, 1u);
  EXPECT_EQ(back.err, kExe + ": b is the same file as b.gz\r\n");
  EXPECT_EQ(read_file(other / "b.gz"), reference_gzip("precious", 6));
}

// ---- Permissions: the output gets the source's access control list ----

std::string access_list(const fs::path& path) {
  PSECURITY_DESCRIPTOR security = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            nullptr, nullptr, &security) != ERROR_SUCCESS) {
    return "";
  }
  char* text = nullptr;
  std::string result;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorA(
          security, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
          nullptr)) {
    result = text;
    LocalFree(text);
  }
  LocalFree(security);
  return result;
}

bool set_access_list(const fs::path& path, const char* sddl) {
  PSECURITY_DESCRIPTOR security = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(
          sddl, SDDL_REVISION_1, &security, nullptr)) {
    return false;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(security, &present, &dacl, &defaulted);
  const bool done =
      SetNamedSecurityInfoW(
          const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
          nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
  LocalFree(security);
  return done;
}

TEST(WindowsPermissions, OutputGetsSourceAccessList) {
  // Administrators only, not inherited from the folder: a private file.
  const char* kPrivate = "D:P(A;;FA;;;BA)";
  TempDir dir;
  write_file(dir / "a", "private");
  const bool set = set_access_list(dir / "a", kPrivate);
  const std::string kept = access_list(dir / "a");
  if (!set || kept != kPrivate) {
    std::printf("  set: %d, kept: [%s]\n", set, kept.c_str());
    GTEST_SKIP("this system does not keep a file's access control list");
  }
  // A new output, and an older one with a wider list in the way.
  write_file(dir / "b", "private too");
  write_file(dir / "b.gz", "old");
  set_access_list(dir / "b", kPrivate);
  set_access_list(dir / "b.gz", "D:P(A;;FA;;;WD)");  // everyone
  ASSERT_EQ(gzpress({"a", "b"}, "", dir.path()).status, 0u);
  EXPECT_EQ(access_list(dir / "a.gz"), kPrivate);
  EXPECT_EQ(access_list(dir / "b.gz"), kPrivate);

  ASSERT_EQ(gzpress({"-d", "a.gz"}, "", dir.path()).status, 0u);
  EXPECT_EQ(access_list(dir / "a"), kPrivate);
}

// ---- Names: every one exactly as typed ----

// Characters that the ANSI code page lacks, and look-alikes of ones that it
// has, reach the file system as typed: the named file is compressed and
// back, and the file that a conversion to the code page would pick instead
// is left alone.
TEST(WindowsNames, ReachTheFileSystemAsTyped) {
  const struct {
    std::string typed;
    std::string decoy;  // what code page 1252 makes of it, when a file
  } cases[] = {
      {"x\u2215y.txt", "x\\y.txt"},  // a division slash, not a slash
      {"\u0141\u00f3d\u017a.txt", "L\u00f3dz.txt"},
      {"\uff41.txt", "a.txt"},  // a fullwidth a
      {"\u0416\u0443\u043a.txt", ""},
      {"\u65e5\u672c.txt", ""},
      {"\U0001f600.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    TempDir dir;
    if (!c.decoy.empty()) {
      fs::create_directories(named(dir.path(), c.decoy).parent_path());
      write_file(named(dir.path(), c.decoy), "the decoy");
    }
    write_file(named(dir.path(), c.typed), "the file named");
    RunResult result = gzpress({c.typed}, "", dir.path());
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0u);
    EXPECT_FALSE(fs::exists(named(dir.path(), c.typed)));
    EXPECT_EQ(read_file(named(dir.path(), c.typed + ".gz")),
              reference_gzip("the file named", 6));
    result = gzpress({"-d", c.typed + ".gz"}, "", dir.path());
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(read_file(named(dir.path(), c.typed)), "the file named");
    if (!c.decoy.empty()) {
      EXPECT_EQ(read_file(named(dir.path(), c.decoy)), "the decoy");
      EXPECT_FALSE(fs::exists(named(dir.path(), c.decoy + ".gz")));
    }
  }
}

// Under code page 932 the yen sign is the byte of the backslash: a name
// with one must not lead into another folder. CTest runs this one with a
// Japanese locale, which gives Wine that code page.
TEST(WindowsNames, YenSignIsNoBackslash) {
  if (GetACP() != 932) GTEST_SKIP("the ANSI code page is not 932");
  TempDir dir;
  fs::create_directory(dir / "x");
  write_file(dir / "x" / "y.txt", "the decoy");
  // Made with the wide call itself: the C++ library may take the narrow road.
  HANDLE file =
      CreateFileW(named(dir.path(), "x\u00a5y.txt").c_str(), GENERIC_WRITE, 0,
                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Wine names files through the Linux locale, which must exist for that.
  if (file == INVALID_HANDLE_VALUE) {
    GTEST_SKIP("no such file can be made: is the locale ja_JP.UTF-8 there?");
  }
  DWORD written = 0;
  WriteFile(file, "named", 5, &written, nullptr);
  CloseHandle(file);
  const RunResult result = gzpress({"x\u00a5y.txt"}, "", dir.path());
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0u);
  EXPECT_TRUE(
      GetFileAttributesW(named(dir.path(), "x\u00a5y.txt.gz").c_str()) !=
      INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(read_file(dir / "x" / "y.txt"), "the decoy");
  EXPECT_FALSE(fs::exists(dir / "x" / "y.txt.gz"));
}

// Reports show names as UTF-8 where standard error is a file or a pipe.
TEST(WindowsNames, ReportsNameFilesInUtf8) {
  TempDir dir;
  EXPECT_EQ(gzpress({"\u0416\u0443\u043a-missing"}, "", dir.path()).err,
            "\u0416\u0443\u043a-missing: No such file or directory\r\n");
  EXPECT_EQ(gzpress({"-d", "\u65e5\u672c"}, "", dir.path()).err,
            kExe + ": can't gzopen \u65e5\u672c.gz\r\n");
}

// An absolute path longer than the old 260-character limit works both ways.
TEST(WindowsNames, LongPaths) {
  TempDir dir;
  std::wstring path = fs::absolute(dir.path()).wstring();
  for (wchar_t c : {L'a', L'b', L'c'}) {
    path += L'\\' + std::wstring(100, c);
    ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + path).c_str(), nullptr) != 0);
  }
  path += L"\\data.txt";
  ASSERT_TRUE(path.size() > 300);
  std::string name;
  for (wchar_t c : path) name += static_cast<char>(c);  // all ASCII
  HANDLE file =
      CreateFileW((L"\\\\?\\" + path).c_str(), GENERIC_WRITE, 0, nullptr,
                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_TRUE(file != INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, "long", 4, &written, nullptr);
  CloseHandle(file);
  RunResult result = gzpress({name}, "", dir.path());
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0u);
  result = gzpress({"-d", name + ".gz"}, "", dir.path());
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0u);
  const DWORD attributes = GetFileAttributesW((L"\\\\?\\" + path).c_str());
  EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES);
  // What std::filesystem can't reach, removed by hand.
  DeleteFileW((L"\\\\?\\" + path).c_str());
  for (int i = 0; i < 3; ++i) {
    path.resize(path.rfind(L'\\'));
    RemoveDirectoryW((L"\\\\?\\" + path).c_str());
  }
}

// Wildcards are the program's to expand on Windows, as cmd.exe leaves them;
// one that matches nothing stays as typed and fails like a missing file.
TEST(WindowsNames, WildcardsAreExpanded) {
  TempDir dir;
  write_file(dir / "a.txt", "first");
  write_file(dir / "b.txt", "second");
  write_file(dir / "c.bin", "third");
  RunResult result = gzpress({"*.txt"}, "", dir.path());
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0u);
  EXPECT_EQ(read_file(dir / "a.txt.gz"), reference_gzip("first", 6));
  EXPECT_EQ(read_file(dir / "b.txt.gz"), reference_gzip("second", 6));
  EXPECT_EQ(read_file(dir / "c.bin"), "third");
  result = gzpress({"nothing*.zzz"}, "", dir.path());
  EXPECT_EQ(result.status, 1u);
  EXPECT_EQ(result.err, "nothing*.zzz: No such file or directory\r\n");
}

// A match is a file name, whatever it looks like: a file named like an
// option is compressed like any other, and never turns the run into a
// decompression over newer files. Typed, the same word is still an option.
TEST(WindowsNames, WildcardMatchNamedLikeAnOptionIsAName) {
  TempDir dir;
  write_file(dir / "-d", "named like an option");
  write_file(dir / "a", "new text");
  RunResult result = gzpress({"*"}, "", dir.path());
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0u);
  EXPECT_EQ(read_file(dir / "-d.gz"), reference_gzip("named like an option", 6));
  EXPECT_EQ(read_file(dir / "a.gz"), reference_gzip("new text", 6));
  EXPECT_FALSE(fs::exists(dir / "a"));
  // -d, notes (new) and notes.gz (an old version): notes is not replaced
  // by the old version, and the run is refused before anything is done.
  TempDir notes;
  write_file(notes / "-d", "named like an option");
  write_file(notes / "notes", "new text");
  write_file(notes / "notes.gz", reference_gzip("old text", 6));
  result = gzpress({"*"}, "", notes.path());
  EXPECT_EQ(result.status, 1u);
  EXPECT_EQ(result.err,
            kExe + ": notes.gz would be overwritten before its turn\r\n");
  EXPECT_EQ(read_file(notes / "notes"), "new text");
  EXPECT_EQ(read_file(notes / "notes.gz"), reference_gzip("old text", 6));
  EXPECT_EQ(read_file(notes / "-d"), "named like an option");
  // Typed before the pattern, -d is the option.
  write_file(dir / "b.gz", reference_gzip("b", 6));
  result = gzpress({"-d", "b*"}, "", dir.path());
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0u);
  EXPECT_EQ(read_file(dir / "b"), "b");
}

// A match that is a regular file named like a device (made through \\?\)
// is reached as the file it is, never looked up again as a path, and the
// files after it are done too.
TEST(WindowsNames, MatchNamedLikeADeviceIsThatFile) {
  TempDir dir;
  write_file(dir / "a.txt", "first");
  write_file(dir / "z.txt", "last");
  const std::wstring folder = L"\\\\?\\" + fs::absolute(dir.path()).wstring();
  HANDLE made = CreateFileW((folder + L"\\aux.txt").c_str(), GENERIC_WRITE, 0,
                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_TRUE(made != INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(made, "device-like", 11, &written, nullptr);
  CloseHandle(made);
  const RunResult result = gzpress({"*.txt"}, "", dir.path());
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0u);
  EXPECT_EQ(read_file(dir / "a.txt.gz"), reference_gzip("first", 6));
  EXPECT_EQ(read_file(dir / "z.txt.gz"), reference_gzip("last", 6));
  EXPECT_EQ(read_file(folder + L"\\aux.txt.gz"),
            reference_gzip("device-like", 6));
  EXPECT_EQ(GetFileAttributesW((folder + L"\\aux.txt").c_str()),
            INVALID_FILE_ATTRIBUTES);
  // Through their literal paths: the scratch folder's removal would take
  // them for the device.
  DeleteFileW((folder + L"\\aux.txt").c_str());
  DeleteFileW((folder + L"\\aux.txt.gz").c_str());
}

// A name that Windows takes for a device is refused like any source that is
// no regular file, never taken for a file that was done.
TEST(WindowsNames, DeviceNamesAreRefused) {
  for (const char* name : {"NUL", "nul.log", "CON", "aux.txt", "COM1",
                           "\\\\.\\NUL", "\\\\.\\com1", "\\\\.\\C:"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const RunResult result = gzpress({name}, "", dir.path());
    EXPECT_EQ(result.status, 1u);
    EXPECT_EQ(result.err, kExe + ": " + name + " is not a regular file\r\n");
  }
  TempDir dir;
  const RunResult result = gzpress({"-d", "nul.gz"}, "", dir.path());
  EXPECT_EQ(result.status, 1u);
  EXPECT_EQ(result.err, kExe + ": nul.gz is not a regular file\r\n");
}

// No name, and a name in a folder that isn't there, are missing files, as
// on other systems.
TEST(WindowsNames, MissingNamesAreMissingFiles) {
  const struct {
    const char* name;
    const char* report;
  } cases[] = {
      {"", "No such file or directory\r\n"},
      {"nodir\\a", "nodir\\a: No such file or directory\r\n"},
      {"nodir/a", "nodir/a: No such file or directory\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const RunResult result = gzpress({c.name}, "", dir.path());
    EXPECT_EQ(result.status, 1u);
    EXPECT_EQ(result.err, c.report);
  }
}

// A read-only source compresses and decompresses, its outputs read-only too,
// and no empty output is left behind.
TEST(WindowsFiles, ReadOnlySource) {
  TempDir dir;
  write_file(dir / "r.txt", "read only");
  ASSERT_TRUE(SetFileAttributesW((dir / "r.txt").c_str(),
                                 FILE_ATTRIBUTE_READONLY) != 0);
  RunResult result = gzpress({"r.txt"}, "", dir.path());
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0u);
  EXPECT_FALSE(fs::exists(dir / "r.txt"));
  EXPECT_TRUE((GetFileAttributesW((dir / "r.txt.gz").c_str()) &
               FILE_ATTRIBUTE_READONLY) != 0);
  result = gzpress({"-d", "r.txt.gz"}, "", dir.path());
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0u);
  EXPECT_EQ(read_file(dir / "r.txt"), "read only");
  EXPECT_TRUE((GetFileAttributesW((dir / "r.txt").c_str()) &
               FILE_ATTRIBUTE_READONLY) != 0);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

// ---- Drive roots, older outputs, files other programs hold, "/?" ----

// No .gzpress-… name is left in dir.
bool no_hidden_names(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind(".gzpress-", 0) == 0) {
      return false;
    }
  }
  return true;
}

// "C:\x" and "C:/x" are in the root of C:, wherever the run starts, and so
// is a "\\?\C:\x" typed by the user, a wildcard and a name to decompress;
// "C:x" is in the current folder of C:. Each run starts in a folder that
// holds a decoy of the same name, which must stay as it is.
TEST(WindowsNames, DriveRootsFromAnotherFolder) {
  const std::string tag =
      "gzpress-root-" + std::to_string(GetCurrentProcessId());
  const fs::path root = "C:\\";
  TempDir here;
  ASSERT_TRUE(here.path().string().rfind("C:", 0) == 0 ||
              here.path().string().rfind("c:", 0) == 0);
  const std::string name = tag + ".txt";
  struct Case {
    std::vector<std::string> args;
    bool decompress;
  };
  const Case cases[] = {
      {{"C:\\" + name}, false},          {{"-d", "C:/" + name + ".gz"}, true},
      {{"\\\\?\\C:\\" + name}, false},   {{"-d", "\\\\?\\C:\\" + name}, true},
      {{"C:\\" + tag + "*.txt"}, false}, {{"-d", "C:\\" + tag + "*.gz"}, true},
      // The device space's path of a volume leads into it as well.
      {{"\\\\.\\C:\\" + name}, false},   {{"-d", "\\\\.\\C:\\" + name + ".gz"}, true},
  };
  write_file(root / name, "in the root");
  write_file(here / name, "the decoy");
  write_file(here / (name + ".gz"), "the decoy's twin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const RunResult result = gzpress(c.args, "", here.path());
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0u);
    if (c.decompress) {
      EXPECT_EQ(read_file(root / name), "in the root");
      EXPECT_FALSE(fs::exists(root / (name + ".gz")));
    } else {
      EXPECT_EQ(read_file(root / (name + ".gz")),
                reference_gzip("in the root", 6));
      EXPECT_FALSE(fs::exists(root / name));
    }
    EXPECT_EQ(read_file(here / name), "the decoy");
    EXPECT_EQ(read_file(here / (name + ".gz")), "the decoy's twin");
  }
  fs::remove(root / name);
  fs::remove(root / (name + ".gz"));
  // "C:name" is the current folder's, which is on C:.
  fs::remove(here / (name + ".gz"));
  const RunResult result = gzpress({"C:" + name}, "", here.path());
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(here / (name + ".gz")), reference_gzip("the decoy", 6));
  EXPECT_FALSE(fs::exists(root / (name + ".gz")));
}

// An older output is replaced, never written into, both ways: a hard link
// to it keeps the old data, and a read-only or hidden one is replaced too.
// A run that fails leaves it as it was.
TEST(WindowsFiles, ReplacesExistingOutputBothWays) {
  for (const DWORD attributes :
       {DWORD{FILE_ATTRIBUTE_NORMAL}, DWORD{FILE_ATTRIBUTE_READONLY},
        DWORD{FILE_ATTRIBUTE_HIDDEN}}) {
    SCOPED_TRACE("older output's attributes " + std::to_string(attributes));
    TempDir dir;
    write_file(dir / "a.txt", "new text");
    write_file(dir / "a.txt.gz", "older output");
    write_file(dir / "b.gz", reference_gzip("new data", 6));
    write_file(dir / "b", "older file");
    for (const char* older : {"a.txt.gz", "b"}) {
      ASSERT_TRUE(
          CreateHardLinkW((dir / (std::string(older) + ".link")).c_str(),
                          (dir / older).c_str(), nullptr) != 0);
      ASSERT_TRUE(SetFileAttributesW((dir / older).c_str(), attributes) != 0);
    }
    RunResult result = gzpress({"a.txt"}, "", dir.path());
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(read_file(dir / "a.txt.gz"), reference_gzip("new text", 6));
    EXPECT_FALSE(fs::exists(dir / "a.txt"));
    result = gzpress({"-d", "b.gz"}, "", dir.path());
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(read_file(dir / "b"), "new data");
    EXPECT_FALSE(fs::exists(dir / "b.gz"));
    // The links still hold the old data.
    EXPECT_EQ(read_file(dir / "a.txt.gz.link"), "older output");
    EXPECT_EQ(read_file(dir / "b.link"), "older file");
    // A damaged gzip file fails and leaves the older output as it was.
    write_file(dir / "c.gz", reference_gzip("cut short", 6).substr(0, 15));
    write_file(dir / "c", "older c");
    ASSERT_TRUE(SetFileAttributesW((dir / "c").c_str(), attributes) != 0);
    result = gzpress({"-d", "c.gz"}, "", dir.path());
    EXPECT_EQ(result.status, 1u);
    EXPECT_EQ(read_file(dir / "c"), "older c");
    constexpr DWORD kKept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
    EXPECT_EQ(GetFileAttributesW((dir / "c").c_str()) & kKept,
              attributes & kKept);
    EXPECT_TRUE(fs::exists(dir / "c.gz"));
    EXPECT_TRUE(no_hidden_names(dir.path()));
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
  }
}

// The files of one run on "f" or "f.gz" that turns text into its twin, in
// either direction.
struct OneFile {
  std::string source;
  std::string output;
  std::string data;    // the source's
  std::string result;  // what the output must hold
  std::vector<std::string> args;
};

OneFile one_file(bool decompress, const std::string& text) {
  if (decompress) {
    return {"f.gz", "f", reference_gzip(text, 6), text, {"-d", "f.gz"}};
  }
  return {"f", "f.gz", text, reference_gzip(text, 6), {"f"}};
}

// An older output that another program holds open, sharing no deletion,
// can't be replaced: Windows refuses, the run fails with one line, and
// every file stays as it was, with no file left under a hidden name (not
// even a second name of the older output).
TEST(WindowsFiles, OlderOutputHeldByAnotherProgram) {
  for (const bool decompress : {false, true}) {
    SCOPED_TRACE(decompress ? "decompressing" : "compressing");
    TempDir dir;
    const OneFile f = one_file(decompress, "new");
    write_file(dir / f.source, f.data);
    write_file(dir / f.output, "older, held");
    HANDLE held = CreateFileW((dir / f.output).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_TRUE(held != INVALID_HANDLE_VALUE);
    const RunResult result = gzpress(f.args, "", dir.path());
    CloseHandle(held);
    EXPECT_EQ(result.status, 1u);
    EXPECT_EQ(result.err, decompress ? "f.gz: Permission denied\r\n"
                                     : kExe + ": can't gzopen f.gz\r\n");
    EXPECT_EQ(read_file(dir / f.output), "older, held");
    EXPECT_EQ(read_file(dir / f.source), f.data);
    EXPECT_TRUE(no_hidden_names(dir.path()));
  }
  // Held with deletion shared, it can't be replaced in one move (Windows
  // replaces no open file), but it can be moved aside: the run goes on.
  for (const bool decompress : {false, true}) {
    SCOPED_TRACE(decompress ? "decompressing, sharing deletion"
                            : "compressing, sharing deletion");
    TempDir dir;
    const OneFile f = one_file(decompress, "new");
    write_file(dir / f.source, f.data);
    write_file(dir / f.output, "older, held");
    HANDLE held = CreateFileW(
        (dir / f.output).c_str(), GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_TRUE(held != INVALID_HANDLE_VALUE);
    const RunResult result = gzpress(f.args, "", dir.path());
    CloseHandle(held);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(read_file(dir / f.output), f.result);
    EXPECT_FALSE(fs::exists(dir / f.source));
    EXPECT_TRUE(no_hidden_names(dir.path()));
  }
}

// A source that another program holds open and lets others read is kept:
// its output is made and put in place, the source stays under its name as
// it was, nothing is reported and the status is 0, as with any source that
// can't be deleted. One that it lets no one read can't be opened at all:
// the run fails with the line of a source that can't be opened, and every
// file stays as it was. Neither is ever left under a hidden name.
TEST(WindowsFiles, SourceHeldByAnotherProgram) {
  struct Hold {
    const char* what;
    DWORD access;
    DWORD share;
    bool readable;  // by others, so that the run can read it
  };
  const Hold holds[] = {
      {"a reader sharing reading", GENERIC_READ, FILE_SHARE_READ, true},
      {"a reader sharing reading and writing", GENERIC_READ,
       FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {"a reader sharing everything", GENERIC_READ,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
      {"a writer sharing reading", GENERIC_WRITE, FILE_SHARE_READ, true},
      {"a writer sharing reading and deletion", GENERIC_WRITE,
       FILE_SHARE_READ | FILE_SHARE_DELETE, true},
      {"a reader sharing nothing", GENERIC_READ, 0, false},
      {"a writer sharing nothing", GENERIC_WRITE, 0, false},
      {"a writer sharing writing", GENERIC_WRITE, FILE_SHARE_WRITE, false},
  };
  for (const Hold& hold : holds) {
    for (const bool decompress : {false, true}) {
      SCOPED_TRACE(std::string(hold.what) +
                   (decompress ? ", decompressing" : ", compressing"));
      TempDir dir;
      const OneFile f = one_file(decompress, "held");
      write_file(dir / f.source, f.data);
      // This test program is the other program.
      HANDLE held =
          CreateFileW((dir / f.source).c_str(), hold.access, hold.share,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_TRUE(held != INVALID_HANDLE_VALUE);
      const RunResult result = gzpress(f.args, "", dir.path());
      if (hold.readable) {
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0u);
        EXPECT_EQ(read_file(dir / f.output), f.result);
      } else {
        EXPECT_EQ(result.status, 1u);
        EXPECT_EQ(result.err,
                  decompress ? kExe + ": can't gzopen f.gz\r\n"
                             : std::string("f: Permission denied\r\n"));
        EXPECT_FALSE(fs::exists(dir / f.output));
      }
      EXPECT_TRUE(no_hidden_names(dir.path()));
      CloseHandle(held);
      EXPECT_EQ(read_file(dir / f.source), f.data);
      EXPECT_TRUE(no_hidden_names(dir.path()));
    }
  }
  // Once it is closed, the source goes.
  TempDir dir;
  write_file(dir / "f", "free");
  EXPECT_EQ(gzpress({"f"}, "", dir.path()).status, 0u);
  EXPECT_FALSE(fs::exists(dir / "f"));
}

// "/?" acts on no file, even with one-character names in the root of the
// drive; wildcards leave out hidden and system files, as cmd's commands do,
// and a hidden file named outright is compressed into an ordinary file.
TEST(WindowsNames, HelpSwitchAndHiddenFiles) {
  const fs::path root = "C:\\";
  TempDir here;
  std::vector<fs::path> singles;
  for (const char* name : {"q", "z", "7"}) {
    if (fs::exists(root / name)) continue;
    write_file(root / name, "one character");
    singles.push_back(root / name);
  }
  ASSERT_TRUE(!singles.empty());
  const RunResult help = gzpress({"/?"}, "", here.path());
  EXPECT_EQ(help.status, 1u);
  EXPECT_EQ(help.err, "/?: No such file or directory\r\n");
  for (const fs::path& single : singles) {
    EXPECT_EQ(read_file(single), "one character");
    EXPECT_FALSE(fs::exists(single.string() + ".gz"));
    fs::remove(single);
  }

  TempDir dir;
  write_file(dir / "a.txt", "plain");
  write_file(dir / "h.txt", "hidden");
  write_file(dir / "s.txt", "system");
  ASSERT_TRUE(
      SetFileAttributesW((dir / "h.txt").c_str(), FILE_ATTRIBUTE_HIDDEN) != 0);
  ASSERT_TRUE(
      SetFileAttributesW((dir / "s.txt").c_str(), FILE_ATTRIBUTE_SYSTEM) != 0);
  RunResult result = gzpress({"*.txt"}, "", dir.path());
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0u);
  EXPECT_TRUE(fs::exists(dir / "a.txt.gz"));
  EXPECT_EQ(read_file(dir / "h.txt"), "hidden");
  EXPECT_EQ(read_file(dir / "s.txt"), "system");
  EXPECT_FALSE(fs::exists(dir / "h.txt.gz"));
  EXPECT_FALSE(fs::exists(dir / "s.txt.gz"));
  result = gzpress({"h.txt"}, "", dir.path());
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0u);
  // Its twin is an ordinary new file.
  EXPECT_EQ(
      GetFileAttributesW((dir / "h.txt.gz").c_str()) & FILE_ATTRIBUTE_HIDDEN,
      0u);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

// ---- The .exe itself ----

std::string version_string(const std::vector<char>& info, const wchar_t* key) {
  void* value = nullptr;
  UINT size = 0;
  const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
  if (VerQueryValueW(info.data(), path.c_str(), &value, &size) == 0) return "";
  std::string text;
  for (const wchar_t* c = static_cast<const wchar_t*>(value); *c != 0; ++c) {
    text += static_cast<char>(*c);
  }
  return text;
}

// Its properties show the project's version, a description and its file
// name, and it carries a manifest.
TEST(WindowsExe, HasVersionAndManifest) {
  const std::wstring exe = wide(kExe);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_TRUE(size > 0);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()) != 0);
  EXPECT_EQ(version_string(info, L"FileVersion"), GZPRESS_VERSION);
  EXPECT_EQ(version_string(info, L"ProductVersion"), GZPRESS_VERSION);
  EXPECT_EQ(version_string(info, L"OriginalFilename"), "gzpress.exe");
  EXPECT_TRUE(!version_string(info, L"FileDescription").empty());
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\",
                             reinterpret_cast<void**>(&fixed), &length) != 0);
  const std::string numbers =
      std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
      std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
      std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(numbers, GZPRESS_VERSION);

  HMODULE module =
      LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_TRUE(module != nullptr);
  HRSRC manifest =
      FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_TRUE(manifest != nullptr);
  const std::string text(
      static_cast<const char*>(LockResource(LoadResource(module, manifest))),
      SizeofResource(module, manifest));
  EXPECT_TRUE(text.find("asInvoker") != std::string::npos);
  EXPECT_TRUE(text.find("longPathAware") != std::string::npos);
  FreeLibrary(module);
}

// The option scan and the name derivation, as on Linux.
TEST(WindowsUnits, OptionsAndNames) {
  std::vector<std::string> args{"gzpress", "-9", "-r", "-d", "a.gz", "-1"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  const Options options =
      scan_options(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(std::string(options.write_mode.data()), "wb9R");
  EXPECT_TRUE(options.decompress);
  EXPECT_EQ(options.first_file, 4);
  EXPECT_EQ(decompress_names("dir\\a.gz").plain, "dir\\a");
  EXPECT_EQ(decompress_names("x.GZ").gzip, "x.GZ.gz");
}

// ---- Interruptions, wildcards that name only what they match, two runs ----

const std::string kSteppingExe = windows_path(GZPRESS_STEPPING_EXE);

// Sets an environment variable for the runs that follow, which inherit the
// test's environment; an empty value takes it away.
void set_env(const char* name, const std::string& value) {
  SetEnvironmentVariableA(name, value.empty() ? nullptr : value.c_str());
}

// Starts a Unix command line through /bin/sh: Wine starts Unix programs
// too, though it neither waits for them nor gives their status.
void unix_command(const std::string& command) {
  std::string line = "/bin/sh -c \"" + command + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0,
                             nullptr, nullptr, &startup, &process) != 0);
  WaitForSingleObject(process.hProcess, 30000);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

// A run started and not yet waited for.
struct Started {
  PROCESS_INFORMATION process{};
  fs::path io;
};

Started start(const std::string& exe, const std::vector<std::string>& args,
              const fs::path& dir, const fs::path& io) {
  Started started;
  started.io = io;
  HANDLE in = inheritable(io / "in", false);
  HANDLE out = inheritable(io / "out", true);
  HANDLE err = inheritable(io / "err", true);
  std::string command = quote(exe);
  for (const std::string& arg : args) command += ' ' + quote(arg);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  std::wstring wide_command = wide(command);
  CreateProcessW(wide(exe).c_str(), wide_command.data(), nullptr, nullptr,
                 TRUE, 0, nullptr, dir.wstring().c_str(), &startup,
                 &started.process);
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  return started;
}

RunResult finish(Started& started) {
  RunResult result;
  if (WaitForSingleObject(started.process.hProcess, 60000) == WAIT_TIMEOUT) {
    TerminateProcess(started.process.hProcess, 255);
    WaitForSingleObject(started.process.hProcess, INFINITE);
    check::report(false, "a run hung", __FILE__, __LINE__);
  }
  GetExitCodeProcess(started.process.hProcess, &result.status);
  CloseHandle(started.process.hThread);
  CloseHandle(started.process.hProcess);
  result.out = read_file(started.io / "out");
  result.err = read_file(started.io / "err");
  return result;
}

// Waits, a bounded time, until path exists or the run has ended.
void until_there(const fs::path& path, const Started& started) {
  for (int i = 0; i < 2000 && !fs::exists(path); ++i) {
    if (WaitForSingleObject(started.process.hProcess, 5) == WAIT_OBJECT_0) {
      return;
    }
  }
}

// The path on the Unix system that Wine runs on of a Windows path, through
// the function Wine's kernel32 has for it; empty where there is none.
std::string unix_path(const fs::path& path) {
  using Convert = char*(WINAPI*)(const wchar_t*);
  const FARPROC found = GetProcAddress(GetModuleHandleA("kernel32.dll"),
                                       "wine_get_unix_file_name");
  if (found == nullptr) return {};
  Convert convert = nullptr;
  static_assert(sizeof convert == sizeof found);
  std::memcpy(&convert, &found, sizeof convert);
  char* converted = convert(fs::absolute(path).wstring().c_str());
  if (converted == nullptr) return {};
  std::string result = converted;
  HeapFree(GetProcessHeap(), 0, converted);
  return result;
}

// Ctrl-C for the run at work in dir, and for no other: SIGINT, which Wine
// makes a console Ctrl-C, goes only to a stepping process whose working
// folder is dir (each run's is a folder of its own), never to another
// user's or another test's run.
void interrupt_run_in(const fs::path& dir) {
  const std::string folder = unix_path(dir);
  EXPECT_TRUE(!folder.empty() && folder.find('\'') == std::string::npos);
  if (folder.empty()) return;
  // Wine names the folder through its drive's link; the process's working
  // folder is the link resolved.
  unix_command("d=$(readlink -f '" + folder +
               "'); for p in $(pgrep -f gzpress_stepping.exe); do "
               "[ \\\"$(readlink /proc/$p/cwd)\\\" = \\\"$d\\\" ] && "
               "kill -INT $p; done");
}

// Four files in two folders, the same names in each, two over older
// outputs, laid out for a run of either direction.
struct BatchFile {
  std::string source, output, bytes, plain, older;
};

std::vector<BatchFile> batch_files(bool decompress) {
  std::vector<BatchFile> files;
  const char* const names[] = {"f1", "sub\\f1", "f2", "sub\\f2"};
  for (int i = 0; i < 4; ++i) {
    BatchFile f;
    const std::string name = names[i];
    f.plain = "the content of " + name + " " + std::string(200 * (i + 1), 'x');
    f.source = decompress ? name + ".gz" : name;
    f.output = decompress ? name : name + ".gz";
    f.bytes = decompress ? reference_gzip(f.plain, 6) : f.plain;
    if (i % 2 == 1) f.older = "an older output of " + name;
    files.push_back(f);
  }
  return files;
}

void lay_out(const fs::path& dir, const std::vector<BatchFile>& files) {
  fs::create_directories(dir / "sub");
  for (const BatchFile& f : files) {
    write_file(dir / f.source, f.bytes);
    if (!f.older.empty()) write_file(dir / f.output, f.older);
  }
}

// Empty when the files are done one after the other up to some file, and
// that one and the later ones are as they were; with all done where
// all_done; and no name of the run's own left.
std::string check_batch(const fs::path& dir,
                        const std::vector<BatchFile>& files, bool decompress,
                        bool all_done) {
  bool stopped = false;
  for (const BatchFile& f : files) {
    const bool has_source = fs::exists(dir / f.source);
    const bool has_output = fs::exists(dir / f.output);
    std::string output;
    if (has_output) output = read_file(dir / f.output);
    const bool whole =
        has_output && (decompress ? output == f.plain
                                  : output == reference_gzip(f.plain, 6));
    const bool done = !has_source && whole;
    const bool as_was =
        has_source && read_file(dir / f.source) == f.bytes &&
        (f.older.empty() ? !has_output : output == f.older);
    if (!stopped && done) continue;
    if (!stopped && as_was && !all_done) {
      stopped = true;
      continue;
    }
    if (!as_was || !stopped) return f.source + " is neither done nor as it was";
  }
  if (!no_hidden_names(dir) || !no_hidden_names(dir / "sub")) {
    return "a name of the run's own is left";
  }
  return "";
}

// A Ctrl-C that comes at any step of a run (here through Wine, which makes
// SIGINT a console Ctrl-C, while the run waits at that step) is only noted
// by the handler, on a thread of its own; the run acts on it where it can
// stop: the files before the one at work are finished, that one and the
// later ones are as they were, nothing of the run's is left, and the run
// ends with the status Windows gives a program that Ctrl-C ends.
TEST(WindowsInterrupts, CtrlCAtEveryStep) {
  int runs = 0;
  for (const bool decompress : {false, true}) {
    SCOPED_TRACE(decompress ? "decompressing" : "compressing");
    const std::vector<BatchFile> files = batch_files(decompress);
    std::vector<std::string> args;
    if (decompress) args.push_back("-d");
    for (const BatchFile& f : files) args.push_back(f.source);
    TempDir clean, io;
    lay_out(clean.path(), files);
    write_file(io / "in", "");
    set_env("GZPRESS_STEP_COUNT", (io / "count").string());
    RunResult result = run(kSteppingExe, args, "", clean.path());
    set_env("GZPRESS_STEP_COUNT", "");
    ASSERT_EQ(result.status, 0u);
    long steps = 0, handler = 0;
    std::sscanf(read_file(io / "count").c_str(), "%ld %ld", &steps, &handler);
    ASSERT_TRUE(steps > 30 && handler > 0);
    // From the first step at which a handler is there to note Ctrl-C.
    for (long step = handler + 1; step <= steps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      TempDir dir;
      lay_out(dir.path(), files);
      const fs::path mark = io / "mark";
      fs::remove(mark);
      set_env("GZPRESS_STEP", std::to_string(step));
      set_env("GZPRESS_STEP_ACT", "event");
      set_env("GZPRESS_STEP_MARK", mark.string());
      Started started = start(kSteppingExe, args, dir.path(), io.path());
      until_there(mark, started);
      interrupt_run_in(dir.path());
      result = finish(started);
      ++runs;
      EXPECT_EQ(result.status, DWORD{STATUS_CONTROL_C_EXIT});
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(check_batch(dir.path(), files, decompress, false), "");
    }
  }
  set_env("GZPRESS_STEP", "");
  set_env("GZPRESS_STEP_ACT", "");
  set_env("GZPRESS_STEP_MARK", "");
  std::printf("Ctrl-C at every step: %d runs\n", runs);
}

// The same for Ctrl-C at random steps of a run over 200 files.
TEST(WindowsInterrupts, CtrlCAtRandomStepsOfALongRun) {
  TempDir io;
  write_file(io / "in", "");
  std::vector<std::string> args;
  std::vector<BatchFile> files;
  for (int i = 0; i < 200; ++i) {
    BatchFile f;
    f.plain = "file " + std::to_string(i);
    f.source = "g" + std::to_string(i);
    f.output = f.source + ".gz";
    f.bytes = f.plain;
    if (i % 3 == 0) f.older = "older " + std::to_string(i);
    files.push_back(f);
    args.push_back(f.source);
  }
  const auto lay = [&](const fs::path& dir) {
    fs::create_directories(dir / "sub");
    for (const BatchFile& f : files) {
      write_file(dir / f.source, f.bytes);
      if (!f.older.empty()) write_file(dir / f.output, f.older);
    }
  };
  TempDir clean;
  lay(clean.path());
  set_env("GZPRESS_STEP_COUNT", (io / "count").string());
  ASSERT_EQ(run(kSteppingExe, args, "", clean.path()).status, 0u);
  set_env("GZPRESS_STEP_COUNT", "");
  long steps = 0, handler = 0;
  std::sscanf(read_file(io / "count").c_str(), "%ld %ld", &steps, &handler);
  ASSERT_TRUE(steps > 1000 && handler > 0);
  unsigned seed = 2026;
  int runs = 0;
  for (int i = 0, runs_wanted = random_interrupts(); i < runs_wanted; ++i) {
    seed = seed * 1103515245u + 12345u;
    const long step =
        handler + 1 + static_cast<long>((seed >> 8) % (steps - handler));
    SCOPED_TRACE("step " + std::to_string(step));
    TempDir dir;
    lay(dir.path());
    const fs::path mark = io / "mark";
    fs::remove(mark);
    set_env("GZPRESS_STEP", std::to_string(step));
    set_env("GZPRESS_STEP_ACT", "event");
    set_env("GZPRESS_STEP_MARK", mark.string());
    Started started = start(kSteppingExe, args, dir.path(), io.path());
    until_there(mark, started);
    interrupt_run_in(dir.path());
    const RunResult result = finish(started);
    ++runs;
    EXPECT_EQ(result.status, DWORD{STATUS_CONTROL_C_EXIT});
    EXPECT_EQ(check_batch(dir.path(), files, false, false), "");
  }
  set_env("GZPRESS_STEP", "");
  set_env("GZPRESS_STEP_ACT", "");
  set_env("GZPRESS_STEP_MARK", "");
  std::printf("Ctrl-C at random steps of 200 files: %d runs\n", runs);
}

// A wildcard's matches are taken as the names they are in the folder that
// was searched, never found again as paths: a name that no path can lead to
// as it is (a backslash or a colon in it, made on the Linux side) is refused
// before anything is done, and one that a path would change (a trailing
// space) is reached exactly. Only names whose own name matches are taken,
// not those whose short (8.3) name alone does.
TEST(WindowsNames, WildcardsNameOnlyWhatTheyMatched) {
  const std::string unix_dir =
      "/tmp/gzpress-wildcards-" + std::to_string(GetCurrentProcessId());
  const fs::path dir = windows_path(unix_dir);
  fs::create_directories(dir / "sub");
  // Names that Windows can't make, made on the Linux side by a script. Wine
  // does not wait for a Unix program, so the script says when it is done.
  const auto on_linux = [&](const std::string& script) {
    write_file(dir / "script", "cd " + unix_dir + " && " + script +
                                   "; touch " + unix_dir + "/script.done\n");
    unix_command("/bin/sh " + unix_dir + "/script");
    for (int i = 0; i < 2000 && !fs::exists(dir / "script.done"); ++i) {
      Sleep(5);
    }
    fs::remove(dir / "script");
    fs::remove(dir / "script.done");
  };
  on_linux(
      "printf real > sub/victim.txt && printf bs > 'sub\\victim.txt' && "
      "printf colon > 'c:h3victim.txt' && printf decoy > h3victim.txt");
  ASSERT_TRUE(fs::exists(dir / "h3victim.txt"));
  RunResult result = gzpress({"*.txt"}, "", dir);
  EXPECT_EQ(result.status, 1u);
  EXPECT_TRUE(result.err.find(" can't be named on Windows\r\n") !=
              std::string::npos);
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
  EXPECT_EQ(read_file(dir / "sub" / "victim.txt"), "real");
  EXPECT_EQ(read_file(dir / "h3victim.txt"), "decoy");
  EXPECT_FALSE(fs::exists(dir / "h3victim.txt.gz"));
  EXPECT_FALSE(fs::exists(dir / "sub" / "victim.txt.gz"));
  // Each character that no Windows name can hold, in a match beside a good
  // one: refused before anything is done, the good one too.
  on_linux("rm -f 'sub\\victim.txt' 'c:h3victim.txt'");
  for (const char c : std::string("*?|\"<>")) {
    const std::string bad = std::string("q") + c + "x.txt";
    SCOPED_TRACE(bad);
    on_linux("printf good > b.txt && printf bad > '" + bad + "'");
    result = gzpress({"*.txt"}, "", dir);
    EXPECT_EQ(result.status, 1u);
    EXPECT_EQ(result.err, kExe + ": " + bad + " can't be named on Windows\r\n");
    EXPECT_EQ(read_file(dir / "b.txt"), "good");
    EXPECT_FALSE(fs::exists(dir / "b.txt.gz"));
    on_linux("rm -f '" + bad + "' b.txt");
  }
  on_linux(
      "rm -f 'sub\\victim.txt' 'c:h3victim.txt' h3victim.txt && printf plain "
      "> a.txt && printf spaced > 'a.txt ' && printf other > notes.txtx");
  ASSERT_TRUE(fs::exists(dir / "notes.txtx"));
  result = gzpress({"a.txt?"}, "", dir);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0u);
  // The name with the trailing space was done; the one without it, which
  // a path would have led to, was not.
  on_linux("test ! -e 'a.txt ' && test -e 'a.txt .gz' && touch done");
  EXPECT_TRUE(fs::exists(dir / "done"));
  EXPECT_EQ(read_file(dir / "a.txt"), "plain");
  result = gzpress({"*.txt"}, "", dir);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(dir / "a.txt.gz"), reference_gzip("plain", 6));
  EXPECT_EQ(read_file(dir / "notes.txtx"), "other");
  unix_command("rm -rf " + unix_dir);
}

// Two runs at once on Windows come out as one after the other: the first is
// stopped at its first read, when it holds its files; the second goes on
// until it waits for a lock or ends, holding nothing then; the first goes
// on.
TEST(WindowsFiles, TwoRunsOneAfterTheOther) {
  const std::string plain = "the plain text, " + std::string(3000, 'p');
  const std::string other = "the other text, " + std::string(2000, 'o');
  const struct {
    const char* what;
    std::vector<std::string> first, second;
    bool older;                  // a.gz there too, to be replaced
    DWORD second_status;
    std::string a, a_gz;         // what they hold after ("" for nothing)
  } cases[] = {
      {"compress a while a.gz is decompressed", {"a"}, {"-d", "a.gz"}, true,
       0, plain, ""},
      {"compress a at two levels", {"-1", "a"}, {"-9", "a"}, false, 1, "",
       reference_gzip(plain, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir, io;
    write_file(io / "in", "");
    write_file(dir / "a", plain);
    if (c.older) write_file(dir / "a.gz", reference_gzip(other, 6));
    const fs::path mark = io / "mark", release = io / "release";
    const fs::path waits = io / "waits";
    set_env("GZPRESS_STEP", "read_descriptor:1");
    set_env("GZPRESS_STEP_ACT", "pause");
    set_env("GZPRESS_STEP_MARK", mark.string());
    set_env("GZPRESS_STEP_RELEASE", release.string());
    TempDir first_io;
    write_file(first_io / "in", "");
    Started first = start(kSteppingExe, c.first, dir.path(), first_io.path());
    until_there(mark, first);
    set_env("GZPRESS_STEP", "");
    set_env("GZPRESS_WAITING", waits.string());
    Started second = start(kSteppingExe, c.second, dir.path(), io.path());
    until_there(waits, second);
    set_env("GZPRESS_WAITING", "");
    write_file(release, "");
    const RunResult first_result = finish(first);
    const RunResult second_result = finish(second);
    EXPECT_EQ(first_result.status, 0u);
    EXPECT_EQ(first_result.err, "");
    EXPECT_EQ(second_result.status, c.second_status);
    EXPECT_EQ(fs::exists(dir / "a") ? read_file(dir / "a") : "", c.a);
    EXPECT_EQ(fs::exists(dir / "a.gz") ? read_file(dir / "a.gz") : "", c.a_gz);
    EXPECT_TRUE(no_hidden_names(dir.path()));
  }
  set_env("GZPRESS_STEP_ACT", "");
  set_env("GZPRESS_STEP_MARK", "");
  set_env("GZPRESS_STEP_RELEASE", "");
}

// The same at every step of the first run: compressing a over an older
// a.gz against decompressing a.gz over a, each way round. Whichever comes
// first, both end with status 0 and the files as one run after the other
// leaves them: no name the first is replacing is ever found empty.
TEST(WindowsFiles, TwoRunsAtOnceAtEveryStep) {
  const std::string plain = "the plain text, " + std::string(3000, 'p');
  const std::string other = "the other text, " + std::string(2000, 'o');
  const std::vector<std::string> compress = {"a"}, decompress = {"-d", "a.gz"};
  int runs = 0;
  for (const bool compressing_first : {true, false}) {
    SCOPED_TRACE(compressing_first ? "compressing first" : "decompressing first");
    const auto& first_args = compressing_first ? compress : decompress;
    const auto& second_args = compressing_first ? decompress : compress;
    TempDir io, first_io;
    write_file(io / "in", "");
    write_file(first_io / "in", "");
    const auto lay_out_two = [&](const fs::path& dir) {
      write_file(dir / "a", plain);
      write_file(dir / "a.gz", reference_gzip(other, 6));
    };
    long steps = 0;
    {
      TempDir clean;
      lay_out_two(clean.path());
      set_env("GZPRESS_STEP_COUNT", (io / "count").string());
      const RunResult result = run(kSteppingExe, first_args, "", clean.path());
      set_env("GZPRESS_STEP_COUNT", "");
      ASSERT_EQ(result.status, 0u);
      std::sscanf(read_file(io / "count").c_str(), "%ld", &steps);
      ASSERT_TRUE(steps > 10);
    }
    const fs::path mark = io / "mark", release = io / "release";
    const fs::path waits = io / "waits";
    for (long step = 1; step <= steps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      TempDir dir;
      lay_out_two(dir.path());
      fs::remove(mark);
      fs::remove(release);
      fs::remove(waits);
      set_env("GZPRESS_STEP", std::to_string(step));
      set_env("GZPRESS_STEP_ACT", "pause");
      set_env("GZPRESS_STEP_MARK", mark.string());
      set_env("GZPRESS_STEP_RELEASE", release.string());
      Started first = start(kSteppingExe, first_args, dir.path(), first_io.path());
      until_there(mark, first);
      set_env("GZPRESS_STEP", "");
      set_env("GZPRESS_WAITING", waits.string());
      Started second = start(kSteppingExe, second_args, dir.path(), io.path());
      until_there(waits, second);
      set_env("GZPRESS_WAITING", "");
      write_file(release, "");
      const RunResult first_result = finish(first);
      const RunResult second_result = finish(second);
      ++runs;
      EXPECT_EQ(first_result.err + second_result.err, "");
      EXPECT_EQ(first_result.status, 0u);
      EXPECT_EQ(second_result.status, 0u);
      const std::string a = fs::exists(dir / "a") ? read_file(dir / "a") : "";
      const std::string a_gz =
          fs::exists(dir / "a.gz") ? read_file(dir / "a.gz") : "";
      // Compressing, then decompressing, leaves a; the other way round, a.gz.
      SCOPED_TRACE("a: " + std::to_string(a.size()) + " bytes, a.gz: " +
                   std::to_string(a_gz.size()) + " bytes");
      EXPECT_TRUE((a == plain && a_gz.empty()) ||
                  (a.empty() && a_gz == reference_gzip(other, 6)));
      EXPECT_TRUE(no_hidden_names(dir.path()));
    }
  }
  set_env("GZPRESS_STEP", "");
  set_env("GZPRESS_STEP_ACT", "");
  set_env("GZPRESS_STEP_MARK", "");
  set_env("GZPRESS_STEP_RELEASE", "");
  std::printf("two runs at once, the first paused at every step: %d runs\n",
              runs);
}

}  // namespace

CHECK_MAIN()

// A small test harness for the Windows tests, in GoogleTest's words: the
// win32 flavour of mingw-w64 has no std::mutex, which GoogleTest needs on
// Windows. Each TEST runs in turn; a failed EXPECT reports and goes on, a
// failed ASSERT leaves the test, GTEST_SKIP leaves it skipped.

#ifndef GZPRESS_TESTS_WINDOWS_CHECK_H_
#define GZPRESS_TESTS_WINDOWS_CHECK_H_

#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

namespace check {

// Tests register themselves before main starts, and CHECK_MAIN runs them in turn. TEST defines a
// function and a global Add whose constructor files it in tests(). The EXPECT macros end in
// report(), which raises failures() and prints the open traces(). CHECK_MAIN clears skipped()
// before a test and judges it by whether failures() grew. This state has no lock, so checks belong
// on one thread.
struct Test {
  const char* name;
  void (*run)();
};

// The static is built at the first call, so an Add can register during static initialization
// whatever the order of the globals.
inline std::vector<Test>& tests() {
  static std::vector<Test> all;
  return all;
}
inline std::vector<std::string>& traces() {
  static std::vector<std::string> all;
  return all;
}
// A running total that is not reset between tests: a test failed when it differs from the value
// before it.
inline int& failures() {
  static int count = 0;
  return count;
}
inline bool& skipped() {
  static bool value = false;
  return value;
}

// A value as a failure report shows it: text escaped and cut short.
inline std::string show(const std::string& text) {
  std::string out = "\"";
  // The limit counts input bytes: 160 unprintable ones become 640 characters.
  for (size_t i = 0; i < text.size() && i < 160; ++i) {
    // Unsigned, since a negative char would be widened and 0xff printed as \xffffffff.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (text.size() > 160) out += "...";
  // The full length helps tell apart texts that differ only after the cut.
  return out + "\" (" + std::to_string(text.size()) + " bytes)";
}
template <typename T>
std::string show(const T& value) {
  // The branch not taken is discarded at compile time, so a number need not convert to a string.
  // Characters print as their codes.
  if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(value);
  } else {
    return show(std::string(value));
  }
}

// Hands ok back so that the ASSERT macros can leave on it. A detail brings its own final newline.
inline bool report(bool ok, const char* what, const char* file, int line,
                   const std::string& detail = "") {
  if (ok) return true;
  ++failures();
  std::printf("%s:%d: failed: %s\n%s", file, line, what, detail.c_str());
  for (const std::string& trace : traces()) {
    std::printf("  while: %s\n", trace.c_str());
  }
  return false;
}

template <typename A, typename B>
bool equal(const A& a, const B& b, const char* what, const char* file,
           int line) {
  // The texts are built only on a mismatch. For text one side must be a std::string, as two C
  // strings would compare by address.
  return a == b ||
         report(false, what, file, line,
                "  left:  " + show(a) + "\n  right: " + show(b) + "\n");
}

struct Trace {
  explicit Trace(const std::string& text) { traces().push_back(text); }
  // Runs on an early return too, so a failed ASSERT leaves no stale trace.
  ~Trace() { traces().pop_back(); }
};

struct Add {
  Add(const char* name, void (*run)()) { tests().push_back({name, run}); }
};

}  // namespace check

// Declared first because Add's initializer names the function; the last line awaits the body.
// TEST(A, B) registers "A.B", the name to give on the command line.
#define TEST(suite, name)                                                    \
  void suite##_##name();                                                     \
  const check::Add suite##_##name##_added(#suite "." #name, suite##_##name); \
  void suite##_##name()
#define EXPECT_TRUE(c) check::report((c), #c, __FILE__, __LINE__)
#define EXPECT_FALSE(c) check::report(!(c), "!(" #c ")", __FILE__, __LINE__)
#define EXPECT_EQ(a, b) check::equal((a), (b), #a " == " #b, __FILE__, __LINE__)
#define EXPECT_NE(a, b) \
  check::report(!((a) == (b)), #a " != " #b, __FILE__, __LINE__)
// Returns no value, so it fits only void functions; in a helper it leaves just the helper.
#define ASSERT_TRUE(c) \
  if (!EXPECT_TRUE(c)) return
#define ASSERT_EQ(a, b) \
  if (!EXPECT_EQ(a, b)) return
#define GTEST_SKIP(why)                  \
  do {                                   \
    check::skipped() = true;             \
    std::printf("  skipped: %s\n", why); \
    return;                              \
  } while (false)
// Pasting does not expand its operands; the second macro lets __LINE__ become a number first, as
// in trace_120.
#define CHECK_CONCAT2(a, b) a##b
#define CHECK_CONCAT(a, b) CHECK_CONCAT2(a, b)
#define SCOPED_TRACE(text) \
  const check::Trace CHECK_CONCAT(trace_, __LINE__)(text)

// Runs every test, or with an argument only the test of that name (as
// CTest runs them, one at a time); the status is 1 when any of them failed.
#define CHECK_MAIN()                                                        \
  int main(int argc, char* argv[]) {                                        \
    int ran = 0, failed = 0, skipped = 0;                                   \
    for (const check::Test& test : check::tests()) {                        \
      if (argc > 1 && std::string(argv[1]) != test.name) continue;          \
      ++ran;                                                                \
      std::printf("[ RUN      ] %s\n", test.name);                          \
      const int before = check::failures();                                 \
      check::skipped() = false;                                             \
      test.run();                                                           \
      const bool ok = check::failures() == before;                          \
      failed += !ok;                                                        \
      skipped += ok && check::skipped();                                    \
      std::printf("%s %s\n",                                                \
                  !ok                ? "[  FAILED  ]"                       \
                  : check::skipped() ? "[  SKIPPED ]"                       \
                                     : "[       OK ]",                      \
                  test.name);                                               \
    }                                                                       \
    std::printf("%d tests, %d failed, %d skipped\n", ran, failed, skipped); \
    std::fflush(stdout);                                                    \
    return failed != 0 || ran == 0 ? 1 : 0;                                 \
  }

#endif  // GZPRESS_TESTS_WINDOWS_CHECK_H_

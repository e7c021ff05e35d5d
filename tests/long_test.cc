// More than 4 GiB through gzpress, in filter mode and in file mode. The gzip
// length field holds the size modulo 2^32, and every offset on the way must
// be 64 bits wide. Selected with `ctest -L long`; the quick suite leaves it.

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <string_view>

#include "test_util.h"

namespace {

constexpr unsigned long long kSize = (4ull << 30) + 123457;  // past 2^32

// The data: repeated text, so that it compresses fast, plus a byte count
// that is not a round number.
std::string generator() {
  // Not a pipe from yes: its end by SIGPIPE would fail the pipeline.
  return "head -c " + std::to_string(kSize) +
         " < <(yes 'gzpress long test: a line of text, then another')";
}

std::string bash(const std::string& command) {
  return "bash -o pipefail -c \"" + command + "\"";
}

class LongTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct statvfs fs;
    ASSERT_EQ(statvfs(LONG_TEST_DIR, &fs), 0);
    const unsigned long long free = fs.f_bavail * fs.f_frsize;
    if (free < 2 * kSize) {
      const std::string why = "needs " + std::to_string(2 * kSize >> 30) +
                              " GiB free in " LONG_TEST_DIR ", has " +
                              std::to_string(free >> 30);
      // In CI these tests are what the run is for: no room is a failure.
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string_view(ci) == "true") FAIL() << why;
      GTEST_SKIP() << why;
    }
  }

  RunResult shell(const std::string& command) {
    return run_shell(bash(command), "", dir_.path());
  }

  TempDir dir_{LONG_TEST_DIR};
  const std::string gzpress_ = gzpress_command();
};

TEST_F(LongTest, FilterModePastFourGiB) {
  ASSERT_EQ(shell(generator() + " | " + gzpress_ + " -1 > big.gz").status, 0);
  const RunResult ours =
      shell("cmp <(" + gzpress_ + " -d < big.gz) <(" + generator() + ")");
  EXPECT_EQ(ours.status, 0) << ours.out << ours.err;
  // gzip checks the stored length, modulo 2^32, and the CRC.
  const RunResult theirs =
      shell("cmp <(gzip -dc big.gz) <(" + generator() + ")");
  EXPECT_EQ(theirs.status, 0) << theirs.out << theirs.err;
}

TEST_F(LongTest, FileModePastFourGiB) {
  ASSERT_EQ(shell(generator() + " > big").status, 0);
  const RunResult compressed = shell(gzpress_ + " -1 big");
  ASSERT_EQ(compressed.status, 0) << compressed.err;
  EXPECT_FALSE(exists(dir_ / "big"));
  const RunResult decompressed = shell(gzpress_ + " -d big.gz");
  ASSERT_EQ(decompressed.status, 0) << decompressed.err;
  EXPECT_FALSE(exists(dir_ / "big.gz"));
  const RunResult same = shell("cmp big <(" + generator() + ")");
  EXPECT_EQ(same.status, 0) << same.out << same.err;
}

}  // namespace

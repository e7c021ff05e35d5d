// The failure reports: one line each, whole and ending in a newline,
// however long the names in it.

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

// A file name too long for the system gives a report of its length and
// 21 more bytes; around the report buffer's 8 KiB and far past it, the
// report is the whole name and one newline, in either direction.
TEST(Reports, OfAnyLengthAreOneWholeLine) {
  TempDir dir;
  for (const size_t length :
       {8165, 8169, 8170, 8171, 8172, 8173, 8180, 16400, 40000}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'n');
    RunResult result = run_gzpress({name}, "", dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, name + ": File name too long\n");
    result = run_gzpress({"-d", name}, "", dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "gzpress: can't gzopen " + name + ".gz\n");
  }
}

}  // namespace

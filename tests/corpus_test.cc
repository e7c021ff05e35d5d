// Replays the fuzzing corpus, the seeds and every input that ever found a
// fault, through decompression in both modes: each ends with status 0, or
// with status 1, one report line and the source kept.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;

TEST(FuzzCorpus, EveryInputEndsCleanly) {
  int inputs = 0;
  for (const char* folder : {"seeds", "found"}) {
    for (const auto& entry :
         fs::directory_iterator(fs::path(FUZZ_CORPUS) / folder)) {
      if (entry.path().extension() == ".md") continue;
      SCOPED_TRACE(entry.path().string());
      ++inputs;
      const std::string bytes = read_file(entry.path());
      TempDir dir;
      const RunResult filtered = run_gzpress({"-d"}, bytes, dir.path());
      ASSERT_TRUE(filtered.status == 0 || filtered.status == 1)
          << filtered.status;
      const size_t lines =
          std::count(filtered.err.begin(), filtered.err.end(), '\n');
      EXPECT_EQ(lines, filtered.status == 0 ? 0u : 1u) << filtered.err;

      write_file(dir / "input.gz", bytes);
      const RunResult filed = run_gzpress({"-d", "input.gz"}, "", dir.path());
      // Both modes come to the same end.
      EXPECT_EQ(filed.status, filtered.status);
      if (filed.status == 0) {
        EXPECT_EQ(read_file(dir / "input"), filtered.out);
        EXPECT_FALSE(exists(dir / "input.gz"));
      } else {
        EXPECT_EQ(read_file(dir / "input.gz"), bytes);
      }
    }
  }
  EXPECT_GT(inputs, 10);
}

}  // namespace

// Round trips over every level and strategy, sizes around the block
// boundaries and beyond, and data from incompressible to highly repetitive:
// what gzpress writes, both gzpress and the system gzip give back exactly.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "gzpress.h"
#include "test_util.h"

namespace {

struct Kind {
  const char* name;
  std::string (*make)(size_t, unsigned);
};

const Kind kKinds[] = {
    {"random", random_bytes},
    {"text", text_bytes},
    {"repetitive", repetitive_bytes},
};

const char* const kStrategies[] = {nullptr, "-f", "-h", "-r"};

// One test a level, so that a parallel suite spreads them.
class RoundTrip : public ::testing::TestWithParam<char> {
 protected:
  void SetUp() override {
    have_gzip_ = run_shell("command -v gzip", "", dir_.path()).status == 0;
  }

  void check(const std::vector<std::string>& args, const std::string& data) {
    const RunResult compressed = run_gzpress(args, data, dir_.path());
    ASSERT_EQ(compressed.status, 0) << compressed.err;
    const RunResult ours = run_gzpress({"-d"}, compressed.out, dir_.path());
    EXPECT_EQ(ours.status, 0);
    EXPECT_TRUE(ours.out == data) << "gzpress -d gave other bytes";
    if (have_gzip_) {
      const RunResult theirs =
          run_shell("gzip -dc", compressed.out, dir_.path());
      EXPECT_EQ(theirs.status, 0) << theirs.err;
      EXPECT_TRUE(theirs.out == data) << "gzip -dc gave other bytes";
    }
  }

  TempDir dir_;
  bool have_gzip_ = false;
};

TEST_P(RoundTrip, EveryStrategy) {
  constexpr size_t kBoundaries[] = {
      0, 1, kBlockSize - 1, kBlockSize, kBlockSize + 1, 2 * kBlockSize + 1};
  const char level = GetParam();
  std::mt19937 generator(2024 + level);
  unsigned turn = 0;
  {
    for (const char* strategy : kStrategies) {
      std::vector<std::string> args{std::string{'-', level}};
      if (strategy != nullptr) args.push_back(strategy);
      // Every boundary size at every setting, the kind of data in turn.
      for (size_t size : kBoundaries) {
        const Kind& kind = kKinds[turn++ % 3];
        SCOPED_TRACE(::testing::PrintToString(args) + " " + kind.name + " " +
                     std::to_string(size));
        check(args, kind.make(size, turn));
      }
      // And a random size up to 3 MiB of each kind.
      for (const Kind& kind : kKinds) {
        const size_t size = generator() % (3 << 20);
        SCOPED_TRACE(::testing::PrintToString(args) + " " + kind.name + " " +
                     std::to_string(size));
        check(args, kind.make(size, ++turn));
      }
    }
  }
}

// File mode gives the bytes filter mode gives, file by file, whether the
// run moves the data itself (one processor) or worker threads do (two, or
// every processor the test may use), and decompressing gives back each
// file exactly.
TEST_P(RoundTrip, FileModeOnAnyNumberOfWorkers) {
  const char level = GetParam();
  std::mt19937 generator(4048 + level);
  std::vector<std::string> contents;
  unsigned turn = 0;
  for (const size_t size : {size_t{0}, size_t{1}, size_t{kBlockSize},
                            size_t{2 * kBlockSize + 1}}) {
    contents.push_back(kKinds[turn % 3].make(size, turn));
    ++turn;
  }
  for (const Kind& kind : kKinds) {
    contents.push_back(kind.make(generator() % (1 << 20), ++turn));
  }
  std::vector<unsigned> layouts = {1, 2, processors_here()};
  layouts.erase(std::remove_if(layouts.begin(), layouts.end(),
                               [](unsigned p) { return p > processors_here(); }),
                layouts.end());
  for (const char* strategy : kStrategies) {
    std::vector<std::string> options{std::string{'-', level}};
    if (strategy != nullptr) options.push_back(strategy);
    std::vector<std::string> expected;
    for (const std::string& content : contents) {
      expected.push_back(run_gzpress(options, content, dir_.path()).out);
    }
    for (const unsigned processors : layouts) {
      SCOPED_TRACE(::testing::PrintToString(options) + ", processors " +
                   std::to_string(processors));
      TempDir dir;
      std::vector<std::string> args = options;
      std::vector<std::string> unpack = {"-d"};
      for (size_t i = 0; i < contents.size(); ++i) {
        const std::string name = "file" + std::to_string(i);
        write_file(dir / name, contents[i]);
        age(dir / name);
        args.push_back(name);
        unpack.push_back(name + ".gz");
      }
      RunOptions run;
      run.processors = processors;
      const RunResult packed = run_gzpress_with(args, dir.path(), run);
      ASSERT_EQ(packed.status, 0) << packed.err;
      for (size_t i = 0; i < contents.size(); ++i) {
        EXPECT_TRUE(read_file(dir / ("file" + std::to_string(i) + ".gz")) ==
                    expected[i])
            << "file" << i << ".gz has other bytes";
      }
      const RunResult unpacked = run_gzpress_with(unpack, dir.path(), run);
      ASSERT_EQ(unpacked.status, 0) << unpacked.err;
      for (size_t i = 0; i < contents.size(); ++i) {
        EXPECT_TRUE(read_file(dir / ("file" + std::to_string(i))) ==
                    contents[i])
            << "file" << i << " came back other";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachLevel, RoundTrip,
                         ::testing::Range('1', static_cast<char>('9' + 1)),
                         [](const ::testing::TestParamInfo<char>& info) {
                           return std::string("Level") + info.param;
                         });

}  // namespace

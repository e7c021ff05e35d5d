// The names of file mode: the output's name for a source's, the pair a
// decompression argument names, and the check of the whole argument list.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "gzpress.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

struct NameCase {
  std::string arg;
  std::string gzip;   // what decompressing arg reads
  std::string plain;  // what it writes
};

const NameCase kNameCases[] = {
    {"a.gz", "a.gz", "a"},
    {"a", "a.gz", "a"},
    {"dir/report.txt.gz", "dir/report.txt.gz", "dir/report.txt"},
    {"a.gz.gz", "a.gz.gz", "a.gz"},
    {"x.gz", "x.gz", "x"},
    // Three characters or fewer: never cut.
    {".gz", ".gz.gz", ".gz"},
    {"gz", "gz.gz", "gz"},
    {"", ".gz", ""},
    // The suffix is matched byte for byte.
    {"x.GZ", "x.GZ.gz", "x.GZ"},
    {"x.gzip", "x.gzip.gz", "x.gzip"},
    {"x.tgz", "x.tgz.gz", "x.tgz"},
    {"dir.gz/a", "dir.gz/a.gz", "dir.gz/a"},
};

TEST(DecompressNames, CutsOrAppendsSuffix) {
  for (const NameCase& c : kNameCases) {
    const DecompressNames names = decompress_names(c.arg);
    EXPECT_EQ(names.gzip, c.gzip) << "[" << c.arg << "]";
    EXPECT_EQ(names.plain, c.plain) << "[" << c.arg << "]";
  }
}

TEST(CompressedName, AlwaysAppendsSuffix) {
  EXPECT_EQ(compressed_name("report.txt"), "report.txt.gz");
  EXPECT_EQ(compressed_name("a.gz"), "a.gz.gz");
  EXPECT_EQ(compressed_name(""), ".gz");
  // No length limit of its own: the system decides what it accepts.
  const std::string long_name(5000, 'n');
  EXPECT_EQ(compressed_name(long_name), long_name + ".gz");
  EXPECT_EQ(decompress_names(long_name + ".gz").plain, long_name);
}

// ---- The argument check, before any file is touched ----

// An output that a later file argument reads would be destroyed before its
// turn: such a run is refused before anything is written. An earlier
// argument's file that a later one writes is no such danger.
TEST(OutputNames, LaterSourceIsNeverOverwrittenFirst) {
  const std::string gzip = reference_gzip("the gzip file's content", 6);
  const struct {
    std::vector<std::string> args;
    std::string err;  // empty: the run succeeds
  } cases[] = {
      {{"a", "a.gz"}, "gzpress: a.gz would be overwritten before its turn\n"},
      {{"a", "./a.gz"},
       "gzpress: ./a.gz would be overwritten before its turn\n"},
      {{"-d", "x.gz.gz", "x.gz"},
       "gzpress: x.gz would be overwritten before its turn\n"},
      // Through a link: the file it leads to is the one replaced.
      {{"a", "to-a.gz"},
       "gzpress: to-a.gz would be overwritten before its turn\n"},
      {{"a.gz", "a"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempDir dir;
    write_file(dir / "a", "plain");
    write_file(dir / "a.gz", gzip);
    write_file(dir / "x.gz.gz", reference_gzip(gzip, 6));
    write_file(dir / "x.gz", gzip);
    fs::create_symlink("a.gz", dir / "to-a.gz");
    const RunResult result = run_gzpress(c.args, "", dir.path());
    if (c.err.empty()) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(read_file(dir / "a.gz.gz"), reference_gzip(gzip, 6));
      EXPECT_EQ(read_file(dir / "a.gz"), reference_gzip("plain", 6));
      continue;
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(read_file(dir / "a"), "plain");
    EXPECT_EQ(read_file(dir / "a.gz"), gzip);
    EXPECT_EQ(read_file(dir / "x.gz"), gzip);
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <string>

#include "gzpress.h"

namespace {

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

// A source whose mode the system could not tell gives an owner-only output.
TEST(OutputCreationMode, DefaultsLessWhatSourceLacks) {
  FileInfo source;
  source.known = true;
  for (const auto& [mode, created] : {std::pair{0600u, 0600u},
                                      {0640u, 0640u},
                                      {0644u, 0644u},
                                      {0755u, 0644u},
                                      {0777u, 0666u},
                                      {04755u, 0644u},
                                      {0u, 0u}}) {
    source.mode = mode;
    EXPECT_EQ(output_mode(source, FileInfo{}, 0), created) << std::oct << mode;
  }
  EXPECT_EQ(output_mode(FileInfo{}, FileInfo{}, 0), 0600u);
}

}  // namespace

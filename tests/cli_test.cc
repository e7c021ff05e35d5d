#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gzpress.h"

namespace {

struct ScanCase {
  std::vector<std::string> args;  // after argv[0]
  std::string mode;               // the finished mode text
  bool decompress;
  int files;  // how many of the arguments are file names
};

const ScanCase kScanCases[] = {
    {{}, "wb6", false, 0},
    {{"-d"}, "wb6", true, 0},
    {{"-9"}, "wb9", false, 0},
    {{"-1", "-9"}, "wb9", false, 0},
    {{"-9", "-1"}, "wb1", false, 0},
    {{"-f"}, "wb6f", false, 0},
    {{"-f", "-h"}, "wb6h", false, 0},
    {{"-h", "-f"}, "wb6f", false, 0},
    {{"-r"}, "wb6R", false, 0},
    {{"-3", "-r"}, "wb3R", false, 0},
    {{"-r", "-3"}, "wb3R", false, 0},
    {{"-d", "-d", "-2"}, "wb2", true, 0},
    {{"-d", "-9", "a.gz"}, "wb9", true, 1},
    {{"a.txt", "-d"}, "wb6", false, 2},
    {{"-5", "x", "-9", "y"}, "wb5", false, 3},
    // "--" ends the options and is no file name; a second one is.
    {{"--"}, "wb6", false, 0},
    {{"-9", "--", "a"}, "wb9", false, 1},
    {{"--", "-d", "--"}, "wb6", false, 2},
    {{"a", "--"}, "wb6", false, 2},
    // Not options: each ends the scan and is a file name.
    {{"-"}, "wb6", false, 1},
    {{"---"}, "wb6", false, 1},
    {{"-0"}, "wb6", false, 1},
    {{"-12"}, "wb6", false, 1},
    {{"-x"}, "wb6", false, 1},
    {{"-D"}, "wb6", false, 1},
    {{"-R"}, "wb6", false, 1},
    {{"-d9"}, "wb6", false, 1},
    {{"-9", ""}, "wb9", false, 1},
    {{"-d", "-h", "--", "-9"}, "wb6h", true, 1},
};

TEST(ScanOptions, FinishesModeAndFindsFirstFile) {
  for (const ScanCase& c : kScanCases) {
    std::vector<std::string> storage{"gzpress"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());

    const Options options = scan_options(argc, argv.data());

    std::string joined;
    for (const std::string& arg : c.args) joined += "[" + arg + "]";
    SCOPED_TRACE(joined);
    // The text zlib sees ends at the first terminator; the slot after the
    // strategy is always one.
    EXPECT_EQ(std::string(options.write_mode.data()), c.mode);
    EXPECT_EQ(options.write_mode[4], '\0');
    EXPECT_EQ(options.decompress, c.decompress);
    EXPECT_EQ(argc - options.first_file, c.files);
  }
}

}  // namespace

// The copy loops against streams that fail on demand. Each failure must end
// the process with status 1 and exactly one report line.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "gzpress.h"
#include "test_util.h"

namespace {

// A plain stream whose reads, writes or close fail when a test says so.
struct FakeFile {
  std::string data;     // what reads deliver
  size_t position = 0;  // how much of data has been read
  size_t fail_reads_after = std::string::npos;  // bytes delivered before
  bool fail_writes = false;
  bool fail_close = false;
  std::string written;
  int writes = 0;  // write calls that reached the file
  bool closed = false;
};

ssize_t fake_read(void* cookie, char* buffer, size_t size) {
  auto* file = static_cast<FakeFile*>(cookie);
  if (file->position >= file->fail_reads_after) {
    errno = EIO;
    return -1;
  }
  size_t n = std::min(size, file->data.size() - file->position);
  if (file->fail_reads_after != std::string::npos) {
    n = std::min(n, file->fail_reads_after - file->position);
  }
  std::memcpy(buffer, file->data.data() + file->position, n);
  file->position += n;
  return static_cast<ssize_t>(n);
}

ssize_t fake_write(void* cookie, const char* buffer, size_t size) {
  auto* file = static_cast<FakeFile*>(cookie);
  ++file->writes;
  if (file->fail_writes) {
    errno = ENOSPC;
    return 0;
  }
  file->written.append(buffer, size);
  return static_cast<ssize_t>(size);
}

int fake_close(void* cookie) {
  auto* file = static_cast<FakeFile*>(cookie);
  file->closed = true;
  if (file->fail_close) {
    errno = EIO;
    return -1;
  }
  return 0;
}

FILE* open_fake(FakeFile& file, const char* mode) {
  FILE* stream =
      fopencookie(&file, mode, {fake_read, fake_write, nullptr, fake_close});
  if (stream == nullptr) std::abort();
  return stream;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { program_name = "gzpress"; }

  // A gzip file in the scratch directory holding data.
  gzFile gzip_reader(const std::string& gzip) {
    write_file(dir_ / "in.gz", gzip);
    gzFile in = gzopen((dir_ / "in.gz").c_str(), "rb");
    if (in == nullptr) std::abort();
    return in;
  }

  TempDir dir_;
};

TEST_F(StreamTest, CompressWritesWhatZlibWrites) {
  for (size_t size : {0, 1, kBlockSize, kBlockSize + 1, 5 * kBlockSize}) {
    FakeFile plain;
    plain.data = text_bytes(size);
    gzFile out = gzopen((dir_ / "out.gz").c_str(), "wb6");
    ASSERT_NE(out, nullptr);

    compress_stream(open_fake(plain, "r"), out);

    EXPECT_TRUE(plain.closed);
    EXPECT_EQ(read_file(dir_ / "out.gz"), reference_gzip(plain.data, 6))
        << size;
  }
}

TEST_F(StreamTest, CompressReportsReadError) {
  // At the first read, inside a block, and at a block boundary.
  for (size_t good_bytes : {0, 100, kBlockSize, 3 * kBlockSize + 5}) {
    EXPECT_EXIT(
        {
          FakeFile plain;
          plain.data = random_bytes(4 * kBlockSize);
          plain.fail_reads_after = good_bytes;
          compress_stream(open_fake(plain, "r"),
                          gzopen((dir_ / "out.gz").c_str(), "wb"));
        },
        ::testing::ExitedWithCode(1), "^fread: Input/output error\n$")
        << good_bytes;
  }
}

TEST_F(StreamTest, CompressReportsZlibWriteError) {
  // More than zlib buffers, so that gzwrite itself meets the full device.
  EXPECT_EXIT(
      {
        FakeFile plain;
        plain.data = random_bytes(1 << 20);
        compress_stream(open_fake(plain, "r"), gzopen("/dev/full", "wb"));
      },
      ::testing::ExitedWithCode(1),
      "^gzpress: /dev/full: No space left on device\n$");
}

// A gzip stream on a descriptor is "<fd:N>" to zlib; file mode's loops,
// given the file's name, name it as the user knows it, in the failure they
// hand back.
TEST_F(StreamTest, ZlibReportsNameTheFile) {
  std::string gzip = reference_gzip(text_bytes(5000), 6);
  gzip[gzip.size() - 8] ^= 1;
  write_file(dir_ / "in.gz", gzip);
  const std::string out_path = dir_ / "out";
  const int in = open((dir_ / "in.gz").c_str(), O_RDONLY);
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const Transfer named = decompress_to_descriptor(gzdopen(in, "rb"), out,
                                                  "named.gz");
  close(out);
  EXPECT_EQ(named.failure.form, Failure::Form::kProgram);
  EXPECT_EQ(named.failure.text, "named.gz: incorrect data check");
  EXPECT_EXIT(
      {
        const int fd = open((dir_ / "in.gz").c_str(), O_RDONLY);
        decompress_stream(gzdopen(fd, "rb"),
                          std::fopen(out_path.c_str(), "wb"));
      },
      ::testing::ExitedWithCode(1),
      "^gzpress: <fd:[0-9]+>: incorrect data check\n$");
  write_file(dir_ / "plain", random_bytes(1 << 20));
  const int plain = open((dir_ / "plain").c_str(), O_RDONLY);
  const Transfer full = compress_descriptor(
      plain, 1 << 20, gzdopen(open("/dev/full", O_WRONLY), "wb"), "full.gz",
      nullptr);
  close(plain);
  EXPECT_EQ(full.failure.form, Failure::Form::kProgram);
  EXPECT_EQ(full.failure.text, "full.gz: No space left on device");
}

TEST_F(StreamTest, CompressReportsFailedGzclose) {
  // Small enough for zlib to hold it all until the close.
  EXPECT_EXIT(
      {
        FakeFile plain;
        plain.data = "hello";
        compress_stream(open_fake(plain, "r"), gzopen("/dev/full", "wb"));
      },
      ::testing::ExitedWithCode(1), "^gzpress: failed gzclose\n$");
}

TEST_F(StreamTest, DecompressEmptyContentWritesNothing) {
  FakeFile plain;
  decompress_stream(gzip_reader(reference_gzip("", 6)), open_fake(plain, "w"));
  EXPECT_EQ(plain.writes, 0);
  EXPECT_TRUE(plain.closed);
}

TEST_F(StreamTest, DecompressReportsFailedFwrite) {
  EXPECT_EXIT(
      {
        FakeFile plain;
        plain.fail_writes = true;
        FILE* out = open_fake(plain, "w");
        setvbuf(out, nullptr, _IONBF, 0);
        decompress_stream(gzip_reader(reference_gzip(text_bytes(50000), 6)),
                          out);
      },
      ::testing::ExitedWithCode(1), "^gzpress: failed fwrite\n$");
}

TEST_F(StreamTest, DecompressReportsFailedFclose) {
  // The last buffered bytes fail to go out, or the close itself fails.
  for (bool fail_writes : {true, false}) {
    EXPECT_EXIT(
        {
          FakeFile plain;
          plain.fail_writes = fail_writes;
          plain.fail_close = !fail_writes;
          decompress_stream(gzip_reader(reference_gzip("hello", 6)),
                            open_fake(plain, "w"));
        },
        ::testing::ExitedWithCode(1), "^gzpress: failed fclose\n$");
  }
}

TEST_F(StreamTest, DecompressDataErrorKeepsEarlierBlocks) {
  // Past what zlib's reader holds decompressed (twice its input buffer), so
  // that whole blocks come out before the error does.
  const std::string data =
      random_bytes(2 * kGzipReadBuffer + 10 * kBlockSize + 123);
  std::string gzip = reference_gzip(data, 6);
  gzip[gzip.size() - 8] ^= 1;  // the CRC in the trailer
  const std::string out_path = dir_ / "out";
  EXPECT_EXIT(decompress_stream(gzip_reader(gzip),
                                std::fopen(out_path.c_str(), "wb")),
              ::testing::ExitedWithCode(1),
              "^gzpress: .*in.gz: incorrect data check\n$");
  // Whole blocks went out before the failing read; what came with it did not.
  const std::string out = read_file(out_path);
  EXPECT_LT(out.size(), data.size());
  EXPECT_GT(out.size(), 0u);
  EXPECT_EQ(out.size() % kBlockSize, 0u);
  EXPECT_EQ(out, data.substr(0, out.size()));
}

TEST_F(StreamTest, DecompressTruncatedFailsAtGzclose) {
  struct Cut {
    const char* what;
    std::string gzip;
    std::string delivered;  // what the output holds at the end
  };
  std::vector<Cut> cuts;
  // Cut inside the trailer: all the content is there, its check is not. Of
  // most interest where the content fills the last read exactly.
  for (size_t size : {3 * kBlockSize, 3 * kBlockSize + 100}) {
    const std::string data = text_bytes(size);
    const std::string gzip = reference_gzip(data, 6);
    for (size_t cut : {1, 3, 8}) {
      cuts.push_back({"trailer", gzip.substr(0, gzip.size() - cut), data});
    }
  }
  // Cut inside stored data, right after the first block's worth: a 10-byte
  // header, a 5-byte stored block header, then the data itself.
  const std::string data = random_bytes(2 * kBlockSize);
  const std::string stored = reference_gzip(data, 0);
  cuts.push_back({"stored data", stored.substr(0, 10 + 5 + kBlockSize),
                  data.substr(0, kBlockSize)});

  const std::string out_path = dir_ / "out";
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(::testing::Message() << cut.what << " " << cut.gzip.size());
    EXPECT_EXIT(decompress_stream(gzip_reader(cut.gzip),
                                  std::fopen(out_path.c_str(), "wb")),
                ::testing::ExitedWithCode(1), "^gzpress: failed gzclose\n$");
    EXPECT_EQ(read_file(out_path), cut.delivered);
  }
}

// The extra look for a cut never turns a whole stream into a failure.
TEST_F(StreamTest, DecompressWholeStreamsOfBlockMultiples) {
  for (size_t size : {kBlockSize, 2 * kBlockSize, 4 * kBlockSize}) {
    const std::string data = random_bytes(size);
    FakeFile plain;
    decompress_stream(
        gzip_reader(reference_gzip(data, 6) + reference_gzip(data, 0)),
        open_fake(plain, "w"));
    EXPECT_EQ(plain.written, data + data) << size;
  }
}

}  // namespace

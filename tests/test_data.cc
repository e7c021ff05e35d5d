// Test data and whole-file I/O, for the Linux tests and the Windows tests
// alike: nothing here depends on the system or on a test framework.

#include "test_data.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace {

// A helper that can't make what a test needs stops the test program, with
// the reason: every result after it would mean nothing.
[[noreturn]] void setup_failed(const std::string& what) {
  std::fprintf(stderr, "test setup failed: %s\n", what.c_str());
  std::abort();
}

}  // namespace

// A file that can't be opened gives an empty string, the same as an empty file, so a test that
// must tell them apart has to check existence itself.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

void write_file(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) setup_failed("can't write " + path.string());
}

// The pattern is 286 bytes and starts with the values 0 to 255 in order, so a size below 256
// leaves some values out: 10 gives just the bytes 0 to 9.
std::string awkward_bytes(size_t size) {
  std::string pattern;
  for (int i = 0; i < 256; ++i) pattern += static_cast<char>(i);
  pattern += "\r\n\r\n\n\r\x1a\x1a";
  // Built by count, because a literal appended as a C string would end at its first NUL.
  pattern += std::string(5, '\0');
  pattern += "line\r\nline\nline\r\x1a";
  std::string data;
  while (data.size() < size) data += pattern;
  data.resize(size);
  return data;
}

std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string data(size, '\0');
  // Keeps the low byte of each output. The standard fixes what mt19937 yields for a seed, so every
  // platform gets the same bytes.
  for (char& c : data) c = static_cast<char>(generator());
  return data;
}

std::string text_bytes(size_t size, unsigned seed) {
  static constexpr const char* kWords[] = {
      "stream ", "block ", "deflate ", "header ", "trailer\n", "gzip ",
      "member ", "the ",   "of ",      "and ",    "zlib\n",    "level "};
  std::mt19937 generator(seed);
  std::string data;
  while (data.size() < size) data += kWords[generator() % 12];
  data.resize(size);
  return data;
}

std::string repetitive_bytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string data;
  while (data.size() < size) {
    // Runs are 1 to 3000 bytes of the values 0 to 3; neighbours can draw the same value and join
    // into a longer run.
    data.append(1 + generator() % 3000, static_cast<char>(generator() % 4));
  }
  data.resize(size);
  return data;
}

std::string reference_gzip(const std::string& data, int level, int strategy) {
  z_stream stream{};
  // 15 is the 32 KiB window, and adding 16 selects the gzip wrapper instead of zlib's.
  if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, strategy) != Z_OK) {
    setup_failed("deflateInit2");
  }
  // Room for the worst case, so that one deflate call with Z_FINISH can complete the stream; the
  // bound depends on the parameters set above.
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) setup_failed("deflate");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Each pass decodes one member with a fresh inflate state. With members of 30 and 40 bytes, the
// first pass leaves 40 unread, so used becomes 30, and the second brings it to 70. Empty input
// still makes one pass and yields nullopt.
std::optional<std::string> gunzip(const std::string& gzip) {
  std::string out;
  std::string chunk(65536, '\0');
  size_t used = 0;
  do {
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
    stream.next_in =
        reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data() + used));
    stream.avail_in = static_cast<uInt>(gzip.size() - used);
    int result = Z_OK;
    while (result == Z_OK) {
      stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
      stream.avail_out = static_cast<uInt>(chunk.size());
      // Truncated input ends this loop too: with no progress possible, inflate returns
      // Z_BUF_ERROR, not Z_OK.
      result = inflate(&stream, Z_NO_FLUSH);
      out.append(chunk.data(), chunk.size() - stream.avail_out);
    }
    used = gzip.size() - stream.avail_in;
    inflateEnd(&stream);
    if (result != Z_STREAM_END) return std::nullopt;
  } while (used < gzip.size());
  return out;
}

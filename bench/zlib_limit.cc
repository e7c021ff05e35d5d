// The limit of gzpress's design: zlib's own deflate and inflate on a buffer
// in memory, with the parameters gzpress gives zlib (gzip wrapper, memory
// level 8, the same level and strategy), and no I/O at all. Inflate hands out
// its data in 16 KiB pieces, as gzpress's reads ask for it.
//
//   zlib_limit FILE LEVEL [STRATEGY] [RUNS] [deflate|inflate|both]
//
// STRATEGY is one of default, filtered, huffman, rle. Prints one line:
//   deflate_seconds=S inflate_seconds=S compressed_bytes=N input_bytes=N
// each time the median of RUNS runs (default 5). With deflate or inflate,
// only that one is timed (the other is 0), so that a profile of the run
// shows the one alone.

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr unsigned kPiece = 16384;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Deflates all of input into out; returns the compressed size.
size_t deflate_all(const std::string& input, std::string& out, int level,
                   int strategy) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, strategy) != Z_OK) {
    std::exit(2);
  }
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::exit(2);
  const size_t size = stream.total_out;
  deflateEnd(&stream);
  return size;
}

// Inflates gzip into 16 KiB pieces that go nowhere; returns the byte count.
size_t inflate_pieces(const char* gzip, size_t size) {
  static unsigned char piece[kPiece];
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) std::exit(2);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip));
  stream.avail_in = static_cast<uInt>(size);
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = piece;
    stream.avail_out = kPiece;
    result = inflate(&stream, Z_NO_FLUSH);
  }
  if (result != Z_STREAM_END) std::exit(2);
  const size_t total = stream.total_out;
  inflateEnd(&stream);
  return total;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: zlib_limit FILE LEVEL [STRATEGY] [RUNS]\n");
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  const std::string input((std::istreambuf_iterator<char>(file)),
                          std::istreambuf_iterator<char>());
  const int level = std::atoi(argv[2]);
  const std::string name = argc > 3 ? argv[3] : "default";
  const int strategy = name == "filtered"  ? Z_FILTERED
                       : name == "huffman" ? Z_HUFFMAN_ONLY
                       : name == "rle"     ? Z_RLE
                                           : Z_DEFAULT_STRATEGY;
  const int runs = argc > 4 ? std::atoi(argv[4]) : 5;
  const std::string mode = argc > 5 ? argv[5] : "both";

  std::string out(input.size() + input.size() / 100 + 1024, '\0');
  size_t compressed = 0;
  std::vector<double> deflate_times, inflate_times;
  if (mode == "inflate") compressed = deflate_all(input, out, level, strategy);
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (mode != "inflate") {
      compressed = deflate_all(input, out, level, strategy);
      deflate_times.push_back(seconds_since(start));
    } else {
      deflate_times.push_back(0);
    }

    start = std::chrono::steady_clock::now();
    if (mode != "deflate") {
      if (inflate_pieces(out.data(), compressed) != input.size()) return 2;
      inflate_times.push_back(seconds_since(start));
    } else {
      inflate_times.push_back(0);
    }
  }
  std::printf(
      "deflate_seconds=%.6f inflate_seconds=%.6f compressed_bytes=%zu "
      "input_bytes=%zu\n",
      median(deflate_times), median(inflate_times), compressed, input.size());
  return 0;
}

// Test data and whole-file I/O shared by the Linux and the Windows tests:
// the bytes the tests feed the program, and zlib's own deflate and inflate
// to judge what it writes.

#ifndef GZPRESS_TESTS_TEST_DATA_H_
#define GZPRESS_TESTS_TEST_DATA_H_

#include <zlib.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& data);

/// Every byte value, the ones text streams translate most of all: CR, LF,
/// CRLF, 0x1A and NUL runs, repeated to size bytes.
std::string awkward_bytes(size_t size);
/// Bytes from a fixed-seed generator: incompressible, the same every run.
std::string random_bytes(size_t size, unsigned seed = 1);
/// Text-like data that compresses well.
std::string text_bytes(size_t size, unsigned seed = 7);
/// Runs of one byte, of many lengths: what run-length coding is for.
std::string repetitive_bytes(size_t size, unsigned seed = 3);

/// zlib's deflate over data with a gzip wrapper, memory level 8, default
/// header (no name, no time): what the program must write byte for byte.
std::string reference_gzip(const std::string& data, int level,
                           int strategy = Z_DEFAULT_STRATEGY);
/// The content of gzip data that is whole, read by zlib's inflate: members
/// one after another, each with its checks. Empty when the data is not that.
std::optional<std::string> gunzip(const std::string& gzip);

#endif  // GZPRESS_TESTS_TEST_DATA_H_

// The copy loops. zlib does the compressing, decompressing and framing; the
// loops move one fixed block at a time and look at every result.

#include <cstdlib>

#include "gzpress.h"

namespace {

// Reads the next block of in; 0 only at the end of its data.
//
// zlib's reader can take a gzip stream that was cut short for a whole one:
// when the input runs out exactly as a read is filled, the next read gives 0
// with no error, and gzclose succeeds on a stream without its end. Asking once
// more after clearing the end-of-file indicator makes zlib look for the rest
// of the stream, so that the cut is reported (at gzclose) like any other.
int read_block(gzFile in, std::array<char, kBlockSize>& block) {
  int length = gzread(in, block.data(), static_cast<unsigned>(kBlockSize));
  if (length == 0) {
    int error = Z_OK;
    gzerror(in, &error);
    if (error == Z_OK) {
      gzclearerr(in);
      length = gzread(in, block.data(), static_cast<unsigned>(kBlockSize));
    }
  }
  return length;
}

// zlib's reader takes its input in pieces of this size (8 KiB unless told):
// larger pieces mean fewer reads and fewer returns from inflate, while the
// blocks handed on stay kBlockSize. Set before the first read.
void size_reading_buffer(gzFile in) { gzbuffer(in, kGzipReadBuffer); }

}  // namespace

void compress_stream(FILE* in, gzFile out) {
  std::array<char, kBlockSize> transfer_buffer;
  for (;;) {
    const int length = static_cast<int>(
        std::fread(transfer_buffer.data(), 1, transfer_buffer.size(), in));
    // Tested before the length: bytes that came with an error are not
    // passed on.
    if (std::ferror(in) != 0) fatal_system("fread");
    // Only an empty read ends the input. A short block is passed on and
    // reading goes on: what comes after an end-of-file (typed at a
    // terminal, or added to a file meanwhile) is kept, so at a terminal the
    // input ends at two end-of-files in a row.
    if (length == 0) break;
    if (gzwrite(out, transfer_buffer.data(), static_cast<unsigned>(length)) !=
        length) {
      fatal_zlib(out, nullptr);
    }
  }
  std::fclose(in);  // nothing was written to it, so nothing can be lost
  if (gzclose(out) != Z_OK) fatal("failed gzclose");
}

void decompress_stream(gzFile in, FILE* out) {
  size_reading_buffer(in);
  std::array<char, kBlockSize> transfer_buffer;
  for (;;) {
    const int length = read_block(in, transfer_buffer);
    if (length < 0) fatal_zlib(in, nullptr);
    if (length == 0) break;
    if (std::fwrite(transfer_buffer.data(), 1, static_cast<size_t>(length),
                    out) != static_cast<size_t>(length)) {
      fatal("failed fwrite");
    }
  }
  // The output first: the last bytes of a buffered stream, or the close
  // itself, may still fail.
  if (std::fclose(out) != 0) fatal("failed fclose");
  // A gzip stream cut short is only reported here.
  if (gzclose(in) != Z_OK) fatal("failed gzclose");
}

void unbuffer_output(FILE* stream) { std::setvbuf(stream, nullptr, _IONBF, 0); }

bool write_descriptor(int fd, const char* buffer, size_t size) {
  while (size > 0) {
    const long written = write_some(fd, buffer, size);
    if (written < 0) return false;
    buffer += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

Transfer compress_descriptor(int in, unsigned long long size, gzFile out,
                             const char* name, unsigned long* crc) {
  std::array<char, kBlockSize> block;
  Transfer done;
  if (crc != nullptr) *crc = crc32(0, nullptr, 0);
  for (;;) {
    if (const int signal_number = pending_interruption(); signal_number != 0) {
      gzclose(out);
      done.failure = interrupted_by(signal_number);
      return done;
    }
    const long length = read_descriptor(in, block.data(), block.size());
    // Reported as the stream loop reports a failed read.
    if (length < 0) {
      done.failure = failed_system("fread");
      gzclose(out);
      return done;
    }
    // As in compress_stream, an empty read ends the input; so does its
    // size, which saves the read that would find the end. (A file that
    // says it is empty may give data all the same, as some system files
    // do: that is read to its end.)
    if (length == 0) break;
    if (gzwrite(out, block.data(), static_cast<unsigned>(length)) != length) {
      done.failure = failed_zlib(out, name);
      gzclose(out);
      return done;
    }
    if (crc != nullptr) {
      *crc = crc32(*crc, reinterpret_cast<const Bytef*>(block.data()),
                   static_cast<uInt>(length));
    }
    done.bytes += static_cast<unsigned long long>(length);
    if (done.bytes == size) break;
  }
  if (gzclose(out) != Z_OK) done.failure = failed("failed gzclose");
  return done;
}

Transfer decompress_to_descriptor(gzFile in, int out, const char* name) {
  size_reading_buffer(in);
  std::array<char, kBlockSize> block;
  Transfer done;
  for (;;) {
    if (const int signal_number = pending_interruption(); signal_number != 0) {
      gzclose(in);
      done.failure = interrupted_by(signal_number);
      return done;
    }
    const int length = read_block(in, block);
    if (length < 0) {
      done.failure = failed_zlib(in, name);
      gzclose(in);
      return done;
    }
    if (length == 0) break;
    if (!write_descriptor(out, block.data(), static_cast<size_t>(length))) {
      done.failure = failed("failed fwrite");
      gzclose(in);
      return done;
    }
    done.bytes += static_cast<unsigned long long>(length);
  }
  // A gzip stream cut short is only reported here.
  if (gzclose(in) != Z_OK) done.failure = failed("failed gzclose");
  return done;
}

/*
 * The limit of gzpress's design for small inputs: the least program that
 * makes the same zlib calls as gzpress's filter mode (gzdopen on a standard
 * stream, fread and gzwrite in 16 KiB blocks, gzclose; or gzread and fwrite
 * the other way), in C, with nothing else to start up.
 *
 *   zlib_minimal [-d] < in > out
 */
#include <stdio.h>
#include <string.h>
#include <zlib.h>

int main(int argc, char **argv) {
  static char block[16384];
  if (argc > 1 && strcmp(argv[1], "-d") == 0) {
    gzFile in = gzdopen(fileno(stdin), "rb");
    int n;
    if (in == NULL) return 1;
    while ((n = gzread(in, block, sizeof block)) > 0) {
      if (fwrite(block, 1, (size_t)n, stdout) != (size_t)n) return 1;
    }
    return n < 0 || fclose(stdout) != 0 || gzclose(in) != Z_OK;
  }
  gzFile out = gzdopen(fileno(stdout), "wb6");
  size_t n;
  if (out == NULL) return 1;
  while ((n = fread(block, 1, sizeof block, stdin)) > 0) {
    if (gzwrite(out, block, (unsigned)n) != (int)n) return 1;
  }
  return ferror(stdin) || gzclose(out) != Z_OK;
}

// Filter mode's switch of a standard stream to binary, untranslated mode.
// Without it, the Windows C runtime turns CRLF into LF when reading, stops
// at the first 0x1A, and writes a CR before every LF. It stands alone in its
// file so that a test build can link a version without it and show what it
// protects.

#include "gzpress.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

void set_binary_mode(FILE* stream) {
#ifdef _WIN32
  _setmode(_fileno(stream), _O_BINARY);
#else
  (void)stream;  // POSIX streams make no difference between text and binary
#endif
}

// For a test build of gzpress that leaves the standard streams in the C
// runtime's text mode, to show what the switch to binary mode protects.

#include "gzpress.h"

void set_binary_mode(FILE*) {}

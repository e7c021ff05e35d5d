/*
 * Passes the arguments on untouched; what run_gzpress returns becomes the exit status.
 */
#include "gzpress.h"

int main(int argc, char* argv[]) { return run_gzpress(argc, argv); }

// The command line: the option scan, and the dispatch to filter mode or file
// mode.

#include <string_view>

#include "gzpress.h"

bool is_option(std::string_view arg) {
  return arg == "-d" || arg == "-f" || arg == "-h" || arg == "-r" ||
         (arg.size() == 2 && arg[0] == '-' && arg[1] >= '1' && arg[1] <= '9');
}

Options scan_options(int argc, char* argv[]) {
  Options options;
  int i = 1;
  // Each option is matched whole; the first argument that is none of them
  // ends the scan and is the first file name, whatever it looks like. The
  // first "--" ends it too and is skipped, so that every argument after it
  // is a file name, as in other utilities.
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (!is_option(arg)) break;
    if (arg == "-d") {
      options.decompress = true;
    } else if (arg == "-f") {
      options.write_mode[3] = 'f';
    } else if (arg == "-h") {
      options.write_mode[3] = 'h';
    } else if (arg == "-r") {
      options.write_mode[3] = 'R';  // in a zlib mode 'r' would mean reading
    } else {
      options.write_mode[2] = arg[1];  // a level digit
    }
  }
  options.first_file = i;
  if (options.write_mode[3] == ' ') options.write_mode[3] = '\0';
  return options;
}

namespace {

void run_filter(const Options& options) {
  // Both streams, whichever the direction: a translated stream on either
  // side would change the bytes.
  set_binary_mode(stdin);
  set_binary_mode(stdout);
  if (options.decompress) {
    gzFile in = gzdopen(fileno(stdin), "rb");
    if (in == nullptr) fatal("can't gzdopen stdin");
    unbuffer_output(stdout);
    decompress_stream(in, stdout);
  } else {
    gzFile out = gzdopen(fileno(stdout), options.write_mode.data());
    if (out == nullptr) fatal("can't gzdopen stdout");
    compress_stream(stdin, out);
  }
}

}  // namespace

int run_gzpress(int argc, char* argv[]) {
  // A process started with an empty argument vector still gets a name.
  if (argc > 0 && argv[0] != nullptr) program_name = argv[0];
  const Options options = scan_options(argc, argv);
  if (options.first_file >= argc) {
    run_filter(options);
    return 0;
  }
  // Before any file is opened: one that got the number of a closed standard
  // stream would receive what is meant for that stream. Filter mode opens
  // no file, and there a closed stream fails as any stream that can't be
  // read or written does.
  // Should the null device fail to open, nothing is done, and the run says
  // so where it still can.
  if (!open_standard_streams()) fatal_system(kNullDevice);
  // From the first step of file mode, an interrupting signal is only noted,
  // and a reader of standard error that is gone ends nothing: a report that
  // can't be written still leaves the files as one that can.
  on_interrupt();
  run_file_mode(argc - options.first_file, argv + options.first_file,
                options.decompress, options.write_mode.data());
  return 0;
}

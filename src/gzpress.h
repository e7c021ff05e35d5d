// gzpress compresses and decompresses gzip files through zlib's gzip-file
// functions. This header declares what the program's source files share, in
// the order in which they call each other: the command line calls the
// named-file functions, they call the copy loops, and every part calls the
// failure reports at the bottom. The platform layer sits under the named-file
// functions and reports nothing itself.
//
// Every failure ends the process where it is found, with one line on standard
// error and exit status 1; apart from the platform layer, no function here
// returns an error.

#ifndef GZPRESS_SRC_GZPRESS_H_
#define GZPRESS_SRC_GZPRESS_H_

#include <zlib.h>

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

/// Bytes moved per read and write between a plain stream and a gzip stream.
inline constexpr int kBlockSize = 16384;

// ---- Failure reports (report.cc) ----

/// argv[0] exactly as the process received it; set once, first thing.
extern const char* program_name;

/// Writes "program_name: text" and a newline to standard error, exits 1.
[[noreturn]] void fatal(const char* text);

/// Writes "program_name: can't gzopen name" and a newline, exits 1.
[[noreturn]] void fatal_gzopen(const char* name);

/// The system error report (perror with text), then exit 1.
[[noreturn]] void fatal_system(const char* text);

/// Writes "program_name: output is the same file as source", exits 1.
[[noreturn]] void fatal_same_file(const char* output, const char* source);

// ---- Command line (cli.cc) ----

/// What the leading options of a command line ask for.
struct Options {
  /// The mode text for gzip streams opened for writing: 'w', 'b', the level
  /// digit, the strategy letter or a terminator, and a terminator.
  std::array<char, 5> write_mode{'w', 'b', '6', ' ', '\0'};
  bool decompress = false;
  /// Index in argv of the first file name; argc or more when there is none.
  int first_file = 1;
};

/// Scans the options at the head of argv and finishes the mode text, so that
/// the space marking "no strategy" never reaches zlib.
Options scan_options(int argc, char* argv[]);

/// The whole program: scans the options, then runs filter mode or file mode.
/// Returns 0 when all the work is done; every failure exits with status 1.
int run_gzpress(int argc, char* argv[]);

// ---- Copy loops (stream.cc) ----

/// Compresses all of in into out in blocks of kBlockSize, then closes both.
/// Returns only when every block went through and out closed cleanly.
void compress_stream(FILE* in, gzFile out);

/// Decompresses all of in into out in blocks of kBlockSize, then closes out
/// and then in. Returns only when every block and both closes went through.
void decompress_stream(gzFile in, FILE* out);

/// Makes the plain output stream write each block straight through: the
/// blocks are whole already, and a buffer would only split and copy them.
void unbuffer_output(FILE* stream);

// ---- Named files (file.cc) ----

/// The gzip name that compressing plain writes: plain with ".gz" appended.
std::string compressed_name(std::string_view plain);

/// The pair of files that decompressing a file argument reads and writes.
struct DecompressNames {
  std::string gzip;
  std::string plain;
};

/// A name ending in ".gz" (and longer than the suffix) is the gzip file and
/// loses the suffix; any other name is the plain file and gains it.
DecompressNames decompress_names(std::string_view arg);

/// Compresses file into file.gz with the mode text, then deletes file.
void compress_file(const char* file, const char* mode);

/// Decompresses the gzip file that arg names into its plain twin, then
/// deletes the gzip file.
void decompress_file(const char* arg);

// ---- Platform layer (platform_posix.cc, platform_windows.cc) ----

/// What the file functions know of a file on disk.
struct FileInfo {
  bool known = false;  // false when the system could not tell
  unsigned long long device = 0;
  unsigned long long inode = 0;
  unsigned mode = 0;  // permission bits
  bool regular = false;
};

/// Describes the open file behind fd; known is false when that fails.
FileInfo describe_descriptor(int fd);

/// Describes the file that path names, following links.
FileInfo describe_path(const char* path);

/// The bits a new output is created with (before the umask): the defaults
/// less every bit the source lacks, owner-only when the source is unknown.
unsigned output_creation_mode(const FileInfo& source);

/// Opens name for writing without changing it, creating it for the output
/// of source_name when it does not exist. Returns the descriptor, or -1 with
/// errno set when the system refuses the name.
int open_output(const char* name, const char* source_name,
                const FileInfo& source);

/// Readies the file that open_output gave as fd for writing: a regular file
/// first loses every permission bit the source lacks, where the system
/// allows it, and is then emptied; devices and pipes stay as they are.
/// Returns false with errno set on failure.
bool prepare_output(int fd, const char* name, const char* source_name,
                    const FileInfo& source);

/// An unbuffered binary standard I/O stream for writing on a copy of fd, so
/// that fd stays open after the stream is closed; null with errno set.
FILE* output_stream(int fd);

/// Puts the regular file behind fd, written under name, and the directory
/// entry for name on stable storage. Returns false with errno set on failure.
bool sync_to_disk(int fd, const char* name);

/// Closes a descriptor from open_output.
void close_descriptor(int fd);

/// Deletes the file that name names; the result is the caller's to ignore.
void remove_file(const char* name);

/// Puts stream into binary (untranslated) mode where the platform has one
/// (binary_mode.cc).
void set_binary_mode(FILE* stream);

#endif  // GZPRESS_SRC_GZPRESS_H_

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

/// The size of the buffer in which zlib's reader takes its gzip input: at
/// 128 KiB decompression keeps pace with the fastest single-threaded peers,
/// and zlib's reading buffers (three times this) stay under 0.4 MiB.
inline constexpr unsigned kGzipReadBuffer = 131072;

// ---- Failure reports and the end of a run (report.cc) ----

/// argv[0] exactly as the process received it; set once, first thing.
extern const char* program_name;

/// Set by file mode. failure_hook finishes what must be finished before a
/// failure is told (the files before the one that failed); it may itself
/// fail, and is then called again for that failure. undo_hook takes back
/// whatever is unfinished; it is called once, as the run ends early.
extern void (*failure_hook)();
extern void (*undo_hook)();

/// Writes "program_name: text" and a newline to standard error, exits 1.
[[noreturn]] void fatal(const char* text);

/// Reports zlib's error text for file, exits 1. zlib names a stream that it
/// was given as a descriptor "<fd:N>"; when name is not null, that is
/// replaced by the name the user knows the file by.
[[noreturn]] void fatal_zlib(gzFile file, const char* name);

/// Writes "program_name: can't gzopen name" and a newline, exits 1.
[[noreturn]] void fatal_gzopen(const char* name);

/// The system error report (the form of perror, with text), then exit 1.
[[noreturn]] void fatal_system(const char* text);

/// Writes "program_name: output is the same file as source", exits 1.
[[noreturn]] void fatal_same_file(const char* output, const char* source);

/// Writes "program_name: name is not a regular file", exits 1.
[[noreturn]] void fatal_not_regular(const char* name);

/// Writes "program_name: name what" and a newline, exits 1: for what
/// happened to a file, such as "changed while it was read". A non-empty
/// other follows what, after a space: the other file it is about.
[[noreturn]] void fatal_file(const char* name, const char* what,
                             const char* other = "");

/// Writes the line that fatal_file would, and goes on: for a file that an
/// undo had to leave where the user would not look for it.
void note_file(const char* name, const char* what, const char* other);

/// Writes "program_name: name would be overwritten before its turn", exits
/// 1: name is a file argument's source that an earlier one would replace.
[[noreturn]] void fatal_overwritten_early(const char* name);

/// Where an interrupting signal has come (file mode's handlers only note
/// it), ends the run by it: the files before the one at work are finished,
/// the rest is undone, and the process ends as that signal would have ended
/// it. Called wherever the work can stop without leaving anything half done.
void check_interruption();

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

/// File mode's loops: the plain side is a descriptor that stays open,
/// read or written straight from the block; the gzip stream is closed.
/// name is the gzip file's, for zlib's reports. They stop at an
/// interruption between blocks, and return the plain bytes moved.
/// Compressing ends once size bytes (the source's size as reading began)
/// are read: a file that holds more has changed, and is kept. Where crc is
/// not null, it gets the CRC-32 of the bytes read.
unsigned long long compress_descriptor(int in, unsigned long long size,
                                       gzFile out, const char* name,
                                       unsigned long* crc);
unsigned long long decompress_to_descriptor(gzFile in, int out,
                                            const char* name);

// ---- Named files (file.cc) ----

struct FileInfo;  // the platform layer's description of a file, below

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

/// Before any file is touched: refuses (status 1) a run in which a file
/// argument's output is the very directory entry that a later one reads,
/// which would be destroyed before its turn.
void check_file_arguments(int count, char* const files[], bool decompress);

/// The permission bits of a new output: the usual bits for a new file less
/// the creation mask and every bit the source lacks (owner-only when the
/// source is unknown), and, when it replaces an older regular file, every
/// bit that file lacked.
unsigned output_mode(const FileInfo& source, const FileInfo& replaced,
                     unsigned mask);

/// Compresses file into file.gz with the mode text, then deletes file. The
/// last steps (the syncs, the new name, the deletion) may wait for a later
/// call or for finish_files, so that many files share them.
void compress_file(const char* file, const char* mode);

/// Decompresses the gzip file that arg names into its plain twin, then
/// deletes the gzip file; the last steps may wait as for compress_file.
void decompress_file(const char* arg);

/// Finishes every file that compress_file and decompress_file have begun.
void finish_files();

// ---- Platform layer (platform_posix.cc, platform_windows.cc) ----
//
// What differs between systems: mechanisms only. Each function says what the
// system did, as a result and errno, and leaves the words of every report,
// and every decision, to its callers.

/// What kind of file a name or descriptor leads to.
enum class FileKind { kMissing, kRegular, kDirectory, kLink, kOther };

/// What the file functions know of a file.
struct FileInfo {
  bool known = false;  // false when the system could not tell
  FileKind kind = FileKind::kMissing;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  unsigned mode = 0;        // permission bits
  unsigned long owner = 0;  // user and group, where the system has them
  unsigned long group = 0;
  unsigned long long size = 0;
  unsigned long long modified = 0;  // the time of the last write, in ns
};

/// True when a and b are known and are one file on disk.
bool same_file(const FileInfo& a, const FileInfo& b);

/// The directory that holds both files of one file argument, held so that
/// every name in it is reached the same way however the path to it changes
/// during the run.
struct Directory {
  std::string name;  // as the user wrote it, "." when the path had none
  int fd = -1;       // where the system has directory descriptors
  // Whether a file made in it may get an access list from it meanwhile.
  bool hands_down_list = true;
  // The type of its file system, where the system tells it (0 if not).
  unsigned long file_system = 0;
};

/// Splits path into the directory that holds it ("." when the path names
/// none) and the file's name in it.
void split_path(std::string_view path, Directory& directory, std::string& name);

/// Describes the file that path leads to; through a symbolic link at its
/// end only with follow.
FileInfo describe_path(const char* path, bool follow);

/// A text that is the same for two paths exactly when they name the same
/// directory entry: the entry a symbolic link at the end leads to with
/// follow, the link's own without. Empty when that can't be told.
std::string entry_of(const char* path, bool follow);

/// Writes size bytes of a report to standard error, as they are where it is
/// a file or a pipe; a console shows them as the UTF-8 text they are.
void write_error(const char* text, size_t size);

/// Opens standard input, output and error on the null device where they
/// are closed, so that no file the program opens can take their numbers.
void open_standard_streams();

/// Makes the signals that interrupt a run (Ctrl-C, a polite kill, a hang-up,
/// a reader of standard error gone) only be noted, for
/// pending_interruption, and makes writing past a size limit fail as a
/// write rather than end the process. A signal that was ignored when the
/// run began stays ignored.
void on_interrupt();

/// The interruption noted since on_interrupt, or 0.
int pending_interruption();

/// Ends the process as the noted interruption would have ended it.
[[noreturn]] void end_by_interruption(int interruption);

/// The bits the user's file creation mask takes away from new files.
unsigned creation_mask();

/// A number that differs between runs at the same moment: for names.
unsigned long long process_seed();

/// Waits a moment (about 10 ms) before a lock is tried again.
void pause_briefly();

/// How many files the process may have open at once.
unsigned long open_files_allowed();

/// True when error says that the process or the system has no descriptor
/// left.
bool out_of_descriptors(int error);

/// Keeps memory that is freed for the next file rather than give it back
/// to the system at once, where the allocator would.
void keep_freed_memory();

/// Opens the directory called name for reaching, creating and syncing the
/// names in it. False with errno set when the system refuses.
bool open_directory(Directory& directory);

/// Lets go of what open_directory holds.
void close_directory(Directory& directory);

/// Describes the file that name leads to in directory; with follow, through
/// symbolic links. kind is kMissing when there is no such file; known is
/// false when the system could not tell. On failure errno is the system's.
FileInfo describe_name(const Directory& directory, const char* name,
                       bool follow);

/// Describes the open file behind fd; known is false when that fails.
FileInfo describe_descriptor(int fd);

/// Opens the file that name leads to in directory for reading, without
/// waiting for a writer or taking a terminal; through symbolic links only
/// with follow. Returns the descriptor, or -1 with errno set.
int open_for_reading(const Directory& directory, const char* name, bool follow);

/// Tries once to lock the open file fd against other runs of the program.
/// False when another process holds a lock on it; where the file system has
/// no locks, takes none and says true.
bool try_lock(int fd);

/// Creates the regular file name in directory, which must not exist, open
/// for writing, where no one but its owner can open it:
/// owner-only bits on POSIX, on Windows born with the access list of the
/// source (open as source_fd) and read-only when mode has no write bit.
/// Returns the descriptor, or -1 with errno set.
int create_private(const Directory& directory, const char* name, int source_fd,
                   unsigned mode);

/// Gives the new file fd (described by created, made in directory) what it
/// keeps from its source (open as source_fd, described by source): the
/// source's owner and group where the system allows, its access list, and
/// mode, narrowed so that whatever can't be carried over lets in no one the
/// source keeps out. False with errno set when the file can't be made so.
bool ready_output(const Directory& directory, int fd, const FileInfo& created,
                  int source_fd, const FileInfo& source, unsigned mode);

/// Sets the last write time of fd to the file system's present time, as
/// its own clock and granularity have it. False with errno set.
bool touch_file(int fd);

/// Moves from to to in directory, at once, only if nothing is at to
/// (EEXIST otherwise).
bool move_name(const Directory& directory, const char* from, const char* to);

/// Exchanges what the two names in directory lead to, at once. False with
/// errno set where the file system can't, or either name is missing.
bool exchange_names(const Directory& directory, const char* a, const char* b);

/// Whether the file system of directory keeps a file's time of last write
/// when the file is renamed (most do; FAT through FUSE gives it a new one).
/// Where that can only be found by trying, a file of its own is made at
/// probe, moved to moved and removed. True where it can't be told.
bool renames_keep_times(const Directory& directory, const char* probe,
                        const char* moved);

/// Deletes name in directory, a read-only file too.
bool remove_name(const Directory& directory, const char* name);

/// Deletes name in directory at once, a read-only file too, unless another
/// program holds the file open where that would keep its name in place
/// until it closes the file (Windows): then false, with nothing changed.
/// fd is the run's own descriptor of the file: where the system needs it
/// closed first it is closed (and set to -1); elsewhere it stays open, so
/// that the file can still be read once it has no name.
bool remove_unheld(const Directory& directory, const char* name, int& fd);

/// A copy of fd, for zlib to own and close; -1 with errno set.
int copy_descriptor(int fd);

/// Reads up to size bytes from fd at its position: the count, 0 at the end,
/// -1 with errno set.
long read_descriptor(int fd, char* buffer, size_t size);

/// Reads up to size bytes from fd at offset, leaving its position alone.
long read_at(int fd, char* buffer, size_t size, unsigned long long offset);

/// Writes all size bytes to fd. False with errno set.
bool write_descriptor(int fd, const char* buffer, size_t size);

/// Starts writing the data of fd, a file in directory, to the disk without
/// waiting for it, where the system can and the file system has a disk,
/// so that a later sync has less to wait for.
void start_writeback(const Directory& directory, int fd);

/// Puts the regular file behind fd on stable storage. False with errno set.
bool sync_file(int fd);

/// Puts the directory's entries on stable storage. False with errno set.
bool sync_directory(const Directory& directory);

/// Closes a descriptor that the platform layer gave.
void close_descriptor(int fd);

/// Puts stream into binary (untranslated) mode where the platform has one
/// (binary_mode.cc).
void set_binary_mode(FILE* stream);

#endif  // GZPRESS_SRC_GZPRESS_H_

// gzpress compresses and decompresses gzip files through zlib's gzip-file
// functions. This header declares what the program's source files share:
// the reports (report.cc), the command line (cli.cc), the copy loops
// (stream.cc), file mode's names (names.cc), the platform layer, and on it
// the replace of one file (replace.cc) and the batch (batch.cc). The command
// line runs filter mode's copy loops or file mode; file mode is a batch of
// files, each replaced by the steps of replace.cc under names that names.cc
// derives; every part reports through report.cc at the bottom. The platform
// layer sits under file mode and reports nothing itself.
//
// Every failure ends the run with one line on standard error and exit
// status 1. Filter mode ends where the failure is found. Inside file mode a
// failure is a value (Failure), handed back to the batch, which decides what
// to finish and what to undo before it reports.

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

/// A failure, as the one line that reports it: nothing (the work went
/// through), a line of the program's own ("program: text"), the system's
/// error report ("text: description", the form of perror), or an
/// interruption, which ends the run by its signal with no line at all.
struct Failure {
  enum class Form { kNone, kProgram, kSystem, kInterrupted };
  Form form = Form::kNone;
  std::string text;
  int error = 0;  // kSystem: the errno; kInterrupted: the signal
  explicit operator bool() const { return form != Form::kNone; }
  bool interrupted() const { return form == Form::kInterrupted; }
};

/// "program: text".
Failure failed(std::string_view text);
/// The system error report of text with error (errno by default).
Failure failed_system(std::string_view text, int error);
Failure failed_system(std::string_view text);
/// "program: can't gzopen name".
Failure failed_gzopen(std::string_view name);
/// "program: output is the same file as source".
Failure failed_same_file(std::string_view output, std::string_view source);
/// "program: name is not a regular file".
Failure failed_not_regular(std::string_view name);
/// "program: name what", and " other" where other is not empty: what
/// happened to a file, such as "changed while it was read".
Failure failed_file(std::string_view name, std::string_view what,
                    std::string_view other = {});
/// zlib's error text for file; zlib names a stream that it was given as a
/// descriptor "<fd:N>", which becomes name where name is not null.
Failure failed_zlib(gzFile file, const char* name);
/// The run is to end by this signal.
Failure interrupted_by(int signal_number);

/// Writes the failure's line to standard error and ends the process: with
/// status 1, or by the signal of an interruption.
[[noreturn]] void report(const Failure& failure);

/// Writes the failure's line and goes on: for a file that an undo had to
/// leave where the user would not look for it.
void tell(const Failure& failure);

/// The reports of filter mode and of the start: each reports and ends the
/// process at once.
[[noreturn]] void fatal(const char* text);
[[noreturn]] void fatal_zlib(gzFile file, const char* name);
[[noreturn]] void fatal_system(const char* text);

/// Memory that can't be had. Outside file mode the run ends at once; in
/// file mode a reserve kept for this is given up, so that the allocation
/// succeeds, and the failure is noted for the batch (out_of_memory_noted).
/// Returns the memory, or ends the run.
void* memory_or_end(std::size_t size);
/// Keeps the reserve for memory_or_end, from the start of file mode on.
void reserve_memory();
/// True once memory ran out in file mode.
bool out_of_memory_noted();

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

/// True when arg is one of the options, matched whole ("--" is none).
bool is_option(std::string_view arg);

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

/// What one of file mode's loops did: the plain bytes it moved, or the
/// failure that stopped it.
struct Transfer {
  unsigned long long bytes = 0;
  Failure failure;
};

/// File mode's loops: the plain side is a descriptor that stays open,
/// read or written straight from the block; the gzip stream is closed.
/// name is the gzip file's, for zlib's reports. They stop at an
/// interruption between blocks, and report nothing themselves.
/// Compressing ends once size bytes (the source's size as reading began)
/// are read: a file that holds more has changed, and is kept. Where crc is
/// not null, it gets the CRC-32 of the bytes read.
Transfer compress_descriptor(int in, unsigned long long size, gzFile out,
                             const char* name, unsigned long* crc);
Transfer decompress_to_descriptor(gzFile in, int out, const char* name);

/// Writes all size bytes to fd, a call of the platform's at a time. False
/// with errno set.
bool write_descriptor(int fd, const char* buffer, size_t size);

// ---- Names of file mode (names.cc) ----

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

/// The source and the output of one file argument.
struct FileNames {
  std::string source;
  std::string output;
};
FileNames file_names(std::string_view arg, bool decompress);

/// Before any file is touched: a failure for a run in which a file
/// argument's output is the very directory entry that a later one reads,
/// which would be destroyed before its turn.
Failure check_file_arguments(int count, char* const files[], bool decompress);

/// A name for a file of the run's own in a directory, unlikely to be taken
/// and short enough for any file system; made anew at every call.
std::string temporary_name();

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
  // Device and inode say which file it is (not for a pipe or the console
  // on Windows, which have no identity on a volume).
  bool identified = false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  unsigned mode = 0;        // permission bits
  unsigned long owner = 0;  // user and group, where the system has them
  unsigned long group = 0;
  unsigned long long size = 0;
  unsigned long long modified = 0;  // the time of the last write, in ns
};

/// True when a and b are known and are one file on disk.
inline bool same_file(const FileInfo& a, const FileInfo& b) {
  return a.known && b.known && a.identified && b.identified &&
         a.device == b.device && a.inode == b.inode;
}

/// The bits of a file that no one but its owner can open.
inline constexpr unsigned kOwnerOnly = 0600;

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

/// The null device's name, as reports give it ("/dev/null", "NUL").
extern const char* const kNullDevice;

/// Opens standard input, output and error on the null device where they
/// are closed, so that no file the program opens can take their numbers.
/// False with errno set where the device can't be opened.
bool open_standard_streams();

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

/// Gives fd the owner and group given, where the system allows it (a
/// superuser, or the owner changing the group to one it is in). False with
/// errno set otherwise.
bool set_owner(int fd, unsigned long owner, unsigned long group);
/// Gives fd the group given, its owner unchanged.
bool set_group(int fd, unsigned long group);

/// What carrying an access list over came to.
enum class ListCarried {
  kCarried,  // the source's list, narrowed to the bits, is the file's
  kNone,     // the source has none (nor, now, the file)
  kFailed,   // the list could not be carried, or an inherited one removed
};

/// Gives the new file fd (made in directory) the access list of its source
/// (open as source_fd), narrowed to mode as a change of bits would narrow
/// it, so that the list gives the bits at once; where the source has none,
/// takes away one the file may have got from its directory.
ListCarried carry_access_list(const Directory& directory, int source_fd,
                              int fd, unsigned mode);

/// Sets the permission bits of fd. False with errno set.
bool set_mode(int fd, unsigned mode);

/// Sets the last write time of fd to the file system's present time, as
/// its own clock and granularity have it. False with errno set.
bool touch_file(int fd);

/// Moves from to to in directory, at once, only if nothing is at to
/// (EEXIST otherwise).
bool move_name(const Directory& directory, const char* from, const char* to);

/// Moves whatever from leads to at that instant to fresh, a new name of the
/// run's own, at once; EEXIST where fresh is taken. Unlike move_name, from
/// need not be the run's own: another file that took its name is what
/// moves, never one that is deleted.
bool move_aside(const Directory& directory, const char* from,
                const char* fresh);

/// Exchanges what the two names in directory lead to, at once. False with
/// errno set where the file system can't, or either name is missing.
bool exchange_names(const Directory& directory, const char* a, const char* b);

/// Gives the file at existing in directory the second name added, which
/// must be free, and only where the run may remove that name again. False
/// with errno set where the file system has no second names, where the
/// run could not remove the new name (a sticky directory, another user's
/// file; a file another program holds without sharing its deletion), or
/// either name is wrong.
bool link_name(const Directory& directory, const char* existing,
               const char* added);

/// Moves from to to in directory, at once, whatever is at to, which then
/// loses its name. held is the run's descriptor of the file at to, or -1;
/// where the system replaces no file that is open, it is closed first (and
/// set to -1). False with errno set.
bool replace_name(const Directory& directory, const char* from, const char* to,
                  int& held);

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
/// until it closes the file: then false, with nothing changed. fd is the
/// run's own descriptor of the file. Where the system needs it closed first
/// (Windows) it is closed and set to -1: no writer can then have written
/// after the name went, since a writer's handle keeps the deletion from
/// happening. Elsewhere it stays open, so that the file can still be read
/// once it has no name.
bool remove_unheld(const Directory& directory, const char* name, int& fd);

/// A copy of fd, for zlib to own and close; -1 with errno set.
int copy_descriptor(int fd);

/// Reads up to size bytes from fd at its position: the count, 0 at the end,
/// -1 with errno set.
long read_descriptor(int fd, char* buffer, size_t size);

/// Reads up to size bytes from fd at offset, leaving its position alone.
long read_at(int fd, char* buffer, size_t size, unsigned long long offset);

/// Writes up to size bytes to fd at its position, in one call: the count,
/// or -1 with errno set.
long write_some(int fd, const char* buffer, size_t size);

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

/// The most worker threads a run starts: no more than a batch holds files.
/// (start_thread starts one more: the thread that closes descriptors.)
inline constexpr int kMostWorkers = 64;

/// A lock between threads, and a condition that they wait for under it.
struct Monitor;
struct Condition;
Monitor* make_monitor();
Condition* make_condition();
void free_monitor(Monitor* monitor);
void free_condition(Condition* condition);
void enter(Monitor& monitor);
void leave(Monitor& monitor);
/// Leaves the monitor until the condition is woken, then enters it again;
/// it may also come back without a wake.
void wait_on(Condition& condition, Monitor& monitor);
void wake_one(Condition& condition);
void wake_all(Condition& condition);

/// Starts a thread that runs run(arg), with every signal blocked in it (the
/// main thread takes them). False where the system can't start one.
bool start_thread(void (*run)(void*), void* arg);
/// Waits for every thread that start_thread started to return.
void join_threads();

/// How many processors the process may use at once: those of its affinity
/// mask, no more than a control group's CPU quota allows; at least 1.
unsigned processors_allowed();

#ifndef _WIN32
/// The processors that a control group's cpu.max ("QUOTA PERIOD", in
/// microseconds) lets a process use, rounded up; 0 for none stated ("max
/// PERIOD", or anything else).
unsigned processors_in_quota(std::string_view cpu_max);
#endif

/// Names the calling thread after the file argument it works on (1 for the
/// first; 0 for a thread at work on no one file), where the system names
/// threads: a debugger, top -H or a trace then tells which file each
/// thread is doing.
void name_thread(unsigned long number);

/// Puts stream into binary (untranslated) mode where the platform has one
/// (binary_mode.cc).
void set_binary_mode(FILE* stream);

#ifdef _WIN32
/// Windows names are UTF-16; the program holds them as UTF-8, generalized
/// so that a lone surrogate, which Windows allows in names, comes back
/// exactly (platform_windows.cc).
std::string narrow(const wchar_t* wide);
/// True when Windows resolves path (UTF-8) to a device, such as NUL or
/// COM1.txt, rather than to a file.
bool is_device(std::string_view path);
/// The form of an absolute path that the wide functions take literally and
/// without a length limit: \\?\ before it, \\?\UNC\ for a share.
std::wstring literal_path(const std::wstring& full);
#endif

// ---- The replace of one file (replace.cc) ----
//
// The steps that replace one file argument's source by its output, each
// from a stated stage to the next, and the undo, which the stage alone
// decides. The batch (below) runs them, in order, for many files at once.

/// A directory that files of the batch share, by the name the user wrote,
/// so that the same name leads to the same directory for the whole batch.
struct SharedDirectory {
  Directory directory;
  bool synced = false;     // its entries are durable since its last change
  bool times_kept = true;  // renames keep a file's time there
};

/// How far the replace of one file has come. A step starts from one stage
/// and ends in the next, or fails and leaves it where it was; no stage goes
/// back to an earlier one. What an undo takes back follows from the stage.
enum class Stage {
  kNew,           // nothing held
  kClaimed,       // source locked, output's name looked at, new output made
  kWritten,       // the data is in the new output, closed by zlib
  kDurable,       // and on stable storage
  kPlaced,        // the new output has the output's name
  kEntryDurable,  // and that name is on stable storage
  kSourceGone,    // the source is deleted: the output is all there is
  kPutBack,       // written to at its deletion, the source is back, a copy
  kFinished,      // done; the source and the new output still open
  kUndone,        // as it was; nothing held
};

/// What a step of the claim came to. kAgain: a name moved meanwhile, and
/// the claim starts over. kWait: another process holds a lock. kFailed:
/// the job's failure says why. kAlone, the batch's own: an earlier file of
/// the batch holds what this one needs.
enum class Claim { kMade, kAgain, kWait, kFailed, kAlone };

/// One file argument while it is replaced.
struct Replacement {
  const char* arg = nullptr;  // as the user wrote it
  unsigned long position = 0;  // its place among the file arguments, from 1
  bool compressing = true;
  std::string source_path;  // as the user wrote them, for reports
  std::string output_path;
  std::string source_name;  // in the directory
  std::string output_name;
  std::string directory_name;  // of both, as the user wrote it ("." if none)
  SharedDirectory* shared = nullptr;  // that directory, once the batch has it
  Stage stage = Stage::kNew;
  FileInfo source_info;  // identity, and size and time as reading began
  FileInfo replaced;     // what had the output's name (not followed)
  FileInfo output_info;  // the new output's identity
  std::string temporary;  // the run's own name: the new output's until placed
  // Once placed over an older output: where that waits until the source
  // is gone, so that it can have its name back.
  bool older_waits = false;
  std::string older;
  int source = -1;       // open for reading, locked
  int replaced_fd = -1;  // the file at the output's name, locked, if opened
  int output = -1;       // the new output, locked
  int zlib_fd = -1;      // the copy of one of them that zlib is to own
  bool output_locked = false;  // the lock waited for is the older output's
  // Where the source's size and time can't show a write during the read (a
  // clock that could not be waited out, renames that don't keep times),
  // its content is compared before it goes: the CRC-32 of what was read.
  bool compare_content = false;
  unsigned long content_crc = 0;
  unsigned long long bytes = 0;  // plain bytes moved
  // Why a claim step said kFailed, or why the transfer failed.
  Failure failure;
};

/// The permission bits of a new output: the usual bits for a new file less
/// the creation mask and every bit the source lacks (owner-only when the
/// source is unknown), and, when it replaces an older regular file, every
/// bit that file lacked.
unsigned output_mode(const FileInfo& source, const FileInfo& replaced,
                     unsigned mask);

/// A new job for a file argument; nothing is touched yet. The batch then
/// gives it its directory.
void start_replacement(Replacement& job, const char* arg, bool compressing,
                       FileNames names);
/// The failure of a job whose directory can't be had: a path that names a
/// directory itself (no source name), or one that can't be opened (error).
/// Where the source can't be reached either, that is the failure.
Failure directory_failed(const Replacement& job, int error);

/// The claim, in the order the batch runs it. The source: opened, through
/// a link too, where it is a regular file (looked at before it is opened);
/// then locked. The output's name: looked at, and a regular file there
/// opened and locked, and looked at again under the lock. Then the new
/// output: made private, locked, and given what it keeps from the source,
/// once the source's name is looked at again; which ends at kClaimed.
/// alone: no other file of the batch holds anything, so that a shortage of
/// descriptors is this file's own.
Claim open_source(Replacement& job);
Claim lock_source(Replacement& job);
Claim look_at_output_name(Replacement& job);
Claim lock_older_output(Replacement& job, bool alone);
Claim create_output(Replacement& job, bool alone, unsigned mask);

/// kClaimed to kWritten: the data goes into the new output.
Failure write_output(Replacement& job, const char* mode);
/// kWritten to kDurable.
Failure make_durable(Replacement& job);
/// kDurable to kPlaced: the new output takes the output's name, at once.
Failure place(Replacement& job);
/// kEntryDurable to kFinished, or kPutBack with a failure: the source goes,
/// if its name still leads to the file that was read, as it was read.
Failure delete_source(Replacement& job);
/// Closes what a finished job still holds open.
void let_go(Replacement& job);
/// Takes back what the job did, as its stage says: the files as they were
/// (kUndone), or, once the source is gone, the output as all there is
/// (kFinished, and nothing held).
void undo(Replacement& job);

// ---- File mode (batch.cc) ----

/// File mode: each of the count file arguments, in order, is replaced by
/// its compressed twin (with the mode text) or its decompressed one. Returns
/// once all are done; a failure or an interruption ends the run.
void run_file_mode(int count, char* const files[], bool decompress,
                   const char* mode);

#endif  // GZPRESS_SRC_GZPRESS_H_

/*
 * Runs gzpress or a shell command in a forked child and collects how it ended and what it wrote,
 * with small helpers for looking at the files around a run. The run functions build a RunOptions
 * and pass through start, which sets up and executes the child, and then finish, which waits for
 * it and reads its output back. Input and captured output live in in-memory files rather than
 * pipes, so neither side can block on a full pipe. A caller of start_gzpress or start_stopped gets
 * the live child and passes it to finish itself, once, because finish closes the capture
 * descriptors.
 */
#include "test_util.h"

#include <fcntl.h>
#include <sched.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string_view>

namespace fs = std::filesystem;

TempDir::TempDir(const fs::path& parent) {
  // mkdtemp overwrites the six X's in place, so it needs a writable string, and path_ can be set
  // only after the call.
  std::string pattern = parent / "gzpress-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  fs::remove_all(path_, ignored);
}

std::string TempDir::operator/(const std::string& name) const {
  return (path_ / name).string();
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a symbolic link whose target is gone still counts as
  // existing.
  return lstat(path.c_str(), &st) == 0;
}

// Moves both the access and the modification time to one hour ago; for a symbolic link, the link's
// own times change and not its target's.
void age(const std::string& path) {
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

bool is_regular(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int entries(const fs::path& dir) {
  return static_cast<int>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// An empty regular file read without gzip gives an empty string, which differs from nullopt: that
// means no regular file (a symbolic link included) or data that gunzip rejects.
std::optional<std::string> content(const std::string& path, bool gzip) {
  if (!is_regular(path)) return std::nullopt;
  const std::string bytes = read_file(path);
  return gzip ? gunzip(bytes) : std::optional(bytes);
}

unsigned mode_of(const std::string& path) {
  struct stat st;
  // All bits set can't equal a real result, which is masked to 07777. Unlike exists, this follows
  // symbolic links.
  if (stat(path.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

namespace {

// An anonymous in-memory file, so that capturing a run leaves nothing in the
// directory under test.
int memory_file(const std::string& contents) {
  const int fd = memfd_create("gzpress-test", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  // The writes left the offset at the end; a child that inherits the descriptor shares that offset
  // and would read nothing without the rewind.
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string contents_of(int fd) {
  // The child wrote through the same open file description, so the offset stands where its output
  // ended.
  lseek(fd, 0, SEEK_SET);
  std::string data;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, n);
  close(fd);
  return data;
}

// The built program as an in-memory file, for runs as a made-up user, who
// may not reach the build tree (a checkout under /root, say) nor run a
// binary that a umask of 077 made. Read once, by root, and shared by all
// such runs; closed in the program, which never sees it.
int program_image() {
  static const int fd = [] {
    std::ifstream in(GZPRESS_BINARY, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) std::abort();
    const int image_fd = memory_file(image);
    // The made-up user is neither owner nor group of the image, so it needs the execute bit for
    // others.
    if (fchmod(image_fd, 0755) != 0 || fcntl(image_fd, F_SETFD, FD_CLOEXEC)) {
      std::abort();
    }
    return image_fd;
  }();
  return fd;
}

// Starts argv from path in dir, with what options say. A run as a made-up
// user executes the program's in-memory image: image is its descriptor, and
// argv already names it where an emulator opens the program.
Child start(const char* path, const std::vector<std::string>& argv,
            const std::string& dir, const RunOptions& options, int image = -1) {
  const int in = memory_file(options.input);
  Child child;
  // A given stdout_path must exist already, as open neither creates nor truncates it here. It is
  // opened write-only, so finish then reads nothing back and RunResult::out stays empty.
  child.out = options.stdout_path.empty()
                  ? memory_file("")
                  : open(options.stdout_path.c_str(), O_WRONLY);
  child.err = memory_file("");
  if (child.out < 0) std::abort();
  int broken[2] = {-1, -1};
  if (options.stderr_to_closed_pipe) {
    if (pipe2(broken, O_CLOEXEC) != 0) std::abort();
    // With the only read end closed before the fork, each write the child makes to stderr meets a
    // broken pipe; child.err then stays empty.
    close(broken[0]);
  }
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<gid_t> groups(options.groups.begin(), options.groups.end());
  child.pid = fork();
  if (child.pid == 0) {
    // The child leaves by _exit so that it neither flushes stdio buffers copied from the test nor
    // runs its exit handlers. The codes 124 to 127 tell which kind of setup step failed.
    if (chdir(dir.c_str()) != 0) _exit(127);
    umask(options.creation_mask);
    for (const int signal_number : options.ignored) {
      // An ignored signal stays ignored across exec, whereas a handler would be reset.
      signal(signal_number, SIG_IGN);
    }
    for (const std::string& setting : options.env) {
      putenv(const_cast<char*>(setting.c_str()));
    }
    // dup2 copies don't inherit close-on-exec, so descriptors 0 to 2 survive the exec while the
    // in-memory originals vanish.
    dup2(in, 0);
    dup2(child.out, 1);
    dup2(options.stderr_to_closed_pipe ? broken[1] : child.err, 2);
    // An empty groups list still goes to setgroups, which drops the supplementary groups inherited
    // from the test.
    if (options.uid != -1) {
      // The group first: once the user is no longer root it can't be set.
      if (setgroups(groups.size(), groups.data()) != 0 ||
          setresgid(options.gid, options.gid, options.gid) != 0 ||
          setresuid(options.uid, options.uid, options.uid) != 0) {
        _exit(126);
      }
    }
    // Comes after the dup2 calls, so a test can start the program with a standard descriptor
    // closed; earlier, dup2 would open it again.
    for (int fd : options.closed) close(fd);
    if (options.open_files != 0) {
      // Descriptors that the test's own parent (ctest) left open would
      // count toward the limit: the run gets only its standard three.
      for (int fd = 3; fd < 1024; ++fd) {
        // The image must stay open, since the exec below still needs it.
        if (fd != image) close(fd);
      }
      const rlimit limit{options.open_files, options.open_files};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
    }
    // A pending alarm survives exec, so a run that hangs is ended by SIGALRM unless it handles
    // that signal, and finish reports the signal.
    if (options.seconds != 0) alarm(options.seconds);
    if (options.processors != 0) {
      cpu_set_t set;
      if (sched_getaffinity(0, sizeof set, &set) != 0) _exit(124);
      unsigned kept = 0;
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        // kept advances only for processors already allowed, because && stops early. With 2, 3 and
        // 5 allowed and processors at 2, processors 2 and 3 stay and 5 is cleared.
        if (CPU_ISSET(cpu, &set) && kept++ >= options.processors) {
          CPU_CLR(cpu, &set);
        }
      }
      if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(124);
    }
    if (image >= 0 && std::string_view(path) == GZPRESS_BINARY) {
      // Executing by descriptor needs no path that the user can reach, and close-on-exec can stay
      // set for a native binary.
      fexecve(image, args.data(), environ);
      _exit(127);
    }
    // An emulator opens the program by the name /proc/self/fd/N.
    if (image >= 0 && fcntl(image, F_SETFD, 0) != 0) _exit(127);
    execvp(path, args.data());  // an emulator is found on PATH
    _exit(127);
  }
  // The child holds its own copies by now. child.out and child.err stay open here for finish to
  // read.
  close(in);
  if (broken[1] >= 0) close(broken[1]);
  return child;
}

// The words of the command that runs a program built for the target: none
// natively, the emulator's (qemu-user) for another CPU.
std::vector<std::string> emulator() {
  std::vector<std::string> words;
  const std::string command = GZPRESS_EMULATOR;
  size_t start = 0;
  while (start < command.size()) {
    size_t end = command.find(' ', start);
    if (end == std::string::npos) end = command.size();
    // Skips the empty words between repeated spaces: "a  b" gives "a" and "b".
    if (end > start) words.push_back(command.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// What to run for gzpress with args: argv[0] is "gzpress" either way.
std::vector<std::string> with_name(const std::vector<std::string>& args) {
  std::vector<std::string> argv = emulator();
  if (!argv.empty()) {
    // The emulator's -0 option sets the argv[0] that the program sees; the binary's path follows
    // as the file to load.
    for (const char* word : {"-0", "gzpress", GZPRESS_BINARY}) {
      argv.emplace_back(word);
    }
  } else {
    argv.emplace_back("gzpress");
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The program that with_name's words start.
const char* program_path() {
  // Static because the returned pointer may point into these words and must outlive the call.
  static const std::vector<std::string> words = emulator();
  return words.empty() ? GZPRESS_BINARY : words[0].c_str();
}

}  // namespace

Child start_gzpress(const std::vector<std::string>& args,
                    const std::string& dir, const RunOptions& options) {
  if (options.uid == -1) {
    return start(program_path(), with_name(args), dir, options);
  }
  const int image = program_image();
  std::vector<std::string> argv = with_name(args);
  for (std::string& word : argv) {
    // Only the emulator form contains the binary's path; natively the words from with_name start
    // with "gzpress", and start executes the image by descriptor.
    if (word == GZPRESS_BINARY) word = "/proc/self/fd/" + std::to_string(image);
  }
  return start(program_path(), argv, dir, options, image);
}

// The command as text to put in a shell line. Natively it is the bare path, so argv[0] is that
// path there and not "gzpress".
std::string gzpress_command() {
  std::string command;
  for (const std::string& word : emulator()) command += word + " ";
  if (!command.empty()) command += "-0 gzpress ";
  return command + GZPRESS_BINARY;
}

RunResult finish(const Child& child) {
  int wait_status = 0;
  waitpid(child.pid, &wait_status, 0);
  RunResult result;
  // Exactly one of the two fields tells the ending: exit code 1 gives status 1 and signal 0, death
  // by SIGTERM gives status -1 and signal 15.
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  result.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  result.out = contents_of(child.out);
  result.err = contents_of(child.err);
  return result;
}

Child start_stopped(const std::vector<std::string>& args,
                    const std::string& dir, const std::string& race,
                    RunOptions options) {
  options.env.push_back(PRELOAD_FAULT_INJECT);
  options.env.push_back("GZPRESS_RACE=" + race + ":stop");
  const Child run = start_gzpress(args, dir, options);
  int status = 0;
  // WUNTRACED makes the wait return when the child stops; without it the call would block until
  // the child ended.
  waitpid(run.pid, &status, WUNTRACED);
  if (!WIFSTOPPED(status)) {
    std::fprintf(stderr, "the run did not stop at %s\n", race.c_str());
  }
  return run;
}

bool stopped_again(const Child& run) {
  siginfo_t info{};
  // Blocks until the child stops or ends. WNOWAIT leaves the event in place, so that an exit
  // status is still there for finish to collect.
  if (waitid(P_PID, run.pid, &info, WEXITED | WSTOPPED | WNOWAIT) != 0 ||
      info.si_code != CLD_STOPPED) {
    return false;
  }
  // Takes the stop report, so that the next call waits for a new event instead of seeing this one
  // again.
  waitid(P_PID, run.pid, &info, WSTOPPED);
  return true;
}

RunResult run_gzpress(const std::vector<std::string>& args,
                      const std::string& input, const std::string& dir,
                      const std::vector<std::string>& env) {
  RunOptions options;
  options.input = input;
  options.env = env;
  return run_gzpress_with(args, dir, options);
}

RunResult run_gzpress_to(const std::vector<std::string>& args,
                         const std::string& input, const std::string& dir,
                         const std::string& out_path) {
  RunOptions options;
  options.input = input;
  options.stdout_path = out_path;
  return run_gzpress_with(args, dir, options);
}

RunResult run_gzpress_with(const std::vector<std::string>& args,
                           const std::string& dir, const RunOptions& options) {
  return finish(start_gzpress(args, dir, options));
}

RunResult run_shell(const std::string& command, const std::string& input,
                    const std::string& dir) {
  RunOptions options;
  options.input = input;
  return run_shell_with(command, dir, options);
}

RunResult run_shell_with(const std::string& command, const std::string& dir,
                         const RunOptions& options) {
  // No image is passed, so a run with a uid set executes /bin/sh itself as that user.
  return finish(start("/bin/sh", {"sh", "-c", command}, dir, options));
}

std::map<std::string, unsigned long> count_calls(
    const std::vector<std::string>& args, const std::string& dir,
    const std::vector<std::string>& env, const std::string& input) {
  // A directory of its own keeps the counts file out of dir, where it could disturb a test that
  // looks at the entries.
  TempDir counts;
  RunOptions options;
  options.input = input;
  options.env = env;
  options.env.push_back(PRELOAD_FAULT_INJECT);
  options.env.push_back("GZPRESS_FAULT_COUNTS=" + (counts / "counts"));
  // An empty map stands for a failed run.
  if (run_gzpress_with(args, dir, options).status != 0) return {};
  return read_counts(counts / "counts");
}

unsigned processors_here() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  // Counts the processors this process may run on, which can be fewer than the machine has.
  return static_cast<unsigned>(CPU_COUNT(&set));
}

std::string family_of(const std::string& counted) {
  // Without a '#', find gives npos and the whole name comes back: "read#2" and "read" both give
  // "read".
  return counted.substr(0, counted.find('#'));
}

std::map<std::string, unsigned long> read_counts(const std::string& path) {
  std::map<std::string, unsigned long> counts;
  std::ifstream in(path);
  std::string name;
  unsigned long count;
  while (in >> name >> count) counts[name] = count;
  // A file that can't be opened gives an empty map, and a name listed twice keeps its last count.
  return counts;
}

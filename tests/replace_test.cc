// The replace of one file on a system shared with other users and other
// programs: sources that are not regular files, output names taken by
// links, devices and other users' files, privacy across owners, groups and
// access lists, another process winning a race at an exact call, closed
// standard descriptors, live sources and coarse clocks, few descriptors,
// file systems without permissions. Permissions are tested as made-up
// unprivileged users, since root ignores them.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>
#include <ctime>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>

#include "gzpress.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// Made-up users and groups: no entry in the user database is needed.
constexpr int kUser = 40001;
constexpr int kOther = 40002;
constexpr int kStranger = 40003;
constexpr unsigned kShared = 50000;
constexpr unsigned kForeign = 50001;
constexpr unsigned kSecond = 50003;  // a group the run's user is also in

RunOptions as_user(int uid, std::vector<unsigned> groups = {}) {
  RunOptions options;
  options.uid = uid;
  options.gid = uid;
  options.groups =
      groups.empty() ? std::vector<unsigned>{unsigned(uid)} : std::move(groups);
  return options;
}

bool can_read(int uid, const std::string& path) {
  return run_shell_with("cat '" + path + "' >/dev/null 2>&1", "/", as_user(uid))
             .status == 0;
}

void make_file(const std::string& path, const std::string& data,
               unsigned mode = 0644, int uid = 0, int gid = 0) {
  write_file(path, data);
  if (chmod(path.c_str(), mode) != 0 || chown(path.c_str(), uid, gid) != 0) {
    FAIL() << "can't set up " << path;
  }
}

struct stat status_of(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}


// A device node like /dev/null where the system lets us make one, else a
// link to it: either way a source that is no regular file.
void make_null_device(const std::string& path) {
  if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    fs::create_symlink("/dev/null", path);
  }
}

void make_socket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (fd < 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    FAIL() << "can't make a socket at " << path;
  }
  close(fd);
}

// Where the made-up users' scratch directories go: the system's temporary
// directory, unless some directory on the way to it keeps other users out
// (a private TMPDIR), and then /tmp.
fs::path reachable_temp_parent() {
  const auto reachable = [](const fs::path& dir) {
    for (fs::path p = fs::absolute(dir);; p = p.parent_path()) {
      struct stat st {};
      if (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
        return false;
      }
      if (p == p.root_path()) return true;
    }
  };
  const fs::path temp = fs::temp_directory_path();
  return reachable(temp) ? temp : fs::path("/tmp");
}

// A copy of file in dir that made-up users can read, such as the preload
// library out of a build tree they may not reach.
std::string reachable_copy(const std::string& file, const TempDir& dir) {
  const std::string copy = dir / fs::path(file).filename().string();
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
  chmod(dir.path().c_str(), 0755);
  chmod(copy.c_str(), 0755);
  return copy;
}

// True where setfacl is missing, which fails a run in CI, where it must be.
bool lacks_setfacl() {
  if (run_shell("command -v setfacl", "", ".").status == 0) return false;
  if (std::getenv("CI") != nullptr) ADD_FAILURE() << "CI needs setfacl";
  return true;
}

class AsUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as made-up users";
    // The scratch directory belongs to the user the program runs as.
    ASSERT_EQ(chown(dir_.path().c_str(), kUser, kUser), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  }
  std::string path(const std::string& name) const { return dir_ / name; }

  TempDir dir_{reachable_temp_parent()};
};

// ---- Sources ----

// Only a regular file is read (through a link, as the source named); all
// else is refused before any output is made or changed, without blocking on
// a FIFO, and nothing is deleted.
TEST(Sources, OnlyRegularFilesAreRead) {
  const std::string gzip = reference_gzip("an older gzip file", 6);
  const struct {
    const char* what;
    std::function<void(const TempDir&)> make;
    std::vector<std::string> args;
    std::string refused;                      // the name in the report
    std::map<std::string, std::string> kept;  // files that keep their bytes
    std::string absent;                       // the output not made
  } cases[] = {
      {"a directory, a .gz of that name there",
       [&](const TempDir& d) {
         fs::create_directory(d / "d");
         write_file(d / "d.gz", gzip);
       },
       {"d"},
       "d",
       {{"d.gz", gzip}},
       ""},
      {"a directory as the gzip file, its plain twin there",
       [](const TempDir& d) {
         fs::create_directory(d / "x.gz");
         write_file(d / "x", "plain");
       },
       {"-d", "x"},
       "x.gz",
       {{"x", "plain"}},
       ""},
      {"a FIFO with no writer",
       [](const TempDir& d) { mkfifo((d / "f").c_str(), 0644); },
       {"f"},
       "f",
       {},
       "f.gz"},
      {"a FIFO as the gzip file",
       [](const TempDir& d) { mkfifo((d / "f.gz").c_str(), 0644); },
       {"-d", "f.gz"},
       "f.gz",
       {},
       "f"},
      {"a device node",
       [](const TempDir& d) { make_null_device(d / "null"); },
       {"null"},
       "null",
       {},
       "null.gz"},
      {"a link to a device",
       [](const TempDir& d) { fs::create_symlink("/dev/null", d / "n.gz"); },
       {"-d", "n.gz"},
       "n.gz",
       {},
       "n"},
      {"a socket",
       [](const TempDir& d) { make_socket(d / "s"); },
       {"s"},
       "s",
       {},
       "s.gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.make(dir);
    RunOptions options;
    options.seconds = 20;  // a run that blocks on the FIFO fails, not hangs
    const RunResult result = run_gzpress_with(c.args, dir.path(), options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "gzpress: " + c.refused + " is not a regular file\n");
    EXPECT_TRUE(exists(dir / c.refused));
    for (const auto& [name, bytes] : c.kept) {
      EXPECT_EQ(read_file(dir / name), bytes) << name;
    }
    if (!c.absent.empty()) {
      EXPECT_FALSE(exists(dir / c.absent));
    }
  }
}

// Each path leads where it says: an absolute one (in the root directory
// too) never to a file of that name in the current directory, a link to
// the file it names, and a path that ends in a slash to a directory.
TEST(Sources, PathsLeadWhereTheySay) {
  const std::string data = text_bytes(3000);
  TempDir here;
  TempDir there;
  write_file(here / "x", "a decoy in the current directory");
  write_file(there / "x", data);
  EXPECT_EQ(run_gzpress({there / "x"}, "", here.path()).status, 0);
  EXPECT_EQ(content(there / "x.gz", true), data);
  EXPECT_FALSE(exists(there / "x"));
  EXPECT_EQ(read_file(here / "x"), "a decoy in the current directory");
  EXPECT_FALSE(exists(here / "x.gz"));

  // Under an emulator (qemu-user), "/" leads into the target's sysroot.
  if (geteuid() == 0 && std::string_view(GZPRESS_EMULATOR).empty()) {
    const std::string name = "gzpress-test-" + std::to_string(getpid());
    write_file("/" + name, data);
    write_file(here / name, "a decoy");
    const RunResult result = run_gzpress({"/" + name}, "", here.path());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(content("/" + name + ".gz", true), data);
    EXPECT_FALSE(exists("/" + name));
    EXPECT_EQ(read_file(here / name), "a decoy");
    fs::remove("/" + name);
    fs::remove("/" + name + ".gz");
  }

  // A link is read through; its name goes, the file it leads to stays.
  write_file(here / "target", data);
  fs::create_symlink("target", here / "link");
  EXPECT_EQ(run_gzpress({"link"}, "", here.path()).status, 0);
  EXPECT_EQ(content(here / "link.gz", true), data);
  EXPECT_FALSE(exists(here / "link"));
  EXPECT_EQ(read_file(here / "target"), data);

  // A source with other names (hard links) is read too: its own name goes,
  // and the others keep the data, both ways.
  write_file(here / "h", data);
  fs::create_hard_link(here / "h", here / "other-name");
  EXPECT_EQ(run_gzpress({"h"}, "", here.path()).status, 0);
  EXPECT_EQ(content(here / "h.gz", true), data);
  EXPECT_FALSE(exists(here / "h"));
  EXPECT_EQ(read_file(here / "other-name"), data);
  fs::create_hard_link(here / "h.gz", here / "other.gz");
  EXPECT_EQ(run_gzpress({"-d", "h.gz"}, "", here.path()).status, 0);
  EXPECT_EQ(read_file(here / "h"), data);
  EXPECT_FALSE(exists(here / "h.gz"));
  EXPECT_EQ(content(here / "other.gz", true), data);

  fs::create_directory(here / "d");
  write_file(here / "f", data);
  const std::pair<std::string, std::string> slashed[] = {
      {"d/", "gzpress: d/ is not a regular file\n"},
      {"f/", "f/: Not a directory\n"}};
  for (const auto& [arg, err] : slashed) {
    const RunResult result = run_gzpress({arg}, "", here.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, err);
  }
  EXPECT_EQ(read_file(here / "f"), data);
}

// ---- Output names ----

// Whatever has the output's name is replaced by a new regular file: nothing
// is written through a link, into a device or a FIFO, or into another name
// of another file.
TEST(OutputNames, TakenNamesAreReplacedNeverWrittenThrough) {
  const std::string data = awkward_bytes(50000);
  const std::string gzip = reference_gzip(data, 6);
  const struct {
    const char* what;
    std::function<void(const TempDir&, const std::string&)> make;
  } cases[] = {
      {"a link to another file",
       [](const TempDir& d, const std::string& name) {
         fs::create_symlink("other", d / name);
       }},
      {"a link to a device",
       [](const TempDir& d, const std::string& name) {
         fs::create_symlink("/dev/null", d / name);
       }},
      {"a link to nowhere",
       [](const TempDir& d, const std::string& name) {
         fs::create_symlink("missing-dir/x", d / name);
       }},
      {"a link to itself",
       [](const TempDir& d, const std::string& name) {
         fs::create_symlink(name, d / name);
       }},
      {"a hard link to another file",
       [](const TempDir& d, const std::string& name) {
         fs::create_hard_link(d / "other", d / name);
       }},
      {"a FIFO with no reader",
       [](const TempDir& d, const std::string& name) {
         mkfifo((d / name).c_str(), 0644);
       }},
      {"a device node",
       [](const TempDir& d, const std::string& name) {
         make_null_device(d / name);
       }},
  };
  for (const auto& c : cases) {
    for (const bool decompress : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (decompress ? ", decompressing" : ""));
      TempDir dir;
      const std::string source = decompress ? "e.gz" : "e";
      const std::string output = decompress ? "e" : "e.gz";
      write_file(dir / source, decompress ? gzip : data);
      write_file(dir / "other", "another file's data");
      c.make(dir, output);
      RunOptions options;
      options.seconds = 20;
      const RunResult result =
          run_gzpress_with(decompress ? std::vector<std::string>{"-d", source}
                                      : std::vector<std::string>{source},
                           dir.path(), options);
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.err, "");
      ASSERT_TRUE(is_regular(dir / output));  // a FIFO would hang the read
      EXPECT_EQ(read_file(dir / output), decompress ? data : gzip);
      EXPECT_FALSE(exists(dir / source));
      EXPECT_EQ(read_file(dir / "other"), "another file's data");
    }
  }
}

// ---- Privacy under any ownership, as made-up users ----

// An older output that belongs to someone else is replaced by a file of the
// user's own, as private as the source.
// Also where names can't be exchanged (NFS), where the older output gets a
// second name first: one that the user may write, or one that the system
// lets no one but its owner link to, which is then moved aside instead.
TEST_F(AsUsers, OtherUsersOutputIsReplaced) {
  for (const bool plain_renames : {false, true}) {
    for (const unsigned older_mode : {0666u, 0644u}) {
      for (const bool decompress : {false, true}) {
        SCOPED_TRACE(std::string(decompress ? "decompressing" : "compressing") +
                     (plain_renames ? ", plain renames" : "") + ", older " +
                     std::to_string(older_mode));
        const std::string source = decompress ? "p.gz" : "p";
        const std::string output = decompress ? "p" : "p.gz";
        make_file(path(source),
                  decompress ? reference_gzip("secret", 6) : "secret", 0600,
                  kUser, kUser);
        make_file(path(output), "someone else's file", older_mode, kOther,
                  kOther);
        RunOptions options = as_user(kUser);
        if (plain_renames) {
          options.env = {PRELOAD_FAULT_INJECT, "GZPRESS_NO_RENAME2=1"};
        }
        const RunResult result = run_gzpress_with(
            decompress ? std::vector<std::string>{"-d", source}
                       : std::vector<std::string>{source},
            dir_.path(), options);
        EXPECT_EQ(result.status, 0) << result.err;
        const struct stat st = status_of(path(output));
        EXPECT_EQ(st.st_uid, unsigned(kUser));
        EXPECT_EQ(st.st_mode & 07777, 0600u & older_mode);
        EXPECT_FALSE(can_read(kOther, path(output)));
        EXPECT_EQ(entries(dir_.path()), 1);
        fs::remove(path(output));
      }
    }
  }
}

// Where the directory lets no one replace another's file (the sticky bit,
// as on /tmp), such an output is refused before anything is written, and
// nothing is left behind.
// Also where names can't be exchanged (NFS): the older output then can get
// a second name, which the sticky bit lets the user neither replace nor
// remove again; none may be left.
TEST_F(AsUsers, OtherUsersOutputInStickyDirectoryIsRefused) {
  ASSERT_EQ(chown(dir_.path().c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 01777), 0);
  for (const bool plain_renames : {false, true}) {
    SCOPED_TRACE(plain_renames ? "plain renames" : "exchanges");
    make_file(path("p"), "secret", 0600, kUser, kUser);
    make_file(path("p.gz"), "someone else's file", 0666, kOther, kOther);
    RunOptions options = as_user(kUser);
    if (plain_renames) {
      options.env = {PRELOAD_FAULT_INJECT, "GZPRESS_NO_RENAME2=1"};
    }
    const RunResult result = run_gzpress_with({"p"}, dir_.path(), options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "gzpress: can't gzopen p.gz\n");
    EXPECT_EQ(read_file(path("p")), "secret");
    EXPECT_EQ(read_file(path("p.gz")), "someone else's file");
    EXPECT_EQ(entries(dir_.path()), 2);
    fs::remove(path("p"));
    fs::remove(path("p.gz"));
  }
}

// In a directory whose new files get a shared group, an output keeps the
// source's group, or loses its group bits where that group can't be had.
TEST_F(AsUsers, OutputKeepsSourceGroup) {
  ASSERT_EQ(chown(dir_.path().c_str(), kUser, kShared), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 02775), 0);
  const struct {
    int owner;  // the source's
    unsigned group;
    unsigned source_mode;
    unsigned output_group;
    unsigned output_mode;
  } cases[] = {{kUser, unsigned(kUser), 0640, unsigned(kUser), 0640},
               {kUser, kForeign, 0640, kShared, 0600},
               // The source's group is shut out, others are not: a member
               // of that group must not read the output as one of the
               // others.
               {kUser, kForeign, 0604, kShared, 0600},
               {kUser, kForeign, 0644, kShared, 0604},
               // Another user's source, in a group the run's user is in:
               // the owner can't be given, the group still can.
               {kOther, kSecond, 0640, kSecond, 0640}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.owner << " " << c.group << " "
                                      << std::oct << c.source_mode);
    make_file(path("a"), "for the source's group only", c.source_mode,
              c.owner, int(c.group));
    const RunResult result = run_gzpress_with(
        {"a"}, dir_.path(), as_user(kUser, {kUser, kShared, kSecond}));
    ASSERT_EQ(result.status, 0) << result.err;
    const struct stat st = status_of(path("a.gz"));
    EXPECT_EQ(st.st_gid, c.output_group);
    EXPECT_EQ(st.st_mode & 07777, c.output_mode);
    // A member of the shared group who is no member of the source's.
    EXPECT_FALSE(
        run_shell_with("cat a.gz >/dev/null 2>&1", dir_.path(),
                       as_user(kStranger, {unsigned(kStranger), kShared}))
            .status == 0);
    // A member of the source's group reads the output through the bits it
    // has for that member, and never where the source's group bits shut
    // that member out.
    const bool member_reads =
        run_shell_with("cat a.gz >/dev/null 2>&1", dir_.path(),
                       as_user(kOther, {unsigned(kOther), c.group}))
            .status == 0;
    EXPECT_EQ(member_reads, (c.output_mode &
                             (c.output_group == c.group ? 0040u : 0004u)) != 0);
    EXPECT_TRUE(!member_reads || (c.source_mode & 0040) != 0);
    fs::remove(path("a.gz"));
  }
}

// A user whom the source's access list keeps out is kept out of the output,
// both ways; others keep what the bits give them.
TEST_F(AsUsers, AccessListIsCarriedOver) {
  if (lacks_setfacl()) GTEST_SKIP() << "needs setfacl (Debian package acl)";
  make_file(path("a"), "not for the stranger", 0644, kUser, kUser);
  const std::string deny =
      "setfacl -m u:" + std::to_string(kStranger) + ":--- ";
  if (run_shell(deny + "a", "", dir_.path()).status != 0) {
    GTEST_SKIP() << "this file system has no access lists";
  }
  ASSERT_FALSE(can_read(kStranger, path("a")));
  // A list that can't be set leaves the output to its owner alone.
  TempDir library(reachable_temp_parent());
  RunOptions failing = as_user(kUser);
  failing.env = {
      PRELOAD_SETTING + reachable_copy(FAULT_INJECT_LIBRARY, library),
      "GZPRESS_FAULT=xattr:3:5"};
  ASSERT_EQ(run_gzpress_with({"a"}, dir_.path(), failing).status, 0);
  EXPECT_EQ(mode_of(path("a.gz")), 0600u);
  EXPECT_FALSE(can_read(kStranger, path("a.gz")));
  ASSERT_EQ(
      run_gzpress_with({"-d", "a.gz"}, dir_.path(), as_user(kUser)).status, 0);
  ASSERT_EQ(run_shell(deny + "a && chmod 644 a", "", dir_.path()).status, 0);
  ASSERT_EQ(run_gzpress_with({"a"}, dir_.path(), as_user(kUser)).status, 0);
  EXPECT_FALSE(can_read(kStranger, path("a.gz")));
  EXPECT_TRUE(can_read(kOther, path("a.gz")));
  ASSERT_EQ(
      run_gzpress_with({"-d", "a.gz"}, dir_.path(), as_user(kUser)).status, 0);
  EXPECT_EQ(read_file(path("a")), "not for the stranger");
  EXPECT_FALSE(can_read(kStranger, path("a")));
  EXPECT_TRUE(can_read(kOther, path("a")));
}

// Whoever can't read the source can't read the output, whoever can't write
// it can't write the output, and no one may execute the output, checked as
// each of them: a user the source's list names (let in or shut out, or
// given more than the list's mask lets through), a member of a group it
// names, a member of the source's group, anyone else; under three umasks,
// from a plain and from an executable source, over no older output or one
// of 0604 or 0600, with the source's group kept or not (a group the user
// is no member of), and where setting the list fails. Linux gives a user or group that the
// list shuts out the others' bits when the file's group bits are empty, so
// the others must then be narrowed too.
// One test a creation mask, so that a parallel suite spreads the table.
class AccessTable : public AsUsers,
                    public ::testing::WithParamInterface<unsigned> {};

TEST_P(AccessTable, NoOneTheSourceShutsOutReadsOrWritesTheOutput) {
  if (lacks_setfacl()) GTEST_SKIP() << "needs setfacl (Debian package acl)";
  constexpr int kNamed = 40004;        // named in the list
  constexpr int kGroupMember = 40005;  // in the source's group
  constexpr int kListedMember = 40006; // in the group the list names
  constexpr unsigned kListed = 50002;
  const struct {
    const char* what;
    int uid;
    std::vector<unsigned> groups;
  } readers[] = {{"named user", kNamed, {unsigned(kNamed)}},
                 {"member of the source's group", kGroupMember, {}},
                 {"member of the listed group", kListedMember, {kListed}},
                 {"anyone else", kOther, {unsigned(kOther)}}};
  // The last two name entries that the mask narrows: where the output's
  // group class is empty, Linux gives such a user the others' bits.
  const char* const lists[] = {"",          "u:40004:r",
                               "u:40004:-", "g:50002:r",
                               "u:40004:rw,m::r", "g:50002:rwx,m::r"};
  const unsigned mask = GetParam();
  TempDir library(reachable_temp_parent());
  const std::string preload =
      PRELOAD_SETTING + reachable_copy(FAULT_INJECT_LIBRARY, library);
  const auto may = [&](const auto& r, unsigned group, const char* test,
                       const char* file) {
    std::vector<unsigned> groups = r.groups;
    if (groups.empty()) groups = {unsigned(r.uid), group};
    return run_shell_with(std::string("test ") + test + " " + file,
                          dir_.path(), as_user(r.uid, groups))
               .status == 0;
  };
  int checked = 0;
  // Owner, group and others may execute the second source: no one may
  // execute its output.
  for (const unsigned source_mode : {0644u, 0757u}) {
    for (const unsigned older : {0u, 0604u, 0600u}) {
      for (const bool group_kept : {true, false}) {
        for (const char* list : lists) {
          for (const bool failing : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << "umask " << std::oct << mask << ", source "
                         << source_mode << ", older " << older
                         << (group_kept ? ", group kept" : "") << ", list ["
                         << list << "]"
                         << (failing ? ", setting it fails" : ""));
            const unsigned group = group_kept ? unsigned(kUser) : kForeign;
            make_file(path("a"), "for some", source_mode, kUser, int(group));
            if (*list != '\0') {
              ASSERT_EQ(run_shell(std::string("setfacl -m ") + list + " a", "",
                                  dir_.path())
                            .status,
                        0);
            }
            if (older != 0) make_file(path("a.gz"), "older", older, kUser, kUser);
            std::map<std::string, std::pair<bool, bool>> on_source;
            for (const auto& r : readers) {
              on_source[r.what] = {may(r, group, "-r", "a"),
                                   may(r, group, "-w", "a")};
            }
            RunOptions options = as_user(kUser);
            options.creation_mask = mask;
            if (failing) options.env = {preload, "GZPRESS_FAULT=xattr:3:5"};
            const RunResult result =
                run_gzpress_with({"a"}, dir_.path(), options);
            ASSERT_EQ(result.status, 0) << result.err;
            // Its bits, which with a list give the list's mask, have none
            // that the umask, the source or the older output takes away.
            const unsigned allowed =
                0666 & ~mask & source_mode & (older != 0 ? older : 07777);
            EXPECT_EQ(mode_of(path("a.gz")) & ~allowed, 0u)
                << std::oct << mode_of(path("a.gz"));
            for (const auto& r : readers) {
              const auto [reads_source, writes_source] = on_source[r.what];
              EXPECT_TRUE(!may(r, group, "-r", "a.gz") || reads_source)
                  << r.what << " reads the output, not the source";
              EXPECT_TRUE(!may(r, group, "-w", "a.gz") || writes_source)
                  << r.what << " writes the output, not the source";
              EXPECT_FALSE(may(r, group, "-x", "a.gz"))
                  << r.what << " may execute the output";
              ++checked;
            }
            // The owner's entry too, which test -x as the owner shows.
            EXPECT_FALSE(run_shell_with("test -x a.gz", dir_.path(),
                                        as_user(kUser))
                             .status == 0)
                << "the owner may execute the output";
            fs::remove(path("a.gz"));
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 150);
}

INSTANTIATE_TEST_SUITE_P(EachMask, AccessTable,
                         ::testing::Values(022u, 077u, 070u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return "Umask0" + std::to_string(info.param / 64) +
                                  std::to_string(info.param / 8 % 8) +
                                  std::to_string(info.param % 8);
                         });

// A read-only source is compressed and decompressed for its owner, and the
// outputs keep its bits.
TEST_F(AsUsers, ReadOnlySource) {
  make_file(path("r"), "read only", 0444, kUser, kUser);
  RunResult result = run_gzpress_with({"r"}, dir_.path(), as_user(kUser));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(exists(path("r")));
  EXPECT_EQ(mode_of(path("r.gz")), 0444u);
  result = run_gzpress_with({"-d", "r.gz"}, dir_.path(), as_user(kUser));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(exists(path("r.gz")));
  EXPECT_EQ(mode_of(path("r")), 0444u);
  EXPECT_EQ(read_file(path("r")), "read only");
}

// A directory that can be read but not written takes no new file: the run
// fails at once, in one line, with nothing changed.
TEST_F(AsUsers, UnwritableDirectoryFailsAtOnce) {
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  const struct {
    std::vector<std::string> args;
    std::string source, bytes, err;
  } cases[] = {
      {{"sub/a"}, "sub/a", "plain", "gzpress: can't gzopen sub/a.gz\n"},
      {{"-d", "sub/b.gz"}, "sub/b.gz", reference_gzip("plain", 6),
       "sub/b.gz: Permission denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    make_file(path(c.source), c.bytes, 0644, kUser, kUser);
    ASSERT_EQ(chown(path("sub").c_str(), kUser, kUser), 0);
    ASSERT_EQ(chmod(path("sub").c_str(), 0555), 0);
    RunOptions options = as_user(kUser);
    options.seconds = 20;  // a run that loops fails, not hangs
    const RunResult result = run_gzpress_with(c.args, dir_.path(), options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(read_file(path(c.source)), c.bytes);
    EXPECT_EQ(entries(path("sub")), 1);
    ASSERT_EQ(chmod(path("sub").c_str(), 0755), 0);
    fs::remove(path(c.source));
  }
}

// A directory that can be written and searched but not read can't be
// synced: that is said, naming the directory, before anything is written.
TEST_F(AsUsers, UnreadableDirectoryIsNamed) {
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  make_file(path("sub/a"), "data", 0644, kUser, kUser);
  ASSERT_EQ(chown(path("sub").c_str(), kUser, kUser), 0);
  ASSERT_EQ(chmod(path("sub").c_str(), 0300), 0);
  const RunResult result =
      run_gzpress_with({"sub/a"}, dir_.path(), as_user(kUser));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "sub: Permission denied\n");
  EXPECT_EQ(read_file(path("sub/a")), "data");
  EXPECT_EQ(entries(path("sub")), 1);
}

// ---- Races, won by the other process at an exact call ----

// At every call that names or opens a file, in turn, another process either
// moves what has the output's name aside and puts a link to the source
// there, or moves the source away and puts a new file at its name, as log
// rotation does. Whatever the call, no data is lost: what the source held is
// still at its name (or its new one) or in the output (or where the other
// process moved it), and the new file stays unless it was the one that the
// run read.
TEST(Races, AnotherProcessWinsAtAnyCall) {
  const std::string data = text_bytes(70000);
  const std::string gzip = reference_gzip(data, 6);
  const std::string fresh = "a new file, never meant to be read";
  const char* const families[] = {"open",   "stat",   "fstat", "flock",
                                  "rename", "unlink", "fsync", "fchmod",
                                  "fchown", "xattr",  "dup",   "read"};
  int runs = 0;
  for (const bool decompress : {false, true}) {
    for (const bool older : {false, true}) {
      const std::string source = decompress ? "a.gz" : "a";
      const std::string output = decompress ? "a" : "a.gz";
      std::vector<std::string> args{source};
      if (decompress) args.insert(args.begin(), "-d");
      auto make = [&](const TempDir& d) {
        write_file(d / source, decompress ? gzip : data);
        age(d / source);
        if (older) write_file(d / output, "an older output");
      };
      TempDir clean;
      make(clean);
      const auto counts = count_calls(args, clean.path());
      ASSERT_FALSE(counts.empty());
      for (const char* family : families) {
        const unsigned long total =
            counts.count(family) ? counts.at(family) : 0;
        for (unsigned long n = 1; n <= total && n <= 8; ++n) {
          for (const bool rotate : {false, true}) {
            const std::string action = rotate ? "rotate:" + source + ":" + fresh
                                              : "swap:" + source + ":" + output;
            SCOPED_TRACE(::testing::Message()
                         << (decompress ? "-d " : "") << (older ? "older " : "")
                         << family << ":" << n << ":" << action);
            TempDir dir;
            make(dir);
            const RunResult result =
                run_gzpress(args, "", dir.path(),
                            {PRELOAD_FAULT_INJECT,
                             "GZPRESS_RACE=" + std::string(family) + ":" +
                                 std::to_string(n) + ":" + action});
            ++runs;
            EXPECT_TRUE(result.status == 0 || result.status == 1) << result.err;
            // What each name holds for the user: a gzip file's content.
            const auto at_source = content(dir / source, decompress);
            const auto at_moved = content(dir / (source + ".1"), decompress);
            const auto at_output = content(dir / output, !decompress);
            const auto at_saved =
                content(dir / (output + ".saved"), !decompress);
            EXPECT_TRUE(at_source == data || at_moved == data ||
                        at_output == data || at_saved == data)
                << "the data is lost; stderr: " << result.err;
            if (rotate) {
              // Decompressing, the new file is no gzip data: it would come
              // through as it is.
              EXPECT_TRUE(read_file(dir / source) == fresh ||
                          at_output == fresh)
                  << "the new file is lost; stderr: " << result.err;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(runs, 100);
}

// The source's identity can't be established, and the output's name is a
// link to it: that is refused as the same file, and the source stays.
TEST(Races, UnknownSourceIdentityIsTheSameFile) {
  for (const bool decompress : {false, true}) {
    SCOPED_TRACE(decompress ? "decompressing" : "compressing");
    TempDir dir;
    const std::string source = decompress ? "a.gz" : "a";
    const std::string output = decompress ? "a" : "a.gz";
    const std::string bytes =
        decompress ? reference_gzip("precious", 6) : "precious";
    write_file(dir / source, bytes);
    fs::create_symlink(source, dir / output);
    std::vector<std::string> args{source};
    if (decompress) args.insert(args.begin(), "-d");
    const RunResult result =
        run_gzpress(args, "", dir.path(),
                    {PRELOAD_FAULT_INJECT, "GZPRESS_FAULT=fstat:1:5"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "gzpress: " + output + " is the same file as " + source + "\n");
    EXPECT_EQ(read_file(dir / source), bytes);
  }
}

// ---- Closed standard descriptors ----

// With standard input and error closed, no file the program opens takes
// their numbers, so no report ends up inside an output.
TEST(StandardStreams, ClosedOnesTakeNoFile) {
  TempDir dir;
  std::string gzip = reference_gzip(text_bytes(20000), 6);
  gzip[gzip.size() - 8] ^= 1;
  write_file(dir / "a.gz", gzip);
  RunOptions options;
  options.closed = {0, 2};
  const RunResult result =
      run_gzpress_with({"-d", "a.gz"}, dir.path(), options);
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(exists(dir / "a"));
  EXPECT_EQ(read_file(dir / "a.gz"), gzip);
}

// With all three closed, a run works, and a report made while the new
// output is still open in its place (here: the source grew meanwhile)
// lands in no file: the source is kept as it grew, and nothing else is left.
TEST(StandardStreams, AllClosedReportLandsInNoFile) {
  TempDir dir;
  const std::string data = text_bytes(20000);
  write_file(dir / "a", data);
  RunOptions options;
  options.closed = {0, 1, 2};
  options.env = {PRELOAD_FAULT_INJECT, "GZPRESS_RACE=fsync:1:append:a:more"};
  RunResult result = run_gzpress_with({"a"}, dir.path(), options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_file(dir / "a"), data + "more");
  EXPECT_EQ(entries(dir.path()), 1);
  options.env.pop_back();
  result = run_gzpress_with({"a"}, dir.path(), options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(dir / "a.gz"), reference_gzip(data + "more", 6));
  EXPECT_EQ(entries(dir.path()), 1);
}

// In filter mode a closed standard stream is no empty one: the run fails as
// with any stream that can't be read or written, never ends in success
// with nothing written.
TEST(StandardStreams, ClosedOnesFailFilterMode) {
  TempDir dir;
  const struct {
    std::vector<std::string> args;
    int closed;
    std::string err;
  } cases[] = {
      {{}, 1, "gzpress: failed gzclose\n"},
      {{}, 0, "fread: Bad file descriptor\n"},
      {{"-d"}, 1, "gzpress: failed fwrite\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + std::to_string(c.closed));
    RunOptions options;
    options.input = reference_gzip("data", 6);
    options.closed = {c.closed};
    const RunResult result = run_gzpress_with(c.args, dir.path(), options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
  }
}

// ---- Nobody else opens the run's files, at any moment ----

// Tries, as uid with groups, to open for reading every name in dir; returns
// the names it could open.
std::vector<std::string> opened_by(int uid, std::vector<gid_t> groups,
                                   const fs::path& dir) {
  int channel[2];
  if (pipe(channel) != 0) return {"(no pipe)"};
  const pid_t pid = fork();
  if (pid == 0) {
    close(channel[0]);
    if (setgroups(groups.size(), groups.data()) != 0 ||
        setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) {
      _exit(126);
    }
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
      const int fd = open(entry.path().c_str(),
                          O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
      if (fd >= 0) {
        const std::string line = entry.path().filename().string() + "\n";
        if (write(channel[1], line.data(), line.size()) < 0) _exit(1);
        close(fd);
      }
    }
    _exit(0);
  }
  close(channel[1]);
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = read(channel[0], buffer, sizeof buffer)) > 0)
    text.append(buffer, n);
  close(channel[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::vector<std::string> names;
  for (size_t start = 0, end;
       (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    names.push_back(text.substr(start, end - start));
  }
  return names;
}

// The run stops before every call it makes, and each time another user
// tries to open every name in the directory. The directory hands its group
// and a default access list naming that user to every new file, and the
// source lets the user in by neither: at no moment can the user open the
// new outputs, the temporary files or the sources of a batch, in either
// direction, with or without older outputs, run by the sources' owner or by
// root.
TEST_F(AsUsers, NoOtherUserOpensAnyNewNameAtAnyCall) {
  if (lacks_setfacl()) GTEST_SKIP() << "needs setfacl (Debian package acl)";
  ASSERT_EQ(chown(dir_.path().c_str(), kUser, kShared), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 02775), 0);
  const std::string watcher = std::to_string(kOther);
  if (run_shell("setfacl -d -m u:" + watcher + ":rwx .", "", dir_.path())
          .status != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "no default access lists";
    GTEST_SKIP() << "this file system has no access lists";
  }
  TempDir library(reachable_temp_parent());
  const std::string preload =
      PRELOAD_SETTING + reachable_copy(FAULT_INJECT_LIBRARY, library);
  const std::string data = text_bytes(60000);
  int probes = 0;
  for (const bool decompress : {false, true}) {
    for (const bool older : {false, true}) {
      for (const bool as_root : {false, true}) {
        SCOPED_TRACE(::testing::Message() << (decompress ? "-d" : "compress")
                                          << (older ? ", older output" : "")
                                          << (as_root ? ", as root" : ""));
        // Two files, so that the run holds a batch of new files at once.
        std::vector<std::string> args, outputs;
        if (decompress) args.push_back("-d");
        for (const char* name : {"s", "t"}) {
          const std::string source =
              decompress ? name + std::string(".gz") : std::string(name);
          const std::string output =
              decompress ? std::string(name) : name + std::string(".gz");
          // Made here, they got the directory's list: taken away again.
          make_file(path(source), decompress ? reference_gzip(data, 6) : data,
                    0640, kUser, int(kForeign));
          if (older) make_file(path(output), "older", 0600, kUser, kUser);
          ASSERT_EQ(
              run_shell("setfacl -b " + source + (older ? " " + output : ""),
                        "", dir_.path())
                  .status,
              0);
          args.push_back(source);
          outputs.push_back(output);
        }
        RunOptions options =
            as_root ? RunOptions{} : as_user(kUser, {kUser, kShared, kForeign});
        options.env = {preload, "GZPRESS_RACE=every:stop"};
        const Child run = start_gzpress(args, dir_.path(), options);
        std::vector<std::string> opened;
        while (stopped_again(run)) {
          ++probes;
          for (const std::string& name :
               opened_by(kOther, {gid_t(kOther), kShared}, dir_.path())) {
            opened.push_back(name);
          }
          kill(run.pid, SIGCONT);
        }
        const RunResult result = finish(run);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(opened, std::vector<std::string>{});
        for (const std::string& output : outputs) {
          EXPECT_FALSE(can_read(kOther, path(output)));
          EXPECT_EQ(status_of(path(output)).st_uid, unsigned(kUser));
          fs::remove(path(output));
        }
      }
    }
  }
  EXPECT_GT(probes, 100);
}

// A run asks a directory once whether new files there get an access list
// from it. Where another user owns the directory, that user can give it a
// default list at any moment of the run: stopped before each of its calls
// in turn, the run meets such a list given right then, naming the
// directory's owner, and none of its outputs lets that owner in.
TEST_F(AsUsers, DefaultListGivenDuringTheRunLetsNoOneIn) {
  if (lacks_setfacl()) GTEST_SKIP() << "needs setfacl (Debian package acl)";
  ASSERT_EQ(chown(dir_.path().c_str(), kOther, kOther), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  const std::string give =
      "setfacl -d -m u:" + std::to_string(kOther) + ":rwx .";
  if (run_shell(give + " && setfacl -k .", "", dir_.path()).status != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "no default access lists";
    GTEST_SKIP() << "this file system has no access lists";
  }
  TempDir library(reachable_temp_parent());
  RunOptions options = as_user(kUser);
  options.env = {
      PRELOAD_SETTING + reachable_copy(FAULT_INJECT_LIBRARY, library),
      "GZPRESS_RACE=every:stop"};
  const std::string data = text_bytes(20000);
  // Runs with the list given at stop `at` (none when 0); gives the number
  // of stops.
  const auto run_giving_at = [&](int at) {
    for (const char* name : {"s", "t"}) {
      make_file(path(name), data, 0640, kUser, kUser);
    }
    const Child run = start_gzpress({"s", "t"}, dir_.path(), options);
    int stops = 0;
    while (stopped_again(run)) {
      if (++stops == at) {
        EXPECT_EQ(run_shell(give, "", dir_.path()).status, 0);
      }
      kill(run.pid, SIGCONT);
    }
    const RunResult result = finish(run);
    EXPECT_EQ(result.status, 0) << result.err;
    for (const char* output : {"s.gz", "t.gz"}) {
      EXPECT_FALSE(can_read(kOther, path(output))) << output;
      fs::remove(path(output));
    }
    EXPECT_EQ(run_shell("setfacl -k .", "", dir_.path()).status, 0);
    return stops;
  };
  const int stops = run_giving_at(0);
  ASSERT_GT(stops, 20);
  for (int at = 1; at <= stops; ++at) {
    SCOPED_TRACE(::testing::Message() << "list given at stop " << at);
    run_giving_at(at);
  }
}

// ---- Live sources ----

// A source that grows or changes while it is read, or is replaced by a new
// file (a log rotated while its writer goes on), is not deleted: one line
// says so, status 1, and every file keeps what it holds. The file is as it
// was: the output's name holds nothing, or the older output again.
TEST(LiveSources, ChangedSourceIsKept) {
  const std::string data = text_bytes(50000);
  const std::string gzip = reference_gzip(data, 6);
  const struct {
    const char* what;
    bool decompress;
    std::string race;
    std::string at_source;  // what the source's name holds after
    std::string at_moved;   // what source.1 holds after, if anything
  } cases[] = {
      {"a line appended after the last read", false,
       "fsync:1:append:a:one more line\n", data + "one more line\n", ""},
      {"a line appended as the output is placed", false,
       "rename:1:append:a:late line\n", data + "late line\n", ""},
      {"rotated before the deletion", false, "rename:1:rotate:a:new log\n",
       "new log\n", data},
      {"rotated as it is moved aside", false, "rename:2:rotate:a:new log\n",
       "new log\n", data},
      {"gzip data appended to", true, "fsync:1:append:a.gz:xx", gzip + "xx",
       ""},
      {"gzip file rotated", true, "fsync:1:rotate:a.gz:new", "new", gzip},
  };
  for (const auto& c : cases) {
    for (const bool older : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.what << (older ? ", older" : ""));
      TempDir dir;
      const std::string source = c.decompress ? "a.gz" : "a";
      const std::string output = c.decompress ? "a" : "a.gz";
      write_file(dir / source, c.decompress ? gzip : data);
      if (older) write_file(dir / output, "the older output");
      std::vector<std::string> args{source};
      if (c.decompress) args.insert(args.begin(), "-d");
      const RunResult result =
          run_gzpress(args, "", dir.path(),
                      {PRELOAD_FAULT_INJECT, "GZPRESS_RACE=" + c.race});
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err,
                "gzpress: " + source + " changed while it was read\n");
      EXPECT_EQ(read_file(dir / source), c.at_source);
      if (!c.at_moved.empty()) {
        EXPECT_EQ(read_file(dir / (source + ".1")), c.at_moved);
      }
      if (older) {
        EXPECT_EQ(read_file(dir / output), "the older output");
      } else {
        EXPECT_FALSE(exists(dir / output));
      }
      EXPECT_EQ(entries(dir.path()), 1 + !c.at_moved.empty() + older)
          << "a file is left under another name";
    }
  }
}

// A source written over in place while it is read, its size the same, just
// after it was last written: on a clock whose ticks are coarse, its time
// could show no change, had the run not waited for the clock to move on
// before it began to read. It is kept.
TEST(LiveSources, SameSizeRewriteJustAfterTheLastWriteIsSeen) {
  const std::string data = text_bytes(1 << 20);
  for (const bool decompress : {false, true}) {
    SCOPED_TRACE(decompress ? "decompressing" : "compressing");
    TempDir dir;
    const std::string source = decompress ? "a.gz" : "a";
    const std::string bytes = decompress ? reference_gzip(random_bytes(1 << 20), 1) : data;
    write_file(dir / source, bytes);
    std::vector<std::string> args{source};
    if (decompress) args.insert(args.begin(), "-d");
    const RunResult result = run_gzpress(
        args, "", dir.path(),
        {PRELOAD_FAULT_INJECT,
         "GZPRESS_RACE=read:" + std::string(decompress ? "3" : "30") +
             ":overwrite:" + source + ":written over"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "gzpress: " + source + " changed while it was read\n");
    EXPECT_EQ(read_file(dir / source), "written over" + bytes.substr(12));
    EXPECT_EQ(entries(dir.path()), 1);
  }
}

// The same where the file system keeps times in whole seconds (exFAT through
// FUSE) or two of them (FAT), made so for the run by the preloaded library:
// the source is written at the start of a tick and written over within the
// same tick, which its time can show only because the run waited for the
// clock to move on before it began to read.
TEST(LiveSources, SameSizeRewriteOnACoarseClockIsSeen) {
  for (const auto& [decompress, seconds] : {std::pair{false, 2}, {true, 1}}) {
    SCOPED_TRACE(::testing::Message() << (decompress ? "-d, " : "compress, ")
                                      << seconds << " s");
    TempDir dir;
    const std::string source = decompress ? "a.gz" : "a";
    const std::string output = decompress ? "a" : "a.gz";
    const std::string bytes = decompress
                                  ? reference_gzip(random_bytes(1 << 20), 1)
                                  : text_bytes(1 << 20);
    for (const time_t now = time(nullptr);
         time(nullptr) == now || time(nullptr) % seconds != 0;) {
      usleep(1000);
    }
    write_file(dir / source, bytes);
    write_file(dir / output, "an older output");
    std::vector<std::string> args{source};
    if (decompress) args.insert(args.begin(), "-d");
    const RunResult result = run_gzpress(
        args, "", dir.path(),
        {PRELOAD_FAULT_INJECT,
         "GZPRESS_TIME_GRANULARITY=" + std::to_string(seconds),
         "GZPRESS_RACE=read:" + std::string(decompress ? "3" : "30") +
             ":overwrite:" + source + ":written over"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "gzpress: " + source + " changed while it was read\n");
    EXPECT_EQ(read_file(dir / source), "written over" + bytes.substr(12));
    EXPECT_EQ(read_file(dir / output), "an older output");
    EXPECT_EQ(entries(dir.path()), 2);
  }
}

// A writer that holds the source open writes to it after the run's last
// look at it, as it is about to lose its name: what the file holds then,
// all of it, is put back under its name as a new file, and the file has
// failed as one that changed while it was read, its output's name as it
// was. So a logger that keeps its file open loses nothing written before
// the deletion.
TEST(LiveSources, WriteByAnOpenWriterAtTheDeletionIsPutBack) {
  const std::string data = text_bytes(30000);
  for (const bool older : {false, true}) {
    for (const bool append : {true, false}) {
      SCOPED_TRACE(::testing::Message() << (append ? "appended" : "written over")
                                        << (older ? ", older output" : ""));
      TempDir dir;
      write_file(dir / "a", data);
      if (older) write_file(dir / "a.gz", "the older output");
      chmod((dir / "a").c_str(), 0640);
      const int writer = open((dir / "a").c_str(),
                              O_WRONLY | O_CLOEXEC | (append ? O_APPEND : 0));
      ASSERT_GE(writer, 0);
      // Just before the name moved aside is deleted (the first deletion
      // there is: the older output's goes after).
      const Child run = start_stopped({"a"}, dir.path(), "unlink:1");
      const std::string line = "written by the logger\n";
      if (append) {
        ASSERT_EQ(write(writer, line.data(), line.size()), ssize_t(line.size()));
      } else {
        ASSERT_EQ(pwrite(writer, line.data(), line.size(), 0),
                  ssize_t(line.size()));
      }
      close(writer);
      kill(run.pid, SIGCONT);
      const RunResult result = finish(run);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, "gzpress: a changed while it was read\n");
      EXPECT_TRUE(read_file(dir / "a") ==
                  (append ? data + line : line + data.substr(line.size())));
      EXPECT_EQ(mode_of(dir / "a"), 0640u);
      if (older) {
        EXPECT_EQ(read_file(dir / "a.gz"), "the older output");
      } else {
        EXPECT_FALSE(exists(dir / "a.gz"));
      }
      EXPECT_EQ(entries(dir.path()), older ? 2 : 1);
    }
  }
}

// A signal that comes after the source's name was moved aside, while another
// program makes a new file under that name (a logger), does not stop the
// deletion half done: the source is deleted, the new file stays, and the run
// then ends by the signal, leaving no file under a hidden name.
TEST(LiveSources, SignalAfterTheMoveAsideLeavesNoHiddenFile) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    TempDir dir;
    const std::string data = text_bytes(20000);
    write_file(dir / "a", data);
    // Just before the name moved aside is deleted.
    const Child run = start_stopped({"a"}, dir.path(), "unlink:1");
    write_file(dir / "a", "a new log\n");
    kill(run.pid, signal_number);
    kill(run.pid, SIGCONT);
    const RunResult result = finish(run);
    EXPECT_EQ(result.signal, signal_number) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(dir / "a"), "a new log\n");
    EXPECT_EQ(content(dir / "a.gz", true), data);
    EXPECT_EQ(entries(dir.path()), 2) << "a file is left under a hidden name";
  }
}

// A file that takes the source's name while the run has the name moved
// aside is never replaced: the source is rotated just as it is moved aside
// (so that the run moves the new file aside instead, sees it is not the file
// it read, and puts it back), and a logger makes the file anew just before
// it can go back. The file moved aside can't go back, and the report names
// where it is; every file keeps what it holds.
TEST(LiveSources, FileThatTookTheNameIsNeverReplaced) {
  TempDir dir;
  TempDir marks;
  const std::string data = text_bytes(20000);
  write_file(dir / "a", data);
  age(dir / "a");
  const std::string trace = marks / "trace";
  RunOptions options;
  options.env = {PRELOAD_FAULT_INJECT, "GZPRESS_RACE=every:stop",
                 "GZPRESS_TRACE=" + trace};
  const Child run = start_gzpress({"a"}, dir.path(), options);
  int acts = 0;
  while (stopped_again(run)) {
    std::string traced = read_file(trace);
    traced.pop_back();
    const std::string last = traced.substr(traced.rfind('\n') + 1);
    if (acts == 0 && last == "rename a") {
      fs::rename(dir / "a", dir / "a.1");
      write_file(dir / "a", "rotated in\n");
      ++acts;
    } else if (acts == 1 && last.starts_with("rename .gzpress-")) {
      write_file(dir / "a", "a logger's line\n");
      ++acts;
    }
    kill(run.pid, SIGCONT);
  }
  const RunResult result = finish(run);
  ASSERT_EQ(acts, 2);
  std::string hidden;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename();
    if (name.starts_with(".gzpress-")) hidden = name;
  }
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "gzpress: " + hidden + " holds what was at a\n");
  EXPECT_EQ(read_file(dir / "a"), "a logger's line\n");
  EXPECT_EQ(read_file(dir / "a.1"), data);
  EXPECT_EQ(read_file(dir / hidden), "rotated in\n");
  EXPECT_FALSE(exists(dir / "a.gz"));
  EXPECT_EQ(entries(dir.path()), 3);
}

// A deletion that fails puts the source back under its name: both files
// stay, without a word, status 0. A file that took the source's place and
// can't be put back is named.
TEST(LiveSources, NoFileIsLeftUnderAHiddenName) {
  const std::string data = text_bytes(20000);
  {
    TempDir dir;
    write_file(dir / "a", data);
    const RunResult result =
        run_gzpress({"a"}, "", dir.path(),
                    {PRELOAD_FAULT_INJECT, "GZPRESS_FAULT=unlink:1:1"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(dir / "a"), data);
    EXPECT_EQ(content(dir / "a.gz", true), data);
    EXPECT_EQ(entries(dir.path()), 2);
  }
  {
    // Rotated just as it is moved aside, and the name taken again before
    // the new file can go back.
    TempDir dir;
    write_file(dir / "a", data);
    const RunResult result = run_gzpress(
        {"a"}, "", dir.path(),
        {PRELOAD_FAULT_INJECT, "GZPRESS_RACE=rename:2:rotate:a:new log\n",
         "GZPRESS_FAULT=rename:3:17"});
    EXPECT_EQ(result.status, 1);
    std::string hidden;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename();
      if (name.starts_with(".gzpress-")) hidden = name;
    }
    ASSERT_FALSE(hidden.empty()) << result.err;
    EXPECT_EQ(result.err, "gzpress: " + hidden + " holds what was at a\n");
    EXPECT_EQ(read_file(dir / hidden), "new log\n");
    EXPECT_EQ(read_file(dir / "a.1"), data);
  }
}

// The output, removed by another process before its directory entry was
// safe, leaves the source as the only copy: it is kept, and said.
TEST(Races, OutputRemovedBeforeItIsSafeKeepsSource) {
  const std::string data = text_bytes(20000);
  for (const bool decompress : {false, true}) {
    SCOPED_TRACE(decompress ? "decompressing" : "compressing");
    TempDir dir;
    const std::string source = decompress ? "a.gz" : "a";
    const std::string output = decompress ? "a" : "a.gz";
    const std::string bytes = decompress ? reference_gzip(data, 6) : data;
    write_file(dir / source, bytes);
    std::vector<std::string> args{source};
    if (decompress) args.insert(args.begin(), "-d");
    const RunResult result = run_gzpress(
        args, "", dir.path(),
        {PRELOAD_FAULT_INJECT, "GZPRESS_RACE=fsync:2:remove:" + output});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "gzpress: " + output + " changed while it was written\n");
    EXPECT_EQ(read_file(dir / source), bytes);
    EXPECT_EQ(entries(dir.path()), 1);
  }
}

// A FIFO or a device put in the source's place just before it is opened is
// neither read nor waited for.
TEST(Races, SpecialFileSwappedInAtTheOpen) {
  for (const bool fifo : {true, false}) {
    // Before the directory is opened, and just before the source is.
    for (unsigned long n = 1; n <= 2; ++n) {
      SCOPED_TRACE(::testing::Message()
                   << (fifo ? "FIFO" : "device") << " at open " << n);
      TempDir dir;
      write_file(dir / "a", "data");
      if (fifo) {
        ASSERT_EQ(mkfifo((dir / "f").c_str(), 0644), 0);
      } else {
        make_null_device(dir / "f");
      }
      RunOptions options;
      options.seconds = 20;
      options.env = {PRELOAD_FAULT_INJECT,
                     "GZPRESS_RACE=open:" + std::to_string(n) +
                         ":swap:" + (dir / "f") + ":a"};
      const RunResult result = run_gzpress_with({"a"}, dir.path(), options);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, "gzpress: a is not a regular file\n");
      EXPECT_FALSE(exists(dir / "a.gz"));
      EXPECT_EQ(read_file(dir / "a.saved"), "data");
    }
  }
}

// ---- Locks that can't hang a run ----

// Another user who can read the source, or the older output, holds a lock
// on it: the run waits a few seconds, then fails naming the file, with
// nothing changed and nothing left. One test each, since each waits.
class HeldLock : public AsUsers, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldLock, ByAnotherUserFailsInTime) {
  {
    const bool on_output = GetParam();
    make_file(path("a"), "data", 0644, kUser, kUser);
    make_file(path("a.gz"), "older", 0644, kUser, kUser);
    const std::string held = on_output ? "a.gz" : "a";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
      const gid_t group = kOther;
      if (setgroups(1, &group) != 0 || setresgid(kOther, kOther, kOther) ||
          setresuid(kOther, kOther, kOther)) {
        _exit(126);
      }
      const int fd = open(path(held).c_str(), O_RDONLY);
      if (fd < 0 || flock(fd, LOCK_SH) != 0) _exit(1);
      if (write(ready[1], "x", 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    RunOptions options = as_user(kUser);
    options.seconds = 60;
    const RunResult result = run_gzpress_with({"a"}, dir_.path(), options);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "gzpress: " + held + " is locked by another process\n");
    EXPECT_EQ(read_file(path("a")), "data");
    EXPECT_EQ(read_file(path("a.gz")), "older");
    EXPECT_EQ(entries(dir_.path()), 2);
  }
}

INSTANTIATE_TEST_SUITE_P(OnEither, HeldLock, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OlderOutput" : "Source";
                         });

// ---- File systems without permissions ----

// A FAT image through FUSE, where every file has one fixed owner and mode
// that no one can change: compressing and decompressing work there, for
// the mount's owner and for another user, and leave nothing behind.
TEST(PermissionlessMount, FatThroughFuse) {
  const bool ci = std::getenv("CI") != nullptr;
  if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0 ||
      run_shell("command -v fusefat && command -v mkfs.vfat", "", ".").status !=
          0) {
    if (ci) FAIL() << "CI needs root, /dev/fuse, fusefat and dosfstools";
    GTEST_SKIP() << "needs root, /dev/fuse, fusefat and mkfs.vfat (Debian "
                    "packages fusefat, dosfstools)";
  }
  TempDir dir(reachable_temp_parent());
  chmod(dir.path().c_str(), 0755);
  const RunResult mounted = run_shell(
      "truncate -s 8M fat.img && mkfs.vfat fat.img >/dev/null && mkdir mnt && "
      "fusefat -o rw+,allow_other fat.img mnt >/dev/null",
      "", dir.path());
  if (mounted.status != 0) {
    if (ci) FAIL() << "can't mount FAT through FUSE: " << mounted.err;
    GTEST_SKIP() << "can't mount FAT through FUSE here: " << mounted.err;
  }
  const std::string mnt = dir / "mnt";
  const std::string data = text_bytes(40000);
  for (const bool as_other : {false, true}) {
    SCOPED_TRACE(as_other ? "as a made-up user" : "as the mount's owner");
    // Aged, so that no run waits for the clock.
    write_file(mnt + "/f.txt", data);
    age(mnt + "/f.txt");
    const RunOptions options = as_other ? as_user(kUser) : RunOptions{};
    RunResult result = run_gzpress_with({"f.txt"}, mnt, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(exists(mnt + "/f.txt"));
    EXPECT_TRUE(content(mnt + "/f.txt.gz", true) == data);
    age(mnt + "/f.txt.gz");
    result = run_gzpress_with({"-d", "f.txt.gz"}, mnt, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(mnt + "/f.txt"), data);
    EXPECT_EQ(entries(mnt), 1);
    fs::remove(mnt + "/f.txt");
  }
  // A file system that gives a renamed file a new time (fusefat does): a
  // line appended just as the source's name is moved aside shows there in
  // its size alone, and the source is kept.
  write_file(mnt + "/f.txt", data);
  age(mnt + "/f.txt");
  const RunResult appended =
      run_gzpress({"f.txt"}, "", mnt,
                  {PRELOAD_FAULT_INJECT,
                   "GZPRESS_RACE=rename@f.txt:1:append:f.txt:one more line\n"});
  EXPECT_EQ(appended.status, 1);
  EXPECT_EQ(appended.err, "gzpress: f.txt changed while it was read\n");
  EXPECT_EQ(read_file(mnt + "/f.txt"), data + "one more line\n");
  EXPECT_EQ(entries(mnt), 1);
  fs::remove(mnt + "/f.txt");
  // The source's name goes a FAT tick (two seconds) after it was moved
  // aside: libfuse hides the file, still open, under a new name, which
  // fusefat gives the present time. Nobody wrote to it, and it goes.
  write_file(mnt + "/f.txt", data);
  age(mnt + "/f.txt");
  // The first deletion is the run's look at whether renames keep times.
  const Child run = start_stopped({"f.txt"}, mnt, "unlink:2");
  for (const time_t stopped = time(nullptr); time(nullptr) < stopped + 3;) {
    usleep(10000);
  }
  kill(run.pid, SIGCONT);
  const RunResult later = finish(run);
  EXPECT_EQ(later.status, 0) << later.err;
  EXPECT_TRUE(content(mnt + "/f.txt.gz", true) == data);
  EXPECT_EQ(entries(mnt), 1);
  run_shell("fusermount -u mnt || umount mnt", "", dir.path());
}

// In an append-only directory new files can be made but not renamed or
// removed: the run fails, keeps the source, and its report names the file
// it could not take away.
TEST(OutputNames, AppendOnlyDirectoryNamesWhatIsLeft) {
  // Over no older output, and over one, which can't be moved aside either.
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "over an older output" : "no older output");
    TempDir dir;
    write_file(dir / "f", "data");
    if (older) write_file(dir / "f.gz", "older");
    if (run_shell("chattr +a .", "", dir.path()).status != 0) {
      GTEST_SKIP() << "needs chattr and a file system with append-only "
                      "directories, as root";
    }
    const RunResult result = run_gzpress({"f"}, "", dir.path());
    run_shell("chattr -a .", "", dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_file(dir / "f"), "data");
    if (older) {
      EXPECT_EQ(read_file(dir / "f.gz"), "older");
    }
    std::string left;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename();
      if (name != "f" && name != "f.gz") left = name;
    }
    EXPECT_EQ(result.err, left + ": Operation not permitted\n");
    EXPECT_TRUE(left.starts_with(".gzpress-"));
  }
}

// ---- The steps against what others do at each of them ----


constexpr const char* kLine = "a line written meanwhile\n";

void append(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  close(fd);
}

// Gives path a time of last write seconds from now.
void date(const std::string& path, long seconds) {
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += seconds;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A system file that says it is empty but gives data, here the run's own
// environment, reached through a link: read to its end, all of it, and
// the link is what goes.
TEST(Sources, FileThatSaysItIsEmptyIsReadWhole) {
  TempDir dir;
  fs::create_symlink("/proc/self/environ", dir / "environ");
  const std::string big = "BIG=" + std::string(40000, 'x');
  RunOptions options;
  options.env = {big};
  const RunResult result = run_gzpress_with({"environ"}, dir.path(), options);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(exists(dir / "environ"));
  const auto held = content(dir / "environ.gz", true);
  ASSERT_TRUE(held.has_value());
  EXPECT_NE(held->find(big + '\0'), std::string::npos) << held->size();
}

// A source dated ahead of the clock, by a little or by a day: the clock
// can't be waited out (or not soon), and the run neither hangs nor loses
// what is written to the source meanwhile. SIGALRM ends a run that hangs.
TEST(Sources, DatedAheadOfTheClockDoesNotHang) {
  for (const long ahead : {1L, 86400L}) {
    SCOPED_TRACE(ahead);
    TempDir dir;
    const std::string data = text_bytes(30000);
    write_file(dir / "a", data);
    date(dir / "a", ahead);
    RunOptions options;
    options.seconds = 20;
    const RunResult result = run_gzpress_with({"a"}, dir.path(), options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(content(dir / "a.gz", true), data);
    EXPECT_FALSE(exists(dir / "a"));
  }
}

// With very few descriptors (ulimit -n 4 to 8) a run over two files, each
// with an older output, ends in bounded time: each file done, or the run
// failed at a file with one report line and that file as it was.
TEST(Descriptors, VeryFewEndInTime) {
  for (unsigned limit = 4; limit <= 8; ++limit) {
    for (const bool decompress : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "ulimit -n " << limit
                                        << (decompress ? ", -d" : ""));
      TempDir dir;
      std::vector<std::string> args;
      if (decompress) args.emplace_back("-d");
      for (const char* name : {"a", "b"}) {
        const std::string data = text_bytes(20000, name[0]);
        const std::string source = decompress ? std::string(name) + ".gz" : name;
        const std::string output = decompress ? name : std::string(name) + ".gz";
        write_file(dir / source, decompress ? reference_gzip(data, 6) : data);
        age(dir / source);
        write_file(dir / output, "older");
        args.push_back(source);
      }
      RunOptions options;
      options.open_files = limit;
      options.seconds = 10;
      const RunResult result = run_gzpress_with(args, dir.path(), options);
      ASSERT_EQ(result.signal, 0) << "a run that hangs";
      ASSERT_TRUE(result.status == 0 || result.status == 1) << result.status;
      if (result.status == 1) {
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1)
            << result.err;
      } else {
        EXPECT_EQ(result.err, "");
      }
      bool failed_yet = false;
      for (const char* name : {"a", "b"}) {
        const std::string data = text_bytes(20000, name[0]);
        const std::string source = decompress ? std::string(name) + ".gz" : name;
        const std::string output = decompress ? name : std::string(name) + ".gz";
        const bool done = !exists(dir / source) &&
                          content(dir / output, !decompress) == data;
        if (done && !failed_yet) continue;
        failed_yet = true;
        EXPECT_EQ(content(dir / source, decompress), data) << source;
        EXPECT_EQ(read_file(dir / output), "older") << output;
      }
      EXPECT_EQ(result.status == 1, failed_yet) << result.err;
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".gzpress-"));
      }
    }
  }
}

// The older output replaced by another program while the run is about to
// lock it: the run looks at the name again under the lock, and its output
// lets in no one whom the file now at the name kept out.
TEST(OlderOutputs, ReplacedAtItsLockIsLookedAtAgain) {
  TempDir dir;
  const std::string data = text_bytes(20000);
  write_file(dir / "a", data);
  age(dir / "a");
  write_file(dir / "a.gz", "older, for all to read");
  chmod((dir / "a.gz").c_str(), 0644);
  // The first lock is the source's, the second the older output's.
  const Child run = start_stopped({"a"}, dir.path(), "flock:2");
  write_file(dir / "a.gz.new", "private, newer");
  chmod((dir / "a.gz.new").c_str(), 0600);
  ASSERT_EQ(rename((dir / "a.gz.new").c_str(), (dir / "a.gz").c_str()), 0);
  kill(run.pid, SIGCONT);
  const RunResult result = finish(run);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(content(dir / "a.gz", true), data);
  EXPECT_EQ(mode_of(dir / "a.gz") & ~0600u, 0u) << std::oct
                                                 << mode_of(dir / "a.gz");
}

// A line written to the source at a look that the run takes again (between
// its open and its lock; during the wait for a coarse clock) is read with
// the rest: nothing is refused, and nothing is lost.
TEST(LiveSources, WriteAtEachLookIsRead) {
  const struct {
    const char* what;
    std::string race;
    std::vector<std::string> env;
    long dated;  // seconds from now; 0: an hour ago
  } cases[] = {
      {"between the open and the lock", "flock:1", {}, 0},
      // Whole seconds, as on exFAT, and a source a second ahead: the run
      // waits for the clock, looking at the output's time again and again
      // (the looks at the directory, the source and the new output come
      // first).
      {"during the wait for the clock",
       "fstat:5",
       {"GZPRESS_TIME_GRANULARITY=1"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
#ifdef GZPRESS_THREAD_SANITIZED
    // The coarse clock is the test library's, at every fstat.
    if (!c.env.empty()) continue;
#endif
    TempDir dir;
    const std::string data = text_bytes(20000);
    write_file(dir / "a", data);
    if (c.dated == 0) {
      age(dir / "a");
    } else {
      date(dir / "a", c.dated);
    }
    RunOptions options;
    options.env = c.env;
    const Child run = start_stopped({"a"}, dir.path(), c.race, options);
    append(dir / "a", kLine);
    kill(run.pid, SIGCONT);
    const RunResult result = finish(run);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(content(dir / "a.gz", true), data + kLine);
    EXPECT_FALSE(exists(dir / "a"));
  }
}

// Where names can neither be exchanged nor given a second name (FAT), an
// older output that is gone by the time it is to be moved aside is no
// failure: the new output takes the free name.
TEST(OlderOutputs, GoneBeforeTheMoveAsideWithoutExchange) {
  TempDir dir;
  const std::string data = text_bytes(20000);
  write_file(dir / "a", data);
  age(dir / "a");
  write_file(dir / "a.gz", "older");
  // The first change of names is the exchange, refused; the second the
  // second name, refused; the third the move of the older output aside.
  const RunResult result =
      run_gzpress({"a"}, "", dir.path(),
                  {PRELOAD_FAULT_INJECT, "GZPRESS_NO_RENAME2=1",
                   "GZPRESS_NO_LINKS=1", "GZPRESS_RACE=rename:3:remove:a.gz"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(content(dir / "a.gz", true), data);
  EXPECT_EQ(entries(dir.path()), 1);
}

// With standard input, output and error closed, none of their numbers goes
// to a file of the run's: stopped with its source, the older output and the
// new one all open, the run has the null device at all three.
TEST(StandardStreams, ClosedOnesAreTheNullDeviceInFileMode) {
  TempDir dir;
  write_file(dir / "a", text_bytes(30000));
  age(dir / "a");
  write_file(dir / "a.gz", "older");
  RunOptions options;
  options.closed = {0, 1, 2};
  const Child run = start_stopped({"a"}, dir.path(), "fsync:1", options);
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code error;
    const fs::path held = fs::read_symlink(
        "/proc/" + std::to_string(run.pid) + "/fd/" + std::to_string(fd),
        error);
    EXPECT_EQ(held, "/dev/null") << fd;
  }
  kill(run.pid, SIGCONT);
  EXPECT_EQ(finish(run).status, 0);
}

// Compresses a (data) over an older a.gz with options, while a writer that
// holds a open adds kLine at its deletion and the put-back's copy can't take
// the source's name: the third change of names (the exchange, the move of
// the source aside, then the copy's move) fails.
RunResult run_with_failing_put_back(const TempDir& dir, const std::string& data,
                                    RunOptions options) {
  write_file(dir / "a", data);
  age(dir / "a");
  write_file(dir / "a.gz", "older");
  const int writer = open((dir / "a").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  EXPECT_GE(writer, 0);
  options.env.push_back("GZPRESS_FAULT=rename:3:" + std::to_string(EACCES));
  const Child run = start_stopped({"a"}, dir.path(), "unlink:1", options);
  EXPECT_EQ(write(writer, kLine, strlen(kLine)), ssize_t(strlen(kLine)));
  close(writer);
  kill(run.pid, SIGCONT);
  return finish(run);
}

// A put-back that fails leaves the output as all there is of what was
// read, and the copy, which the report names; the older output goes, as
// for a finished file, and no other file of the run's is left.
TEST(LiveSources, FailedPutBackNamesTheCopyAndLeavesNothingElse) {
  TempDir dir;
  const std::string data = text_bytes(30000);
  const RunResult result = run_with_failing_put_back(dir, data, {});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_file(dir / "a.gz"), reference_gzip(data, 6));
  EXPECT_FALSE(exists(dir / "a"));
  std::string copy;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name != "a.gz") {
      EXPECT_TRUE(copy.empty()) << "also left: " << name;
      copy = name;
    }
  }
  EXPECT_EQ(result.err, "gzpress: " + copy + " holds what was at a\n");
  EXPECT_EQ(read_file(dir / copy), data + kLine);
}

// Where the null device can't be opened for a closed standard stream, the
// run does nothing and says why, as any failure does.
TEST(StandardStreams, NullDeviceThatCantBeOpenedIsReported) {
  TempDir dir;
  write_file(dir / "a", "plain");
  RunOptions options;
  options.closed = {0};
  options.env = {PRELOAD_FAULT_INJECT,
                 "GZPRESS_FAULT=open:1:" + std::to_string(EMFILE)};
  const RunResult result = finish(start_gzpress({"a"}, dir.path(), options));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "/dev/null: " + std::string(strerror(EMFILE)) + "\n");
  EXPECT_EQ(read_file(dir / "a"), "plain");
  EXPECT_EQ(entries(dir.path()), 1);
}

// With standard input, output and error closed, a report goes nowhere, and
// never into a file, also when the run has to leave files behind.
TEST(StandardStreams, ClosedOnesTakeNoReportWhenThePutBackFails) {
  TempDir dir;
  const std::string data = text_bytes(30000);
  RunOptions options;
  options.closed = {0, 1, 2};
  const RunResult result = run_with_failing_put_back(dir, data, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_file(dir / "a.gz"), reference_gzip(data, 6));
  bool copy_found = false;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string held = read_file(entry.path());
    EXPECT_EQ(held.find("gzpress"), std::string::npos)
        << entry.path().filename();
    copy_found = copy_found || held == data + kLine;
  }
  EXPECT_TRUE(copy_found) << "what was written is lost";
}

// Both directions' sources and outputs, for the tables below.
struct Way {
  const char* what;
  std::vector<std::string> args;
  std::string source, output;
  bool decompress;
};

std::vector<Way> both_ways() {
  return {{"compressing", {"a"}, "a", "a.gz", false},
          {"decompressing", {"-d", "a.gz"}, "a.gz", "a", true}};
}

// Where renames give a file a new time (FAT through fusefat, here the
// preload library on a file system that says it is FUSE's), a source is
// not taken as changed for its time alone: it goes, and the output stays.
// What a writer really adds at the deletion, or writes over in place, is
// still put back.
TEST(LiveSources, RenamesThatGiveNewTimesAreNoChange) {
  const std::string data = text_bytes(30000);
  for (const Way& way : both_ways()) {
    for (const char* act : {"", "append-here:", "overwrite:"}) {
      SCOPED_TRACE(::testing::Message() << way.what << ", " << act);
      TempDir dir;
      const std::string bytes = way.decompress ? reference_gzip(data, 6) : data;
      write_file(dir / way.source, bytes);
      age(dir / way.source);
      std::vector<std::string> env = {PRELOAD_FAULT_INJECT,
                                      "GZPRESS_FAKE_FUSE=1",
                                      "GZPRESS_RENAMES_RETIME=1"};
      // The first deletion is the run's look at whether renames keep
      // times; the second the source's, once moved aside. A write over the
      // source comes just before it is moved aside (the second change of
      // names after the probe's and the output's).
      std::string changed = bytes;
      if (std::string(act) == "append-here:") {
        env.push_back(std::string("GZPRESS_RACE=unlink:2:") + act + kLine);
        changed += kLine;
      } else if (*act != '\0') {
        env.push_back("GZPRESS_RACE=fsync:1:overwrite:" + way.source + ":XXXX");
        changed.replace(0, 4, "XXXX");
      }
      const RunResult result = run_gzpress(way.args, "", dir.path(), env);
      if (*act == '\0') {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_FALSE(exists(dir / way.source));
        EXPECT_EQ(content(dir / way.output, !way.decompress), data);
      } else {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err,
                  "gzpress: " + way.source + " changed while it was read\n");
        EXPECT_EQ(read_file(dir / way.source), changed);
        EXPECT_FALSE(exists(dir / way.output));
      }
      EXPECT_EQ(entries(dir.path()), 1);
    }
  }
}

// A source rewritten in place, at the same size, within a tick that the
// clock can't be waited out of (exFAT's whole seconds, for a log written
// again and again; here a clock of whole hours): its size and time can't
// show it, so its content is compared before it goes, and it is kept. One
// test a direction, since each waits out the clock.
class RewriteWithinATick : public ::testing::TestWithParam<size_t> {};

TEST_P(RewriteWithinATick, ThatCantBeWaitedOutIsSeen) {
  const std::string data = text_bytes(30000);
  {
    const Way way = both_ways()[GetParam()];
    TempDir dir;
    std::string bytes = way.decompress ? reference_gzip(data, 6) : data;
    write_file(dir / way.source, bytes);
    // After the whole source was read, as the output is synced.
    const RunResult result = run_gzpress(
        way.args, "", dir.path(),
        {PRELOAD_FAULT_INJECT, "GZPRESS_TIME_GRANULARITY=3600",
         "GZPRESS_RACE=fsync:1:overwrite:" + way.source + ":XXXX"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "gzpress: " + way.source + " changed while it was read\n");
    bytes.replace(0, 4, "XXXX");
    EXPECT_EQ(read_file(dir / way.source), bytes);
    EXPECT_FALSE(exists(dir / way.output));
    EXPECT_EQ(entries(dir.path()), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(BothWays, RewriteWithinATick, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return both_ways()[info.param].what;
                         });

// Bits that can't be set are no success: a read-only source whose output
// can't be made read-only fails, with nothing left of the output.
TEST(OlderOutputs, RefusedBitsFailTheFile) {
  TempDir dir;
  write_file(dir / "a", "read only");
  chmod((dir / "a").c_str(), 0444);
  const RunResult result =
      run_gzpress({"a"}, "", dir.path(),
                  {PRELOAD_FAULT_INJECT,
                   "GZPRESS_FAULT=fchmod:1:" + std::to_string(EPERM)});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "gzpress: can't gzopen a.gz\n");
  EXPECT_EQ(read_file(dir / "a"), "read only");
  EXPECT_EQ(entries(dir.path()), 1);
}

// ---- The new output's bits ----

// A source whose mode the system could not tell gives an owner-only output.
TEST(OutputCreationMode, DefaultsLessWhatSourceLacks) {
  FileInfo source;
  source.known = true;
  for (const auto& [mode, created] : {std::pair{0600u, 0600u},
                                      {0640u, 0640u},
                                      {0644u, 0644u},
                                      {0755u, 0644u},
                                      {0777u, 0666u},
                                      {04755u, 0644u},
                                      {0u, 0u}}) {
    source.mode = mode;
    EXPECT_EQ(output_mode(source, FileInfo{}, 0), created) << std::oct << mode;
  }
  EXPECT_EQ(output_mode(FileInfo{}, FileInfo{}, 0), 0600u);
}

}  // namespace

// Power cuts at every moment of a run. The run goes through a recording file
// system (tests/powercut/recordfs.c, through FUSE), which logs every new
// file, write, sync and change of names. From the log, every state that a
// power cut could leave after each call is built, under the model that a
// file's data is on the disk up to its last sync and a directory's names up
// to its last sync, and of the rest any subset of the changes to names that
// can be made one after the other. In every one, each file must be its
// source, as it was, or its whole output. A run whose syncs do nothing must
// fail the same check, so that the check is seen to catch what it is for.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;

using Names = std::map<std::string, unsigned long long>;  // name to inode

// A change to a directory's names, as the log has it.
struct NameChange {
  enum Kind { kCreate, kRename, kLink, kUnlink } kind = kCreate;
  std::string from;  // the name created, moved, linked or removed
  std::string to;
  unsigned flags = 0;        // rename: 1 no replace, 2 exchange
  unsigned long long inode = 0;  // create
};

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Applies change to names where it can be made; false where it can't be,
// which leaves such a subset of changes out of the model.
bool apply_change(Names& names, const NameChange& change) {
  switch (change.kind) {
    case NameChange::kCreate:
      if (names.count(change.from) != 0) return false;
      names[change.from] = change.inode;
      return true;
    case NameChange::kUnlink:
      return names.erase(change.from) == 1;
    case NameChange::kLink:
      if (names.count(change.from) == 0 || names.count(change.to) != 0) {
        return false;
      }
      names[change.to] = names[change.from];
      return true;
    case NameChange::kRename: {
      if (names.count(change.from) == 0) return false;
      if (change.flags == 2) {
        if (names.count(change.to) == 0) return false;
        std::swap(names[change.from], names[change.to]);
        return true;
      }
      if (change.flags == 1 && names.count(change.to) != 0) return false;
      names[change.to] = names[change.from];
      names.erase(change.from);
      return true;
    }
  }
  return false;
}

// One file argument: the names of its source and output (paths from the
// mount's root), the source's inode and what a whole output holds.
struct Expected {
  std::string source;
  std::string output;
  unsigned long long source_inode = 0;
  std::string source_bytes;
  std::string plain;
  bool decompress = false;
  // Where not empty, what the source's name may hold instead, in a file
  // made anew: the source with what a writer added at its deletion.
  std::string put_back;
};

struct Verdict {
  unsigned long states = 0;
  std::vector<std::string> violations;
};

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// Every state a power cut could leave, after every call in log, checked
// against what each file argument must be.
Verdict check_log(const std::string& log, const Names& initial,
                  const std::map<unsigned long long, std::string>& contents,
                  const std::vector<Expected>& files) {
  Verdict verdict;
  Names current = initial;
  std::map<unsigned long long, std::string> data = contents;   // now
  std::map<unsigned long long, std::string> synced = contents;  // on disk
  std::map<std::string, Names> durable;  // by directory
  std::map<std::string, std::vector<NameChange>> pending;
  for (const auto& [name, inode] : initial) durable[parent_of(name)][name] = inode;
  std::mt19937 random(12345);

  // Checks every state of directory dir as a cut now could leave it.
  const auto check_directory = [&](const std::string& dir, size_t call) {
    const std::vector<NameChange>& changes = pending[dir];
    std::vector<std::vector<bool>> subsets;
    const size_t n = changes.size();
    if (n <= 12) {
      for (unsigned long mask = 0; mask < (1UL << n); ++mask) {
        std::vector<bool> keep(n);
        for (size_t i = 0; i < n; ++i) keep[i] = (mask >> i) & 1;
        subsets.push_back(keep);
      }
    } else {
      // Too many to take all: every prefix, every prefix less one change,
      // and a few thousand drawn at random (the same each run).
      for (size_t end = 0; end <= n; ++end) {
        std::vector<bool> keep(n, false);
        for (size_t i = 0; i < end; ++i) keep[i] = true;
        subsets.push_back(keep);
        for (size_t out = 0; out < end; ++out) {
          std::vector<bool> less = keep;
          less[out] = false;
          subsets.push_back(less);
        }
      }
      for (int i = 0; i < 4096; ++i) {
        std::vector<bool> keep(n);
        for (size_t j = 0; j < n; ++j) keep[j] = random() & 1;
        subsets.push_back(keep);
      }
    }
    for (const std::vector<bool>& keep : subsets) {
      Names names = durable[dir];
      bool possible = true;
      for (size_t i = 0; i < n && possible; ++i) {
        if (keep[i]) possible = apply_change(names, changes[i]);
      }
      if (!possible) continue;
      ++verdict.states;
      for (const Expected& f : files) {
        if (parent_of(f.source) != dir) continue;
        const auto source = names.find(f.source);
        if (source != names.end() && source->second == f.source_inode &&
            synced[f.source_inode] == f.source_bytes) {
          continue;
        }
        if (source != names.end() && !f.put_back.empty() &&
            synced[source->second] == f.put_back) {
          continue;
        }
        const auto output = names.find(f.output);
        if (output != names.end()) {
          const std::string& held = synced[output->second];
          const std::optional<std::string> content =
              f.decompress ? std::optional(held) : gunzip(held);
          if (content == f.plain) continue;
        }
        if (verdict.violations.size() < 20) {
          verdict.violations.push_back(
              "after call " + std::to_string(call) + ", " + f.source +
              " is neither its source nor its whole output");
        }
      }
    }
  };

  std::istringstream lines(log);
  std::string line;
  size_t call = 0;
  while (std::getline(lines, line)) {
    ++call;
    std::istringstream words(line);
    std::string what;
    words >> what;
    if (what == "create") {
      NameChange change;
      change.kind = NameChange::kCreate;
      words >> change.from >> change.inode;
      current[change.from] = change.inode;
      data[change.inode].clear();
      synced[change.inode].clear();
      pending[parent_of(change.from)].push_back(change);
    } else if (what == "write") {
      unsigned long long inode = 0;
      long long offset = 0;
      std::string hex;
      words >> inode >> offset >> hex;
      const std::string bytes = from_hex(hex);
      std::string& file = data[inode];
      if (file.size() < offset + bytes.size()) file.resize(offset + bytes.size());
      file.replace(static_cast<size_t>(offset), bytes.size(), bytes);
    } else if (what == "truncate") {
      unsigned long long inode = 0;
      long long size = 0;
      words >> inode >> size;
      data[inode].resize(static_cast<size_t>(size));
    } else if (what == "fsync") {
      unsigned long long inode = 0;
      words >> inode;
      synced[inode] = data[inode];
    } else if (what == "rename" || what == "link") {
      NameChange change;
      change.kind = what == "rename" ? NameChange::kRename : NameChange::kLink;
      words >> change.from >> change.to >> change.flags;
      EXPECT_EQ(parent_of(change.from), parent_of(change.to)) << line;
      apply_change(current, change);
      pending[parent_of(change.from)].push_back(change);
    } else if (what == "unlink") {
      NameChange change;
      change.kind = NameChange::kUnlink;
      words >> change.from;
      current.erase(change.from);
      pending[parent_of(change.from)].push_back(change);
    } else if (what == "fsyncdir") {
      std::string dir;
      words >> dir;
      Names now;
      for (const auto& [name, inode] : current) {
        if (parent_of(name) == dir) now[name] = inode;
      }
      durable[dir] = now;
      pending[dir].clear();
    } else if (what != "mkdir") {
      ADD_FAILURE() << "an unknown line in the log: " << line;
    }
    for (const std::string dir : {"/", "/sub"}) check_directory(dir, call);
  }
  return verdict;
}

#ifdef RECORDFS
// A file system of the test's own mounted through FUSE, recording to log.
class RecordedMount {
 public:
  RecordedMount(const std::string& backing, const std::string& mount,
                const std::string& log)
      : mount_(mount) {
    pid_ = fork();
    if (pid_ == 0) {
      execl(RECORDFS, "recordfs", backing.c_str(), mount.c_str(), log.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // Mounted once the mount point is another file system.
    struct stat before {};
    stat(fs::path(mount).parent_path().c_str(), &before);
    for (int i = 0; i < 2000; ++i) {
      struct stat now {};
      if (stat(mount.c_str(), &now) == 0 && now.st_dev != before.st_dev) {
        mounted_ = true;
        break;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(5000);
    }
  }
  ~RecordedMount() {
    if (mounted_) {
      run_shell("fusermount3 -u '" + mount_ + "' || umount '" + mount_ + "'",
                "", "/");
    }
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 400 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        usleep(5000);
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  bool mounted() const { return mounted_; }

 private:
  std::string mount_;
  int pid_ = -1;
  bool mounted_ = false;
};
#endif

// Runs args in a recorded mount laid out with files, and checks every state
// that a power cut could leave.
Verdict cut_everywhere(const std::vector<std::string>& args,
                       const std::vector<Expected>& layout,
                       const std::map<std::string, std::string>& older,
                       const std::vector<std::string>& env, RunResult& run) {
  TempDir dir;
  const std::string backing = dir / "backing";
  fs::create_directories(backing + "/sub");
  fs::create_directory(dir / "mnt");
  Names initial;
  std::map<unsigned long long, std::string> contents;
  std::vector<Expected> files = layout;
  const auto lay = [&](const std::string& name, const std::string& bytes) {
    write_file(backing + name, bytes);
    struct stat st {};
    stat((backing + name).c_str(), &st);
    initial[name] = st.st_ino;
    contents[st.st_ino] = bytes;
    return static_cast<unsigned long long>(st.st_ino);
  };
  for (Expected& f : files) f.source_inode = lay(f.source, f.source_bytes);
  for (const auto& [name, bytes] : older) lay(name, bytes);
  Verdict verdict;
#ifdef RECORDFS
  {
    RecordedMount mount(backing, dir / "mnt", dir / "log");
    if (!mount.mounted()) {
      verdict.violations.push_back("the recording file system did not mount");
      return verdict;
    }
    run = run_gzpress(args, "", dir / "mnt", env);
  }
#endif
  return check_log(read_file(dir / "log"), initial, contents, files);
}

TEST(PowerCut, EveryStateAFileIsItsSourceOrItsWholeOutput) {
#ifndef RECORDFS
#ifdef RECORDFS_EXPECTED
  if (std::getenv("CI") != nullptr) FAIL() << "CI needs libfuse3-dev";
#endif
  GTEST_SKIP() << "needs FUSE 3 to build the recording file system (Debian "
                  "packages libfuse3-dev and fuse3)";
#else
  if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "CI needs root and /dev/fuse";
    GTEST_SKIP() << "needs root and /dev/fuse";
  }
  unsigned long states = 0;
  size_t violations = 0;
  // Also where names can't be exchanged (NFS): the older output then gets
  // a second name before the new one replaces it.
  for (const bool plain_renames : {false, true}) {
    for (const bool decompress : {false, true}) {
      for (const bool many : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << (decompress ? "-d" : "compress")
                     << (many ? ", four files" : ", one")
                     << (plain_renames ? ", plain renames" : ""));
        std::vector<std::string> env = {PRELOAD_FAULT_INJECT};
        if (plain_renames) env.push_back("GZPRESS_NO_RENAME2=1");
        std::vector<Expected> files;
        std::map<std::string, std::string> older;
        std::vector<std::string> args;
        if (decompress) args.push_back("-d");
        const char* const names[] = {"/f1", "/sub/f1", "/f2", "/sub/f2"};
        for (int i = 0; i < (many ? 4 : 1); ++i) {
          Expected f;
          const std::string plain = names[i];
          f.plain = text_bytes(3000 + 1000 * i, i + 1);
          f.decompress = decompress;
          f.source = decompress ? plain + ".gz" : plain;
          f.output = decompress ? plain : plain + ".gz";
          f.source_bytes = decompress ? reference_gzip(f.plain, 6) : f.plain;
          if (i % 2 == 1 || !many) older[f.output] = "an older output";
          args.push_back(f.source.substr(1));
          files.push_back(f);
        }
        RunResult run;
        const Verdict careful = cut_everywhere(args, files, older, env, run);
        EXPECT_EQ(run.status, 0) << run.err;
        for (const std::string& v : careful.violations) ADD_FAILURE() << v;
        EXPECT_GT(careful.states, 50u);
        states += careful.states;
        violations += careful.violations.size();
        // The same run with every sync made to do nothing must lose files.
        env.push_back("GZPRESS_NO_SYNC=1");
        const Verdict careless = cut_everywhere(args, files, older, env, run);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_FALSE(careless.violations.empty())
            << "a run without syncs passed the check";
      }
    }
  }
  // A line that a writer adds at the deletion: the run puts the source back
  // with it, under its name, and gives the output's name back to the older
  // output; the copy must be on the disk, name and all, before that.
  {
    SCOPED_TRACE("a line added at the deletion");
    constexpr const char* kLine = "added at the deletion\n";
    Expected f;
    f.plain = text_bytes(5000, 3);
    f.source = "/f1";
    f.output = "/f1.gz";
    f.source_bytes = f.plain;
    f.put_back = f.plain + kLine;
    const std::map<std::string, std::string> older = {
        {"/f1.gz", "an older output"}};
    // The first deletion is of the file with which the run asks whether
    // renames keep times on this file system (FUSE); the second is the
    // source's, moved aside.
    const std::vector<std::string> env = {
        PRELOAD_FAULT_INJECT,
        std::string("GZPRESS_RACE=unlink:2:append-here:") + kLine};
    RunResult run;
    const Verdict careful = cut_everywhere({"f1"}, {f}, older, env, run);
    EXPECT_EQ(run.err, "gzpress: f1 changed while it was read\n");
    for (const std::string& v : careful.violations) ADD_FAILURE() << v;
    states += careful.states;
    violations += careful.violations.size();
  }
  std::printf("power cuts at every call: %lu states, %zu violations\n", states,
              violations);
#endif
}

}  // namespace

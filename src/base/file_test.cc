#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::string TempDir() { return corvane::test::MakeTempDir("corvane-file"); }

TEST(File, AtomicWriteLeavesOwnerOnlyAndNoTemp) {
  std::string dir = TempDir();
  std::string path = dir + "/f";
  ASSERT_TRUE(WriteFileAtomic(path, "one").ok());
  ASSERT_TRUE(WriteFileAtomic(path, "two").ok());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
  EXPECT_EQ(*ReadFile(path), "two");
}

// Every way the atomic write can fail on the way: the error names the step and the file, the
// file keeps its old content, and no temporary file of this write is left.
TEST(File, EachFailedStepKeepsTheOldContent) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> block;  // makes the step fail
    std::string error;  // the start of the error, after the path's folder
    bool in_child;      // run with a file size limit, in a child process of its own
  };
  const std::vector<Case> cases = {
      {"the temporary name is a folder",
       [](const std::string& p) { ASSERT_EQ(mkdir((p + ".tmp").c_str(), 0700), 0); },
       "open ", false},
      {"the temporary file cannot be emptied (a device)",
       [](const std::string& p) { ASSERT_EQ(symlink("/dev/null", (p + ".tmp").c_str()), 0); },
       "write ", false},
      {"the disk takes no more bytes", [](const std::string&) {}, "write ", true},
      {"the file's name is a folder that is not empty",
       [](const std::string& p) {
         ASSERT_EQ(unlink(p.c_str()), 0);
         ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
         ASSERT_TRUE(WriteFileAtomic(p + "/inside", "x").ok());
       },
       "rename ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = TempDir(), path = dir + "/f";
    ASSERT_TRUE(WriteFileAtomic(path, "keep").ok());
    c.block(path);
    const std::string big(1 << 16, 'n');
    std::string error;
    if (c.in_child) {
      // A file size limit below the new content: write() fails with EFBIG part of the way.
      int out[2];
      ASSERT_EQ(pipe(out), 0);
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &lim);
        Status st = WriteFileAtomic(path, big);
        const std::string text = st.ok() ? "written" : st.error().text();
        (void)!write(out[1], text.data(), text.size());
        _exit(0);
      }
      close(out[1]);
      char buf[512];
      ssize_t n;
      while ((n = read(out[0], buf, sizeof buf)) > 0) error.append(buf, static_cast<size_t>(n));
      close(out[0]);
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
    } else {
      Status st = WriteFileAtomic(path, big);
      ASSERT_FALSE(st.ok());
      error = st.error().text();
    }
    EXPECT_EQ(error.rfind(c.error + path + ".tmp: ", 0), 0u) << error;
    auto kept = ReadFile(fs::is_directory(path) ? path + "/inside" : path);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(*kept, fs::is_directory(path) ? "x" : "keep");
    // What this write made under the temporary name is gone (a folder or link put there stays
    // only where the case made it).
    struct stat st;
    const bool tmp_left = lstat((path + ".tmp").c_str(), &st) == 0;
    EXPECT_EQ(tmp_left, c.error == "open ") << c.name;
  }
}

// A temporary file that another process holds locked (as a writer does up to its rename) is
// left alone; once the lock is gone it is removed. Nothing else is touched.
TEST(File, AbandonedTemporaryRemovedOnlyWhenUnlocked) {
  std::string dir = TempDir();
  std::string tmp = dir + "/vault.json.tmp";
  ASSERT_TRUE(WriteFileAtomic(dir + "/vault.json", "whole").ok());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "half", 4), 4);
  close(fd);
  int locked[2], done[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    int w = open(tmp.c_str(), O_WRONLY | O_CLOEXEC);
    char b = w >= 0 && flock(w, LOCK_EX) == 0 ? 'y' : 'n';
    (void)!::write(locked[1], &b, 1);
    (void)!::read(done[0], &b, 1);  // holds the lock until told
    _exit(0);
  }
  char b = 0;
  ASSERT_EQ(read(locked[0], &b, 1), 1);
  ASSERT_EQ(b, 'y');
  EXPECT_FALSE(RemoveAbandonedTemporary(tmp));
  EXPECT_EQ(access(tmp.c_str(), F_OK), 0);
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(RemoveAbandonedTemporary(tmp));
  EXPECT_NE(access(tmp.c_str(), F_OK), 0);
  EXPECT_FALSE(RemoveAbandonedTemporary(tmp));  // gone already
  EXPECT_EQ(*ReadFile(dir + "/vault.json"), "whole");
  for (int p : {locked[0], locked[1], done[0], done[1]}) close(p);
}

TEST(File, MakeDirsCreatesWithMode) {
  std::string dir = TempDir() + "/a/b/Corvane";
  ASSERT_TRUE(MakeDirs(dir, 0700).ok());
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(MakeDirs(dir, 0700).ok());
}

TEST(File, ReadLimit) {
  std::string path = TempDir() + "/big";
  ASSERT_TRUE(WriteFileAtomic(path, std::string(100, 'x')).ok());
  EXPECT_FALSE(ReadFile(path, 99).ok());
  EXPECT_TRUE(ReadFile(path, 100).ok());
}

}  // namespace
}  // namespace corvane

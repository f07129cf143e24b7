#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace corvane {
namespace {

std::string tempDir() {
  char tmpl[] = "/tmp/corvane-file-XXXXXX";
  return mkdtemp(tmpl);
}

TEST(File, AtomicWriteLeavesOwnerOnlyAndNoTemp) {
  std::string dir = tempDir();
  std::string path = dir + "/f";
  ASSERT_TRUE(WriteFileAtomic(path, "one").ok());
  ASSERT_TRUE(WriteFileAtomic(path, "two").ok());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
  EXPECT_EQ(*ReadFile(path), "two");
}

TEST(File, FailedWriteKeepsOldContent) {
  std::string dir = tempDir();
  std::string path = dir + "/f";
  ASSERT_TRUE(WriteFileAtomic(path, "keep").ok());
  ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0700), 0);  // the temp name is blocked
  EXPECT_FALSE(WriteFileAtomic(path, "lost").ok());
  EXPECT_EQ(*ReadFile(path), "keep");
}

// A temporary file that another process holds locked (as a writer does up to its rename) is
// left alone; once the lock is gone it is removed. Nothing else is touched.
TEST(File, AbandonedTemporaryRemovedOnlyWhenUnlocked) {
  std::string dir = tempDir();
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
  std::string dir = tempDir() + "/a/b/Corvane";
  ASSERT_TRUE(MakeDirs(dir, 0700).ok());
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(MakeDirs(dir, 0700).ok());
}

TEST(File, ReadLimit) {
  std::string path = tempDir() + "/big";
  ASSERT_TRUE(WriteFileAtomic(path, std::string(100, 'x')).ok());
  EXPECT_FALSE(ReadFile(path, 99).ok());
  EXPECT_TRUE(ReadFile(path, 100).ok());
}

}  // namespace
}  // namespace corvane

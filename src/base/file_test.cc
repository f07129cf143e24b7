#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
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

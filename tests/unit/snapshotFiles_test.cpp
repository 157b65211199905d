// The files a snapshot writes beside its image: a writer killed mid-write
// leaves its file behind, and the next snapshot of the same image removes it
// unless a live writer still holds it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "plat/platform.h"

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char pattern[] = "/tmp/quelmar-snapfiles-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() {
    for (const std::string &name : names()) unlink((path + "/" + name).c_str());
    rmdir(path.c_str());
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    DIR *d = opendir(path.c_str());
    while (struct dirent *e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }
  int make(const std::string &name) const {
    return open((path + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  }
};

TEST(SnapshotFiles, StaleWritesAreRemovedLiveOnesAndOtherFilesKept) {
  TempDir dir;
  std::string image = dir.path + "/app.im";
  close(dir.make("app.im"));
  close(dir.make("app.im.writing-Ab3dE9"));        // left by a killed writer
  int live = dir.make("app.im.writing-LiveOn");     // a writer still at work
  ASSERT_EQ(flock(live, LOCK_EX), 0);
  close(dir.make("app.im.backup"));                 // the user's own files
  close(dir.make("app.im.writing-toolong7"));
  close(dir.make("other.im.writing-Ab3dE9"));       // another image's

  char temp[4200];
  int error = 0;
  int fd = pdOpenSnapshotFile(image.c_str(), temp, sizeof temp, &error);
  ASSERT_GE(fd, 0) << error;
  std::string mine = std::string(temp).substr(dir.path.size() + 1);
  EXPECT_EQ(mine.rfind("app.im.writing-", 0), 0u) << mine;
  std::vector<std::string> expected = {"app.im", "app.im.backup", "app.im.writing-LiveOn", "app.im.writing-toolong7",
                                       mine, "other.im.writing-Ab3dE9"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.names(), expected);

  // The file being written is locked until it has the image's name.
  int probe = open(temp, O_RDONLY | O_CLOEXEC);
  EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0);
  close(probe);
  ASSERT_EQ(write(fd, "x", 1), 1);
  ASSERT_EQ(pdCommitSnapshot(fd, temp, image.c_str(), &error), 0) << error;
  close(live);
  expected.erase(std::find(expected.begin(), expected.end(), mine));
  EXPECT_EQ(dir.names(), expected);
}

}  // namespace

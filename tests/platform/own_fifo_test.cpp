// Which paths a test hook may read: only a FIFO of the user's own that
// nobody else may write to, named directly.
#include "platform/own_fifo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tamboril::platform {
namespace {

using tamboril::testing::TempDir;

// A FIFO with exactly `mode` (mkfifo alone leaves the umask's bits out).
std::string makeFifo(const std::string& path, mode_t mode) {
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path;
}

TEST(OwnFifo, OnlyAFifoOfTheUsersOwnThatNobodyElseMayWriteIsOpened) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<std::string()> make;  // the path to open
    std::string refusal;                // "" when it opens
  };
  std::vector<Case> cases = {
      {"mode 0600", [&] { return makeFifo(dir / "own", 0600); }, ""},
      {"readable by others", [&] { return makeFifo(dir / "readable", 0644); }, ""},
      {"mode 0666", [&] { return makeFifo(dir / "open", 0666); }, "is writable by group or others"},
      {"writable by the group", [&] { return makeFifo(dir / "group", 0620); }, "is writable by group or others"},
      {"writable by others", [&] { return makeFifo(dir / "others", 0602); }, "is writable by group or others"},
      {"a symbolic link to a good FIFO",
       [&] {
         const std::string link = dir / "link";
         EXPECT_EQ(::symlink(makeFifo(dir / "target", 0600).c_str(), link.c_str()), 0);
         return link;
       },
       "is a symbolic link"},
      {"a regular file",
       [&] {
         std::ofstream(dir / "file") << "console.log(1)\n";
         return dir / "file";
       },
       "is not a FIFO"},
      {"a folder", [&] { return dir.path(); }, "is not a FIFO"},
      {"a missing path", [&] { return dir / "missing"; }, "does not exist"},
  };
  // Only root can hand a FIFO to another user.
  if (::geteuid() == 0) {
    cases.push_back({"another user's",
                     [&] {
                       const std::string path = makeFifo(dir / "theirs", 0600);
                       EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
                       return path;
                     },
                     "belongs to another user"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    const OwnFifo fifo = open_own_fifo(path);
    EXPECT_EQ(fifo.refusal, c.refusal);
    if (!c.refusal.empty()) {
      EXPECT_EQ(fifo.read_fd, -1);
      EXPECT_EQ(fifo.hold_fd, -1);
      if (::access(path.c_str(), F_OK) == 0 && c.refusal != "is not a FIFO") {
        // Nothing holds a refused FIFO open: a writer finds no reader.
        EXPECT_EQ(::open(path.c_str(), O_WRONLY | O_NONBLOCK), -1);
        EXPECT_EQ(errno, ENXIO);
      }
      continue;
    }
    ASSERT_GE(fifo.read_fd, 0);
    ASSERT_GE(fifo.hold_fd, 0);
    // What a writer writes is read; once it has closed there is no end of
    // input, only nothing to read yet.
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "ab\n", 3), 3);
    ::close(writer);
    char buffer[8];
    EXPECT_EQ(::read(fifo.read_fd, buffer, sizeof buffer), 3);
    EXPECT_EQ(::read(fifo.read_fd, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(::fcntl(fifo.read_fd, F_GETFD) & FD_CLOEXEC);
    ::close(fifo.read_fd);
    ::close(fifo.hold_fd);
  }
}

}  // namespace
}  // namespace tamboril::platform

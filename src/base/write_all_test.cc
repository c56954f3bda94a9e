#include "base/write_all.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

namespace base {
namespace {

TEST(WriteAllTest, LargeTextThroughAPipeArrivesWhole) {
  // Larger than a pipe's buffer, so the writer sees short writes while the
  // reader drains.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string text(1 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(WriteAll(fds[1], text).ok());
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(got, text);
}

TEST(WriteAllTest, FailureKeepsErrno) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  const Status s = WriteAll(fds[0], "x");  // the read end is not writable
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(errno, EBADF);
  EXPECT_NE(s.message().find("write: "), std::string::npos);
  close(fds[0]);
}

}  // namespace
}  // namespace base

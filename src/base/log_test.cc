/*
 * Checks Logger by feeding it a fixed clock and capturing its output in a string, a vector or a
 * temporary file, so that whole stamped lines can be compared exactly. Tests that spell out a
 * stamp hold a ZoneScope, because the stamp is in local time; the concurrency test computes its
 * expected stamp instead. The file-backed tests read back through the same descriptor the logger
 * wrote to.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using Clock = std::chrono::system_clock;

// 2024-03-09 14:05:07 UTC.
Clock::time_point FixedTime() { return Clock::from_time_t(1709993107); }

// Runs the test body with the process time zone set to `tz`.
class ZoneScope {
 public:
  // The old value is copied before setenv, since the pointer from getenv need not survive a change
  // to the environment. tzset then makes the C library take up the new zone.
  explicit ZoneScope(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // An unset TZ and an empty one mean different things to the C library, so had_ decides between
  // restoring and removing the variable.
  ~ZoneScope() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(LoggerTest, StampsInLocalTimeAndEndsEachLineOnce) {
  ZoneScope zone("UTC0");
  std::vector<std::string> lines;
  Logger log([&](std::string_view l) { lines.emplace_back(l); }, FixedTime);
  log.Log("[INFO] plugin: starting");
  log.Log("[DEBUG] has its own line feed\n");
  log.Log("");
  // Only a missing final line feed is added; the two already here are both kept.
  log.Log("two\n\n");
  log.Logf("[ERR] plugin: plugin init: %s", Status::Error("boom"));
  const std::vector<std::string> want = {
      "2024/03/09 14:05:07 [INFO] plugin: starting\n",
      "2024/03/09 14:05:07 [DEBUG] has its own line feed\n",
      "2024/03/09 14:05:07 \n",
      "2024/03/09 14:05:07 two\n\n",
      "2024/03/09 14:05:07 [ERR] plugin: plugin init: boom\n",
  };
  EXPECT_EQ(lines, want);
}

TEST(LoggerTest, ALevelIsWrittenAsItsTagInFrontOfTheText) {
  ZoneScope zone("UTC0");
  const struct {
    LogLevel level;
    const char* line;
  } cases[] = {
      {LogLevel::kTrace, "[TRACE] x"}, {LogLevel::kDebug, "[DEBUG] x"},
      {LogLevel::kInfo, "[INFO] x"},   {LogLevel::kWarn, "[WARN] x"},
      {LogLevel::kErr, "[ERR] x"},     {LogLevel::kError, "[ERROR] x"},
  };
  for (const auto& c : cases) {
    std::string sunk;
    Logger log([&](std::string_view l) { sunk += l; }, FixedTime);
    log.Log(c.level, "x");
    // The text brings its own line feed here, yet must give the same line as the Log call above.
    log.Logf(c.level, "%s", "x\n");
    EXPECT_EQ(Tagged(c.level, "x"), c.line);
    EXPECT_EQ(sunk, "2024/03/09 14:05:07 " + std::string(c.line) + "\n2024/03/09 14:05:07 " +
                        c.line + "\n");
  }
}

TEST(LoggerTest, StampFollowsTheLocalZone) {
  // POSIX offsets count westward, so -10 lies east: 14:05:07 plus ten hours is 00:05:07 on March
  // 10.
  ZoneScope zone("XYZ-10");  // ten hours east of UTC: the next day
  EXPECT_EQ(Logger::Stamp(FixedTime()), "2024/03/10 00:05:07 ");
  // The 999 milliseconds are dropped, not rounded up to second 08 or 01: the stamp stays at second
  // 00.
  EXPECT_EQ(Logger::Stamp(Clock::from_time_t(0) + std::chrono::milliseconds(999)),
            "1970/01/01 10:00:00 ");
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  // Writing left the shared file offset at the end, so it must be rewound before reading.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

int TempFile() {
  char path[] = "/tmp/vd_log_testXXXXXX";
  const int fd = mkstemp(path);
  // The name goes at once, but the file lives on until its descriptor is closed, so no test has to
  // delete it.
  unlink(path);
  return fd;
}

TEST(LoggerTest, DestinationIsSetOnce) {
  ZoneScope zone("UTC0");
  const int first = TempFile();
  const int second = TempFile();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  std::string sunk;
  Logger log([&](std::string_view l) { sunk += l; }, FixedTime);
  log.Log("to the sink");
  EXPECT_TRUE(log.SetOutput(first));
  // The first SetOutput wins, even after a line has gone to the sink; later calls of either
  // overload return false and leave the destination alone.
  EXPECT_FALSE(log.SetOutput(second));
  EXPECT_FALSE(log.SetOutput([](std::string_view) {}));
  log.Log("to the file");
  EXPECT_EQ(sunk, "2024/03/09 14:05:07 to the sink\n");
  EXPECT_EQ(ReadAll(first), "2024/03/09 14:05:07 to the file\n");
  EXPECT_EQ(ReadAll(second), "");
  close(first);
  close(second);
}

TEST(LoggerTest, ConcurrentLinesNeverInterleave) {
  const int fd = TempFile();
  ASSERT_GE(fd, 0);
  Logger log(fd, FixedTime);
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  // Long lines so that a torn write would show.
  const std::string pad(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while earlier threads
    // still run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log.Logf("t%d l%d %s", t, i, pad);
    });
  }
  // Joining first ensures that every line is written and that nobody moves the shared offset while
  // ReadAll reads.
  for (auto& th : threads) th.join();
  std::istringstream in(ReadAll(fd));
  close(fd);
  std::set<std::string> seen;
  const std::string stamp = Logger::Stamp(FixedTime());
  for (std::string line; std::getline(in, line);) {
    ASSERT_EQ(line.rfind(stamp, 0), 0u) << line.substr(0, 40);
    const std::string rest = line.substr(stamp.size());
    // The padding starts after the second space. For "t3 l42 " plus padding, that space is at
    // index 6 and the size is 3007, so 3007 - 6 - 1 = 3000.
    ASSERT_EQ(rest.size() - rest.find(' ', rest.find(' ') + 1) - 1, pad.size());
    seen.insert(rest.substr(0, rest.find(' ', rest.find(' ') + 1)));
  }
  // Each thread and line pair gives its own key, so one lost line would leave fewer than 4000.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(LoggerTest, ProcessLoggerIsOneInstance) { EXPECT_EQ(&ProcessLogger(), &ProcessLogger()); }

}  // namespace
}  // namespace base

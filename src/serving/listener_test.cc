/*
 * Runs ListenTcpRange and the listener it returns against real loopback sockets. The tests cover
 * the refused texts and ranges with their messages, the choice of the lowest free port, the
 * system's choice for port 0, and the error that ends Accept after Close. Occupy and OccupyRun
 * keep ports taken so that the scan has something to step over.
 */
#include "serving/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "gtest/gtest.h"

namespace serving {
namespace {

TEST(ListenTcpRangeTest, RefusesRangesThatDoNotParseOrAreEmpty) {
  struct Case {
    const char* min;
    const char* max;
    const char* error;
  };
  // The minimum is parsed first, so 2147483648, one above the 32-bit maximum, is reported before
  // the "1" beside it is looked at. The last three rows parse but leave the scan nothing to try:
  // 20001 exceeds 20000, 70000 lies above the cap of 65535, and -10..-1 is clamped to 0..-1.
  const Case cases[] = {
      {"", "20000", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"abc", "20000", "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {" 20000", "20001", "strconv.ParseInt: parsing \" 20000\": invalid syntax"},
      {"0x10", "20000", "strconv.ParseInt: parsing \"0x10\": invalid syntax"},
      {"2147483648", "1", "strconv.ParseInt: parsing \"2147483648\": value out of range"},
      {"20000", "", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"20001", "20000", "Couldn't bind plugin TCP listener"},
      {"70000", "70010", "Couldn't bind plugin TCP listener"},
      {"-10", "-1", "Couldn't bind plugin TCP listener"},
  };
  for (const Case& c : cases) {
    base::Result<std::unique_ptr<Listener>> l = ListenTcpRange(c.min, c.max);
    ASSERT_FALSE(l.ok()) << c.min << ".." << c.max;
    EXPECT_EQ(l.status().message(), c.error) << c.min << ".." << c.max;
  }
}

// A listening socket on 127.0.0.1:port, or -1 when the port is taken.
int Occupy(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Takes `n` consecutive free ports and returns the first; the sockets that
// hold them go into `held`.
int OccupyRun(int n, std::vector<int>* held) {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    // The base falls in 30000..49999, so a short run stays well below 65535.
    const int base = 30000 + static_cast<int>(rng() % 20000);
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      const int fd = Occupy(base + i);
      // One taken port spoils the run: the sockets gathered so far are closed below and another
      // base is drawn.
      if (fd < 0) break;
      fds.push_back(fd);
    }
    if (static_cast<int>(fds.size()) == n) {
      *held = fds;
      return base;
    }
    for (int fd : fds) ::close(fd);
  }
  // After 200 spoiled runs `held` is left untouched; callers must check for -1 before they index
  // it.
  return -1;
}

TEST(ListenTcpRangeTest, AnnouncesTheLowestFreePortOfTheRange) {
  std::vector<int> held;
  const int base = OccupyRun(3, &held);
  ASSERT_GT(base, 0);
  // Free the third port again: the first two stay taken.
  ::close(held[2]);
  // The scan fails to bind base and base + 1, which are still held, and must stop at base + 2.
  base::Result<std::unique_ptr<Listener>> l =
      ListenTcpRange(std::to_string(base), std::to_string(base + 5));
  ASSERT_TRUE(l.ok()) << l.status().message();
  EXPECT_EQ((*l)->Network(), "tcp");
  EXPECT_EQ((*l)->String(), base::Format("127.0.0.1:%d", base + 2));

  // With every port of a range taken there is no listener.
  base::Result<std::unique_ptr<Listener>> none =
      ListenTcpRange(std::to_string(base), std::to_string(base + 1));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message(), "Couldn't bind plugin TCP listener");
  ::close(held[0]);
  ::close(held[1]);
}

TEST(ListenTcpRangeTest, PortZeroLetsTheSystemChooseAndNamesTheBoundPort) {
  // The minimum -3 is raised to 0, so port 0 is the one candidate; the address is built from what
  // getsockname reports, not from the requested number.
  base::Result<std::unique_ptr<Listener>> l = ListenTcpRange("-3", "0");
  ASSERT_TRUE(l.ok()) << l.status().message();
  const std::string addr = (*l)->String();
  ASSERT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  EXPECT_NE(addr, "127.0.0.1:0");
}

TEST(TcpListenerTest, CloseEndsABlockedAccept) {
  base::Result<std::unique_ptr<Listener>> l = ListenTcpRange("0", "0");
  ASSERT_TRUE(l.ok());
  Listener& listener = **l;
  // Close may run before the task reaches accept or while it is blocked there. Both orders must
  // give the same error, because Accept looks at the closed flag before it waits and again after a
  // failure.
  auto accepted = std::async(std::launch::async, [&] { return listener.Accept(); });
  listener.Close();
  base::Result<int> got = accepted.get();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.status().detail_as<ListenerClosed>(), nullptr);
  listener.Close();  // harmless
}

}  // namespace
}  // namespace serving

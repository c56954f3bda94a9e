/*
 * Runs the handshake parser over a table of lines and checks either the parsed fields or the exact
 * error text, then checks that the dialler refuses unusable addresses.
 */
#include "host/handshake.h"

#include "gtest/gtest.h"

namespace host {
namespace {

TEST(ParseHandshakeTest, AcceptsOnlyTheLineTheHostAccepts) {
  struct Case {
    std::string line;
    std::string error;  // empty: accepted
    std::string address;
  };
  // Only the ends of the line are trimmed: the second case loses its outer spaces and "\r\n",
  // while the space inside " 4" stays and makes the number invalid.
  const Case cases[] = {
      {"1|4|tcp|127.0.0.1:10000\n", "", "127.0.0.1:10000"},
      {"  1|4|tcp|127.0.0.1:1\r\n", "", "127.0.0.1:1"},
      // The fourth field takes the rest of the line.
      {"1|4|tcp|127.0.0.1:5|extra", "", "127.0.0.1:5|extra"},
      {"1|4|tcp", "Unrecognized remote plugin message: 1|4|tcp", ""},
      {"", "Unrecognized remote plugin message: ", ""},
      {"2|4|tcp|127.0.0.1:1",
       "Incompatible core API version with plugin. Plugin version: 2, Core version: 1", ""},
      {"x|4|tcp|127.0.0.1:1",
       "Error parsing core protocol version: strconv.ParseInt: parsing \"x\": invalid syntax", ""},
      {"1|5|tcp|127.0.0.1:1",
       "Incompatible API version with plugin. Plugin version: 5, Core version: 4", ""},
      {"1| 4|tcp|127.0.0.1:1",
       "Error parsing protocol version: strconv.ParseInt: parsing \" 4\": invalid syntax", ""},
      {"1|4|unix|/tmp/sock", "Unknown address type: unix", ""},
  };
  for (const Case& c : cases) {
    base::Result<Handshake> h = ParseHandshake(c.line);
    if (c.error.empty()) {
      // ASSERT leaves the test here, so the fields below are read only from a successful result.
      ASSERT_TRUE(h.ok()) << c.line << ": " << h.status().message();
      EXPECT_EQ(h->core_version, 1);
      EXPECT_EQ(h->protocol_version, 4);
      EXPECT_EQ(h->network, "tcp");
      EXPECT_EQ(h->address, c.address);
    } else {
      ASSERT_FALSE(h.ok()) << c.line;
      EXPECT_EQ(h.status().message(), c.error) << c.line;
    }
  }
}

TEST(DialTcpTest, RefusesAddressesItCannotUse) {
  // In turn: no port, a name instead of an IPv4 address, a port above 65535, and a port that is
  // not a number.
  for (const char* bad : {"127.0.0.1", "localhost:80", "127.0.0.1:99999", "127.0.0.1:x"}) {
    EXPECT_FALSE(DialTcp(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace host

/*
 * Fixes the exact wording of the wait errors, which is also the message of the status that callers
 * receive. The text tests fill in records by hand and vary which details are known, so no clock or
 * wait is involved. The last test converts a record to a status and reads it back by type.
 */
#include "toolkit/waits/errors.h"

#include <gtest/gtest.h>

#include <string>

namespace waits {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Stands for a last error that is present. A default-constructed status counts as ok, so it adds
// no error text, or shows as "<nil>" in the unexpected state message.
const base::Status kLast = base::Status::Error("GET spaces/12: 500");

// The message wins even though a retry count is set beside it; the count appears only without a
// message, and not when it is zero.
TEST(ErrorTextTest, NotFound) {
  NotFoundError with_message;
  with_message.message = "space 12 vanished";
  with_message.retries = 3;
  NotFoundError counted;
  counted.retries = 21;
  EXPECT_EQ(with_message.Error(), "space 12 vanished");
  EXPECT_EQ(counted.Error(), "couldn't find resource (21 retries)");
  EXPECT_EQ(NotFoundError().Error(), "couldn't find resource");
}

TEST(ErrorTextTest, UnexpectedState) {
  UnexpectedStateError plain;
  plain.state = "failed";
  plain.expected_state = {"ready"};
  EXPECT_EQ(plain.Error(), "unexpected state 'failed', wanted target 'ready'. last error: <nil>");
  UnexpectedStateError two;
  two.state = "x";
  two.expected_state = {"a", "b"};
  two.last_error = kLast;
  EXPECT_EQ(two.Error(),
            "unexpected state 'x', wanted target 'a, b'. last error: GET spaces/12: 500");
}

TEST(ErrorTextTest, Timeout) {
  struct Case {
    std::vector<std::string> expected;
    std::string last_state;
    Duration timeout;
    base::Status last_error;
    std::string want;
  };
  // The rows cover both details, either one alone and neither, where the brackets must vanish too.
  // The row with -1 s shows that a negative timeout is dropped like a zero one, while the last
  // error still follows.
  const Case cases[] = {
      {{"ready"},
       "creating",
       minutes(5),
       {},
       "timeout while waiting for state to become 'ready' (last state: 'creating', timeout: "
       "5m0s)"},
      {{}, "", Duration(0), {}, "timeout while waiting for resource to be gone"},
      {{},
       "deleting",
       Duration(0),
       {},
       "timeout while waiting for resource to be gone (last "
       "state: 'deleting')"},
      {{"a", "b"},
       "",
       hours(1),
       {},
       "timeout while waiting for state to become 'a, b' (timeout: "
       "1h0m0s)"},
      {{"ready"},
       "",
       milliseconds(1500),
       kLast,
       "timeout while waiting for state to become 'ready' (timeout: 1.5s): GET spaces/12: 500"},
      {{"ready"},
       "",
       seconds(-1),
       kLast,
       "timeout while waiting for state to become 'ready': GET spaces/12: 500"},
  };
  for (const Case& c : cases) {
    TimeoutError e;
    e.expected_state = c.expected;
    e.last_state = c.last_state;
    e.timeout = c.timeout;
    e.last_error = c.last_error;
    EXPECT_EQ(e.Error(), c.want);
  }
}

TEST(ErrorTextTest, Interrupted) {
  InterruptedError e;
  e.expected_state = {"ready"};
  EXPECT_EQ(e.Error(), "operation interrupted while waiting for state to become 'ready'");
  e.last_state = "creating";
  e.last_error = kLast;
  EXPECT_EQ(e.Error(),
            "operation interrupted while waiting for state to become 'ready' (last state: "
            "'creating'): GET spaces/12: 500");
  // The last state and last error are still set from above, so this proves that the message
  // replaces them rather than being added to them.
  e.message = "operation interrupted while retrying";
  EXPECT_EQ(e.Error(), "operation interrupted while retrying");
}

TEST(ErrorTextTest, StatusCarriesTheRecord) {
  TimeoutError e;
  e.expected_state = {"ready"};
  e.timeout = minutes(1);
  base::Status s = e.ToStatus();
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), e.Error());
  // The detail is found by its record type, so the same status must answer null below when asked
  // for a NotFoundError.
  const TimeoutError* back = s.detail_as<TimeoutError>();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->timeout, minutes(1));
  EXPECT_EQ(s.detail_as<NotFoundError>(), nullptr);
}

}  // namespace
}  // namespace waits

/*
 * Checks the joined text of error lists and that joining lists keeps them flat. Exact messages are
 * compared, so the count, the blank line and the bullets are all part of what is tested. The
 * details are checked too, because flattening depends on them.
 */
#include "base/errors.h"

#include <gtest/gtest.h>

#include <memory>

namespace base {
namespace {

// A detail type of its own, so that finding it later proves the entry kept its detail.
struct Marker : ErrorDetail {};

TEST(ErrorListTest, TextAndFlattening) {
  ErrorList empty;
  EXPECT_TRUE(empty.ToStatus().ok());

  ErrorList one;
  one.Add("resource a: bad");
  one.Add(Status::OK());  // ignored
  EXPECT_EQ(one.ToStatus().message(), "1 error(s) occurred:\n\n* resource a: bad");

  ErrorList inner;
  inner.Add("b");
  inner.Add("c");
  ErrorList outer;
  outer.Add("a");
  outer.Add(inner.ToStatus());  // a list inside a list is flattened, not nested
  outer.Add("d");
  const Status s = outer.ToStatus();
  EXPECT_EQ(s.message(), "4 error(s) occurred:\n\n* a\n* b\n* c\n* d");
  ASSERT_NE(s.detail_as<ErrorListDetail>(), nullptr);
  EXPECT_EQ(s.detail_as<ErrorListDetail>()->errors().size(), 4u);
}

TEST(ErrorListTest, AppendErrorKeepsEntriesAndTheirDetails) {
  EXPECT_TRUE(AppendError(Status::OK(), Status::OK()).ok());

  const Status typed = Status::Error("typed", std::make_shared<Marker>());
  Status list = AppendError(Status::OK(), typed);
  EXPECT_EQ(list.message(), "1 error(s) occurred:\n\n* typed");
  list = AppendError(list, Status::Error("second"));
  // The inner call yields a list of x and y, so two entries join the two already there.
  list = AppendError(list, AppendError(Status::Error("x"), Status::Error("y")));
  EXPECT_EQ(list.message(), "4 error(s) occurred:\n\n* typed\n* second\n* x\n* y");
  const auto& errors = list.detail_as<ErrorListDetail>()->errors();
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_NE(errors[0].detail_as<Marker>(), nullptr);

  // A single error as the list side becomes the first entry.
  EXPECT_EQ(AppendError(Status::Error("a"), Status::OK()).message(), "1 error(s) occurred:\n\n* a");
}

TEST(ErrorListTest, MessagesWithLineBreaksStandAsTheyAre) {
  // The temporary vector lives until the whole expression ends, which covers the span's use.
  EXPECT_EQ(ErrorListText(std::vector<Status>{Status::Error("x\ny"), Status::Error("")}),
            "2 error(s) occurred:\n\n* x\ny\n* ");
}

}  // namespace
}  // namespace base

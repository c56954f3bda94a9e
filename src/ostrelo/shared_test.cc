/*
 * Drives the shared ID parsing, meta lookup and wait procedures through their public functions,
 * with a virtual clock in place of real time. Each confirmation gets a lambda that plays the
 * service and answers by call count, so a test fixes exactly which read succeeds, misses or fails.
 * The fixture ties clock, stop signal and meta together; a test takes a new fixture for each
 * scenario because virtual time and recorded calls carry on from one wait to the next.
 */
#include "ostrelo/shared.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "helper/resource/errors.h"

namespace ostrelo {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// The 404 response is attached as the status's detail beside the text, and IsNotFound is expected
// to accept the result.
base::Status NotFound() {
  auto response = std::make_shared<client::Response>();
  response->status_code = 404;
  response->request_method = "GET";
  response->request_url = "https://api.example/v1/x/1";
  auto detail = std::make_shared<client::ErrorResponse>(response, client::ErrorResponseMessages{});
  return base::Status::Error(detail->Error(), detail);
}

// A meta value over virtual time whose stop signal the test holds.
struct Fixture {
  // Declared before meta, whose initializer copies this pointer; members are initialized in
  // declaration order.
  std::shared_ptr<resource::FakeClock> clock = std::make_shared<resource::FakeClock>();
  std::shared_ptr<resource::StopSignal> stop = std::make_shared<resource::StopSignal>();
  ProviderMeta meta{nullptr, ProviderOptions{clock, [](std::string_view) {}},
                    [this] { return stop; }};
  // Seconds of virtual time at each call.
  std::vector<double> calls;
  void Called() { calls.push_back(std::chrono::duration<double>(clock->Now()).count()); }
};

TEST(SharedTest, NumericIds) {
  EXPECT_EQ(*ParseNumericId("0"), 0u);
  // 2^64 - 1 is the largest ID; the list below holds the number one above it, which must fail
  // rather than wrap to 0.
  EXPECT_EQ(*ParseNumericId("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "12x", "-1", "+1", " 1", "18446744073709551616", "0x10"}) {
    EXPECT_FALSE(ParseNumericId(bad).ok()) << bad;
  }
  EXPECT_EQ(ParseNumericId("12x").status().message(),
            R"(strconv.ParseUint: parsing "12x": invalid syntax)");
}

TEST(SharedTest, CreationRetriesOnlyNotFound) {
  Fixture f;
  int n = 0;
  base::Status ok = ConfirmCreated(f.meta, [&] {
    f.Called();
    return ++n < 3 ? NotFound() : base::Status::OK();
  });
  EXPECT_TRUE(ok.ok()) << ok.message();
  // Two 404s and a success make three reads; the pauses between them are 0.5 s and then 1 s.
  EXPECT_THAT(f.calls, ElementsAre(0, 0.5, 1.5));

  Fixture g;
  base::Status final_error = ConfirmCreated(g.meta, [&] {
    g.Called();
    return base::Status::Error("boom");
  });
  EXPECT_EQ(final_error.message(), "boom");
  // A single call shows that an error other than 404 ends the wait without a retry.
  EXPECT_EQ(g.calls.size(), 1u);

  // Past the minute the last 404 is the answer.
  Fixture h;
  base::Status late = ConfirmCreated(h.meta, [] { return NotFound(); });
  EXPECT_TRUE(IsNotFound(late)) << late.message();
  EXPECT_GE(h.clock->Now(), std::chrono::minutes(1));
}

TEST(SharedTest, DeletionRetriesWhileFound) {
  Fixture f;
  // The first read still finds the object and the second answers 404, which counts as success
  // here.
  int n = 0;
  EXPECT_TRUE(
      ConfirmDeleted(
          f.meta, [&] { return ++n < 2 ? base::Status::OK() : NotFound(); }, "thing still exists")
          .ok());
  Fixture g;
  EXPECT_EQ(ConfirmDeleted(
                g.meta, [] { return base::Status::OK(); }, "thing still exists")
                .message(),
            "thing still exists");
  Fixture h;
  EXPECT_EQ(ConfirmDeleted(
                h.meta, [] { return base::Status::Error("boom"); }, "x")
                .message(),
            "boom");
}

TEST(SharedTest, UpdateNeedsFiveMatchesInARow) {
  Fixture f;
  int n = 0;
  base::Status ok = ConfirmUpdated(f.meta, [&] {
    f.Called();
    ++n;
    // The miss on call 2 discards the match of call 1, so calls 3 to 7 form the run of five.
    return UpdateCheck{base::Status::OK(), n != 2, {}};  // one miss in between
  });
  EXPECT_TRUE(ok.ok()) << ok.message();
  EXPECT_EQ(f.calls.size(), 7u);  // a hit, a miss, then five hits
  for (size_t i = 1; i < f.calls.size(); ++i) EXPECT_GE(f.calls[i] - f.calls[i - 1], 2.0);

  Fixture g;
  EXPECT_EQ(ConfirmUpdated(g.meta,
                           [] {
                             return UpdateCheck{base::Status::Error("gone"), false, {}};
                           })
                .message(),
            "gone");
}

TEST(SharedTest, StopInterruptsEveryConfirmation) {
  Fixture f;
  // Fired before the waits begin; none of the lambdas below would ever let its wait succeed.
  f.stop->Fire();
  EXPECT_THAT(ConfirmCreated(f.meta, [] { return NotFound(); }).message(),
              StartsWith("operation interrupted"));
  EXPECT_THAT(ConfirmDeleted(
                  f.meta, [] { return base::Status::OK(); }, "x")
                  .message(),
              StartsWith("operation interrupted"));
  EXPECT_THAT(ConfirmUpdated(f.meta,
                             [] {
                               return UpdateCheck{base::Status::OK(), false, {}};
                             })
                  .message(),
              StartsWith("operation interrupted"));
}

TEST(SharedTest, UnconfiguredMeta) {
  EXPECT_EQ(MetaOf(schema::Meta()).status().message(),
            "the Ostrelo provider has not been configured");
  // A meta holding a value of another type is refused just as an empty one is.
  EXPECT_FALSE(MetaOf(schema::Meta(42)).ok());
}

}  // namespace
}  // namespace ostrelo

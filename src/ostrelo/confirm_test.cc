#include "ostrelo/confirm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/waits/errors.h"
#include "ostrelo/resource_testing.h"

namespace ostrelo {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StartsWith;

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
  std::shared_ptr<waits::FakeClock> clock = std::make_shared<waits::FakeClock>();
  std::shared_ptr<base::StopSignal> stop = std::make_shared<base::StopSignal>();
  ProviderMeta meta{nullptr, ProviderOptions{clock, [](std::string_view) {}},
                    [this] { return stop; }};
  // Seconds of virtual time at each call.
  std::vector<double> calls;
  void Called() { calls.push_back(std::chrono::duration<double>(clock->Now()).count()); }
};

TEST(ConfirmTest, CreationRetriesOnlyNotFound) {
  Fixture f;
  int n = 0;
  base::Status ok = ConfirmCreated(f.meta, [&] {
    f.Called();
    return ++n < 3 ? NotFound() : base::Status::OK();
  });
  EXPECT_TRUE(ok.ok()) << ok.message();
  EXPECT_THAT(f.calls, ElementsAre(0, 0.5, 1.5));

  Fixture g;
  base::Status final_error = ConfirmCreated(g.meta, [&] {
    g.Called();
    return base::Status::Error("boom");
  });
  EXPECT_EQ(final_error.message(), "boom");
  EXPECT_EQ(g.calls.size(), 1u);

  // Past the minute the last 404 is the answer.
  Fixture h;
  base::Status late = ConfirmCreated(h.meta, [] { return NotFound(); });
  EXPECT_TRUE(IsNotFound(late)) << late.message();
  EXPECT_GE(h.clock->Now(), std::chrono::minutes(1));
}

TEST(ConfirmTest, DeletionRetriesWhileFound) {
  Fixture f;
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

TEST(ConfirmTest, UpdateNeedsFiveMatchesInARow) {
  Fixture f;
  int n = 0;
  base::Status ok = ConfirmUpdated(f.meta, [&] {
    f.Called();
    ++n;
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

TEST(ConfirmTest, StopInterruptsEveryConfirmation) {
  Fixture f;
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

// A create whose confirmation did not finish marks its instance with when
// the reply came; within the confirmation's deadline from then, a read that
// answers 404 keeps the instance (the service may not show it yet), later
// it drops it as a vanished object, and so does a state without the mark.
TEST(ConfirmTest, AnUnconfirmedCreateStaysInStateWhileTheServiceMayCatchUp) {
  struct Row {
    std::string type;
    base::ValueMap config;
    bool create_fails;  // the unconfirmed create fails (and the host taints it)
  };
  const Row rows[] = {
      {"ostrelo_space", {{"name", "s"}}, false},
      {"ostrelo_service", {{"type", "mail"}, {"title", "t"}, {"settings", "{}"}}, false},
      {"ostrelo_alert", {{"name", "a"}}, true},
  };
  using std::chrono::system_clock;
  auto stamp = [](system_clock::time_point t) {
    return base::Value(std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()));
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    testsupport::Harness h;
    // A confirmed create carries no mark.
    testsupport::Harness::Applied seen = h.Create(row.type, row.config);
    ASSERT_TRUE(seen.error.ok()) << seen.error.message();
    ASSERT_NE(seen.state, nullptr);
    EXPECT_FALSE(UnconfirmedCreate(seen.state->Meta).has_value());

    h.SetDelays(100000, 0, 0);  // the service never shows the next object
    const auto before = system_clock::now();
    testsupport::Harness::Applied made = h.Create(row.type, row.config);
    EXPECT_EQ(!made.error.ok(), row.create_fails) << made.error.message();
    ASSERT_NE(made.state, nullptr);
    ASSERT_EQ(made.state->ID, "2");
    made.state->Tainted = row.create_fails;  // as the host records it
    const auto mark = UnconfirmedCreate(made.state->Meta);
    ASSERT_TRUE(mark.has_value());
    EXPECT_GE(*mark, std::chrono::floor<std::chrono::milliseconds>(before));
    EXPECT_LE(*mark, system_clock::now());

    h.ClearLogs();
    testsupport::Harness::Applied kept = h.Refresh(row.type, made.state);
    ASSERT_TRUE(kept.error.ok()) << kept.error.message();
    ASSERT_NE(kept.state, nullptr) << "dropped while the service may still show it";
    EXPECT_EQ(kept.state->ID, "2");
    EXPECT_EQ(kept.state->Attributes, made.state->Attributes);
    EXPECT_EQ(UnconfirmedCreate(kept.state->Meta), mark) << "the mark is kept for the next read";
    EXPECT_THAT(h.Logs(), Contains(StartsWith("[INFO] Ostrelo object 2 is not found ")));

    // Past the deadline, from the past or the future, or without the mark
    // (a state stored before there was one): the object is gone.
    const system_clock::time_point now = system_clock::now();
    for (const std::optional<base::Value>& old :
         {std::optional(stamp(now - std::chrono::minutes(2))),
          std::optional(stamp(now + std::chrono::minutes(2))), std::optional(base::Value("soon")),
          std::optional<base::Value>()}) {
      auto state = std::make_shared<records::InstanceState>(made.state->DeepCopy());
      if (old) {
        (*state->Meta)[kUnconfirmedCreateKey] = *old;
      } else {
        state->Meta->erase(kUnconfirmedCreateKey);
      }
      testsupport::Harness::Applied dropped = h.Refresh(row.type, state);
      EXPECT_TRUE(dropped.error.ok()) << dropped.error.message();
      EXPECT_EQ(dropped.state, nullptr);
    }

    // Once the service shows it, the mark goes.
    h.SetDelays(0, 0, 0);
    testsupport::Harness::Applied again = h.Create(row.type, row.config);
    ASSERT_TRUE(again.error.ok()) << again.error.message();
    auto marked = std::make_shared<records::InstanceState>(again.state->DeepCopy());
    if (!marked->Meta) marked->Meta.emplace();
    (*marked->Meta)[kUnconfirmedCreateKey] = stamp(system_clock::now());
    testsupport::Harness::Applied read = h.Refresh(row.type, marked);
    ASSERT_TRUE(read.error.ok()) << read.error.message();
    ASSERT_NE(read.state, nullptr);
    EXPECT_FALSE(UnconfirmedCreate(read.state->Meta).has_value());
  }
}

}  // namespace
}  // namespace ostrelo

/*
 * Checks how brokers pair streams with identifiers, over real sessions and threads. Two brokers
 * share one session pair, and only the plugin's side runs the receiving loop, so streams go from
 * host to plugin. Dial blocks until an accepter echoes the identifier, so tests that need both put
 * one of them on another thread. Misbehaving peers are played by hand, either with raw streams on
 * the shared client session or on a separate session pair that the test closes itself.
 */
#include "serving/broker.h"

#include <future>
#include <thread>

#include "gtest/gtest.h"
#include "serving/serving_testing.h"

namespace serving {
namespace {

using testing::Eventually;
using testing::LittleEndian;
using testing::ReadAll;
using testing::ReadN;

// Both sides of one connection with a broker each; the plugin's broker
// receives streams (Run), the host's dials.
class BrokerTest : public ::testing::Test {
 protected:
  // Run blocks until the session ends, so it gets a task of its own, which holds a reference to
  // the broker.
  void SetUpBrokers(BrokerOptions options) {
    pair_ = testing::MakeSessionPair();
    plugin_ = MuxBroker::New(pair_.server, &tasks_, &log_.logger(), options);
    host_ = MuxBroker::New(pair_.client, &tasks_, &log_.logger(), options);
    tasks_.Spawn([b = plugin_] { b->Run(); });
  }
  void SetUp() override { SetUpBrokers({}); }
  void TearDown() override {
    // The sessions must close before Join: that ends Run, whose ShutdownPending wakes the
    // TimeoutWait tasks still waiting. Without it Join would wait for a Run that never returns.
    static_cast<void>(pair_.client->Close());
    static_cast<void>(pair_.server->Close());
    tasks_.Join();
  }

  // Declared before the brokers, and so destroyed after them, because they keep raw pointers to
  // the logger and to tasks_.
  testing::LogCapture log_;
  TaskGroup tasks_;
  testing::SessionPair pair_;
  std::shared_ptr<MuxBroker> plugin_;
  std::shared_ptr<MuxBroker> host_;
};

TEST_F(BrokerTest, IdentifiersCountFromOneOnEachSide) {
  EXPECT_EQ(plugin_->NextId(), 1u);
  EXPECT_EQ(plugin_->NextId(), 2u);
  EXPECT_EQ(host_->NextId(), 1u);
  // Still 3, as the host's call advanced only its own counter.
  EXPECT_EQ(plugin_->NextId(), 3u);
}

TEST_F(BrokerTest, AcceptThenDialPairsOneStreamCarryingBytesBothWays) {
  auto accepted = std::async(std::launch::async, [&] { return plugin_->Accept(7); });
  base::Result<std::shared_ptr<mux::Stream>> dialled = host_->Dial(7);
  ASSERT_TRUE(dialled.ok()) << dialled.status().message();
  base::Result<std::shared_ptr<mux::Stream>> got = accepted.get();
  ASSERT_TRUE(got.ok()) << got.status().message();

  ASSERT_TRUE((*dialled)->Write("ping", 4).ok());
  EXPECT_EQ(ReadN(**got, 4), "ping");
  ASSERT_TRUE((*got)->Write("pong", 4).ok());
  EXPECT_EQ(ReadN(**dialled, 4), "pong");
  // Accept leaves the entry in the table; the TimeoutWait task removes it once woken, possibly
  // after Accept has returned, hence the polling.
  EXPECT_TRUE(Eventually([&] { return plugin_->PendingCount() == 0; }));
}

TEST_F(BrokerTest, AStreamDialledBeforeTheAcceptWaitsForIt) {
  auto dialled = std::async(std::launch::async, [&] { return host_->Dial(3); });
  // The stream has arrived and sits in the pending table, nobody accepting.
  ASSERT_TRUE(Eventually([&] { return plugin_->PendingCount() == 1; }));
  // The count rises in GetStream, just before Run puts the stream into the entry; Accept waits on
  // the entry, so it copes with that gap.
  base::Result<std::shared_ptr<mux::Stream>> got = plugin_->Accept(3);
  ASSERT_TRUE(got.ok()) << got.status().message();
  ASSERT_TRUE(dialled.get().ok());
}

TEST_F(BrokerTest, ThePreambleAndTheAckAreTheIdentifierLittleEndian) {
  // Four different bytes, so a wrong byte order would show: the lowest, 0x04, travels first.
  const uint32_t id = 0x01020304;
  auto accepted = std::async(std::launch::async, [&] { return plugin_->Accept(id); });
  auto raw = pair_.client->OpenStream();
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE((*raw)->Write("\x04\x03\x02\x01", 4).ok());
  EXPECT_EQ(ReadN(**raw, 4), "\x04\x03\x02\x01");
  EXPECT_TRUE(accepted.get().ok());
}

TEST_F(BrokerTest, DialRejectsAWrongAcknowledgement) {
  // A peer that answers the preamble with another identifier.
  auto fake = testing::MakeSessionPair();
  // Dial needs only the session, so this broker works without Run.
  auto dialler = MuxBroker::New(fake.client, &tasks_, &log_.logger());
  std::thread peer([&] {
    auto s = fake.server->AcceptStream();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(ReadN(**s, 4), LittleEndian(7));
    ASSERT_TRUE((*s)->Write(LittleEndian(8).data(), 4).ok());
    // The dialler closes the stream it gave up.
    EXPECT_EQ(ReadAll(**s), "");
  });
  base::Result<std::shared_ptr<mux::Stream>> got = dialler->Dial(7);
  // Joined before the assertions, since a failed ASSERT returns from the test and destroying a
  // joinable thread terminates the process.
  peer.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "bad ack: 8 (expected 7)");
  static_cast<void>(fake.client->Close());
  static_cast<void>(fake.server->Close());
}

TEST_F(BrokerTest, DialFailsWhenThePeerClosesInsteadOfAcknowledging) {
  auto fake = testing::MakeSessionPair();
  auto dialler = MuxBroker::New(fake.client, &tasks_, &log_.logger());
  std::thread peer([&] {
    auto s = fake.server->AcceptStream();
    ASSERT_TRUE(s.ok());
    ReadN(**s, 4);
    static_cast<void>((*s)->Close());
  });
  base::Result<std::shared_ptr<mux::Stream>> got = dialler->Dial(2);
  peer.join();
  ASSERT_FALSE(got.ok());
  // The stream ended before the first byte of the acknowledgement; after one to three bytes ReadId
  // would say "unexpected EOF".
  EXPECT_EQ(got.status().message(), "EOF");
  static_cast<void>(fake.client->Close());
  static_cast<void>(fake.server->Close());
}

class BrokerTimeoutTest : public BrokerTest {
 protected:
  // With 100 ms, an unmatched Accept fails after 100 ms and an unanswered Dial after 200 ms.
  void SetUp() override { SetUpBrokers({.accept_timeout = std::chrono::milliseconds(100)}); }
};

TEST_F(BrokerTimeoutTest, AcceptWithoutADialTimesOutAndLeavesNoEntry) {
  base::Result<std::shared_ptr<mux::Stream>> got = plugin_->Accept(4);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "timeout waiting for accept");
  // No polling here: no stream arrived, so Accept created the entry itself and forgets it before
  // returning the error.
  EXPECT_EQ(plugin_->PendingCount(), 0u);
}

TEST_F(BrokerTimeoutTest, AStreamNobodyAcceptsIsClosed) {
  auto raw = pair_.client->OpenStream();
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE((*raw)->Write(LittleEndian(9).data(), 4).ok());
  // No acknowledgement ever comes: the plugin closes the stream.
  EXPECT_EQ(ReadAll(**raw), "");
  EXPECT_TRUE(Eventually([&] { return plugin_->PendingCount() == 0; }));
  EXPECT_EQ(log_.Text(), "");
}

// A peer that opens a stream and never writes its identifier holds the
// broker up for the accept timeout only: the streams behind it are paired.
TEST_F(BrokerTimeoutTest, AStreamWhoseIdentifierNeverComesIsClosedAndTheNextIsPaired) {
  auto silent = pair_.client->OpenStream();
  ASSERT_TRUE(silent.ok());
  // Returns once Run has given the silent stream up. Starting the Accept earlier would let its own
  // 100 ms run out while Run was still held here.
  EXPECT_EQ(ReadAll(**silent), "");
  auto accepted = std::async(std::launch::async, [&] { return plugin_->Accept(1); });
  EXPECT_TRUE(host_->Dial(1).ok());
  EXPECT_TRUE(accepted.get().ok());
}

// A peer that takes the preamble and never acknowledges it: the dial gives
// up after twice the accept timeout.
TEST_F(BrokerTimeoutTest, DialGivesUpWhenNoAcknowledgementComes) {
  auto fake = testing::MakeSessionPair();
  auto dialler = MuxBroker::New(fake.client, &tasks_, &log_.logger(),
                                {.accept_timeout = std::chrono::milliseconds(100)});
  base::Result<std::shared_ptr<mux::Stream>> got = dialler->Dial(2);
  // Accepted only after the dial has failed; the preamble is still there to read, followed by the
  // end of the stream.
  auto s = fake.server->AcceptStream();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "i/o deadline reached");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(ReadAll(**s), LittleEndian(2));  // and closes the stream it gave up
  static_cast<void>(fake.client->Close());
  static_cast<void>(fake.server->Close());
}

TEST_F(BrokerTest, AStreamWithoutAnIdentifierIsClosed) {
  auto raw = pair_.client->OpenStream();
  ASSERT_TRUE(raw.ok());
  // Half a preamble: ReadId fails inside the identifier, so Run closes the stream before GetStream
  // and no entry is made.
  ASSERT_TRUE((*raw)->Write("\x01\x00", 2).ok());
  static_cast<void>((*raw)->Close());
  EXPECT_EQ(ReadAll(**raw), "");
  EXPECT_EQ(plugin_->PendingCount(), 0u);
  // The broker still serves the next stream.
  auto accepted = std::async(std::launch::async, [&] { return plugin_->Accept(1); });
  EXPECT_TRUE(host_->Dial(1).ok());
  EXPECT_TRUE(accepted.get().ok());
}

TEST_F(BrokerTest, ASecondStreamForOneIdentifierIsClosed) {
  auto first = pair_.client->OpenStream();
  auto second = pair_.client->OpenStream();
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE((*first)->Write(LittleEndian(5).data(), 4).ok());
  // Makes the first stream own the entry. Run handles streams one after another, so it has stored
  // this one before it reads the second's identifier.
  ASSERT_TRUE(Eventually([&] { return plugin_->PendingCount() == 1; }));
  ASSERT_TRUE((*second)->Write(LittleEndian(5).data(), 4).ok());
  EXPECT_EQ(ReadAll(**second), "");
  base::Result<std::shared_ptr<mux::Stream>> got = plugin_->Accept(5);
  ASSERT_TRUE(got.ok());
  // The acknowledgement arriving here shows that Accept got the first stream and that the
  // duplicate did not displace it.
  EXPECT_EQ(ReadN(**first, 4), LittleEndian(5));
}

}  // namespace
}  // namespace serving

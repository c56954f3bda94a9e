#include "state_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace devhost {
namespace {

TEST(StateStore, EveryChangeIsOnDiskWhenItsCallReturns) {
  std::string templ = ::testing::TempDir() + "devhost-store-XXXXXX";
  ASSERT_NE(mkdtemp(templ.data()), nullptr);
  const std::string path = templ + "/s.json";
  StateFile file(path);
  StateStore store(&file, State{});
  constexpr int kThreads = 32;
  std::vector<std::thread> threads;
  std::vector<char> seen_on_disk(kThreads, 0);  // not vector<bool>: one byte per thread
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      records::InstanceState s;
      s.ID = std::to_string(i);
      s.Attributes = base::StringMap{{"id", s.ID}};
      const std::string address = "t.r" + std::to_string(i);
      ASSERT_TRUE(store.Put(address, "t", {}, s).ok());
      // Whatever other writes run meanwhile, this one's change is in the
      // file now.
      StateFile reader(path);
      auto on_disk = reader.Read();
      ASSERT_TRUE(on_disk.ok()) << on_disk.status().message();
      seen_on_disk[i] = on_disk->Find(address) != nullptr;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(seen_on_disk[i]) << i;
  StateFile reader(path);
  auto final_state = reader.Read();
  ASSERT_TRUE(final_state.ok());
  EXPECT_EQ(final_state->resources.size(), static_cast<size_t>(kThreads));
  EXPECT_GE(final_state->serial, 1);
  EXPECT_LE(final_state->serial, kThreads);

  ASSERT_TRUE(store.Remove("t.r0").ok());
  EXPECT_EQ(StateFile(path).Read()->Find("t.r0"), nullptr);
  EXPECT_TRUE(store.Remove("t.absent").ok());
}

records::InstanceState Instance(const std::string& id, const std::string& name) {
  records::InstanceState s;
  s.ID = id;
  s.Attributes = base::StringMap{{"id", id}, {"name", name}};
  return s;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StateStore, ACallbackRunsOnlyOnceItsChangeIsOnDisk) {
  std::string templ = ::testing::TempDir() + "devhost-store-XXXXXX";
  ASSERT_NE(mkdtemp(templ.data()), nullptr);
  const std::string path = templ + "/s.json";
  StateFile file(path);
  StateStore store(&file, State{});
  constexpr int kChanges = 200;
  std::mutex mu;
  std::condition_variable cv;
  int called = 0;
  std::vector<std::string> missing;  // changes whose callback came before the disk had them
  for (int i = 0; i < kChanges; ++i) {
    const std::string address = "t.r" + std::to_string(i % 50);
    // Puts and removes of the same addresses: the file must follow the last.
    const bool remove = i % 7 == 3;
    auto check = [&, address, remove, i](const base::Status& st) {
      EXPECT_TRUE(st.ok()) << st.message();
      auto on_disk = StateFile(path).Read();
      ASSERT_TRUE(on_disk.ok()) << on_disk.status().message();
      // The file holds this change or a later one of the same address.
      const StateResource* r = on_disk->Find(address);
      bool ok = r != nullptr ? std::stoi(r->instance.ID) >= i : remove;
      for (int j = i + 50; !ok && j < kChanges; j += 50) ok = j % 7 == 3;
      std::lock_guard<std::mutex> lock(mu);
      if (!ok) missing.push_back(address + " change " + std::to_string(i));
      ++called;
      cv.notify_all();
    };
    if (remove) {
      store.RemoveThen(address, check);
    } else {
      store.PutThen(address, "t", {}, Instance(std::to_string(i), "n" + std::to_string(i)), check);
    }
  }
  records::InstanceState last = Instance("9999", "final");
  bool last_seen = false;
  store.PutThen("t.r0", "t", {"t.r1"}, last, [&](const base::Status& st) {
    ASSERT_TRUE(st.ok());
    auto on_disk = StateFile(path).Read();
    ASSERT_TRUE(on_disk.ok());
    const StateResource* r = on_disk->Find("t.r0");
    std::lock_guard<std::mutex> lock(mu);
    last_seen = r != nullptr && r->instance.ID == "9999" && r->depends_on.size() == 1;
    ++called;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return called == kChanges + 1; }));
  }
  EXPECT_TRUE(missing.empty()) << missing.front();
  EXPECT_TRUE(last_seen);
  // Kept pieces of unchanged resources and the pieces changed since make the
  // same text as encoding the whole state at once.
  ASSERT_TRUE(store.SetDependsOn("t.r2", {"t.r0"}));
  ASSERT_TRUE(store.Flush().ok());
  EXPECT_EQ(ReadAll(path), EncodeState(store.Snapshot()));
}

TEST(StateStore, AFailedWriteIsReportedToTheChangesItHeld) {
  std::string templ = ::testing::TempDir() + "devhost-store-XXXXXX";
  ASSERT_NE(mkdtemp(templ.data()), nullptr);
  // A state file in a directory that does not exist cannot be written.
  StateFile file(templ + "/missing/s.json");
  StateStore store(&file, State{});
  records::InstanceState s;
  s.ID = "1";
  base::Status st = store.Put("t.a", "t", {}, s);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("cannot create"), std::string::npos) << st.message();
  // The memory keeps it, so a later successful write would carry it.
  EXPECT_TRUE(store.Get("t.a").has_value());

  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Status> told;
  store.RemoveThen("t.a", [&](const base::Status& st) {
    std::lock_guard<std::mutex> lock(mu);
    told = st;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return told.has_value(); }));
  EXPECT_FALSE(told->ok());
}

TEST(StateStore, WithoutAFileChangesCountAsWrittenAtOnce) {
  StateStore store(nullptr, State{});
  bool told = false;
  store.PutThen("t.a", "t", {}, Instance("1", "a"), [&](const base::Status& st) {
    EXPECT_TRUE(st.ok());
    told = true;
  });
  EXPECT_TRUE(told);
  EXPECT_TRUE(store.Flush().ok());
  EXPECT_EQ(store.Get("t.a")->ID, "1");
}

// The sensitive attributes of an instance only grow while it lives (an
// update's diff names only what changes; a refresh names none) and start
// afresh once it is removed (a replacement's create names them all).
TEST(StateStore, SensitiveNamesAccumulateUntilTheInstanceGoes) {
  StateStore store(nullptr, State{});
  records::InstanceState s;
  s.ID = "1";
  const std::string a = "ostrelo_service.pager";
  struct Step {
    bool remove_first;
    std::vector<std::string> given;
    std::vector<std::string> recorded;
  };
  const Step steps[] = {
      {false, {"settings", "settings"}, {"settings"}},  // create
      {false, {}, {"settings"}},                        // refresh
      {false, {"token"}, {"settings", "token"}},        // update
      {true, {"title"}, {"title"}},                     // replaced
  };
  for (const Step& step : steps) {
    if (step.remove_first) {
      ASSERT_TRUE(store.Remove(a).ok());
    }
    ASSERT_TRUE(store.Put(a, "ostrelo_service", {}, s, step.given).ok());
    EXPECT_EQ(store.Snapshot().Find(a)->sensitive, step.recorded);
  }
}

}  // namespace
}  // namespace devhost

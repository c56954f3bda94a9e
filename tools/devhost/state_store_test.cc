#include "state_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
  std::vector<bool> seen_on_disk(kThreads, false);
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
}

}  // namespace
}  // namespace devhost

// Decoding maps whose entries arrive in any order, as the host's library
// sends them, repeated keys included: small maps go into the tree entry by
// entry, larger ones are collected and sorted first (with keys that share
// long prefixes, end early or hold zero bytes), and every way of cutting
// such a map short is an error that leaves a map of entries that were sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "records/records.h"
#include "rpc/gob.h"

namespace rpc {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

std::string Uint(uint64_t x) {
  if (x < 0x80) return std::string(1, static_cast<char>(x));
  std::string be;
  for (; x != 0; x >>= 8) be.insert(be.begin(), static_cast<char>(x & 0xff));
  return std::string(1, static_cast<char>(256 - be.size())) + be;
}

// Our encoder's definition of map[string]string (type id 65).
std::string MapDefinition() {
  Encoder enc;
  std::string gob;
  EXPECT_TRUE(enc.Encode(base::StringMap{}, &gob).ok());
  // The empty map's value message: length 4, type id 65, delta 0, count 0.
  const std::string empty_value("\x04\xff\x82\x00\x00", 5);
  EXPECT_EQ(gob.substr(gob.size() - empty_value.size()), empty_value);
  gob.resize(gob.size() - empty_value.size());
  return gob;
}

// The value message's body: the entries in the given order.
std::string MapBody(const Entries& entries) {
  std::string body = std::string("\xff\x82\x00", 3) + Uint(entries.size());
  for (const auto& [k, v] : entries) body += Uint(k.size()) + k + Uint(v.size()) + v;
  return body;
}

std::string MapStream(const Entries& entries) {
  std::string body = MapBody(entries);
  return MapDefinition() + Uint(body.size()) + body;
}

// n entries, shuffled: keys that a comparison of the 8 bytes after the
// shared prefix cannot tell apart alone, keys that end inside those bytes,
// filler (which repeats itself too), and repeats of earlier keys.
Entries TrickyEntries(size_t n, std::mt19937& rng) {
  const size_t repeats = n / 10 + 1;
  const std::string p = "stream.0000000000.";
  std::vector<std::string> keys = {
      p,
      p + "a",
      p + std::string("a\0", 2),
      p + std::string("a\0b", 3),
      p + "abcdefgh",
      p + "abcdefgh1",
      p + "abcdefgh2",
      p + "abcdefgh" + std::string(40, 'z') + "1",
      p + "abcdefgh" + std::string(40, 'z') + "0",
      p + "abcdefg",
      p + "\xff\xff\xff\xff\xff\xff\xff\xff",
      p + "\xff\xff\xff\xff\xff\xff\xff\xff\xff",
  };
  std::uniform_int_distribution<int> digit(0, 9);
  while (keys.size() < n - repeats) {
    std::string k = p;
    for (int i = 0, len = 1 + digit(rng); i < len; ++i) k += static_cast<char>('0' + digit(rng));
    keys.push_back(k + ".field");
  }
  keys.resize(n - repeats);
  Entries entries;
  for (size_t i = 0; i < keys.size(); ++i) entries.emplace_back(keys[i], "v" + std::to_string(i));
  // Repeats with other values, some of them of the very first key.
  for (size_t i = 0; i < repeats; ++i) {
    entries.emplace_back(keys[(i * 7) % keys.size()], "again" + std::to_string(i));
  }
  std::shuffle(entries.begin(), entries.end(), rng);
  return entries;
}

TEST(GobMaps, EntriesInAnyOrderWithTheLastOfRepeatedKeys) {
  std::mt19937 rng(20260101);
  const size_t sorted_min = internal::kSortedMapMin;
  for (size_t n :
       {size_t{5}, sorted_min - 1, sorted_min, sorted_min + 40, internal::kSortOnStack + 50}) {
    SCOPED_TRACE(n);
    Entries entries = TrickyEntries(n, rng);
    base::StringMap want;
    for (const auto& [k, v] : entries) want[k] = v;  // the last arrival wins
    base::StringMap got{{"stale", "entry"}};
    const std::string gob = MapStream(entries);  // outlives the decoder
    Decoder dec(gob);
    base::Status st = dec.Decode(&got);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(got, want);
  }
  // Keys without any prefix in common, the empty key among them.
  Entries plain = {{"", "e"}};
  for (int i = 0; i < 200; ++i) plain.emplace_back(std::string(1, static_cast<char>(i)), "x");
  std::shuffle(plain.begin(), plain.end(), rng);
  base::StringMap want(plain.begin(), plain.end());
  base::StringMap got;
  const std::string gob = MapStream(plain);
  Decoder dec(gob);
  ASSERT_TRUE(dec.Decode(&got).ok());
  EXPECT_EQ(got, want);
}

TEST(GobMaps, EveryCutOfALargeMapFailsWithEntriesThatWereSent) {
  std::mt19937 rng(7);
  const Entries entries = TrickyEntries(internal::kSortedMapMin, rng);
  const std::string definition = MapDefinition();
  const std::string body = MapBody(entries);
  std::map<std::string, std::vector<std::string>> sent;
  for (const auto& [k, v] : entries) sent[k].push_back(v);
  // Whole messages that end early: after the count, inside or between
  // entries.
  for (size_t cut = 4; cut < body.size(); ++cut) {
    const std::string gob = definition + Uint(cut) + body.substr(0, cut);
    Decoder dec(gob);
    base::StringMap got;
    EXPECT_FALSE(dec.Decode(&got).ok()) << cut;
    for (const auto& [k, v] : got) {
      auto it = sent.find(k);
      ASSERT_NE(it, sent.end()) << cut;
      if (!v.empty()) {
        EXPECT_NE(std::find(it->second.begin(), it->second.end(), v), it->second.end()) << cut;
      }
    }
  }
}

// The records decoded in bulk are built without zeroing their storage
// first; their default constructor must then give every member its zero.
TEST(GobMaps, RecordsBuiltWithoutZeroingStartAsZeroRecords) {
  static_assert(internal::kSetsEveryMember<records::ResourceAttrDiff>);
  alignas(records::ResourceAttrDiff) unsigned char storage[sizeof(records::ResourceAttrDiff)];
  std::memset(storage, 0xa5, sizeof storage);
  auto* d = new (storage) records::ResourceAttrDiff;
  EXPECT_TRUE(d->Equal(records::ResourceAttrDiff{}));
  EXPECT_EQ(d->Type, 0);
  EXPECT_FALSE(d->NewComputed || d->NewRemoved || d->RequiresNew || d->Sensitive);
  d->~ResourceAttrDiff();
}

}  // namespace
}  // namespace rpc

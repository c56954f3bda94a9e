// Broken and hostile input: every case ends with an error, never a crash, a
// hang or an allocation far beyond the input.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "records/records.h"
#include "rpc/gob.h"
#include "rpc/rpc_testing.h"

namespace rpc {
namespace {

// Feeds deliberately malformed gob streams to the decoder and checks the error text that comes
// back. Small builders (hex bytes, integers, strings, length-prefixed messages, type definitions)
// assemble streams by hand, so a test can hold bytes the real encoder would not write. FirstError
// drives one Decoder over a stream and reduces the outcome to a string, with an empty one meaning
// that every value decoded. The tests cover hand-made streams with exact messages, nesting beyond
// the depth limit, fixtures cut at each length, and fixtures with random edits.
std::string Bytes(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// Below 0x80 the value is its own byte. Otherwise the first byte is 256 minus the number of
// big-endian bytes that follow, without leading zeros: 256 becomes fe 01 00.
std::string Uint(uint64_t x) {
  if (x < 0x80) return std::string(1, static_cast<char>(x));
  std::string be;
  while (x > 0) {
    be.insert(be.begin(), static_cast<char>(x & 0xff));
    x >>= 8;
  }
  return std::string(1, static_cast<char>(256 - be.size())) + be;
}
// The sign goes into the lowest bit, with negative numbers complemented first. So 65 becomes 130,
// written ff 82, and -65 becomes 129, written ff 81; the hex in the cases below uses these forms.
std::string Int(int64_t i) {
  return Uint(i < 0 ? (~static_cast<uint64_t>(i) << 1) | 1 : static_cast<uint64_t>(i) << 1);
}
std::string Str(std::string_view s) { return Uint(s.size()) + std::string(s); }
// A message: its length, then `body`.
std::string Msg(const std::string& body) { return Uint(body.size()) + body; }

// The definition of a struct type `id` named `name` with `fields`.
std::string StructDef(int64_t id, std::string_view name,
                      const std::vector<std::pair<std::string, int64_t>>& fields) {
  // A negative id marks a definition. Delta 3 then selects the struct record, and the 1s step to
  // its common part, the name and the id. The closing zero is added as a char because a NUL inside
  // a string literal would end the literal when it is appended.
  std::string d = Int(-id) + "\x03\x01\x01" + Str(name) + "\x01" + Int(id) + '\0';
  // A struct without fields leaves the field list out altogether, as WriteDefinition does, rather
  // than sending a zero count.
  if (!fields.empty()) {
    d += "\x01" + Uint(fields.size());
    for (const auto& [n, t] : fields) d += "\x01" + Str(n) + "\x01" + Int(t) + '\0';
  }
  // The two zeros end the struct record and then the wire type around it.
  return Msg(d + std::string(2, '\0'));
}
std::string SliceDef(int64_t id, int64_t elem) {
  // Delta 2 selects the slice record. The later 2 skips the name, which is empty and so not sent,
  // and lands directly on the id.
  return Msg(Int(-id) + "\x02\x01\x02" + Int(id) + '\0' + "\x01" + Int(elem) +
             std::string(2, '\0'));
}

// Decodes `data` as `T` values until the stream ends or fails; returns the
// first error's text ("" when every value decoded).
template <class T>
std::string FirstError(const std::string& data, const GobOptions& options = {}) {
  Decoder dec(data, options);
  // The bound turns a decoder that keeps producing values without consuming input into a failed
  // comparison instead of a hang.
  for (int i = 0; i < 1000; ++i) {
    T v;
    base::Status st = dec.Decode(&v);
    // The end of the stream also arrives as a status, so it has to be recognised before the
    // general error check or a clean end would be reported as a failure.
    if (IsEndOfStream(st)) return "";
    if (!st.ok()) return st.message();
  }
  return "too many values";
}

TEST(GobHostile, CraftedStreamsFailWithAClearError) {
  const std::string state_defs = [] {
    std::string gob = test::ReadFile(test::FixtureDir() + "/values/InstanceState.small.gob");
    // The value message is the last 0x16 (22) bytes of this fixture, so the count must change with
    // it. Cases append their own broken value message to these definitions.
    return gob.substr(0, gob.size() - 0x16);  // everything but the value message
  }();
  GobOptions small_limits;
  // Three struct definitions in one stream pass this limit on the third.
  small_limits.max_types = 2;
  // In the case for the total of one value, neither message body exceeds 64 bytes by itself, but
  // the two together do.
  small_limits.max_message_size = 64;
  struct Case {
    const char* what;
    std::string data;
    std::string error;
    bool as_value = false;  // decode as base::Value instead of InstanceState
    const GobOptions* options = nullptr;
  } cases[] = {
      {"a length far beyond the data", Bytes("fd 01 00 00 ff 82 00"), "unexpected EOF"},
      {"a message beyond the limit", Bytes("fc 40 00 00 01 00"), "gob: invalid message length"},
      {"a length with a bad width", Bytes("f0 00"), "gob: invalid message length"},
      {"a cut length", Bytes("fe 01"), "unexpected EOF"},
      {"a message cut short", state_defs.substr(0, 40), "unexpected EOF"},
      {"definitions and then nothing", state_defs, "unexpected EOF"},
      {"a value of an unknown type id", Msg(Bytes("ff 90 00")),
       "gob: unknown type id or corrupted data"},
      {"a type id defined twice", state_defs + state_defs.substr(0, 0x58),
       "gob: duplicate type received"},
      {"a built-in id redefined", Msg(Int(-6) + Bytes("02 01 02 0c 00 01 0c 00 00")),
       "gob: duplicate type received"},
      {"a definition with extra data", Msg(StructDef(65, "R", {}).substr(1) + "x"),
       "gob: extra data in buffer"},
      {"a definition of no kind", Msg(Int(-65) + '\0'), "gob: bad definition of type 65"},
      {"a definition of two kinds",
       Msg(Int(-65) + Bytes("02 01 02 ff 82 00 01 0c 00 01 01 02 ff 82 00 00 00")),
       "gob: bad definition of type 65"},
      {"too many definitions",
       StructDef(65, "A", {}) + StructDef(66, "B", {}) + StructDef(67, "C", {}),
       "gob: too many type definitions", false, &small_limits},
      {"a field number beyond the definition", state_defs + Msg(Bytes("ff 82 28 00")),
       "gob: bad data: field numbers out of bounds"},
      {"an unsigned integer of nine bytes",
       state_defs + Msg(Bytes("ff 82 f7 01 02 03 04 05 06 07 08 09")),
       "gob: encoded unsigned integer out of range"},
      {"an integer cut short", state_defs + Msg(Bytes("ff 82 01 fe 01")),
       "gob: invalid uint data length 2: exceeds input size 1"},
      {"a string longer than its message", state_defs + Msg(Bytes("ff 82 01 7f 61 62")),
       "gob: data length 127 exceeds input size 2"},
      {"a map count far beyond the data", state_defs + Msg(Bytes("ff 82 02 fc 7f ff ff ff 01")),
       "gob: too many elements in one value"},
      {"a map count beyond the data", state_defs + Msg(Bytes("ff 82 02 7f 01 61 01 62")),
       "gob: decoding array or slice: length exceeds input size (127 elements)"},
      {"a singleton with a non-zero delta", Msg(Bytes("10 01 00")),
       "gob: decode: corrupted data: non-zero delta for singleton", true},
      {"an unregistered interface name", Msg(Bytes("10 00") + Str("foo") + Bytes("0c 02 00 00")),
       "gob: name not registered for interface: \"foo\"", true},
      {"a registered name the value cannot hold", Msg(Bytes("10 00") + Str("complex128")),
       "gob: interface values of type \"complex128\" are not supported", true},
      {"an interface name longer than its message", Msg(Bytes("10 00 7f")),
       "gob: invalid type name length 127: exceeds input size", true},
      {"an interface whose type does not match its name",
       Msg(Bytes("10 00") + Str("int") + Bytes("0c 02 00 00")),
       "gob: decoding into local type int, received remote type string", true},
      {"an int8 out of range in an interface",
       Msg(Bytes("10 00") + Str("int8") + Bytes("04 03 00 fe 01 00")),
       "value for \"int8\" out of range", true},
      {"an interface ending before its type id", Msg(Bytes("10 00") + Str("int")), "unexpected EOF",
       true},
      {"a value beyond the total for one value",
       Msg(Bytes("10 00") + Str("[]interface {}") + SliceDef(65, 8).substr(1)) +
           Msg(Int(65) + "\x01\x00" + std::string(60, '\x01')),
       "gob: value too big", true, &small_limits},
  };
  for (const Case& c : cases) {
    // The conditional yields a temporary copy in both branches, and binding it to the reference
    // keeps it alive for the rest of the iteration.
    const GobOptions& options = c.options ? *c.options : GobOptions{};
    std::string got = c.as_value ? FirstError<base::Value>(c.data, options)
                                 : FirstError<records::InstanceState>(c.data, options);
    EXPECT_EQ(got, c.error) << c.what;
  }
}

// Has no field X, so a stream that defines one makes the decoder skip it rather than store it.
struct Named {
  static constexpr std::string_view kTypeName = "Named";
  std::string Name;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Name", self.Name);
  }
};

TEST(GobHostile, DeepNestingIsRefused) {
  // Interfaces nested far beyond the limit, written by a permissive encoder.
  base::Value v("leaf");
  // Each round wraps the previous value in a one-element list, giving 300 lists around the leaf
  // and 301 nested interface values.
  for (int i = 0; i < 300; ++i) v = base::Value(base::ValueList{std::move(v)});
  GobOptions deep;
  deep.max_depth = 1000;
  Encoder enc(deep);
  std::string gob;
  ASSERT_TRUE(enc.Encode(v, &gob).ok());
  // The same bytes fail under the default limit and decode under the raised one, which shows that
  // depth alone causes the refusal.
  EXPECT_EQ(FirstError<base::Value>(gob), "gob: value nested too deeply");
  EXPECT_EQ(FirstError<base::Value>(gob, deep), "");
  Encoder strict;
  std::string out;
  EXPECT_EQ(strict.Encode(v, &out).message(), "gob: value nested too deeply");

  // A recursive struct type nested 100000 deep in a field the receiver
  // does not have: skipping it must not exhaust the stack.
  std::string r = StructDef(65, "R", {{"Name", 6}, {"X", 65}});
  std::string value = Int(65);
  // Field numbers start from -1 in each struct, so delta 2 reaches index 1, which is X. As X has
  // type 65 itself, each byte opens one more level.
  for (int i = 0; i < 100000; ++i) value += "\x02";  // field X, again and again
  // One zero closes each of the 100000 inner structs and one more closes the outermost.
  r += Msg(value + std::string(100001, '\0'));
  EXPECT_EQ(FirstError<Named>(r), "gob: value nested too deeply");
}

// The messages of a stream, split by their length prefixes.
std::vector<std::string> Messages(const std::string& gob) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < gob.size()) {
    uint8_t b = static_cast<uint8_t>(gob[i]);
    size_t n = b, hdr = 1;
    if (b >= 0x80) {
      // A first byte of 0xfe announces 256 - 254 = 2 length bytes, so the header takes 3 bytes.
      hdr = 1 + (256 - b);
      n = 0;
      for (size_t k = 1; k < hdr; ++k) n = (n << 8) | static_cast<uint8_t>(gob[i + k]);
    }
    // The prefix stays with its message, so the sizes add up to the whole stream and running sums
    // of them are valid cut positions.
    out.push_back(gob.substr(i, hdr + n));
    i += hdr + n;
  }
  return out;
}

struct StreamCase {
  const char* fixture;
  int values;
  std::function<std::string(const std::string&)> decode;  // first error, "" if none
};

std::vector<StreamCase> StreamCases() {
  // The argument serves only to carry a type. The returned lambda fixes T, so decoders for
  // different records fit the same std::function field.
  auto as = [](auto tag) {
    using T = decltype(tag);
    return [](const std::string& data) { return FirstError<T>(data); };
  };
  return {
      {"streams/InstanceState.repeated.gob", 3, as(records::InstanceState{})},
      {"streams/interface-top.gob", 3, as(base::Value{})},
      {"streams/ResourceConfig.interface-defs.gob", 2, as(records::ResourceConfig{})},
      {"values/ResourceConfig.nested.gob", 1, as(records::ResourceConfig{})},
      {"values/InstanceDiff.rich.gob", 1, as(records::InstanceDiff{})},
      {"values/InstanceState.meta-deep.gob", 1, as(records::InstanceState{})},
  };
}

TEST(GobHostile, EveryTruncationIsAnErrorOrACleanEarlierEnd) {
  for (const StreamCase& c : StreamCases()) {
    const std::string gob = test::ReadFile(test::FixtureDir() + "/" + c.fixture);
    // The intact fixture must decode cleanly first; otherwise an error after a cut would prove
    // nothing.
    ASSERT_EQ(c.decode(gob), "") << c.fixture;
    // Cut at message boundaries the stream just ends early; anywhere else
    // the cut is an error.
    std::vector<size_t> boundaries;
    size_t at = 0;
    // Stores running end offsets: messages of 10 and 20 bytes give 10 and 30.
    for (const std::string& m : Messages(gob)) boundaries.push_back(at += m.size());
    for (size_t n = 1; n < gob.size(); ++n) {
      std::string err = c.decode(gob.substr(0, n));
      bool boundary = std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end();
      // Nothing is asserted at a boundary, since both outcomes are legitimate there: a cut after a
      // complete value ends cleanly, while one after definitions alone is an unexpected EOF.
      if (!boundary) {
        EXPECT_NE(err, "") << c.fixture << " cut at " << n;
      }
    }
  }
}

TEST(GobHostile, MutatedStreamsNeverCrash) {
  // The fixed seed and plain remainders, instead of library distributions, make the edits
  // repeatable. All fixtures share the generator, so adding or reordering cases changes the edits
  // for those that follow.
  std::mt19937 rng(20240601);
  int errors = 0;
  for (const StreamCase& c : StreamCases()) {
    const std::string gob = test::ReadFile(test::FixtureDir() + "/" + c.fixture);
    for (int round = 0; round < 20000; ++round) {
      std::string m = gob;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        size_t pos = rng() % m.size();
        switch (rng() % 4) {
          case 0:
            m[pos] = static_cast<char>(rng());
            break;
          case 1:
            // Bytes 0xf8 to 0xff are the prefixes announcing 8 down to 1 following bytes, so this
            // makes huge lengths, counts and ids likely.
            m[pos] = static_cast<char>(0xf8 + rng() % 8);
            break;  // long integers
          case 2:
            m.erase(pos, 1 + rng() % 8);
            break;
          default:
            m.insert(pos, 1, static_cast<char>(rng()));
            break;
        }
        // An erase can remove everything, and the next edit would then take a remainder by zero
        // when picking its position.
        if (m.empty()) m = "x";
      }
      // An edited stream may still be valid, for example when only text inside a string changed,
      // so errors are counted rather than required each time.
      errors += c.decode(m) != "";
    }
  }
  // Fails if the edits never reach the decoder's checks, which would leave the loop testing
  // nothing.
  EXPECT_GT(errors, 0);
}

}  // namespace
}  // namespace rpc

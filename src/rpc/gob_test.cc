// The gob layer in process: scalar encodings, the decoder's matching and
// conversion rules, the encoder's per-stream state, and decoding from a
// byte stream that arrives in small pieces.
#include "rpc/gob.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "records/records.h"
#include "rpc/rpc_testing.h"

namespace rpc {
namespace {

// Two lower-case digits per byte with a blank between bytes, so 0x0a 0xff gives "0a ff" and no
// bytes give an empty text. The loop variable must be unsigned: a signed 0xff would shift to a
// negative index into kDigits.
std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Each call starts a fresh Encoder, so the result is a complete stream with any type definitions
// ahead of the value. A failed encode is recorded against the test but does not stop it, and the
// caller still gets the string.
template <class T>
std::string EncodeOne(const T& v, const GobOptions& options = {}) {
  Encoder enc(options);
  std::string out;
  base::Status st = enc.Encode(v, &out);
  EXPECT_TRUE(st.ok()) << st.message();
  return out;
}

// Decodes just the first value of the stream and hands back the status unchecked, because many
// callers compare its message. The data outlives the decoder, which exists only during the call.
template <class T>
base::Status DecodeOne(const std::string& data, T* v) {
  Decoder dec(data);
  return dec.Decode(v);
}

// The expected bytes are fixed text, and each one is also decoded, so an error made alike in both
// directions still shows. In "05 06 00 fe 02 58", 5 bytes follow, 06 is the type id, 00 the delta,
// and fe is 256 - 2, so two big-endian bytes follow: 0x0258 = 600. Values below 128 are their own
// single byte.
TEST(GobScalars, EncodeAsTheHostsLibraryDoes) {
  // Top-level singletons: length, type id, field delta 0, the value.
  struct {
    uint64_t v;
    const char* hex;
  } uints[] = {
      {0, "03 06 00 00"},
      {127, "03 06 00 7f"},
      {128, "04 06 00 ff 80"},
      {255, "04 06 00 ff ff"},
      {600, "05 06 00 fe 02 58"},
      {std::numeric_limits<uint64_t>::max(), "0b 06 00 f8 ff ff ff ff ff ff ff ff"},
  };
  for (const auto& c : uints) {
    std::string gob = EncodeOne(c.v);
    EXPECT_EQ(Hex(gob), c.hex) << c.v;
    // Starts at a value other than zero, so a decoder that leaves its target alone fails the zero
    // case.
    uint64_t back = 1;
    ASSERT_TRUE(DecodeOne(gob, &back).ok());
    EXPECT_EQ(back, c.v);
  }
  // The sign goes in the lowest bit: x is sent as 2x, a negative x as 2(-x - 1) + 1. So 65 becomes
  // 130 (ff 82), -65 becomes 129 (ff 81), and the smallest int64 fills all eight bytes without
  // overflowing.
  struct {
    int64_t v;
    const char* hex;
  } ints[] = {
      {0, "03 04 00 00"},
      {-1, "03 04 00 01"},
      {1, "03 04 00 02"},
      {65, "04 04 00 ff 82"},
      {-65, "04 04 00 ff 81"},
      {300, "05 04 00 fe 02 58"},
      {-129, "05 04 00 fe 01 01"},
      {std::numeric_limits<int64_t>::min(), "0b 04 00 f8 ff ff ff ff ff ff ff ff"},
  };
  for (const auto& c : ints) {
    std::string gob = EncodeOne(c.v);
    EXPECT_EQ(Hex(gob), c.hex) << c.v;
    int64_t back = 1;
    ASSERT_TRUE(DecodeOne(gob, &back).ok());
    EXPECT_EQ(back, c.v);
  }
  // A double's eight bytes are reversed and then sent as an unsigned number, which makes round
  // values short. 1.5 is 3ff8000000000000, reversed it is f83f, hence fe f8 3f; 0.1 has no zero
  // bytes to drop and needs all eight.
  struct {
    double v;
    const char* hex;
  } floats[] = {
      {0, "03 08 00 00"},
      {1.5, "05 08 00 fe f8 3f"},
      {-2.5, "05 08 00 fe 04 c0"},
      {0.1, "0b 08 00 f8 9a 99 99 99 99 99 b9 3f"},
  };
  for (const auto& c : floats) {
    std::string gob = EncodeOne(c.v);
    EXPECT_EQ(Hex(gob), c.hex) << c.v;
    double back = 1;
    ASSERT_TRUE(DecodeOne(gob, &back).ok());
    EXPECT_EQ(back, c.v);
  }
  EXPECT_EQ(Hex(EncodeOne(true)), "03 02 00 01");
  EXPECT_EQ(Hex(EncodeOne(std::string("provider"))), "0b 0c 00 08 70 72 6f 76 69 64 65 72");
  EXPECT_EQ(Hex(EncodeOne(std::string())), "03 0c 00 00");
  // The same type id as for uint64_t above: the width of an integer is not sent, so range checks
  // are left to the receiver.
  EXPECT_EQ(Hex(EncodeOne(uint32_t{1})), "03 06 00 01");
  EXPECT_EQ(Hex(EncodeOne(base::Value())), "03 10 00 00");  // new(interface{})
  // Two messages. The first, 10 bytes long, defines a type: ff 81 is -65, the negated id. The
  // second, 3 bytes long, is the value: ff 82 is id 65 and 00 ends a struct without fields.
  EXPECT_EQ(Hex(EncodeOne(Empty{})), "0a ff 81 03 01 02 ff 82 00 00 00 03 ff 82 00");
}

// A record the tests send, and records that receive it.
struct Wide {
  // This name travels in the definition and comes back in decoding errors such as "received field
  // Wide.Count".
  static constexpr std::string_view kTypeName = "Wide";
  std::string Name;
  int64_t Count = 0;
  base::Value Extra;
  std::optional<base::ValueMap> Map;
  std::vector<std::shared_ptr<records::InstanceState>> States;
  uint64_t Big = 0;
  bool Flag = false;
  // Hands each member to the visitor under its wire name. Self is a template parameter so that the
  // same list serves a const record being encoded and a mutable one being decoded.
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Name", self.Name);
    v("Count", self.Count);
    v("Extra", self.Extra);
    v("Map", self.Map);
    v("States", self.States);
    v("Big", self.Big);
    v("Flag", self.Flag);
  }
};

// Two of Wide's fields, declared in another order.
struct Narrow {
  static constexpr std::string_view kTypeName = "Narrow";
  bool Flag = false;
  std::string Name;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Flag", self.Flag);
    v("Name", self.Name);
  }
};

// Wide's Count and Big under the same names but in narrower types, so that values which fit the
// sender can be out of range here.
struct SmallInts {
  static constexpr std::string_view kTypeName = "SmallInts";
  int8_t Count = 0;
  uint32_t Big = 0;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Count", self.Count);
    v("Big", self.Big);
  }
};

// Shares the name Count with Wide but not its kind, which must be refused rather than converted.
struct CountAsText {
  static constexpr std::string_view kTypeName = "CountAsText";
  std::string Count;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Count", self.Count);
  }
};

// Has no field name in common with Wide, so decoding a Wide into it fails as a whole.
struct Unrelated {
  static constexpr std::string_view kTypeName = "Unrelated";
  std::string Other;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Other", self.Other);
  }
};

// Every field is set to something other than its zero, so every one of them appears in the stream
// and a receiver with fewer fields has to skip each kind.
Wide RichWide() {
  Wide w;
  w.Name = "n";
  w.Count = 100;
  // A container inside an interface that needs a definition on the spot,
  // nested in another one: the value is cut into several pieces.
  w.Extra = base::Value(base::ValueList{
      base::Value(base::MapList{base::ValueMap{{"k", base::Value(base::StringMap{{"a", "b"}})}}}),
      base::Value(), base::Value::Float(0.5, base::NumTag::kFloat32)});
  w.Map = base::ValueMap{{"x", base::Value(base::ValueList{base::Value(1)})}};
  auto s = std::make_shared<records::InstanceState>();
  s->ID = "i";
  s->Meta = base::ValueMap{{"m", base::Value(true)}};
  // The same object twice: it is written out in full each time, and the decoded list has two
  // complete records.
  w.States = {s, s};
  w.Big = 1;
  w.Flag = true;
  return w;
}

// Name is Wide's first field and Flag its last. Narrow gets Flag right only if the decoder steps
// over exactly the bytes of everything between them, including the nested Extra and States.
TEST(GobDecode, MatchesFieldsByNameAndSkipsTheRest) {
  std::string gob = EncodeOne(RichWide());
  Narrow n;
  base::Status st = DecodeOne(gob, &n);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(n.Name, "n");
  EXPECT_TRUE(n.Flag);

  Wide back;
  ASSERT_TRUE(DecodeOne(gob, &back).ok());
  ASSERT_EQ(back.States.size(), 2u);
  EXPECT_EQ(back.States[1]->ID, "i");
  EXPECT_TRUE(back.Extra.Equal(RichWide().Extra));
  EXPECT_TRUE(back.Map->at("x").Equal(base::Value(base::ValueList{base::Value(1)})));
}

// Covers two sorts of refusal: values that do not fit the receiving integer, and types that cannot
// match whatever the value is.
TEST(GobDecode, ChecksKindsAndRangesAsTheHostsLibraryDoes) {
  Wide w = RichWide();
  struct Case {
    const char* what;
    int64_t count;
    uint64_t big;
    std::string error;  // "" = decodes
  } cases[] = {
      {"in range", -128, 4294967295u, ""},
      {"int8 overflow", 128, 0, "value for \"Count\" out of range"},
      {"int8 underflow", -129, 0, "value for \"Count\" out of range"},
      {"uint32 overflow", 0, 4294967296u, "value for \"Big\" out of range"},
  };
  for (const Case& c : cases) {
    // Only Count and Big change from case to case, and at most one of them is out of range, so the
    // message must name that one. An int8 takes -128 to 127, and a uint32_t ends at 4294967295.
    w.Count = c.count;
    w.Big = c.big;
    SmallInts s;
    base::Status st = DecodeOne(EncodeOne(w), &s);
    // A successful status has an empty message, so this one comparison covers both outcomes.
    EXPECT_EQ(st.message(), c.error) << c.what;
    if (c.error.empty()) {
      EXPECT_EQ(s.Count, c.count);
      EXPECT_EQ(s.Big, c.big);
    }
  }
  // The last case left Count at 0, and zero fields are not sent. The refusal therefore has to come
  // from comparing the type definition with the local field, not from reading a value.
  CountAsText text;
  EXPECT_EQ(DecodeOne(EncodeOne(w), &text).message(),
            "gob: wrong type (string) for received field Wide.Count");
  Unrelated u;
  EXPECT_EQ(DecodeOne(EncodeOne(w), &u).message(),
            "gob: type mismatch: no fields matched compiling decoder for Unrelated");
  std::string s;
  EXPECT_EQ(DecodeOne(EncodeOne(w), &s).message(),
            "gob: decoding into local type *string, received remote type Wide");
  Narrow n;
  EXPECT_EQ(DecodeOne(EncodeOne(std::string("x")), &n).message(),
            "gob: type mismatch in decoder: want struct type records.Narrow; got non-struct");
  base::Value v;
  EXPECT_EQ(DecodeOne(EncodeOne(std::string("x")), &v).message(),
            "gob: local interface type *interface {} can only be decoded from remote interface "
            "type; received concrete type string");
  // A field-less struct takes any struct, as the reply after an error does.
  Empty e;
  EXPECT_TRUE(DecodeOne(EncodeOne(w), &e).ok());
}

// All four values share one encoder, so Wide's definition is sent only with the first. The decoder
// must keep that definition although it refuses the value, or the next two could not be read.
TEST(GobDecode, GoesOnWithTheNextValueAfterAValueError) {
  Encoder enc;
  std::string gob;
  Wide in_range = RichWide();
  Wide out_of_range = RichWide();
  out_of_range.Extra = base::Value();  // one message: the rest is dropped with it
  out_of_range.Count = 1000;
  ASSERT_TRUE(enc.Encode(RichWide(), &gob).ok());  // refused for its type, in several pieces
  ASSERT_TRUE(enc.Encode(out_of_range, &gob).ok());
  ASSERT_TRUE(enc.Encode(in_range, &gob).ok());
  ASSERT_TRUE(enc.Encode(std::string("after"), &gob).ok());
  Decoder dec(gob);
  Unrelated u;
  EXPECT_FALSE(dec.Decode(&u).ok());
  SmallInts small;
  // Count is 1000, beyond int8. The next call reuses the same record and must start exactly at the
  // following value, whose Count of 100 fits.
  EXPECT_EQ(dec.Decode(&small).message(), "value for \"Count\" out of range");
  EXPECT_EQ(dec.Decode(&small).message(), "");
  std::string s;
  ASSERT_TRUE(dec.Decode(&s).ok());
  EXPECT_EQ(s, "after");
  EXPECT_TRUE(IsEndOfStream(dec.Decode(&s)));
  EXPECT_TRUE(IsEndOfStream(dec.Decode(&s)));  // and it stays at the end
}

// Integers sit at a limit of their type where there is one to test, so a tag that is lost or a
// value that is narrowed changes the result.
TEST(GobValue, EveryNumberTagAndContainerRoundTrips) {
  using base::NumTag;
  base::ValueList all = {
      base::Value("s"),
      base::Value(true),
      base::Value::Integer(-5, NumTag::kInt),
      base::Value::Integer(-128, NumTag::kInt8),
      base::Value::Integer(-32768, NumTag::kInt16),
      base::Value::Integer(-2147483648LL, NumTag::kInt32),
      base::Value::Integer(std::numeric_limits<int64_t>::min(), NumTag::kInt64),
      base::Value::Unsigned(std::numeric_limits<uint64_t>::max(), NumTag::kUint),
      base::Value::Unsigned(255, NumTag::kUint8),
      base::Value::Unsigned(65535, NumTag::kUint16),
      base::Value::Unsigned(4294967295u, NumTag::kUint32),
      base::Value::Unsigned(std::numeric_limits<uint64_t>::max(), NumTag::kUint64),
      base::Value::Unsigned(7, NumTag::kUintptr),
      base::Value::Float(-0.0),
      base::Value::Float(std::numeric_limits<double>::infinity()),
      base::Value::Float(1.25, NumTag::kFloat32),
      base::Value(base::StringMap{}),
      base::Value(base::ValueMap{}),
      base::Value(base::MapList{}),
      base::Value(base::ValueList{}),
      base::Value(),
  };
  // The same list sits at two depths, once directly in the map and once inside another list, so
  // the containers in it are met again after their types have already been defined.
  base::Value v(base::ValueMap{{"all", base::Value(all)},
                               {"nested", base::Value(base::ValueList{base::Value(all)})}});
  base::Value back;
  ASSERT_TRUE(DecodeOne(EncodeOne(v), &back).ok());
  EXPECT_TRUE(back.Equal(v));
  // NaN compares unequal to itself, so check its bits survive.
  base::Value nan = base::Value::Float(std::bit_cast<double>(uint64_t{0x7ff8000000000001}));
  ASSERT_TRUE(DecodeOne(EncodeOne(nan), &back).ok());
  // The lowest bit of this NaN is set on purpose: replacing it by the usual quiet NaN,
  // 0x7ff8000000000000, would fail here.
  EXPECT_EQ(std::bit_cast<uint64_t>(back.AsFloat()), 0x7ff8000000000001u);
}

// An extension value that the encoder has no registered type for, used to make encoding fail.
class SetLike : public base::ValueExtension {
 public:
  std::unique_ptr<base::ValueExtension> Clone() const override {
    return std::make_unique<SetLike>();
  }
  bool Equal(const base::ValueExtension&) const override { return true; }
  // The encoder's refusal quotes this text, so the expected message below depends on it.
  std::string TypeName() const override { return "*schema.Set"; }
  std::string GoString() const override { return "set"; }
};

TEST(GobEncode, SendsDefinitionsOncePerStreamAndRollsBackFailures) {
  Encoder enc;
  std::string first, second;
  records::InstanceState s;
  s.ID = "a";
  ASSERT_TRUE(enc.Encode(s, &first).ok());
  ASSERT_TRUE(enc.Encode(s, &second).ok());
  EXPECT_TRUE(first.size() > second.size());
  // The first output is definitions followed by the value message, and the second must equal its
  // tail byte for byte.
  EXPECT_EQ(first.substr(first.size() - second.size()), second);  // the value message alone

  // A failing unit appends nothing and leaves no definition marked sent.
  Encoder fresh;
  // Not empty, so the checks below can tell a proper rollback from an output that was cleared
  // altogether.
  std::string out = "prefix";
  Wide bad = RichWide();
  // The null comes last in States, after a good part of the record has been encoded, so there is
  // something to undo.
  bad.States.push_back(nullptr);
  // The header and the record form one unit: when the record fails, the header that was encoded
  // well is withdrawn too.
  EXPECT_EQ(fresh.EncodeAll(&out, std::string("header"), bad).message(),
            "gob: encodeArray: nil element");
  EXPECT_EQ(out, "prefix");
  records::InstanceDiff diff;
  diff.Attributes = records::AttrDiffMap{{"k", nullptr}};
  EXPECT_EQ(fresh.Encode(diff, &out).message(), "gob: encodeReflectValue: nil element");
  base::Value set{std::unique_ptr<base::ValueExtension>(new SetLike)};
  EXPECT_EQ(fresh.Encode(set, &out).message(),
            "gob: type not registered for interface: *schema.Set");
  EXPECT_EQ(out, "prefix");
  // Uses the encoder that has just failed three times. Had the first failure left Wide marked as
  // sent, this output would lack its definition, and the new decoder below, which starts behind
  // the six bytes of "prefix", could not read it.
  ASSERT_TRUE(fresh.Encode(RichWide(), &out).ok());
  Wide back;
  ASSERT_TRUE(DecodeOne(out.substr(6), &back).ok());
  EXPECT_EQ(back.Name, "n");
}

TEST(GobEncode, LeavesOutZeroFieldsButSendsEmptyMapsAndStructs) {
  records::InstanceState zero;
  records::InstanceState empty_maps;
  // Present but without entries, which differs from the absent map in zero.
  empty_maps.Attributes.emplace();
  // Deltas count from -1, so a first delta of 3 reaches field 2 and one of 2 reaches field 1. The
  // final two zero bytes close Ephemeral and then the record itself.
  std::string a = EncodeOne(zero), b = EncodeOne(empty_maps);
  // The value message is the last one: id, Ephemeral (delta 3: field 2), end.
  EXPECT_EQ(Hex(a.substr(a.size() - 6)), "05 ff 82 03 00 00");
  // Attributes (delta 2) with count 0, then Ephemeral (delta 1).
  EXPECT_EQ(Hex(b.substr(b.size() - 8)), "07 ff 82 02 00 01 00 00");
  // The difference must survive decoding: a map that was not sent stays absent, and one sent with
  // count 0 is present and empty.
  records::InstanceState z, e;
  ASSERT_TRUE(DecodeOne(a, &z).ok());
  ASSERT_TRUE(DecodeOne(b, &e).ok());
  EXPECT_FALSE(z.Attributes.has_value());
  ASSERT_TRUE(e.Attributes.has_value());
  EXPECT_TRUE(e.Attributes->empty());
}

// A stream that hands out at most `step` bytes per read.
class TrickleConn : public base::Conn {
 public:
  TrickleConn(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  // Once the data is used up, k is 0, and a read of 0 bytes is what the decoder takes as the end
  // of the stream.
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  base::Status Write(const char*, size_t) override { return base::Status::OK(); }
  base::Status Close() override { return base::Status::OK(); }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t step_;
};

// Steps of 1 and 3 split numbers and texts between reads, while the largest lets a read return as
// much as was asked for, up to 1 MiB. The calls must follow the order of the values in the
// fixture.
TEST(GobDecode, ReadsAStreamThatArrivesInPieces) {
  const std::string gob = test::ReadFile(test::FixtureDir() + "/streams/mixed.gob");
  for (size_t step : {size_t{1}, size_t{3}, size_t{1} << 20}) {
    // Declared before the decoder, which keeps reading through this pointer and so must be
    // destroyed first.
    TrickleConn conn(gob, step);
    Decoder dec(&conn);
    records::InstanceInfo info;
    records::InstanceState state;
    records::InstanceDiff diff;
    records::ResourceConfig config;
    ASSERT_TRUE(dec.Decode(&info).ok()) << step;
    ASSERT_TRUE(dec.Decode(&state).ok());
    ASSERT_TRUE(dec.Decode(&diff).ok());
    ASSERT_TRUE(dec.Decode(&config).ok());
    ASSERT_TRUE(dec.Decode(&state).ok());
    EXPECT_TRUE(IsEndOfStream(dec.Decode(&state)));
    EXPECT_EQ(info.Type, "ostrelo_space");
  }
}

// Large texts are appended to the output instead of copied into grown
// room, and the length prefixes around them are widened beforehand; the
// bytes must be those of the plain path, and they must decode back, also
// from a stream (where a huge text is read into its own room).
TEST(GobEncode, LargeTextsGiveTheSameBytes) {
  const size_t kMiB = size_t{1} << 20;
  auto text = [](size_t n, char c) { return std::string(n, c); };
  struct Case {
    const char* name;
    records::ResourceConfig config;
  };
  auto config = [](base::ValueMap m) {
    records::ResourceConfig c;
    c.Config = std::move(m);
    c.ComputedKeys = {"after"};  // a field behind the map
    return c;
  };
  // A length below 2^24 takes at most three bytes behind its count byte. 10 MiB is 10485760 and
  // fits, but two such texts come to 20971520 and need a fourth byte.
  Case cases[] = {
      {"one text at the threshold", config({{"a", text(kMiB, 'a')}})},
      {"huge texts with small ones around",
       config({{"a", "x"}, {"b", text(5 * kMiB, 'b')}, {"c", 7}, {"d", text(5 * kMiB, 'd')}})},
      // The second text takes the message past 16 MiB: its prefix widens
      // again, moving the first text.
      {"prefix widens twice", config({{"a", text(10 * kMiB, 'a')}, {"b", text(10 * kMiB, 'b')}})},
      {"inside a list and a text map",
       config({{"l", base::ValueList{"s", text(2 * kMiB, 'l')}},
               {"m", base::StringMap{{"k", text(2 * kMiB, 'm')}}},
               {"n", base::MapList{base::ValueMap{{"k", text(3 * kMiB, 'n')}}}}})},
  };
  GobOptions plain;
  // No text can reach this threshold, so this encoder takes the plain path for every one and
  // provides the reference bytes.
  plain.large_text = std::numeric_limits<size_t>::max();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Two values on one stream: the second needs no type definitions.
    std::string fast, slow;
    Encoder fast_enc, slow_enc(plain);
    ASSERT_TRUE(fast_enc.EncodeAll(&fast, tc.config, tc.config).ok());
    ASSERT_TRUE(slow_enc.EncodeAll(&slow, tc.config, tc.config).ok());
    ASSERT_EQ(fast.size(), slow.size());
    // Compared as a bool, so that a mismatch does not print many megabytes of text.
    EXPECT_TRUE(fast == slow);
    // 64 KiB per read: a text of 5 MiB takes at least 80 reads to arrive.
    TrickleConn conn(fast, size_t{1} << 16);
    Decoder dec(&conn);
    for (int i = 0; i < 2; ++i) {
      // A new record each time, so nothing left from the first value can make the second one look
      // right.
      records::ResourceConfig back;
      ASSERT_TRUE(dec.Decode(&back).ok());
      EXPECT_TRUE(back.Equal(tc.config));
    }
  }
}

}  // namespace
}  // namespace rpc

// The engine's answers over many generated cases, against a stored table.
//
// Each case is a random schema map (every value type, lists, sets and maps
// of primitives and of nested blocks, optional, required, computed and
// force-new fields, defaults, state and suppress functions, sets with their
// own hash functions that collide), a random configuration (with values not
// yet known), and a random prior state (written from a related value, then
// damaged now and then). The case runs validation, the diff, the reads a
// resource function makes during apply, and the assembly of the new state;
// everything they give (flat keys and values, diff entries and flags, set
// codes, errors and warnings, in order) is rendered as text and hashed.
//
// The table (testdata/engine_table.bin) holds one 64-bit hash per case and
// the zlib-compressed text of the first cases, so that a mismatch there
// shows the full difference. It was made by the engine before its read path
// was reworked for speed: a mismatch is a change of the plugin's answers.
// VD_ENGINE_TABLE_CASES limits the number of cases (a sanitizer build runs
// fewer by default); VD_ENGINE_TABLE_WRITE=1 writes the table anew, which is
// only right when the answers are meant to change.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "toolkit/schema/diff.h"
#include "toolkit/schema/field_writer.h"
#include "toolkit/schema/hashcode.h"
#include "toolkit/schema/resource.h"
#include "toolkit/schema/resource_data.h"
#include "toolkit/schema/serialize.h"
#include "toolkit/schema/set.h"
#include "toolkit/schema/validate.h"

namespace schema {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDefaultCases = 2000;
#else
constexpr int kDefaultCases = 20000;
#endif
// The table's size; a run may check fewer.
constexpr int kTableCases = 20000;
// Cases whose whole text is stored beside the hashes.
constexpr int kTextCases = 300;

using SchemaPtr = std::shared_ptr<const Schema>;

// Draws of one case; the standard engine gives the same numbers everywhere,
// and every draw goes through Below so that no distribution's
// implementation choices enter the cases.
class Draw {
 public:
  explicit Draw(uint64_t seed) : rng_(seed) {}
  uint64_t Below(uint64_t n) { return rng_() % n; }
  bool Chance(int percent) { return Below(100) < static_cast<uint64_t>(percent); }
  template <class T>
  const T& Pick(const std::vector<T>& v) {
    return v[Below(v.size())];
  }

 private:
  std::mt19937_64 rng_;
};

const std::vector<std::string> kNames = {"a", "b", "c", "name", "port", "rule", "tags", "x_y"};
const std::vector<std::string> kTexts = {"", "x", "y", "tcp", "A", "a.b", "0", "1", "true", "-7"};

// A string state function and suppress rule with visible effects.
std::string Lowered(const base::Value& v) {
  std::string s = v.is_string() ? v.AsString() : v.GoString();
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s + "!";
}

bool SuppressOddSum(const std::string& key, const std::string& o, const std::string& n,
                    ResourceData*) {
  return (key.size() + o.size() + n.size()) % 3 == 0;
}

// Codes from the debug form folded into few values, so elements collide.
int64_t FoldedCode(const base::Value& v) { return HashCode(v.GoString()) % 5 - 2; }

ValueType PrimitiveType(Draw& d) {
  static const std::vector<ValueType> types = {kTypeBool, kTypeInt, kTypeFloat, kTypeString};
  return d.Pick(types);
}

SchemaPtr MakeSchema(Draw& d, int depth, bool in_set);

std::shared_ptr<const Resource> MakeBlock(Draw& d, int depth, bool in_set) {
  auto r = std::make_shared<Resource>();
  const uint64_t n = 1 + d.Below(3);
  for (uint64_t i = 0; i < n; ++i) r->schema[d.Pick(kNames)] = MakeSchema(d, depth - 1, in_set);
  return r;
}

base::Value PrimitiveDefault(Draw& d, ValueType t) {
  switch (t) {
    case kTypeBool:
      return d.Chance(50) ? base::Value(true) : base::Value("false");
    case kTypeInt:
      return d.Chance(50) ? base::Value(static_cast<int>(d.Below(9))) : base::Value("12");
    case kTypeFloat:
      return base::Value(0.5 * static_cast<double>(d.Below(5)));
    default:
      return base::Value(d.Pick(kTexts));
  }
}

void SetPresence(Draw& d, Schema& s, bool in_set) {
  switch (d.Below(4)) {
    case 0:
      s.required = true;
      break;
    case 1:
      s.optional = true;
      s.computed = !in_set && d.Chance(50);
      break;
    case 2:
      s.computed = !in_set;
      s.optional = in_set;
      break;
    default:
      s.optional = true;
  }
  s.force_new = d.Chance(25);
  s.sensitive = d.Chance(10);
}

SchemaPtr MakeSchema(Draw& d, int depth, bool in_set) {
  Schema s;
  const uint64_t kind = depth > 0 ? d.Below(10) : d.Below(5);
  SetPresence(d, s, in_set);
  if (kind < 5) {
    s.type = kind == 4 ? kTypeString : PrimitiveType(d);
    if (!s.required && d.Chance(20)) {
      if (d.Chance(85)) {
        s.default_value = PrimitiveDefault(d, s.type);
      } else {
        s.default_func = []() -> base::Result<base::Value> {
          return base::Status::Error("no default here");
        };
      }
    }
    if (s.type == kTypeString && d.Chance(10)) s.state_func = Lowered;
    if (d.Chance(5)) s.diff_suppress_func = SuppressOddSum;
    return std::make_shared<const Schema>(std::move(s));
  }
  if (kind == 5 || kind == 6) {
    s.type = kTypeList;
    if (d.Chance(50)) {
      s.elem = MakeBlock(d, depth, in_set);
    } else {
      s.elem = std::make_shared<const Schema>(Schema{.type = PrimitiveType(d)});
      s.promote_single = d.Chance(15);
    }
    if (d.Chance(20)) s.max_items = 1 + static_cast<int>(d.Below(3));
  } else if (kind == 7 || kind == 8) {
    s.type = kTypeSet;
    if (d.Chance(60)) {
      s.elem = MakeBlock(d, depth, true);
    } else {
      s.elem = std::make_shared<const Schema>(Schema{.type = PrimitiveType(d)});
    }
    if (d.Chance(25)) s.set = FoldedCode;
  } else {
    s.type = kTypeMap;
    if (d.Chance(60)) s.elem = PrimitiveType(d);
  }
  if (d.Chance(5)) s.diff_suppress_func = SuppressOddSum;
  return std::make_shared<const Schema>(std::move(s));
}

// A configured value for `s`; `unknown` allows values not known yet.
base::Value MakeValue(Draw& d, const Schema& s, bool unknown, int* unknowns);

base::Value UnknownOr(Draw& d, bool unknown, int* unknowns, base::Value v) {
  if (unknown && d.Chance(6)) {
    ++*unknowns;
    return base::Value(std::string(records::kUnknownValue));
  }
  return v;
}

base::Value MakePrimitive(Draw& d, ValueType t) {
  switch (t) {
    case kTypeBool:
      switch (d.Below(4)) {
        case 0:
          return base::Value("true");
        case 1:
          return base::Value("0");
        default:
          return base::Value(d.Chance(50));
      }
    case kTypeInt:
      switch (d.Below(6)) {
        case 0:
          return base::Value("42");
        case 1:
          return base::Value("nope");
        case 2:
          return base::Value(2.0);
        default:
          return base::Value(static_cast<int>(d.Below(7)) - 2);
      }
    case kTypeFloat:
      return d.Chance(20) ? base::Value(static_cast<int>(d.Below(4)))
                          : base::Value(0.25 * static_cast<double>(d.Below(9)));
    default:
      return d.Chance(10) ? base::Value(static_cast<int>(d.Below(3))) : base::Value(d.Pick(kTexts));
  }
}

base::ValueMap MakeRecord(Draw& d, const SchemaMap& fields, bool unknown, int* unknowns,
                          int presence) {
  base::ValueMap m;
  for (const auto& [name, s] : fields) {
    if (s->required ? d.Chance(95) : d.Chance(presence)) {
      m.emplace(name, MakeValue(d, *s, unknown, unknowns));
    }
  }
  if (d.Chance(3)) m.emplace("stray", base::Value("z"));
  return m;
}

base::Value MakeValue(Draw& d, const Schema& s, bool unknown, int* unknowns) {
  switch (s.type) {
    case kTypeList:
    case kTypeSet: {
      if (s.promote_single && d.Chance(30)) return MakePrimitive(d, s.ElemSchema()->type);
      const uint64_t n = d.Below(5);
      if (const Resource* block = s.ElemResource()) {
        if (d.Chance(30)) {
          base::MapList l;
          for (uint64_t i = 0; i < n; ++i) l.push_back(MakeRecord(d, block->schema, false, unknowns, 70));
          return base::Value(std::move(l));
        }
        base::ValueList l;
        for (uint64_t i = 0; i < n; ++i) {
          l.push_back(UnknownOr(d, unknown, unknowns,
                                base::Value(MakeRecord(d, block->schema, unknown, unknowns, 70))));
        }
        return UnknownOr(d, unknown, unknowns, base::Value(std::move(l)));
      }
      base::ValueList l;
      for (uint64_t i = 0; i < n; ++i) {
        l.push_back(UnknownOr(d, unknown, unknowns, MakePrimitive(d, s.ElemSchema()->type)));
      }
      return UnknownOr(d, unknown, unknowns, base::Value(std::move(l)));
    }
    case kTypeMap: {
      if (d.Chance(3)) return base::Value(7);
      const ValueType* t = s.ElemValueType();
      base::ValueMap m;
      const uint64_t n = d.Below(4);
      for (uint64_t i = 0; i < n; ++i) {
        m[d.Pick(kNames)] =
            UnknownOr(d, unknown, unknowns, MakePrimitive(d, t != nullptr ? *t : kTypeString));
      }
      if (d.Chance(10)) return base::Value(base::StringMap{{"k", "v"}, {"a.b", "1"}});
      return UnknownOr(d, unknown, unknowns, base::Value(std::move(m)));
    }
    default:
      return UnknownOr(d, unknown, unknowns, MakePrimitive(d, s.type));
  }
}

// The raw configuration: every unknown value replaced by the interpolation
// it came from.
base::Value Interpolated(const base::Value& v) {
  if (v.is_string() && v.AsString() == records::kUnknownValue) return base::Value("${var.v}");
  if (v.is_list()) {
    base::ValueList l;
    for (const base::Value& e : v.AsList()) l.push_back(Interpolated(e));
    return base::Value(std::move(l));
  }
  if (v.is_map()) {
    base::ValueMap m;
    for (const auto& [k, e] : v.AsMap()) m.emplace(k, Interpolated(e));
    return base::Value(std::move(m));
  }
  return v;
}

// A prior value written to flat keys by the writer, then damaged now and
// then: a key dropped, a stray key, a text that does not parse.
std::unique_ptr<records::InstanceState> MakeState(Draw& d, const SchemaMap& m,
                                                  const base::ValueMap& configured) {
  auto state = std::make_unique<records::InstanceState>();
  state->ID = d.Chance(90) ? "id-1" : "";
  state->Tainted = d.Chance(5);
  int unused = 0;
  base::ValueMap prior;
  for (const auto& [name, s] : m) {
    auto it = configured.find(name);
    const bool same = it != configured.end() && d.Chance(60);
    if (same) {
      prior.emplace(name, it->second);
    } else if (d.Chance(60)) {
      prior.emplace(name, MakeValue(d, *s, false, &unused));
    }
  }
  base::StringMap attrs;
  for (auto& [name, v] : prior) {
    MapFieldWriter w(&m);
    if (w.WriteField({name}, v).ok()) attrs.merge(w.Map());
  }
  if (!attrs.empty() && d.Chance(10)) {
    auto it = attrs.begin();
    std::advance(it, static_cast<ptrdiff_t>(d.Below(attrs.size())));
    switch (d.Below(4)) {
      case 0:
        attrs.erase(it);
        break;
      case 1:
        it->second = "q";
        break;
      case 2:
        attrs[it->first + ".zz"] = "1";
        break;
      default:
        it->second = "";
    }
  }
  attrs["id"] = state->ID;
  state->Attributes = std::move(attrs);
  return state;
}

// The text of everything the engine gives for one case.
class Out {
 public:
  void Line(std::string_view s) {
    text_.append(s);
    text_ += '\n';
  }
  void Diff(const records::InstanceDiff* diff) {
    if (diff == nullptr) return Line("diff <nil>");
    Line(base::Format("diff tainted=%v destroy=%v", diff->DestroyTainted, diff->Destroy));
    if (!diff->Attributes) return;
    for (const auto& [k, e] : *diff->Attributes) {
      Line(e == nullptr ? k + " <nil>" : k + " " + e->GoString());
    }
  }
  void State(const records::InstanceState* s) {
    if (s == nullptr) return Line("state <nil>");
    Line(base::Format("state id=%s tainted=%v", s->ID, s->Tainted));
    if (s->Attributes) {
      for (const auto& [k, v] : *s->Attributes) Line(base::Quote(k) + "=" + base::Quote(v));
    }
  }
  void Get(ResourceData& data, const std::string& key, GetSource source) {
    try {
      GetResult r = data.GetRaw(key, source);
      Line(base::Format("get %s %d: %s %s exists=%v computed=%v schema=%v", key,
                        static_cast<int>(source), r.value.GoString(), r.value_processed.GoString(),
                        r.exists, r.computed, r.schema != nullptr));
    } catch (const ReadAbort& e) {
      Line("get " + key + " aborted: " + e.error().message());
    }
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Runs case `seed` and gives its text.
std::string RunCase(uint64_t seed) {
  Draw d(seed * 0x9E3779B97F4A7C15ull + 1);
  SchemaMap m;
  const uint64_t fields = 1 + d.Below(5);
  const int depth = static_cast<int>(d.Below(3));
  for (uint64_t i = 0; i < fields; ++i) m[d.Pick(kNames)] = MakeSchema(d, depth, false);

  int unknowns = 0;
  const bool allow_unknown = d.Chance(30);
  base::ValueMap configured = MakeRecord(d, m, allow_unknown, &unknowns, 75);
  records::ResourceConfig config;
  config.Config = configured;
  config.Raw = Interpolated(base::Value(configured)).AsMap();
  std::unique_ptr<records::InstanceState> state;
  if (d.Chance(75)) state = MakeState(d, m, configured);

  Out out;
  ValidateResult v = Validate(m, config);
  for (const std::string& w : v.warnings) out.Line("warning " + w);
  for (const base::Status& e : v.errors) out.Line("error " + e.message());

  auto planned = schema::Diff(m, state.get(), d.Chance(3) ? nullptr : &config);
  if (!planned.ok()) {
    out.Line("diff error " + planned.status().message());
    return out.text();
  }
  out.Diff(planned->get());
  if (*planned == nullptr) return out.text();

  // Apply as the lifecycle does: over the prior state and the diff, or over
  // the diff alone for a replacement.
  const bool fresh = (*planned)->RequiresNew() || state == nullptr;
  ResourceData data(&m, fresh ? nullptr : Borrow(state.get()), nullptr, Borrow(planned->get()));
  if (data.Id().empty()) data.SetId("id-2");
  for (const auto& [name, s] : m) {
    out.Get(data, name, kGetSourceDiff);
    out.Get(data, name, kGetSourceState);
  }
  for (const auto& [k, e] : *(*planned)->Attributes) out.Get(data, k, kGetSourceSet);
  try {
    std::unique_ptr<records::InstanceState> s = data.State();
    out.State(s.get());
  } catch (const ReadAbort& e) {
    out.Line("state aborted: " + e.error().message());
  }
  out.Line("err " + data.Err().message());
  return out.text();
}

uint64_t Fnv64(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Table layout: kTableCases little-endian 64-bit hashes, then the zlib
// stream of the texts of the first kTextCases cases, each ending in "\f\n".
std::string TablePath() {
  return std::string(VD_SOURCE_DIR) + "/src/toolkit/schema/testdata/engine_table.bin";
}
constexpr char kTextEnd[] = "\f\n";

std::string Compress(const std::string& s) {
  uLongf size = compressBound(s.size());
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(s.data()), s.size(), 9) != Z_OK) {
    return "";
  }
  out.resize(size);
  return out;
}

std::string Uncompress(const std::string& s) {
  std::string out;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  char buf[1 << 16];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - z.avail_out);
  }
  inflateEnd(&z);
  return out;
}

int CaseCount() {
  const char* env = std::getenv("VD_ENGINE_TABLE_CASES");
  const int n = env != nullptr ? std::atoi(env) : kDefaultCases;
  return n < 0 ? 0 : (n > kTableCases ? kTableCases : n);
}

void WriteTable() {
  std::string hashes;
  std::string texts;
  for (int i = 0; i < kTableCases; ++i) {
    const std::string text = RunCase(static_cast<uint64_t>(i));
    const uint64_t h = Fnv64(text);
    for (int b = 0; b < 8; ++b) hashes += static_cast<char>((h >> (8 * b)) & 0xff);
    if (i < kTextCases) texts += text + kTextEnd;
  }
  std::ofstream f(TablePath(), std::ios::binary);
  f << hashes << Compress(texts);
  ASSERT_TRUE(f.good()) << TablePath();
}

TEST(EngineTable, GeneratedCasesGiveTheStoredAnswers) {
  if (const char* w = std::getenv("VD_ENGINE_TABLE_WRITE"); w != nullptr && std::string(w) == "1") {
    WriteTable();
  }
  std::ifstream f(TablePath(), std::ios::binary);
  ASSERT_TRUE(f.good()) << TablePath();
  const std::string table((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_GT(table.size(), size_t{8} * kTableCases);
  std::vector<std::string> texts;
  {
    std::istringstream all(Uncompress(table.substr(size_t{8} * kTableCases)));
    std::string text, line;
    while (std::getline(all, line)) {
      if (line == "\f") {
        texts.push_back(std::move(text));
        text.clear();
      } else {
        text += line + "\n";
      }
    }
  }
  ASSERT_EQ(texts.size(), static_cast<size_t>(kTextCases));

  const int n = CaseCount();
  int mismatches = 0;
  for (int i = 0; i < n && mismatches < 5; ++i) {
    const std::string text = RunCase(static_cast<uint64_t>(i));
    uint64_t want = 0;
    for (int b = 0; b < 8; ++b) {
      want |= uint64_t{static_cast<unsigned char>(table[size_t{8} * i + b])} << (8 * b);
    }
    if (Fnv64(text) == want) continue;
    ++mismatches;
    if (i < kTextCases) {
      EXPECT_EQ(text, texts[static_cast<size_t>(i)]) << "case " << i;
    } else {
      ADD_FAILURE() << "case " << i << " differs from the table; it gives:\n" << text;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// The generator reaches the paths the table is meant to cover; a generator
// that drifted into trivial cases would make the table prove little.
TEST(EngineTable, CasesCoverTheInterestingPaths) {
  int diffs = 0, errors = 0, computed = 0, requires_new = 0, sets = 0, aborted = 0, states = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string t = RunCase(static_cast<uint64_t>(i));
    diffs += t.find("diff tainted") != std::string::npos;
    errors += t.find("diff error") != std::string::npos;
    computed += t.find("NewComputed:true") != std::string::npos;
    requires_new += t.find("RequiresNew:true") != std::string::npos;
    sets += t.find("*Set(map") != std::string::npos;
    aborted += t.find("aborted") != std::string::npos;
    states += t.find("state id=") != std::string::npos;
  }
  EXPECT_GT(diffs, 500);
  EXPECT_GT(errors, 20);
  EXPECT_GT(computed, 100);
  EXPECT_GT(requires_new, 100);
  EXPECT_GT(sets, 200);
  EXPECT_GT(states, 500);
  EXPECT_GT(aborted, 5);
}

}  // namespace
}  // namespace schema

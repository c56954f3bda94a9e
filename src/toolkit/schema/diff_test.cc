/*
 * Checks planned changes by rendering the expected and the actual diff as text and comparing the
 * two strings. Most tests build a list of cases, each with a schema, an optional state in flat
 * keys and a configuration, and pass them to Check, which runs Diff and does the comparison. The
 * set tests first compute or fix the element codes, because those codes are part of the flat keys
 * they expect. What an expected entry cannot express is asserted directly: sensitivity, error
 * messages, the state after applying a plan, and the finishing of single entries.
 */
#include "toolkit/schema/diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "base/format.h"
#include "toolkit/schema/resource.h"
#include "toolkit/schema/resource_data.h"
#include "toolkit/schema/serialize.h"
#include "toolkit/schema/set.h"

namespace schema {
namespace {

using records::kUnknownValue;

std::shared_ptr<const Schema> S(Schema s) { return std::make_shared<const Schema>(std::move(s)); }

// Used as a schema's `elem`, the result makes the elements of a list or set objects with these
// fields, so their flat keys gain one more level, as in "list.0.n".
std::shared_ptr<const Resource> Block(SchemaMap fields) {
  auto r = std::make_shared<Resource>();
  r->schema = std::move(fields);
  return r;
}

// The id goes into the ID field only. A case that wants an "id" key among the attributes lists it
// itself.
std::unique_ptr<records::InstanceState> State(std::string id, base::StringMap attrs,
                                              bool tainted = false) {
  auto s = std::make_unique<records::InstanceState>();
  s->ID = std::move(id);
  s->Attributes = std::move(attrs);
  s->Tainted = tainted;
  return s;
}

// Without `raw`, both forms of the configuration are equal, which suits cases where every value is
// known. Cases with unknown values pass the unevaluated expressions separately.
records::ResourceConfig Config(base::ValueMap config, std::optional<base::ValueMap> raw = {}) {
  records::ResourceConfig c;
  // This has to copy `config` before the next line moves it away; in the other order Raw would be
  // taken from a moved-from map.
  c.Raw = raw ? *raw : config;
  c.Config = std::move(config);
  return c;
}

// One expected entry.
struct E {
  // The field order matters because cases fill entries by position: {"5", "0", false, true} means
  // Old "5", New "0", not computed, removed. There is no field for Sensitive, so an entry that has
  // it set cannot match an expected one.
  std::string old_value;
  std::string new_value;
  bool computed = false;
  bool removed = false;
  bool requires_new = false;
  base::Value extra = {};
};

// A whole diff as text, one line per key in key order, so that a failure
// shows every difference at once.
std::string Render(const records::InstanceDiff* d) {
  // No diff at all gets its own text, so it cannot be confused with a diff that exists but has no
  // entries; that one renders as the header line alone.
  if (d == nullptr) return "<no diff>";
  std::string out = base::Format("DestroyTainted=%t Destroy=%t\n", d->DestroyTainted, d->Destroy);
  if (!d->Attributes) return out;
  // Entries are dereferenced unchecked, so a finished diff must hold no null entries here. Flags
  // are printed only when set, which keeps the failure text short.
  for (const auto& [k, e] : *d->Attributes) {
    out += base::Format("%s: Old=%q New=%q", k, e->Old, e->New);
    if (e->NewComputed) out += " NewComputed";
    if (e->NewRemoved) out += " NewRemoved";
    if (e->RequiresNew) out += " RequiresNew";
    if (e->Sensitive) out += " Sensitive";
    // An absent extra value prints nothing, so an expected entry that leaves `extra` at its
    // default asserts that NewExtra is absent.
    if (!e->NewExtra.is_absent()) out += base::Format(" NewExtra=%#v", e->NewExtra);
    out += "\n";
  }
  return out;
}

// Builds a real InstanceDiff from the expected entries and renders it with the same function as
// the actual one, so both sides share one format. Destroy keeps its default value, so a planned
// diff with another value there would not match.
std::string Render(const std::map<std::string, E>& want, bool tainted = false) {
  records::InstanceDiff d;
  d.DestroyTainted = tainted;
  d.Attributes.emplace();
  for (const auto& [k, w] : want) {
    auto e = std::make_shared<records::ResourceAttrDiff>();
    e->Old = w.old_value;
    e->New = w.new_value;
    e->NewComputed = w.computed;
    e->NewRemoved = w.removed;
    e->RequiresNew = w.requires_new;
    e->NewExtra = w.extra;
    (*d.Attributes)[k] = e;
  }
  return Render(&d);
}

// Gives the key part under which a set stores `v`, computed with the hash for the element schema.
// Tests need it to spell flat keys such as "set.<code>" without writing hash values into the test.
std::string Code(std::shared_ptr<const Schema> elem, const base::Value& v) {
  return Set(HashSchema(std::move(elem))).Hash(v);
}

// The unique_ptr makes a case move-only, so cases are added to their vectors as temporaries.
// `tainted` sets only the DestroyTainted flag that is expected; the state must be marked as
// tainted separately.
struct Case {
  std::string name;
  SchemaMap schema;
  std::unique_ptr<records::InstanceState> state;
  records::ResourceConfig config;
  std::optional<std::map<std::string, E>> want;  // nullopt: no diff
  bool tainted = false;
};

// The fatal assertion returns from this function only, so a case whose Diff fails does not stop
// the caller's loop from checking the remaining ones. The trace puts the case name on each failure
// message.
void Check(const Case& tc) {
  SCOPED_TRACE(tc.name);
  auto got = Diff(tc.schema, tc.state.get(), &tc.config);
  ASSERT_TRUE(got.ok()) << got.status().message();
  // A missing `want` is not the same as an empty map: the first expects a null diff, while the
  // second would expect a diff with a header and no entries.
  const std::string want = tc.want ? Render(*tc.want, tc.tainted) : "<no diff>";
  EXPECT_EQ(Render(got->get()), want);
}

const auto kText = S({.type = kTypeString});

TEST(Diff, PrimitivesAndComputedValues) {
  std::vector<Case> cases;
  {
    // One required, one computed-only and one optional attribute, shared by the next three cases.
    // Passing `m` by name copies it, so it stays usable after each case is built.
    SchemaMap m{{"name", S({.type = kTypeString, .required = true})},
                {"url", S({.type = kTypeString, .computed = true})},
                {"size", S({.type = kTypeInt, .optional = true})}};
    cases.push_back({"unchanged", m,
                     State("1", {{"id", "1"}, {"name", "x"}, {"url", "u"}, {"size", "2"}}),
                     Config({{"name", "x"}, {"size", 2}}), std::nullopt});
    // "url" is listed as computed because its value is unknown until the object exists. "size" is
    // neither configured nor computed, so it gets no entry.
    cases.push_back({"new object with a computed-only attribute", m, nullptr,
                     Config({{"name", "x"}}),
                     std::map<std::string, E>{{"name", {"", "x"}}, {"url", {"", "", true}}}});
    // The stored "u" is kept because a computed value that is known and not configured is no
    // change, in contrast to the new object above.
    cases.push_back({"computed-only attribute known and not configured", m,
                     State("1", {{"id", "1"}, {"name", "x"}, {"url", "u"}}),
                     Config({{"name", "x"}}), std::nullopt});
  }
  // A removed number is planned with the zero value of its type, so New is "0" and not empty;
  // NewRemoved is what distinguishes it from a configured 0.
  cases.push_back({"optional value removed",
                   {{"count", S({.type = kTypeInt, .optional = true})}},
                   State("1", {{"count", "5"}}),
                   Config({}),
                   std::map<std::string, E>{{"count", {"5", "0", false, true}}}});
  // The same input as the case before, but the computed flag turns the removal into keeping the
  // stored 5.
  cases.push_back({"optional-computed value removed",
                   {{"count", S({.type = kTypeInt, .optional = true, .computed = true})}},
                   State("1", {{"count", "5"}}),
                   Config({}),
                   std::nullopt});
  cases.push_back({"bool changed",
                   {{"on", S({.type = kTypeBool, .optional = true})}},
                   State("1", {{"on", "true"}}),
                   Config({{"on", false}}),
                   std::map<std::string, E>{{"on", {"true", "false"}}}});
  // The text "1" is read as a boolean and planned in the canonical spelling "true".
  cases.push_back({"bool from text",
                   {{"on", S({.type = kTypeBool, .optional = true})}},
                   nullptr,
                   Config({{"on", "1"}}),
                   std::map<std::string, E>{{"on", {"", "true"}}}});
  // The stored "1E+06" is parsed and printed again, so Old also appears in plain decimal form, as
  // "1000000", and not as the state spelled it.
  cases.push_back({"float without exponent",
                   {{"f", S({.type = kTypeFloat, .optional = true})}},
                   State("1", {{"f", "1E+06"}}),
                   Config({{"f", 2000000.5}}),
                   std::map<std::string, E>{{"f", {"1000000", "2000000.5"}}}});
  for (const Case& tc : cases) Check(tc);

  // Sensitive is read from the diff directly because expected entries cannot carry it. The
  // configuration is a named variable since Diff takes its address.
  const records::ResourceConfig c = Config({{"token", "t"}});
  auto d =
      Diff({{"token", S({.type = kTypeString, .optional = true, .sensitive = true})}}, nullptr, &c);
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE((*d)->Attributes->at("token")->Sensitive);
}

TEST(Diff, NotYetKnownValues) {
  // The raw form keeps the expressions, while each case's evaluated form has the unknown marker in
  // their place. Both are needed: the marker makes the entry computed, and the raw text supplies
  // what New shows for a string.
  const base::ValueMap raw{{"name", "${var.n}"}, {"count", "${var.c}"}};
  std::vector<Case> cases;
  cases.push_back({"text",
                   {{"name", S({.type = kTypeString, .optional = true})}},
                   State("1", {{"name", "a"}}),
                   Config({{"name", kUnknownValue}}, raw),
                   std::map<std::string, E>{{"name", {"a", "${var.n}", true}}}});
  // Unlike the string case, New is "0" and not "${var.c}", because an expression text cannot be
  // read as an integer.
  cases.push_back({"integer",
                   {{"count", S({.type = kTypeInt, .optional = true})}},
                   State("1", {{"count", "4"}}),
                   Config({{"count", kUnknownValue}}, raw),
                   std::map<std::string, E>{{"count", {"4", "0", true}}}});
  // The placeholder of an integer reads as 0; a stored 0 must still be
  // planned as computed.
  cases.push_back({"integer equal to its placeholder",
                   {{"count", S({.type = kTypeInt, .optional = true})}},
                   State("1", {{"count", "0"}}),
                   Config({{"count", kUnknownValue}}, raw),
                   std::map<std::string, E>{{"count", {"0", "0", true}}}});
  for (const Case& tc : cases) Check(tc);
}

TEST(Diff, ReplacementPassCarriesOldValues) {
  SchemaMap m{{"name", S({.type = kTypeString, .required = true, .force_new = true})},
              {"size", S({.type = kTypeInt, .optional = true})},
              {"url", S({.type = kTypeString, .computed = true})}};
  std::vector<Case> cases;
  // Only "name" changes, but its force_new makes the plan describe a new object. So "size" is
  // listed as 3 to 3, without RequiresNew, and "url" becomes unknown again while its old "u" is
  // kept.
  cases.push_back({"ForceNew change", m,
                   State("1", {{"id", "1"}, {"name", "a"}, {"size", "3"}, {"url", "u"}}),
                   Config({{"name", "b"}, {"size", 3}}),
                   std::map<std::string, E>{{"name", {"a", "b", false, false, true}},
                                            {"size", {"3", "3"}},
                                            {"url", {"u", "", true}}}});
  // No attribute differs, so no entry has RequiresNew; the taint alone causes the full listing and
  // sets DestroyTainted.
  cases.push_back({"tainted, nothing changed", m,
                   State("1", {{"id", "1"}, {"name", "a"}, {"url", "u"}}, true),
                   Config({{"name", "a"}}),
                   std::map<std::string, E>{{"name", {"a", "a"}}, {"url", {"u", "", true}}}, true});
  // A removal planned against the state survives the pass, and the count
  // of a force_new map carries its RequiresNew.
  cases.push_back({"ForceNew map losing a key",
                   {{"tags", S({.type = kTypeMap, .optional = true, .force_new = true})}},
                   State("1", {{"tags.%", "2"}, {"tags.a", "1"}, {"tags.b", "2"}}),
                   Config({{"tags", base::ValueMap{{"a", "1"}}}}),
                   std::map<std::string, E>{{"tags.%", {"2", "1", false, false, true}},
                                            {"tags.a", {"1", "1"}},
                                            {"tags.b", {"2", "", false, true, true}}}});
  for (const Case& tc : cases) Check(tc);
}

TEST(Diff, Lists) {
  // The flag selects whether a change to the list replaces the object, so the cases below can use
  // the same element shape with and without a replacement pass.
  auto objects = [](bool force_new) {
    return S({.type = kTypeList,
              .optional = true,
              .force_new = force_new,
              .elem = Block({{"n", S({.type = kTypeString, .optional = true})}})});
  };
  std::vector<Case> cases;
  // Element 0 is equal on both sides and produces nothing. The count goes from 2 to 1, and the
  // field of element 1 is planned as removed, since a shorter count alone does not name the keys
  // that disappear.
  cases.push_back(
      {"shrinking list of objects",
       {{"list", objects(false)}},
       State("1", {{"list.#", "2"}, {"list.0.n", "u"}, {"list.1.n", "v"}}),
       Config({{"list", base::ValueList{base::Value(base::ValueMap{{"n", "u"}})}}}),
       std::map<std::string, E>{{"list.#", {"2", "1"}}, {"list.1.n", {"v", "", false, true}}}});
  // With the length unknown there are no element keys to plan, so only the count appears, with an
  // empty New marked as computed.
  cases.push_back({"list not yet known",
                   {{"list", objects(true)}},
                   State("1", {{"list.#", "2"}, {"list.0.n", "u"}, {"list.1.n", "v"}}),
                   Config({{"list", base::ValueList{kUnknownValue}}},
                          base::ValueMap{{"list", base::ValueList{"${var.l}"}}}),
                   // The replacement pass runs (RequiresNew) and carries the old count.
                   std::map<std::string, E>{{"list.#", {"2", "", true, false, true}}}});
  // Without a state the old count reads as "0", not as empty text.
  cases.push_back({"list not yet known, no state",
                   {{"list", objects(false)}},
                   nullptr,
                   Config({{"list", base::ValueList{kUnknownValue}}},
                          base::ValueMap{{"list", base::ValueList{"${var.l}"}}}),
                   std::map<std::string, E>{{"list.#", {"0", "", true}}}});
  // Elements of a plain text list have no field level, so the added one is keyed "l.1". Its Old is
  // empty because the state has no such index, and the unchanged "l.0" is left out.
  cases.push_back({"list of texts grows",
                   {{"l", S({.type = kTypeList, .optional = true, .elem = kText})}},
                   State("1", {{"l.#", "1"}, {"l.0", "a"}}),
                   Config({{"l", base::ValueList{"a", "b"}}}),
                   std::map<std::string, E>{{"l.#", {"1", "2"}}, {"l.1", {"", "b"}}}});
  for (const Case& tc : cases) Check(tc);
}

TEST(Diff, Maps) {
  std::vector<Case> cases;
  // A map keeps its count under "%", where lists and sets use "#". The count entry 2 to 1 is
  // planned next to the removal of "tags.b"; "tags.a" is unchanged and absent.
  cases.push_back(
      {"removed key",
       {{"tags", S({.type = kTypeMap, .optional = true})}},
       State("1", {{"tags.%", "2"}, {"tags.a", "1"}, {"tags.b", "2"}}),
       Config({{"tags", base::ValueMap{{"a", "1"}}}}),
       std::map<std::string, E>{{"tags.%", {"2", "1"}}, {"tags.b", {"2", "", false, true}}}});
  // The map key itself contains a dot. It is written into the flat key as it stands, so "tags.a.b"
  // is the single key "a.b", and the count is 1.
  cases.push_back({"new map",
                   {{"tags", S({.type = kTypeMap, .optional = true})}},
                   nullptr,
                   Config({{"tags", base::ValueMap{{"a.b", "1"}}}}),
                   std::map<std::string, E>{{"tags.%", {"0", "1"}}, {"tags.a.b", {"", "1"}}}});
  // Leaving out a map that may be computed keeps the stored entries: neither the count nor
  // "tags.a" is planned as removed.
  cases.push_back({"computed map not configured",
                   {{"tags", S({.type = kTypeMap, .optional = true, .computed = true})}},
                   State("1", {{"tags.%", "1"}, {"tags.a", "1"}}),
                   Config({}),
                   std::nullopt});
  for (const Case& tc : cases) Check(tc);
}

TEST(Diff, Sets) {
  auto texts = [](bool computed) {
    return S({.type = kTypeSet, .optional = true, .computed = computed, .elem = kText});
  };
  const std::string x = Code(kText, "x");
  const std::string y = Code(kText, "y");
  std::vector<Case> cases;
  // The count stays 1, so "set.#" has no entry. An element is identified by its code, so replacing
  // "x" by "y" is a removal under one key and an addition under another, not a change from "x" to
  // "y".
  cases.push_back(
      {"element replaced",
       {{"set", texts(false)}},
       State("1", {{"set.#", "1"}, {"set." + x, "x"}}),
       Config({{"set", base::ValueList{"y"}}}),
       std::map<std::string, E>{{"set." + x, {"x", "", false, true}}, {"set." + y, {"", "y"}}}});
  // Keys come from the element codes and not from positions, so listing "y" before "x" gives the
  // same flat keys and no change.
  cases.push_back({"same elements in another order",
                   {{"set", texts(false)}},
                   State("1", {{"set.#", "2"}, {"set." + x, "x"}, {"set." + y, "y"}}),
                   Config({{"set", base::ValueList{"y", "x"}}}),
                   std::nullopt});
  // Old is empty here, whereas an unknown list without state shows "0": the set is not configured
  // and has no stored count, so the only thing planned is that the count is unknown.
  cases.push_back({"computed set not configured, no count yet",
                   {{"set", texts(true)}},
                   nullptr,
                   Config({}),
                   std::map<std::string, E>{{"set.#", {"", "", true}}}});
  // Once a count is stored, the computed set is known and keeps its elements, though the
  // configuration does not mention it.
  cases.push_back({"computed set not configured, known",
                   {{"set", texts(true)}},
                   State("1", {{"set.#", "1"}, {"set." + x, "x"}}),
                   Config({}),
                   std::nullopt});
  for (const Case& tc : cases) Check(tc);
}

// The code of an element made of "k" alone: its length, so that "a" is 1
// and "bb" is 2.
int64_t ByK(const base::Value& v) {
  // A value that is no map, or whose "k" is missing or not a string, gets code 0, so all such
  // elements of one set share a code.
  if (!v.is_map()) return 0;
  auto it = v.AsMap().find("k");
  return it != v.AsMap().end() && it->second.is_string()
             ? static_cast<int64_t>(it->second.AsString().size())
             : 0;
}

// A set of blocks coded by "k", with fields outside the code.
SchemaMap SetCodedByK() {
  // "color" and "max" do not enter the code, so changing them leaves an element under the same
  // key. "max" has a default of 0.0, which is what an element that omits it is planned with.
  const auto flat =
      Block({{"k", S({.type = kTypeString, .optional = true})},
             {"color", S({.type = kTypeString, .optional = true})},
             {"max", S({.type = kTypeFloat, .optional = true, .default_value = 0.0})}});
  return {{"set", S({.type = kTypeSet, .optional = true, .elem = flat, .set = ByK})}};
}

// A change of "color" keeps the element's code: the diff plans only the
// changed fields of that element.
TEST(Diff, SetElementsChangedInPlace) {
  // The map field inside the element is what makes this set differ from the flat one: its elements
  // contain a collection of their own.
  const auto nested = Block({{"k", S({.type = kTypeString, .optional = true})},
                             {"tags", S({.type = kTypeMap, .optional = true, .elem = kText})}});
  const SchemaMap flat_set = SetCodedByK();
  const SchemaMap nested_set{
      {"set", S({.type = kTypeSet, .optional = true, .elem = nested, .set = ByK})}};
  // Element "a" has code 1 and element "bb" has code 2, so their fields lie under "set.1" and
  // "set.2". The second holds "" and "0", the values its omitted fields are read as.
  const base::StringMap two{{"set.#", "2"},     {"set.1.k", "a"},  {"set.1.color", "red"},
                            {"set.1.max", "1"}, {"set.2.k", "bb"}, {"set.2.color", ""},
                            {"set.2.max", "0"}};
  // Leaves out "color" and "max" on purpose. They are read as "" and 0, which equals the state, so
  // this element adds no entries to the cases that use it.
  const base::ValueMap bb{{"k", "bb"}};
  std::vector<Case> cases;
  cases.push_back(
      {"nothing changed", flat_set, State("1", two),
       Config({{"set",
                base::ValueList{base::ValueMap{{"k", "a"}, {"color", "red"}, {"max", 1}}, bb}}}),
       std::nullopt});
  // Both elements keep their codes, so the count and the keys under "set.2" stay out of the plan,
  // as do "k" and "max" of the changed element.
  cases.push_back(
      {"one field of one element", flat_set, State("1", two),
       Config({{"set",
                base::ValueList{base::ValueMap{{"k", "a"}, {"color", "blue"}, {"max", 1}}, bb}}}),
       std::map<std::string, E>{{"set.1.color", {"red", "blue"}}}});
  // For element "a", "color" goes from "red" to empty and "max" from 1 to its default 0.
  // NewRemoved is unset on both, because the element still exists and has these fields.
  cases.push_back(
      {"fields left out: zero values, not removed keys", flat_set, State("1", two),
       Config({{"set", base::ValueList{base::ValueMap{{"k", "a"}}, bb}}}),
       std::map<std::string, E>{{"set.1.color", {"red", ""}}, {"set.1.max", {"1", "0"}}}});
  // "set.1.k" is listed although it is unchanged, which a flat element would not show. The inner
  // map goes from one key to none, so its count becomes "0" and "set.1.tags.x" is planned as
  // removed.
  cases.push_back(
      {"a nested collection: the whole set is listed", nested_set,
       State("1", {{"set.#", "1"}, {"set.1.k", "a"}, {"set.1.tags.%", "1"}, {"set.1.tags.x", "1"}}),
       Config({{"set", base::ValueList{base::ValueMap{{"k", "a"}}}}}),
       std::map<std::string, E>{{"set.1.k", {"a", "a"}},
                                {"set.1.tags.%", {"1", "0"}},
                                {"set.1.tags.x", {"1", "", false, true}}}});
  for (const Case& tc : cases) Check(tc);
}

// Applying an in-place plan: the new set is read whole, the other elements
// as the state holds them.
TEST(Diff, SetChangedInPlaceIsAppliedWhole) {
  const SchemaMap m = SetCodedByK();
  // The second element stores "green", a value other than the zero value, so losing it while the
  // first element is changed would show in the final comparison.
  const auto state = State("1", {{"set.#", "2"},
                                 {"set.1.k", "a"},
                                 {"set.1.color", "red"},
                                 {"set.1.max", "1"},
                                 {"set.2.k", "bb"},
                                 {"set.2.color", "green"},
                                 {"set.2.max", "0"}});
  // Element "a" omits "color", so the change to plan is "red" to empty; "bb" is configured as it
  // is stored.
  const records::ResourceConfig config =
      Config({{"set", base::ValueList{base::ValueMap{{"k", "a"}, {"max", 1}},
                                      base::ValueMap{{"k", "bb"}, {"color", "green"}}}}});
  auto planned = Diff(m, state.get(), &config);
  ASSERT_TRUE(planned.ok()) << planned.status().message();
  ASSERT_NE(*planned, nullptr);
  // The plan moves from its unique_ptr into shared ownership as const, the form in which
  // ResourceData is given it here.
  std::shared_ptr<const records::InstanceDiff> diff = std::move(*planned);
  // The state is passed through Borrow and stays owned by the test, which reads it again below;
  // the state and `m` must both outlive `d`.
  ResourceData d(&m, Borrow(state.get()), nullptr, diff);
  // The change has to be visible on the set as a whole even though only a field of one element
  // differs and the count stays 2.
  EXPECT_TRUE(d.HasChange("set"));
  auto applied = d.State();
  ASSERT_NE(applied, nullptr);
  // The expected result starts as a copy of the old attributes, so an element or field lost in
  // applying the plan fails the comparison. The cleared "color" stays as an empty text and is not
  // erased, and "id" is added from the state's ID, since the old attributes had no such key.
  base::StringMap want = *state->Attributes;
  want["set.1.color"] = "";
  want["id"] = "1";
  EXPECT_EQ(*applied->Attributes, want);
}

TEST(Diff, StateFuncAndNewExtra) {
  // Normalizes a value to the text kept in the state; a value that is no string gives empty text.
  // The character is taken as unsigned because std::tolower is undefined for negative values other
  // than EOF.
  auto lower = [](const base::Value& v) {
    std::string s = v.is_string() ? v.AsString() : "";
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  SchemaMap m{{"name", S({.type = kTypeString, .optional = true, .state_func = lower})}};
  std::vector<Case> cases;
  // The configured "ABC" is compared after the function has run, as "abc", so it matches the state
  // and nothing is planned.
  cases.push_back({"same after the function", m, State("1", {{"name", "abc"}}),
                   Config({{"name", "ABC"}}), std::nullopt});
  // New holds the function's result "abc", while NewExtra keeps the configured "ABC" as it was
  // before the function.
  cases.push_back({"changed", m, State("1", {{"name", "xyz"}}), Config({{"name", "ABC"}}),
                   std::map<std::string, E>{{"name", {"xyz", "abc", false, false, false, "ABC"}}}});
  for (const Case& tc : cases) Check(tc);
}

TEST(Diff, SuppressFuncSeesEveryKeyOfItsAttribute) {
  std::vector<std::string> seen;
  // Records each key it is asked about and suppresses it. `seen` is captured by reference, so it
  // has to outlive the schema's use in the diff.
  auto suppress = [&seen](const std::string& k, const std::string&, const std::string&,
                          ResourceData*) {
    seen.push_back(k);
    return true;
  };
  // The function is set on the list only. The inner field "n" has none of its own, yet its keys
  // must be offered to the list's function, while "name" must not be.
  SchemaMap m{{"list", S({.type = kTypeList,
                          .optional = true,
                          .diff_suppress_func = suppress,
                          .elem = Block({{"n", S({.type = kTypeString, .optional = true})}})})},
              {"name", S({.type = kTypeString, .optional = true})}};
  records::ResourceConfig c =
      Config({{"name", "x"},
              {"list", base::ValueList{base::Value(base::ValueMap{{"n", "a"}}),
                                       base::Value(base::ValueMap{{"n", "b"}})}}});
  Check({"suppressed list", m, nullptr, c, std::map<std::string, E>{{"name", {"", "x"}}}});
  // Sorting makes the check independent of the order in which keys are visited, but not of their
  // number: a key offered twice would still fail.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"list.#", "list.0.n", "list.1.n"}));
}

TEST(Diff, Errors) {
  // A separate case type, because here the expectation is the beginning of an error message and
  // not a set of entries.
  struct ErrCase {
    std::string name;
    SchemaMap schema;
    std::unique_ptr<records::InstanceState> state;
    records::ResourceConfig config;
    std::string want;
  };
  std::vector<ErrCase> cases;
  // The configuration is valid; it is the stored "abc" that cannot be read as an integer, so the
  // message names the state level.
  cases.push_back({"text that is no number in state",
                   {{"count", S({.type = kTypeInt, .optional = true})}},
                   State("1", {{"count", "abc"}}),
                   Config({{"count", 1}}),
                   "Error reading level state: strconv.ParseInt: parsing \"abc\": invalid syntax"});
  cases.push_back({"list where a text belongs",
                   {{"name", S({.type = kTypeString, .optional = true})}},
                   nullptr,
                   Config({{"name", base::ValueList{"a"}}}),
                   "Error reading level config: '' expected type 'string', got unconvertible type "
                   "'[]interface {}'"});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = Diff(tc.schema, tc.state.get(), &tc.config);
    // This assertion is in the test body itself, so an unexpected success ends the test and leaves
    // later cases unchecked.
    ASSERT_FALSE(got.ok());
    // Only a prefix as long as `want` is compared, so a case may leave out the rest of a message;
    // the full message is printed on failure.
    EXPECT_EQ(got.status().message().substr(0, tc.want.size()), tc.want) << got.status().message();
  }
}

TEST(FinalizeDiff, Rules) {
  // Each row is a schema, an entry before finishing and the entry expected after it. The computed
  // rows depend on Old: {"", ""} becomes computed, {"a", ""} is dropped, and {"a", ""} already
  // marked as removed is kept. The force_new rows show that "a" to "b" sets RequiresNew, while "a"
  // to "a" does not.
  struct FCase {
    Schema schema;
    E in;
    std::optional<E> want;  // nullopt: dropped
  } cases[] = {
      {{.type = kTypeBool}, {"0", "1"}, E{"false", "true"}},
      {{.type = kTypeString, .computed = true}, {"", ""}, E{"", "", true}},
      {{.type = kTypeString, .computed = true}, {"a", ""}, std::nullopt},
      {{.type = kTypeString, .computed = true}, {"a", "", false, true}, E{"a", "", false, true}},
      {{.type = kTypeString, .force_new = true}, {"a", "b"}, E{"a", "b", false, false, true}},
      {{.type = kTypeString, .force_new = true}, {"a", "a"}, E{"a", "a"}},
      {{.type = kTypeString, .computed = true, .force_new = true},
       {"", ""},
       E{"", "", true, false, true}},
  };
  for (const auto& tc : cases) {
    auto e = std::make_shared<records::ResourceAttrDiff>();
    e->Old = tc.in.old_value;
    e->New = tc.in.new_value;
    // Of the input flags only the removal is passed on; `computed` and `requires_new` are results
    // here, so setting them in a row's input has no effect.
    e->NewRemoved = tc.in.removed;
    auto got = FinalizeDiff(tc.schema, e);
    // Dropped rows are finished here, before the checks below that read through the returned
    // pointer.
    if (!tc.want) {
      EXPECT_EQ(got, nullptr) << tc.in.old_value;
      continue;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Old, tc.want->old_value);
    EXPECT_EQ(got->New, tc.want->new_value);
    EXPECT_EQ(got->NewComputed, tc.want->computed);
    EXPECT_EQ(got->NewRemoved, tc.want->removed);
    EXPECT_EQ(got->RequiresNew, tc.want->requires_new);
  }
  EXPECT_EQ(FinalizeDiff(Schema{.type = kTypeString}, nullptr), nullptr);
}

}  // namespace
}  // namespace schema

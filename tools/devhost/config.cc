/*
 * Turns the text of a configuration file into a checked Configuration. LoadConfiguration reads the
 * file and passes its text to ParseConfiguration, which parses the JSON and runs a Reader over the
 * resulting tree. The Reader converts attributes to base::Value and, on the way, collects the
 * references found in their texts, one list per block at the same index as the block. Once the
 * whole document is read, CheckReferences turns those lists into depends_on, sorts the blocks and
 * looks for cycles. The first error ends the work, so a caller gets either a complete
 * configuration or a message.
 */
#include "config.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/format.h"
#include "interpolate.h"

namespace devhost {

// A linear search. The pointer leads into the resources vector, so it goes stale when that vector
// grows, is sorted or is destroyed.
const ResourceBlock* Configuration::Find(std::string_view address) const {
  for (const ResourceBlock& r : resources) {
    if (r.address == address) return &r;
  }
  return nullptr;
}

const ResourceBlock* Configuration::FindData(std::string_view address) const {
  for (const ResourceBlock& r : data_sources) {
    if (r.address == address) return &r;
  }
  return nullptr;
}

// Builds a new graph on each call from depends_on, so edges appear only once the references have
// been resolved. Until then the blocks would show up as nodes without edges.
DependencyGraph Configuration::Graph() const {
  DependencyGraph g;
  for (const std::vector<ResourceBlock>* blocks : {&resources, &data_sources}) {
    for (const ResourceBlock& r : *blocks) {
      g.AddNode(r.address);
      // Edges run from a block to what it needs, and may name a block whose own AddNode comes
      // later in the loop.
      for (const std::string& d : r.depends_on) g.AddEdge(r.address, d);
    }
  }
  return g;
}

namespace {

// A reference and the place of the text it was found in. Errors therefore point at the start of
// the whole string, not at the "${" inside it.
struct RefUse {
  Reference ref;
  Pos pos;
};

// Holds just the file name for messages. Everything collected while reading is passed through
// parameters, which is why its methods can be const or static.
class Reader {
 public:
  explicit Reader(const std::string& file) : file_(file) {}

  base::Status Error(Pos pos, std::string_view address, std::string_view message) const {
    // Without an address that part is left out altogether, so a document-level message has no
    // stray ": " in it.
    if (address.empty()) {
      return base::Status::Error(
          base::Format("%s:%d:%d: %s", file_, pos.line, pos.column, message));
    }
    return base::Status::Error(
        base::Format("%s:%d:%d: %s: %s", file_, pos.line, pos.column, address, message));
  }

  // Converts a JSON value into the dynamic value the plugin receives and
  // collects the references in its texts.
  base::Result<base::Value> Convert(const JsonValue& j, std::string_view address,
                                    std::vector<RefUse>* refs) const {
    switch (j.type) {
      case JsonValue::Type::kNull:
        return Error(j.pos, address, "null is not a value: leave the attribute out instead");
      case JsonValue::Type::kBool:
        return base::Value(j.boolean);
      case JsonValue::Type::kNumber:
        return Number(j);
      case JsonValue::Type::kString: {
        // The template is parsed to check its syntax and find its references, but the text is
        // stored as written, with "${...}" still in it.
        base::Result<Template> t = ParseTemplate(j.text);
        if (!t.ok()) return Error(j.pos, address, t.status().message());
        for (const Template::Part& p : t->parts) {
          // Literal parts carry no reference and are skipped. A text with two references adds two
          // entries, both with the position of that text.
          if (p.ref) refs->push_back({*p.ref, j.pos});
        }
        return base::Value(j.text);
      }
      case JsonValue::Type::kArray: {
        // An empty array doesn't count as a list of objects and becomes an empty ValueList. A
        // mixed array such as [{"a": 1}, 2] also becomes a ValueList, with its object as a map
        // element.
        bool all_objects = !j.items.empty();
        for (const JsonValue& item : j.items) all_objects = all_objects && item.IsObject();
        if (all_objects) {
          base::MapList list;
          for (const JsonValue& item : j.items) {
            VD_ASSIGN_OR_RETURN(base::ValueMap m, Object(item, address, refs));
            list.push_back(std::move(m));
          }
          return base::Value(std::move(list));
        }
        base::ValueList list;
        for (const JsonValue& item : j.items) {
          VD_ASSIGN_OR_RETURN(base::Value v, Convert(item, address, refs));
          list.push_back(std::move(v));
        }
        return base::Value(std::move(list));
      }
      case JsonValue::Type::kObject: {
        VD_ASSIGN_OR_RETURN(base::ValueMap m, Object(j, address, refs));
        return base::Value(std::move(m));
      }
    }
    return base::Value();
  }

  // Calls Convert for each member, and Convert calls back here for nested objects. Nested values
  // keep the address of the outer block and add to the same refs list, so a reference deep inside
  // a block still counts as that block's dependency.
  base::Result<base::ValueMap> Object(const JsonValue& j, std::string_view address,
                                      std::vector<RefUse>* refs) const {
    base::ValueMap out;
    for (const auto& [k, v] : j.members) {
      if (k.empty()) return Error(KeyPos(j, k), address, "an attribute name cannot be empty");
      VD_ASSIGN_OR_RETURN(base::Value value, Convert(v, address, refs));
      out.emplace(k, std::move(value));
    }
    return out;
  }

  // Whole numbers become integers, everything else a float.
  static base::Value Number(const JsonValue& j) {
    switch (KindOf(j)) {
      case NumberKind::kInt:
        return base::Value(static_cast<long long>(IntValue(j)));
      case NumberKind::kUint:
        // These values become floats directly, without the whole-number test below.
        return base::Value(FloatValue(j));
      case NumberKind::kFloat:
        break;
    }
    const double d = FloatValue(j);
    // 2^63 is exact as a double; everything in [-2^63, 2^63) fits int64.
    if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return base::Value(static_cast<long long>(d));
    }
    return base::Value(d);
  }

  // Accepts the top-level keys in whatever order they come. References are checked only after the
  // loop, so a resource may use a data source that stands further down in the file.
  base::Result<Configuration> Read(const JsonValue& doc, const ConfigLimits& limits) const {
    Configuration c;
    c.file = file_;
    if (!doc.IsObject()) {
      return Error(doc.pos, "",
                   "the configuration must be a JSON object with \"provider\" "
                   "and \"resource\"");
    }
    // uses[i] belongs to c.resources[i] and data_uses[i] to c.data_sources[i]. That pairing must
    // hold until CheckReferences has read them.
    std::vector<std::vector<RefUse>> uses;
    std::vector<std::vector<RefUse>> data_uses;
    for (size_t i = 0; i < doc.members.size(); ++i) {
      const auto& [key, value] = doc.members[i];
      const Pos key_pos = doc.members[i].second.key_pos;
      if (key == "provider") {
        if (!value.IsObject()) {
          return Error(value.pos, "provider",
                       base::Format("expected an object, found %s", TypeWord(value)));
        }
        std::vector<RefUse> refs;
        VD_ASSIGN_OR_RETURN(c.provider.raw, Object(value, "provider", &refs));
        c.provider.pos = value.pos;
        // Object collects references here just as it does for resources, so that they can be
        // refused; the first one found gives the position and text of the error.
        if (!refs.empty()) {
          return Error(refs.front().pos, "provider",
                       base::Format("the provider configuration cannot reference resources "
                                    "(found %s)",
                                    refs.front().ref.Text()));
        }
      } else if (key == "resource") {
        VD_RETURN_IF_ERROR(ReadResources(value, limits, false, &c, &uses));
      } else if (key == "data") {
        VD_RETURN_IF_ERROR(ReadResources(value, limits, true, &c, &data_uses));
      } else {
        return Error(key_pos, "",
                     base::Format("unknown key %s: expected \"provider\", \"resource\" or "
                                  "\"data\"",
                                  base::Quote(key)));
      }
    }
    VD_RETURN_IF_ERROR(CheckReferences(uses, data_uses, &c));
    return c;
  }

  // Reads "resource" or, when `data`, "data".
  base::Status ReadResources(const JsonValue& value, const ConfigLimits& limits, bool data,
                             Configuration* c, std::vector<std::vector<RefUse>>* uses) const {
    const char* const what = data ? "data source" : "resource";
    // The caller must pass the uses list that goes with this vector, as both are extended together
    // below.
    std::vector<ResourceBlock>& blocks = data ? c->data_sources : c->resources;
    if (!value.IsObject()) {
      return Error(value.pos, "",
                   base::Format("\"%s\" must be an object of %s types, found %s",
                                data ? "data" : "resource", what, TypeWord(value)));
    }
    for (size_t t = 0; t < value.members.size(); ++t) {
      const auto& [type, names] = value.members[t];
      if (!IsName(type)) {
        return Error(value.members[t].second.key_pos, "",
                     base::Format("invalid %s type %s: use letters, digits and \"_\"", what,
                                  base::Quote(type)));
      }
      if (!names.IsObject()) {
        return Error(names.pos, "",
                     base::Format("%s type %s must map names to objects, found %s", what,
                                  base::Quote(type), TypeWord(names)));
      }
      for (size_t n = 0; n < names.members.size(); ++n) {
        const auto& [name, body] = names.members[n];
        // Built before the name is checked, but an invalid name is reported without it; the errors
        // after that check carry the address.
        const std::string address = (data ? "data." : "") + type + "." + name;
        if (!IsName(name)) {
          return Error(names.members[n].second.key_pos, "",
                       base::Format("invalid %s name %s: start with a letter or \"_\", "
                                    "then letters, digits, \"_\" or \"-\"",
                                    what, base::Quote(name)));
        }
        if (!body.IsObject()) {
          return Error(body.pos, address,
                       base::Format("expected an object of attributes, found %s", TypeWord(body)));
        }
        // Resources and data sources share one limit, tested before the block is added: with a
        // limit of 10000, the 10001st block is refused.
        if (c->resources.size() + c->data_sources.size() >= limits.max_resources) {
          return Error(
              body.pos, address,
              base::Format("more than %d resources", static_cast<int64_t>(limits.max_resources)));
        }
        ResourceBlock r;
        r.type = type;
        r.name = name;
        r.address = address;
        r.data = data;
        r.pos = body.pos;
        std::vector<RefUse> refs;
        VD_ASSIGN_OR_RETURN(r.raw, Object(body, address, &refs));
        blocks.push_back(std::move(r));
        // Each block gets an entry, even an empty one. Skipping it would shift the references of
        // later blocks onto the wrong block.
        uses->push_back(std::move(refs));
      }
    }
    return base::Status::OK();
  }

  // Every reference must name another declared resource or data source (a
  // data source only other data sources: it is read before anything is
  // planned), and the references must not form a cycle.
  base::Status CheckReferences(const std::vector<std::vector<RefUse>>& uses,
                               const std::vector<std::vector<RefUse>>& data_uses,
                               Configuration* c) const {
    // All addresses of both kinds are gathered before a single reference is checked, so the order
    // of declaration in the file doesn't matter.
    std::set<std::string> declared;
    for (const ResourceBlock& r : c->resources) declared.insert(r.address);
    for (const ResourceBlock& r : c->data_sources) declared.insert(r.address);
    // This has to come before the sorting below. The reference lists are in file order, and after
    // a sort index i would name a different block in each vector.
    for (auto [blocks, refs] : {std::pair{&c->resources, &uses}, {&c->data_sources, &data_uses}}) {
      for (size_t i = 0; i < blocks->size(); ++i) {
        VD_RETURN_IF_ERROR(Dependencies((*refs)[i], declared, &(*blocks)[i]));
      }
    }
    auto by_address = [](const ResourceBlock& a, const ResourceBlock& b) {
      return a.address < b.address;
    };
    std::sort(c->resources.begin(), c->resources.end(), by_address);
    std::sort(c->data_sources.begin(), c->data_sources.end(), by_address);
    // Needs depends_on filled in for every block, as that is where the graph gets its edges.
    const std::vector<std::string> cycle = c->Graph().FindCycle();
    if (!cycle.empty()) {
      // The nodes of the graph are exactly the blocks of these two vectors, so when the address
      // isn't a resource it is found among the data sources.
      const ResourceBlock* first = c->Find(cycle.front());
      if (first == nullptr) first = c->FindData(cycle.front());
      return Error(first->pos, first->address, "dependency cycle: " + CycleText(cycle));
    }
    return base::Status::OK();
  }

  // Sets the dependencies of `r` from the references it makes.
  base::Status Dependencies(const std::vector<RefUse>& refs, const std::set<std::string>& declared,
                            ResourceBlock* r) const {
    // The set removes repeats and sorts: a block that mentions fake_space.main in three attributes
    // gets one entry in depends_on.
    std::set<std::string> deps;
    for (const RefUse& u : refs) {
      const std::string target = u.ref.Address();
      // Tested first because a block's own address is always declared. Left to the later steps, a
      // self-reference would surface as a cycle, without the position of the text that makes it.
      if (target == r->address) {
        return Error(u.pos, r->address,
                     base::Format("a resource cannot reference itself (%s)", u.ref.Text()));
      }
      if (declared.count(target) == 0) {
        return Error(u.pos, r->address,
                     base::Format("reference %s names the unknown %s %s", u.ref.Text(),
                                  u.ref.data ? "data source" : "resource", base::Quote(target)));
      }
      // Comes after the check for unknown targets, so the reference here does name a declared
      // resource; the error is about reading order, not about a misspelt address.
      if (r->data && !u.ref.data) {
        return Error(u.pos, r->address,
                     base::Format("a data source is read before any resource is planned, so it "
                                  "can reference only data sources (found %s)",
                                  u.ref.Text()));
      }
      deps.insert(target);
    }
    r->depends_on.assign(deps.begin(), deps.end());
    return base::Status::OK();
  }

 private:
  const std::string file_;
};

}  // namespace

base::Result<std::string> AddressType(std::string_view address) {
  std::string_view rest = address;
  // Dropping the 5 characters of "data." leaves TYPE.NAME in both forms: "data.fake_space.main"
  // and "fake_space.main" both give "fake_space". This checks the shape only, not whether such a
  // type or instance exists.
  if (IsDataAddress(rest)) rest.remove_prefix(5);
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos || !IsName(rest.substr(0, dot)) ||
      !IsName(rest.substr(dot + 1))) {
    return base::Status::Error(
        base::Format("invalid address %s: expected TYPE.NAME (as in ostrelo_space.main) or "
                     "data.TYPE.NAME",
                     base::Quote(address)));
  }
  return std::string(rest.substr(0, dot));
}

base::Result<Configuration> ParseConfiguration(std::string_view text, const std::string& file,
                                               const ConfigLimits& limits) {
  // Catches empty and blank text before the JSON parser sees it, to give a message that says what
  // belongs in the file.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return base::Status::Error(file +
                               ": the file is empty: a configuration is a JSON object with "
                               "\"provider\" and \"resource\" (see docs/configuration.md)");
  }
  base::Result<JsonValue> doc = ParseJson(text, limits.json);
  // Joined with a bare ":" because the parser's message is expected to begin with the line and
  // column.
  if (!doc.ok()) return base::Status::Error(file + ":" + doc.status().message());
  return Reader(file).Read(*doc, limits);
}

base::Result<Configuration> LoadConfiguration(const std::string& path, const ConfigLimits& limits) {
  // A directory opens as a file that reads as empty: name the mistake.
  std::error_code ec;
  // The error_code overload doesn't throw. For a path that doesn't exist it returns false, and the
  // open below then reports the failure.
  if (std::filesystem::is_directory(path, ec)) {
    return base::Status::Error(base::Format(
        "%s: this is a directory; give the configuration file (a .json file) instead", path));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is read right after the failed open, since another library call in between could
    // overwrite it.
    return base::Status::Error(
        base::Format("%s: cannot read the configuration: %s", path, std::strerror(errno)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  // Looks at the input stream only. An empty file sets a failure flag on the output stream
  // instead, so it passes this test and gets the "file is empty" message from ParseConfiguration.
  if (in.bad()) {
    return base::Status::Error(base::Format("%s: cannot read the configuration", path));
  }
  return ParseConfiguration(text.str(), path, limits);
}

}  // namespace devhost

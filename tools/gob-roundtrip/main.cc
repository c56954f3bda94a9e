// gob-roundtrip: runs gob streams through this project's decoder and
// encoder, to prove them against the host's library and to debug the wire.
//
//   gob-roundtrip TYPE [TYPE...]              decode stdin, encode it again
//   gob-roundtrip --json TYPE [TYPE...]       print the decoding as JSON lines
//   gob-roundtrip --from-json TYPE [TYPE...]  encode JSON lines from stdin
//   ... --rpc requests|responses --service provider|ui|provisioner|control
//                                              the same for net/rpc streams
//
// With several TYPEs the i-th value has the i-th TYPE, the last repeating.
// Exit status: 0 success, 1 the input did not decode or encode (the reason
// on stderr; values before it have been written), 2 a bad command line.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/gob.h"
#include "rpc/gob_json/gob_json.h"
#include "rpc/header.h"
#include "type_table.h"

namespace {

enum class Mode { kRoundTrip, kJson, kFromJson };

// main lets one of two shapes through: with rpc set, `service` is a known service and `types` is
// empty; otherwise `types` holds at least one name, which Values needs to index its factories.
struct Args {
  Mode mode = Mode::kRoundTrip;
  std::vector<std::string> types;
  bool rpc = false;
  bool responses = false;
  std::string service;
};

int Usage(const std::string& why) {
  std::fprintf(stderr,
               "gob-roundtrip: %s\n"
               "usage: gob-roundtrip [--json|--from-json] TYPE [TYPE...]\n"
               "       gob-roundtrip [--json|--from-json] --rpc requests|responses "
               "--service provider|ui|provisioner|control\n",
               why.c_str());
  return 2;
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

// fwrite takes the length, since gob bytes may include zeros. The flush puts the output ahead of
// any message that Fail prints next.
void WriteOut(const std::string& out) {
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

std::vector<std::string> Lines(const std::string& input) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= input.size()) {
    size_t nl = input.find('\n', start);
    if (nl == std::string::npos) nl = input.size();
    std::string line = input.substr(start, nl - start);
    if (line.find_first_not_of(" \t\r") != std::string::npos) lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

int Values(const Args& a, const std::string& input) {
  std::vector<gobtool::Factory> makes;
  for (const std::string& t : a.types) {
    gobtool::Factory f = gobtool::FindType(t);
    if (f == nullptr) return Usage("unknown TYPE " + t);
    makes.push_back(f);
  }
  // One encoder serves all values because a gob stream describes a type once, ahead of its first
  // value; a fresh encoder for each would repeat the descriptions.
  rpc::Encoder enc;
  std::string out;
  if (a.mode == Mode::kFromJson) {
    std::vector<std::string> lines = Lines(input);
    for (size_t i = 0; i < lines.size(); ++i) {
      // With two types, values 0, 1, 2 and 3 take factories 0, 1, 1 and 1.
      auto box = makes[std::min(i, makes.size() - 1)]();
      base::Result<rpc::JsonNode> j = rpc::ParseJson(lines[i]);
      base::Status st = j.ok() ? box->FromJson(*j) : j.status();
      if (st.ok()) st = box->Encode(enc, &out);
      if (!st.ok())
        return Fail("gob-roundtrip: line " + std::to_string(i + 1) + ": " + st.message());
    }
    WriteOut(out);
    return 0;
  }
  rpc::Decoder dec(input);
  for (size_t i = 0;; ++i) {
    auto box = makes[std::min(i, makes.size() - 1)]();
    base::Status st = box->Decode(dec);
    // The stream may end only between values and after at least one; an end at the first value
    // goes on to the error path.
    if (rpc::IsEndOfStream(st) && i > 0) break;
    if (st.ok()) {
      if (a.mode == Mode::kJson) {
        std::string line;
        st = box->ToJson(&line);
        if (st.ok()) out += line + "\n";
        // Only JSON errors get the value's number here; decoding and encoding errors are passed on
        // as they are.
        if (!st.ok()) st = st.Prefixed("gob-roundtrip: value " + std::to_string(i + 1) + ": ");
      } else {
        st = box->Encode(enc, &out);
      }
    }
    if (!st.ok()) {
      WriteOut(out);
      return Fail(st.message());
    }
  }
  WriteOut(out);
  return 0;
}

// The body type of one message: the table's, or struct{} after an error.
base::Result<gobtool::Factory> BodyType(const Args& a, const std::string& method, bool error,
                                        const std::string& override_type) {
  // A BodyType given in the input beats both the method table and the rule for errors, so it also
  // works for a method the table lacks.
  if (!override_type.empty()) {
    gobtool::Factory f = gobtool::FindType(override_type);
    if (f == nullptr)
      return base::Status::Error("gob-roundtrip: unknown BodyType " + override_type);
    return f;
  }
  const gobtool::MethodTypes* m = gobtool::FindMethod(a.service, method);
  if (m == nullptr) {
    return base::Status::Error("gob-roundtrip: method " + method + " is not in the table of " +
                               a.service);
  }
  // net/rpc sends an empty struct as the body of a reply that carries an error. The method is
  // looked up first, so an unknown one fails even then.
  if (error) return gobtool::FindType("struct{}");
  return gobtool::FindType(a.responses ? m->reply : m->arg);
}

// `body` is finished JSON and goes in unquoted, while the two texts are escaped. The keys stand in
// alphabetical order: a Control.Quit request numbered 3 with body true gives
// {"Body":true,"Seq":3,"ServiceMethod":"Control.Quit"}.
std::string HeaderJson(const Args& a, const std::string& body, const std::string& method,
                       uint64_t seq, const std::string& error) {
  std::string line = "{\"Body\":" + body;
  if (a.responses) {
    line += ",\"Error\":";
    (void)rpc::AppendJsonString(error, &line);
  }
  line += ",\"Seq\":" + std::to_string(seq) + ",\"ServiceMethod\":";
  (void)rpc::AppendJsonString(method, &line);
  return line + "}\n";
}

int RpcFromJson(const Args& a, const std::string& input) {
  rpc::Encoder enc;
  std::string out;
  std::vector<std::string> lines = Lines(input);
  for (size_t i = 0; i < lines.size(); ++i) {
    auto fail = [&](const std::string& why) {
      return Fail("gob-roundtrip: line " + std::to_string(i + 1) + ": " + why);
    };
    base::Result<rpc::JsonNode> j = rpc::ParseJson(lines[i]);
    if (!j.ok()) return fail(j.status().message());
    if (j->type != rpc::JsonNode::Type::kObject) return fail("not an object");
    rpc::Response h;
    std::string body_type;
    // Points into `j`. The body is converted only after the loop, because its type depends on
    // ServiceMethod, Error and BodyType, which may come after it in the line.
    const rpc::JsonNode* body = nullptr;
    for (const auto& [key, v] : j->members) {
      base::Status st;
      if (key == "ServiceMethod") {
        st = rpc::FromJson(v, &h.ServiceMethod);
      } else if (key == "Seq") {
        st = rpc::FromJson(v, &h.Seq);
      } else if (key == "Error" && a.responses) {
        st = rpc::FromJson(v, &h.Error);
      } else if (key == "BodyType") {
        st = rpc::FromJson(v, &body_type);
      } else if (key == "Body") {
        body = &v;
      } else {
        return fail("unknown key " + key);
      }
      if (!st.ok()) return fail(st.message());
    }
    base::Result<gobtool::Factory> f = BodyType(a, h.ServiceMethod, !h.Error.empty(), body_type);
    if (!f.ok()) return fail(f.status().message());
    auto box = (*f)();
    base::Status st;
    // Without a Body key the box keeps the zero value it was made with.
    if (body != nullptr) {
      if (!h.Error.empty() && body_type.empty() && body->type != rpc::JsonNode::Type::kNull) {
        return fail("the body after an error must be null");
      }
      // After an error without a BodyType the body was null or left out, and the box stays an
      // empty struct.
      if (h.Error.empty() || !body_type.empty()) st = box->FromJson(*body);
    }
    // A message is two gob values from the same encoder, the header and then the body.
    if (st.ok()) {
      st = a.responses ? enc.Encode(h, &out)
                       : enc.Encode(rpc::Request{h.ServiceMethod, h.Seq}, &out);
    }
    if (st.ok()) st = box->Encode(enc, &out);
    if (!st.ok()) return fail(st.message());
  }
  WriteOut(out);
  return 0;
}

int Rpc(const Args& a, const std::string& input) {
  if (a.mode == Mode::kFromJson) return RpcFromJson(a, input);
  rpc::Decoder dec(input);
  rpc::Encoder enc;
  std::string out;
  for (;;) {
    rpc::Response h;
    base::Status st;
    if (a.responses) {
      st = dec.Decode(&h);
    } else {
      rpc::Request req;
      st = dec.Decode(&req);
      h.ServiceMethod = req.ServiceMethod;
      h.Seq = req.Seq;
    }
    // An end here falls between two messages and is normal, also for empty input.
    if (rpc::IsEndOfStream(st)) break;
    if (!st.ok()) {
      WriteOut(out);
      return Fail(st.message());
    }
    base::Result<gobtool::Factory> f = BodyType(a, h.ServiceMethod, !h.Error.empty(), "");
    if (!f.ok()) {
      WriteOut(out);
      return Fail(f.status().message());
    }
    auto box = (*f)();
    st = box->Decode(dec);
    // The header was read, so an end here means a message cut in half and must not pass for the
    // normal end.
    if (rpc::IsEndOfStream(st)) st = base::Status::Error("unexpected EOF");
    if (st.ok()) {
      if (a.mode == Mode::kJson) {
        // null stands for the body after an error, the only body RpcFromJson takes there without a
        // BodyType.
        std::string body = "null";
        if (h.Error.empty()) {
          body.clear();
          st = box->ToJson(&body);
        }
        if (st.ok()) out += HeaderJson(a, body, h.ServiceMethod, h.Seq, h.Error);
      } else {
        st = a.responses ? enc.Encode(h, &out)
                         : enc.Encode(rpc::Request{h.ServiceMethod, h.Seq}, &out);
        if (st.ok()) st = box->Encode(enc, &out);
      }
    }
    if (!st.ok()) {
      WriteOut(out);
      return Fail(st.message());
    }
  }
  WriteOut(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  // A --rpc or --service that comes last has no value and ends up in the unknown flag branch.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--json") {
      a.mode = Mode::kJson;
    } else if (arg == "--from-json") {
      a.mode = Mode::kFromJson;
    } else if (arg == "--rpc" && i + 1 < argc) {
      a.rpc = true;
      std::string kind = argv[++i];
      if (kind != "requests" && kind != "responses") return Usage("--rpc takes requests|responses");
      a.responses = kind == "responses";
    } else if (arg == "--service" && i + 1 < argc) {
      a.service = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage("unknown flag " + arg);
    } else {
      a.types.push_back(arg);
    }
  }
  if (a.rpc) {
    if (!a.types.empty()) return Usage("--rpc takes no TYPE");
    if (!gobtool::KnownService(a.service)) return Usage("unknown service '" + a.service + "'");
  } else if (a.types.empty()) {
    return Usage("missing TYPE");
  }
  // Stream buffer iterators skip no white space, as >> would, so binary input arrives byte for
  // byte.
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (a.rpc) return Rpc(a, input);
  // Empty input is accepted for JSON lines and for RPC streams, where it simply means no values.
  if (a.mode != Mode::kFromJson && input.empty()) return Fail("gob-roundtrip: empty stream");
  return Values(a, input);
}

/*
 * Pins down the state file's exact text, the positions in its decoding errors, and how StateFile
 * treats the file on disk. Sample() builds one State that covers the value kinds; the encoding
 * tests compare it with a literal text and with its own decoded form, and the file tests write it
 * out. In the file tests each StateFile object plays one devhost run, so ending its scope or
 * making a second object stands for a new or a competing run. Those tests work in a fresh
 * directory from TempDir() and look for the side files by name: ".backup", ".lock" and ".tmp."
 * followed by the process ID.
 */
#include "state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace devhost {
namespace {

// mkdtemp replaces the six X's in place, so they must stay at the end of the template, and templ
// holds the real name afterwards. Each call gives a new directory, which keeps one test's lock and
// backup files away from another's. EXPECT_NE is used because the ASSERT macros return nothing and
// so do not compile in a function that returns a string.
std::string TempDir() {
  std::string templ = ::testing::TempDir() + "devhost-state-XXXXXX";
  char* dir = mkdtemp(templ.data());
  EXPECT_NE(dir, nullptr);
  return templ;
}

// Binary mode keeps every byte, as callers compare whole files. A file that cannot be opened gives
// an empty string, the same as an empty file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The expected text in WritesTheFileAsEarlierVersionsDid spells this key out, so the two must
// change together.
const char kTimeoutsKey[] = "e2bfb730-ecaa-11e6-8f88-34363bc7c4c0";

// A change here must be repeated in kWant and in the numbers the tests expect, such as serial 3
// and three resources. The resources are added out of order on purpose or not, but the map sorts
// them by address: "ostrelo_space.main" comes before "ostrelo_space_chart.cpu" because '.' sorts
// below '_'.
State Sample() {
  State s;
  s.serial = 3;
  StateResource space;
  space.type = "ostrelo_space";
  space.instance.ID = "12";
  space.instance.Attributes = base::StringMap{{"id", "12"}, {"name", "Demo"}};
  // Two number kinds side by side: the tagged integer is written as {"@int64": 600000000000},
  // while the float 1.5e9 becomes 1500000000.0, whose fraction is what makes it load as a float
  // again.
  base::ValueMap timeouts{{"create", base::Value::Integer(600000000000, base::NumTag::kInt64)},
                          {"delete", base::Value(1.5e9)}};
  space.instance.Meta =
      base::ValueMap{{kTimeoutsKey, base::Value(timeouts)}, {"schema_version", base::Value("1")}};
  s.resources.emplace("ostrelo_space.main", space);

  StateResource chart;
  chart.type = "ostrelo_space_chart";
  chart.depends_on = {"ostrelo_space.main"};
  chart.instance.ID = "7";
  chart.instance.Tainted = true;
  chart.sensitive = {"label", "tags"};
  // Covers a value that is not UTF-8, a key that is not UTF-8 and a key starting with "@", the
  // character that marks tags. The map is then written as a "@pairs" list in key order instead of
  // an object. The space after \xFF matters: a hex escape takes in every hex digit that follows,
  // so a 'b' directly behind it would become part of the escape.
  chart.instance.Attributes = base::StringMap{
      {"id", "7"}, {"label", "bad \xFF byte"}, {"tags.\xFE", "key not UTF-8"}, {"@odd", "at"}};
  // One entry for each form a Meta value can take in the file. UINT64_MAX lies above the signed
  // 64-bit range and is written under "@uint64", 2.0 must not shrink to the integer 2, and the map
  // with the key "@x" goes under "@map" so that it cannot be read as a tagged value.
  chart.instance.Meta = base::ValueMap{
      {"u64", base::Value::Unsigned(UINT64_MAX)},
      {"u8", base::Value::Unsigned(7, base::NumTag::kUint8)},
      {"i32", base::Value::Integer(-5, base::NumTag::kInt32)},
      {"int", base::Value(9)},
      {"f32", base::Value::Float(0.5, base::NumTag::kFloat32)},
      {"nan", base::Value(std::nan(""))},
      {"whole", base::Value(2.0)},
      {"absent", base::Value()},
      {"list", base::Value(base::ValueList{base::Value("a"), base::Value(true)})},
      {"maps", base::Value(base::MapList{base::ValueMap{{std::string("k"), base::Value("v")}}})},
      {"smap", base::Value(base::StringMap{{"a", "b"}})},
      {"atmap", base::Value(base::ValueMap{{"@x", base::Value(1)}})},
      {"bytes", base::Value("\x80\x81")}};
  s.resources.emplace("ostrelo_space_chart.cpu", chart);

  StateResource bare;  // no attribute or meta maps at all
  // With neither map set, the file leaves out "attributes" and "meta" altogether instead of
  // writing empty objects.
  bare.type = "ostrelo_metric";
  bare.instance.ID = "cpu";
  s.resources.emplace("ostrelo_metric.cpu", bare);
  return s;
}

// The whole text, as the files existing installations hold were written:
// users keep and compare them, so the layout (what goes on one line, the
// escapes, the number forms) stays byte for byte.
TEST(StateEncoding, WritesTheFileAsEarlierVersionsDid) {
  // Layout to watch: a pair of plain texts such as ["@odd", "at"] stays on one line, but a pair
  // that holds a "@bytes" object is spread over several. The text ends with a line feed, which is
  // part of the comparison.
  const char kWant[] = R"json({
  "format": "devhost-state",
  "version": 1,
  "serial": 3,
  "resources": {
    "ostrelo_metric.cpu": {
      "type": "ostrelo_metric",
      "depends_on": [],
      "id": "cpu",
      "tainted": false
    },
    "ostrelo_space.main": {
      "type": "ostrelo_space",
      "depends_on": [],
      "id": "12",
      "tainted": false,
      "attributes": {
        "id": "12",
        "name": "Demo"
      },
      "meta": {
        "e2bfb730-ecaa-11e6-8f88-34363bc7c4c0": {
          "create": {"@int64": 600000000000},
          "delete": 1500000000.0
        },
        "schema_version": "1"
      }
    },
    "ostrelo_space_chart.cpu": {
      "type": "ostrelo_space_chart",
      "depends_on": ["ostrelo_space.main"],
      "id": "7",
      "tainted": true,
      "sensitive": ["label", "tags"],
      "attributes": {
        "@pairs": [
          ["@odd", "at"],
          ["id", "7"],
          [
            "label",
            {"@bytes": "YmFkIP8gYnl0ZQ=="}
          ],
          [
            {"@bytes": "dGFncy7+"},
            "key not UTF-8"
          ]
        ]
      },
      "meta": {
        "absent": null,
        "atmap": {
          "@map": [
            ["@x", 1]
          ]
        },
        "bytes": {"@bytes": "gIE="},
        "f32": {"@float32": 0.5},
        "i32": {"@int32": -5},
        "int": 9,
        "list": ["a", true],
        "maps": {
          "@maplist": [
            {"k": "v"}
          ]
        },
        "nan": {"@float64": "NaN"},
        "smap": {
          "@stringmap": {"a": "b"}
        },
        "u64": {"@uint64": 18446744073709551615},
        "u8": {"@uint8": 7},
        "whole": 2.0
      }
    }
  }
}
)json";
  const std::string text = EncodeState(Sample());
  EXPECT_EQ(text, kWant);
  // Decodes the literal, not the text just encoded, so reading existing files is checked even when
  // the encoder's output has changed.
  auto back = DecodeState(kWant, "s.json");
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(EncodeState(*back), kWant);
}

// Compares the decoded fields one by one, so a failure names the resource and the Meta key that
// were lost or altered.
TEST(StateEncoding, RoundTripKeepsEveryKindAndByte) {
  const State s = Sample();
  const std::string text = EncodeState(s);
  auto back = DecodeState(text, "s.json");
  ASSERT_TRUE(back.ok()) << back.status().message() << "\n" << text;
  EXPECT_EQ(back->serial, 3);
  ASSERT_EQ(back->resources.size(), 3u);
  for (const auto& [address, r] : s.resources) {
    const StateResource* got = back->Find(address);
    ASSERT_NE(got, nullptr) << address;
    EXPECT_EQ(got->type, r.type);
    EXPECT_EQ(got->depends_on, r.depends_on);
    EXPECT_EQ(got->instance.Tainted, r.instance.Tainted);
    EXPECT_EQ(got->sensitive, r.sensitive) << address;
    EXPECT_EQ(got->instance.Attributes, r.instance.Attributes) << address;
    // An absent Meta must come back absent, not as an empty map; the bare resource exercises this.
    EXPECT_EQ(got->instance.Meta.has_value(), r.instance.Meta.has_value());
    if (r.instance.Meta) {
      for (const auto& [k, v] : *r.instance.Meta) {
        const base::Value& g = got->instance.Meta->at(k);
        // NaN is unequal to itself, so it is checked by kind and isnan instead of by Equal.
        if (k == "nan") {
          EXPECT_TRUE(g.is_float() && std::isnan(g.AsFloat()));
          continue;
        }
        EXPECT_TRUE(g.Equal(v)) << address << " " << k << ": " << g.GoString() << " vs "
                                << v.GoString();
      }
    }
  }
  // The timeouts are plain to read: an int64 tag on a JSON integer.
  EXPECT_NE(text.find("\"create\": {\"@int64\": 600000000000}"), std::string::npos) << text;
  // Writing the decoded state again gives the same text.
  EXPECT_EQ(EncodeState(*back), text);
  // A resource without sensitive attributes has no record in the file, as
  // older versions wrote it; one written by them loads with none.
  EXPECT_NE(text.find("\"sensitive\": [\"label\", \"tags\"]"), std::string::npos) << text;
  // The first and the last occurrence are at the same place, so just one of the three resources
  // carries the member.
  EXPECT_EQ(text.find("\"sensitive\""), text.rfind("\"sensitive\"")) << text;
  // This text also lacks "serial", "depends_on" and "tainted", so decoding has to accept a file
  // without them.
  auto old = DecodeState(
      "{\"format\": \"devhost-state\", \"version\": 1, \"resources\": {\"a.b\": "
      "{\"type\": \"a\", \"id\": \"1\", \"attributes\": {\"settings\": \"secret\"}}}}",
      "old.json");
  ASSERT_TRUE(old.ok()) << old.status().message();
  EXPECT_TRUE(old->Find("a.b")->sensitive.empty());
}

TEST(StateEncoding, MalformedFilesAreErrorsWithPositions) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Columns count from 1. In the version case the 2 is the 40th character, hence 1:40; for "{" the
  // error is at 1:2, just past the end. A wrong "type" is reported at the start of the resource's
  // object (column 64 for "a.b", 69 for the longer "data.a.b"), whereas a wrong attribute value is
  // reported at the value itself.
  const Case cases[] = {
      {"{", "s.json:1:2: unexpected end of file, expected a string key"},
      {"{}", "s.json:1:1: not a devhost state file (\"format\" is not \"devhost-state\")"},
      {"{\"format\": \"devhost-state\", \"version\": 2}",
       "s.json:1:40: unsupported state file version (this devhost reads 1)"},
      {"{\"format\": \"devhost-state\", \"version\": 1, \"resources\": {\"a.b\": "
       "{\"type\": \"c\"}}}",
       "s.json:1:64: a.b: \"type\" must be the type part of the address"},
      // A data source's type follows "data.".
      {"{\"format\": \"devhost-state\", \"version\": 1, \"resources\": {\"data.a.b\": "
       "{\"type\": \"data\"}}}",
       "s.json:1:69: data.a.b: \"type\" must be the type part of the address"},
      {"{\"format\": \"devhost-state\", \"version\": 1, \"resources\": {\"a.b\": "
       "{\"type\": \"a\", \"attributes\": {\"x\": 1}}}}",
       "s.json:1:98: a.b: \"attributes\": expected a text"},
      {"{\"format\": \"devhost-state\", \"version\": 1, \"resources\": {\"a.b\": "
       "{\"type\": \"a\", \"meta\": {\"x\": {\"@int64\": 1.5}}}}}",
       "s.json:1:103: a.b: \"meta\": expected an integer"},
      {"{\"format\": \"devhost-state\", \"version\": 1, \"resources\": {\"a.b\": "
       "{\"type\": \"a\", \"meta\": {\"x\": {\"@what\": 1}}}}}",
       "s.json:1:92: a.b: \"meta\": unknown value tag \"@what\""},
      {"{\"format\": \"devhost-state\", \"version\": 1, \"resources\": {\"a.b\": "
       "{\"type\": \"a\", \"meta\": {\"x\": 18446744073709551615}}}}",
       "s.json:1:92: a.b: \"meta\": an integer above the int range needs a tag such as "
       "\"@uint64\""},
      {"{\"format\": \"devhost-state\", \"version\": 1, \"resources\": {\"a.b\": "
       "{\"type\": \"a\", \"sensitive\": \"settings\"}}}",
       "s.json:1:91: a.b: \"sensitive\" must be a list"},
      {"{\"format\": \"devhost-state\", \"version\": 1, \"resources\": {\"a.b\": "
       "{\"type\": \"a\", \"sensitive\": [\"settings\", 1]}}}",
       "s.json:1:104: a.b: \"sensitive\" holds attribute names"},
  };
  for (const Case& c : cases) {
    auto r = DecodeState(c.text, "s.json");
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.status().message(), c.message) << c.text;
  }
}

TEST(StateFile, AtomicWritesModeBackupAndReadBack) {
  const std::string dir = TempDir();
  const std::string path = dir + "/devhost.state.json";
  {
    // The inner scope ends the first run. Whether the backup is written is remembered per object,
    // so the second run needs a new StateFile.
    StateFile f(path);
    auto empty = f.Read();
    ASSERT_TRUE(empty.ok()) << empty.status().message();
    EXPECT_TRUE(empty->resources.empty());
    State s = Sample();
    ASSERT_TRUE(f.Write(s).ok());
    // No backup when there was no file before the run.
    EXPECT_NE(access((path + ".backup").c_str(), F_OK), 0);
  }
  const std::string first = ReadAll(path);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next run reads it back, and its first write keeps the old text as
  // the backup; later writes of the same run leave the backup alone.
  StateFile f(path);
  auto s = f.Read();
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s->resources.size(), 3u);
  // Write stores the serial as given, so the caller has to raise it.
  s->serial = 4;
  s->resources.erase("ostrelo_metric.cpu");
  ASSERT_TRUE(f.Write(*s).ok());
  // The second write replaces serial 4 with 5. If it also renewed the backup, the backup would
  // hold serial 4 instead of the first run's text with serial 3.
  s->serial = 5;
  ASSERT_TRUE(f.Write(*s).ok());
  EXPECT_EQ(ReadAll(path + ".backup"), first);
  ASSERT_EQ(stat((path + ".backup").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = DecodeState(ReadAll(path), path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->serial, 5);
  EXPECT_EQ(again->resources.size(), 2u);
  // No temporary file is left behind.
  EXPECT_NE(access((path + ".tmp." + std::to_string(getpid())).c_str(), F_OK), 0);
}

TEST(StateFile, FailuresLeaveTheOldFile) {
  const std::string dir = TempDir();
  const std::string path = dir + "/s.json";
  StateFile f(path);
  ASSERT_TRUE(f.Write(Sample()).ok());
  const std::string before = ReadAll(path);
  // A directory where the temporary file would go makes the write fail.
  ASSERT_EQ(mkdir((path + ".tmp." + std::to_string(getpid())).c_str(), 0700), 0);
  // An empty state encodes to a different text than Sample(), so a write that got through would
  // show in the comparison below.
  base::Status st = f.Write(State{});
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(ReadAll(path), before);
  rmdir((path + ".tmp." + std::to_string(getpid())).c_str());

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Read opens it.
  std::ofstream(dir + "/bad.json") << "{\"format\": \"devhost-state\", \"version\": 1,";
  StateFile bad(dir + "/bad.json");
  auto r = bad.Read();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message().rfind(dir + "/bad.json:1:", 0), 0u) << r.status().message();

  StateFile a_dir(dir);
  r = a_dir.Read();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "the state file " + dir +
                                      " is a directory; give a file (such as " + dir +
                                      "/devhost.state.json) instead");
}

// Both objects live in one process, so the lock has to belong to the object that took it. Classic
// fcntl record locks belong to the process and would let b succeed here.
TEST(StateFile, OneRunAtATime) {
  const std::string dir = TempDir();
  StateFile a(dir + "/s.json");
  StateFile b(dir + "/s.json");
  ASSERT_TRUE(a.Lock().ok());
  base::Status st = b.Lock();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "the state file " + dir +
                              "/s.json is in use by another devhost run "
                              "(it holds " +
                              dir + "/s.json.lock)");
}

// A state path that is a symbolic link names the file it points to: the
// lock excludes a run that uses the file's own name, and writes go through
// the link to the file, keeping the file's mode and the link.
TEST(StateFile, ALinkIsFollowedForTheLockAndTheWrites) {
  const std::string dir = TempDir();
  ASSERT_EQ(mkdir((dir + "/real").c_str(), 0700), 0);
  const std::string real = dir + "/real/devhost.state.json";
  State s = Sample();
  {
    StateFile f(real);
    ASSERT_TRUE(f.Write(s).ok());
  }
  // 0640 differs from the 0600 of a new file, so the later mode check can tell a kept mode from a
  // default one.
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  struct Link {
    const char* name;
    std::string target;
  };
  // The order matters: chain.json points to link.json, which the first pass of the loop creates.
  const Link links[] = {
      {"link.json", "real/devhost.state.json"},  // relative to the link's directory
      {"abs.json", real},
      {"chain.json", "link.json"},  // a link to a link
  };
  for (const Link& l : links) {
    const std::string link = dir + "/" + l.name;
    ASSERT_EQ(symlink(l.target.c_str(), link.c_str()), 0) << l.name;
    // Both sides are resolved because the temporary directory's own path may contain links.
    EXPECT_EQ(ResolveFile(link), ResolveFile(real)) << l.name;

    // The destructors release the lock at the end of each pass, so the next link can take it
    // again.
    StateFile by_link(link);
    StateFile by_name(real);
    ASSERT_TRUE(by_link.Lock().ok()) << l.name;
    EXPECT_FALSE(by_name.Lock().ok()) << l.name << ": both runs got the lock";
    auto read = by_link.Read();
    ASSERT_TRUE(read.ok()) << read.status().message();
    // The serial goes from 3 to 4, 5 and 6 over the three passes, so each pass proves that its own
    // write reached the real file.
    read->serial += 1;
    ASSERT_TRUE(by_link.Write(*read).ok()) << l.name;

    struct stat st;
    // lstat looks at the link itself and stat at the file behind it; a rename onto the link's path
    // would have replaced the link.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << l.name << " was replaced by a regular file";
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << l.name;
    auto back = DecodeState(ReadAll(real), real);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->serial, read->serial) << l.name;
    // The backup is the real file's.
    EXPECT_EQ(access((real + ".backup").c_str(), F_OK), 0) << l.name;
    EXPECT_NE(access((link + ".backup").c_str(), F_OK), 0) << l.name;
  }

  // A link to a file not made yet: the first write makes the file there.
  const std::string dangling = dir + "/new.json";
  ASSERT_EQ(symlink("real/made-later.json", dangling.c_str()), 0);
  // The expected path is built from the resolved directory plus the name, since the file itself
  // does not exist yet.
  EXPECT_EQ(ResolveFile(dangling), ResolveFile(dir + "/real") + "/made-later.json");
  StateFile later(dangling);
  ASSERT_TRUE(later.Lock().ok());
  ASSERT_TRUE(later.Write(s).ok());
  struct stat st;
  ASSERT_EQ(lstat(dangling.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat((dir + "/real/made-later.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The lock file lies beside the target, although the target did not exist when Lock was called.
  EXPECT_EQ(access((dir + "/real/made-later.json.lock").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace devhost

// The gob layer against the host's real library (the gobcheck oracle):
// every fixture decodes to its JSON, re-encodes to its bytes (where those
// are stable) and to bytes the oracle decodes to the same JSON; values
// built from JSON lines by us and by the oracle agree both ways.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "rpc/rpc_testing.h"

namespace rpc {
namespace {

using test::FixtureDir;
using test::Gobcheck;
using test::ReadFile;
using test::RoundTripTool;
using test::RunCommand;

struct Fixture {
  std::string kind;     // value, stream, rpc-requests, rpc-responses
  std::string base;     // path under fixtures/ without extension
  std::string types;    // TYPE arguments, blank-separated
  std::string service;  // for rpc streams
  bool stable = false;
};

std::vector<Fixture> LoadIndex() {
  std::vector<Fixture> rows;
  std::istringstream in(ReadFile(FixtureDir() + "/index.tsv"));
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, '\t')) cols.push_back(col);
    if (cols.size() < 5) continue;
    Fixture f{cols[0], cols[1], cols[2], cols[3], cols[4] == "yes"};
    for (char& c : f.types) {
      if (c == ',') c = ' ';
    }
    rows.push_back(f);
  }
  return rows;
}

// Arguments of our tool and of the oracle for one fixture.
std::string ToolArgs(const Fixture& f) {
  if (f.kind.rfind("rpc-", 0) == 0) return "--rpc " + f.kind.substr(4) + " --service " + f.service;
  return f.types;
}
std::string OracleDecode(const Fixture& f) {
  if (f.kind.rfind("rpc-", 0) == 0)
    return "rpc-decode " + f.kind.substr(4) + " --service " + f.service;
  return "decode " + f.types;
}

class FixtureTest : public ::testing::TestWithParam<Fixture> {};

TEST_P(FixtureTest, DecodesReencodesAndAgreesWithTheOracle) {
  const Fixture& f = GetParam();
  const std::string gob = ReadFile(FixtureDir() + "/" + f.base + ".gob");
  const std::string json = ReadFile(FixtureDir() + "/" + f.base + ".json");
  ASSERT_FALSE(gob.empty());

  test::RunResult ours = RunCommand(RoundTripTool() + " --json " + ToolArgs(f), gob);
  ASSERT_EQ(ours.status, 0) << ours.err;
  EXPECT_EQ(ours.out, json);

  test::RunResult again = RunCommand(RoundTripTool() + " " + ToolArgs(f), gob);
  ASSERT_EQ(again.status, 0) << again.err;
  if (f.stable) {
    EXPECT_EQ(again.out, gob) << "re-encoding differs from the Go bytes";
  }
  test::RunResult oracle = RunCommand(Gobcheck() + " " + OracleDecode(f), again.out);
  ASSERT_EQ(oracle.status, 0) << oracle.err;
  EXPECT_EQ(oracle.out, json);

  // Values we build from the JSON (not from Go's bytes) encode the same way.
  test::RunResult built = RunCommand(RoundTripTool() + " --from-json " + ToolArgs(f), json);
  ASSERT_EQ(built.status, 0) << built.err;
  if (f.stable) {
    EXPECT_EQ(built.out, gob);
  }
  oracle = RunCommand(Gobcheck() + " " + OracleDecode(f), built.out);
  ASSERT_EQ(oracle.status, 0) << oracle.err;
  EXPECT_EQ(oracle.out, json);
}

std::string FixtureName(const ::testing::TestParamInfo<Fixture>& info) {
  std::string name = info.param.base + "_" + info.param.kind;
  for (char& c : name) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(All, FixtureTest, ::testing::ValuesIn(LoadIndex()), FixtureName);

TEST(FixtureIndex, CoversEveryKind) {
  int kinds[4] = {0, 0, 0, 0};
  for (const Fixture& f : LoadIndex()) {
    kinds[0] += f.kind == "value";
    kinds[1] += f.kind == "stream";
    kinds[2] += f.kind == "rpc-requests";
    kinds[3] += f.kind == "rpc-responses";
  }
  for (int k : kinds) EXPECT_GT(k, 0);
}

// Every record of the provider service, with every dynamic kind nested two
// levels deep, built from JSON by us and by the oracle: each side decodes
// the other's bytes to the same canonical JSON.
TEST(DeepRecords, OurEncodingAndTheOraclesAgree) {
  std::istringstream in(
      ReadFile(std::string(VD_SOURCE_DIR) + "/src/rpc/testdata/records-deep.jsonl"));
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string type = line.substr(0, tab);
    const std::string json = line.substr(tab + 1) + "\n";
    SCOPED_TRACE(type);
    ++rows;

    test::RunResult go_bytes = RunCommand(Gobcheck() + " encode " + type, json);
    ASSERT_EQ(go_bytes.status, 0) << go_bytes.err;
    test::RunResult reference = RunCommand(Gobcheck() + " decode " + type, go_bytes.out);
    ASSERT_EQ(reference.status, 0) << reference.err;

    test::RunResult our_bytes = RunCommand(RoundTripTool() + " --from-json " + type, json);
    ASSERT_EQ(our_bytes.status, 0) << our_bytes.err;
    test::RunResult go_reads_ours = RunCommand(Gobcheck() + " decode " + type, our_bytes.out);
    ASSERT_EQ(go_reads_ours.status, 0) << go_reads_ours.err;
    EXPECT_EQ(go_reads_ours.out, reference.out);

    test::RunResult we_read_go = RunCommand(RoundTripTool() + " --json " + type, go_bytes.out);
    ASSERT_EQ(we_read_go.status, 0) << we_read_go.err;
    EXPECT_EQ(we_read_go.out, reference.out);
  }
  EXPECT_GE(rows, 30);
}

// The benchmark streams, one large map with its entries in the host's
// random order and one deep tree of dynamic values, read as the oracle
// reads them.
TEST(BenchmarkStreams, DecodeAsTheOracleDoes) {
  for (const char* file_type : {"diff1000.gob InstanceDiff", "config-nested.gob ResourceConfig"}) {
    SCOPED_TRACE(file_type);
    std::string_view spec(file_type);
    const std::string file = std::string(spec.substr(0, spec.find(' ')));
    const std::string type = std::string(spec.substr(spec.find(' ') + 1));
    const std::string gob = ReadFile(std::string(VD_SOURCE_DIR) + "/src/rpc/testdata/" + file);
    test::RunResult reference = RunCommand(Gobcheck() + " decode " + type, gob);
    ASSERT_EQ(reference.status, 0) << reference.err;
    test::RunResult ours = RunCommand(RoundTripTool() + " --json " + type, gob);
    ASSERT_EQ(ours.status, 0) << ours.err;
    EXPECT_EQ(ours.out, reference.out);
  }
}

// Requests and responses written by the oracle from JSON lines, including
// several values per type in one stream, come back through our tool.
TEST(RpcStreams, OracleEncodedStreamsRoundTrip) {
  const std::string requests =
      "{\"ServiceMethod\":\"Plugin.Validate\",\"Seq\":0,\"Body\":{\"Config\":{\"Config\":"
      "{\"a\":{\"[]interface {}\":[{\"int\":1}]}}}}}\n"
      "{\"ServiceMethod\":\"Plugin.Validate\",\"Seq\":1,\"Body\":{\"Config\":null}}\n"
      "{\"ServiceMethod\":\"Plugin.Stop\",\"Seq\":2,\"Body\":null}\n";
  test::RunResult go = RunCommand(Gobcheck() + " rpc-encode requests --service provider", requests);
  ASSERT_EQ(go.status, 0) << go.err;
  test::RunResult ours = RunCommand(RoundTripTool() + " --rpc requests --service provider", go.out);
  ASSERT_EQ(ours.status, 0) << ours.err;
  EXPECT_EQ(ours.out, go.out);  // no map with two entries: the bytes are fixed
}

}  // namespace
}  // namespace rpc

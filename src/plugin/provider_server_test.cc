/*
 * Checks the server against a fake provider by calling its member functions directly, without
 * registering a service. The fake writes one text line per call and answers from fields the test
 * sets beforehand, so a test sets the answers, calls the server, then compares the reply and the
 * recorded lines. The fixture's server has no broker; the Input test builds its own over a pair of
 * connected sessions. A last test covers the conversion between statuses and error records by
 * itself.
 */
#include "plugin/provider_server.h"

#include <mutex>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugin/basic_error.h"
#include "serving/serving_testing.h"

namespace plugin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The Id is built before `type` is moved away; swapping the two lines would lose the prefix.
// Info("t") has Id "t.x" and Type "t".
std::shared_ptr<InstanceInfo> Info(std::string type) {
  auto i = std::make_shared<InstanceInfo>();
  i->Id = type + ".x";
  i->Type = std::move(type);
  return i;
}

std::shared_ptr<InstanceState> State(std::string id) {
  auto s = std::make_shared<InstanceState>();
  s->ID = std::move(id);
  return s;
}

// Records what each operation received and answers with what the test set.
class FakeProvider : public ResourceProvider {
 public:
  base::Status Apply(std::shared_ptr<InstanceInfo> info, std::shared_ptr<InstanceState> state,
                     std::shared_ptr<InstanceDiff> diff,
                     std::shared_ptr<InstanceState>* new_state) override {
    // The answer is written even when `error_out` is a failure, which lets a test check that state
    // survives a failed apply.
    Seen("Apply", info, state.get(), diff.get(), nullptr);
    *new_state = state_out;
    return error_out;
  }
  base::Status Configure(std::shared_ptr<ResourceConfig> config) override {
    Seen("Configure", nullptr, nullptr, nullptr, config.get());
    return error_out;
  }
  std::vector<DataSource> DataSources() override {
    Seen("DataSources", nullptr, nullptr, nullptr, nullptr);
    return {DataSource{"d1"}, DataSource{"d2"}};
  }
  base::Status Diff(std::shared_ptr<InstanceInfo> info, std::shared_ptr<InstanceState> state,
                    std::shared_ptr<ResourceConfig> config,
                    std::shared_ptr<InstanceDiff>* diff) override {
    Seen("Diff", info, state.get(), nullptr, config.get());
    *diff = diff_out;
    return error_out;
  }
  base::Status ImportState(std::shared_ptr<InstanceInfo> info, std::string id,
                           std::vector<std::shared_ptr<InstanceState>>* states) override {
    // Seen has no parameter for the id, so it is joined to the operation name, giving
    // "ImportState:id-9". The validation calls do the same with the type.
    Seen("ImportState:" + id, info, nullptr, nullptr, nullptr);
    *states = import_out;
    return error_out;
  }
  base::Status Input(UIInput&, std::shared_ptr<ResourceConfig> config,
                     std::shared_ptr<ResourceConfig>* new_config) override {
    // Hands the received config back as the new one, so no separate answer field is needed.
    Seen("Input", nullptr, nullptr, nullptr, config.get());
    *new_config = config;
    return error_out;
  }
  base::Status ReadDataApply(std::shared_ptr<InstanceInfo> info, std::shared_ptr<InstanceDiff> diff,
                             std::shared_ptr<InstanceState>* state) override {
    Seen("ReadDataApply", info, nullptr, diff.get(), nullptr);
    *state = state_out;
    return error_out;
  }
  base::Status ReadDataDiff(std::shared_ptr<InstanceInfo> info,
                            std::shared_ptr<ResourceConfig> config,
                            std::shared_ptr<InstanceDiff>* diff) override {
    Seen("ReadDataDiff", info, nullptr, nullptr, config.get());
    *diff = diff_out;
    return error_out;
  }
  base::Status Refresh(std::shared_ptr<InstanceInfo> info, std::shared_ptr<InstanceState> state,
                       std::shared_ptr<InstanceState>* new_state) override {
    Seen("Refresh", info, state.get(), nullptr, nullptr);
    *new_state = state_out;
    return error_out;
  }
  std::vector<ResourceType> Resources() override {
    Seen("Resources", nullptr, nullptr, nullptr, nullptr);
    return {ResourceType{"r1", true}, ResourceType{"r2", false}};
  }
  base::Status Stop() override {
    Seen("Stop", nullptr, nullptr, nullptr, nullptr);
    return error_out;
  }
  ValidateResult Validate(std::shared_ptr<ResourceConfig> config) override {
    Seen("Validate", nullptr, nullptr, nullptr, config.get());
    return validation_out;
  }
  ValidateResult ValidateDataSource(std::string type,
                                    std::shared_ptr<ResourceConfig> config) override {
    Seen("ValidateDataSource:" + type, nullptr, nullptr, nullptr, config.get());
    return validation_out;
  }
  ValidateResult ValidateResource(std::string type,
                                  std::shared_ptr<ResourceConfig> config) override {
    Seen("ValidateResource:" + type, nullptr, nullptr, nullptr, config.get());
    return validation_out;
  }

  // "Operation info-type state-id diff? config?" per call.
  std::vector<std::string> calls;
  // Answers.
  base::Status error_out;
  // Shared by Apply, Refresh and ReadDataApply; null until a test sets it.
  std::shared_ptr<InstanceState> state_out;
  // Shared by Diff and ReadDataDiff.
  std::shared_ptr<InstanceDiff> diff_out;
  std::vector<std::shared_ptr<InstanceState>> import_out;
  // One answer for all three validation calls; it is returned by copy, so it stays set for later
  // calls.
  ValidateResult validation_out;

 private:
  // Null parts add nothing to the line, so a call with no records is recorded as the bare
  // operation name. That makes an absent record distinguishable from an empty one: an empty config
  // gives " config=0".
  void Seen(const std::string& op, const std::shared_ptr<InstanceInfo>& info,
            const InstanceState* state, const InstanceDiff* diff, const ResourceConfig* config) {
    std::string line = op;
    if (info) line += " info=" + info->Type;
    if (state) line += " state=" + state->ID;
    if (diff) line += diff->Destroy ? " diff=destroy" : " diff";
    if (config) line += " config=" + std::to_string(config->ComputedKeys.size());
    calls.push_back(line);
  }
};

// The server is held by shared_ptr, as its base class expects, and the provider is kept under its
// fake type so that tests can reach the recorded calls and the answers.
class ProviderServerTest : public ::testing::Test {
 protected:
  ProviderServerTest()
      : provider_(std::make_shared<FakeProvider>()),
        server_(std::make_shared<ResourceProviderServer>(nullptr, provider_)) {}

  // The number of keys serves as a label: Config(3) is recorded as " config=3", so a test can tell
  // which config arrived.
  std::shared_ptr<ResourceConfig> Config(int computed_keys) {
    auto c = std::make_shared<ResourceConfig>();
    c->ComputedKeys.assign(computed_keys, "k");
    return c;
  }

  std::shared_ptr<FakeProvider> provider_;
  std::shared_ptr<ResourceProviderServer> server_;
};

// Each call uses its own type, id or key count, so a field that was swapped, dropped or sent to
// another operation changes the recorded line.
TEST_F(ProviderServerTest, ForwardingMethodsPassTheArgumentFieldsInOrder) {
  // One diff serves two calls. Each argument holds its own shared_ptr copy, and the server moves
  // only that copy, so this pointer stays valid.
  auto diff = std::make_shared<InstanceDiff>();
  diff->Destroy = true;
  {
    ResourceProviderApplyArgs a{Info("t_apply"), State("s1"), diff};
    ResourceProviderApplyResponse r;
    server_->Apply(a, &r);
  }
  {
    ResourceProviderDiffArgs a{Info("t_diff"), State("s2"), Config(2)};
    ResourceProviderDiffResponse r;
    server_->Diff(a, &r);
  }
  {
    ResourceProviderRefreshArgs a{Info("t_refresh"), State("s3")};
    ResourceProviderRefreshResponse r;
    server_->Refresh(a, &r);
  }
  {
    ResourceProviderImportStateArgs a{Info("t_import"), "id-9"};
    ResourceProviderImportStateResponse r;
    server_->ImportState(a, &r);
  }
  {
    ResourceProviderReadDataDiffArgs a{Info("t_rdd"), Config(3)};
    ResourceProviderReadDataDiffResponse r;
    server_->ReadDataDiff(a, &r);
  }
  {
    ResourceProviderReadDataApplyArgs a{Info("t_rda"), diff};
    ResourceProviderReadDataApplyResponse r;
    server_->ReadDataApply(a, &r);
  }
  {
    // Configure takes the record itself; its single key is what yields "config=1" below.
    ResourceConfig c;
    c.ComputedKeys = {"a"};
    ResourceProviderConfigureResponse r;
    server_->Configure(c, &r);
  }
  {
    ResourceProviderStopResponse r;
    server_->Stop(&r);
  }
  // Absent records reach the provider as absent.
  {
    ResourceProviderApplyArgs a;
    ResourceProviderApplyResponse r;
    server_->Apply(a, &r);
  }
  // ElementsAre also fixes the order and number of calls, so a repeated or extra provider call
  // would fail here.
  EXPECT_THAT(
      provider_->calls,
      ElementsAre("Apply info=t_apply state=s1 diff=destroy", "Diff info=t_diff state=s2 config=2",
                  "Refresh info=t_refresh state=s3", "ImportState:id-9 info=t_import",
                  "ReadDataDiff info=t_rdd config=3", "ReadDataApply info=t_rda diff=destroy",
                  "Configure config=1", "Stop", "Apply"));
}

// Goes through success, failure with a message, failure with an empty message, and success again,
// changing the fake's answers between the calls.
TEST_F(ProviderServerTest, ResultsGoToTheFirstFieldAndErrorsIntoBasicError) {
  provider_->state_out = State("new");
  ResourceProviderApplyResponse ok;
  ResourceProviderApplyArgs args{Info("t"), nullptr, nullptr};
  server_->Apply(args, &ok);
  ASSERT_NE(ok.State, nullptr);
  EXPECT_EQ(ok.State->ID, "new");
  EXPECT_EQ(ok.Error, nullptr);

  // A failed apply keeps the state the provider reached.
  provider_->error_out = base::Status::Error("halfway: quota exceeded");
  ResourceProviderApplyResponse failed;
  // The first call moved the info out of `args`, so this one passes null. That is harmless here,
  // because the fake uses the info only for its recorded line.
  server_->Apply(args, &failed);
  ASSERT_NE(failed.State, nullptr);
  EXPECT_EQ(failed.State->ID, "new");
  ASSERT_NE(failed.Error, nullptr);
  EXPECT_EQ(failed.Error->Message, "halfway: quota exceeded");

  // Even an error without text travels as an error.
  provider_->error_out = base::Status::Error("");
  ResourceProviderStopResponse stop;
  server_->Stop(&stop);
  // The presence of the record marks the failure, not its text, so a null check is the right test
  // for success.
  ASSERT_NE(stop.Error, nullptr);
  EXPECT_EQ(stop.Error->Message, "");

  // The fake keeps its last error, so it has to be cleared before a successful call.
  provider_->error_out = base::Status::OK();
  provider_->diff_out = std::make_shared<InstanceDiff>();
  ResourceProviderDiffArgs dargs;
  ResourceProviderDiffResponse diff;
  server_->Diff(dargs, &diff);
  // Compares pointers: the reply refers to the very object the provider returned, not to a copy.
  EXPECT_EQ(diff.Diff, provider_->diff_out);
  EXPECT_EQ(diff.Error, nullptr);
}

TEST_F(ProviderServerTest, ValidationKeepsWarningsAndErrorsInTheProvidersOrder) {
  provider_->validation_out.warnings = {"only warning"};
  // The OK in the middle must vanish, leaving two records from three statuses. The messages are
  // out of alphabetical order, so sorting them would be noticed.
  provider_->validation_out.errors = {base::Status::Error("second: z"), base::Status::OK(),
                                      base::Status::Error("first: a")};
  ResourceProviderValidateArgs args{Config(0)};
  ResourceProviderValidateResponse r;
  server_->Validate(args, &r);
  EXPECT_THAT(r.Warnings, ElementsAre("only warning"));
  ASSERT_EQ(r.Errors.size(), 2u);
  EXPECT_EQ(r.Errors[0]->Message, "second: z");
  EXPECT_EQ(r.Errors[1]->Message, "first: a");

  // An empty result must give empty lists.
  provider_->validation_out = {};
  // The config comes first in this record, whereas the provider takes the type first.
  ResourceProviderValidateResourceArgs rargs{Config(0), "thing"};
  ResourceProviderValidateResourceResponse rr;
  server_->ValidateResource(rargs, &rr);
  EXPECT_THAT(rr.Warnings, IsEmpty());
  EXPECT_THAT(rr.Errors, IsEmpty());
}

// Both methods accept the same argument type, so only the recorded operation name shows which
// validation was reached.
TEST_F(ProviderServerTest, ValidateDataSourceReachesTheDataSourceValidation) {
  // The server may take the argument's records: each call gets its own.
  ResourceProviderValidateResourceArgs a1{Config(1), "source"}, a2{Config(1), "source"};
  ResourceProviderValidateResourceResponse r;
  server_->ValidateDataSource(a1, &r);
  server_->ValidateResource(a2, &r);
  EXPECT_THAT(provider_->calls, ElementsAre("ValidateDataSource:source config=1",
                                            "ValidateResource:source config=1"));
}

// The two resource types differ in Importable, so the flag is checked in both states.
TEST_F(ProviderServerTest, ListingsAreTheProvidersLists) {
  std::vector<ResourceType> types;
  server_->Resources(&types);
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0].Name, "r1");
  EXPECT_TRUE(types[0].Importable);
  EXPECT_FALSE(types[1].Importable);
  std::vector<DataSource> sources;
  server_->DataSources(&sources);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[1].Name, "d2");
}

// The null sits between two states, which shows that the later one moves up and the order is kept.
TEST_F(ProviderServerTest, ImportedStatesThatAreAbsentAreLeftOut) {
  provider_->import_out = {State("a"), nullptr, State("b")};
  ResourceProviderImportStateArgs args{Info("t"), "a,b"};
  ResourceProviderImportStateResponse r;
  server_->ImportState(args, &r);
  ASSERT_EQ(r.State.size(), 2u);
  EXPECT_EQ(r.State[0]->ID, "a");
  EXPECT_EQ(r.State[1]->ID, "b");
}

TEST_F(ProviderServerTest, InputThatCannotDialReportsTheErrorWithoutCallingTheProvider) {
  // The other side refuses the dialled stream by closing it.
  serving::testing::SessionPair pair = serving::testing::MakeSessionPair();
  serving::testing::LogCapture log;
  // The broker receives raw pointers to the task group and the logger, so both are declared before
  // it and destroyed after it.
  serving::TaskGroup tasks;
  auto broker = serving::MuxBroker::New(pair.server, &tasks, &log.logger());
  auto server = std::make_shared<ResourceProviderServer>(broker, provider_);
  // Accepting needs its own thread because Input dials on the test's thread while the other end
  // has to answer.
  std::thread refuser([&] {
    auto s = pair.client->AcceptStream();
    if (s.ok()) static_cast<void>((*s)->Close());
  });
  // The identifier is arbitrary: the refusing side closes the stream without reading it.
  ResourceProviderInputArgs args{7, Config(1)};
  ResourceProviderInputResponse r;
  server->Input(args, &r);
  // Joined before the assertions, since an ASSERT that returns early would destroy a joinable
  // thread and terminate the process.
  refuser.join();
  EXPECT_EQ(r.Config, nullptr);
  ASSERT_NE(r.Error, nullptr);
  // The dial's own status text reaches the reply unchanged.
  EXPECT_EQ(r.Error->Message, "EOF");
  // No recorded call proves that the dial comes before the provider is involved.
  EXPECT_THAT(provider_->calls, IsEmpty());
  static_cast<void>(pair.client->Close());
  static_cast<void>(pair.server->Close());
}

// OK maps to a null record and null maps back to OK. An error maps to a record and back with its
// text intact, including empty text, line breaks and quotes.
TEST(BasicErrorTest, ErrorsBecomeRecordsAndBack) {
  EXPECT_EQ(NewBasicError(base::Status::OK()), nullptr);
  EXPECT_TRUE(Error(nullptr).ok());
  for (const std::string text : {"", "boom", "multi\nline \"quoted\""}) {
    std::shared_ptr<BasicError> record = NewBasicError(base::Status::Error(text));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Message, text);
    base::Status back = Error(record);
    EXPECT_FALSE(back.ok());
    EXPECT_EQ(back.message(), text);
  }
}

}  // namespace
}  // namespace plugin

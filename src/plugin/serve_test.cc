/*
 * Checks the plugin table and the handshake constants without opening a connection. The tests call
 * each adapter's Server directly, as a dispense would, and look at the object or the error that
 * comes back. A provider with empty operations serves as the factory's product.
 */
#include "plugin/serve.h"

#include "gtest/gtest.h"
#include "plugin/provider_server.h"

namespace plugin {
namespace {

// Returns default values throughout and leaves the out parameters untouched. That is enough here,
// because the tests create and compare instances but do not run their operations.
class NullProvider : public ResourceProvider {
 public:
  base::Status Apply(std::shared_ptr<InstanceInfo>, std::shared_ptr<InstanceState>,
                     std::shared_ptr<InstanceDiff>, std::shared_ptr<InstanceState>*) override {
    return {};
  }
  base::Status Configure(std::shared_ptr<ResourceConfig>) override { return {}; }
  std::vector<DataSource> DataSources() override { return {}; }
  base::Status Diff(std::shared_ptr<InstanceInfo>, std::shared_ptr<InstanceState>,
                    std::shared_ptr<ResourceConfig>, std::shared_ptr<InstanceDiff>*) override {
    return {};
  }
  base::Status ImportState(std::shared_ptr<InstanceInfo>, std::string,
                           std::vector<std::shared_ptr<InstanceState>>*) override {
    return {};
  }
  base::Status Input(UIInput&, std::shared_ptr<ResourceConfig>,
                     std::shared_ptr<ResourceConfig>*) override {
    return {};
  }
  base::Status ReadDataApply(std::shared_ptr<InstanceInfo>, std::shared_ptr<InstanceDiff>,
                             std::shared_ptr<InstanceState>*) override {
    return {};
  }
  base::Status ReadDataDiff(std::shared_ptr<InstanceInfo>, std::shared_ptr<ResourceConfig>,
                            std::shared_ptr<InstanceDiff>*) override {
    return {};
  }
  base::Status Refresh(std::shared_ptr<InstanceInfo>, std::shared_ptr<InstanceState>,
                       std::shared_ptr<InstanceState>*) override {
    return {};
  }
  std::vector<ResourceType> Resources() override { return {}; }
  base::Status Stop() override { return {}; }
  ValidateResult Validate(std::shared_ptr<ResourceConfig>) override { return {}; }
  ValidateResult ValidateDataSource(std::string, std::shared_ptr<ResourceConfig>) override {
    return {};
  }
  ValidateResult ValidateResource(std::string, std::shared_ptr<ResourceConfig>) override {
    return {};
  }
};

TEST(PluginTableTest, HasBothEntriesAndBuildsAFreshProviderPerDispense) {
  int built = 0;
  serving::PluginSet table = PluginTable({.provider_func =
                                              [&built] {
                                                ++built;
                                                return std::make_shared<NullProvider>();
                                              },
                                          .provisioner_func = nullptr});
  ASSERT_EQ(table.size(), 2u);
  ASSERT_TRUE(table.count("provider") && table.count("provisioner"));
  // Server hands the broker on without using it, so null will do.
  auto a = table["provider"]->Server(nullptr);
  auto b = table["provider"]->Server(nullptr);
  ASSERT_TRUE(a.ok() && b.ok());
  // Two after two calls also shows that PluginTable did not run the factory while building the
  // table.
  EXPECT_EQ(built, 2);
  // Server returns the base type; the cast reaches provider_. Both results are still held, so the
  // two addresses compared below belong to live objects.
  auto* sa = dynamic_cast<ResourceProviderServer*>(a->get());
  auto* sb = dynamic_cast<ResourceProviderServer*>(b->get());
  ASSERT_TRUE(sa && sb);
  EXPECT_NE(sa->provider_, sb->provider_);
}

TEST(PluginTableTest, AnAbsentFactoryFailsTheDispenseWithAClearError) {
  // The host's shared table must fail in the same way as one built from empty options. The tables
  // are const here, hence at() in place of operator[].
  for (const serving::PluginSet& table : {PluginTable({}), PluginMap()}) {
    ASSERT_EQ(table.size(), 2u);
    auto provisioner = table.at("provisioner")->Server(nullptr);
    ASSERT_FALSE(provisioner.ok());
    // The text is spelled out, not taken from the constant, so a change of wording fails here.
    EXPECT_EQ(provisioner.status().message(), "this plugin serves no provisioner");
    auto provider = table.at("provider")->Server(nullptr);
    ASSERT_FALSE(provider.ok());
    EXPECT_EQ(provider.status().message(), "this plugin serves no provider");
  }
}

TEST(HandshakeTest, IsTheProgramsProtocolAndCookie) {
  EXPECT_EQ(kHandshake.protocol_version, 4u);
  EXPECT_EQ(kHandshake.magic_cookie_key, "VD_PLUGIN_MAGIC_COOKIE");
  EXPECT_EQ(kHandshake.magic_cookie_value.size(), 64u);
  // The 4 comes from kHandshake.protocol_version; the leading 1 is put there by HandshakeLine.
  EXPECT_EQ(serving::HandshakeLine(kHandshake.protocol_version, "tcp", "127.0.0.1:10001"),
            "1|4|tcp|127.0.0.1:10001\n");
}

}  // namespace
}  // namespace plugin

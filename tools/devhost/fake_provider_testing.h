// A provider for devhost's tests that behaves like a schema-engine provider
// in the ways the host relies on: a computed "id", attributes that force a
// new object, replacement diffs that list every attribute, NewComputed for
// values not known yet, failed creates that still report the object, a
// Stop that interrupts waits. Objects live in memory ("the service").
//
// Types: "fake_space" {name}, "fake_chart" {space_id: forces new, name,
// label}, "fake_service" {type: forces new, title}. Every type also takes
// "slow" (the apply sleeps that many seconds on the clock) and "block"
// (the apply waits until Stop).
//
// Threading: all methods are thread-safe (one mutex).
#ifndef VD_TOOLS_DEVHOST_FAKE_PROVIDER_TESTING_H_
#define VD_TOOLS_DEVHOST_FAKE_PROVIDER_TESTING_H_

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "toolkit/waits/clock.h"
#include "provider_api.h"

namespace devhost {

class FakeProvider final : public ProviderApi {
 public:
  explicit FakeProvider(waits::Clock* clock = nullptr);

  base::Result<std::vector<ResourceTypeInfo>> Resources() override;
  base::Result<ValidationResult> Validate(const records::ResourceConfig& config) override;
  base::Result<ValidationResult> ValidateResource(const std::string& type,
                                                  const records::ResourceConfig& config) override;
  base::Result<records::ResourceConfig> Input(UserInput& ui,
                                              const records::ResourceConfig& config) override;
  base::Status Configure(const records::ResourceConfig& config) override;
  base::Result<std::unique_ptr<records::InstanceDiff>> Diff(
      const records::InstanceInfo& info, const records::InstanceState* state,
      const records::ResourceConfig& config) override;
  StateResult Apply(const records::InstanceInfo& info, const records::InstanceState* state,
                    const records::InstanceDiff& diff) override;
  StateResult Refresh(const records::InstanceInfo& info,
                      const records::InstanceState& state) override;
  base::Status Stop() override;
  base::Result<std::vector<records::InstanceState>> ImportState(const records::InstanceInfo& info,
                                                                const std::string& id) override;
  base::Result<std::vector<std::string>> DataSources() override;
  base::Result<ValidationResult> ValidateDataSource(const std::string& type,
                                                    const records::ResourceConfig& config) override;
  base::Result<std::unique_ptr<records::InstanceDiff>> ReadDataDiff(
      const records::InstanceInfo& info, const records::ResourceConfig& config) override;
  StateResult ReadDataApply(const records::InstanceInfo& info,
                            const records::InstanceDiff& diff) override;

  // Test controls and observations.
  // The next Apply of `address` (a create, an update or a destroy) fails;
  // a failed create keeps the object it made when `keep_object`.
  void FailApply(const std::string& address, const std::string& message, bool keep_object);
  void ExtraKeyOnceKnown(const std::string& address);  // the re-plan adds a key
  void Forget(const std::string& id);                  // the object vanishes from "the service"
  // An object made outside devhost; returns its ID.
  std::string AddObject(const std::string& type, base::StringMap attributes);
  std::vector<std::string> Calls();                    // "Apply ostrelo_x.y", ... in order
  std::map<std::string, base::StringMap> Objects();    // id -> attributes
  records::ResourceConfig configured();
  std::vector<records::ResourceConfig> diff_configs(const std::string& address);
  bool stopped();

 private:
  struct Failure {
    std::string message;
    bool keep_object = false;
  };

  waits::Clock& clock();

  std::shared_ptr<waits::Clock> own_clock_;
  waits::Clock* clock_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;                                            // guarded by mu_
  std::map<std::string, base::StringMap> objects_;                            // guarded by mu_
  std::map<std::string, std::string> object_types_;  // guarded by mu_; id -> type
  std::map<std::string, Failure> failures_;                                   // guarded by mu_
  std::set<std::string> extra_key_;                                           // guarded by mu_
  std::map<std::string, std::vector<records::ResourceConfig>> diff_configs_;  // guarded by mu_
  records::ResourceConfig configured_;                                        // guarded by mu_
  int next_id_ = 1;                                                           // guarded by mu_
  bool stopped_ = false;                                                      // guarded by mu_
};

}  // namespace devhost

#endif  // VD_TOOLS_DEVHOST_FAKE_PROVIDER_TESTING_H_

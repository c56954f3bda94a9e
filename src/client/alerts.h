// Alerts: the records as they travel as JSON and the operations of
// AlertsService on "alerts" and "alerts/%d". The plugin writes an alert's
// services as an array of service numbers in decimal text; the service
// answers with an array of the services' objects, each with a numeric "id".
//
// Threading: records are values; an AlertsService is constant and may be
// used from any thread, like the Client that owns it.
#ifndef VD_CLIENT_ALERTS_H_
#define VD_CLIENT_ALERTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "client/codec.h"
#include "client/http.h"

namespace client {

class Client;

struct AlertCondition {
  std::optional<std::string> Type;
  std::optional<std::string> MetricName;
  std::optional<std::string> Source;
  std::optional<bool> DetectReset;
  std::optional<double> Threshold;
  std::optional<std::string> SummaryFunction;
  std::optional<uint64_t> Duration;

  static constexpr std::string_view kTypeName = "ostrelo.AlertCondition";
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Type", "type", self.Type, Omit::kEmpty);
    v("MetricName", "metric_name", self.MetricName, Omit::kEmpty);
    v("Source", "source", self.Source, Omit::kEmpty);
    v("DetectReset", "detect_reset", self.DetectReset, Omit::kEmpty);
    v("Threshold", "threshold", self.Threshold, Omit::kEmpty);
    v("SummaryFunction", "summary_function", self.SummaryFunction, Omit::kEmpty);
    v("Duration", "duration", self.Duration, Omit::kEmpty);
  }
  bool operator==(const AlertCondition&) const = default;
};

struct AlertAttributes {
  std::optional<std::string> RunbookURL;

  static constexpr std::string_view kTypeName = "ostrelo.AlertAttributes";
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("RunbookURL", "runbook_url", self.RunbookURL, Omit::kEmpty);
  }
  bool operator==(const AlertAttributes&) const = default;
};

struct Alert {
  std::optional<std::string> Name;
  std::optional<uint64_t> ID;
  // Absent: not sent. Present and empty: sent as [], which clears them.
  std::optional<std::vector<AlertCondition>> Conditions;
  base::Value Services;  // texts when sent, objects when received
  // Present without a runbook: sent as {}, which clears the runbook.
  std::optional<AlertAttributes> Attributes;
  std::optional<std::string> Description;
  std::optional<bool> Active;
  std::optional<uint64_t> RearmSeconds;

  static constexpr std::string_view kTypeName = "ostrelo.Alert";
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Name", "name", self.Name);
    v("ID", "id", self.ID, Omit::kEmpty);
    v("Conditions", "conditions", self.Conditions, Omit::kAbsent);
    v("Services", "services", self.Services, Omit::kEmpty);
    v("Attributes", "attributes", self.Attributes, Omit::kEmpty);
    v("Description", "description", self.Description, Omit::kEmpty);
    v("Active", "active", self.Active, Omit::kEmpty);
    v("RearmSeconds", "rearm_seconds", self.RearmSeconds, Omit::kEmpty);
  }
  bool operator==(const Alert&) const = default;
  // Stringify of the record, for log lines.
  std::string String() const;
};

class AlertsService {
 public:
  // `client` owns this service and outlives it.
  explicit AlertsService(const Client* client) : client_(client) {}

  base::Result<Alert> Get(uint64_t id) const;
  base::Result<Alert> Create(const Alert& alert) const;
  base::Status Update(uint64_t id, const Alert& alert) const;
  base::Status Delete(uint64_t id) const;

 private:
  const Client* const client_;
};

}  // namespace client

#endif  // VD_CLIENT_ALERTS_H_

// libFuzzer target for the stand-in service's request handling: a sequence
// of API calls with arbitrary bodies, object numbers and list parameters
// against one store, as the HTTP side makes them once a body parses as
// JSON, plus the admin path's fault records. Each call takes one selector
// byte, a number and a length-prefixed body (FuzzedDataProvider).
// Checks besides "no crash, hang or leak" (a thrown exception is a crash
// here; the HTTP side would turn it into a bare 500): every reply has an
// HTTP status and a body that writes; the store's snapshot restores into a
// store with the same snapshot.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ostrelo-sandbox/server.h"
#include "ostrelo-sandbox/store.h"

namespace {

using sandbox::Json;
using sandbox::Reply;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "sandbox_request: %s\n", what);
    std::abort();
  }
}

sandbox::ListQuery Query(FuzzedDataProvider& p) {
  sandbox::ListQuery q;
  q.name = p.ConsumeRandomLengthString(16);
  q.offset = p.ConsumeIntegralInRange<uint64_t>(0, 8);
  q.length = p.ConsumeIntegralInRange<uint64_t>(0, 200);
  q.orderby = p.ConsumeRandomLengthString(8);
  q.sort = p.ConsumeBool() ? "desc" : "asc";
  return q;
}

Reply Call(sandbox::Store& s, int op, uint64_t id, const Json& body, FuzzedDataProvider& p) {
  const uint64_t child = id % 3 + 1;
  const std::string name = "m" + std::to_string(id);
  switch (op) {
    case 0:
      return s.ListSpaces(Query(p));
    case 1:
      return s.CreateSpace(body);
    case 2:
      return s.GetSpace(id);
    case 3:
      return s.UpdateSpace(id, body);
    case 4:
      return s.DeleteSpace(id);
    case 5:
      return s.ListCharts(id);
    case 6:
      return s.CreateChart(id, body);
    case 7:
      return s.GetChart(id, child);
    case 8:
      return s.UpdateChart(id, child, body);
    case 9:
      return s.DeleteChart(id, child);
    case 10:
      return s.ListMetrics(Query(p));
    case 11:
      return s.GetMetric(name);
    case 12:
      return s.PutMetric(name, body, "fuzz/1.0");
    case 13:
      return s.DeleteMetric(name);
    case 14:
      return s.ListAlerts(Query(p));
    case 15:
      return s.CreateAlert(body);
    case 16:
      return s.GetAlert(id);
    case 17:
      return s.UpdateAlert(id, body);
    case 18:
      return s.DeleteAlert(id);
    case 19:
      return s.ListServices(Query(p));
    case 20:
      return s.CreateService(body);
    case 21:
      return s.GetService(id);
    case 22:
      return s.UpdateService(id, body);
    default:
      return s.DeleteService(id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider p(data, size);
  sandbox::Delays delays;
  delays.create_reads = p.ConsumeIntegralInRange<int>(0, 2);
  delays.delete_reads = p.ConsumeIntegralInRange<int>(0, 2);
  delays.update_reads = p.ConsumeIntegralInRange<int>(0, 2);
  sandbox::Store store(delays);
  for (int calls = 0; calls < 64 && p.remaining_bytes() > 0; ++calls) {
    const int op = p.ConsumeIntegralInRange<int>(0, 24);
    const uint64_t id = p.ConsumeIntegralInRange<uint64_t>(0, 4);
    const Json body = Json::parse(p.ConsumeRandomLengthString(512), nullptr, false);
    if (body.is_discarded()) continue;  // answered 400 before the store sees it
    if (op == 24) {
      sandbox::Fault fault;
      std::string error;
      static_cast<void>(sandbox::ParseFault(body, &fault, &error));
      continue;
    }
    const Reply r = Call(store, op, id, body, p);
    Check(r.status >= 200 && r.status <= 599, "a reply without an HTTP status");
    if (r.body) static_cast<void>(r.body->dump());
  }
  const Json snapshot = store.Snapshot();
  sandbox::Store restored;
  std::string error;
  Check(restored.Restore(snapshot, &error), "a snapshot does not restore");
  Check(restored.Snapshot() == snapshot, "a restored snapshot differs");
  return 0;
}

// The API routes of the stand-in service: path parameters and queries
// turned into store calls.
#include <httplib.h>

#include <charconv>

#include "server.h"

namespace sandbox {
namespace {

// Reads the whole of `s` as a decimal number, or gives nothing. from_chars takes no sign for an
// unsigned type, reports an error for empty text and for a value beyond 64 bits, and stops at the
// first other character; comparing `p` with the end therefore refuses "12a", where it stops after
// 2.
std::optional<uint64_t> Number(const std::string& s) {
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

// Reads the paging and filter parameters of a list call; pages are at most
// `page_length` long.
bool ReadListQuery(const httplib::Request& req, uint64_t page_length, ListQuery* q,
                   Reply* error) {
  // A parameter that was not sent reads as empty text, so for these three "not given" and "given
  // empty" look the same to the store.
  q->name = req.get_param_value("name");
  q->orderby = req.get_param_value("orderby");
  q->sort = req.get_param_value("sort");
  for (auto [key, field] : {std::pair{"offset", &q->offset}, std::pair{"length", &q->length}}) {
    // A missing number leaves the default of ListQuery in place, while one sent empty goes on to
    // Number and is refused.
    if (!req.has_param(key)) continue;
    auto n = Number(req.get_param_value(key));
    if (!n) {
      *error = ParamError(key, "must be a whole number");
      return false;
    }
    *field = *n;
  }
  // Zero stands for no wish and gets a full page; a larger wish is cut without an error. With a
  // page length of 100, length=500 becomes 100 and length=20 stays 20.
  if (q->length == 0 || q->length > page_length) q->length = page_length;
  return true;
}

// `i` is the number of a capture group in the route's pattern, counted from 1, as group 0 holds
// the whole path.
uint64_t Id(const httplib::Request& req, size_t i) {
  // The routes only match digits; a number beyond 64 bits names no object.
  return Number(req.matches[i].str()).value_or(0);
}

}  // namespace

// Like the other handlers, this runs inside Serve, after the login check and with mu_ held, so
// page_length_ and store_ are used without locking here. Taking mu_ again in a handler would
// deadlock.
Reply Sandbox::ListSpaces(const httplib::Request& req, const Json&) {
  ListQuery q;
  Reply err;
  if (!ReadListQuery(req, page_length_, &q, &err)) return err;
  return store_.ListSpaces(q);
}
Reply Sandbox::CreateSpace(const httplib::Request&, const Json& body) {
  return store_.CreateSpace(body);
}
Reply Sandbox::GetSpace(const httplib::Request& req, const Json&) {
  return store_.GetSpace(Id(req, 1));
}
Reply Sandbox::UpdateSpace(const httplib::Request& req, const Json& body) {
  return store_.UpdateSpace(Id(req, 1), body);
}
Reply Sandbox::DeleteSpace(const httplib::Request& req, const Json&) {
  return store_.DeleteSpace(Id(req, 1));
}
// Reads no paging or filter parameters, unlike the other list calls; offset and length in the
// query have no effect.
Reply Sandbox::ListCharts(const httplib::Request& req, const Json&) {
  return store_.ListCharts(Id(req, 1));
}
Reply Sandbox::CreateChart(const httplib::Request& req, const Json& body) {
  return store_.CreateChart(Id(req, 1), body);
}
// Group 1 is the space and group 2 the chart, in the order in which the path names them.
Reply Sandbox::GetChart(const httplib::Request& req, const Json&) {
  return store_.GetChart(Id(req, 1), Id(req, 2));
}
Reply Sandbox::UpdateChart(const httplib::Request& req, const Json& body) {
  return store_.UpdateChart(Id(req, 1), Id(req, 2), body);
}
Reply Sandbox::DeleteChart(const httplib::Request& req, const Json&) {
  return store_.DeleteChart(Id(req, 1), Id(req, 2));
}
Reply Sandbox::ListMetrics(const httplib::Request& req, const Json&) {
  ListQuery q;
  Reply err;
  if (!ReadListQuery(req, page_length_, &q, &err)) return err;
  return store_.ListMetrics(q);
}
// Metrics are addressed by name, so the captured text goes to the store as it is, without passing
// through Id.
Reply Sandbox::GetMetric(const httplib::Request& req, const Json&) {
  return store_.GetMetric(req.matches[1].str());
}
// The store also gets the client's User-Agent, which is empty text when the header was not sent.
Reply Sandbox::PutMetric(const httplib::Request& req, const Json& body) {
  return store_.PutMetric(req.matches[1].str(), body, req.get_header_value("User-Agent"));
}
Reply Sandbox::DeleteMetric(const httplib::Request& req, const Json&) {
  return store_.DeleteMetric(req.matches[1].str());
}
Reply Sandbox::ListAlerts(const httplib::Request& req, const Json&) {
  ListQuery q;
  Reply err;
  if (!ReadListQuery(req, page_length_, &q, &err)) return err;
  return store_.ListAlerts(q);
}
Reply Sandbox::CreateAlert(const httplib::Request&, const Json& body) {
  return store_.CreateAlert(body);
}
Reply Sandbox::GetAlert(const httplib::Request& req, const Json&) {
  return store_.GetAlert(Id(req, 1));
}
Reply Sandbox::UpdateAlert(const httplib::Request& req, const Json& body) {
  return store_.UpdateAlert(Id(req, 1), body);
}
Reply Sandbox::DeleteAlert(const httplib::Request& req, const Json&) {
  return store_.DeleteAlert(Id(req, 1));
}
Reply Sandbox::ListServices(const httplib::Request& req, const Json&) {
  ListQuery q;
  Reply err;
  if (!ReadListQuery(req, page_length_, &q, &err)) return err;
  return store_.ListServices(q);
}
Reply Sandbox::CreateService(const httplib::Request&, const Json& body) {
  return store_.CreateService(body);
}
Reply Sandbox::GetService(const httplib::Request& req, const Json&) {
  return store_.GetService(Id(req, 1));
}
Reply Sandbox::UpdateService(const httplib::Request& req, const Json& body) {
  return store_.UpdateService(Id(req, 1), body);
}
Reply Sandbox::DeleteService(const httplib::Request& req, const Json&) {
  return store_.DeleteService(Id(req, 1));
}

// Needs server_ to exist, since Api registers on it; Start calls this before it binds the port. A
// pattern has to match the whole path, so "/v1/spaces/7/charts" cannot land in the route for
// "/v1/spaces/7" and the order of the calls does not matter. A path that fits none is answered by
// the library, and the error handler set in Start gives that answer its JSON body.
void Sandbox::InstallRoutes() {
  const std::string id = R"((\d+))";
  const std::string spaces = "/v1/spaces";
  // Holds the first capture group already, so adding another `id` yields group 2:
  // "/v1/spaces/7/charts/9" captures 7 and then 9.
  const std::string charts = spaces + "/" + id + "/charts";
  Api("GET", spaces, &Sandbox::ListSpaces);
  Api("POST", spaces, &Sandbox::CreateSpace);
  Api("GET", spaces + "/" + id, &Sandbox::GetSpace);
  Api("PUT", spaces + "/" + id, &Sandbox::UpdateSpace);
  Api("DELETE", spaces + "/" + id, &Sandbox::DeleteSpace);
  Api("GET", charts, &Sandbox::ListCharts);
  Api("POST", charts, &Sandbox::CreateChart);
  Api("GET", charts + "/" + id, &Sandbox::GetChart);
  Api("PUT", charts + "/" + id, &Sandbox::UpdateChart);
  Api("DELETE", charts + "/" + id, &Sandbox::DeleteChart);
  Api("GET", "/v1/metrics", &Sandbox::ListMetrics);
  // A name is any run of characters without a slash, so the route also accepts names that are not
  // numbers. Metrics have no POST route: PUT is the one way to write them.
  Api("GET", "/v1/metrics/([^/]+)", &Sandbox::GetMetric);
  Api("PUT", "/v1/metrics/([^/]+)", &Sandbox::PutMetric);
  Api("DELETE", "/v1/metrics/([^/]+)", &Sandbox::DeleteMetric);
  Api("GET", "/v1/alerts", &Sandbox::ListAlerts);
  Api("POST", "/v1/alerts", &Sandbox::CreateAlert);
  Api("GET", "/v1/alerts/" + id, &Sandbox::GetAlert);
  Api("PUT", "/v1/alerts/" + id, &Sandbox::UpdateAlert);
  Api("DELETE", "/v1/alerts/" + id, &Sandbox::DeleteAlert);
  Api("GET", "/v1/services", &Sandbox::ListServices);
  Api("POST", "/v1/services", &Sandbox::CreateService);
  Api("GET", "/v1/services/" + id, &Sandbox::GetService);
  Api("PUT", "/v1/services/" + id, &Sandbox::UpdateService);
  Api("DELETE", "/v1/services/" + id, &Sandbox::DeleteService);
}

}  // namespace sandbox

// What devhost shows: plans and states as text for people (with colours
// only when asked) and as JSON for programs.
//
// Plan text, one block per changing instance in address order:
//
//     + ostrelo_space.main                    create
//         id:   <computed>
//         name: "Demo"
//     ~ ostrelo_space_chart.cpu               update in place: old => new
//         name: "CPU" => "CPU load"
//   -/+ ostrelo_service.pager                 replace
//         type: "mail" => "pagerduty" (forces new resource)
//     - ostrelo_metric.old                    destroy
//
//   Plan: 2 to add, 1 to change, 2 to destroy.
//
// Values are quoted; values known only after apply are <computed>, and
// sensitive ones <sensitive>. An update lists only the attributes that
// change; an element of a list or set ("stream.1234") that goes or comes
// as a whole is one "(removed)" or "(added)" entry with its fields below
// it. A replacement lists the whole new object. Where the plugin's diff has
// no old value the state's is shown (PlannedChange::prior_attributes).
//
// Threading: pure functions.
#ifndef VD_TOOLS_DEVHOST_RENDER_H_
#define VD_TOOLS_DEVHOST_RENDER_H_

#include <string>
#include <string_view>

#include "json.h"
#include "plan.h"
#include "state_file.h"

namespace devhost {

enum class Colour { kNone, kBold, kRed, kGreen, kYellow, kCyan };

// `text` in `colour` (ANSI escapes) when `enabled`, else as it is.
std::string Paint(std::string_view text, Colour colour, bool enabled);

// The plan as text, ending with the summary line or "No changes." text.
std::string RenderPlan(const Plan& plan, bool color);
// "Plan: N to add, N to change, N to destroy."
std::string PlanSummary(const Plan& plan);
// The plan for programs:
//   {"format_version": 1,
//    "changes": [{"address", "type", "action", "tainted",
//                 "attributes": {KEY: {"old", "new", "computed", "removed",
//                                      "forces_new", "sensitive"}}}],
//    "summary": {"add", "change", "destroy"}}
// Sensitive attributes carry no "old" and "new".
JsonValue PlanJson(const Plan& plan);

// The state as text ("ADDRESS:" and "  key = value" lines, id first).
// Attributes recorded as sensitive for any instance of the resource's type
// show <sensitive> as their value, as in plans.
std::string RenderState(const State& state, bool color);
// The state for programs:
//   {"format_version": 1, "serial",
//    "resources": [{"address", "type", "id", "tainted", "depends_on", "attributes",
//                   "sensitive"}]}
// Sensitive attributes (as for RenderState) are left out of "attributes";
// "sensitive" lists their keys.
JsonValue StateJson(const State& state);

}  // namespace devhost

#endif  // VD_TOOLS_DEVHOST_RENDER_H_

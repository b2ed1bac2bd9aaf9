// /api/stock/cpu: administrators page through the CPU stock and add R&D CPUs to it.
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "tazrin/haux.h"
#include "tazrin/keys.h"
#include "tazrin/runtime.h"
#include "tazrin/stock.h"
#include "zel/api.h"

namespace tazrin {
namespace {

zel::ActionResult List(zel::Args& args, http::ResponseWriter&, http::Request&) {
  const std::string filter = zel::Get<std::string>(args, "cpuid");
  // Pages count from 1: page 3 with a limit of 20 gives offset 40. Both values must be at least 1
  // here, as page - 1 is unsigned and limit is a divisor.
  const auto page = static_cast<std::uint64_t>(zel::Get<std::int64_t>(args, "page"));
  const auto limit = static_cast<std::uint64_t>(zel::Get<std::int64_t>(args, "limit"));
  // A page far past the end must not wrap around to an early one.
  const std::uint64_t offset = page - 1 > std::numeric_limits<std::uint64_t>::max() / limit
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : limit * (page - 1);
  // Counts every match of the filter, not just the rows of this page, so that a client can work
  // out the number of pages.
  std::uint64_t total = 0;
  std::vector<CPU> records;
  act::Assert(CountStock(*Rt().db, filter, &total));
  act::Assert(LoadStock(*Rt().db, filter, limit, offset, &records));
  // Master key names by ID. They are loaded only when there are rows to label.
  std::map<std::string, std::string> names;
  if (!records.empty()) {
    std::vector<MasterKey> keys;
    act::Assert(ListMasterKeys(*Rt().db, 2, &keys));
    for (const MasterKey& k : keys) names[k.ID] = k.Name;
  }
  // Starts as an array so that a page without rows is sent as [] and not as null.
  nlohmann::json list = nlohmann::json::array();
  for (const CPU& c : records) {
    // A confirmed CPU that has a user is shown as used. This is worked out for the reply only; the
    // stored Stat stays as it is.
    const int stat = c.Stat == kStockConfirmed && !c.UsedBy.empty() ? kStockUsed : c.Stat;
    // MKey is a number while the map is keyed by text, hence the conversion. A key without an
    // entry is shown with an empty name.
    auto name = names.find(std::to_string(c.MKey));
    list.push_back({{"ident", c.Ident},
                    {"mkey", name == names.end() ? "" : name->second},
                    {"batch", c.Batch.substr(0, 8)},
                    {"used_by", c.UsedBy},
                    {"stat", stat},
                    {"stat_label", StockLabel(stat)},
                    {"updated", c.Updated}});
  }
  return zel::Reply(200).WithData(nlohmann::json{{"total", total}, {"list", list}});
}

zel::ActionResult Add(zel::Args& args, http::ResponseWriter&, http::Request&) {
  act::Assert(
      ResetCPU(*Rt().db, zel::Get<std::string>(args, "cpuid"), std::chrono::system_clock::now()));
  return zel::Reply(200);
}

// Both verbs put CheckToken(kAdministrator) ahead of their handler; a verb added here needs it
// too.
const bool kRegistered = [] {
  zel::Register(
      zel::New("/api/stock/cpu")
          ->WithHandlers(
              zel::Handler("GET")
                  .WithHelp("获取CPU库存清单")
                  .WithParams(TokenParam(), zel::NewParam<std::string>("cpuid").WithHelp("CPU-ID"),
                              PageParam(), LimitParam())
                  .WithActions({CheckToken(kAdministrator), List}),
              zel::Handler("POST")
                  .WithHelp("添加研发CPU库存")
                  .WithParams(TokenParam(),
                              zel::NewParam<std::string>("cpuid").IsRequired().WithHelp("CPU-ID"))
                  .WithActions({CheckToken(kAdministrator), Add})));
  return true;
}();

}  // namespace
}  // namespace tazrin

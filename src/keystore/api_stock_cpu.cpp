// /api/stock/cpu: administrators page through the CPU stock and add R&D CPUs to it.
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "ident/haux.h"
#include "keystore/api.h"
#include "keystore/keys.h"
#include "keystore/stock.h"
#include "zel/api.h"

namespace keystore::api {

// Returns one page of the stock together with the total for the same filter, from which a client
// can work out the number of pages.
zel::ActionResult GetStockCpu(const Deps& deps, zel::Args& args) {
  const std::string filter = zel::Get<std::string>(args, "cpuid");
  // The signed parameters become unsigned for the offset arithmetic. Pages count from 1: page 3
  // with limit 20 gives offset 40. limit is a divisor there, so it must not be 0.
  const auto page = static_cast<std::uint64_t>(zel::Get<std::int64_t>(args, "page"));
  const auto limit = static_cast<std::uint64_t>(zel::Get<std::int64_t>(args, "limit"));
  // A page far past the end must not wrap around to an early one.
  const std::uint64_t offset = page - 1 > std::numeric_limits<std::uint64_t>::max() / limit
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : limit * (page - 1);
  std::uint64_t total = 0;
  std::vector<CPU> records;
  act::Assert(CountStock(*deps.db, filter, &total));
  act::Assert(LoadStock(*deps.db, filter, limit, offset, &records));
  std::map<std::string, std::string> names;
  // An empty page has no record that needs a key name, so the listing is skipped. It asks for
  // state 2, so that CPUs under a disabled key still show its name.
  if (!records.empty()) {
    std::vector<MasterKey> keys;
    act::Assert(ListMasterKeys(*deps.db, 2, &keys));
    for (const MasterKey& k : keys) names[k.ID] = k.Name;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const CPU& c : records) {
    // A confirmed CPU with a nonempty UsedBy is shown as kStockUsed; other records show their
    // stored state. This affects the reply only, the record stays as it is.
    const int stat = c.Stat == kStockConfirmed && !c.UsedBy.empty() ? kStockUsed : c.Stat;
    // The map is keyed by the ID as text, hence to_string: MKey 7 looks up "7". A key that is not
    // listed gives an empty name, not an error.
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

// The time comes from deps.now, so whoever builds the Deps controls the clock that ResetCPU is
// given.
zel::ActionResult PostStockCpu(const Deps& deps, zel::Args& args) {
  act::Assert(ResetCPU(*deps.db, zel::Get<std::string>(args, "cpuid"), deps.now()));
  return zel::Reply(200);
}

// Both handler lambdas capture deps by reference, which must therefore outlive the returned API.
zel::APIPtr StockCpuApi(const Deps& deps) {
  return zel::New("/api/stock/cpu")
      ->WithHandlers(
          zel::Handler("GET")
              .WithHelp("获取CPU库存清单")
              .WithParams(ident::TokenParam(),
                          zel::NewParam<std::string>("cpuid").WithHelp("CPU-ID"),
                          ident::PageParam(), ident::LimitParam())
              .WithActions({ident::CheckToken(*deps.ident, ident::kAdministrator),
                            [&deps](zel::Args& args, http::ResponseWriter&, http::Request&) {
                              return GetStockCpu(deps, args);
                            }}),
          zel::Handler("POST")
              .WithHelp("添加研发CPU库存")
              .WithParams(ident::TokenParam(),
                          zel::NewParam<std::string>("cpuid").IsRequired().WithHelp("CPU-ID"))
              .WithActions({ident::CheckToken(*deps.ident, ident::kAdministrator),
                            [&deps](zel::Args& args, http::ResponseWriter&, http::Request&) {
                              return PostStockCpu(deps, args);
                            }}))
      // Its reads are a token check and store reads; its writes go to the worker pool.
      ->NonBlocking(zel::IsRead);
}

}  // namespace keystore::api

// The line record endpoints, relayed to the ERP: their declarations, the serial parameter they
// share, and the stocking decision of /api/assemble, callable without HTTP.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "erp/erp.h"
#include "line/line.h"
#include "zel/api.h"
#include "zel/param.h"

namespace line::records {

// A text parameter holding a scanned serial, read with factory::SN::ParseX: a text that does
// not read is refused with `refusal` (arguments: the parameter name, the text, the reader's
// error), by default "<text>不是合法的序列号（<reader's error>）"; otherwise the handler finds the
// parsed factory::SN under the name.
zel::Param<std::string> SerialParam(std::string_view name,
                                    std::string refusal = "%[2]s不是合法的序列号（%[3]v）");

// The ERP operations /api/assemble uses; the ERP client's unless a test gives others.
struct AssembleOps {
  std::function<erp::SnVerification(std::string_view serial)> verify = erp::VerifySN;
  // Raising, as erp::Stock.
  std::function<void(std::string_view serial, const std::vector<std::string>& parts)> stock =
      erp::Stock;
};

// Puts the part `psn` into stock, and with `dsn` the device with the part fitted, deciding
// from the ERP's verification of the part and then of the pair (both canonical serials):
//
//   part 406                  -> 406 with the ERP's message
//   part 404, no device       -> part stocked; 200 with the part verification's items
//   part 404, device given    -> 404 with the ERP's message; nothing stocked
//   part 500 or above         -> that code and message: a failure is no verdict on the part
//   part otherwise, no device -> 200 with the part verification's items
//   pair 200 (already fitted) -> 200 with the pair's items and message
//   pair 404                  -> device stocked with the part; 200
//   pair 409, part status 1   -> 400 "主板已经绑定到其他设备"
//   pair 409, otherwise       -> device stocked with the part; 200 (also when the part
//                                verification held no item)
//   pair otherwise            -> that code with the pair's items and message
//
// The pair is verified as "<device>,<part>", the order the ERP reads a pair in. A refused
// stocking is raised as the ERP's reply.
zel::Reply Assemble(const AssembleOps& ops, const std::string& psn,
                    const std::optional<std::string>& dsn);

// Every record endpoint, its handlers bound to `deps` (which must outlive them).
std::vector<zel::APIPtr> Apis(const Deps& deps);

}  // namespace line::records

// What the line endpoints' declarations share: a handler with its help text, a text
// parameter, and the token check ahead of a body that needs only the arguments.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "ident/haux.h"
#include "line/line.h"
#include "zel/api.h"
#include "zel/param.h"

namespace line::api {

inline zel::Handler Declare(std::string verb, std::string help) {
  zel::Handler h(std::move(verb));
  h.WithHelp(std::move(help));
  return h;
}

inline zel::Param<std::string> Text(std::string_view name, std::string help) {
  return zel::NewParam<std::string>(name).WithHelp(std::move(help));
}

// The token check of a user with `role` (any user by default), then `body(args)`.
template <class Body>
zel::Handler& Run(zel::Handler& h, const Deps& deps, Body body, ident::Role role = ident::Role()) {
  return h.WithActions({ident::CheckToken(*deps.ident, role),
                        [body](zel::Args& args, http::ResponseWriter&,
                               http::Request&) -> zel::ActionResult { return body(args); }});
}

}  // namespace line::api

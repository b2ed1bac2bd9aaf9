// A response writer that keeps what a handler writes, for tests that call handlers without a
// connection.
#pragma once

#include <string>
#include <string_view>

#include "http/response.h"

namespace http::testing {

class Recorder : public ResponseWriter {
 public:
  Headers& Header() override { return headers; }
  void WriteHeader(int c) override {
    if (!wrote) code = c, wrote = true;
  }
  act::Error Write(std::string_view b) override {
    if (!wrote) WriteHeader(200);
    body.append(b);
    return fail;
  }
  act::Error Flush() override { return {}; }
  bool WroteHeader() const override { return wrote; }

  Headers headers;
  std::string body;
  int code = 200;
  bool wrote = false;
  act::Error fail;  // what Write reports
};

}  // namespace http::testing

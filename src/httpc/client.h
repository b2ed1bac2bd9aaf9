// Outgoing HTTP for the ERP and the other upstream services: form-encoded requests, one
// exchange with a deadline, and the reading of a peer's reply envelope. The only module that
// includes libcurl.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "act/error.h"
#include "http/headers.h"

namespace httpc {

// A form: names in byte order, each with its values in the order given.
using Form = std::map<std::string, std::vector<std::string>, std::less<>>;

// "application/x-www-form-urlencoded" text of a form: names in byte order, names and values
// percent-encoded with "+" for a blank, pairs joined by "&".
std::string EncodeForm(const Form& form);

// Receives a response body piece by piece; an error stops the transfer and is returned.
using BodySink = std::function<act::Error(std::string_view piece)>;

struct HttpResponse;
// Receives the status and header fields of the final response (body still empty); an error
// stops the transfer and is returned.
using HeadSink = std::function<act::Error(const HttpResponse& head)>;

// A deadline that never comes: the exchange may take as long as the server keeps sending.
inline constexpr std::chrono::steady_clock::time_point kNoDeadline =
    std::chrono::steady_clock::time_point::max();

struct HttpRequest {
  std::string method;
  std::string url;
  // The Host value; empty for the URL's host. For https to a literal IP address it is also
  // the TLS server name (and the name the certificate must carry).
  std::string host;
  http::Headers headers;
  std::string body;
  // The end of the whole exchange, body included; ExecHttpRequest gives 9 s when unset.
  // kNoDeadline for none.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The longest connecting may take (within the deadline); libcurl's own default when zero.
  std::chrono::milliseconds connect_timeout{0};
  // Ends the exchange when the server sends nothing at all for this long, whatever the
  // deadline; time spent in `sink` does not count. No limit when zero.
  std::chrono::milliseconds idle_timeout{0};
  // When set, called once the final response's status and header fields are in, before its
  // first body piece reaches `sink` (at the end when the body is empty).
  HeadSink on_head;
  // When set, the response body goes here as it arrives instead of into HttpResponse::body.
  BodySink sink;
  // PEM file of the authorities trusted for https; empty for the system's.
  std::string ca_file;
};

struct HttpResponse {
  int status = 0;
  // "502 Bad Gateway": the code and the server's reason phrase (the standard one when the
  // server sent none).
  std::string status_text;
  http::Headers headers;
  std::string body;  // empty when the request has a sink
};

inline constexpr std::chrono::seconds kDefaultDeadline{9};

// A request for `url` carrying `form`: as the body for "POST", as the URL's query (replacing
// any query it had) for "GET" and "DELETE". Every request gets the headers User-Agent
// (executable name, a blank, the version text) and Content-Type
// "application/x-www-form-urlencoded". Errors: the URL parser's, and
// "method '<method>' not supported".
act::Error MakeRequest(std::string_view method, std::string_view url, const Form& form,
                       HttpRequest* out);

// Hands the request and its response to the callback (unless there is none) and returns the
// callback's error, or the transport error when the exchange failed. Connections are kept
// per thread and reused. Thread-safe.
using ResponseCallback =
    std::function<act::Error(const HttpRequest& request, const HttpResponse& response)>;
act::Error ExecHttpRequest(const HttpRequest& request, const ResponseCallback& callback = {});

// Receives the data of a reply envelope. A JSON type error or a raised failure counts as a
// conversion failure.
using DataReader = std::function<void(const nlohmann::json& data)>;

// Runs the request and reads the peer's reply envelope. The error, when there is one, always
// carries a zel::Reply: the peer's own when its code is not 200; otherwise code 500 with the
// failure's text (transport error, the status line of an HTTP status other than 200, the
// decoder's text, a conversion error) and the stack lines of the failing call as data.
act::Error ExecZelRequest(const HttpRequest& request, const DataReader& result = {});

}  // namespace httpc

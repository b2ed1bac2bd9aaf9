/*
 * Keeps record-creating requests running from several threads and remembers which were
 * acknowledged, for comparison with what Listed reads back from the service. Each thread loops in
 * Write, cycling through three kinds of record and filing the result under mu_. WaitAcked blocks
 * until enough have succeeded, and Stop ends the threads.
 */
#include "store_writes.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "http/test_client.h"
#include "service_fixture.h"

namespace faults {

namespace {

using nlohmann::json;
using testing_support::Query;

std::string Url(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// The envelope of a call, or a null value when there is none.
json Call(int port, const std::string& method, const std::string& path,
          const std::map<std::string, std::string>& params, std::string* failure = nullptr) {
  http::testing::Reply r = http::testing::Fetch({.method = method,
                                                 .url = Url(port, path + Query(params)),
                                                 .timeout = std::chrono::seconds(30)});
  // Parsing without exceptions yields a discarded value for a broken body, which fails the object
  // test below.
  json j = json::parse(r.body, nullptr, false);
  if (r.status != 200 || !j.is_object()) {
    if (failure) *failure = "HTTP " + std::to_string(r.status) + " " + r.error;
    return nullptr;
  }
  // An envelope with another code is still returned, so callers must check the code themselves.
  if (failure && j.value("code", 0) != 200) {
    *failure = "code " + std::to_string(j.value("code", 0)) + " " + j.value("mesg", "");
  }
  return j;
}

}  // namespace

Writers::Writers(int port, std::string token, std::string run, int threads)
    : port_(port), token_(std::move(token)), run_(std::move(run)) {
  // Started in the body, once the members Write reads are set.
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this, i] { Write(i); });
}

void Writers::Write(int thread) {
  for (int seq = 0; !stop_; ++seq) {
    // Names the record rules allow: letters, digits and minus; logins of eleven digits.
    char login[32];
    // With run "123", thread 2 and seq 5 this gives 1 123 02 00005, eleven digits. That length
    // needs a run of three or more characters and a thread number below 100.
    std::snprintf(login, sizeof login, "1%s%02d%05d", run_.substr(0, 3).c_str(), thread,
                  seq % 100000);
    const std::string name = "w" + run_ + "-" + std::to_string(thread) + "-" + std::to_string(seq);
    std::string path, key;
    std::map<std::string, std::string> params{{"t", token_}};
    // Points at the set the key belongs to; the insertion waits for the acknowledgement.
    std::set<std::string> Records::*kind;
    switch (seq % 3) {
      case 0:
        path = "/api/masterkey";
        params["name"] = key = name;
        kind = &Records::keys;
        break;
      case 1:
        path = "/api/stock/cpu";
        params["cpuid"] = key = "CPU-" + name;
        kind = &Records::cpus;
        break;
      default:
        path = "/api/user";
        params["login"] = key = login;
        kind = &Records::users;
        break;
    }
    ++attempts_;
    std::string failure;
    json j = Call(port_, "POST", path, params, &failure);
    // Locked only after the call returns, so a slow request does not block the other writers.
    std::lock_guard lock(mu_);
    // The null test comes first because value() throws on anything but an object.
    if (!j.is_null() && j.value("code", 0) == 200) {
      (acked_.*kind).insert(key);
      cv_.notify_all();
    } else if (refused_.size() < 20) {
      // Equal failures collapse in the set, which stops growing at 20 distinct texts.
      refused_.insert(path + ": " + failure.substr(0, 120));
    }
  }
}

bool Writers::WaitAcked(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // False when the timeout passes with fewer than n acknowledged.
  return cv_.wait_for(lock, timeout, [&] { return acked_.size() >= n; });
}

void Writers::Stop() {
  stop_ = true;
  // A request in flight finishes and is recorded before its thread ends, so acked() no longer
  // changes after this.
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

Records Writers::acked() {
  std::lock_guard lock(mu_);
  return acked_;
}

std::set<std::string> Writers::refusals() {
  std::lock_guard lock(mu_);
  return refused_;
}

Records Listed(int port, const std::string& token) {
  Records out;
  json keys = Call(port, "GET", "/api/masterkey", {{"t", token}});
  // Throws instead of returning a partial result, which would look like lost records.
  if (keys.is_null() || keys["code"] != 200) throw std::runtime_error("master keys not listed");
  for (const json& k : keys["data"]) out.keys.insert(k.value("name", ""));
  // The paged listings, a hundred at a time.
  for (const auto& [path, field, set] :
       {std::tuple{"/api/stock/cpu", "ident", &out.cpus}, {"/api/user", "login", &out.users}}) {
    // Reads until an empty page: 250 records take pages of 100, 100 and 50, and page 4 ends the
    // loop.
    for (int page = 1;; ++page) {
      json r =
          Call(port, "GET", path, {{"t", token}, {"page", std::to_string(page)}, {"limit", "100"}});
      if (r.is_null() || r["code"] != 200)
        throw std::runtime_error(std::string(path) + " not listed");
      const json& list = r["data"]["list"];
      if (!list.is_array() || list.empty()) break;
      for (const json& e : list) set->insert(e.value(field, ""));
    }
  }
  return out;
}

}  // namespace faults

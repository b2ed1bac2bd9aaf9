// Figures for monitoring in the Prometheus text format: a latency histogram that many
// threads update at once without a lock, and the writer of the exposition text.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

// Upper bounds of the latency buckets, in seconds; the last bucket is "+Inf".
inline constexpr std::array<double, 12> kLatencyBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 5};

class Histogram {
 public:
  void Observe(std::chrono::nanoseconds d);

  struct Snapshot {
    std::array<std::uint64_t, kLatencyBuckets.size() + 1> buckets{};  // per bucket, not summed
    std::uint64_t count = 0;
    double sum = 0;  // seconds
  };
  Snapshot Take() const;

 private:
  std::array<std::atomic<std::uint64_t>, kLatencyBuckets.size() + 1> buckets_{};
  std::atomic<std::uint64_t> sum_ns_{0};
};

using Labels = std::vector<std::pair<std::string, std::string>>;

// The exposition text, family by family: Family first, then its samples.
class Text {
 public:
  // "# HELP" and "# TYPE" lines; `type` is "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view help, std::string_view type);
  void Sample(std::string_view name, const Labels& labels, double value);
  // The "_bucket" (cumulative, "le" label added), "_sum" and "_count" samples.
  void Histogram(std::string_view name, const Labels& labels, const Histogram::Snapshot& h);

  const std::string& str() const { return out_; }

 private:
  void Series(std::string_view name, const Labels& labels, std::string_view le);
  std::string out_;
};

}  // namespace metrics

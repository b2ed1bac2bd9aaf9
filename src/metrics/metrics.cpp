/*
 * Sorts durations into latency buckets and writes counts and single values as Prometheus text.
 * Observe adds to atomic counters, Take copies them into a plain Snapshot, and Text::Histogram
 * turns that copy into running totals. Sample lines start in Series, which writes the name and
 * labels; the caller then appends the value and the line end.
 */
#include "metrics/metrics.h"

#include <charconv>
#include <cmath>

namespace metrics {

// Bounds are inclusive, as `le` requires: 2 ms passes 0.0005 and 0.001 and stops at 0.0025, index
// 2. Above 5 s the index reaches 12, the extra "+Inf" slot.
void Histogram::Observe(std::chrono::nanoseconds d) {
  const double seconds = std::chrono::duration<double>(d).count();
  std::size_t i = 0;
  while (i < kLatencyBuckets.size() && seconds > kLatencyBuckets[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // A negative duration adds 0, since its cast to unsigned would wrap to a huge sum.
  sum_ns_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0)),
                    std::memory_order_relaxed);
}

// `count` is added up from the loaded buckets, so the two agree even while Observe runs. `sum` is
// loaded separately and may be an observation ahead or behind.
Histogram::Snapshot Histogram::Take() const {
  Snapshot s;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    s.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
    s.count += s.buckets[i];
  }
  s.sum = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

namespace {

std::string Number(double v) {
  // to_chars would write "inf" and "nan"; the format's spelling is given by hand.
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  char buf[400];  // a fixed-point double has at most 309 digits before the point
  // The shortest fixed-point text that reads back as the same value.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, ec == std::errc() ? end : buf);
}

}  // namespace

void Text::Family(std::string_view name, std::string_view help, std::string_view type) {
  out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Text::Series(std::string_view name, const Labels& labels, std::string_view le) {
  out_.append(name);
  if (labels.empty() && le.empty()) return;
  out_ += '{';
  bool first = true;
  auto label = [&](std::string_view key, std::string_view value) {
    if (!first) out_ += ',';
    first = false;
    out_.append(key).append("=\"");
    // A raw backslash, quote or line feed would break the quoted value or the line.
    for (char c : value) {
      if (c == '\\' || c == '"') {
        out_ += '\\';
        out_ += c;
      } else if (c == '\n') {
        out_ += "\\n";
      } else {
        out_ += c;
      }
    }
    out_ += '"';
  };
  for (const auto& [key, value] : labels) label(key, value);
  if (!le.empty()) label("le", le);
  out_ += '}';
}

void Text::Sample(std::string_view name, const Labels& labels, double value) {
  Series(name, labels, {});
  out_.append(" ").append(Number(value)).append("\n");
}

void Text::Histogram(std::string_view name, const Labels& labels, const Histogram::Snapshot& h) {
  const std::string bucket = std::string(name) + "_bucket";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < h.buckets.size(); ++i) {
    // Per-bucket counts 1, 0, 1 come out as 1, 1, 2, so the "+Inf" line equals `_count`.
    cumulative += h.buckets[i];
    Series(bucket, labels, i < kLatencyBuckets.size() ? Number(kLatencyBuckets[i]) : "+Inf");
    out_.append(" ").append(std::to_string(cumulative)).append("\n");
  }
  Sample(std::string(name) + "_sum", labels, h.sum);
  Sample(std::string(name) + "_count", labels, static_cast<double>(h.count));
}

}  // namespace metrics

// The exposition text as a scraper reads it: buckets cumulative, labels escaped.
#include "metrics/metrics.h"

#include <gtest/gtest.h>

namespace metrics {
namespace {

using namespace std::chrono_literals;

// Three durations, one each for the first, a middle and the last bucket, show both the bucket
// choice and the running totals.
TEST(Text, HistogramAndSamples) {
  Histogram h;
  h.Observe(300us);  // first bucket
  h.Observe(2ms);    // 0.0025
  h.Observe(7s);     // +Inf
  Text t;
  t.Family("x_seconds", "Time taken.", "histogram");
  t.Histogram("x_seconds", {{"route", "/a\"b\\"}}, h.Take());
  t.Family("y_total", "Things.", "counter");
  t.Sample("y_total", {}, 3);
  const std::string text = t.str();
  EXPECT_NE(text.find("# HELP x_seconds Time taken.\n# TYPE x_seconds histogram\n"),
            std::string::npos);
  EXPECT_NE(text.find("x_seconds_bucket{route=\"/a\\\"b\\\\\",le=\"0.0005\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("le=\"0.0025\"} 2\n"), std::string::npos) << text;
  // 7 s lies above the highest bound, so the count stays at 2 here and reaches 3 only at "+Inf".
  EXPECT_NE(text.find("le=\"5\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("le=\"+Inf\"} 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("x_seconds_count{route=\"/a\\\"b\\\\\"} 3\n"), std::string::npos) << text;
  // 0.0003 + 0.002 + 7 gives 7.0023; without a line end in the pattern, further digits may follow.
  EXPECT_NE(text.find("x_seconds_sum{route=\"/a\\\"b\\\\\"} 7.0023"), std::string::npos) << text;
  EXPECT_NE(text.find("# TYPE y_total counter\ny_total 3\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace metrics

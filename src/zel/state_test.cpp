/*
 * Tests TraceState through its public methods, reading the result back mostly as the text of
 * String, which shows content and order at once. The tables cover the limits and refusals of Set
 * and the splitting done by AddHeader. The other tests cover replacement, clearing, very many
 * insertions and several threads writing to one state. Set returns an error that is true when the
 * entry was refused, hence ASSERT_FALSE around calls that must succeed.
 */
#include "zel/state.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zel {
namespace {

struct SetCase {
  std::string key;
  std::string value;
  const char* error;  // nullptr: accepted
};

TEST(TraceStateTest, SetChecksKeyAndValue) {
  // The longest texts allowed; the table uses each as it is and again with one byte more, so a
  // limit that is off by one fails on one side.
  const std::string k256(256, 'a'), t241(241, 't'), s14(14, 's'), v256(256, 'v');
  // The first character of a key part has its own message, so "Vendor" and "vEndor" fail
  // differently. Characters outside ASCII are reported by code point and not by byte: C3 A9 as
  // 0xE9, E4 B8 AD as 0x4E2D, and the lone byte FF, which starts no character, as 0xFFFD.
  const SetCase cases[] = {
      {"vendor", "x", nullptr},
      {"0v-_*/9", "x", nullptr},
      {"t@sys", "a b", nullptr},
      {"  vendor\t", "x", nullptr},
      {k256, v256, nullptr},
      {t241 + "@" + s14, "x", nullptr},
      {"a", "x   ", nullptr},  // trailing blanks are dropped
      {"a", " x", nullptr},    // leading ones are not
      {"a", "~!\"#", nullptr},
      {"", "x", "tracestate: length of 'simple-key' must be between 1 and 256"},
      {"   ", "x", "tracestate: length of 'simple-key' must be between 1 and 256"},
      {k256 + "a", "x", "tracestate: length of 'simple-key' must be between 1 and 256"},
      {"@sys", "x", "tracestate: length of 'tenant-id' must be between 1 and 241"},
      {t241 + "t@s", "x", "tracestate: length of 'tenant-id' must be between 1 and 241"},
      {"t@", "x", "tracestate: length of 'system-id' must be between 1 and 14"},
      {"t@" + s14 + "s", "x", "tracestate: length of 'system-id' must be between 1 and 14"},
      {"Vendor", "x", "tracestate key must start with a digit or lowercase letter"},
      {"_a", "x", "tracestate key must start with a digit or lowercase letter"},
      {"t@-sys", "x", "tracestate key must start with a digit or lowercase letter"},
      {"vEndor", "x", "tracestate key contains invalid character 0x45"},
      {"a b", "x", "tracestate key contains invalid character 0x20"},
      {"t@s@y", "x", "tracestate key contains invalid character 0x40"},
      {"a\xc3\xa9", "x", "tracestate key contains invalid character 0xE9"},
      {"a\xff", "x", "tracestate key contains invalid character 0xFFFD"},
      {"a", "", "tracestate: length of value must be between 1 and 256"},
      {"a", "   ", "tracestate: length of value must be between 1 and 256"},
      {"a", v256 + "v", "tracestate: length of value must be between 1 and 256"},
      {"t@sys", "a,b", "tracestate value contains invalid character 0x2C"},
      {"a", "a=b", "tracestate value contains invalid character 0x3D"},
      {"a", "a\tb", "tracestate value contains invalid character 0x09"},
      {"a", "\x7f", "tracestate value contains invalid character 0x7F"},
      {"a", "\xe4\xb8\xad", "tracestate value contains invalid character 0x4E2D"},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE("key '" + c.key + "' value '" + c.value + "'");
    // A new state for each case, so text found afterwards can only come from this one entry.
    TraceState ts;
    const act::Error err = ts.Set(c.key, c.value);
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_FALSE(ts.String().empty());
    } else {
      EXPECT_EQ(err.Text(), c.error);
      EXPECT_EQ(ts.String(), "");  // nothing stored
    }
  }
}

TEST(TraceStateTest, NewestFirstAndReplaced) {
  TraceState ts;
  EXPECT_EQ(ts.String(), "");
  ASSERT_FALSE(ts.Set("a", "1"));
  ASSERT_FALSE(ts.Set("b", "2"));
  // Trims to the existing key "a", so the entry is replaced and moves from oldest to newest: its
  // number goes from 1 to 3, ahead of b with 2.
  ASSERT_FALSE(ts.Set(" a ", "3  "));
  EXPECT_EQ(ts.String(), "a=3,b=2");
  EXPECT_EQ(ts.Get("a"), "3");
  EXPECT_EQ(ts.Get("c"), "");
  EXPECT_TRUE(ts.Set("b", "bad,value"));  // a refused entry leaves the old one alone
  EXPECT_EQ(ts.Get("b"), "2");
  ts.Clear();
  EXPECT_EQ(ts.String(), "");
  // Shows that a cleared state can be used again, with nothing of the old entries coming back.
  ASSERT_FALSE(ts.Set("z", "1"));
  EXPECT_EQ(ts.String(), "z=1");
}

// The insertion counter must not wrap: a 16-bit one would list the newest entry last after
// 65536 insertions.
TEST(TraceStateTest, OrderSurvivesManyInsertions) {
  TraceState ts;
  ASSERT_FALSE(ts.Set("old", "1"));
  // Replacing an entry takes a new number as well, so the counter climbs while the map stays at
  // two entries.
  for (int i = 0; i < 70000; ++i) ASSERT_FALSE(ts.Set("busy", "x"));
  ASSERT_FALSE(ts.Set("new", "1"));
  // The numbers behind this order are 70002, 70001 and 1.
  EXPECT_EQ(ts.String(), "new=1,busy=x,old=1");
}

TEST(TraceStateTest, AddHeaderKeepsOrderAndSkipsBadEntries) {
  struct Case {
    const char* header;
    const char* want;
  };
  // Blanks and tabs around an entry are dropped. In the fifth case the empty entry and "c" have no
  // '=', "B" is not lower case, and "d=x=y" is cut at its first '=' and leaves "x=y", a value Set
  // refuses; the entries on either side survive.
  const Case cases[] = {
      {"", ""},
      {"a=1", "a=1"},
      {"a=1,b=2,c=3", "a=1,b=2,c=3"},
      {" a=1 ,\tb=2 ", "a=1,b=2"},
      {"a=1,,B=2,c,d=x=y,e=5", "a=1,e=5"},
      {"a=1,a=2", "a=1"},  // the first (newest) wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    TraceState ts;
    ts.AddHeader(c.header);
    EXPECT_EQ(ts.String(), c.want);
  }
}

// Several threads write and read one state at the same time, which is what the lock inside
// TraceState is for.
TEST(TraceStateTest, ConcurrentWriters) {
  TraceState ts;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ts, t] {
      // `i % 50` gives each thread 50 keys of its own, written four times over, so both inserting
      // and replacing run against the other threads.
      for (int i = 0; i < 200; ++i) {
        (void)ts.Set("k" + std::to_string(t) + "-" + std::to_string(i % 50), "v");
        (void)ts.String();
      }
    });
  }
  // The final text may only be judged once all writers are done.
  for (auto& t : threads) t.join();
  const std::string text = ts.String();
  // Each entry has exactly one '=', as keys and values cannot contain it, so the count is the
  // number of entries: 4 threads with 50 keys make 200. A lost entry would lower it.
  EXPECT_EQ(std::count(text.begin(), text.end(), '='), 200);
}

}  // namespace
}  // namespace zel

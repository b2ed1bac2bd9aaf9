/*
 * Pins down which texts read as addresses, ranges and host:port pairs, and which callers a
 * NetRange lets through. The table tests walk rows of inputs and expected results, with
 * SCOPED_TRACE naming the row in a failure. The two parsing tests compare the output of String(),
 * so they check reading and printing together. Tests further down build on the parsers: they turn
 * texts into values first, then ask Contains or IsTrustedRequest. The last two cover how ranges
 * get into a NetRange, through a getter or through Add and Set.
 */
#include "zel/ipnet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "http/request.h"

namespace zel {
namespace {

// A text that does not parse fails the running test without stopping it and is left out, so the
// list can be shorter than the input.
std::vector<IpNet> Nets(std::initializer_list<const char*> cidrs) {
  std::vector<IpNet> nets;
  for (const char* c : cidrs) {
    std::optional<IpNet> n = IpNet::Parse(c);
    EXPECT_TRUE(n) << c;
    if (n) nets.push_back(*n);
  }
  return nets;
}

TEST(IpAddrTest, Parse) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
    bool is4;
  };
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.5", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"::1", "::1", false},
      {"2001:DB8::1", "2001:db8::1", false},
      {"::ffff:10.0.0.5", "10.0.0.5", true},  // mapped: the IPv4 caller
      {"::ffff:a00:5", "10.0.0.5", true},
      {"::10.0.0.5", "::10.0.0.5", false},  // compatible, not mapped
      {"", nullptr, false},
      {"10.0.0", nullptr, false},
      {"10.0.0.256", nullptr, false},
      {"010.0.0.1", nullptr, false},
      {" 10.0.0.5", nullptr, false},
      {"10.0.0.5:80", nullptr, false},
      {"[::1]", nullptr, false},
      {"fe80::1%eth0", nullptr, false},
      {"1:2:3:4:5:6:7:8:9", nullptr, false},
      {"unknown", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<IpAddr> a = IpAddr::Parse(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(a);
      continue;
    }
    // Ends the test at a wrongly refused text, because the lines below dereference the optional.
    ASSERT_TRUE(a);
    EXPECT_EQ(a->String(), c.want);
    EXPECT_EQ(a->Is4(), c.is4);
  }
  EXPECT_FALSE(IpAddr::Parse(std::string(100, '1')));
  // The explicit length of 14 keeps the NUL and the four letters after it in the string. A parser
  // that handed the text on as a C string would stop at the NUL and accept 127.0.0.1.
  EXPECT_FALSE(IpAddr::Parse(std::string("127.0.0.1\0junk", 14)));
}

TEST(IpNetTest, Parse) {
  struct Case {
    const char* cidr;
    const char* want;  // nullptr: refused
  };
  // Host bits are cleared bit by bit: a /20 keeps the upper four bits of the third byte, so 37
  // (0010 0101) becomes 32. A mapped range loses 96 from its length, so /104 turns into /8. At /95
  // the last bit of the ffff group is a host bit, which leaves fffe and an IPv6 range.
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"10.1.2.3/0", "0.0.0.0/0"},
      {"192.168.37.1/20", "192.168.32.0/20"},
      {"2001:db8::1/32", "2001:db8::/32"},
      {"::1/128", "::1/128"},
      {"::/0", "::/0"},
      {"::ffff:10.1.0.0/104", "10.0.0.0/8"},  // an IPv4 range in mapped spelling
      {"::ffff:10.1.0.0/128", "10.1.0.0/32"},
      {"::ffff:10.1.0.0/96", "0.0.0.0/0"},
      {"::ffff:10.1.0.0/95", "::fffe:0:0/95"},  // reaches out of the mapped block
      {"10.0.0.0/33", nullptr},
      {"::/129", nullptr},
      {"10.0.0.0", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/x", nullptr},
      {"10.0.0.0/-1", nullptr},
      {"10.0.0.0/ 8", nullptr},
      {"10.0.0.0/8 ", nullptr},
      {"10.0.0.0/0008", "10.0.0.0/8"},
      {"10.0.0.0/99999999999", nullptr},
      {"/8", nullptr},
      {"fe80::1%eth0/64", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cidr);
    std::optional<IpNet> n = IpNet::Parse(c.cidr);
    if (c.want == nullptr) {
      EXPECT_FALSE(n);
      continue;
    }
    ASSERT_TRUE(n);
    EXPECT_EQ(n->String(), c.want);
  }
}

TEST(IpNetTest, Contains) {
  struct Case {
    const char* cidr;
    const char* addr;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // mapped form of an IPv4 caller
      {"192.168.32.0/20", "192.168.47.255", true},
      {"192.168.32.0/20", "192.168.48.0", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "10.0.0.1", false},
      {"::ffff:0:0/96", "10.0.0.1", true},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::1/128", "2001:db8::1", true},
      {"2001:db8::1/128", "2001:db8::2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cidr) + " holds " + c.addr);
    std::optional<IpNet> n = IpNet::Parse(c.cidr);
    std::optional<IpAddr> a = IpAddr::Parse(c.addr);
    ASSERT_TRUE(n && a);
    EXPECT_EQ(n->Contains(*a), c.want);
  }
}

TEST(IpNetTest, SplitHostPort) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  };
  // Only the split is tested: an empty port passes, and the host need not be an address. An IPv6
  // host needs brackets, since the last colon of ::1:80 could belong to the address or start the
  // port.
  const Case cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", "8080"},
      {"[::1]:443", true, "::1", "443"},
      {"[::ffff:10.0.0.1]:1", true, "::ffff:10.0.0.1", "1"},
      {"host:", true, "host", ""},
      {"127.0.0.1", false, "", ""},
      {"::1", false, "", ""},
      {"::1:80", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]80", false, "", ""},
      {"[::1]:80:90", false, "", ""},
      {"[::1:80", false, "", ""},
      {"a]:80", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string host, port;
    ASSERT_EQ(SplitHostPort(c.in, &host, &port), c.ok);
    // What host and port hold after a refusal is left open.
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(NetRangeTest, IsTrustedRequest) {
  struct Case {
    const char* name;
    std::vector<const char*> ranges;
    const char* remote;
    bool xff;
    std::vector<const char*> forwarded;  // X-Forwarded-For fields
    bool want;
  };
  const Case cases[] = {
      {"empty range, loopback", {}, "127.0.0.1:5000", false, {}, true},
      {"empty range, other loopback", {}, "127.8.9.10:5000", false, {}, true},
      {"empty range, IPv6 loopback", {}, "[::1]:5000", false, {}, true},
      {"empty range, mapped loopback", {}, "[::ffff:127.0.0.1]:5000", false, {}, true},
      {"empty range, remote", {}, "10.0.0.5:5000", false, {}, false},
      {"in range", {"10.0.0.0/8"}, "10.0.0.5:5000", false, {}, true},
      {"mapped, in range", {"10.0.0.0/8"}, "[::ffff:10.0.0.5]:1", false, {}, true},
      {"all IPv4", {"0.0.0.0/0"}, "203.0.113.9:1", false, {}, true},
      {"all IPv4, IPv6 caller", {"0.0.0.0/0"}, "[2001:db8::1]:1", false, {}, false},
      {"second range", {"10.0.0.0/8", "2001:db8::/32"}, "[2001:db8::1]:1", false, {}, true},
      {"no port", {"0.0.0.0/0"}, "10.0.0.5", false, {}, false},
      {"host name", {"0.0.0.0/0"}, "localhost:80", false, {}, false},
      {"zone", {"::/0"}, "[fe80::1%eth0]:80", false, {}, false},
      {"header ignored without xff", {}, "127.0.0.1:1", false, {"10.0.0.5, 127.0.0.1"}, true},
      {"forwarded outsider", {}, "127.0.0.1:1", true, {"10.0.0.5, 127.0.0.1"}, false},
      {"forwarded insider", {"10.0.0.0/8"}, "127.0.0.1:1", true, {" 10.0.0.5 ,127.0.0.1"}, true},
      {"forwarded via proxy in range", {"10.0.0.0/8"}, "10.0.0.2:1", true, {"10.0.0.5"}, true},
      {"no header", {}, "127.0.0.1:1", true, {}, true},
      {"unreadable element skipped", {}, "127.0.0.1:1", true, {"unknown, 127.0.0.2"}, true},
      {"element with port skipped", {}, "127.0.0.1:1", true, {"10.0.0.5:80"}, true},
      // A client writes whatever it likes into the header; it never widens access.
      {"spoofed loopback, direct", {}, "10.0.0.5:1", true, {"127.0.0.1"}, false},
      {"spoofed insider, direct", {"10.0.0.0/8"}, "203.0.113.9:1", true, {"10.0.0.5"}, false},
      {"spoofed, appended by proxy", {}, "127.0.0.1:1", true, {"127.0.0.1, 203.0.113.9"}, false},
      {"outsider in a later field", {}, "127.0.0.1:1", true, {"127.0.0.1", "203.0.113.9"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<IpNet> nets;
    // Dereferenced unchecked, so the range texts in the table must be valid.
    for (const char* r : c.ranges) nets.push_back(*IpNet::Parse(r));
    NetRange range(std::move(nets));
    http::Request req;
    req.remote_addr = c.remote;
    // Each entry becomes a field of its own, and one entry may hold a comma-separated list. The
    // last row needs both fields looked at, as its outsider stands in the second.
    for (const char* f : c.forwarded) req.headers.Add("X-Forwarded-For", f);
    EXPECT_EQ(range.IsTrustedRequest(req, c.xff), c.want);
  }
}

TEST(NetRangeTest, GetterRunsOnceAtFirstUse) {
  // Atomic because the getter runs on whichever thread gets there first.
  std::atomic<int> calls = 0;
  NetRange range([&] {
    ++calls;
    return Nets({"10.0.0.0/8"});
  });
  // Construction alone must not call the getter.
  EXPECT_EQ(calls, 0);
  const IpAddr inside = *IpAddr::Parse("10.1.1.1");
  std::vector<std::thread> threads;
  std::atomic<int> trusted = 0;
  // Four threads compete for the first use. Those that lose must wait until the ranges are loaded;
  // one that went ahead would see an empty set and leave trusted below 4.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { trusted += range.Contains(inside) ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(trusted, 4);
  EXPECT_EQ(range.Get(), Nets({"10.0.0.0/8"}));
}

TEST(NetRangeTest, SetAndAdd) {
  NetRange range;
  const IpAddr a = *IpAddr::Parse("10.0.0.1"), b = *IpAddr::Parse("2001:db8::1");
  EXPECT_FALSE(range.Contains(a));
  range.Add(Nets({"10.0.0.0/8"}));
  // The second Add must keep the range of the first, so both addresses are held afterwards.
  range.Add(Nets({"2001:db8::/32"}));
  EXPECT_TRUE(range.Contains(a));
  EXPECT_TRUE(range.Contains(b));
  EXPECT_EQ(range.Get().size(), 2u);
  range.Set(Nets({"2001:db8::/32"}));
  EXPECT_FALSE(range.Contains(a));
  EXPECT_TRUE(range.Contains(b));
  EXPECT_FALSE(range.Contains(*IpAddr::Parse("127.0.0.1")));  // loopback is the caller check's
}

}  // namespace
}  // namespace zel

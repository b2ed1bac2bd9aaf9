// Address ranges that restrict who may call a handler, and the caller's address of a request.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace http {
struct Request;
}

namespace zel {

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is held as the IPv4
// address it maps, so both spellings of one IPv4 caller compare equal.
class IpAddr {
 public:
  // Dotted-decimal IPv4 or textual IPv6 (an embedded IPv4 tail allowed); no zone, no port,
  // no brackets, nothing around.
  static std::optional<IpAddr> Parse(std::string_view text);

  bool Is4() const { return is4_; }
  // The significant bytes: 4 for IPv4, 16 for IPv6.
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return is4_ ? 4 : 16; }
  std::string String() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;

 private:
  friend class IpNet;

  std::array<std::uint8_t, 16> bytes_{};  // IPv4 in the first 4 bytes
  bool is4_ = false;
};

// An address range: a network address and the length of its prefix in bits. A range written
// on an IPv4-mapped address with at least 96 bits ("::ffff:10.0.0.0/104") is the IPv4 range
// it maps ("10.0.0.0/8"). IPv4 ranges hold only IPv4 addresses and IPv6 ranges only IPv6
// ones: "::/0" does not hold 10.0.0.1, "0.0.0.0/0" does not hold 2001:db8::1.
class IpNet {
 public:
  // "address/bits", bits in decimal up to 32 (IPv4) or 128 (IPv6). Host bits are cleared:
  // "10.1.2.3/8" reads as 10.0.0.0/8.
  static std::optional<IpNet> Parse(std::string_view cidr);

  bool Contains(const IpAddr& address) const;
  const IpAddr& Address() const { return address_; }
  int Bits() const { return bits_; }
  std::string String() const;

  friend bool operator==(const IpNet&, const IpNet&) = default;

 private:
  IpAddr address_;
  int bits_ = 0;
};

// Splits "host:port" or "[host]:port" (IPv6) into host and port; false when the text has
// no port, stray brackets, or more colons than the form allows.
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port);

// True for 127.0.0.0/8 and ::1, the callers every NetRange trusts.
bool IsLoopback(const IpAddr& address);

// A set of address ranges. Loopback callers are always trusted on top of the ranges, so an
// empty NetRange admits local callers only. Safe for concurrent use; the ranges are usually
// set while the endpoints are declared and only read afterwards.
class NetRange {
 public:
  using Getter = std::function<std::vector<IpNet>()>;

  NetRange() = default;
  explicit NetRange(std::vector<IpNet> ranges) : rng_(std::move(ranges)) {}
  // `get` runs once, at the first use of the ranges, and its result replaces them (for ranges
  // that come from the configuration, read after the endpoints were declared).
  explicit NetRange(Getter get) : get_(std::move(get)) {}
  NetRange(const NetRange&) = delete;
  NetRange& operator=(const NetRange&) = delete;

  // True when a range holds `address`.
  bool Contains(const IpAddr& address) const;
  std::vector<IpNet> Get() const;
  void Set(std::vector<IpNet> ranges);
  void Add(const std::vector<IpNet>& ranges);

  // Whether the caller of `request` may be served: its peer address (the host of
  // remote_addr) must be loopback or in a range. With `xff`, every address that
  // X-Forwarded-For names must be so too; an element that is not an address is skipped.
  // The header only ever narrows who is trusted: a client can write anything into it, and a
  // proxy appends the addresses it saw behind the ones it received.
  bool IsTrustedRequest(const http::Request& request, bool xff) const;

 private:
  bool Trusted(const IpAddr& address) const { return IsLoopback(address) || Contains(address); }
  void Load() const;

  Getter get_;
  mutable std::once_flag init_;
  mutable std::shared_mutex mu_;
  mutable std::vector<IpNet> rng_;  // guarded by mu_
};

}  // namespace zel

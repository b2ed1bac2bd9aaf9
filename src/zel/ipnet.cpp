/*
 * Parses addresses and CIDR networks and decides whether a request comes from a given range.
 * IpAddr::Parse folds IPv4-mapped addresses into plain IPv4, and IpNet::Parse clears the host
 * bits, which IpNet::Contains relies on. NetRange fills its list from a callback on first read and
 * guards it with a shared mutex. IsTrustedRequest checks the direct peer and, when asked, the
 * addresses in X-Forwarded-For.
 */
#include "zel/ipnet.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "act/strings.h"
#include "http/request.h"

namespace zel {
namespace {

constexpr std::uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// inet_pton wants a terminated text; nothing longer than this is an address.
constexpr std::size_t kMaxAddressText = 64;

const IpNet& Loopback4() {
  static const IpNet net = *IpNet::Parse("127.0.0.0/8");
  return net;
}

const IpNet& Loopback6() {
  static const IpNet net = *IpNet::Parse("::1/128");
  return net;
}

}  // namespace

std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
  if (text.empty() || text.size() >= kMaxAddressText || text.find('\0') != std::string_view::npos) {
    return std::nullopt;  // a NUL would end the text early for inet_pton
  }
  char buf[kMaxAddressText];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IpAddr a;
  if (inet_pton(AF_INET, buf, a.bytes_.data()) == 1) {
    a.is4_ = true;
    return a;
  }
  if (inet_pton(AF_INET6, buf, a.bytes_.data()) != 1) return std::nullopt;
  if (std::memcmp(a.bytes_.data(), kV4InV6Prefix, sizeof kV4InV6Prefix) == 0) {
    std::memmove(a.bytes_.data(), a.bytes_.data() + 12, 4);
    std::fill(a.bytes_.begin() + 4, a.bytes_.end(), 0);
    a.is4_ = true;
  }
  return a;
}

std::string IpAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(is4_ ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::optional<IpNet> IpNet::Parse(std::string_view cidr) {
  const auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view digits = cidr.substr(slash + 1);
  if (digits.empty()) return std::nullopt;
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
    // Checking inside the loop keeps a long run of digits from overflowing bits. Leading zeros are
    // accepted: "/008" is 8.
    if (bits > 128) return std::nullopt;
  }
  // The address is read as written: an IPv4-mapped text takes IPv6 prefix lengths.
  std::optional<IpAddr> addr = IpAddr::Parse(cidr.substr(0, slash));
  if (!addr) return std::nullopt;
  const bool written4 = cidr.substr(0, slash).find(':') == std::string_view::npos;
  if (bits > (written4 ? 32 : 128)) return std::nullopt;
  if (addr->Is4() && !written4) {
    if (bits >= 96) {
      bits -= 96;
    } else {
      // Too short to stay inside the mapped block: an IPv6 range after all.
      std::array<std::uint8_t, 16> full{};
      // Parse has already reduced the address to four bytes, so the full sixteen are put together
      // again.
      std::memcpy(full.data(), kV4InV6Prefix, sizeof kV4InV6Prefix);
      std::memcpy(full.data() + 12, addr->data(), 4);
      addr->bytes_ = full;
      addr->is4_ = false;
    }
  }
  IpNet net;
  net.bits_ = bits;
  net.address_ = *addr;
  // Clear the host bits.
  auto& b = net.address_.bytes_;
  const std::size_t n = net.address_.size();
  for (std::size_t i = 0; i < n; ++i) {
    const int keep = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
    b[i] &= static_cast<std::uint8_t>(0xff00 >> keep);
  }
  return net;
}

bool IpNet::Contains(const IpAddr& address) const {
  // The families differ in length, so their bytes must not be compared with each other.
  if (address.Is4() != address_.Is4()) return false;
  const std::uint8_t* a = address.data();
  const std::uint8_t* n = address_.data();
  int bits = bits_;
  // A prefix of 0 skips the loop, so /0 contains every address of its family.
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    const auto mask = static_cast<std::uint8_t>(0xff00 >> std::min(bits, 8));
    // The network byte needs no mask because its host bits were cleared in Parse.
    if ((a[i] & mask) != n[i]) return false;
  }
  return true;
}

std::string IpNet::String() const { return address_.String() + "/" + std::to_string(bits_); }

// Both outputs are written only on success. "[::1]:80" gives "::1" and "80"; the host or the port
// may be empty.
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  std::string_view h, p;
  if (!hostport.empty() && hostport.front() == '[') {
    const auto end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 >= hostport.size() || hostport[end + 1] != ':') {
      return false;
    }
    h = hostport.substr(1, end - 1);
    p = hostport.substr(end + 2);
  } else {
    const auto colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = hostport.substr(0, colon);
    p = hostport.substr(colon + 1);
    // An unbracketed IPv6 text such as "::1:80" is ambiguous about where the port starts, so it is
    // refused.
    if (h.find(':') != std::string_view::npos) return false;
  }
  if (h.find_first_of("[]") != std::string_view::npos ||
      p.find_first_of("[]:") != std::string_view::npos) {
    return false;
  }
  *host = h;
  *port = p;
  return true;
}

bool IsLoopback(const IpAddr& address) {
  return Loopback4().Contains(address) || Loopback6().Contains(address);
}

void NetRange::Load() const {
  // The callback runs before mu_ is taken, so it does not hold that lock however long it needs. If
  // it throws, call_once leaves the flag unset and the next read tries again.
  std::call_once(init_, [this] {
    if (!get_) return;
    std::vector<IpNet> loaded = get_();
    std::unique_lock lock(mu_);
    rng_ = std::move(loaded);
  });
}

bool NetRange::Contains(const IpAddr& address) const {
  Load();
  std::shared_lock lock(mu_);
  return std::any_of(rng_.begin(), rng_.end(),
                     [&](const IpNet& net) { return net.Contains(address); });
}

std::vector<IpNet> NetRange::Get() const {
  Load();
  std::shared_lock lock(mu_);
  return rng_;
}

void NetRange::Set(std::vector<IpNet> ranges) {
  std::unique_lock lock(mu_);
  rng_ = std::move(ranges);
}

void NetRange::Add(const std::vector<IpNet>& ranges) {
  std::unique_lock lock(mu_);
  rng_.insert(rng_.end(), ranges.begin(), ranges.end());
}

bool NetRange::IsTrustedRequest(const http::Request& request, bool xff) const {
  std::string host, port;
  // A remote address that cannot be split or parsed counts as not trusted.
  if (!SplitHostPort(request.remote_addr, &host, &port)) return false;
  const std::optional<IpAddr> peer = IpAddr::Parse(host);
  // The direct peer is checked before the header, since the header is only what that peer sent.
  if (!peer || !Trusted(*peer)) return false;
  if (!xff) return true;
  // The header may occur several times, so each field is walked. Without it the peer alone
  // decides.
  for (const std::string& field : request.headers.Values("X-Forwarded-For")) {
    std::string_view rest = field;
    while (true) {
      const auto comma = rest.find(',');
      // With no comma left, substr takes the whole rest, so the last entry is parsed like the
      // others.
      const std::optional<IpAddr> hop = IpAddr::Parse(act::Trim(rest.substr(0, comma)));
      if (hop && !Trusted(*hop)) return false;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return true;
}

}  // namespace zel

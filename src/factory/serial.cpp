#include "factory/serial.h"

#include <re2/re2.h>

#include <charconv>
#include <utility>

#include "act/strings.h"

namespace factory {
namespace {

constexpr std::size_t kMaxCanonical = 64;
constexpr char kCheckAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ*";

re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

void AppendUpper(std::string* out, std::string_view s) {
  for (char c : s) out->push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
}

// Value of a character of the canonical form (which is upper case) for the check character.
int CheckValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return -1;  // dashes and dots carry no value
}

// "%05d" of v into buf: at least five characters, zeros after the sign.
std::string_view PaddedSequence(std::int64_t v, char (&buf)[24]) {
  char digits[21];
  const std::uint64_t mag =
      v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  const auto r = std::to_chars(digits, digits + sizeof digits, mag);
  const std::size_t n = static_cast<std::size_t>(r.ptr - digits);
  std::size_t len = 0;
  if (v < 0) buf[len++] = '-';
  for (std::size_t w = n + len; w < 5; ++w) buf[len++] = '0';
  for (std::size_t i = 0; i < n; ++i) buf[len++] = digits[i];
  return std::string_view(buf, len);
}

struct Groups {
  std::string_view model, batch, seq, check;
};

// The groups of a text the pattern accepted. Batch, sequence and check character hold no
// dash, so they are the last dash-separated pieces and the model is all before them; a check
// character is the only one-character last piece (the strict sequence has five digits).
// This reads the same groups as the pattern's own captures at a fraction of their cost.
Groups Split(std::string_view s, bool checked) {
  Groups g;
  const auto take_last = [&s] {
    const std::size_t dash = s.rfind('-');
    const std::string_view last = s.substr(dash + 1);
    s = s.substr(0, dash);
    return last;
  };
  g.seq = take_last();
  if (checked && g.seq.size() == 1) {
    g.check = g.seq;
    g.seq = take_last();
  }
  g.batch = take_last();
  g.model = s;
  return g;
}

}  // namespace

act::Error SN::Store(std::string_view model, std::string_view batch, std::string_view seq) {
  model_.assign(model);
  batch_.assign(batch);
  // At most five ASCII digits: from_chars cannot fail here.
  std::int64_t v = 0;
  std::from_chars(seq.data(), seq.data() + seq.size(), v);
  seq_ = v;
  if (seq_ < 1 || seq_ > 99999) return act::Error("serial sequence overflow");
  return {};
}

std::size_t SN::CanonicalSize() const {
  char buf[24];
  return model_.size() + 1 + batch_.size() + 1 + PaddedSequence(seq_, buf).size();
}

// RE2 only decides whether the text matches (its fast automaton, without captures); Split
// then reads the groups. Asking RE2 for the captures would cost four times as much.
act::Error SN::Parse(std::string_view text) {
  static const RE2 kPattern(R"(^([0-9A-Z.-]+?)-([0-9AB]{4,5})-(\d{1,5})$)");
  std::string upper;
  AppendUpper(&upper, act::TrimSpace(text));
  if (!RE2::FullMatch(Piece(upper), kPattern)) return act::Error("invalid serial");
  const Groups g = Split(upper, false);
  if (act::Error err = Store(g.model, g.batch, g.seq)) return err;
  if (CanonicalSize() > kMaxCanonical) {
    return act::Error("serial must not exceed 64 characters");
  }
  return {};
}

act::Error SN::ParseX(std::string_view text) {
  static const RE2 kPattern(
      R"(^([0-9A-Z.-]+?)-([0-9]{2}[0-9AB][0-9]{1,2})-(\d{5})(?:-([0-9A-Z*]))?$)");
  const std::string_view s = act::TrimSpace(text);
  if (!RE2::FullMatch(Piece(s), kPattern)) return act::Error("invalid serial");
  const Groups g = Split(s, true);
  if (act::Error err = Store(g.model, g.batch, g.seq)) return err;
  if (!g.check.empty() && g.check[0] != Mod372()) {
    return act::Error("ISO/IEC 7064 checksum failure");
  }
  if (CanonicalSize() > kMaxCanonical) {
    return act::Error("serial must not exceed 64 characters");
  }
  return {};
}

std::string SN::String() const {
  char buf[24];
  const std::string_view seq = PaddedSequence(seq_, buf);
  std::string out;
  out.reserve(model_.size() + batch_.size() + 2 + seq.size());
  AppendUpper(&out, model_);
  out.push_back('-');
  AppendUpper(&out, batch_);
  out.push_back('-');
  out.append(seq);
  return out;
}

std::string SN::StringX() const {
  std::string out = String();
  out.push_back('-');
  out.push_back(Mod372());
  return out;
}

// ISO/IEC 7064 MOD 37-2 over the digits and letters of String(), without building it.
char SN::Mod372() const {
  int p = 0;
  const auto feed = [&p](std::string_view part) {
    for (char c : part) {
      const int v = CheckValue(c);
      if (v >= 0) p = (p + v) * 2 % 37;
    }
  };
  char buf[24];
  feed(model_);
  feed(batch_);
  feed(PaddedSequence(seq_, buf));
  return kCheckAlphabet[(38 - p) % 37];
}

}  // namespace factory

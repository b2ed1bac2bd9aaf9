/*
 * Implements the text checkers and the helpers that prepare their help texts. Each factory
 * normalises its options or prefix once and captures the result by value, so a call only has to
 * normalise the incoming text, and concurrent calls share data that nobody changes. A check
 * function answers with an empty result to accept, a template with arguments to refuse, or a
 * replacement value. Segment collects lines until a blank line or the end of the text and lets
 * EndParagraph join them.
 */
#include "zel/checker.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "zel/args.h"
#include "zel/i18n.h"

namespace zel {
namespace {

// Unicode simple case folding of every character; bytes that are not UTF-8 are kept.
std::string FoldText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto n = static_cast<int32_t>(s.size());
  // There is no increment because U8_NEXT moves i past the character it reads.
  for (int32_t i = 0; i < n;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    // A negative value marks an ill-formed sequence; its bytes, from start up to the new i, are
    // copied unchanged.
    if (c < 0) {
      out.append(s.data() + start, static_cast<std::size_t>(i - start));
      continue;
    }
    char buf[U8_MAX_LENGTH];
    int32_t len = 0;
    // The macro writes without a bounds check; U8_MAX_LENGTH is enough for any code point. Simple
    // folding maps one character to one, so "ß" does not become "ss".
    U8_APPEND_UNSAFE(buf, len, u_foldCase(c, U_FOLD_CASE_DEFAULT));
    out.append(buf, static_cast<std::size_t>(len));
  }
  return out;
}

bool IsIndent(char c) { return c == ' ' || c == '\t' || c == '\f'; }

void EndParagraph(std::vector<std::string_view>& lines, std::vector<std::string>& out) {
  // Several blank lines in a row end up here with nothing collected and add no empty paragraph.
  if (lines.empty()) return;
  std::string_view first = lines.front();
  std::size_t n = 0;
  while (n < first.size() && IsIndent(first[n])) ++n;
  const std::string_view indent = first.substr(0, n);
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // A line that lacks the full indent is kept whole. With a first line "  a", the lines "    b"
    // and " c" give "a\n  b\n c".
    if (line.starts_with(indent)) line.remove_prefix(indent.size());
    if (i > 0) text += '\n';
    text += line;
  }
  out.push_back(std::move(text));
  lines.clear();
}

}  // namespace

std::vector<std::string> Segment(std::string_view text) {
  // The collected lines are views into this string, so it must not change until the last
  // EndParagraph has copied them.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r') clean += c;
  }
  std::vector<std::string> out;
  std::vector<std::string_view> lines;
  std::string_view rest = clean;
  for (;;) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty()) {
      EndParagraph(lines, out);
    } else {
      // Cuts trailing white space but keeps the indent: for "  ab " the trimmed part starts at 2
      // and is 2 long, so the first 4 characters stay. This relies on TrimSpace returning a view
      // into `line`.
      lines.push_back(
          line.substr(0, static_cast<std::size_t>(trimmed.data() - line.data()) + trimmed.size()));
    }
    // Tested after the line is handled, so a last line without a newline still counts.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  EndParagraph(lines, out);
  return out;
}

std::string FormatWith(const Localizer* localizer, std::string_view tmpl,
                       std::span<const act::Value> args) {
  return localizer != nullptr ? localizer->Format(tmpl, args) : act::Format(tmpl, args);
}

namespace detail {

// Must not return: Validate dereferences its null pointer straight after this call.
void CheckedWrongType(const std::any& value, const std::type_info& want) {
  act::Raise(act::Error(act::Sprintf("checker: value of type '%s' is not '%s'", TypeNameOf(value),
                                     TypeNameOf(want))));
}

std::string QuoteOptions(std::span<const act::Value> options) {
  std::string out;
  for (const act::Value& o : options) {
    // The quotes make `out` non-empty after the first option, even an empty one, so the separator
    // is never missed.
    if (!out.empty()) out += ", ";
    out += '\'';
    out += o.Text();
    out += '\'';
  }
  return out;
}

}  // namespace detail

Checker<std::string> TextIsOneOf(std::vector<std::string> options) {
  // Keeps the options as they were written for the rule text; the folded copies serve only for
  // comparing.
  std::vector<act::Value> shown(options.begin(), options.end());
  std::vector<std::string> folded;
  folded.reserve(options.size());
  for (const std::string& o : options) folded.push_back(FoldText(o));
  return Checker<std::string>(
      [folded = std::move(folded)](const std::string& v) -> CheckResult {
        std::string f = FoldText(v);
        for (const std::string& o : folded) {
          if (o == f) return {};
        }
        return {{}, "case-insensitive text '%[2]v' is not allowed", {v}};
      },
      "one of: %s (case-insensitive)", {detail::QuoteOptions(shown)});
}

Checker<std::string> TextHasPrefix(std::string prefix, bool ignore_case) {
  std::string want = ignore_case ? LowerText(prefix) : prefix;
  // `prefix` is captured by copy because the rule's arguments below read it too, and a refusal
  // shows it in its original case.
  return Checker<std::string>(
      [want = std::move(want), prefix, ignore_case](const std::string& v) -> CheckResult {
        bool ok = ignore_case ? LowerText(v).starts_with(want) : v.starts_with(want);
        if (ok) return {};
        return {{}, "'%[2]s' does not start with '%[3]s'", {v, prefix}};
      },
      ignore_case ? "has prefix: %s (case insensitive)" : "has prefix: %s", {prefix});
}

Checker<std::string> TextTrimSpace() {
  return Checker<std::string>([](const std::string& v) -> CheckResult {
    std::string_view t = TrimSpace(v);
    // The trimmed view is part of v, so equal sizes mean nothing was cut and no replacement is
    // needed.
    if (t.size() == v.size()) return {};
    // The replacement is a std::string again, so a text checker that runs later still finds the
    // type it expects.
    return {std::string(t), {}, {}};
  });
}

}  // namespace zel

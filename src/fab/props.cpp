/*
 * Names device properties and turns their raw bytes into text. Each page is made from a map of
 * property number to name and decoder; BuildPropTable asks the pages for their names to get the
 * table from name to code, and DecodeProp goes the other way, from page and number to the decoder.
 */
#include "fab/props.h"

#include "act/act.h"
#include "act/strings.h"
#include "fab/client.h"
#include "factory/semver.h"

namespace fab {

namespace {

// Property values come from fixed-size fields padded with NULs or blanks.
std::string_view Trim(std::string_view s) {
  // The length is given because the text starts with a NUL, at which a plain C string would end
  // and leave nothing to trim.
  constexpr std::string_view kPad("\0 \t", 3);
  const auto b = s.find_first_not_of(kPad);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kPad) - b + 1);
}

// Two digits for each byte, high half first: 0x1c takes digits 1 and 12. The unsigned type keeps
// bytes above 0x7f from becoming negative indexes.
std::string Hex(std::string_view raw) {
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(act::kHexDigits[c >> 4]);
    out.push_back(act::kHexDigits[c & 15]);
  }
  return out;
}

// Prints just the three numbers of the parsed version, so any further part of the text is dropped.
std::string Version(std::string_view raw) {
  const factory::Version v = factory::ParseVersion(Trim(raw));
  return act::Sprintf("%d.%d.%d", v.major, v.minor, v.patch);
}

std::string Text(std::string_view raw) { return std::string(Trim(raw)); }

// `decode` is a plain function pointer, so a lambda given here must not capture anything.
struct Entry {
  const char* name;
  std::string (*decode)(std::string_view);
};

// Both functions share ownership of one constant map, so copies of the page stay valid after this
// call returns. A number not in the map gives empty text from both, which makes a page with an
// empty map valid.
PropPage Page(int page, std::map<int, Entry> entries) {
  auto shared = std::make_shared<const std::map<int, Entry>>(std::move(entries));
  return PropPage{page,
                  [shared](int number) -> std::string {
                    auto it = shared->find(number);
                    return it == shared->end() ? std::string() : it->second.name;
                  },
                  [shared](int number, std::string_view raw) -> std::string {
                    auto it = shared->find(number);
                    return it == shared->end() ? std::string() : it->second.decode(raw);
                  }};
}

}  // namespace

const std::vector<PropPage>& PropPages() {
  static const std::vector<PropPage> pages = {
      Page(1, {{1, {"device_sn", Text}},
               {2, {"device_model", Text}},
               // A code, not text: kept as it comes.
               {3,
                {"device_type",
                 [](std::string_view raw) {
                   // Just the first byte counts; the check for empty input comes first, so no
                   // bytes give no text instead of "00".
                   return raw.empty() ? std::string() : Hex(raw.substr(0, 1));
                 }}},
               {4, {"device_hwver", Text}},
               {5, {"board_sn", Text}},
               {6, {"board_model", Text}}}),
      Page(2, {}),
      Page(3, {{1, {"mcu_fwver", Version}},
               {24, {"mcu_hwver", Text}},
               {25, {"module_sn", Text}},
               {26, {"module_model", Text}},
               // Binary: a leading or trailing zero byte is part of the id.
               {28, {"cpuid", Hex}}}),
      Page(4, {{1, {"ap_fwver", Version}}}),
      Page(5, {}),
  };
  return pages;
}

act::Error BuildPropTable(const std::vector<PropPage>& pages,
                          std::map<std::string, std::string>* table) {
  // Built apart from `*table`, which stays as it was when a name turns out to be repeated.
  std::map<std::string, std::string> out;
  for (const auto& p : pages) {
    for (int n = 1; n <= 255; ++n) {
      std::string name = p.name(n);
      if (name.empty()) continue;
      if (out.contains(name)) return IntError("prop already defined: " + name);
      // The page is decimal and the number hexadecimal: page 3, number 28 gives "3 1c".
      out[name] = act::Sprintf("%d %x", p.page, n);
    }
  }
  *table = std::move(out);
  return {};
}

const std::map<std::string, std::string>& PropTableOrThrow() {
  // Built once, even with concurrent first calls. If the build raises, the static stays
  // uninitialised and the next call tries again.
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t;
    act::Assert(BuildPropTable(PropPages(), &t));
    return t;
  }();
  return table;
}

std::string DecodeProp(int page, int number, std::string_view raw) {
  for (const auto& p : PropPages()) {
    if (p.page == page) return p.decode(number, raw);
  }
  return {};
}

}  // namespace fab

// The serial parameter and the stocking decision of /api/assemble, without HTTP or ERP.
#include "line/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "act/format.h"
#include "factory/serial.h"

namespace line::records {
namespace {

using nlohmann::json;

// Accepted texts must give one value and no message, refused ones one message and no value. The
// parameter is built once and reused, so the rows also show that a refusal leaves nothing behind
// for the next parse.
TEST(SerialParam, GivesTheParsedSerialOrRefusesWithTheReadersError) {
  // Being required decides the last row: the empty text is reported as a missing argument instead
  // of with the serial refusal.
  const zel::Param<std::string> p = SerialParam("psn").IsRequired();
  struct Case {
    const char* text;
    const char* canonical;  // when accepted
    const char* refusal;    // else
  };
  // The rows pair near misses. "-S" is the right check character for TR9-25A07-00042 and "-T" is
  // not; blanks around a serial are dropped, but lower case is refused although the same serial in
  // capitals reads; sequence 00000 is out of range.
  const Case cases[] = {
      {"TR9-25A07-00042-S", "TR9-25A07-00042", nullptr},  // the check character is dropped
      {" KVS2TMD05-23A1-00001 ", "KVS2TMD05-23A1-00001", nullptr},
      {"TR9-25A07-00042-T", nullptr,
       "TR9-25A07-00042-T不是合法的序列号（ISO/IEC 7064 checksum failure） (arg: psn)"},
      {"kvs2tmd05-23a1-00001", nullptr,
       "kvs2tmd05-23a1-00001不是合法的序列号（invalid serial） (arg: psn)"},
      {"X-2301-00000", nullptr,
       "X-2301-00000不是合法的序列号（serial sequence overflow） (arg: psn)"},
      {"", nullptr, "missing required argument 'psn'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    zel::ParseResult r = p.Parse({{"psn", {c.text}}});
    if (c.canonical != nullptr) {
      // ASSERT leaves the test at once, so values[0] below is not reached after a failure. The
      // streamed messages[0] is evaluated just when the list is not empty.
      ASSERT_TRUE(r.messages.empty()) << r.messages[0].text;
      ASSERT_EQ(r.values.size(), 1u);
      // The cast throws when the value is of another type, so this checks that handlers get a
      // factory::SN as well as its canonical text.
      EXPECT_EQ(std::any_cast<const factory::SN&>(r.values[0]).String(), c.canonical);
    } else {
      ASSERT_EQ(r.messages.size(), 1u);
      EXPECT_TRUE(r.values.empty());
      // A message keeps its format and arguments apart, so it is put together before comparing. In
      // the default refusal %[2]s takes the scanned text and %[3]v the reader's error.
      EXPECT_EQ(act::Format(r.messages[0].text, r.messages[0].args), c.refusal);
    }
  }

  // The API call log writes the serial as text.
  zel::Args args;
  args.Add("psn", p.Parse({{"psn", {"TR9-25A07-00042-S"}}}).values.at(0));
  EXPECT_EQ(args.String(), R"({"psn":["TR9-25A07-00042"]})");
}

// Fields other than the serial and status keep their defaults, in the fake's items and the
// expected ones alike, so comparing the JSON comes down to these two.
erp::InventoryItem Item(std::string_view serial, int status) {
  erp::InventoryItem it;
  it.Serial = serial;
  it.Status = status;
  return it;
}

// An ERP verification answer as the fake gives it.
struct Answer {
  // The defaults let a row write {} for a pair answer that is not to be asked for, and {200,
  // {{1}}} for one without a message.
  Answer(int code = 200, std::optional<std::vector<int>> statuses = std::nullopt,
         std::string mesg = "")
      : code(code), statuses(std::move(statuses)), mesg(std::move(mesg)) {}

  erp::SnVerification Verification(std::string_view serial) const {
    erp::SnVerification v{code, std::nullopt, mesg};
    // No list and an empty list stay apart: for an unknown part stocked without a device, the
    // first must come back as null and the second as [].
    if (statuses) {
      v.items.emplace();
      for (int s : *statuses) v.items->push_back(Item(serial, s));
    }
    return v;
  }

  int code;
  std::optional<std::vector<int>> statuses;  // the items' statuses; none: no item list
  std::string mesg;
};

TEST(Assemble, DecidesFromBothVerifications) {
  const std::string P = "PLB7-24C1-00002", D = "KVS2TMD05-23A1-00001";
  const std::string pair = P + "," + D;
  struct Case {
    const char* name;
    bool with_device;
    Answer part;
    Answer both;  // used only when asked for
    // The serials in the order they were asked about; a lone entry means the part's answer settled
    // the matter.
    std::vector<std::string> verified;
    std::vector<std::string> stocked;  // "serial" or "serial<parts"
    int code;
    std::string mesg;
    json data;  // the reply's data; "absent" for none
  };
  // A marker is needed because null is itself an expected value. The real data here is null or an
  // array, so a string cannot be mistaken for it.
  const json absent = "absent";
  auto items = [](std::string_view serial, std::vector<int> statuses) {
    json out = json::array();
    for (int s : statuses) out.push_back(Item(serial, s));
    return out;
  };
  // For a pair 409 the part's own status decides, not the pair's. With pair statuses {0, 1}, a
  // part of status 1 ends in 400 and no stocking, while a part verified without items is stocked
  // with the device.
  const Case cases[] = {
      {"part refused",
       true,
       {406, {{0}}, "该部件已报废"},
       {},
       {P},
       {},
       406,
       "该部件已报废",
       absent},
      {"unknown part, no device",
       false,
       {404, {{}}, "不在库"},
       {},
       {P},
       {P},
       200,
       "",
       json::array()},
      {"unknown part without list",
       false,
       {404, std::nullopt, "不在库"},
       {},
       {P},
       {P},
       200,
       "",
       nullptr},
      {"unknown part, device given",
       true,
       {404, {{}}, "不在库"},
       {},
       {P},
       {},
       404,
       "不在库",
       absent},
      {"part in stock, no device", false, {200, {{1}}}, {}, {P}, {}, 200, "", items(P, {1})},
      {"other code, no device", false, {417, {{0}}, "待返修"}, {}, {P}, {}, 200, "", items(P, {0})},
      {"ERP failure",
       false,
       {500, std::nullopt, "502 Bad Gateway"},
       {},
       {P},
       {},
       500,
       "502 Bad Gateway",
       absent},
      {"ERP failure, device given",
       true,
       {503, std::nullopt, "维护中"},
       {},
       {P},
       {},
       503,
       "维护中",
       absent},
      {"already fitted",
       true,
       {200, {{1}}},
       {200, {{0, 1}}, "ok"},
       {P, pair},
       {},
       200,
       "ok",
       items(pair, {0, 1})},
      {"device unknown",
       true,
       {200, {{0}}},
       {404, {{0}}, "不在库"},
       {P, pair},
       {D + "<" + P},
       200,
       "",
       absent},
      {"unrelated, part free",
       true,
       {200, {{0}}},
       {409, {{0, 0}}},
       {P, pair},
       {D + "<" + P},
       200,
       "",
       absent},
      {"unrelated, part fitted elsewhere",
       true,
       {200, {{1}}},
       {409, {{0, 1}}},
       {P, pair},
       {},
       400,
       "主板已经绑定到其他设备",
       absent},
      {"unrelated, part verified without items",
       true,
       {200, {{}}},
       {409, {{0, 1}}},
       {P, pair},
       {D + "<" + P},
       200,
       "",
       absent},
      {"unrelated, part verified without a list",
       true,
       {200, std::nullopt},
       {409, {{0, 1}}},
       {P, pair},
       {D + "<" + P},
       200,
       "",
       absent},
      {"other code on the pair",
       true,
       {417, {{0}}, "待返修"},
       {417, {{0, 0}}, "待返修"},
       {P, pair},
       {},
       417,
       "待返修",
       items(pair, {0, 0})},
      {"pair failure",
       true,
       {200, {{0}}},
       {500, std::nullopt, "timeout"},
       {P, pair},
       {},
       500,
       "timeout",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> verified, stocked;
    AssembleOps ops{
        .verify =
            [&](std::string_view serial) {
              verified.emplace_back(serial);
              // The serial is recorded first, so a size of 1 marks the first call. The answer goes
              // by call number and not by the serial asked; a wrong serial shows up in the
              // comparison of `verified`.
              return (verified.size() == 1 ? c.part : c.both).Verification(serial);
            },
        .stock =
            [&](std::string_view serial, const std::vector<std::string>& parts) {
              std::string s(serial);
              // A part stocked alone leaves its bare serial, a device with the part
              // "<device><<part>", so one string tells the two kinds of stocking apart.
              for (const std::string& p : parts) s += "<" + p;
              stocked.push_back(s);
            },
    };
    zel::Reply r = Assemble(ops, P, c.with_device ? std::optional(D) : std::nullopt);
    EXPECT_EQ(verified, c.verified);
    EXPECT_EQ(stocked, c.stocked);
    EXPECT_EQ(r.Code(), c.code);
    EXPECT_EQ(r.Mesg(), c.mesg);
    if (c.data == absent) {
      EXPECT_FALSE(r.HasData()) << r.Data().dump();
    } else {
      EXPECT_EQ(r.Data(), c.data);
    }
  }
}

// Code 404 without a device is the shortest way to a stocking. The reply raised there must come
// out of Assemble as it is, not turned into a 200 or another code.
TEST(Assemble, ARefusedStockingIsRaised) {
  AssembleOps ops{
      .verify =
          [](std::string_view) {
            return erp::SnVerification{404, {}, ""};
          },
      .stock =
          [](std::string_view, const std::vector<std::string>&) {
            act::Raise(zel::Reply(409).WithHelpf("部件已装配"));
          },
  };
  act::Error err = act::Catch([&] { Assemble(ops, "PLB7-24C1-00002", std::nullopt); });
  const zel::Reply* r = zel::ReplyOf(err);
  // The raised error may carry no reply; stopping here keeps the next line from reading through a
  // null pointer and prints the error's text instead.
  ASSERT_NE(r, nullptr) << err.Text();
  EXPECT_EQ(r->Code(), 409);
}

}  // namespace
}  // namespace line::records

/*
 * Tests the built-in catalogue at three levels: its contents and JSON, its step templates and
 * binders, and actions played to the end of their rules. For the last, Defaults fills an action's
 * form, Compose wraps it into a playbook that is written to YAML and loaded again, and JigEnvs and
 * Echo stand in for the functions and the device. The catalogue is shared by the whole process, so
 * what one test defines is seen by the tests after it.
 */
#include "mfg/action.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "act/test_util.h"
#include "mfg/playbook.h"

namespace mfg {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

const Action& Get(const char* id) {
  const Action* a = FindAction(id);
  EXPECT_NE(a, nullptr) << id;
  return *a;
}

// The form values of an action filled with its defaults, or "v" where there is none; ids
// without the leading "_", as step templates name them.
Dict Defaults(const Action& a, const Dict& overrides = {}) {
  Dict values;
  for (const auto& item : a.conf) {
    // Field groups are left out, and so is the jump label, so a test that needs a group's value
    // has to pass it in the overrides. These are applied last and win over defaults: the current
    // test keeps min 110 and max 150 while key becomes "cur".
    if (const auto* f = std::get_if<Field>(&item); f != nullptr && f->id != "_tag") {
      values[f->id.substr(1)] = f->value.empty() ? "v" : f->value;
    }
  }
  for (const auto& [k, v] : overrides) values[k] = v;
  return values;
}

// A playbook composed as a composer would: one group per action whose loop iteration
// carries the filled form, then a last step that submits. Written and loaded again.
Playbook Compose(const std::vector<std::pair<const Action*, Dict>>& parts,
                 const Dict& results = {}) {
  Playbook doc;
  doc.ident = "device_sn";
  doc.model = "M1";
  doc.results = results;
  // The form is a single loop row, and the steps are copied as templates with their placeholders
  // intact. Binders are not run here.
  for (const auto& [action, values] : parts) doc.steps.push_back(StepItem{{values}, action->steps});
  Step done;
  done.kind = "ask";
  done.mesg = "end";
  done.tag = "end";
  done.choices.push_back(Choice{"done", "", "", "", "确认提交"});
  // This step has no loop row. It adds one to the step count and gives a play somewhere to stand
  // once the action's own steps have passed.
  doc.steps.push_back(StepItem{{}, {done}});
  Playbook pb;
  // Loading the written text instead of using doc directly also checks that the templates survive
  // YAML and that the loader accepts them.
  act::Error err = pb.Load(doc.ToYaml());
  EXPECT_FALSE(err) << err.Text() << "\n" << doc.ToYaml();
  return pb;
}

// The figures are exact on purpose, so adding or removing a built-in action means updating them:
// the group counts 4, 9, 12, 43, 5 and 10 add up to the 83 expected here and in the JSON test.
// Index 4 is the first action of group 2 because group 1 has four.
TEST(Catalogue, OrderGroupsAndIds) {
  const auto all = Actions();
  ASSERT_EQ(all.size(), 83u);
  EXPECT_EQ(all.front()->name, "状态检查");
  EXPECT_EQ(all[4]->name, "等待用户操作");
  EXPECT_EQ(all.back()->name, "读取上行帧格式");
  EXPECT_THAT(UsedGroups(), ElementsAre(1, 2, 3, 4, 5, 6));
  EXPECT_EQ(Groups().at(255), "其他");

  std::map<int, int> per_group;
  std::set<std::string> ids;
  int previous = 0;
  for (const Action* a : all) {
    SCOPED_TRACE(a->name);
    ++per_group[a->cls];
    EXPECT_GE(a->cls, previous);  // the catalogue lists the groups in order
    previous = a->cls;
    // A UUID in text form has 32 hex digits and 4 hyphens.
    EXPECT_EQ(a->id.size(), 36u);
    // The insert reports false for a repeated id, which would otherwise show up only as a replaced
    // action.
    EXPECT_TRUE(ids.insert(a->id).second);
    EXPECT_EQ(FindAction(a->id), a);
  }
  EXPECT_EQ(per_group, (std::map<int, int>{{1, 4}, {2, 9}, {3, 12}, {4, 43}, {5, 5}, {6, 10}}));
  EXPECT_EQ(FindAction("no-such-id"), nullptr);
}

// Ordered: the comparisons check the order of keys too.
using ojson = nlohmann::ordered_json;

TEST(Catalogue, JsonForms) {
  EXPECT_EQ(
      Get("3719ebb7-8342-4b7f-8b48-1a6f3ddd0b73").ToJson(),
      ojson::parse(
          R"({"id": "3719ebb7-8342-4b7f-8b48-1a6f3ddd0b73", "name": "等待用户操作", "kind": "ask",
                "loop": true, "conf": [
                  {"id": "_mesg", "type": "text", "label": "提示信息", "hint": "请输入提示信息", "value": "等待用户操作"},
                  {"id": "_tag", "type": "text", "label": "跳转标签", "regex": "^[a-z][a-z0-9_]{0,31}$", "blank": true}]})"));
  // This action has a form but no steps, hence the empty kind.
  const auto params = Get("a0906a3c-336b-4ceb-9412-21c70597e682").ToJson();
  EXPECT_EQ(params["kind"], "");
  EXPECT_EQ(
      params["conf"][1],
      ojson::parse(
          R"({"id": "_port", "type": "text", "label": "FAB服务端口号", "regex": "^\\d{2,6}$", "blank": true})"));
  EXPECT_EQ(Get("c9958ca5-02fa-4ae5-9500-3db440ed2e7d").ToJson()["kind"], "grp");
  EXPECT_EQ(Get("8fddea36-9754-45f1-99b9-8583efc25c6e").ToJson()["caps"], ojson::array({"扫码枪"}));
  EXPECT_EQ(Get("8fddea36-9754-45f1-99b9-8583efc25c6e").ToJson()["kind"], "grp");

  // A group keeps the ids of its fields.
  EXPECT_EQ(Get("3134c7de-406c-4a11-971e-256806fa2bf5").ToJson()["conf"][3],
            ojson::parse(R"({"type": "group", "id": "_opts", "label": "选项", "blank": false,
                "fields": [[{"id": "id", "type": "text", "label": "ID"},
                            {"id": "name", "type": "text", "label": "显示文字"}]]})"));
  EXPECT_EQ(
      Get("9c535090-e907-40dc-a221-4fb26ff6064f").ToJson()["conf"][1]["options"],
      ojson::parse(
          R"([{"id": " ", "name": "自动"}, {"id": "0", "name": "串口"}, {"id": "1", "name": "网口"}])"));

  const auto list = CatalogueJson();
  ASSERT_EQ(list.size(), 83u);
  int with_caps = 0;
  for (const auto& a : list) {
    SCOPED_TRACE(a["name"].get<std::string>());
    const auto& conf = a.at("conf");
    EXPECT_EQ(conf.back().at("id"), "_tag");
    for (const auto& item : conf) EXPECT_TRUE(item.at("id").get<std::string>().starts_with("_"));
    with_caps += a.contains("caps");
  }
  // The two are the scanner action checked above and the one checked next.
  EXPECT_EQ(with_caps, 2);
  EXPECT_EQ(Get("03088967-eb2e-4ed1-a74e-097e7af2ee95").caps.Values(),
            std::vector<std::string>{"蓝牙"});
}

// Composes the whole catalogue into one playbook, so a template that the loader rejects in a
// single action fails the test. The count starts at 1 for the closing step that Compose adds.
TEST(Catalogue, EveryActionLoadsOnceItsFormIsFilled) {
  std::vector<std::pair<const Action*, Dict>> parts;
  std::size_t steps = 1;
  for (const Action* a : Actions()) {
    parts.emplace_back(a, Defaults(*a));
    steps += a->steps.size();
  }
  Playbook pb = Compose(parts);
  EXPECT_EQ(pb.StepCount(), steps);
  for (std::size_t i = 0; i < pb.StepCount(); ++i) {
    const Step& s = pb.StepAt(i);
    SCOPED_TRACE(s.mesg);
    // Only results placeholders are left once the form is filled.
    for (const std::string* text : {&s.mesg, &s.wait})
      EXPECT_EQ(text->find("${mesg}"), std::string::npos);
  }
}

// Looks at templates as registered, before a form is filled, so placeholders such as "${key}" are
// compared literally. The scan action's "-2" on its third step leads back to the input, past the
// serial check in between.
TEST(Catalogue, StepTemplates) {
  const Action& scan = Get("8fddea36-9754-45f1-99b9-8583efc25c6e");
  ASSERT_EQ(scan.steps.size(), 3u);
  EXPECT_EQ(scan.steps[0].inputs.at(0).key, "${key}");
  EXPECT_EQ(scan.steps[0].inputs.at(0).hint, "扫码输入序列号");
  EXPECT_EQ(scan.steps[1].exec, R"(check_sn("${${key}}"))");
  EXPECT_EQ(scan.steps[1].mesg, "校验序列号");
  EXPECT_EQ(scan.steps[1].rules.at(0).match, R"(\S+)");
  EXPECT_EQ(scan.steps[2].rules.at(0).flows.at(0).tag, "-2");

  const Action& verify = Get("b7cfea1c-9880-4237-b905-43c34f0339ca");
  EXPECT_EQ(verify.steps.at(0).wait, "20");
  EXPECT_EQ(verify.steps.at(0).mesg, "检查ERP系统中主板与整机的序列号绑定是否一致");
  EXPECT_EQ(verify.steps.at(0).rules.size(), 4u);

  const Action& cpuid = Get("83c08c31-7733-49e9-9ac1-972eb5e9e6c4");
  EXPECT_EQ(cpuid.steps.at(0).keys, std::vector<std::string>{"_cpuid"});
  EXPECT_EQ(cpuid.steps.at(0).wait, "${wait}");
  EXPECT_EQ(Get("655e07d3-5e25-4d63-93f1-e234aebdef4d").steps.at(0).wait,
            "");  // no wait in its form

  const Action& rate = Get("ec2e9e9c-acfd-4850-8665-acbfd2186532");
  // A difference in either pair yields the message text, and two equal pairs yield an empty
  // string.
  EXPECT_EQ(
      rate.steps.at(1).exec,
      R"("${_rate_adap_enable}"!="${rate_adap_enable}" || "${_min_rate}"!="${min_rate}" ? "速率自适应配置异常" : "")");
  EXPECT_EQ(Get("0617b72c-a8be-488e-9c09-26185addcefa").steps.at(0).keys,
            (std::vector<std::string>{"_bw", "_mcs", "_freq_idx", "_ul_ds_power"}));
}

TEST(Catalogue, Binders) {
  // Get returns a const reference into the catalogue, so a copy is needed before binding.
  Action branch = Get("dd16c64a-f769-4ced-977a-6043a76deeb0");
  branch.BindOrThrow(Dict{{"branches", R"([[{"case": "^1$"}, {"mesg": "one", "tag": "a"}],
                                          [{"case": "^2$", "tag": "b"}, {"tag": "c"}]])"}});
  ASSERT_EQ(branch.steps.at(0).rules.size(), 2u);
  EXPECT_EQ(branch.steps[0].rules[0], (Rule{"^1$", "one", {Flow{"a", ""}}}));
  EXPECT_EQ(branch.steps[0].rules[1], (Rule{"^2$", "", {Flow{"c", ""}}}));  // later keys win

  Action select = Get("3134c7de-406c-4a11-971e-256806fa2bf5");
  // The second option is split over two objects in one row to show that they merge into a single
  // option.
  select.BindOrThrow(
      Dict{{"opts", R"([[{"id": "1", "name": "甲"}], [{"id": "2"}, {"name": "乙"}]])"}});
  EXPECT_THAT(select.steps.at(0).inputs.at(0).opts, ElementsAre(Opt{"1", "甲"}, Opt{"2", "乙"}));

  // The catalogue's own action is left as it was.
  EXPECT_TRUE(Get("3134c7de-406c-4a11-971e-256806fa2bf5").steps.at(0).inputs.at(0).opts.empty());
  // Actions without a binder ignore the values.
  Action plain = Get("3719ebb7-8342-4b7f-8b48-1a6f3ddd0b73");
  // The text is not JSON, so this would raise if an action without a binder looked at it.
  plain.BindOrThrow(Dict{{"opts", "not json"}});

  EXPECT_EQ(act::RaisedText([&] {
              select.BindOrThrow(Dict{{"opts", "[[{"}});
            }),
            R"(opts: invalid JSON: "[[{")");
  // A missing value reads as empty text and fails in the same way as broken JSON.
  EXPECT_EQ(act::RaisedText([&] { select.BindOrThrow(Dict{}); }), R"(opts: invalid JSON: "")");
  EXPECT_EQ(act::RaisedText([&] {
              select.BindOrThrow(Dict{{"opts", R"([{"id": "1"}])"}});
            }),
            "opts: a row must be a list of objects");
  // The number 1 is valid JSON but not a string. Only the start of the message is compared,
  // because the rest is the library's own wording.
  EXPECT_THAT(act::RaisedText([&] {
                select.BindOrThrow(Dict{{"opts", R"([[{"id": 1}]])"}});
              }),
              ::testing::StartsWith("opts: [json.exception.type_error"));
}

// The extra action stays registered afterwards, so the tests above that expect 83 actions and no
// group 255 have to run before this one in the same process.
TEST(Catalogue, DefineChecksTheGroupAndReplacesById) {
  Action bad;
  bad.id = "bad-class";
  // 7 lies in the gap between the last numbered group, 6, and 255.
  bad.cls = 7;
  EXPECT_EQ(act::RaisedText([&] { Define({bad}); }), "invalid class for action: bad-class");

  Action extra;
  extra.id = "test-extra-action";
  extra.cls = 255;
  extra.name = "first";
  Field x;
  x.id = "x";
  x.type = "text";
  extra.conf.emplace_back(x);
  const std::size_t before = Actions().size();
  // Define takes its list by value, so extra itself keeps the plain id "x" and can be changed and
  // defined again.
  Define({extra});
  extra.name = "second";
  Define({extra});
  const auto all = Actions();
  // Two calls with the same id add one entry, and the second call's name is the one kept.
  EXPECT_EQ(all.size(), before + 1);
  EXPECT_EQ(all.back()->name, "second");
  EXPECT_EQ(all.back()->ToJson()["conf"][0]["id"], "_x");
  // The two items are the field x and the jump label appended at registration. A replacement
  // starts from the caller's form, so the label is not added twice.
  EXPECT_EQ(all.back()->ToJson()["conf"].size(), 2u);
  EXPECT_THAT(UsedGroups(), ElementsAre(1, 2, 3, 4, 5, 6, 255));
}

// The environment a jig program gives, with the meanings the catalogue's rules expect.
std::shared_ptr<Envs> JigEnvs() {
  // These functions follow one convention: an empty string means the check passed, and other text
  // means it failed, which is what the catalogue's rules match on.
  auto envs = std::make_shared<Envs>();
  // Gives an empty string for an argument that is absent or not a string, so the functions below
  // need no checks of their own on the argument count.
  auto text = [](std::vector<json>& a, std::size_t i) {
    return i < a.size() && a[i].is_string() ? a[i].get<std::string>() : "";
  };
  envs->SetFunc("between", [text](std::vector<json>& a) {
    // Both bounds are inclusive. The conversion throws on text that does not start with a number,
    // so the three arguments must be numeric.
    double v = std::stod(text(a, 0)), lo = std::stod(text(a, 1)), hi = std::stod(text(a, 2));
    return json(v >= lo && v <= hi ? "" : "false");
  });
  envs->SetFunc("compare_str", [text](std::vector<json>& a) {
    return json(text(a, 0) == text(a, 1) ? "" : "-1");
  });
  envs->SetFunc("has_prefix", [text](std::vector<json>& a) {
    return json(text(a, 1).starts_with(text(a, 0)) ? "" : "false");
  });
  envs->SetFunc("check_sn", [text](std::vector<json>& a) {
    // Six characters are enough to pass; five are not.
    return json(text(a, 0).size() > 5 ? "" : "invalid serial");
  });
  return envs;
}

// A scripted device: it answers from a table keyed by the exact command text. A command missing
// from the table returns an error that names it, so a wrongly filled template is easy to spot.
class Echo : public Actor {
 public:
  std::map<std::string, std::string> outputs;
  act::Error Exec(const std::string& command, act::Duration, std::string* output) override {
    auto it = outputs.find(command);
    if (it == outputs.end()) return act::Error("unexpected " + command);
    *output = it->second;
    return {};
  }
};

// With limits -80 and -20 and a minimum SNR of 19, "-50 25" passes both rules and the play moves
// on to step 2. "-50 12" fails on SNR and "-95 25" on RSSI, and both return to step 0. The
// expected messages still hold placeholders such as ${f470}, since the result keeps the names of
// results unresolved.
TEST(Catalogue, RssiActionPlaysItsRules) {
  const Action& rssi = Get("5327692f-528c-4086-a3b9-c267fb831c28");
  struct Case {
    const char* output;  // rssi and snr as the device answers
    const char* stat;
    std::int64_t wip;
    const char* result;
  } cases[] = {
      {"-50 25", "", 2, ""},
      {"-50 12", "", 0, "频点${f470}的SNR必须大于等于19"},
      {"-95 25", "", 0, "频点${f470}的RSSI必须在${rmin}~${rmax}之间"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // Apart from kind, the settings hold names of results, not numbers: freq is "f470", whose
    // result is "470", so the command that reaches the device reads "measure rssiA 470".
    Playbook pb = Compose({{&rssi, Defaults(rssi, {{"kind", "rssiA"},
                                                   {"freq", "f470"},
                                                   {"min", "rmin"},
                                                   {"max", "rmax"},
                                                   {"rssi", "rssi_a"},
                                                   {"snr", "snr_a"}})}},
                          Dict{{"f470", "470"}, {"rmin", "-80"}, {"rmax", "-20"}});
    Echo fab;
    fab.outputs["measure rssiA 470"] = c.output;
    pb.SetFabActor(&fab);
    pb.WithEnvs(JigEnvs());
    Step s;
    ASSERT_FALSE(pb.Play(false, "", {}, &s));
    ASSERT_FALSE(pb.Play(true, "", {}, &s));  // the measurement
    ASSERT_FALSE(pb.Play(true, "", {}, &s));  // the check
    EXPECT_EQ(pb.wip, c.wip);
    EXPECT_EQ(s.result, c.result);
    EXPECT_EQ(s.stat, c.stat);
  }
}

// The action has steps 0 to 2, so a play standing at 3 has reached the closing step. "abc" fails
// the format check at step 1 and goes back one; "200" passes it, fails the range check at step 2
// and goes back two. Both end at 0 and differ only in the message.
TEST(Catalogue, CurrentTestAndFirmwareVersionPlay) {
  const Action& current = Get("9e54296c-0c15-4f91-88c8-9efb1eca3184");
  struct Case {
    const char* input;
    std::int64_t wip;  // where the play stands after the two checks
    const char* result;
  } cases[] = {
      {"120.5", 3, ""},
      {"abc", 0, "输入的格式不正确"},
      {"200", 0, "电流值不在正常范围内"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Playbook pb = Compose({{&current, Defaults(current, {{"key", "cur"}})}});
    pb.WithEnvs(JigEnvs());
    Step s;
    ASSERT_FALSE(pb.Play(false, "", {}, &s));
    ASSERT_FALSE(pb.Play(true, "", Dict{{"cur", c.input}}, &s));
    // Stops as soon as a check has sent the play back to 0; a further call would act on the input
    // step again and lose the result under test.
    for (int i = 0; i < 2 && pb.wip != 0; ++i) ASSERT_FALSE(pb.Play(true, "", {}, &s));
    EXPECT_EQ(pb.wip, c.wip);
    EXPECT_EQ(s.result, c.result);
  }

  // A device already on the wanted version jumps over the upgrade.
  const Action& version = Get("0492305a-b522-4175-ab59-dc0e17676d1b");
  // The wanted version carries a "rom:" prefix while the device's version is the bare "2.1", and
  // the two still have to count as equal.
  Playbook pb = Compose({{&version, Defaults(version, {{"key", "want"}})}},
                        Dict{{"ap_fwver", "2.1"}, {"want", "rom:2.1"}});
  pb.WithEnvs(JigEnvs());
  Step s;
  ASSERT_FALSE(pb.Play(false, "", {}, &s));
  ASSERT_FALSE(pb.Play(true, "", {}, &s));
  EXPECT_EQ(s.tag, "_rom_upgrade_done");
  // A single passed step moves the play to 5 instead of 1, which shows that the steps in between
  // were skipped.
  EXPECT_EQ(pb.wip, 5);
}

}  // namespace
}  // namespace mfg

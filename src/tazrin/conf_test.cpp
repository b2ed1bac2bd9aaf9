/*
 * Checks, from strings alone, how YAML text becomes the service record and the station table. Most
 * cases start in Decoded, which lays the text over the presets from Defaults; what is asserted
 * right after it is the state before paths are resolved. The path cases then pass that record to
 * Settle with a fixed configuration path, since relative paths, empty folders and an empty cors
 * list are completed only there. Error cases call DecodeConfig directly, because Decoded expects
 * success.
 */
#include "tazrin/conf.h"

#include <gtest/gtest.h>

namespace tazrin {
namespace {

// Decodes over fresh presets, so a field the text leaves out still holds its preset. The check
// inside is non-fatal: after a decoding error the record is returned anyway and the caller's own
// expectations run on it.
config Decoded(const std::string& yaml) {
  config c = Defaults();
  act::Error err = DecodeConfig(yaml, &c);
  EXPECT_FALSE(err) << err.Text();
  return c;
}

TEST(DecodeConfig, PresetsStayWhereTheFileIsSilent) {
  config c = Decoded("frs_addr: http://f\n");
  EXPECT_EQ(c.port, 80);
  EXPECT_EQ(c.http_port, 0);
  EXPECT_EQ(c.database, "config.db");
  EXPECT_EQ(c.otp_issuer, "tazrin");
  EXPECT_EQ(c.token_ttl, 604800);
  EXPECT_EQ(c.report_limit, 1073741824);
  EXPECT_EQ(c.report_entries, 10000);
  ASSERT_TRUE(c.logging);
  EXPECT_EQ(c.logging->Split, 10485760);
  EXPECT_EQ(c.logging->Keep, 10);
  // The upload paths are still relative here, as only Settle joins them to a folder.
  ASSERT_TRUE(c.upload);
  EXPECT_EQ(c.upload->queue, "upload/queue");
  EXPECT_EQ(c.upload->store, "upload");
  EXPECT_EQ(c.upload->limit, 104857600);
  EXPECT_FALSE(c.dsn);
  EXPECT_FALSE(c.api_log);
  EXPECT_EQ(c.frs_addr, "http://f");
}

TEST(DecodeConfig, SharedKeysAtTheTopLevelWinOverTheNestedMapping) {
  config c = Decoded(R"(
config:
  port: 81
  http_port: 8443
  gui_path: nested-ui
  token_seed: nested-seed
  cors: [nested.example]
  service: {name: nested, environ: test}
port: 82
gui_path: top-ui
cors: [a.example, B.example]
service: {name: top}
erp: {addr: "http://e/", api_key: k, api_secret: s, totp_secret: t}
token_ttl: 10
station_cfg: st.yaml
)");
  // Both levels set the port, 81 nested and 82 at the top, and the top one stays.
  EXPECT_EQ(c.port, 82);
  EXPECT_EQ(c.http_port, 8443);  // only the nested mapping set it
  EXPECT_EQ(c.gui_path, "top-ui");
  EXPECT_EQ(c.token_seed, "nested-seed");
  // A list is replaced as a whole: nested.example is gone rather than joined by the two top
  // entries, and the case of B.example is kept.
  EXPECT_EQ(c.cors, (std::vector<std::string>{"a.example", "B.example"}));
  EXPECT_EQ(c.service.name, "top");
  // A mapping is merged key by key, unlike the list: the top level gives only the name, so environ
  // survives from the nested service.
  EXPECT_EQ(c.service.environ, "test");
  EXPECT_EQ(c.erp.addr, "http://e/");
  EXPECT_EQ(c.erp.totp_secret, "t");
  EXPECT_EQ(c.token_ttl, 10);  // raised to 60 by the loader, not here
  EXPECT_EQ(c.station_cfg, "st.yaml");
}

// Presets are not merged into a section the file gives. With only limit set, queue goes from
// "upload/queue" to empty, so a file that opens the section has to name each value it needs.
TEST(DecodeConfig, AGivenSectionReplacesThePresetsAsAWhole) {
  config c = Decoded("upload: {limit: 5}\nlogging: {debug: true}\n");
  ASSERT_TRUE(c.upload);
  EXPECT_EQ(c.upload->limit, 5);
  EXPECT_EQ(c.upload->queue, "");
  EXPECT_EQ(c.upload->store, "");
  ASSERT_TRUE(c.logging);
  EXPECT_TRUE(c.logging->Debug);
  EXPECT_EQ(c.logging->Split, 0);  // the log writer's own default applies then
  EXPECT_EQ(c.logging->Path, "");
}

TEST(DecodeConfig, ApiLogIsTakenOnlyWithALogger) {
  // The filter alone does not make the section count; without a logger the whole optional stays
  // empty.
  config off = Decoded("api_log: {filter: [{expr: /x, rate: 1}]}\n");
  EXPECT_FALSE(off.api_log);
  config on = Decoded(
      "api_log: {logger: 'c:9', filter: [{subj: ua, expr: '*', rate: 0.25, fold: true}]}\n");
  ASSERT_TRUE(on.api_log);
  ASSERT_EQ(on.api_log->filter.size(), 1u);
  EXPECT_EQ(on.api_log->filter[0].subj, "ua");
  EXPECT_DOUBLE_EQ(on.api_log->filter[0].rate, 0.25);
  EXPECT_TRUE(on.api_log->filter[0].fold);
}

TEST(DecodeConfig, DsnSectionUsesTheConnectionSettingsReader) {
  config c = Decoded("dsn: {host: db1, port: 3307, user: svc, pass: pw, args: {loc: Local}}\n");
  ASSERT_TRUE(c.dsn);
  EXPECT_EQ(c.dsn->Host, "db1");
  EXPECT_EQ(c.dsn->Port, 3307);
  EXPECT_EQ(c.dsn->User, "svc");
  EXPECT_EQ(c.dsn->Args.at("loc"), "Local");
}

TEST(DecodeConfig, ErrorsNameTheLineAndTheKind) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  // A value quoted in the message is cut when long: the eleven digits of 99999999999 appear as
  // seven digits and three dots. A sequence shows no value at all, and a quoted '60' is a string,
  // which is not converted to a number.
  const Case cases[] = {
      {"port: eighty\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `eighty` into int"},
      {"a: 1\nlogging: {debug: maybe}\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `maybe` into bool"},
      {"token_ttl: [1]\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq `` into int64"},
      {"- a\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq `` into main.config"},
      {"port: 99999999999\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `9999999...` into int"},
      {"token_ttl: '60'\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `60` into int64"},
      {"port: [\n", ""},  // a syntax error: the parser's own text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    config target = Defaults();
    act::Error err = DecodeConfig(c.yaml, &target);
    ASSERT_TRUE(err);
    if (!c.error.empty()) {
      EXPECT_EQ(err.Text(), c.error);
    } else {
      // Only the prefix is compared, so the rest of the parser's wording may change without
      // breaking this case.
      EXPECT_TRUE(err.Text().starts_with("yaml: line ")) << err.Text();
    }
  }
}

// Hexadecimal and underscore-separated integers are accepted, so 8_443 reads as 8443. A negative
// token_ttl passes too, since decoding checks the kind of a value and not its range.
TEST(DecodeConfig, NumbersInTheUsualForms) {
  config c = Decoded("port: 0x50\nhttp_port: 8_443\ntoken_ttl: -1\n");
  EXPECT_EQ(c.port, 80);
  EXPECT_EQ(c.http_port, 8443);
  EXPECT_EQ(c.token_ttl, -1);
}

TEST(Settle, PathsResolveAgainstTheConfigurationFolder) {
  config c = Decoded(R"(
database: data/keys.db
station_cfg: /abs/st.yaml
report_dir: ../reports
backup_dir: /var/lib/tazrin/backup
tls_cert: cert.pem
upload: {queue: q, store: /srv/up}
)");
  Settle("/etc/x/svc.yaml", &c);
  EXPECT_EQ(c.source, "/etc/x/svc.yaml");
  EXPECT_EQ(c.database, "/etc/x/data/keys.db");
  EXPECT_EQ(c.station_cfg, "/abs/st.yaml");
  // The join is cleaned: /etc/x with ../reports gives /etc/reports.
  EXPECT_EQ(c.report_dir, "/etc/reports");
  EXPECT_EQ(c.backup_dir, "/var/lib/tazrin/backup");
  EXPECT_EQ(c.tls_cert, "/etc/x/cert.pem");
  // An unset path has to stay empty; joined to the folder it would become /etc/x and look
  // configured.
  EXPECT_EQ(c.tls_pkey, "");
  // The file names neither this path nor the log path; both come from presets that resolve to one
  // level above the configuration folder.
  EXPECT_EQ(c.gui_path, "/etc/ui");
  EXPECT_EQ(c.logging->Path, "/etc/logs");
  EXPECT_EQ(c.secret_file, "/etc/x/tazrin.secret");
  EXPECT_EQ(c.upload->queue, "/etc/x/q");
  EXPECT_EQ(c.upload->store, "/srv/up");
  EXPECT_EQ(c.cors, DefaultCorsDomains());

  // An empty text is a valid configuration made of presets alone, whereas DecodeStations refuses
  // one.
  config d = Decoded("");
  Settle("/etc/x/svc.yaml", &d);
  EXPECT_EQ(d.database, "/etc/x/config.db");
  EXPECT_EQ(d.upload->store, "/etc/x/upload");
  EXPECT_EQ(d.report_dir, "/etc/x/report");  // beside the configuration, not the working folder
  EXPECT_EQ(d.backup_dir, "/etc/x/backup");

  config e = Decoded("backup_dir: ''\n");  // empty as absent
  Settle("/etc/x/svc.yaml", &e);
  EXPECT_EQ(e.backup_dir, "/etc/x/backup");
  config f = Decoded("backup_dir: ../var/backups\n");
  Settle("/etc/x/svc.yaml", &f);
  EXPECT_EQ(f.backup_dir, "/etc/var/backups");
}

TEST(Stations, ReadsTheTableAndRefusesAnEmptyFile) {
  StationTable t;
  ASSERT_FALSE(
      DecodeStations("st1: {ident: S1, memo: m, type: qc, models: [A, B]}\nst2: {}\n", &t));
  ASSERT_EQ(t.size(), 2u);
  // operator[] would insert a missing key, so the size is asserted before these lookups.
  EXPECT_EQ(t["st1"].ident, "S1");
  EXPECT_EQ(t["st1"].models, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(t["st2"].models.empty());
  // A text holding only a comment contains no document either, so it ends in the same error as an
  // empty one.
  for (const char* empty : {"", "# only a comment\n"}) {
    StationTable u;
    EXPECT_EQ(DecodeStations(empty, &u).Text(), "EOF");
  }
}

TEST(AbsPath, Rules) {
  EXPECT_EQ(AbsPath("/a/b", ""), "");
  EXPECT_EQ(AbsPath("/a/b", "/x"), "/x");
  EXPECT_EQ(AbsPath("/a/b", "x/./y/"), "/a/b/x/y");
  // Steps above the root are dropped: two of the three .. use up /a/b and the third has no effect.
  EXPECT_EQ(AbsPath("/a/b", "../../../x"), "/x");
}

}  // namespace
}  // namespace tazrin

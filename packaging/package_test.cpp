// The Debian package, checked without installing it: CPack builds it from this build's
// binaries, dpkg-deb unpacks it into a temporary folder, the unpacked program starts with the
// packaged configuration (its paths moved into that folder) against the ERP simulator, and
// systemd-analyze checks the unit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service_fixture.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Prefixes of every absolute path the packaged configuration and unit may name.
const std::vector<std::string> kPackagePaths = {"/etc/tazrin", "/var/lib/tazrin",
                                                "/var/log/tazrin"};
// Configuration keys naming what the service writes.
const std::vector<std::vector<std::string>> kWrittenPaths = {
    {"database"},        {"secret_file"},     {"backup_dir"},     {"report_dir"},
    {"logging", "path"}, {"upload", "store"}, {"upload", "queue"}};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Replace(std::string* text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text->find(from, at)) != std::string::npos; at += to.size()) {
    text->replace(at, from.size(), to);
  }
}

YAML::Node At(const YAML::Node& conf, const std::vector<std::string>& keys) {
  YAML::Node node = conf;
  // reset, not assignment: assigning a node overwrites the one it refers to.
  for (const std::string& k : keys) node.reset(node[k]);
  return node;
}

// Every scalar of a YAML document.
void Scalars(const YAML::Node& node, std::vector<std::string>* out) {
  if (node.IsScalar()) {
    out->push_back(node.Scalar());
  } else if (node.IsMap()) {
    for (const auto& kv : node) Scalars(kv.second, out);
  } else if (node.IsSequence()) {
    for (const auto& item : node) Scalars(item, out);
  }
}

bool Under(const std::string& path, const std::string& folder) {
  return path == folder || path.rfind(folder + "/", 0) == 0;
}

// The package is built once for all cases: CPack takes about a minute.
class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new testing_util::TempDir("tazrin-pkg");
    testing_support::Run pack = RunToEnd(
        {CPACK_COMMAND, "--config", CPACK_CONFIG, "-B", *tmp_ / "out"}, std::chrono::minutes(10));
    deb_ = *tmp_ / "out/tazrin_" TAZRIN_PACKAGE_VERSION "_amd64.deb";
    if (pack.code != 0 || !fs::exists(deb_)) {
      error_ = "cpack failed (" + std::to_string(pack.code) + "), no " + deb_ + ":\n" + pack.out +
               pack.err;
      return;
    }
    // CPack's staging copy is as large as the unpacked tree: gone before that is made.
    std::error_code ec;
    fs::remove_all(*tmp_ / "out/_CPack_Packages", ec);
    root_ = *tmp_ / "root";
    for (const auto& [flag, folder] : {std::pair{"-x", root_}, {"-e", *tmp_ / "control"}}) {
      testing_support::Run r = RunToEnd({"/usr/bin/dpkg-deb", flag, deb_, folder});
      if (r.code != 0) error_ += std::string("dpkg-deb ") + flag + ": " + r.err;
    }
  }
  static void TearDownTestSuite() {
    delete tmp_;
    tmp_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(error_, ""); }

  static testing_util::TempDir* tmp_;
  static std::string deb_, root_, error_;
};

testing_util::TempDir* PackageTest::tmp_ = nullptr;
std::string PackageTest::deb_, PackageTest::root_, PackageTest::error_;

TEST_F(PackageTest, HoldsTheProgramsConfigurationUnitAndPrivateFolders) {
  // Modes as the archive carries them (owners are root; postinst hands the folders over).
  const std::map<std::string, std::string> want = {
      {"./usr/bin/tazrin", "-rwxr-xr-x"},
      {"./usr/bin/tazrin-pb", "-rwxr-xr-x"},
      {"./etc/tazrin/tazrin.yaml", "-rw-r-----"},
      {"./etc/tazrin/stations.yaml", "-rw-r--r--"},
      {"./lib/systemd/system/tazrin.service", "-rw-r--r--"},
      {"./var/lib/tazrin/", "drwx------"},
      {"./var/log/tazrin/", "drwxr-x---"},
  };
  testing_support::Run list = RunToEnd({"/usr/bin/dpkg-deb", "-c", deb_});
  ASSERT_EQ(list.code, 0) << list.err;
  std::map<std::string, std::string> got;
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string mode, owner, size, date, time, name;
    f >> mode >> owner >> size >> date >> time >> name;
    got[name] = mode;
  }
  for (const auto& [name, mode] : want) EXPECT_EQ(got[name], mode) << name << "\n" << list.out;

  // The package is named by the program's own version.
  testing_support::Run version = RunToEnd({root_ + "/usr/bin/tazrin", "-version"});
  EXPECT_EQ(version.out.rfind("V" TAZRIN_PACKAGE_VERSION, 0), 0u) << version.out;
  testing_support::Run pb = RunToEnd({root_ + "/usr/bin/tazrin-pb"});
  EXPECT_NE(pb.code, 127) << pb.err;

  const std::string control = *tmp_ / "control";
  testing_support::Run depends = RunToEnd({"/usr/bin/dpkg-deb", "-f", deb_, "Depends"});
  for (const char* lib : {"adduser", "libc6", "liblmdb0", "libyaml-cpp", "libssl3"}) {
    EXPECT_NE(depends.out.find(lib), std::string::npos) << lib << " in " << depends.out;
  }
  EXPECT_EQ(ReadAll(control + "/conffiles"),
            "/etc/tazrin/tazrin.yaml\n/etc/tazrin/stations.yaml\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    SCOPED_TRACE(script);
    const std::string path = control + "/" + script;
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    testing_support::Run syntax = RunToEnd({"/bin/sh", "-n", path});
    EXPECT_EQ(syntax.code, 0) << syntax.err;
    // Installed disabled and not started: the service cannot start before its ERP is set up.
    const std::string text = ReadAll(path);
    for (const char* verb : {"systemctl enable", "systemctl start", "systemctl restart",
                             "deb-systemd-helper enable", "deb-systemd-invoke start"}) {
      EXPECT_EQ(text.find(verb), std::string::npos) << verb;
    }
  }
  const std::string postinst = ReadAll(control + "/postinst");
  EXPECT_NE(postinst.find("adduser --system"), std::string::npos);
  EXPECT_NE(postinst.find("chown tazrin:tazrin /var/lib/tazrin"), std::string::npos);
}

TEST_F(PackageTest, UnitVerifiesAndLetsTheServiceWriteOnlyWhatItsConfigurationNames) {
  const std::string unit = ReadAll(root_ + "/lib/systemd/system/tazrin.service");
  const std::string exec = "ExecStart=/usr/bin/tazrin -conf /etc/tazrin/tazrin.yaml\n";
  ASSERT_NE(unit.find(exec), std::string::npos) << unit;

  ASSERT_TRUE(fs::exists("/usr/bin/systemd-analyze")) << "needs the Debian package systemd";
  // The same unit with its program and configuration in the unpacked tree.
  std::string local = unit;
  Replace(&local, exec,
          "ExecStart=" + root_ + "/usr/bin/tazrin -conf " + root_ + "/etc/tazrin/tazrin.yaml\n");
  const std::string copy = *tmp_ / "tazrin.service";
  std::ofstream(copy) << local;
  testing_support::Run verify =
      RunToEnd({"/usr/bin/systemd-analyze", "verify", copy}, std::chrono::minutes(1));
  EXPECT_EQ(verify.code, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.out + verify.err, "");  // unknown keys are only warnings

  std::vector<std::string> writable;
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ReadWritePaths=", 0) != 0) continue;
    std::istringstream paths(line.substr(line.find('=') + 1));
    for (std::string p; paths >> p;) writable.push_back(p);
  }
  EXPECT_EQ(writable, (std::vector<std::string>{"/var/lib/tazrin", "/var/log/tazrin"}));
  const YAML::Node conf = YAML::LoadFile(root_ + "/etc/tazrin/tazrin.yaml");
  for (const std::vector<std::string>& key : kWrittenPaths) {
    const std::string path = At(conf, key).as<std::string>("");
    SCOPED_TRACE(key.back() + ": " + path);
    EXPECT_TRUE(std::any_of(writable.begin(), writable.end(),
                            [&](const std::string& w) { return Under(path, w); }));
  }
}

TEST_F(PackageTest, UnpackedServiceStartsWithThePackagedConfiguration) {
  Simulator sim;
  const int port = FreePort();
  std::string text = ReadAll(root_ + "/etc/tazrin/tazrin.yaml");
  for (const std::string& p : kPackagePaths) Replace(&text, p, root_ + p);
  YAML::Node conf = YAML::Load(text);
  // Nothing may point outside the unpacked tree any more.
  std::vector<std::string> values;
  Scalars(conf, &values);
  for (const std::string& v : values) {
    if (v.rfind("/", 0) == 0) {
      EXPECT_TRUE(Under(v, root_)) << v;
    }
  }
  conf["port"] = port;
  conf["frs_addr"] = sim.Url();
  conf["ccs_addr"] = sim.Url();
  // The simulator's development credentials (tools/erpsim/seed.yaml).
  conf["erp"]["addr"] = sim.Url();
  conf["erp"]["api_key"] = "tazrin-dev";
  conf["erp"]["api_secret"] = "dGF6cmluLWRldi1lcnAtYXBpLXNlY3JldC0zMmJ5dGU";
  conf["erp"]["totp_secret"] = "ORQXU4TJNYWWIZLWFV2G65DQFVZWKZLE";
  const std::string conf_path = root_ + "/etc/tazrin/tazrin.yaml";
  std::ofstream(conf_path, std::ios::trunc) << YAML::Dump(conf) << "\n";

  Child service({root_ + "/usr/bin/tazrin", "-conf", conf_path});
  ASSERT_TRUE(service.WaitOut("service on port", kStartWait)) << service.Out() << "\n"
                                                              << service.Err();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/version";
  http::testing::Reply reply;
  for (int i = 0; i < 500 && reply.status != 200; ++i) {
    if (i > 0) std::this_thread::sleep_for(20ms);
    reply = http::testing::Get(url);
  }
  nlohmann::json version = Envelope(reply);
  EXPECT_EQ(version["code"], 200) << reply.body;
  EXPECT_EQ(version["data"]["core"].get<std::string>().rfind("V" TAZRIN_PACKAGE_VERSION, 0), 0u)
      << reply.body;

  // What it made is in the data and log folders; /etc stays as the package left it.
  const std::string data = root_ + "/var/lib/tazrin";
  for (const char* name : {"config.db", "tazrin.secret", "upload", "upload/queue"}) {
    EXPECT_TRUE(fs::exists(data + "/" + name)) << name;
  }
  EXPECT_EQ(fs::status(data + "/tazrin.secret").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::is_empty(root_ + "/var/log/tazrin"));
  std::vector<std::string> etc;
  for (const auto& e : fs::directory_iterator(root_ + "/etc/tazrin")) {
    etc.push_back(e.path().filename());
  }
  std::sort(etc.begin(), etc.end());
  EXPECT_EQ(etc, (std::vector<std::string>{"stations.yaml", "tazrin.yaml"}));

  // The unit's clean stop: SIGTERM, exit 0 well within its TimeoutStopSec.
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(std::chrono::seconds(40)), 0) << service.Err();
}

}  // namespace

// The ERP client's upload and this upload service speak one protocol: the client uploads into
// the bare handler (no access-token check; the client sends `t` in its form body, which the
// handler does not read, so uploads are told apart by address and name).
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "erp/erp.h"
#include "erpsim/sim.h"
#include "http/router.h"
#include "http/test_client.h"
#include "rask/rask.h"
#include "testing/temp_dir.h"

namespace rask {
namespace {

constexpr char kSeed[] = TAZRIN_SOURCE_DIR "/tools/erpsim/seed.yaml";

class ErpUpload : public testing_util::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(erpsim::LoadSeed(kSeed, &seed_));
    sim_.emplace(seed_, erpsim::Options{});
    router_ = std::make_shared<http::Router>();
    sim_->Mount(*router_);
    ASSERT_FALSE(Handler::New(Settings{.queue = dir_ / "queue", .store = dir_ / "store"}, &up_));
    router_->Handle("/api/upload", up_);  // in place of the simulator's own
    server_.emplace(http::ServerOptions{.address = "127.0.0.1"}, router_);
    ASSERT_FALSE(erp::Init(
        erp::Config{server_->Url(""), seed_.api_key, seed_.api_secret, seed_.totp_secret}));
  }

  erpsim::Seed seed_;
  std::optional<erpsim::Simulator> sim_;
  std::shared_ptr<http::Router> router_;
  std::shared_ptr<Handler> up_;
  std::optional<http::testing::TestServer> server_;
};

TEST_F(ErpUpload, ClientUploadsIntoTheHandler) {
  for (std::size_t size : {1, 16384, 16385, 100000}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7919 % 251);
    const std::string name = "r" + std::to_string(size) + ".zip";
    std::ofstream(dir_ / name, std::ios::binary) << content;
    ASSERT_FALSE(erp::Upload(dir_ / name));
    std::ifstream in(dir_ / ("store/" + name), std::ios::binary);
    std::ostringstream stored;
    stored << in.rdbuf();
    EXPECT_EQ(stored.str(), content);
  }
}

}  // namespace
}  // namespace rask

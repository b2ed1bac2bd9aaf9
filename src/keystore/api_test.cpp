// The key store endpoints' handler bodies, called without HTTP.
#include "keystore/api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "keystore/keystore_testing.h"
#include "keystore/stock.h"

namespace keystore {
namespace {

class BindEndpoint : public testing::KeyStoreTest {
 protected:
  // db_ and seal() come from the base fixture, so its SetUp runs first. Only these two members of
  // deps_ are filled in; the others keep their defaults.
  void SetUp() override {
    KeyStoreTest::SetUp();
    deps_.db = db_.get();
    deps_.seal_key = seal();
  }
  // The reply of a handler given these arguments.
  template <class F>
  zel::Reply Call(F handler, std::string cpuid, std::string board) {
    zel::Args args;
    args.Add("cpuid", std::move(cpuid));
    args.Add("board", std::move(board));
    zel::ActionResult result = handler(deps_, args);
    EXPECT_EQ(result.kind(), zel::ActionResult::Kind::kReply);
    // EXPECT_EQ does not stop the helper, so a result of another kind becomes a reply with code 0,
    // which no case expects, and reply() is not called on it.
    return result.kind() == zel::ActionResult::Kind::kReply ? result.reply() : zel::Reply(0);
  }

  Deps deps_;
};

TEST_F(BindEndpoint, QueriesEitherSideOfABinding) {
  // CPU1 has to be in stock before it can be bound. CPU9 is not added, so its bind fails, and the
  // cases below show that SN1 still belongs to CPU1.
  ASSERT_FALSE(ResetCPU(db(), "CPU1", std::chrono::system_clock::now()));
  EXPECT_EQ(Call(api::PostBind, "CPU1", "SN1").Code(), 200);
  EXPECT_EQ(Call(api::PostBind, "CPU9", "SN1").Mesg(), "CPU 'CPU9'不存在");

  struct Case {
    std::string cpuid, board;
    int code;
    std::string mesg;
    nlohmann::json data;
  };
  const Case cases[] = {
      {"CPU1", "", 200, "", {{"board", "SN1"}, {"cpuid", "CPU1"}}},
      {"", "SN1", 200, "", {{"board", "SN1"}, {"cpuid", "CPU1"}}},
      {"CPU1", "SN1", 200, "", {{"board", "SN1"}, {"cpuid", "CPU1"}}},
      {"CPU1", "SN2", 409, "CPUID和主板ID不匹配", nullptr},
      {"CPU2", "", 404, "CPU'CPU2'不存在", nullptr},
      {"", "SN2", 404, "主板'SN2'不存在", nullptr},
      {"", "", 400, "必须提供CPUID或主板ID", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpuid + "/" + c.board);
    zel::Reply reply = Call(api::GetBind, c.cpuid, c.board);
    EXPECT_EQ(reply.Code(), c.code);
    // An empty mesg means the message is not compared, as in the 200 cases; null data is skipped
    // in the same way.
    if (!c.mesg.empty()) {
      EXPECT_EQ(reply.Mesg(), c.mesg);
    }
    if (!c.data.is_null()) {
      EXPECT_EQ(reply.Data(), c.data);
    }
  }
}

}  // namespace
}  // namespace keystore

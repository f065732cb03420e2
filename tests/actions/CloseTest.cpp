// Close: the module is unloaded and the sign actions' PIN cache forgotten; the login fields stay.
#include "LibraryActionsFixture.h"

namespace kx::test {
namespace {

TEST_F(LibraryActions, CloseUnloadsTheModuleAndForgetsTheCachedPin) {
  ASSERT_EQ(LoadETokenModule().code(), "0");
  ASSERT_EQ(Send("CheckPassword", {{"password", Pin()}}).code(), "0");
  service->session.cachePin(kx::Secret(Pin()));

  EXPECT_EQ(SendAction("Close").body, (nlohmann::json{{"action", "Close"}, {"error_code", "0"}}));
  EXPECT_TRUE(service->session.cachedPin().empty());
  EXPECT_FALSE(service->session.token().library_loaded());

  // The module is gone, but the agent still takes it for loaded: the next login reaches the
  // wrapper and fails there (0x500), not with the 0x100 of an agent that never loaded one.
  EXPECT_EQ(Send("CheckPassword", {{"password", Pin()}}).code(), "0x500");

  // A second Close touches nothing and still clears the cache.
  service->session.cachePin(kx::Secret(Pin()));
  EXPECT_EQ(SendAction("Close").code(), "0");
  EXPECT_TRUE(service->session.cachedPin().empty());
}

TEST_F(LibraryActions, CloseReportsTheModulesFinalizeFailure) {
  FaultSession fault;
  UseModule(FaultModulePath());
  ASSERT_EQ(LoadETokenModule().code(), "0");
  fault.SetRules("C_Finalize=0x6");
  service->session.cachePin(kx::Secret(Pin()));
  const Answer answer = SendAction("Close");
  EXPECT_EQ(answer.code(), "0x6");
  EXPECT_EQ(answer.message(), "[finalize_token] C_Finalize : 6");
  EXPECT_FALSE(service->session.token().library_loaded());
  EXPECT_TRUE(service->session.cachedPin().empty());
}

}  // namespace
}  // namespace kx::test

// Parts of the token layer that need no module: the Cryptoki layout and the empty record.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "base/ErrorCodes.h"
#include "tests/token/TokenTestSupport.h"
#include "token/OrbPKCS11Utility.h"

namespace {

// The layouts a module compiled against the standard expects (LP64, natural alignment).
static_assert(sizeof(CK_ULONG) == 8);
static_assert(sizeof(CK_ATTRIBUTE) == 24 && offsetof(CK_ATTRIBUTE, ulValueLen) == 16);
static_assert(sizeof(CK_MECHANISM) == 24);
static_assert(offsetof(CK_TOKEN_INFO, flags) == 96);
static_assert(offsetof(CK_TOKEN_INFO, hardwareVersion) == 184);
static_assert(offsetof(CK_TOKEN_INFO, utcTime) == 188);
static_assert(sizeof(CK_TOKEN_INFO) == 208);
static_assert(sizeof(CK_SESSION_INFO) == 32);
static_assert(offsetof(CK_FUNCTION_LIST, C_Initialize) == 8);
static_assert(offsetof(CK_FUNCTION_LIST, C_SignInit) == 8 + 42 * 8);
static_assert(offsetof(CK_FUNCTION_LIST, C_GenerateKeyPair) == 8 + 59 * 8);
static_assert(offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent) == 8 + 67 * 8);

TEST(CryptokiNames, FollowTheFunctionListOrder) {
  EXPECT_STREQ(kx::kCryptokiFunctionNames[0], "C_Initialize");
  EXPECT_STREQ(kx::kCryptokiFunctionNames[42], "C_SignInit");
  EXPECT_STREQ(kx::kCryptokiFunctionNames[67], "C_WaitForSlotEvent");
}

TEST(EmptyRecord, StartsWithoutModuleSlotOrSession) {
  OrbPKCS11Utility p11;
  EXPECT_FALSE(p11.library_loaded());
  EXPECT_FALSE(p11.logged_in());
  EXPECT_EQ(p11.slot_id(), 0xFFFFu);
  EXPECT_EQ(p11.session_handle(), 0u);
  EXPECT_EQ(p11.token_type(), 0);
  const auto* entries = reinterpret_cast<void* const*>(&p11.functions().C_Initialize);
  for (std::size_t i = 0; i < kx::kCryptokiFunctionCount; ++i) EXPECT_EQ(entries[i], nullptr);
  EXPECT_STREQ(p11.last_error_message(), "");
}

TEST(EmptyRecord, CapacityZeroIsRefusedBeforeTheModuleTest) {
  OrbPKCS11Utility p11;
  CK_OBJECT_HANDLE handles[1];
  CK_ULONG count = 0;
  EXPECT_EQ(p11.find_all_object_by_class(CKO_CERTIFICATE, handles, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_STREQ(p11.last_error_message(), "[find certificate] find_all_object_by_class error:0x150.");
  count = 1;
  EXPECT_EQ(p11.find_all_object_by_class(CKO_CERTIFICATE, handles, &count), kx::kLibraryNotLoaded);
}

TEST(EmptyRecord, WriteLogKeepsAtMost4095Characters) {
  OrbPKCS11Utility p11;
  const std::string longText(5000, 'x');
  p11.write_log("[%s] %s", "write_log", longText.c_str());
  EXPECT_EQ(std::strlen(p11.last_error_message()), 4095u);
  EXPECT_EQ(std::string(p11.last_error_message(), 12), "[write_log] ");
}

using kx::test::Load;

TEST(ModuleLoad, MissingFileLeavesTheRecordEmpty) {
  OrbPKCS11Utility p11;
  const std::string path = "/nonexistent/libnothing.so";
  EXPECT_EQ(Load(p11, path), kx::kLibraryNotLoaded);
  EXPECT_FALSE(p11.library_loaded());
  EXPECT_EQ(p11.last_error_code(), kx::kLibraryNotLoaded);
  const std::string message = p11.last_error_message();
  EXPECT_EQ(message.rfind("[load_library] Unable to load dynamic library: ", 0), 0u) << message;
  EXPECT_NE(message.find(path), std::string::npos);
}

TEST(ModuleLoad, EmptyPathIsRefused) {
  OrbPKCS11Utility p11;
  EXPECT_EQ(p11.load_library("", 0, true), kx::kLibraryNotLoaded);
  EXPECT_EQ(p11.load_library(nullptr, 0, true), kx::kLibraryNotLoaded);
  EXPECT_FALSE(p11.library_loaded());
  EXPECT_STREQ(p11.last_error_message(), "[load_library] Unable to load dynamic library: no module path given");
}

}  // namespace

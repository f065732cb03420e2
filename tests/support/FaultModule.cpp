// A PKCS#11 test module that forwards every call to a real module (SoftHSM by default) and can
// be told to misbehave. See FaultModule.h for the controls.
#include "tests/support/FaultModule.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>

#include "token/Cryptoki.h"

namespace {

// Every entry point: F(name, parameter list, argument list).
#define KX_FAULT_FORWARDERS(F)                                                                                         \
  F(C_Initialize, (CK_VOID_PTR pInitArgs), (pInitArgs))                                                                \
  F(C_Finalize, (CK_VOID_PTR pReserved), (pReserved))                                                                  \
  F(C_GetInfo, (CK_INFO_PTR pInfo), (pInfo))                                                                           \
  F(C_GetFunctionList, (CK_FUNCTION_LIST_PTR_PTR ppFunctionList), (ppFunctionList))                                    \
  F(C_GetSlotList, (CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount),                           \
    (tokenPresent, pSlotList, pulCount))                                                                               \
  F(C_GetSlotInfo, (CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo), (slotID, pInfo))                                       \
  F(C_GetTokenInfo, (CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo), (slotID, pInfo))                                     \
  F(C_GetMechanismList, (CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount),              \
    (slotID, pMechanismList, pulCount))                                                                                \
  F(C_GetMechanismInfo, (CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo),                      \
    (slotID, type, pInfo))                                                                                             \
  F(C_InitToken, (CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel),                 \
    (slotID, pPin, ulPinLen, pLabel))                                                                                  \
  F(C_InitPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen), (hSession, pPin, ulPinLen))      \
  F(C_SetPIN,                                                                                                          \
    (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,                  \
     CK_ULONG ulNewLen),                                                                                               \
    (hSession, pOldPin, ulOldLen, pNewPin, ulNewLen))                                                                  \
  F(C_OpenSession,                                                                                                     \
    (CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession),  \
    (slotID, flags, pApplication, Notify, phSession))                                                                  \
  F(C_CloseSession, (CK_SESSION_HANDLE hSession), (hSession))                                                          \
  F(C_CloseAllSessions, (CK_SLOT_ID slotID), (slotID))                                                                 \
  F(C_GetSessionInfo, (CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo), (hSession, pInfo))                      \
  F(C_GetOperationState, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG_PTR pulOperationStateLen), \
    (hSession, pOperationState, pulOperationStateLen))                                                                 \
  F(C_SetOperationState,                                                                                               \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG ulOperationStateLen,                            \
     CK_OBJECT_HANDLE hEncryptionKey, CK_OBJECT_HANDLE hAuthenticationKey),                                            \
    (hSession, pOperationState, ulOperationStateLen, hEncryptionKey, hAuthenticationKey))                              \
  F(C_Login, (CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen),             \
    (hSession, userType, pPin, ulPinLen))                                                                              \
  F(C_Logout, (CK_SESSION_HANDLE hSession), (hSession))                                                                \
  F(C_CreateObject,                                                                                                    \
    (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject),         \
    (hSession, pTemplate, ulCount, phObject))                                                                          \
  F(C_CopyObject,                                                                                                      \
    (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,               \
     CK_OBJECT_HANDLE_PTR phNewObject),                                                                                \
    (hSession, hObject, pTemplate, ulCount, phNewObject))                                                              \
  F(C_DestroyObject, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject), (hSession, hObject))                      \
  F(C_GetObjectSize, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize),                     \
    (hSession, hObject, pulSize))                                                                                      \
  F(C_GetAttributeValue,                                                                                               \
    (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount),              \
    (hSession, hObject, pTemplate, ulCount))                                                                           \
  F(C_SetAttributeValue,                                                                                               \
    (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount),              \
    (hSession, hObject, pTemplate, ulCount))                                                                           \
  F(C_FindObjectsInit, (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount),                     \
    (hSession, pTemplate, ulCount))                                                                                    \
  F(C_FindObjects,                                                                                                     \
    (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,                             \
     CK_ULONG_PTR pulObjectCount),                                                                                     \
    (hSession, phObject, ulMaxObjectCount, pulObjectCount))                                                            \
  F(C_FindObjectsFinal, (CK_SESSION_HANDLE hSession), (hSession))                                                      \
  F(C_EncryptInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey),                   \
    (hSession, pMechanism, hKey))                                                                                      \
  F(C_Encrypt,                                                                                                         \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,                    \
     CK_ULONG_PTR pulEncryptedDataLen),                                                                                \
    (hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen))                                                 \
  F(C_EncryptUpdate,                                                                                                   \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,                    \
     CK_ULONG_PTR pulEncryptedPartLen),                                                                                \
    (hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen))                                                 \
  F(C_EncryptFinal,                                                                                                    \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedPartLen),                \
    (hSession, pLastEncryptedPart, pulLastEncryptedPartLen))                                                           \
  F(C_DecryptInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey),                   \
    (hSession, pMechanism, hKey))                                                                                      \
  F(C_Decrypt,                                                                                                         \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,           \
     CK_ULONG_PTR pulDataLen),                                                                                         \
    (hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen))                                                 \
  F(C_DecryptUpdate,                                                                                                   \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,           \
     CK_ULONG_PTR pulPartLen),                                                                                         \
    (hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen))                                                 \
  F(C_DecryptFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen),                  \
    (hSession, pLastPart, pulLastPartLen))                                                                             \
  F(C_DigestInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism), (hSession, pMechanism))                   \
  F(C_Digest,                                                                                                          \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,                           \
     CK_ULONG_PTR pulDigestLen),                                                                                       \
    (hSession, pData, ulDataLen, pDigest, pulDigestLen))                                                               \
  F(C_DigestUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen), (hSession, pPart, ulPartLen)) \
  F(C_DigestKey, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey), (hSession, hKey))                                \
  F(C_DigestFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen),                       \
    (hSession, pDigest, pulDigestLen))                                                                                 \
  F(C_SignInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey),                      \
    (hSession, pMechanism, hKey))                                                                                      \
  F(C_Sign,                                                                                                            \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,                        \
     CK_ULONG_PTR pulSignatureLen),                                                                                    \
    (hSession, pData, ulDataLen, pSignature, pulSignatureLen))                                                         \
  F(C_SignUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen), (hSession, pPart, ulPartLen))   \
  F(C_SignFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen),                   \
    (hSession, pSignature, pulSignatureLen))                                                                           \
  F(C_SignRecoverInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey),               \
    (hSession, pMechanism, hKey))                                                                                      \
  F(C_SignRecover,                                                                                                     \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,                        \
     CK_ULONG_PTR pulSignatureLen),                                                                                    \
    (hSession, pData, ulDataLen, pSignature, pulSignatureLen))                                                         \
  F(C_VerifyInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey),                    \
    (hSession, pMechanism, hKey))                                                                                      \
  F(C_Verify,                                                                                                          \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,                        \
     CK_ULONG ulSignatureLen),                                                                                         \
    (hSession, pData, ulDataLen, pSignature, ulSignatureLen))                                                          \
  F(C_VerifyUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen), (hSession, pPart, ulPartLen)) \
  F(C_VerifyFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen),                      \
    (hSession, pSignature, ulSignatureLen))                                                                            \
  F(C_VerifyRecoverInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey),             \
    (hSession, pMechanism, hKey))                                                                                      \
  F(C_VerifyRecover,                                                                                                   \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,                   \
     CK_ULONG_PTR pulDataLen),                                                                                         \
    (hSession, pSignature, ulSignatureLen, pData, pulDataLen))                                                         \
  F(C_DigestEncryptUpdate,                                                                                             \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,                    \
     CK_ULONG_PTR pulEncryptedPartLen),                                                                                \
    (hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen))                                                 \
  F(C_DecryptDigestUpdate,                                                                                             \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,           \
     CK_ULONG_PTR pulPartLen),                                                                                         \
    (hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen))                                                 \
  F(C_SignEncryptUpdate,                                                                                               \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,                    \
     CK_ULONG_PTR pulEncryptedPartLen),                                                                                \
    (hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen))                                                 \
  F(C_DecryptVerifyUpdate,                                                                                             \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,           \
     CK_ULONG_PTR pulPartLen),                                                                                         \
    (hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen))                                                 \
  F(C_GenerateKey,                                                                                                     \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,            \
     CK_OBJECT_HANDLE_PTR phKey),                                                                                      \
    (hSession, pMechanism, pTemplate, ulCount, phKey))                                                                 \
  F(C_GenerateKeyPair,                                                                                                 \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate,                     \
     CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,    \
     CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey),                                             \
    (hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount, pPrivateKeyTemplate,                         \
     ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey))                                                           \
  F(C_WrapKey,                                                                                                         \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,    \
     CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen),                                                          \
    (hSession, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen))                                         \
  F(C_UnwrapKey,                                                                                                       \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,                         \
     CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,         \
     CK_OBJECT_HANDLE_PTR phKey),                                                                                      \
    (hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, pTemplate, ulAttributeCount, phKey))          \
  F(C_DeriveKey,                                                                                                       \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,   \
     CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey),                                                           \
    (hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey))                                              \
  F(C_SeedRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen), (hSession, pSeed, ulSeedLen))   \
  F(C_GenerateRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen),                      \
    (hSession, RandomData, ulRandomLen))                                                                               \
  F(C_GetFunctionStatus, (CK_SESSION_HANDLE hSession), (hSession))                                                     \
  F(C_CancelFunction, (CK_SESSION_HANDLE hSession), (hSession))                                                        \
  F(C_WaitForSlotEvent, (CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved), (flags, pSlot, pReserved))

struct RealModule {
  void* handle = nullptr;
  CK_FUNCTION_LIST table{};
  bool loaded = false;
};

#if defined(KX_FAULT_UNDER_SANITIZER)
constexpr int kDeepBind = 0;  // the sanitizer runtimes refuse RTLD_DEEPBIND
#else
constexpr int kDeepBind = RTLD_DEEPBIND;
#endif

std::mutex gMutex;
RealModule gReal;
std::map<std::string, unsigned long> gCallCounts;
std::string gCountedRules;  // the counters restart whenever the rules change

// A setting a test may change while the agent's threads call the module: the environment
// variable when the process was started with it, else, when KX_FAULT_CONTROL names a folder, the
// content of the file of that name there, written whole by FaultSession (so a test thread never
// changes the environment under another thread's getenv). Nothing when unset. (No thread_local
// cache: a module with thread-local destructors pending cannot be unloaded.)
std::optional<std::string> Control(const char* name) {
  if (const char* value = std::getenv(name); value != nullptr) return std::string(value);
  const char* dir = std::getenv(kx::test::kFaultControlDirVar);
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  std::FILE* file = std::fopen((std::string(dir) + "/" + name).c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::string value;
  char chunk[256];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) value.append(chunk, got);
  std::fclose(file);
  return value;
}

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

void Record(const std::string& line) {
  const auto pathSetting = Control(kx::test::kFaultLogVar);
  const char* path = pathSetting ? pathSetting->c_str() : nullptr;
  if (!path || !*path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

RealModule& Real() {
  if (!gReal.loaded) {
    std::string path = EnvOr(kx::test::kFaultTargetVar, "/usr/lib/softhsm/libsofthsm2.so");
    // The test module is loaded with RTLD_GLOBAL; without DEEPBIND the real module's references
    // to its own C_* names would bind to ours, and neither could be unloaded again.
    gReal.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | kDeepBind);
    if (gReal.handle) {
#define KX_RESOLVE(name, params, args) gReal.table.name = reinterpret_cast<CK_##name>(dlsym(gReal.handle, #name));
      KX_FAULT_FORWARDERS(KX_RESOLVE)
#undef KX_RESOLVE
    }
    gReal.loaded = true;
  }
  return gReal;
}

// Parses KX_FAULT_RULES ("C_Sign=0x150@2,C_Login=0xA4") and answers the injected code of the
// `count`-th call of `name`, if any. "@N" only the N-th call, "@N+" from the N-th call on.
bool Injected(std::string_view name, unsigned long count, CK_RV& rv) {
  const auto rulesSetting = Control(kx::test::kFaultRulesVar);
  const char* rules = rulesSetting ? rulesSetting->c_str() : nullptr;
  if (!rules) return false;
  std::string_view all(rules);
  while (!all.empty()) {
    std::size_t end = all.find_first_of(",;");
    std::string_view rule = all.substr(0, end);
    all = end == std::string_view::npos ? std::string_view{} : all.substr(end + 1);
    std::size_t eq = rule.find('=');
    if (eq == std::string_view::npos || rule.substr(0, eq) != name) continue;
    std::string rest(rule.substr(eq + 1));
    unsigned long nth = 0;
    bool onwards = false;
    if (std::size_t at = rest.find('@'); at != std::string::npos) {
      std::string when = rest.substr(at + 1);
      onwards = !when.empty() && when.back() == '+';
      nth = std::strtoul(when.c_str(), nullptr, 10);
      rest.resize(at);
    }
    bool hit = nth == 0 || count == nth || (onwards && count >= nth);
    if (hit) {
      rv = std::strtoul(rest.c_str(), nullptr, 0);
      return true;
    }
  }
  return false;
}

std::string Hex(const void* data, CK_ULONG len) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  const auto* p = static_cast<const unsigned char*>(data);
  for (CK_ULONG i = 0; p && i < len; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

std::string AttributeOf(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
  for (CK_ULONG i = 0; tmpl && i < count; ++i)
    if (tmpl[i].type == type) return Hex(tmpl[i].pValue, tmpl[i].ulValueLen);
  return "-";
}

std::string TypesOf(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  std::string out;
  char buf[24];
  for (CK_ULONG i = 0; tmpl && i < count; ++i) {
    std::snprintf(buf, sizeof buf, "%s%lX", i ? "," : "", tmpl[i].type);
    out += buf;
  }
  return out;
}

// The text recorded after an entry-point name: the arguments tests look at. PINs are never
// recorded.
struct Describer {
  std::string_view name;

  template <class... A>
  std::string operator()(A... a) const {
    return Describe(std::make_tuple(a...));
  }

  template <class T>
  std::string Describe(const T& t) const {
    char buf[96] = "";
    constexpr std::size_t n = std::tuple_size_v<T>;
    if constexpr (n == 3) {
      if constexpr (std::is_same_v<std::tuple_element_t<1, T>, CK_MECHANISM_PTR>) {
        const CK_MECHANISM* mech = std::get<1>(t);
        std::snprintf(buf, sizeof buf, " mech=0x%lX key=%lu", mech ? mech->mechanism : ~0UL,
                      static_cast<unsigned long>(std::get<2>(t)));
        return buf;
      } else if constexpr (std::is_same_v<std::tuple_element_t<1, T>, CK_SLOT_ID_PTR>) {
        return std::get<1>(t) ? " list" : " count";
      }
    } else if constexpr (n == 5) {
      if constexpr (std::is_same_v<std::tuple_element_t<1, T>, CK_BYTE_PTR> &&
                    std::is_same_v<std::tuple_element_t<4, T>, CK_ULONG_PTR>) {
        if (name == "C_Sign") {
          std::snprintf(buf, sizeof buf, " len=%lu data=", std::get<2>(t));
          return buf + Hex(std::get<1>(t), std::get<2>(t));
        }
      }
    } else if constexpr (n == 4) {
      if constexpr (std::is_same_v<std::tuple_element_t<1, T>, CK_ATTRIBUTE_PTR>) {
        return " types=" + TypesOf(std::get<1>(t), std::get<2>(t)) +
               " id=" + AttributeOf(std::get<1>(t), std::get<2>(t), CKA_ID);
      } else if constexpr (std::is_same_v<std::tuple_element_t<1, T>, CK_USER_TYPE>) {
        if (name == "C_Login") {
          std::snprintf(buf, sizeof buf, " user=%lu%s", std::get<1>(t), std::get<2>(t) == nullptr ? " pin=none" : "");
          return buf;
        }
      } else if constexpr (std::is_same_v<std::tuple_element_t<1, T>, CK_OBJECT_HANDLE_PTR>) {
        std::snprintf(buf, sizeof buf, " max=%lu", std::get<2>(t));
        return buf;
      }
    } else if constexpr (n == 8) {
      if constexpr (std::is_same_v<std::tuple_element_t<2, T>, CK_ATTRIBUTE_PTR>) {
        return " pubId=" + AttributeOf(std::get<2>(t), std::get<3>(t), CKA_ID) +
               " privId=" + AttributeOf(std::get<4>(t), std::get<5>(t), CKA_ID);
      }
    } else if constexpr (n == 1 && std::is_same_v<std::tuple_element_t<0, T>, CK_ULONG>) {
      if (name == "C_CloseAllSessions" || name == "C_Logout") {
        std::snprintf(buf, sizeof buf, " %lu", static_cast<unsigned long>(std::get<0>(t)));
        return buf;
      }
    }
    return {};
  }
};

CK_RV FakeSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count, const char* want) {
  CK_ULONG fake = std::strtoul(want, nullptr, 0);
  if (!count) return CKR_ARGUMENTS_BAD;
  CK_SLOT_ID realSlots[8] = {};
  CK_ULONG realCount = 8;
  CK_RV rv = CKR_GENERAL_ERROR;
  if (fake > 0 && Real().table.C_GetSlotList) rv = Real().table.C_GetSlotList(present, realSlots, &realCount);
  if (rv != CKR_OK) realCount = 0;
  if (!list) {
    *count = fake;
    return CKR_OK;
  }
  if (*count < fake) {
    *count = fake;
    return CKR_BUFFER_TOO_SMALL;
  }
  for (CK_ULONG i = 0; i < fake; ++i) list[i] = i < realCount ? realSlots[i] : 0x7000 + i;
  *count = fake;
  return CKR_OK;
}

// KX_FAULT_ATTRIBUTE_GROW "N": a C_GetAttributeValue that filled buffers reports each value N
// bytes longer than it wrote (a module that overstates what it returned).
struct AttributeGrower {
  std::string_view name;
  template <class... A>
  void operator()(A... a) const {
    using Args = std::tuple<A...>;
    if constexpr (std::is_same_v<Args, std::tuple<CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG>>) {
      const auto growSetting = Control(kx::test::kFaultAttributeGrowVar);
      const char* grow = growSetting ? growSetting->c_str() : nullptr;
      if (name != "C_GetAttributeValue" || !grow || !*grow) return;
      const CK_ULONG extra = std::strtoul(grow, nullptr, 0);
      const Args args(a...);
      CK_ATTRIBUTE_PTR tmpl = std::get<2>(args);
      for (CK_ULONG i = 0; tmpl && i < std::get<3>(args); ++i)
        if (tmpl[i].pValue && tmpl[i].ulValueLen != CK_UNAVAILABLE_INFORMATION) tmpl[i].ulValueLen += extra;
    }
  }
};

// KX_FAULT_PROTECTED_PATH "PIN[,ms]" or "cancel[,ms]": a reader with its own PIN pad. The token
// reports CKF_PROTECTED_AUTHENTICATION_PATH; a C_Login without a PIN waits `ms` (300 unless given),
// as the person types on the pad, then logs in with PIN, or answers CKR_FUNCTION_CANCELED.
std::optional<std::pair<std::string, int>> ProtectedPath() {
  const auto setting = Control(kx::test::kFaultProtectedPathVar);
  if (!setting || setting->empty()) return std::nullopt;
  const auto comma = setting->find(',');
  const int wait = comma == std::string::npos ? 300 : std::atoi(setting->c_str() + comma + 1);
  return std::pair{setting->substr(0, comma), wait};
}

// KX_FAULT_TOKEN_FLAGS "0x20000": C_GetTokenInfo reports these flags too (what a token says
// about its PIN: CKF_USER_PIN_COUNT_LOW, _FINAL_TRY, _LOCKED, ...).
struct TokenFlagsAdder {
  std::string_view name;
  template <class... A>
  void operator()(A... a) const {
    using Args = std::tuple<A...>;
    if constexpr (std::is_same_v<Args, std::tuple<CK_SLOT_ID, CK_TOKEN_INFO_PTR>>) {
      const auto setting = Control(kx::test::kFaultTokenFlagsVar);
      if (name != "C_GetTokenInfo") return;
      CK_TOKEN_INFO_PTR info = std::get<1>(Args(a...));
      if (info == nullptr) return;
      if (setting && !setting->empty()) info->flags |= std::strtoul(setting->c_str(), nullptr, 0);
      if (ProtectedPath()) info->flags |= 0x100;  // CKF_PROTECTED_AUTHENTICATION_PATH
    }
  }
};

struct ProtectedLogin {
  std::string_view name;
  template <class... A>
  std::optional<CK_RV> operator()(A... a) const {
    using Args = std::tuple<A...>;
    if constexpr (std::is_same_v<Args, std::tuple<CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG>>) {
      const Args args(a...);
      const auto pad = ProtectedPath();
      if (name != "C_Login" || !pad || std::get<2>(args) != nullptr) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(pad->second));
      if (pad->first == "cancel") return CKR_FUNCTION_CANCELED;
      auto login = Real().table.C_Login;
      if (login == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
      std::string pin = pad->first;
      return login(std::get<0>(args), std::get<1>(args), reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()),
                   static_cast<CK_ULONG>(pin.size()));
    } else {
      return std::nullopt;
    }
  }
};

// KX_FAULT_SLOTS replaces the slot list of the real module.
struct SlotFaker {
  const char* want;
  template <class... A>
  CK_RV operator()(A... a) const {
    if constexpr (std::is_same_v<std::tuple<A...>, std::tuple<CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR>>)
      return FakeSlotList(a..., want);
    else
      return CKR_GENERAL_ERROR;
  }
};

// ---- Sign actions: a slow signature and a token that is pulled out for a while ---------------------

// KX_FAULT_SIGN_DELAY_MS "N": every C_Sign waits N milliseconds before it is forwarded.
void DelaySign() {
  const auto delaySetting = Control(kx::test::kFaultSignDelayVar);
  const char* delay = delaySetting ? delaySetting->c_str() : nullptr;
  if (!delay || !*delay) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoul(delay, nullptr, 10)));
}

// KX_FAULT_ABSENT "A-B" (or "A+"): the token is out of its reader from the A-th to the B-th
// C_GetSlotList call (or from the A-th on), counted from the first call that sees this value.
// While it is out, the slot list with tokenPresent lists no slot, calls on the token's slot answer
// CKR_TOKEN_NOT_PRESENT and calls on a session answer CKR_DEVICE_REMOVED; when it goes out, the
// real module's sessions are closed (its login ends), as a real token's do.
// "C_Name@N": the token goes out at the N-th call of C_Name (that call already finds it out) and
// stays out while the value holds: a token pulled out in the middle of an action's work.
struct Absence {
  std::mutex mutex;
  std::string value;  // the control the counter belongs to
  unsigned long slotLists = 0;
  unsigned long namedCalls = 0;
  bool out = false;
};

// Whether `value` is the "C_Name@N" form naming `name`, and the call that takes the token out.
bool NamedAbsence(const std::string& value, std::string_view name, unsigned long& nth) {
  const std::size_t at = value.find('@');
  if (value.rfind("C_", 0) != 0 || at == std::string::npos) return false;
  if (std::string_view(value).substr(0, at) != name) return false;
  nth = std::strtoul(value.c_str() + at + 1, nullptr, 10);
  return true;
}
Absence gAbsence;

bool AbsentWithin(const std::string& value, unsigned long call) {
  const unsigned long first = std::strtoul(value.c_str(), nullptr, 10);
  if (value.find('+') != std::string::npos) return call >= first;
  const std::size_t dash = value.find('-');
  const unsigned long last = dash == std::string::npos ? first : std::strtoul(value.c_str() + dash + 1, nullptr, 10);
  return call >= first && call <= last;
}

void CloseRealSessions() {
  RealModule& real = Real();
  if (!real.table.C_GetSlotList || !real.table.C_CloseAllSessions) return;
  CK_SLOT_ID slots[16] = {};
  CK_ULONG count = 16;
  if (real.table.C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) return;
  for (CK_ULONG i = 0; i < count; ++i) real.table.C_CloseAllSessions(slots[i]);
}

template <class... A>
std::optional<CK_RV> AbsentTokenAnswer(std::string_view name, A... a) {
  const auto controlSetting = Control(kx::test::kFaultAbsentVar);
  const char* control = controlSetting ? controlSetting->c_str() : nullptr;
  bool wentOut = false;
  bool out = false;
  {
    std::lock_guard<std::mutex> lock(gAbsence.mutex);
    const std::string value = control ? control : "";
    if (value != gAbsence.value) {
      gAbsence.value = value;
      gAbsence.slotLists = 0;
      gAbsence.namedCalls = 0;
      gAbsence.out = false;
    }
    if (value.empty()) return std::nullopt;
    unsigned long nth = 0;
    if (value.rfind("C_", 0) == 0) {
      if (NamedAbsence(value, name, nth) && ++gAbsence.namedCalls >= nth && !gAbsence.out) {
        wentOut = true;
        gAbsence.out = true;
      }
    } else if (name == "C_GetSlotList") {
      const bool nowOut = AbsentWithin(value, ++gAbsence.slotLists);
      wentOut = nowOut && !gAbsence.out;
      gAbsence.out = nowOut;
    }
    out = gAbsence.out;
  }
  if (wentOut) CloseRealSessions();
  if (!out) return std::nullopt;
  if (name == "C_GetSlotList") {
    if constexpr (std::is_same_v<std::tuple<A...>, std::tuple<CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR>>) {
      const auto [present, list, count] = std::make_tuple(a...);
      (void)list;
      if (!present) return std::nullopt;  // the reader itself is still there
      if (!count) return CKR_ARGUMENTS_BAD;
      *count = 0;
      return CKR_OK;
    }
    return std::nullopt;
  }
  for (std::string_view global : {"C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList", "C_GetSlotInfo",
                                  "C_WaitForSlotEvent", "C_CloseSession", "C_CloseAllSessions"}) {
    if (name == global) return std::nullopt;
  }
  for (std::string_view onSlot :
       {"C_GetTokenInfo", "C_GetMechanismList", "C_GetMechanismInfo", "C_InitToken", "C_OpenSession"}) {
    if (name == onSlot) return CKR_TOKEN_NOT_PRESENT;
  }
  return CKR_DEVICE_REMOVED;
}

// Both controls of this section for one call: the answer of an absent token, if any.
struct SignActionFaults {
  std::string_view name;
  template <class... A>
  std::optional<CK_RV> operator()(A... a) const {
    std::optional<CK_RV> answer = AbsentTokenAnswer(name, a...);
    if (!answer && name == "C_Sign") DelaySign();
    return answer;
  }
};

// ---- A token as slow as a card ---------------------------------------------------------------------

// KX_FAULT_LATENCY "C_Login=40,C_Sign.RSA=150,...,*=1": how long each call takes (FaultModule.h).
// The kind of key each session's signature was started with decides C_Sign's entry.
std::mutex gLatencyMutex;
std::map<CK_SESSION_HANDLE, bool> gEcSignature;  // by session: the last C_SignInit named ECDSA

// The milliseconds of `key` in the table, or nullopt when it has no such entry.
std::optional<unsigned long> LatencyEntry(std::string_view table, std::string_view key) {
  while (!table.empty()) {
    const std::size_t end = table.find(',');
    const std::string_view entry = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view{} : table.substr(end + 1);
    const std::size_t eq = entry.find('=');
    if (eq != std::string_view::npos && entry.substr(0, eq) == key)
      return std::strtoul(std::string(entry.substr(eq + 1)).c_str(), nullptr, 10);
  }
  return std::nullopt;
}

struct Latency {
  std::string_view name;
  template <class... A>
  void operator()(A... a) const {
    const auto setting = Control(kx::test::kFaultLatencyVar);
    if (!setting || setting->empty()) return;
    const std::string_view table = *setting;
    const unsigned long other = LatencyEntry(table, "*").value_or(0);
    unsigned long ms = LatencyEntry(table, name).value_or(other);
    using Args = std::tuple<A...>;
    if constexpr (std::is_same_v<Args, std::tuple<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE>>) {
      if (name == "C_SignInit") {
        const Args args(a...);
        const CK_MECHANISM_PTR mechanism = std::get<1>(args);
        // CKM_ECDSA and CKM_ECDSA_SHA1 .. CKM_ECDSA_SHA512
        const bool ec = mechanism != nullptr && mechanism->mechanism >= 0x1041 && mechanism->mechanism <= 0x1046;
        std::lock_guard<std::mutex> lock(gLatencyMutex);
        gEcSignature[std::get<0>(args)] = ec;
      }
    } else if constexpr (std::is_same_v<
                             Args, std::tuple<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>>) {
      if (name == "C_Sign") {
        bool ec = false;
        {
          std::lock_guard<std::mutex> lock(gLatencyMutex);
          ec = gEcSignature[std::get<0>(Args(a...))];
        }
        ms = LatencyEntry(table, ec ? "C_Sign.EC" : "C_Sign.RSA").value_or(ms);
      }
    } else if constexpr (std::is_same_v<Args,
                                        std::tuple<CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG>>) {
      if (name == "C_GetAttributeValue") {
        const Args args(a...);
        CK_ULONG bytes = 0;
        for (CK_ULONG i = 0; std::get<2>(args) != nullptr && i < std::get<3>(args); ++i) {
          const CK_ATTRIBUTE& attribute = std::get<2>(args)[i];
          if (attribute.type == CKA_VALUE && attribute.pValue != nullptr &&
              attribute.ulValueLen != CK_UNAVAILABLE_INFORMATION)
            bytes += attribute.ulValueLen;
        }
        const unsigned long per100 = LatencyEntry(table, "CKA_VALUE.100B").value_or(0);
        ms = std::max<unsigned long>(ms, (bytes * per100 + 99) / 100);
      }
    }
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};

// ---- Random faults (soak runs) ---------------------------------------------------------------------

// KX_FAULT_RANDOM "rate,seed[,switch]": each forwarded call answers, with probability `rate`, an
// error drawn from kRandomErrors. The draws follow from the seed and the order of the calls only.
// With a switch file the faults are on only while that file exists, so a process that cannot
// change the module's environment (the agent under a soak) can turn them off and on.
constexpr CK_RV kDeviceError = 0x30;
constexpr CK_RV kDeviceMemory = 0x31;
constexpr CK_RV kRandomErrors[] = {CKR_GENERAL_ERROR,  CKR_FUNCTION_FAILED,        kDeviceError,
                                   kDeviceMemory,      CKR_DEVICE_REMOVED,         CKR_TOKEN_NOT_PRESENT,
                                   CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, CKR_HOST_MEMORY};

struct RandomFaults {
  std::mutex mutex;
  std::string value;  // the control the draws belong to
  std::uint64_t state = 0;
  double rate = 0;
  std::string switchFile;
};
RandomFaults gRandom;

std::uint64_t SplitMix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The random answer of this call, if it draws one. C_GetFunctionList is never failed (the module
// must stay loadable).
std::optional<CK_RV> RandomFault(std::string_view name) {
  const auto controlSetting = Control(kx::test::kFaultRandomVar);
  const char* control = controlSetting ? controlSetting->c_str() : nullptr;
  if (!control || !*control || name == "C_GetFunctionList") return std::nullopt;
  std::lock_guard<std::mutex> lock(gRandom.mutex);
  if (gRandom.value != control) {
    gRandom.value = control;
    const std::string text(control);
    const std::size_t comma = text.find(',');
    gRandom.rate = std::strtod(text.c_str(), nullptr);
    gRandom.state = comma == std::string::npos ? 0 : std::strtoull(text.c_str() + comma + 1, nullptr, 0);
    const std::size_t second = comma == std::string::npos ? comma : text.find(',', comma + 1);
    gRandom.switchFile = second == std::string::npos ? std::string() : text.substr(second + 1);
  }
  if (!gRandom.switchFile.empty() && access(gRandom.switchFile.c_str(), F_OK) != 0) return std::nullopt;
  const std::uint64_t draw = SplitMix(gRandom.state);
  if (static_cast<double>(draw >> 11) * 0x1.0p-53 >= gRandom.rate) return std::nullopt;
  return kRandomErrors[SplitMix(gRandom.state) % std::size(kRandomErrors)];
}

// Calls that give something back (a session, a search, the library) are still made when a random
// fault answers them, as a failing module still lets go of what it held; the others are not made.
bool ReleasesResources(std::string_view name) {
  return name == "C_Finalize" || name == "C_CloseSession" || name == "C_CloseAllSessions" ||
         name == "C_FindObjectsFinal" || name == "C_Logout";
}

CK_FUNCTION_LIST gOwnList{};

// KX_FAULT_KILL "N": the process kills itself (SIGKILL, before the call reaches the real module)
// at the N-th call that changes the token's objects, counted from the first call that sees the
// value: a crash or a pulled plug in the middle of a write.
bool ChangesObjects(std::string_view name) {
  return name == "C_CreateObject" || name == "C_CopyObject" || name == "C_DestroyObject" ||
         name == "C_SetAttributeValue" || name == "C_GenerateKeyPair";
}
std::string gKillSetting;
unsigned long gObjectChanges = 0;
void KillAtTheChosenChange(std::string_view name) {
  const auto setting = Control(kx::test::kFaultKillVar).value_or("");
  if (setting != gKillSetting) {
    gKillSetting = setting;
    gObjectChanges = 0;
  }
  if (setting.empty() || !ChangesObjects(name)) return;
  if (++gObjectChanges == std::strtoul(setting.c_str(), nullptr, 10)) {
    Record(std::string(name) + " killed");
    raise(SIGKILL);
  }
}

}  // namespace

#define KX_EXPORT extern "C" __attribute__((visibility("default")))

// Each forwarder: count the call, answer an injected code or forward, record the call.
#define KX_FORWARD(name, params, args)                                     \
  KX_EXPORT CK_RV name params {                                            \
    CK_RV rv = CKR_OK;                                                     \
    bool injected = false;                                                 \
    {                                                                      \
      std::lock_guard<std::mutex> lock(gMutex);                            \
      const auto rulesSetting = Control(kx::test::kFaultRulesVar);         \
      const char* rules = rulesSetting ? rulesSetting->c_str() : nullptr;  \
      if (gCountedRules != (rules ? rules : "")) {                         \
        gCountedRules = rules ? rules : "";                                \
        gCallCounts.clear();                                               \
      }                                                                    \
      unsigned long n = ++gCallCounts[#name];                              \
      injected = Injected(#name, n, rv);                                   \
      KillAtTheChosenChange(#name);                                        \
    }                                                                      \
    std::string line = std::string(#name) + Describer{#name} args;         \
    if (!injected) {                                                       \
      if (const auto faulted = SignActionFaults{#name} args) {             \
        rv = *faulted;                                                     \
        injected = true;                                                   \
      }                                                                    \
    }                                                                      \
    if (!injected) {                                                       \
      if (const auto drawn = RandomFault(#name)) {                         \
        if (ReleasesResources(#name)) {                                    \
          if (auto fn = Real().table.name) fn args;                        \
        }                                                                  \
        rv = *drawn;                                                       \
        injected = true;                                                   \
      }                                                                    \
    }                                                                      \
    if (!injected) {                                                       \
      if (const auto padded = ProtectedLogin{#name} args) {                \
        rv = *padded;                                                      \
        injected = true;                                                   \
      }                                                                    \
    }                                                                      \
    if (!injected) {                                                       \
      const auto slotsSetting = Control(kx::test::kFaultSlotsVar);         \
      const char* slots = slotsSetting ? slotsSetting->c_str() : nullptr;  \
      if (std::string_view(#name) == "C_GetSlotList" && slots && *slots) { \
        rv = SlotFaker{slots} args;                                        \
      } else if (std::string_view(#name) == "C_GetFunctionList") {         \
        rv = OwnFunctionList args;                                         \
      } else {                                                             \
        auto fn = Real().table.name;                                       \
        rv = fn ? fn args : CKR_FUNCTION_NOT_SUPPORTED;                    \
        if (rv == CKR_OK) AttributeGrower{#name} args;                     \
        if (rv == CKR_OK) TokenFlagsAdder{#name} args;                     \
      }                                                                    \
    }                                                                      \
    Latency{#name} args;                                                   \
    char tail[32];                                                         \
    std::snprintf(tail, sizeof tail, " -> 0x%lX", rv);                     \
    Record(line + tail);                                                   \
    return rv;                                                             \
  }

namespace {
template <class... A>
CK_RV OwnFunctionList(A... a);
}  // namespace

#define KX_DECLARE(name, params, args) KX_EXPORT CK_RV name params;
KX_FAULT_FORWARDERS(KX_DECLARE)
#undef KX_DECLARE
KX_FAULT_FORWARDERS(KX_FORWARD)

namespace {
template <class... A>
CK_RV OwnFunctionList(A... a) {
  if constexpr (std::is_same_v<std::tuple<A...>, std::tuple<CK_FUNCTION_LIST_PTR_PTR>>) {
    CK_FUNCTION_LIST_PTR_PTR out = std::get<0>(std::make_tuple(a...));
    if (!out) return CKR_ARGUMENTS_BAD;
    gOwnList.version = {2, 20};
#define KX_OWN(name, params, args) gOwnList.name = &::name;
    KX_FAULT_FORWARDERS(KX_OWN)
#undef KX_OWN
    *out = &gOwnList;
    return CKR_OK;
  } else {
    return CKR_GENERAL_ERROR;
  }
}

// Loading and unloading are recorded too ("load", "unload").
struct LifeRecorder {
  LifeRecorder() { Record("load"); }
  // The real module is left mapped: this destructor also runs inside the exit sequence, where
  // unmapping another library whose finaliser is still due would crash the process.
  ~LifeRecorder() { Record("unload"); }
} gLife;
}  // namespace

#include "token/OrbPKCS11Utility.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/ErrorCodes.h"
#include "base/ServiceLog.h"

namespace {

// Search log labels by class value.
const char* ClassLabel(CK_OBJECT_CLASS objectClass) {
  switch (objectClass) {
    case CKO_DATA:
      return "find data";
    case CKO_CERTIFICATE:
      return "find certificate";
    case CKO_PUBLIC_KEY:
      return "find public key";
    case CKO_PRIVATE_KEY:
      return "find private key";
    default:
      return "";
  }
}

// Attribute pointing at caller bytes the module only reads.
CK_ATTRIBUTE In(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
  return CK_ATTRIBUTE{type, const_cast<void*>(value), length};
}

// 19-byte DER prefix of a SHA-256 DigestInfo.
constexpr unsigned char kSha256DigestInfoPrefix[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr CK_ULONG kSha256Length = 32;
constexpr CK_ULONG kTwcaBlockLength = 256;
constexpr CK_RV kKeySizeRange = 0x62;  // CKR_KEY_SIZE_RANGE

}  // namespace

OrbPKCS11Utility::OrbPKCS11Utility() = default;

// The module, still initialised, is finalised as it goes (kx::p11::Module).
OrbPKCS11Utility::~OrbPKCS11Utility() { release_library(); }

const CK_FUNCTION_LIST& OrbPKCS11Utility::functions() const {
  return mModule ? mModule->functions() : kx::p11::EmptyFunctions();
}

CK_RV OrbPKCS11Utility::Checked(const char* operation, const kx::p11::Result& result) {
  // A failing call may mean the session or the token is gone: the next operation checks again.
  if (result.rv != CKR_OK) mCheckedSteps = false;
  if (result.missing) write_log("[%s] %s is not exported by the module", operation, result.function);
  return result.rv;
}

CK_RV OrbPKCS11Utility::Failed(const char* operation, const kx::p11::Failure& failure, const char* end) {
  const CK_RV rv = Checked(operation, failure.result);
  if (failure.call != 0)
    write_log("[%s] %s(%d) error:0x%lX%s", operation, failure.result.function, failure.call, rv, end);
  else
    write_log("[%s] %s error:0x%lX%s", operation, failure.result.function, rv, end);
  return mLastErrorCode = rv;
}

// One module call of `operation`: the module's answer, or 0x54 (logged) for an entry point it does
// not export or a module that is not there.
#define P11(operation, entry, ...) \
  Checked(operation,               \
          mModule ? KX_P11(*mModule, entry, __VA_ARGS__) : kx::p11::Result{CKR_FUNCTION_NOT_SUPPORTED, #entry, true})

void OrbPKCS11Utility::write_log(const char* format, ...) {
  ClearMessage();
  va_list args;
  va_start(args, format);
  std::vsnprintf(mLastErrorMsg, sizeof mLastErrorMsg, format, args);
  va_end(args);
  kx::WriteSystemLog(kx::kPkcs11LogIdentity, LOG_ERR, "%s", mLastErrorMsg);
}

bool OrbPKCS11Utility::IsGoTrustModule() const {
  const char* slash = std::strrchr(mModulePath.c_str(), '/');
  const char* base = slash ? slash + 1 : mModulePath.c_str();
  return strcasecmp(base, kGoTrustModuleName) == 0;
}

// ---- module loading ---------------------------------------------------------------------------

CK_RV OrbPKCS11Utility::load_library(const char* path, std::size_t length, bool reload) {
  mModulePath.clear();
  if (path) mModulePath.assign(path, std::min({length, std::strlen(path), std::size_t{255}}));
  mLastErrorCode = 0;
  ClearMessage();

  EndSessions("load_library");
  // Object handles name objects of the module as it was: none survives a (re)load.
  ForgetKeyHandles();

  if (mModule && reload) {
    mModule->Finalize();
    mModule.reset();
  } else if (mModule) {
    mModule->Resolve();
    return mLastErrorCode;
  }

  write_log("before call LoadLibraryExA\n");
  // The loader receives the whole path, even when module_path() keeps only 255 characters. An
  // empty path is refused: the loader would hand back the program itself.
  std::string reason;
  mModule = kx::p11::Module::Load(path, RTLD_LAZY | RTLD_GLOBAL, reason);
  write_log("after call LoadLibraryExA\n");

  if (mModule) return mLastErrorCode;
  write_log("[%s] Unable to load dynamic library: %s", "load_library", reason.c_str());
  return mLastErrorCode = kx::kLibraryNotLoaded;
}

CK_RV OrbPKCS11Utility::finalize_token(bool unload) {
  if (!library_loaded()) return 0;
  mLastErrorCode = 0;
  ClearMessage();
  EndSessions("finalize_token");
  mLastErrorCode = Checked("finalize_token", mModule->Finalize());
  write_log("[%s] C_Finalize : %lX", "finalize_token", mLastErrorCode);
  mSession.ForgetHandle();
  ForgetKeyHandles();  // a finalised module forgets every handle it gave out
  if (unload && !IsGoTrustModule()) {
    // Unloading clears the message; the finalise line stays this operation's message, so that a
    // failed finalise is reported with its text (Close answers it).
    const std::string finalizeLine = mLastErrorMsg;
    release_library();
    std::snprintf(mLastErrorMsg, sizeof mLastErrorMsg, "%s", finalizeLine.c_str());
  }
  return mLastErrorCode;
}

void OrbPKCS11Utility::release_library() {
  mModule.reset();
  // Sessions, the login and the key handles go with the module: nothing may later be sent to a
  // module (or a table) that is gone, nor a handle that may name another module's key.
  mSession.Forget();
  ForgetKeyHandles();
  ClearMessage();
  mDataValue.clear();
  mExponent.clear();
  mModulus.clear();
}

// ---- slots, sessions, login --------------------------------------------------------------------

// Reads the list of slots with a token. `count` holds the number the module reported first; the
// whole list is read (never more than the module announced) and at most 256 IDs are kept.
CK_RV OrbPKCS11Utility::ReadSlotList(const char* operation, CK_SLOT_ID* slots, CK_ULONG* count) {
  // Room for the whole list as announced (bounded: a module's count is not trusted blindly). The
  // usual list fits the caller's 256 entries and is read straight into them.
  *count = std::min<CK_ULONG>(*count, 65536);
  CK_ULONG listed = *count;
  if (*count <= kMaxSlots) {
    CK_RV rv = P11(operation, C_GetSlotList, CK_TRUE, slots, &listed);
    if (rv != CKR_OK) return rv;
    *count = std::min(listed, *count);
    return CKR_OK;
  }
  std::vector<CK_SLOT_ID> all(*count);
  CK_RV rv = P11(operation, C_GetSlotList, CK_TRUE, all.data(), &listed);
  if (rv != CKR_OK) return rv;
  listed = std::min({listed, *count, kMaxSlots});
  std::copy_n(all.begin(), listed, slots);
  *count = listed;
  return CKR_OK;
}

CK_RV OrbPKCS11Utility::initialize_token(CK_TOKEN_INFO* info) {
  mLastErrorCode = 0;
  ClearMessage();
  if (!library_loaded()) return NotLoaded();
  if (mSession.handle() != 0 && mTokenType == kTokenTypeTWCA) return 0;
  if (mSession.open() && mCheckedSteps && info == nullptr) return 0;

  CK_RV rv = Checked("initialize_token", mModule->Initialize());
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    write_log("[%s] C_Initialize error:0x%lX", "initialize_token", rv);
    return mLastErrorCode = rv;
  }
  CK_ULONG count = 0;
  rv = P11("initialize_token", C_GetSlotList, CK_TRUE, nullptr, &count);
  if (rv != CKR_OK) {
    write_log("[%s] C_GetSlotList error:0x%lX", "initialize_token", rv);
    return mLastErrorCode = rv;
  }
  if (count == 0) return mLastErrorCode = kx::kTokenNotPresent;
  write_log("[%s] C_GetSlotList Token count is %d", "initialize_token", static_cast<int>(count));

  CK_SLOT_ID slots[kMaxSlots] = {};
  rv = ReadSlotList("initialize_token", slots, &count);
  if (rv != CKR_OK) {
    write_log("[%s] C_GetSlotList error:0x%lX", "initialize_token", rv);
    return mLastErrorCode = rv;
  }
  if (count == 0) {  // the token left meanwhile: no message, as when there was none at all
    ClearMessage();
    return mLastErrorCode = kx::kTokenNotPresent;
  }
  mSession.SetSlot(slots[0]);

  if (info) {
    rv = P11("initialize_token", C_GetTokenInfo, mSession.slot(), info);
    if (rv != CKR_OK) {
      write_log("[%s] C_GetTokenInfo error:0x%lX", "initialize_token", rv);
      return mLastErrorCode = rv;
    }
  }
  if (mSession.open()) {
    CK_SESSION_INFO sessionInfo{};
    if (P11("initialize_token", C_GetSessionInfo, mSession.handle(), &sessionInfo) == CKR_OK) return 0;
    mLastErrorCode = Checked("initialize_token", mSession.CloseAll(*mModule));
    write_log("[%s] C_CloseAllSessions : %lX", "initialize_token", mLastErrorCode);
  }
  rv = Checked("initialize_token", mSession.Open(*mModule, mSession.slot()));
  if (rv != CKR_OK) write_log("[%s] C_OpenSession error:0x%lX", "initialize_token", rv);
  return mLastErrorCode = rv;
}

CK_RV OrbPKCS11Utility::begin_checked_steps(bool* userLoggedIn) {
  mCheckedSteps = false;
  if (userLoggedIn != nullptr) *userLoggedIn = false;
  mLastErrorCode = 0;
  ClearMessage();
  if (!library_loaded()) return NotLoaded();
  CK_SESSION_INFO sessionInfo{};
  if (mSession.open() && P11("begin_checked_steps", C_GetSessionInfo, mSession.handle(), &sessionInfo) == CKR_OK) {
    if (userLoggedIn != nullptr)
      *userLoggedIn = mSession.loggedIn() &&
                      (sessionInfo.state == CKS_RO_USER_FUNCTIONS || sessionInfo.state == CKS_RW_USER_FUNCTIONS);
  } else if (const CK_RV rv = initialize_token(nullptr); rv != CKR_OK) {
    return rv;
  }
  mCheckedSteps = true;
  return mLastErrorCode = CKR_OK;
}

CK_RV OrbPKCS11Utility::initialize_token_ex() {
  mLastErrorCode = 0;
  ClearMessage();
  if (!library_loaded()) return NotLoaded();
  if (mSession.handle() != 0 && mTokenType == kTokenTypeTWCA) return 0;
  mLastErrorCode = Checked("initialize_token_ex", mModule->Initialize());
  if (mLastErrorCode != CKR_OK && mLastErrorCode != CKR_CRYPTOKI_ALREADY_INITIALIZED)
    write_log("[%s] C_Initialize error:0x%lX", "initialize_token_ex", mLastErrorCode);
  return mLastErrorCode;
}

CK_RV OrbPKCS11Utility::get_slot_info(CK_ULONG* count, CK_SLOT_ID* slots) {
  mLastErrorCode = 0;
  ClearMessage();
  if (!library_loaded()) return NotLoaded();
  CK_ULONG found = 0;
  CK_RV rv = P11("get_slot_info", C_GetSlotList, CK_TRUE, nullptr, &found);
  if (rv != CKR_OK) {
    write_log("[%s] C_GetSlotList error:0x%lX", "get_slot_info", rv);
    return mLastErrorCode = rv;
  }
  if (!count) return mLastErrorCode = kx::kTokenNotPresent;
  write_log("[%s] C_GetSlotList Token count is %d", "get_slot_info", static_cast<int>(found));
  CK_SLOT_ID list[kMaxSlots] = {};
  if (found > 0) {
    rv = ReadSlotList("get_slot_info", list, &found);
    if (rv != CKR_OK) {
      write_log("[%s] C_GetSlotList error:0x%lX", "get_slot_info", rv);
      return mLastErrorCode = rv;
    }
  }
  *count = found;
  if (slots) std::copy_n(list, found, slots);
  return 0;
}

CK_RV OrbPKCS11Utility::get_token_info(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
  mLastErrorCode = 0;
  ClearMessage();
  if (!library_loaded()) return NotLoaded();
  if (!info) return mLastErrorCode = CKR_ARGUMENTS_BAD;
  mLastErrorCode = P11("get_token_info", C_GetTokenInfo, slot, info);
  if (mLastErrorCode != CKR_OK) write_log("[%s] C_GetTokenInfo error:0x%lX", "get_token_info", mLastErrorCode);
  return mLastErrorCode;
}

CK_RV OrbPKCS11Utility::open_session(CK_SLOT_ID slot) {
  if (!library_loaded()) return NotLoaded();
  mLastErrorCode = Checked("open_session", mSession.Open(*mModule, slot));
  if (mLastErrorCode != CKR_OK) write_log("[%s] C_OpenSession error:0x%lX", "open_session", mLastErrorCode);
  return mLastErrorCode;
}

void OrbPKCS11Utility::EndSessions(const char* operation) {
  if (!mModule) {
    mSession.Forget();
    return;
  }
  if (mSession.loggedIn()) {
    mLastErrorCode = Checked(operation, mSession.Logout(*mModule));
    write_log("[%s] C_Logout : %lX", operation, mLastErrorCode);
  }
  if (mSession.slot() != kNoSlot) {
    mLastErrorCode = Checked(operation, mSession.CloseAll(*mModule));
    mSession.SetSlot(kNoSlot);
    write_log("[%s] C_CloseAllSessions : %lX", operation, mLastErrorCode);
  }
  mSession.ForgetHandle();
}

CK_RV OrbPKCS11Utility::close_session() {
  mLastErrorCode = 0;
  ClearMessage();
  EndSessions("close_session");
  return mLastErrorCode;
}

CK_RV OrbPKCS11Utility::Login(const char* operation, const unsigned char* pin, CK_ULONG length) {
  if (mSession.loggedIn()) Checked(operation, mSession.Logout(*mModule));
  mLastErrorCode = Checked(operation, mSession.Login(*mModule, pin, length));
  if (mSession.loggedIn()) return mLastErrorCode;
  write_log("[%s] C_Login error:0x%lX", operation, mLastErrorCode);
  return mLastErrorCode;
}

CK_RV OrbPKCS11Utility::login_token(const unsigned char* pin, CK_ULONG length) {
  mLastErrorCode = library_loaded() ? CK_RV{0} : CK_RV{kx::kLibraryNotLoaded};
  if (CK_RV rv = initialize_token(nullptr); rv != CKR_OK) return rv;
  return Login("login_token", pin, length);
}

void OrbPKCS11Utility::logout_token() {
  if (!mSession.loggedIn()) return;
  mSession.SetLoggedIn(false);
  if (!mModule || !mSession.open()) return;
  const CK_RV lastCode = mLastErrorCode;
  const std::string lastMessage = mLastErrorMsg;
  const CK_RV rv = Checked("logout_token", mSession.Logout(*mModule));
  write_log("[%s] C_Logout : %lX", "logout_token", rv);
  mLastErrorCode = lastCode;
  std::snprintf(mLastErrorMsg, sizeof mLastErrorMsg, "%s", lastMessage.c_str());
}

CK_RV OrbPKCS11Utility::login_token_ex(const unsigned char* pin, CK_ULONG length) {
  if (!library_loaded()) return NotLoaded();
  return Login("login_token_ex", pin, length);
}

CK_RV OrbPKCS11Utility::get_mechanism_info(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) {
  mLastErrorCode = 0;
  ClearMessage();
  if (!library_loaded()) return NotLoaded();
  if (!info) return mLastErrorCode = CKR_ARGUMENTS_BAD;
  if (CK_RV rv = initialize_token(nullptr); rv != CKR_OK) return rv;
  mLastErrorCode = P11("get_mechanism_info", C_GetMechanismInfo, mSession.slot(), mechanism, info);
  if (mLastErrorCode != CKR_OK) write_log("[%s] C_GetMechanismInfo error:0x%lX", "get_mechanism_info", mLastErrorCode);
  return mLastErrorCode;
}

CK_RV OrbPKCS11Utility::change_token_pin(const unsigned char* oldPin, CK_ULONG oldLength, const unsigned char* newPin,
                                         CK_ULONG newLength) {
  mLastErrorCode = 0;
  if (!library_loaded()) return NotLoaded();
  if (CK_RV rv = initialize_token(nullptr); rv != CKR_OK) return rv;
  P11("change_token_pin", C_Logout, mSession.handle());

  kx::p11::PinCopy oldBuffer(oldPin, oldLength);
  kx::p11::PinCopy newBuffer(newPin, newLength);
  if (mTokenType == kTokenTypeTWCA) {
    mLastErrorCode = P11("change_token_pin", C_Login, mSession.handle(), CKU_USER, oldBuffer.data(), oldBuffer.size());
    if (mLastErrorCode == CKR_OK || mLastErrorCode == CKR_USER_ALREADY_LOGGED_IN)
      mSession.SetLoggedIn(true);
    else
      write_log("[%s] C_Login error:0x%lX", "change_token_pin", mLastErrorCode);
  }
  mLastErrorCode = P11("change_token_pin", C_SetPIN, mSession.handle(), oldBuffer.data(), oldBuffer.size(),
                       newBuffer.data(), newBuffer.size());
  if (mLastErrorCode == CKR_OK && mTokenType != kTokenTypeTWCA) {
    // Without a login, a module may answer success to a wrong old PIN and change nothing (the TPM
    // 2.0 module does): the new PIN must now open the token, else the change did not happen.
    const CK_RV check =
        P11("change_token_pin", C_Login, mSession.handle(), CKU_USER, newBuffer.data(), newBuffer.size());
    if (check == CKR_PIN_INCORRECT) {
      write_log("[%s] C_SetPIN answered success but the new PIN does not open the token", "change_token_pin");
      return mLastErrorCode = CKR_PIN_INCORRECT;
    }
    if (check == CKR_OK) P11("change_token_pin", C_Logout, mSession.handle());
  }
  if (mLastErrorCode == CKR_OK) return 0;
  if (mLastErrorCode > CKR_VENDOR_DEFINED && IsGoTrustModule()) {
    write_log("Call C_SetPIN failed with GoTrust token\n");
    mLastErrorCode &= 0xFF;
  }
  write_log("[%s] C_SetPIN error:0x%lX", "change_token_pin", mLastErrorCode);
  return mLastErrorCode;
}

// ---- object search and attributes ---------------------------------------------------------------

// One find operation: init with the template, one C_FindObjects of `capacity`, final.
CK_RV OrbPKCS11Utility::FindObjects(CK_OBJECT_CLASS objectClass, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                    CK_OBJECT_HANDLE* handles, CK_ULONG capacity, CK_ULONG* found) {
  const char* label = ClassLabel(objectClass);
  *found = 0;
  std::vector<CK_OBJECT_HANDLE> list;
  const kx::p11::Failure failure = kx::p11::FindObjects(*mModule, mSession.handle(), {tmpl, count}, list, capacity);
  if (!failure.result.ok()) return Failed(label, failure, ".");
  *found = static_cast<CK_ULONG>(list.size());
  std::copy(list.begin(), list.end(), handles);
  if (*found == 0) {
    mLastErrorCode = kx::kObjectNotFound;
    write_log("[%s] Find Objects error:0x%lX.", label, mLastErrorCode);
    return mLastErrorCode;
  }
  return mLastErrorCode = CKR_OK;
}

CK_RV OrbPKCS11Utility::find_all_object_by_class(CK_OBJECT_CLASS objectClass, CK_OBJECT_HANDLE* handles,
                                                 CK_ULONG* count) {
  mLastErrorCode = 0;
  if (!count || *count == 0 || !handles) {
    mLastErrorCode = CKR_BUFFER_TOO_SMALL;
    write_log("[%s] find_all_object_by_class error:0x%lX.", ClassLabel(objectClass), mLastErrorCode);
    return mLastErrorCode;
  }
  const CK_ULONG capacity = *count;
  if (!library_loaded()) return NotLoaded();
  if (CK_RV rv = initialize_token(nullptr); rv != CKR_OK) return rv;

  CK_ATTRIBUTE tmpl[] = {In(CKA_CLASS, &objectClass, sizeof objectClass)};
  std::vector<CK_OBJECT_HANDLE> found(capacity);
  CK_ULONG number = 0;
  CK_RV rv = FindObjects(objectClass, tmpl, 1, found.data(), capacity, &number);
  *count = number;
  if (rv != CKR_OK) return rv;
  std::copy_n(found.begin(), number, handles);
  return 0;
}

CK_RV OrbPKCS11Utility::find_object_by_label(CK_OBJECT_CLASS objectClass, const unsigned char* label, CK_ULONG length,
                                             CK_OBJECT_HANDLE* handle, CK_ULONG* found) {
  mLastErrorCode = 0;
  if (!library_loaded()) return NotLoaded();
  if (CK_RV rv = initialize_token(nullptr); rv != CKR_OK) return rv;

  CK_ATTRIBUTE tmpl[] = {In(CKA_CLASS, &objectClass, sizeof objectClass), In(CKA_LABEL, label, label ? length : 0)};
  CK_OBJECT_HANDLE handles[8] = {};
  CK_ULONG number = 0;
  CK_RV rv = FindObjects(objectClass, tmpl, 2, handles, 8, &number);
  if (found) *found = number;
  if (rv != CKR_OK) return rv;
  if (handle) *handle = handles[0];
  return 0;
}

CK_RV OrbPKCS11Utility::ListObjects(const char* operation, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                    std::vector<CK_OBJECT_HANDLE>& handles) {
  const kx::p11::Failure failure = kx::p11::FindObjects(*mModule, mSession.handle(), {tmpl, count}, handles);
  if (!failure.result.ok()) return Failed(operation, failure, ".");
  return mLastErrorCode = CKR_OK;
}

CK_RV OrbPKCS11Utility::find_all_objects_by_label(CK_OBJECT_CLASS objectClass, const unsigned char* label,
                                                  CK_ULONG length, std::vector<CK_OBJECT_HANDLE>& handles) {
  handles.clear();
  mLastErrorCode = 0;
  if (!library_loaded()) return NotLoaded();
  if (CK_RV rv = initialize_token(nullptr); rv != CKR_OK) return rv;
  CK_ATTRIBUTE tmpl[] = {In(CKA_CLASS, &objectClass, sizeof objectClass), In(CKA_LABEL, label, label ? length : 0)};
  return ListObjects("find_all_objects_by_label", tmpl, 2, handles);
}

CK_RV OrbPKCS11Utility::find_private_key_by_id(const std::vector<unsigned char>& id, CK_KEY_TYPE keyType,
                                               CK_OBJECT_HANDLE& key) {
  key = 0;
  mLastErrorCode = 0;
  if (!library_loaded()) return NotLoaded();
  if (CK_RV rv = initialize_token(nullptr); rv != CKR_OK) return rv;
  if (mFoundKey.handle != 0 && mFoundKey.session == mSession.handle() && mFoundKey.type == keyType &&
      mFoundKey.id == id) {
    CK_OBJECT_CLASS objectClass = ~CK_OBJECT_CLASS{0};
    CK_KEY_TYPE type = ~CK_KEY_TYPE{0};
    std::vector<unsigned char> readId(id.size() + 1, 0);  // one byte more: a longer ID shows as longer
    CK_ATTRIBUTE read[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                           {CKA_KEY_TYPE, &type, sizeof type},
                           {CKA_ID, readId.data(), static_cast<CK_ULONG>(readId.size())}};
    if (P11("find_private_key_by_id", C_GetAttributeValue, mSession.handle(), mFoundKey.handle, read, 3) == CKR_OK &&
        objectClass == CKO_PRIVATE_KEY && type == keyType && read[2].ulValueLen == id.size() &&
        std::equal(id.begin(), id.end(), readId.begin())) {
      key = mFoundKey.handle;
      return mLastErrorCode = CKR_OK;
    }
    mFoundKey = {};
    // The read may have failed because the session went: check it again before the search.
    if (CK_RV rv = initialize_token(nullptr); rv != CKR_OK) return rv;
  }
  CK_OBJECT_CLASS objectClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE tmpl[] = {In(CKA_CLASS, &objectClass, sizeof objectClass), In(CKA_KEY_TYPE, &keyType, sizeof keyType),
                         In(CKA_ID, id.data(), static_cast<CK_ULONG>(id.size()))};
  std::vector<CK_OBJECT_HANDLE> handles;
  const kx::p11::Failure failure = kx::p11::FindObjects(*mModule, mSession.handle(), tmpl, handles, 1);
  if (!failure.result.ok()) return Failed("find_private_key_by_id", failure, ".");
  if (handles.empty()) return mLastErrorCode = kx::kObjectNotFound;
  key = handles.front();
  mFoundKey = {mSession.handle(), keyType, id, key};
  return mLastErrorCode = CKR_OK;
}

CK_RV OrbPKCS11Utility::find_certificates_by_serial_number(const std::vector<unsigned char>& serialDer,
                                                           CK_ULONG capacity, std::vector<CK_OBJECT_HANDLE>& handles) {
  handles.clear();
  mLastErrorCode = 0;
  if (!library_loaded()) return NotLoaded();
  if (CK_RV rv = initialize_token(nullptr); rv != CKR_OK) return rv;
  CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE tmpl[] = {In(CKA_CLASS, &objectClass, sizeof objectClass),
                         In(CKA_SERIAL_NUMBER, serialDer.data(), static_cast<CK_ULONG>(serialDer.size()))};
  const kx::p11::Failure failure = kx::p11::FindObjects(*mModule, mSession.handle(), tmpl, handles, capacity);
  if (!failure.result.ok()) return Failed(ClassLabel(CKO_CERTIFICATE), failure, ".");
  return mLastErrorCode = CKR_OK;
}

CK_RV OrbPKCS11Utility::find_all_objects_by_id(const unsigned char* id, CK_ULONG length,
                                               std::vector<CK_OBJECT_HANDLE>& handles) {
  handles.clear();
  mLastErrorCode = 0;
  if (!library_loaded()) return NotLoaded();
  if (CK_RV rv = initialize_token(nullptr); rv != CKR_OK) return rv;
  CK_ATTRIBUTE tmpl[] = {In(CKA_ID, id, id ? length : 0)};
  return ListObjects("find_all_objects_by_id", tmpl, 1, handles);
}

CK_RV OrbPKCS11Utility::find_data_object_by_label(const unsigned char* label, CK_ULONG length, CK_OBJECT_HANDLE* handle,
                                                  CK_ULONG* found) {
  return find_object_by_label(CKO_DATA, label, length, handle, found);
}
CK_RV OrbPKCS11Utility::find_certificate_by_label(const unsigned char* label, CK_ULONG length, CK_OBJECT_HANDLE* handle,
                                                  CK_ULONG* found) {
  return find_object_by_label(CKO_CERTIFICATE, label, length, handle, found);
}
CK_RV OrbPKCS11Utility::find_public_key_by_label(const unsigned char* label, CK_ULONG length, CK_OBJECT_HANDLE* handle,
                                                 CK_ULONG* found) {
  return find_object_by_label(CKO_PUBLIC_KEY, label, length, handle, found);
}
CK_RV OrbPKCS11Utility::find_private_key_by_label(const unsigned char* label, CK_ULONG length, CK_OBJECT_HANDLE* handle,
                                                  CK_ULONG* found) {
  return find_object_by_label(CKO_PRIVATE_KEY, label, length, handle, found);
}

// The two-call read: learn the lengths, allocate one zeroed buffer per attribute, read.
CK_RV OrbPKCS11Utility::ReadAttributes(const char* operation, CK_OBJECT_HANDLE handle,
                                       std::span<const CK_ATTRIBUTE_TYPE> types,
                                       std::span<std::vector<unsigned char>* const> buffers) {
  for (std::vector<unsigned char>* buffer : buffers) buffer->clear();
  std::vector<std::vector<unsigned char>> values;
  const kx::p11::Failure failure = kx::p11::ReadAttributes(*mModule, mSession.handle(), handle, types, values);
  if (!failure.result.ok()) return Failed(operation, failure, "");
  for (std::size_t i = 0; i < buffers.size(); ++i) *buffers[i] = std::move(values[i]);
  return mLastErrorCode = CKR_OK;
}

CK_RV OrbPKCS11Utility::get_object_value_by_handle(CK_OBJECT_HANDLE handle, unsigned char** value, CK_ULONG* length) {
  mLastErrorCode = 0;
  if (!library_loaded()) return NotLoaded();
  if (CK_RV rv = initialize_token(nullptr); rv != CKR_OK) return rv;
  static constexpr CK_ATTRIBUTE_TYPE types[] = {CKA_VALUE};
  std::vector<unsigned char>* const buffers[] = {&mDataValue};
  CK_RV rv = ReadAttributes("get_object_value_by_handle", handle, types, buffers);
  if (rv != CKR_OK) return rv;
  if (value) *value = mDataValue.data();
  if (length) *length = static_cast<CK_ULONG>(mDataValue.size());
  return 0;
}

CK_RV OrbPKCS11Utility::get_attributes_by_handle(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* attributes, CK_ULONG count) {
  mLastErrorCode = 0;
  ClearMessage();
  if (!library_loaded()) return NotLoaded();
  if (CK_RV rv = initialize_token(nullptr); rv != CKR_OK) return rv;
  mLastErrorCode = P11("get_attributes_by_handle", C_GetAttributeValue, mSession.handle(), handle, attributes, count);
  if (mLastErrorCode != CKR_OK)
    write_log("[%s] C_GetAttributeValue error:0x%lX", "get_attributes_by_handle", mLastErrorCode);
  return mLastErrorCode;
}

CK_RV OrbPKCS11Utility::set_attributes_by_handle(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* attributes, CK_ULONG count) {
  mLastErrorCode = 0;
  ClearMessage();
  if (!library_loaded()) return NotLoaded();
  if (CK_RV rv = initialize_token(nullptr); rv != CKR_OK) return rv;
  mLastErrorCode = P11("set_attributes_by_handle", C_SetAttributeValue, mSession.handle(), handle, attributes, count);
  if (mLastErrorCode != CKR_OK)
    write_log("[%s] C_SetAttributeValue error:0x%lX", "set_attributes_by_handle", mLastErrorCode);
  return mLastErrorCode;
}

CK_RV OrbPKCS11Utility::get_public_key_value_by_handle(CK_OBJECT_HANDLE handle, unsigned char** exponent,
                                                       CK_ULONG* exponentLength, unsigned char** modulus,
                                                       CK_ULONG* modulusLength) {
  mLastErrorCode = 0;
  if (!library_loaded()) return NotLoaded();
  if (CK_RV rv = initialize_token(nullptr); rv != CKR_OK) return rv;
  static constexpr CK_ATTRIBUTE_TYPE types[] = {CKA_PUBLIC_EXPONENT, CKA_MODULUS};
  std::vector<unsigned char>* const buffers[] = {&mExponent, &mModulus};
  CK_RV rv = ReadAttributes("get_public_key_value_by_handle", handle, types, buffers);
  if (rv != CKR_OK) return rv;
  if (exponent) *exponent = mExponent.data();
  if (exponentLength) *exponentLength = static_cast<CK_ULONG>(mExponent.size());
  if (modulus) *modulus = mModulus.data();
  if (modulusLength) *modulusLength = static_cast<CK_ULONG>(mModulus.size());
  return 0;
}

CK_RV OrbPKCS11Utility::get_private_key_modulus_by_handle(CK_OBJECT_HANDLE handle, unsigned char** modulus,
                                                          CK_ULONG* length) {
  mLastErrorCode = 0;
  if (!library_loaded()) return NotLoaded();
  if (CK_RV rv = initialize_token(nullptr); rv != CKR_OK) return rv;
  static constexpr CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS};
  std::vector<unsigned char>* const buffers[] = {&mModulus};
  CK_RV rv = ReadAttributes("get_private_key_modulus_by_handle", handle, types, buffers);
  if (rv != CKR_OK) return rv;
  if (modulus) *modulus = mModulus.data();
  if (length) *length = static_cast<CK_ULONG>(mModulus.size());
  return 0;
}

CK_RV OrbPKCS11Utility::get_private_handle_by_key_modulus(CK_OBJECT_HANDLE* handle, const unsigned char* modulus,
                                                          CK_ULONG length) {
  mLastErrorCode = 0;
  ClearMessage();
  if (handle) *handle = 0;
  if (!library_loaded()) return NotLoaded();
  if (CK_RV rv = initialize_token(nullptr); rv != CKR_OK) return rv;

  CK_OBJECT_HANDLE keys[25] = {};
  CK_ULONG count = 25;
  if (CK_RV rv = find_all_object_by_class(CKO_PRIVATE_KEY, keys, &count); rv != CKR_OK) return rv;
  for (CK_ULONG i = 0; i < count; ++i) {
    unsigned char* keyModulus = nullptr;
    CK_ULONG keyLength = 0;
    if (CK_RV rv = get_private_key_modulus_by_handle(keys[i], &keyModulus, &keyLength); rv != CKR_OK) return rv;
    if (keyLength == length && modulus && std::memcmp(keyModulus, modulus, length) == 0) {
      if (handle) *handle = keys[i];
      return 0;
    }
  }
  mLastErrorCode = kx::kObjectNotFound;
  std::snprintf(mLastErrorMsg, sizeof mLastErrorMsg, "[%s] Can't find prikey with indicated modulus in token.",
                "get_private_handle_by_key_modulus");
  return mLastErrorCode;
}

// ---- signing and object creation ---------------------------------------------------------------

CK_RV OrbPKCS11Utility::Sign(const char* operation, CK_MECHANISM mechanism, CK_OBJECT_HANDLE key,
                             const unsigned char* data, CK_ULONG length, unsigned char* signature,
                             CK_ULONG* signatureLength) {
  mLastErrorCode = P11(operation, C_SignInit, mSession.handle(), &mechanism, key);
  if (mLastErrorCode != CKR_OK) {
    write_log("[%s] C_SignInit error:0x%lX", operation, mLastErrorCode);
    return mLastErrorCode;
  }
  mLastErrorCode =
      P11(operation, C_Sign, mSession.handle(), const_cast<CK_BYTE_PTR>(data), length, signature, signatureLength);
  if (mLastErrorCode != CKR_OK) write_log("[%s] C_Sign error:0x%lX", operation, mLastErrorCode);
  return mLastErrorCode;
}

CK_RV OrbPKCS11Utility::sign_pkcs_by_private_key(CK_OBJECT_HANDLE key, const unsigned char* data, CK_ULONG length,
                                                 unsigned char* signature, CK_ULONG* signatureLength) {
  mLastErrorCode = 0;
  if (!library_loaded()) return NotLoaded();
  if (CK_RV rv = initialize_token(nullptr); rv != CKR_OK) return rv;
  return Sign("sign_pkcs_by_private_key", {CKM_RSA_PKCS, nullptr, 0}, key, data, length, signature, signatureLength);
}

CK_RV OrbPKCS11Utility::sign_digest_ecdsa(CK_OBJECT_HANDLE key, const unsigned char* digest, CK_ULONG length,
                                          unsigned char* signature, CK_ULONG* signatureLength) {
  mLastErrorCode = 0;
  ClearMessage();
  if (!library_loaded()) return NotLoaded();
  if (CK_RV rv = initialize_token(nullptr); rv != CKR_OK) return rv;
  return Sign("sign_digest_ecdsa", {CKM_ECDSA, nullptr, 0}, key, digest, length, signature, signatureLength);
}

CK_RV OrbPKCS11Utility::sign_digest_rsa_pss(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE hash, const unsigned char* digest,
                                            CK_ULONG length, unsigned char* signature, CK_ULONG* signatureLength) {
  mLastErrorCode = 0;
  ClearMessage();
  if (!library_loaded()) return NotLoaded();
  if (CK_RV rv = initialize_token(nullptr); rv != CKR_OK) return rv;
  const CK_ULONG mgf = hash == CKM_SHA512 ? CKG_MGF1_SHA512 : hash == CKM_SHA384 ? CKG_MGF1_SHA384 : CKG_MGF1_SHA256;
  CK_RSA_PKCS_PSS_PARAMS params{hash, mgf, length};
  return Sign("sign_digest_rsa_pss", {CKM_RSA_PKCS_PSS, &params, sizeof(params)}, key, digest, length, signature,
              signatureLength);
}

CK_RV OrbPKCS11Utility::sign_pkcs7_by_private_key(CK_OBJECT_HANDLE key, const unsigned char* certificate,
                                                  CK_ULONG certificateLength, const char* digestName,
                                                  const unsigned char* data, CK_ULONG length, unsigned char* signature,
                                                  CK_ULONG* signatureLength) {
  mLastErrorCode = 0;
  ClearMessage();
  if (mTokenType == kTokenTypeTWCA)
    return sign_pkcs7_by_private_key_TWCA(key, certificate, certificateLength, digestName, data, length, signature,
                                          signatureLength);
  if (!library_loaded()) return NotLoaded();
  if (CK_RV rv = initialize_token(nullptr); rv != CKR_OK) return rv;
  return Sign("sign_pkcs7_by_private_key", {CKM_SHA256_RSA_PKCS, nullptr, 0}, key, data, length, signature,
              signatureLength);
}

// Length in bytes of the key's modulus (without leading zero bytes), or 0 when it cannot be read.
// Reads into a buffer of its own: the record's modulus buffer may be held by the caller.
CK_ULONG OrbPKCS11Utility::ModulusBytesOf(CK_OBJECT_HANDLE key) {
  static constexpr CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS};
  std::vector<std::vector<unsigned char>> values;
  if (!mModule || !kx::p11::ReadAttributes(*mModule, mSession.handle(), key, types, values).result.ok()) return 0;
  const std::vector<unsigned char>& modulus = values[0];
  if (modulus.empty() || modulus.size() > 4096) return 0;
  const auto first = std::find_if(modulus.begin(), modulus.end(), [](unsigned char b) { return b != 0; });
  return static_cast<CK_ULONG>(modulus.end() - first);
}

CK_RV OrbPKCS11Utility::sign_pkcs7_by_private_key_TWCA(CK_OBJECT_HANDLE key, const unsigned char* /*certificate*/,
                                                       CK_ULONG /*certificateLength*/, const char* /*digestName*/,
                                                       const unsigned char* data, CK_ULONG length,
                                                       unsigned char* signature, CK_ULONG* signatureLength) {
  mLastErrorCode = 0;
  ClearMessage();
  if (!library_loaded()) return NotLoaded();
  if (CK_RV rv = initialize_token(nullptr); rv != CKR_OK) return rv;

  unsigned char digest[kSha256Length] = {};
  std::size_t digestLength = 0;
  if (EVP_Q_digest(nullptr, "SHA256", nullptr, data, data ? length : 0, digest, &digestLength) != 1) {
    write_log("[%s] SHA-256 of the data failed", "sign_pkcs7_by_private_key_TWCA");
    return mLastErrorCode = CKR_FUNCTION_FAILED;
  }

  // EMSA-PKCS1-v1_5 block as long as the key's modulus (256 bytes for RSA-2048, also when the
  // modulus cannot be read).
  CK_ULONG blockLength = ModulusBytesOf(key);
  if (blockLength == 0) blockLength = kTwcaBlockLength;
  const CK_ULONG tLength = sizeof kSha256DigestInfoPrefix + kSha256Length;
  if (blockLength < tLength + 11) {
    mLastErrorCode = kKeySizeRange;
    write_log("[%s] C_SignInit error:0x%lX", "sign_pkcs7_by_private_key_TWCA", mLastErrorCode);
    return mLastErrorCode;
  }
  std::vector<unsigned char> block(blockLength, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[blockLength - tLength - 1] = 0x00;
  std::memcpy(&block[blockLength - tLength], kSha256DigestInfoPrefix, sizeof kSha256DigestInfoPrefix);
  std::memcpy(&block[blockLength - kSha256Length], digest, kSha256Length);

  return Sign("sign_pkcs7_by_private_key_TWCA", {CKM_RSA_X_509, nullptr, 0}, key, block.data(), blockLength, signature,
              signatureLength);
}

CK_RV OrbPKCS11Utility::CreateObject(const char* operation, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                     CK_OBJECT_HANDLE* created) {
  CK_OBJECT_HANDLE handle = 0;
  mLastErrorCode = P11(operation, C_CreateObject, mSession.handle(), tmpl, count, &handle);
  if (mLastErrorCode != CKR_OK) write_log("[%s] C_CreateObject error:0x%lX", operation, mLastErrorCode);
  if (created != nullptr) *created = mLastErrorCode == CKR_OK ? handle : 0;
  return mLastErrorCode;
}

CK_RV OrbPKCS11Utility::create_data_object(const unsigned char* label, CK_ULONG labelLength, const unsigned char* value,
                                           CK_ULONG valueLength, const unsigned char* application,
                                           CK_ULONG applicationLength, CK_OBJECT_HANDLE* created) {
  mLastErrorCode = 0;
  if (!library_loaded()) return NotLoaded();
  if (CK_RV rv = initialize_token(nullptr); rv != CKR_OK) return rv;
  CK_BBOOL yes = CK_TRUE;
  CK_OBJECT_CLASS objectClass = CKO_DATA;
  CK_ATTRIBUTE tmpl[] = {In(CKA_TOKEN, &yes, 1), In(CKA_CLASS, &objectClass, sizeof objectClass),
                         In(CKA_LABEL, label, labelLength), In(CKA_VALUE, value, valueLength),
                         In(CKA_APPLICATION, application, applicationLength)};
  return CreateObject("create_data_object", tmpl, 5, created);
}

void OrbPKCS11Utility::UsePairIdOfTheFamily(const unsigned char*& id, CK_ULONG& idLength) const {
  static constexpr unsigned char kTwcaId[] = {0x01};
  if (mTokenType != kTokenTypeTWCA) return;
  id = kTwcaId;
  idLength = sizeof kTwcaId;
}

CK_RV OrbPKCS11Utility::GenerateKeyPair(const char* operation, CK_MECHANISM_TYPE mechanism,
                                        std::span<CK_ATTRIBUTE> publicTemplate, std::span<CK_ATTRIBUTE> privateTemplate,
                                        const unsigned char* id, CK_ULONG idLength) {
  CK_MECHANISM mech{mechanism, nullptr, 0};
  CK_OBJECT_HANDLE publicKey = 0;
  CK_OBJECT_HANDLE privateKey = 0;
  mLastErrorCode = P11(operation, C_GenerateKeyPair, mSession.handle(), &mech, publicTemplate.data(),
                       static_cast<CK_ULONG>(publicTemplate.size()), privateTemplate.data(),
                       static_cast<CK_ULONG>(privateTemplate.size()), &publicKey, &privateKey);
  if (mLastErrorCode != CKR_OK) {
    write_log("[%s] C_GenerateKeyPair error:0x%lX", operation, mLastErrorCode);
    return mLastErrorCode;
  }
  m_public_key_handle = publicKey;
  m_private_key_handle = privateKey;
  mLastKeyPairId.assign(id, id + idLength);
  return 0;
}

CK_RV OrbPKCS11Utility::create_rsa_keypair(const unsigned char* publicLabel, CK_ULONG publicLabelLength,
                                           const unsigned char* privateLabel, CK_ULONG privateLabelLength,
                                           const unsigned char* id, CK_ULONG idLength, CK_ULONG bits) {
  mLastErrorCode = 0;
  ClearMessage();
  static constexpr unsigned char kExponent[] = {0x01, 0x00, 0x01};
  UsePairIdOfTheFamily(id, idLength);
  CK_BBOOL yes = CK_TRUE;
  CK_BBOOL no = CK_FALSE;
  CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
  CK_ULONG modulusBits = bits;
  CK_ATTRIBUTE publicTemplate[] = {In(CKA_LABEL, publicLabel, publicLabelLength),
                                   In(CKA_ID, id, idLength),
                                   In(CKA_MODULUS_BITS, &modulusBits, sizeof modulusBits),
                                   In(CKA_PUBLIC_EXPONENT, kExponent, sizeof kExponent),
                                   In(CKA_CLASS, &publicClass, sizeof publicClass),
                                   In(CKA_PRIVATE, &no, 1),
                                   In(CKA_TOKEN, &yes, 1),
                                   In(CKA_VERIFY, &yes, 1),
                                   In(CKA_WRAP, &yes, 1)};
  CK_ATTRIBUTE privateTemplate[] = {In(CKA_LABEL, privateLabel, privateLabelLength),
                                    In(CKA_ID, id, idLength),
                                    In(CKA_CLASS, &privateClass, sizeof privateClass),
                                    In(CKA_PRIVATE, &yes, 1),
                                    In(CKA_TOKEN, &yes, 1),
                                    In(CKA_SIGN, &yes, 1)};
  if (!library_loaded()) return NotLoaded();
  if (CK_RV rv = initialize_token(nullptr); rv != CKR_OK) return rv;

  return GenerateKeyPair("create_rsa_keypair", CKM_RSA_PKCS_KEY_PAIR_GEN, publicTemplate, privateTemplate, id,
                         idLength);
}

CK_RV OrbPKCS11Utility::create_ec_keypair(const unsigned char* publicLabel, CK_ULONG publicLabelLength,
                                          const unsigned char* privateLabel, CK_ULONG privateLabelLength,
                                          const unsigned char* id, CK_ULONG idLength, const unsigned char* ecParams,
                                          CK_ULONG ecParamsLength) {
  mLastErrorCode = 0;
  ClearMessage();
  UsePairIdOfTheFamily(id, idLength);
  CK_BBOOL yes = CK_TRUE;
  CK_BBOOL no = CK_FALSE;
  CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
  CK_KEY_TYPE keyType = CKK_EC;
  CK_ATTRIBUTE publicTemplate[] = {In(CKA_CLASS, &publicClass, sizeof publicClass),
                                   In(CKA_KEY_TYPE, &keyType, sizeof keyType),
                                   In(CKA_LABEL, publicLabel, publicLabelLength),
                                   In(CKA_ID, id, idLength),
                                   In(CKA_EC_PARAMS, ecParams, ecParamsLength),
                                   In(CKA_PRIVATE, &no, 1),
                                   In(CKA_TOKEN, &yes, 1),
                                   In(CKA_VERIFY, &yes, 1)};
  CK_ATTRIBUTE privateTemplate[] = {In(CKA_CLASS, &privateClass, sizeof privateClass),
                                    In(CKA_KEY_TYPE, &keyType, sizeof keyType),
                                    In(CKA_LABEL, privateLabel, privateLabelLength),
                                    In(CKA_ID, id, idLength),
                                    In(CKA_PRIVATE, &yes, 1),
                                    In(CKA_SENSITIVE, &yes, 1),
                                    In(CKA_EXTRACTABLE, &no, 1),
                                    In(CKA_TOKEN, &yes, 1),
                                    In(CKA_SIGN, &yes, 1)};
  if (!library_loaded()) return NotLoaded();
  if (CK_RV rv = initialize_token(nullptr); rv != CKR_OK) return rv;

  return GenerateKeyPair("create_ec_keypair", CKM_EC_KEY_PAIR_GEN, publicTemplate, privateTemplate, id, idLength);
}

CK_RV OrbPKCS11Utility::get_ec_public_key_by_handle(CK_OBJECT_HANDLE handle, std::vector<unsigned char>& ecParams,
                                                    std::vector<unsigned char>& ecPoint) {
  mLastErrorCode = 0;
  ClearMessage();
  if (!library_loaded()) return NotLoaded();
  if (CK_RV rv = initialize_token(nullptr); rv != CKR_OK) return rv;
  static constexpr CK_ATTRIBUTE_TYPE types[] = {CKA_EC_PARAMS, CKA_EC_POINT};
  std::vector<unsigned char>* const buffers[] = {&ecParams, &ecPoint};
  return ReadAttributes("get_ec_public_key_by_handle", handle, types, buffers);
}

CK_RV OrbPKCS11Utility::create_certificate(const unsigned char* label, CK_ULONG labelLength,
                                           const unsigned char* subject, CK_ULONG subjectLength,
                                           const unsigned char* certificate, CK_ULONG certificateLength,
                                           const unsigned char* id, CK_ULONG idLength) {
  mLastErrorCode = 0;
  if (!library_loaded()) return NotLoaded();
  if (CK_RV rv = initialize_token(nullptr); rv != CKR_OK) return rv;
  CK_BBOOL yes = CK_TRUE;
  CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_ATTRIBUTE tmpl[] = {In(CKA_CLASS, &objectClass, sizeof objectClass),
                         In(CKA_CERTIFICATE_TYPE, &type, sizeof type),
                         In(CKA_TOKEN, &yes, 1),
                         In(CKA_LABEL, label, labelLength),
                         In(CKA_SUBJECT, subject, subjectLength),
                         In(CKA_ID, id, id ? idLength : 0),
                         In(CKA_VALUE, certificate, certificateLength)};
  return CreateObject("create_certificate", tmpl, 7);
}

CK_RV OrbPKCS11Utility::delete_object_by_handle(CK_OBJECT_HANDLE handle) {
  mLastErrorCode = 0;
  ClearMessage();
  if (!library_loaded()) return NotLoaded();
  // The null handle is refused before any module call.
  if (handle == 0) return mLastErrorCode = CKR_OBJECT_HANDLE_INVALID;
  if (CK_RV rv = initialize_token(nullptr); rv != CKR_OK) return rv;
  mLastErrorCode = P11("delete_object_by_handle", C_DestroyObject, mSession.handle(), handle);
  if (mLastErrorCode != CKR_OK)
    write_log("[%s] C_DestroyObject error:0x%lX", "delete_object_by_handle", mLastErrorCode);
  return mLastErrorCode;
}

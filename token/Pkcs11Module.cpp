/*
 * Loads a PKCS#11 module through the dynamic loader, fills a table of its entry points and runs
 * attribute reads, object searches and a login session through that table. Module::Load opens the
 * library and then resolves the names. The free functions and Session borrow a Module and call it
 * through KX_P11, so an unresolved entry point comes back as a Result instead of a jump through
 * null. Session keeps slot, handle and login flag between calls, so Login needs a successful Open
 * first.
 */
#include "token/Pkcs11Module.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace kx::p11 {

void Library::Closer::operator()(void* handle) const noexcept {
  if (handle != nullptr) dlclose(handle);
}

Library Library::Open(const char* path, int flags, std::string& reason) {
  Library library;
  if (path == nullptr || *path == '\0') {
    reason = "no module path given";
    return library;
  }
  library.mHandle.reset(dlopen(path, flags));
  if (!library.mHandle) {
    // dlerror clears its message once read, so it is called once and kept; a std::string must not
    // be built from a null answer.
    const char* error = dlerror();
    reason = error != nullptr ? error : "";
  }
  return library;
}

// Where RTLD_DEFAULT is a null pointer, dlsym on an empty library would search the whole process,
// hence the test.
void* Library::Symbol(const char* name) const { return mHandle ? dlsym(mHandle.get(), name) : nullptr; }

std::unique_ptr<Module> Module::Load(const char* path, int flags, std::string& reason) {
  Library library = Library::Open(path, flags, reason);
  if (!library) return nullptr;
  std::unique_ptr<Module> module(new Module(std::move(library)));
  module->Resolve();
  return module;
}

Module::~Module() {
  // A module still initialised is finalised before it is unmapped, so that none of its threads
  // or handlers outlives its code.
  if (mInitialized && mFunctions.C_Finalize != nullptr) mFunctions.C_Finalize(nullptr);
}

void Module::Resolve() {
// C_Sign becomes mFunctions.C_Sign = reinterpret_cast<CK_C_Sign>(mLibrary.Symbol("C_Sign")); a
// name that is not found stores null, which Call tests for.
#define KX_RESOLVE_ENTRY(name, params) mFunctions.name = reinterpret_cast<CK_##name>(mLibrary.Symbol(#name));
  KX_CRYPTOKI_FUNCTIONS(KX_RESOLVE_ENTRY)
#undef KX_RESOLVE_ENTRY
}

Result Module::Initialize() {
  const Result result = KX_P11(*this, C_Initialize, nullptr);
  if (result.rv == CKR_OK || result.rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) mInitialized = true;
  return result;
}

Result Module::Finalize() {
  // Cleared whatever the call answers, so the destructor does not finalise a second time.
  mInitialized = false;
  return KX_P11(*this, C_Finalize, nullptr);
}

const CK_FUNCTION_LIST& EmptyFunctions() {
  static const CK_FUNCTION_LIST empty{};
  return empty;
}

// ---- attributes and searches -------------------------------------------------------------------

Failure ReadAttributes(const Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                       std::span<const CK_ATTRIBUTE_TYPE> types, std::vector<std::vector<unsigned char>>& values) {
  values.clear();
  std::vector<CK_ATTRIBUTE> tmpl(types.size());
  for (std::size_t i = 0; i < types.size(); ++i) tmpl[i] = CK_ATTRIBUTE{types[i], nullptr, 0};
  const auto count = static_cast<CK_ULONG>(tmpl.size());
  Result result = KX_P11(module, C_GetAttributeValue, session, object, tmpl.data(), count);
  if (!result.ok()) return {result, 1};
  std::vector<std::vector<unsigned char>> read(types.size());
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    // The marker is the largest CK_ULONG, so it must be caught before it is used as a buffer size.
    if (tmpl[i].ulValueLen == CK_UNAVAILABLE_INFORMATION)
      return {Result{CKR_ATTRIBUTE_TYPE_INVALID, "C_GetAttributeValue", false}, 1};
    // One byte at least, so that an empty value still has a buffer the module may write to.
    read[i].resize(std::max<CK_ULONG>(tmpl[i].ulValueLen, 1));
    tmpl[i].pValue = read[i].data();
  }
  std::vector<CK_ULONG> room(tmpl.size());
  // ulValueLen is input and output, and the second call overwrites it: with room for 128 and an
  // answer of 256 the read fails.
  for (std::size_t i = 0; i < tmpl.size(); ++i) room[i] = tmpl[i].ulValueLen;
  result = KX_P11(module, C_GetAttributeValue, session, object, tmpl.data(), count);
  // A length beyond the buffer given is never handed out: callers read that many bytes.
  for (std::size_t i = 0; result.ok() && i < tmpl.size(); ++i)
    if (tmpl[i].ulValueLen > room[i]) result.rv = CKR_BUFFER_TOO_SMALL;
  if (!result.ok()) return {result, 2};
  // The second answer may be shorter than the first, and an empty value drops its spare byte here.
  for (std::size_t i = 0; i < tmpl.size(); ++i) read[i].resize(tmpl[i].ulValueLen);
  values = std::move(read);
  return {};
}

Failure FindObjects(const Module& module, CK_SESSION_HANDLE session, std::span<CK_ATTRIBUTE> tmpl,
                    std::vector<CK_OBJECT_HANDLE>& handles, CK_ULONG limit) {
  handles.clear();
  Result result = KX_P11(module, C_FindObjectsInit, session, tmpl.data(), static_cast<CK_ULONG>(tmpl.size()));
  if (!result.ok()) return {result, 0};
  const CK_ULONG batch = limit != 0 ? limit : 64;
  std::vector<CK_OBJECT_HANDLE> found(batch);
  for (;;) {
    CK_ULONG number = 0;
    result = KX_P11(module, C_FindObjects, session, found.data(), batch, &number);
    if (!result.ok()) {
      // Ends the search, which would otherwise stay active on the session; its own answer is
      // dropped so that the first error is the one reported.
      KX_P11(module, C_FindObjectsFinal, session);
      handles.clear();
      return {result, 0};
    }
    // A count above the batch would make the insert read past the end of found.
    number = std::min(number, batch);
    handles.insert(handles.end(), found.begin(), found.begin() + static_cast<std::ptrdiff_t>(number));
    // Without a limit only an empty batch ends the loop: 150 matches arrive as 64, 64, 22 and 0.
    if (limit != 0 || number == 0) break;
  }
  result = KX_P11(module, C_FindObjectsFinal, session);
  if (!result.ok()) {
    handles.clear();
    return {result, 0};
  }
  return {};
}

// ---- the session and its login -----------------------------------------------------------------

Result Session::Open(const Module& module, CK_SLOT_ID slot) {
  mSlot = slot;
  CK_SESSION_HANDLE handle = 0;
  const Result result =
      KX_P11(module, C_OpenSession, slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &handle);
  mHandle = result.ok() ? handle : 0;
  return result;
}

Result Session::CloseAll(const Module& module) {
  const Result result = KX_P11(module, C_CloseAllSessions, mSlot);
  mHandle = 0;
  return result;
}

Result Session::Login(const Module& module, const unsigned char* pin, CK_ULONG length) {
  // A null pin becomes a null pointer with length 0, whatever length says. The copy is wiped on
  // return, after the module has answered.
  PinCopy copy(pin, length);
  const Result result = KX_P11(module, C_Login, mHandle, CKU_USER, copy.data(), copy.size());
  if (result.rv == CKR_OK || result.rv == CKR_USER_ALREADY_LOGGED_IN) mLoggedIn = true;
  return result;
}

Result Session::Logout(const Module& module) {
  mLoggedIn = false;
  return KX_P11(module, C_Logout, mHandle);
}

PinCopy::PinCopy(const unsigned char* pin, CK_ULONG length) : mBytes(pin != nullptr ? length : 0) {
  if (pin != nullptr && length != 0) std::memcpy(mBytes.data(), pin, length);
}

// A plain memset just before the memory is freed may be optimised away; OPENSSL_cleanse is not.
PinCopy::~PinCopy() { OPENSSL_cleanse(mBytes.data(), mBytes.size()); }

}  // namespace kx::p11

#pragma once
// The core under the token wrapper: a PKCS#11 module as an object, one call path that answers
// the CK_RV with the name of the entry point that gave it, the two-call attribute read, object
// searches that return vectors, and a session with its login.
//
// Nothing here logs or keeps a message: the wrapper (token/OrbPKCS11Utility.h) turns a Result
// into its log line. One thread at a time, as the wrapper.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "token/Cryptoki.h"

namespace kx::p11 {

// What one entry point answered: its code and its name ("C_Sign"). `missing`: the module does not
// export it, so it was never called (the code is then CKR_FUNCTION_NOT_SUPPORTED).
struct Result {
  CK_RV rv = CKR_OK;
  const char* function = "";
  bool missing = false;
  bool ok() const { return rv == CKR_OK; }
};

// A shared library opened with the dynamic loader, closed when the object goes.
class Library {
 public:
  Library() = default;
  // The library at `path` with the loader's `flags`; an empty object, with the loader's reason in
  // `reason`, when it does not load. An empty path is refused (the loader would hand back the
  // program itself).
  static Library Open(const char* path, int flags, std::string& reason);
  explicit operator bool() const { return mHandle != nullptr; }
  void* Symbol(const char* name) const;
  // The library stays mapped for the life of the process (a module whose threads outlive
  // C_Finalize): the object lets go of it without closing it, and is empty afterwards.
  void KeepMapped() { static_cast<void>(mHandle.release()); }

 private:
  struct Closer {
    void operator()(void* handle) const noexcept;
  };
  std::unique_ptr<void, Closer> mHandle;
};

// A loaded module: its library and the 68 entry points resolved one by one by exported name.
// When it goes, a module this object initialised and did not finalise is finalised, then the
// library is closed.
class Module {
 public:
  // Loads and resolves; null, with the reason, when the library does not load.
  static std::unique_ptr<Module> Load(const char* path, int flags, std::string& reason);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const CK_FUNCTION_LIST& functions() const { return mFunctions; }
  void* Symbol(const char* name) const { return mLibrary.Symbol(name); }
  // Resolves the table again from the library (the wrapper's load of a module already loaded).
  void Resolve();

  // C_Initialize, passed through as the module answers; success and "already initialised" both
  // leave the module initialised for this object, to be finalised when it goes.
  Result Initialize();
  // C_Finalize; the module is no longer this object's to finalise, whatever it answers.
  Result Finalize();
  bool initialized() const { return mInitialized; }

  // Calls one entry point; an entry point the module does not export is never called.
  template <class Fn, class... A>
  Result Call(Fn CK_FUNCTION_LIST::*entry, const char* name, A... args) const {
    const Fn fn = mFunctions.*entry;
    if (fn == nullptr) return Result{CKR_FUNCTION_NOT_SUPPORTED, name, true};
    return Result{fn(args...), name, false};
  }

 private:
  explicit Module(Library library) : mLibrary(std::move(library)) {}
  Library mLibrary;
  CK_FUNCTION_LIST mFunctions{};
  bool mInitialized = false;
};

// Calls `entry` of a module by its name: KX_P11(module, C_Sign, session, ...).
#define KX_P11(module, entry, ...) (module).Call(&CK_FUNCTION_LIST::entry, #entry, __VA_ARGS__)

// The table of a module that is not there: every entry empty.
const CK_FUNCTION_LIST& EmptyFunctions();

// ---- attributes and searches -------------------------------------------------------------------

// Where a read or a search failed: the entry point's result and which of the two calls of a
// two-call read it was (1 or 2; 0 for a search).
struct Failure {
  Result result;
  int call = 0;
};

// The two-call read of the attributes `types` of one object: the lengths first, then the values
// into buffers of those lengths. A length the module cannot give (CK_UNAVAILABLE_INFORMATION) fails
// the first call with CKR_ATTRIBUTE_TYPE_INVALID; a length beyond its buffer in the second call
// fails it with CKR_BUFFER_TOO_SMALL (the value is never handed out). On success `values` holds
// one value per type; on failure it is empty.
Failure ReadAttributes(const Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                       std::span<const CK_ATTRIBUTE_TYPE> types, std::vector<std::vector<unsigned char>>& values);

// Every object that matches the template, in batches of 64, however many (`limit` 0), or the
// first `limit` of one C_FindObjects call of that size. A failing C_FindObjects is followed by
// C_FindObjectsFinal; on failure `handles` is empty.
Failure FindObjects(const Module& module, CK_SESSION_HANDLE session, std::span<CK_ATTRIBUTE> tmpl,
                    std::vector<CK_OBJECT_HANDLE>& handles, CK_ULONG limit = 0);

// ---- the session and its login -----------------------------------------------------------------

// The slot and read/write session the wrapper works on, and whether it logged the user in.
class Session {
 public:
  static constexpr CK_SLOT_ID kNoSlot = 0xFFFF;

  CK_SLOT_ID slot() const { return mSlot; }
  CK_SESSION_HANDLE handle() const { return mHandle; }
  bool open() const { return mHandle != 0; }
  bool loggedIn() const { return mLoggedIn; }

  // Opens a read/write session on `slot` (the slot becomes the session's even when it fails).
  Result Open(const Module& module, CK_SLOT_ID slot);
  // C_CloseAllSessions of the slot; the session handle is gone whatever the module answers (the
  // slot stays, for a session opened again on it).
  Result CloseAll(const Module& module);
  // C_Login as the user with a copy of the PIN that is wiped after the call; success and "already
  // logged in" both count as logged in.
  Result Login(const Module& module, const unsigned char* pin, CK_ULONG length);
  // C_Logout; logged out whatever the module answers.
  Result Logout(const Module& module);
  // Forgets the session without a module call (its module was finalised or unloaded).
  void Forget() {
    mSlot = kNoSlot;
    mHandle = 0;
    mLoggedIn = false;
  }
  void ForgetHandle() { mHandle = 0; }
  void SetLoggedIn(bool loggedIn) { mLoggedIn = loggedIn; }
  void SetSlot(CK_SLOT_ID slot) { mSlot = slot; }

 private:
  CK_SLOT_ID mSlot = kNoSlot;
  CK_SESSION_HANDLE mHandle = 0;
  bool mLoggedIn = false;
};

// A PIN copied for one module call and wiped when it goes out of scope.
class PinCopy {
 public:
  PinCopy(const unsigned char* pin, CK_ULONG length);
  ~PinCopy();
  PinCopy(const PinCopy&) = delete;
  PinCopy& operator=(const PinCopy&) = delete;
  CK_UTF8CHAR_PTR data() { return mBytes.empty() ? nullptr : mBytes.data(); }
  CK_ULONG size() const { return mBytes.size(); }

 private:
  std::vector<CK_UTF8CHAR> mBytes;
};

}  // namespace kx::p11

#pragma once
// Controls of the fault-injecting PKCS#11 test module (shared library kx_fault_pkcs11).
//
// The module exports the 68 C_* entry points and forwards each call to a real module
// (KX_FAULT_TARGET, default SoftHSM). It reads its controls from the environment at every call,
// so a test changes them between calls:
//   KX_FAULT_RULES  "C_Sign=0x150"       every C_Sign answers 0x150 without reaching SoftHSM
//                   "C_Sign=0x150@2"     only the 2nd C_Sign (calls are counted from the first
//                                        call that sees these rules)
//                   "C_Sign=0x150@2+"    the 2nd and every later one; rules are joined by ','
//   KX_FAULT_SLOTS  "0"   C_GetSlotList reports no slot; "300" reports 300 slots (the real ones
//                   first, then made-up IDs), answering 0x150 when the list is too small
//   KX_FAULT_ATTRIBUTE_GROW  "8"  every C_GetAttributeValue that fills buffers reports each
//                   value 8 bytes longer than it wrote
//   KX_FAULT_LOG    file that receives one line per call: "C_SignInit mech=0x1 key=2 -> 0x0",
//                   "C_Sign len=256 data=0001FF... -> 0x0", "C_Logout 1 -> 0x0", and "load" /
//                   "unload" when the module is mapped or unmapped. PINs are never recorded.
//                   Under Address- or ThreadSanitizer the module cannot load SoftHSM with RTLD_DEEPBIND and
//                   then stays mapped until the process ends (kFaultModuleUnloads is false).
// Sign actions (a cancel that lands mid-batch, a token pulled out and put back):
//   KX_FAULT_SIGN_DELAY_MS  "300"  every C_Sign waits 300 ms before it is forwarded
//   KX_FAULT_ABSENT  "3-8"  the token is out from the 3rd to the 8th C_GetSlotList call ("3+": from
//                   the 3rd on), counted from the first call that sees the value: the slot list with
//                   tokenPresent lists no slot, slot calls answer CKR_TOKEN_NOT_PRESENT, session
//                   calls CKR_DEVICE_REMOVED, and the real sessions are closed when it goes out
//                   "C_CreateObject@2": the token goes out at the 2nd C_CreateObject (which already
//                   finds it out) and stays out while the value holds: pulled out mid-work
// What the token says about its PIN:
//   KX_FAULT_TOKEN_FLAGS  "0x20000"  C_GetTokenInfo reports these flags as well as its own
//                   (CKF_USER_PIN_COUNT_LOW 0x10000, _FINAL_TRY 0x20000, _LOCKED 0x40000)
// A reader with its own PIN pad:
//   KX_FAULT_PROTECTED_PATH  "123456,500"  the token reports CKF_PROTECTED_AUTHENTICATION_PATH; a
//                   C_Login without a PIN ("C_Login user=1 pin=none" in the log) waits 500 ms (300
//                   unless given), then logs in with 123456; "cancel,500" answers
//                   CKR_FUNCTION_CANCELED instead
// A token as slow as a smart card:
//   KX_FAULT_LATENCY  "C_Login=40,C_Sign.RSA=150,C_Sign.EC=60,C_FindObjects=5,CKA_VALUE.100B=1,*=1"
//                   each call takes (at least) this long, in milliseconds: the entries by entry-point
//                   name; C_Sign by the kind of key its C_SignInit named (.EC for an ECDSA
//                   mechanism, .RSA otherwise); a C_GetAttributeValue that reads CKA_VALUE takes
//                   CKA_VALUE.100B per 100 bytes read (at least the "*" time); "*" every other call
// Crashes:
//   KX_FAULT_KILL  "3"  the process kills itself (SIGKILL) at the 3rd call that changes objects
//                   (C_CreateObject, C_CopyObject, C_DestroyObject, C_SetAttributeValue,
//                   C_GenerateKeyPair), before that call reaches the real module; counted from
//                   the first call that sees the value
// Soak runs:
//   KX_FAULT_RANDOM  "0.02,7"  each forwarded call answers, with probability 0.02, an error drawn
//                   from a short list a failing token gives (0x5, 0x6, 0x30, 0x31, 0x32, 0xE0, 0xB0,
//                   0xB3, 0x2); the draws follow from the seed (7) and the order of the calls.
//                   "0.02,7,/path/file": only while that file exists (a switch another process
//                   flips). C_GetFunctionList is never failed. C_Finalize, C_CloseSession,
//                   C_CloseAllSessions, C_FindObjectsFinal and C_Logout are still made when they
//                   draw a fault; other calls that draw one do not reach the real module.
// kx_fault_pkcs11_partial is the same module exporting only some of the names (it leaves out
// C_SetPIN, C_Sign, C_Verify, C_GenerateKeyPair and C_DestroyObject).
//
//   kx::test::FaultSession fault;                 // fresh call log, no rules
//   fault.SetRules("C_GetSessionInfo=0xB3@1");
//   ... drive OrbPKCS11Utility loaded from kx::test::FaultModulePath() ...
//   EXPECT_EQ(fault.CallNames(), (std::vector<std::string>{"C_Logout", ...}));
#include <filesystem>
#include <string>
#include <vector>

namespace kx::test {

inline constexpr const char* kFaultRulesVar = "KX_FAULT_RULES";
inline constexpr const char* kFaultSlotsVar = "KX_FAULT_SLOTS";
// Inside a test process: the folder whose files hold the settings FaultSession changes.
inline constexpr const char* kFaultControlDirVar = "KX_FAULT_CONTROL";
inline constexpr const char* kFaultLogVar = "KX_FAULT_LOG";
inline constexpr const char* kFaultAttributeGrowVar = "KX_FAULT_ATTRIBUTE_GROW";
inline constexpr const char* kFaultTargetVar = "KX_FAULT_TARGET";
inline constexpr const char* kFaultSignDelayVar = "KX_FAULT_SIGN_DELAY_MS";
inline constexpr const char* kFaultAbsentVar = "KX_FAULT_ABSENT";
inline constexpr const char* kFaultRandomVar = "KX_FAULT_RANDOM";
inline constexpr const char* kFaultKillVar = "KX_FAULT_KILL";
inline constexpr const char* kFaultTokenFlagsVar = "KX_FAULT_TOKEN_FLAGS";
inline constexpr const char* kFaultProtectedPathVar = "KX_FAULT_PROTECTED_PATH";
inline constexpr const char* kFaultLatencyVar = "KX_FAULT_LATENCY";
// Set when Address- or ThreadSanitizer instruments this build (GCC names them with macros, clang
// with __has_feature).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KX_FAULT_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KX_FAULT_UNDER_SANITIZER 1
#endif
#endif
#if defined(KX_FAULT_UNDER_SANITIZER)
inline constexpr bool kFaultModuleUnloads = false;
#else
inline constexpr bool kFaultModuleUnloads = true;
#endif

// Paths of the built modules.
const char* FaultModulePath();
const char* PartialFaultModulePath();

// Sets up the controls for one test and clears them at its end.
class FaultSession {
 public:
  FaultSession();
  ~FaultSession();
  FaultSession(const FaultSession&) = delete;
  FaultSession& operator=(const FaultSession&) = delete;

  void SetRules(const std::string& rules);
  void SetSlots(const std::string& slots);
  void SetAttributeGrowth(const std::string& extra);
  // Sign actions: each C_Sign waits `milliseconds`; the token is out for the C_GetSlotList calls
  // `stretch` ("3-8" or "3+"; empty: back for good).
  void SetSignDelay(int milliseconds);
  void SetTokenAbsent(const std::string& stretch);
  // C_GetTokenInfo adds these flags ("0x20000"; empty: none).
  void SetTokenFlags(const std::string& flags);
  // A PIN-pad reader ("123456,500" or "cancel,500"; empty: none).
  void SetProtectedPath(const std::string& pad);
  // Each call takes as long as the table says (KX_FAULT_LATENCY's form; empty: no wait).
  void SetLatency(const std::string& table);
  void Clear();  // no rules, real slot list, true attribute lengths

  std::vector<std::string> Calls() const;      // full lines
  std::vector<std::string> CallNames() const;  // first word of each line
  void ClearCalls();
  // Copies a module to `dir/name` (e.g. "GTTknP11.dll") and returns the new path.
  static std::filesystem::path CopyModuleAs(const std::filesystem::path& module, const std::filesystem::path& dir,
                                            const std::string& name);

 private:
  std::filesystem::path log_;
};

}  // namespace kx::test

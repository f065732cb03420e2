// A PKCS#11 module that crashes in C_Initialize, as a broken vendor module may: the diagnosis must
// report it and carry on. Only C_GetFunctionList and C_Initialize are provided.
#include <csignal>

#include "token/Cryptoki.h"

namespace {

CK_RV CrashInInitialize(CK_VOID_PTR /*pInitArgs*/) {
  std::raise(SIGSEGV);
  return 0x5;  // not reached
}

CK_FUNCTION_LIST gFunctions = [] {
  CK_FUNCTION_LIST list{};
  list.version = {2, 20};
  list.C_Initialize = &CrashInInitialize;
  return list;
}();

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (ppFunctionList == nullptr) return 0x7;  // CKR_ARGUMENTS_BAD
  *ppFunctionList = &gFunctions;
  return 0;
}

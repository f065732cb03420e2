#include "tests/support/TokenObjects.h"

#include <gtest/gtest.h>

#include <vector>

namespace kx::test {

std::size_t DestroyObjects(const CK_FUNCTION_LIST& module, CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                           const std::string& label) {
  if (module.C_FindObjectsInit == nullptr) {
    ADD_FAILURE() << "no module loaded";
    return 0;
  }
  CK_ATTRIBUTE match[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                          {CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())}};
  if (const CK_RV rv = module.C_FindObjectsInit(session, match, 2); rv != CKR_OK) {
    ADD_FAILURE() << "C_FindObjectsInit: 0x" << std::hex << rv;
    return 0;
  }
  std::vector<CK_OBJECT_HANDLE> found;
  for (;;) {
    CK_OBJECT_HANDLE batch[16];
    CK_ULONG count = 0;
    if (const CK_RV rv = module.C_FindObjects(session, batch, 16, &count); rv != CKR_OK) {
      ADD_FAILURE() << "C_FindObjects: 0x" << std::hex << rv;
      module.C_FindObjectsFinal(session);
      return 0;
    }
    if (count == 0) break;
    found.insert(found.end(), batch, batch + count);
  }
  if (const CK_RV rv = module.C_FindObjectsFinal(session); rv != CKR_OK) {
    ADD_FAILURE() << "C_FindObjectsFinal: 0x" << std::hex << rv;
    return 0;
  }
  std::size_t destroyed = 0;
  for (const CK_OBJECT_HANDLE handle : found) {
    if (const CK_RV rv = module.C_DestroyObject(session, handle); rv != CKR_OK) {
      ADD_FAILURE() << "C_DestroyObject of " << handle << ": 0x" << std::hex << rv;
      return destroyed;
    }
    ++destroyed;
  }
  return destroyed;
}

}  // namespace kx::test

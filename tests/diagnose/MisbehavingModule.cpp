// A PKCS#11 module that answers the module check (C_Initialize, C_GetInfo, C_GetSlotList with no
// slot, C_Finalize) but misbehaves around it as a broken vendor module may. KX_TEST_MODULE_FAULT
// chooses how:
//   stdout-result  at exit, prints a "result" line with members of the wrong types to stdout
//   report-result  the same line, at exit, written to descriptor 3 (the module check's report)
//   stdout-flood   C_Initialize writes 512 MiB to stdout
//   report-flood   C_Initialize writes 512 MiB to descriptor 3
//   fork-helper    C_Initialize starts a helper process that sleeps 25 s holding every descriptor
// C_GetInfo names the manufacturer "Kesto Test", library version 1.0.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "token/Cryptoki.h"

namespace {

constexpr std::string_view kFakeResult = "result {\"loads\":true,\"manufacturer\":7,\"slots\":[]}\n";
constexpr int kReportFd = 3;

std::string_view Fault() {
  const char* fault = std::getenv("KX_TEST_MODULE_FAULT");
  return fault != nullptr ? fault : "";
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Flood(int fd) {
  static char block[1 << 20];
  std::memset(block, 'x', sizeof block);
  for (int i = 0; i < 512; ++i) {
    if (::write(fd, block, sizeof block) <= 0) return;
  }
}

void PrintFakeResultToStdout() { WriteAll(STDOUT_FILENO, kFakeResult); }
void WriteFakeResultToReport() { WriteAll(kReportFd, kFakeResult); }

void Pad(CK_UTF8CHAR* field, std::size_t size, std::string_view text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text.data(), text.size());
}

CK_RV Initialize(CK_VOID_PTR /*pInitArgs*/) {
  const std::string_view fault = Fault();
  if (fault == "stdout-result") std::atexit(&PrintFakeResultToStdout);
  if (fault == "report-result") std::atexit(&WriteFakeResultToReport);
  if (fault == "stdout-flood") Flood(STDOUT_FILENO);
  if (fault == "report-flood") Flood(kReportFd);
  if (fault == "fork-helper" && ::fork() == 0) {
    ::sleep(25);
    ::_exit(0);
  }
  return 0;
}

CK_RV Finalize(CK_VOID_PTR /*pReserved*/) { return 0; }

CK_RV GetInfo(CK_INFO_PTR pInfo) {
  if (pInfo == nullptr) return 0x7;  // CKR_ARGUMENTS_BAD
  *pInfo = CK_INFO{};
  pInfo->cryptokiVersion = {2, 20};
  Pad(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Kesto Test");
  Pad(pInfo->libraryDescription, sizeof pInfo->libraryDescription, "misbehaving module");
  pInfo->libraryVersion = {1, 0};
  return 0;
}

CK_RV GetSlotList(CK_BBOOL /*tokenPresent*/, CK_SLOT_ID_PTR /*pSlotList*/, CK_ULONG_PTR pulCount) {
  if (pulCount == nullptr) return 0x7;
  *pulCount = 0;
  return 0;
}

CK_FUNCTION_LIST gFunctions = [] {
  CK_FUNCTION_LIST list{};
  list.version = {2, 20};
  list.C_Initialize = &Initialize;
  list.C_Finalize = &Finalize;
  list.C_GetInfo = &GetInfo;
  list.C_GetSlotList = &GetSlotList;
  return list;
}();

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (ppFunctionList == nullptr) return 0x7;  // CKR_ARGUMENTS_BAD
  *ppFunctionList = &gFunctions;
  return 0;
}

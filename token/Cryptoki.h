/*
 * Declares the binary interface through which the token layer talks to a PKCS#11 module: plain C
 * types and numeric constants, and a table of function pointers that the module hands out. Sizes,
 * field order and values have to match what the module was built with, so none of them can be
 * changed freely. One macro lists the entry points, and the pointer types, the members of the
 * table and the array of names are all expanded from it, which keeps the three in step. Assertions
 * at the end check the number of names and the size of the table.
 */
#pragma once
// Cryptoki 2.x declarations used by the token layer, written from the PKCS#11 v2.20 standard:
// the base types, the structures the wrapper exchanges with a module, the constants the system
// uses, and the 68-entry function list in the standard order.
//
// Platform conventions (Unix): CK_ULONG is `unsigned long`, structures use the compiler's
// natural alignment, functions use the C calling convention.
#include <cstddef>
#include <cstdint>

extern "C" {

using CK_BYTE = unsigned char;
using CK_CHAR = CK_BYTE;
using CK_UTF8CHAR = CK_BYTE;
using CK_BBOOL = CK_BYTE;
using CK_ULONG = unsigned long;
using CK_LONG = long;
using CK_FLAGS = CK_ULONG;
using CK_RV = CK_ULONG;
using CK_SLOT_ID = CK_ULONG;
using CK_SESSION_HANDLE = CK_ULONG;
using CK_OBJECT_HANDLE = CK_ULONG;
using CK_OBJECT_CLASS = CK_ULONG;
using CK_USER_TYPE = CK_ULONG;
using CK_STATE = CK_ULONG;
using CK_ATTRIBUTE_TYPE = CK_ULONG;
using CK_MECHANISM_TYPE = CK_ULONG;
using CK_CERTIFICATE_TYPE = CK_ULONG;
using CK_KEY_TYPE = CK_ULONG;
using CK_NOTIFICATION = CK_ULONG;

using CK_VOID_PTR = void*;
using CK_BYTE_PTR = CK_BYTE*;
using CK_UTF8CHAR_PTR = CK_UTF8CHAR*;
using CK_ULONG_PTR = CK_ULONG*;
using CK_SLOT_ID_PTR = CK_SLOT_ID*;
using CK_SESSION_HANDLE_PTR = CK_SESSION_HANDLE*;
using CK_OBJECT_HANDLE_PTR = CK_OBJECT_HANDLE*;
using CK_MECHANISM_TYPE_PTR = CK_MECHANISM_TYPE*;

// These are one byte wide. An attribute holding a flag therefore has a ulValueLen of 1, and its
// pValue must point to a CK_BBOOL, not to a CK_ULONG.
inline constexpr CK_BBOOL CK_TRUE = 1;
inline constexpr CK_BBOOL CK_FALSE = 0;
// All bits set, 0xFFFFFFFFFFFFFFFF where unsigned long has 64 bits. It marks a number the token
// will not tell, and C_GetAttributeValue puts the same value into ulValueLen for an attribute it
// cannot return. Compare with it before using such a length to allocate or copy.
inline constexpr CK_ULONG CK_UNAVAILABLE_INFORMATION = ~0UL;

struct CK_VERSION {
  CK_BYTE major;
  // A plain number, not a decimal fraction: version 2.20 is major 2 and minor 20, while 2.1 would
  // be minor 1. Compare major first, then minor.
  CK_BYTE minor;
};

// With 8-byte longs the two leading fields take 34 bytes, so flags starts at offset 40 after 6
// bytes of padding and the whole structure has 88 bytes. Packing it would move every field from
// flags on.
struct CK_INFO {
  CK_VERSION cryptokiVersion;
  // Text fields in these structures are padded with blanks and have no terminating zero. Read
  // exactly the array's length and trim the trailing blanks; strlen or a C-string constructor
  // would run on into the next field.
  CK_UTF8CHAR manufacturerID[32];
  CK_FLAGS flags;
  CK_UTF8CHAR libraryDescription[32];
  CK_VERSION libraryVersion;
};

// The slot is the reader and CK_TOKEN_INFO describes what is inserted in it, so this information
// can be had while the slot is empty.
struct CK_SLOT_INFO {
  CK_UTF8CHAR slotDescription[64];
  CK_UTF8CHAR manufacturerID[32];
  CK_FLAGS flags;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
};

struct CK_TOKEN_INFO {
  CK_UTF8CHAR label[32];
  CK_UTF8CHAR manufacturerID[32];
  CK_UTF8CHAR model[16];
  // Blank-padded text like the label, not a number; it identifies the token and is unrelated to a
  // certificate's CKA_SERIAL_NUMBER.
  CK_CHAR serialNumber[16];
  // Holds the CKF_USER_PIN_* bits and CKF_PROTECTED_AUTHENTICATION_PATH. The PIN bits change with
  // login attempts, so a copy read earlier may be out of date.
  CK_FLAGS flags;
  // This and the other counts and memory sizes can be CK_UNAVAILABLE_INFORMATION. In the two
  // maximum session counts, 0 means that there is no fixed limit, not that no session can be
  // opened.
  CK_ULONG ulMaxSessionCount;
  CK_ULONG ulSessionCount;
  CK_ULONG ulMaxRwSessionCount;
  CK_ULONG ulRwSessionCount;
  // Comes before the minimum, so a positional initialiser has to give the larger number first.
  // Both count bytes of the PIN, not characters.
  CK_ULONG ulMaxPinLen;
  CK_ULONG ulMinPinLen;
  CK_ULONG ulTotalPublicMemory;
  CK_ULONG ulFreePublicMemory;
  CK_ULONG ulTotalPrivateMemory;
  CK_ULONG ulFreePrivateMemory;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
  // Sixteen characters in the form YYYYMMDDhhmmss00, again with no terminator. It has a meaning
  // only for a token that reports having a clock.
  CK_CHAR utcTime[16];
};

struct CK_SESSION_INFO {
  CK_SLOT_ID slotID;
  // One of the CKS_* values, which are numbers to compare for equality, unlike the bits in flags
  // below.
  CK_STATE state;
  CK_FLAGS flags;
  CK_ULONG ulDeviceError;
};

// Serves both as input, in templates for searching and creating, and as output. To read a value of
// unknown size, call C_GetAttributeValue with pValue null to get ulValueLen, allocate that many
// bytes, then call again.
struct CK_ATTRIBUTE {
  CK_ATTRIBUTE_TYPE type;
  // Not owned by the structure: the caller provides the memory and must keep it alive for the
  // whole call.
  CK_VOID_PTR pValue;
  // Counts bytes, not elements: a CK_ULONG attribute such as CKA_CLASS has length 8 where unsigned
  // long has 64 bits. On reading it goes in as the size of the buffer and comes back as the size
  // of the value.
  CK_ULONG ulValueLen;
};

// A mechanism without parameters, such as CKM_RSA_PKCS or CKM_ECDSA, takes a null pParameter and
// length 0. For CKM_RSA_PKCS_PSS the pointer leads to a CK_RSA_PKCS_PSS_PARAMS and the length is
// its sizeof, 24 with 8-byte longs.
struct CK_MECHANISM {
  CK_MECHANISM_TYPE mechanism;
  CK_VOID_PTR pParameter;
  CK_ULONG ulParameterLen;
};

// The parameters of CKM_RSA_PKCS_PSS: the hash that made the digest, the mask generation
// function (CKG_MGF1_*) and the salt's length in bytes.
struct CK_RSA_PKCS_PSS_PARAMS {
  // Has to name the hash that really made the digest. For SHA-256 the usual set is CKM_SHA256
  // here, CKG_MGF1_SHA256 as mgf and a salt of 32 bytes.
  CK_MECHANISM_TYPE hashAlg;
  CK_ULONG mgf;
  CK_ULONG sLen;
};

struct CK_MECHANISM_INFO {
  // The unit depends on the mechanism; for the RSA ones both limits are the length of the modulus
  // in bits.
  CK_ULONG ulMinKeySize;
  CK_ULONG ulMaxKeySize;
  CK_FLAGS flags;
};

using CK_INFO_PTR = CK_INFO*;
using CK_SLOT_INFO_PTR = CK_SLOT_INFO*;
using CK_TOKEN_INFO_PTR = CK_TOKEN_INFO*;
using CK_SESSION_INFO_PTR = CK_SESSION_INFO*;
using CK_ATTRIBUTE_PTR = CK_ATTRIBUTE*;
using CK_MECHANISM_PTR = CK_MECHANISM*;
using CK_MECHANISM_INFO_PTR = CK_MECHANISM_INFO*;
using CK_NOTIFY = CK_RV (*)(CK_SESSION_HANDLE, CK_NOTIFICATION, CK_VOID_PTR);

// Declared ahead because of a cycle: the table contains a pointer to C_GetFunctionList, whose
// parameter is itself a pointer to a table pointer.
struct CK_FUNCTION_LIST;
using CK_FUNCTION_LIST_PTR = CK_FUNCTION_LIST*;
using CK_FUNCTION_LIST_PTR_PTR = CK_FUNCTION_LIST_PTR*;

// ---- constants the system uses -------------------------------------------------------------

// Session flags and user types.
inline constexpr CK_FLAGS CKF_RW_SESSION = 0x2;
// PKCS#11 requires this bit in each C_OpenSession call. A read-only session passes 0x4 and a
// read-write one 0x2 | 0x4 = 0x6; the read-write bit alone is refused.
inline constexpr CK_FLAGS CKF_SERIAL_SESSION = 0x4;
// Session states (CK_SESSION_INFO::state) of a logged-in user.
inline constexpr CK_STATE CKS_RO_USER_FUNCTIONS = 1;
// The states are consecutive numbers, not bits: 2 is a read-write session with nobody logged in,
// so testing state & 1 or state >= 1 is no substitute for comparing with both user values.
inline constexpr CK_STATE CKS_RW_USER_FUNCTIONS = 3;
// CK_TOKEN_INFO flags.
inline constexpr CK_FLAGS CKF_PROTECTED_AUTHENTICATION_PATH = 0x100;
// Set once a wrong PIN has been entered since the last successful login. It does not tell how many
// tries are left.
inline constexpr CK_FLAGS CKF_USER_PIN_COUNT_LOW = 0x10000;
// One more wrong PIN locks the token. It can be set together with the low-count bit, 0x30000 in
// all, so code choosing one message should test the more serious bit first.
inline constexpr CK_FLAGS CKF_USER_PIN_FINAL_TRY = 0x20000;
// The user PIN can no longer be used, and a further login is answered with CKR_PIN_LOCKED.
inline constexpr CK_FLAGS CKF_USER_PIN_LOCKED = 0x40000;
inline constexpr CK_FLAGS CKF_USER_PIN_TO_BE_CHANGED = 0x80000;
// Mechanism information flags.
inline constexpr CK_FLAGS CKF_SIGN = 0x800;
// The security officer, who sets up the token and the user's PIN. The value is 0, so a zeroed
// CK_USER_TYPE means this role and not the ordinary user.
inline constexpr CK_USER_TYPE CKU_SO = 0;
inline constexpr CK_USER_TYPE CKU_USER = 1;

// Object classes and certificate types.
inline constexpr CK_OBJECT_CLASS CKO_DATA = 0x0;
inline constexpr CK_OBJECT_CLASS CKO_CERTIFICATE = 0x1;
inline constexpr CK_OBJECT_CLASS CKO_PUBLIC_KEY = 0x2;
// Private key objects are normally visible only after login, so an empty search result can mean a
// missing login and not a missing key.
inline constexpr CK_OBJECT_CLASS CKO_PRIVATE_KEY = 0x3;
inline constexpr CK_OBJECT_CLASS CKO_SECRET_KEY = 0x4;
// Zero is a real value here, as it is for CKK_RSA, CKO_DATA and CKA_CLASS. A zeroed variable
// therefore cannot be told apart from one that was set, and "not read yet" needs a separate mark.
inline constexpr CK_CERTIFICATE_TYPE CKC_X_509 = 0x0;
inline constexpr CK_KEY_TYPE CKK_RSA = 0x0;
inline constexpr CK_KEY_TYPE CKK_EC = 0x3;

// Attribute types.
inline constexpr CK_ATTRIBUTE_TYPE CKA_CLASS = 0x0;
inline constexpr CK_ATTRIBUTE_TYPE CKA_TOKEN = 0x1;
// When true, the object can be seen and used only after the user has logged in.
inline constexpr CK_ATTRIBUTE_TYPE CKA_PRIVATE = 0x2;
// Free text for people to read; nothing makes it unique, so it is a weak key for finding one
// particular object.
inline constexpr CK_ATTRIBUTE_TYPE CKA_LABEL = 0x3;
inline constexpr CK_ATTRIBUTE_TYPE CKA_APPLICATION = 0x10;
// For an X.509 certificate this is the whole DER encoding. For a private key it is secret material
// that a sensitive or non-extractable key does not give out.
inline constexpr CK_ATTRIBUTE_TYPE CKA_VALUE = 0x11;
inline constexpr CK_ATTRIBUTE_TYPE CKA_OBJECT_ID = 0x12;
inline constexpr CK_ATTRIBUTE_TYPE CKA_CERTIFICATE_TYPE = 0x80;
// The DER encoding of the name, so it is compared byte by byte and must be decoded before it is
// displayed.
inline constexpr CK_ATTRIBUTE_TYPE CKA_ISSUER = 0x81;
// A complete DER INTEGER with tag and length: serial number 5 is the three bytes 02 01 05.
// Searching with the bare number 05 finds nothing on a token that follows the standard.
inline constexpr CK_ATTRIBUTE_TYPE CKA_SERIAL_NUMBER = 0x82;
inline constexpr CK_ATTRIBUTE_TYPE CKA_KEY_TYPE = 0x100;
inline constexpr CK_ATTRIBUTE_TYPE CKA_SUBJECT = 0x101;
// Ties a certificate to its key pair: the objects carry the same bytes by convention, so a private
// key is found by searching with the ID read from the certificate.
inline constexpr CK_ATTRIBUTE_TYPE CKA_ID = 0x102;
// A true value means that the key cannot be read in plain text; asking for its secret parts gives
// CKR_ATTRIBUTE_SENSITIVE.
inline constexpr CK_ATTRIBUTE_TYPE CKA_SENSITIVE = 0x103;
inline constexpr CK_ATTRIBUTE_TYPE CKA_ENCRYPT = 0x104;
inline constexpr CK_ATTRIBUTE_TYPE CKA_DECRYPT = 0x105;
inline constexpr CK_ATTRIBUTE_TYPE CKA_WRAP = 0x106;
inline constexpr CK_ATTRIBUTE_TYPE CKA_UNWRAP = 0x107;
inline constexpr CK_ATTRIBUTE_TYPE CKA_SIGN = 0x108;
// 0x10A and not 0x109, which the standard gives to signing with recovery. The gap is intended.
inline constexpr CK_ATTRIBUTE_TYPE CKA_VERIFY = 0x10A;
// An unsigned big-endian number of variable length, whereas CKA_MODULUS_BITS is a CK_ULONG in the
// machine's own byte order. A 2048-bit key has 256 bytes here.
inline constexpr CK_ATTRIBUTE_TYPE CKA_MODULUS = 0x120;
inline constexpr CK_ATTRIBUTE_TYPE CKA_MODULUS_BITS = 0x121;
inline constexpr CK_ATTRIBUTE_TYPE CKA_PUBLIC_EXPONENT = 0x122;
inline constexpr CK_ATTRIBUTE_TYPE CKA_EXTRACTABLE = 0x162;
inline constexpr CK_ATTRIBUTE_TYPE CKA_EC_PARAMS = 0x180;
// The standard wraps the point in a DER OCTET STRING. An uncompressed P-256 point of 65 bytes then
// takes 67, starting with 04 41 before the point's own 04.
inline constexpr CK_ATTRIBUTE_TYPE CKA_EC_POINT = 0x181;

// Mechanisms.
inline constexpr CK_MECHANISM_TYPE CKM_RSA_PKCS_KEY_PAIR_GEN = 0x0;
// The token adds the PKCS#1 v1.5 padding but does no hashing. For a normal signature the caller
// passes the DER DigestInfo, not the bare digest: 19 + 32 = 51 bytes for SHA-256.
inline constexpr CK_MECHANISM_TYPE CKM_RSA_PKCS = 0x1;
// Raw RSA without padding, so the caller has to build the full padded block, as long as the
// modulus.
inline constexpr CK_MECHANISM_TYPE CKM_RSA_X_509 = 0x3;
// Takes the bare digest, whose length must fit hashAlg in the parameters: 32 bytes for CKM_SHA256.
inline constexpr CK_MECHANISM_TYPE CKM_RSA_PKCS_PSS = 0xD;
// Hashes on the module's side, so it is given the message itself. Passing a digest would sign the
// hash of that digest.
inline constexpr CK_MECHANISM_TYPE CKM_SHA256_RSA_PKCS = 0x40;
inline constexpr CK_MECHANISM_TYPE CKM_EC_KEY_PAIR_GEN = 0x1040;
// Signs a digest made by the caller and returns r and s side by side at equal length, 64 bytes for
// P-256. X.509 and CMS expect a DER sequence of the two, so the result needs converting for them.
inline constexpr CK_MECHANISM_TYPE CKM_ECDSA = 0x1041;
inline constexpr CK_MECHANISM_TYPE CKM_SHA256 = 0x250;
inline constexpr CK_MECHANISM_TYPE CKM_SHA384 = 0x260;
inline constexpr CK_MECHANISM_TYPE CKM_SHA512 = 0x270;

// Mask generation functions of CKM_RSA_PKCS_PSS.
inline constexpr CK_ULONG CKG_MGF1_SHA256 = 0x2;
// Not the CKM_* number of the hash: SHA-384 is 0x3 as a mask function and 0x260 as a mechanism.
// Mixing them up compiles, since both types are unsigned long.
inline constexpr CK_ULONG CKG_MGF1_SHA384 = 0x3;
inline constexpr CK_ULONG CKG_MGF1_SHA512 = 0x4;

// Return values.
inline constexpr CK_RV CKR_OK = 0x0;
inline constexpr CK_RV CKR_CANCEL = 0x1;
inline constexpr CK_RV CKR_HOST_MEMORY = 0x2;
inline constexpr CK_RV CKR_SLOT_ID_INVALID = 0x3;
inline constexpr CK_RV CKR_GENERAL_ERROR = 0x5;
inline constexpr CK_RV CKR_FUNCTION_FAILED = 0x6;
inline constexpr CK_RV CKR_ARGUMENTS_BAD = 0x7;
inline constexpr CK_RV CKR_ATTRIBUTE_READ_ONLY = 0x10;
// From C_GetAttributeValue this concerns single attributes: the others in the same template are
// still filled in, and the refused one has CK_UNAVAILABLE_INFORMATION as its length.
inline constexpr CK_RV CKR_ATTRIBUTE_SENSITIVE = 0x11;
inline constexpr CK_RV CKR_ATTRIBUTE_TYPE_INVALID = 0x12;
inline constexpr CK_RV CKR_ATTRIBUTE_VALUE_INVALID = 0x13;
inline constexpr CK_RV CKR_ACTION_PROHIBITED = 0x1B;
// The token went away during the call. Its sessions are gone with it, so handles kept from before
// cannot be used after it is inserted again.
inline constexpr CK_RV CKR_DEVICE_REMOVED = 0x32;
inline constexpr CK_RV CKR_FUNCTION_CANCELED = 0x50;
inline constexpr CK_RV CKR_FUNCTION_NOT_SUPPORTED = 0x54;
inline constexpr CK_RV CKR_KEY_HANDLE_INVALID = 0x60;
inline constexpr CK_RV CKR_MECHANISM_INVALID = 0x70;
inline constexpr CK_RV CKR_OBJECT_HANDLE_INVALID = 0x82;
inline constexpr CK_RV CKR_OPERATION_NOT_INITIALIZED = 0x91;
inline constexpr CK_RV CKR_PIN_INCORRECT = 0xA0;
// The new PIN contains characters the token does not accept, as opposed to CKR_PIN_INCORRECT,
// where the PIN given does not match.
inline constexpr CK_RV CKR_PIN_INVALID = 0xA1;
inline constexpr CK_RV CKR_PIN_LEN_RANGE = 0xA2;
inline constexpr CK_RV CKR_PIN_LOCKED = 0xA4;
inline constexpr CK_RV CKR_SESSION_CLOSED = 0xB0;
inline constexpr CK_RV CKR_SESSION_HANDLE_INVALID = 0xB3;
inline constexpr CK_RV CKR_SIGNATURE_INVALID = 0xC0;
// Stands out of numeric order in this list, which has no effect because each constant carries its
// own value.
inline constexpr CK_RV CKR_TEMPLATE_INCONSISTENT = 0xD1;
inline constexpr CK_RV CKR_SIGNATURE_LEN_RANGE = 0xC1;
inline constexpr CK_RV CKR_TOKEN_NOT_PRESENT = 0xE0;
// Login belongs to the token and the application, not to one session, so a second session meets
// this code after the first has logged in.
inline constexpr CK_RV CKR_USER_ALREADY_LOGGED_IN = 0x100;
inline constexpr CK_RV CKR_USER_NOT_LOGGED_IN = 0x101;
// The needed size has been written to the length argument and the operation stays active, so the
// call can be repeated with a larger buffer and without a new C_SignInit or similar.
inline constexpr CK_RV CKR_BUFFER_TOO_SMALL = 0x150;
inline constexpr CK_RV CKR_CRYPTOKI_NOT_INITIALIZED = 0x190;
// C_Initialize counts per process: another component that uses the same module may have called it
// first.
inline constexpr CK_RV CKR_CRYPTOKI_ALREADY_INITIALIZED = 0x191;
// The start of a range, not one error: codes with this top bit set are defined by the module's
// maker, so test for code >= this value instead of equality.
inline constexpr CK_RV CKR_VENDOR_DEFINED = 0x80000000UL;

// ---- the function list ---------------------------------------------------------------------

// X(name, parameter list) for the 68 entry points in the standard order.
#define KX_CRYPTOKI_FUNCTIONS(X)                                                                                       \
  X(C_Initialize, (CK_VOID_PTR pInitArgs))                                                                             \
  X(C_Finalize, (CK_VOID_PTR pReserved))                                                                               \
  X(C_GetInfo, (CK_INFO_PTR pInfo))                                                                                    \
  X(C_GetFunctionList, (CK_FUNCTION_LIST_PTR_PTR ppFunctionList))                                                      \
  X(C_GetSlotList, (CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount))                           \
  X(C_GetSlotInfo, (CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo))                                                        \
  X(C_GetTokenInfo, (CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo))                                                      \
  X(C_GetMechanismList, (CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount))              \
  X(C_GetMechanismInfo, (CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo))                      \
  X(C_InitToken, (CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel))                 \
  X(C_InitPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen))                                  \
  X(C_SetPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,        \
               CK_ULONG ulNewLen))                                                                                     \
  X(C_OpenSession,                                                                                                     \
    (CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession))  \
  X(C_CloseSession, (CK_SESSION_HANDLE hSession))                                                                      \
  X(C_CloseAllSessions, (CK_SLOT_ID slotID))                                                                           \
  X(C_GetSessionInfo, (CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo))                                         \
  X(C_GetOperationState, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG_PTR pulOperationStateLen)) \
  X(C_SetOperationState, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG ulOperationStateLen,       \
                          CK_OBJECT_HANDLE hEncryptionKey, CK_OBJECT_HANDLE hAuthenticationKey))                       \
  X(C_Login, (CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen))             \
  X(C_Logout, (CK_SESSION_HANDLE hSession))                                                                            \
  X(C_CreateObject,                                                                                                    \
    (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject))         \
  X(C_CopyObject, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, \
                   CK_OBJECT_HANDLE_PTR phNewObject))                                                                  \
  X(C_DestroyObject, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject))                                           \
  X(C_GetObjectSize, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize))                     \
  X(C_GetAttributeValue,                                                                                               \
    (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount))              \
  X(C_SetAttributeValue,                                                                                               \
    (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount))              \
  X(C_FindObjectsInit, (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount))                     \
  X(C_FindObjects, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,              \
                    CK_ULONG_PTR pulObjectCount))                                                                      \
  X(C_FindObjectsFinal, (CK_SESSION_HANDLE hSession))                                                                  \
  X(C_EncryptInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))                   \
  X(C_Encrypt, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,         \
                CK_ULONG_PTR pulEncryptedDataLen))                                                                     \
  X(C_EncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,   \
                      CK_ULONG_PTR pulEncryptedPartLen))                                                               \
  X(C_EncryptFinal,                                                                                                    \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedPartLen))                \
  X(C_DecryptInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))                   \
  X(C_Decrypt, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,                   \
                CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen))                                                           \
  X(C_DecryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,             \
                      CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen))                                                     \
  X(C_DecryptFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen))                  \
  X(C_DigestInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism))                                           \
  X(C_Digest, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,                 \
               CK_ULONG_PTR pulDigestLen))                                                                             \
  X(C_DigestUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen))                               \
  X(C_DigestKey, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey))                                                  \
  X(C_DigestFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen))                       \
  X(C_SignInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))                      \
  X(C_Sign, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,                \
             CK_ULONG_PTR pulSignatureLen))                                                                            \
  X(C_SignUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen))                                 \
  X(C_SignFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen))                   \
  X(C_SignRecoverInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))               \
  X(C_SignRecover, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,         \
                    CK_ULONG_PTR pulSignatureLen))                                                                     \
  X(C_VerifyInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))                    \
  X(C_Verify, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,              \
               CK_ULONG ulSignatureLen))                                                                               \
  X(C_VerifyUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen))                               \
  X(C_VerifyFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen))                      \
  X(C_VerifyRecoverInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))             \
  X(C_VerifyRecover, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,  \
                      CK_ULONG_PTR pulDataLen))                                                                        \
  X(C_DigestEncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,                         \
                            CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen))                             \
  X(C_DecryptDigestUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,       \
                            CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen))                                               \
  X(C_SignEncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,                           \
                          CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen))                               \
  X(C_DecryptVerifyUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,       \
                            CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen))                                               \
  X(C_GenerateKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,               \
                    CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey))                                                     \
  X(C_GenerateKeyPair,                                                                                                 \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate,                     \
     CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,    \
     CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey))                                             \
  X(C_WrapKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,                \
                CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen))                        \
  X(C_UnwrapKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,            \
                  CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,                       \
                  CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey))                                              \
  X(C_DeriveKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,                  \
                  CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey))                  \
  X(C_SeedRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen))                                 \
  X(C_GenerateRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen))                      \
  X(C_GetFunctionStatus, (CK_SESSION_HANDLE hSession))                                                                 \
  X(C_CancelFunction, (CK_SESSION_HANDLE hSession))                                                                    \
  X(C_WaitForSlotEvent, (CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved))

// One pointer type per entry point: CK_C_Initialize, CK_C_Finalize, ... (`params` is a whole
// parameter list in its parentheses, so it cannot take more).
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define KX_CRYPTOKI_POINTER_TYPE(name, params) using CK_##name = CK_RV(*) params;
// Turns C_Logout, for instance, into using CK_C_Logout = CK_RV(*) (CK_SESSION_HANDLE hSession);.
// Done inside extern "C", so the pointer types have C linkage like the functions they point to.
KX_CRYPTOKI_FUNCTIONS(KX_CRYPTOKI_POINTER_TYPE)
#undef KX_CRYPTOKI_POINTER_TYPE

// The function list: a version followed by the 68 entry points in the standard order.
struct CK_FUNCTION_LIST {
  // Occupies 2 bytes. On a 64-bit system 6 bytes of padding follow, which puts C_Initialize at
  // offset 8.
  CK_VERSION version;
// Gives members such as CK_C_Login C_Login, so a call reads list->C_Login(...). The module fills
// the table by position: swapping two lines of the macro would still compile but call the wrong
// function.
#define KX_CRYPTOKI_LIST_ENTRY(name, params) CK_##name name;
  KX_CRYPTOKI_FUNCTIONS(KX_CRYPTOKI_LIST_ENTRY)
#undef KX_CRYPTOKI_LIST_ENTRY
};

}  // extern "C"

namespace kx {

// Number of entry points in CK_FUNCTION_LIST.
inline constexpr std::size_t kCryptokiFunctionCount = 68;

// The entry-point names in the order of CK_FUNCTION_LIST.
inline constexpr const char* kCryptokiFunctionNames[] = {
#define KX_CRYPTOKI_NAME(name, params) #name,
    KX_CRYPTOKI_FUNCTIONS(KX_CRYPTOKI_NAME)
#undef KX_CRYPTOKI_NAME
};
// Adding or removing an entry in the macro without changing the count stops the build here.
// Neither this check nor the next one notices a wrong order.
static_assert(sizeof(kCryptokiFunctionNames) / sizeof(kCryptokiFunctionNames[0]) == kCryptokiFunctionCount);
// Rounds the version up to whole pointers and adds the entries: with 8-byte pointers (2 + 7) / 8 =
// 1, and (1 + 68) * 8 = 552 bytes. A packed structure would have 546 and fail, as its pointers
// would no longer lie where the module puts them.
static_assert(sizeof(CK_FUNCTION_LIST) ==
              ((sizeof(CK_VERSION) + sizeof(void*) - 1) / sizeof(void*) + kCryptokiFunctionCount) * sizeof(void*));

}  // namespace kx

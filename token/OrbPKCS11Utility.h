#pragma once
// The token wrapper: the program's only door to a PKCS#11 module.
//
// One record wraps one module at a time. It stands on the core of token/Pkcs11Module.h: the module
// (loaded from a path with the dynamic loader, its 68 entry points resolved one by one by exported
// name, finalised and unloaded when it goes), the session with its login, the two-call attribute
// read and the object searches. On top of them it keeps each operation's calling order and log
// lines, and records the result code and the text of the last message of every operation (read
// through last_error_code() and last_error_message()). Every operation returns a CK_RV-width code (0 = success);
// PKCS#11 results pass through unchanged; the wrapper's own codes are those of base/ErrorCodes.h (0x500 no module,
// 0x501 nothing found) plus 0xE0, 0x150 and 0x82 for the situations listed below.
//
// An entry point the module does not export is never called: the operation that needs it answers
// CKR_FUNCTION_NOT_SUPPORTED (0x54) and its message names the entry point.
//
// The record has no lock: one thread at a time (the action thread, or a signing task while the
// action thread waits for it). PINs are passed as bytes with their length, copied into a buffer
// that is wiped after the call, and never logged.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/ErrorCodes.h"
#include "token/Cryptoki.h"
#include "token/Pkcs11Module.h"

class OrbPKCS11Utility {
 public:
  // Token families the wrapper tells apart (token_type()).
  static constexpr std::int32_t kTokenTypeEToken = 0;
  static constexpr std::int32_t kTokenTypeTWCA = 3;
  // slot_id() when no slot is held.
  static constexpr CK_SLOT_ID kNoSlot = kx::p11::Session::kNoSlot;
  // Capacity of the slot lists.
  static constexpr CK_ULONG kMaxSlots = 256;
  // The GoTrust module's file name (finalised but never unloaded; vendor codes of C_SetPIN).
  static constexpr const char* kGoTrustModuleName = "GTTknP11.dll";

  OrbPKCS11Utility();
  ~OrbPKCS11Utility();
  OrbPKCS11Utility(const OrbPKCS11Utility&) = delete;
  OrbPKCS11Utility& operator=(const OrbPKCS11Utility&) = delete;

  // ---- module loading, function table and error state ----------------------------------------

  // Loads the module at `path` (at most `length` characters kept as module_path(), never more than
  // 255) and resolves the function table. A loaded module is logged out, its sessions closed, and
  // with `reload` finalised and unloaded first. Never calls C_Initialize. The key handles
  // (m_private_key_handle, m_public_key_handle) are reset to 0 here, in finalize_token and in
  // release_library: a handle found through one module never reaches another.
  CK_RV load_library(const char* path, std::size_t length, bool reload);
  // Logs out, closes the sessions and finalises the module; with `unload` also unloads it
  // (except the GoTrust module). 0 when no module is loaded.
  CK_RV finalize_token(bool unload);
  // Unloads the module (no PKCS#11 call) and frees the table and the read buffers.
  void release_library();
  CK_RV last_error_code() const { return mLastErrorCode; }
  const char* last_error_message() const { return mLastErrorMsg; }
  // Formats one message into mLastErrorMsg (at most 4095 characters) and writes it to the system
  // log under the identity "PKCS#11".
  void write_log(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // ---- slots, sessions, login and PIN change ---------------------------------------------------

  // Initialises the module, takes the first slot with a token, fills `info` when given and makes
  // sure a read/write session is open (an open session that the module still knows is reused).
  CK_RV initialize_token(CK_TOKEN_INFO* info);
  // Initialises the module only; 0x191 (already initialised) reaches the caller.
  CK_RV initialize_token_ex();
  // Lists the slots with a token present: `count` receives their number (at most 256), `slots`
  // (room for 256) their IDs. A module without tokens gives 0 with a count of 0.
  CK_RV get_slot_info(CK_ULONG* count, CK_SLOT_ID* slots);
  // What the token in `slot` says about itself (C_GetTokenInfo); the current slot is unchanged.
  CK_RV get_token_info(CK_SLOT_ID slot, CK_TOKEN_INFO* info);
  // Makes `slot` the current slot and opens a read/write session on it.
  CK_RV open_session(CK_SLOT_ID slot);
  // Logs out if logged in and closes all sessions of the current slot.
  CK_RV close_session();

  // A request that makes several operations in a row checks its session once: C_GetSessionInfo
  // (the whole check of initialize_token when the module no longer knows the session), after which
  // operations skip their own check (C_Initialize, the slot list, C_GetSessionInfo) until
  // end_checked_steps() or the first call that fails, after which each checks again as before.
  // `userLoggedIn` receives whether the wrapper logged the user in and the module's session says
  // so too (a token pulled out and put back, or another program's logout, ends a login).
  CK_RV begin_checked_steps(bool* userLoggedIn = nullptr);
  void end_checked_steps() { mCheckedSteps = false; }
  // Ensures a session and logs the user in (logging out first when logged in).
  CK_RV login_token(const unsigned char* pin, CK_ULONG length);
  // Logs the user out when the wrapper logged in, leaving the session open. Keeps the last error
  // code and message, so that a caller can still report what made it log out.
  void logout_token();
  // Logs the user in on the current session, without a session check.
  CK_RV login_token_ex(const unsigned char* pin, CK_ULONG length);
  // Reads what the current slot's token says about a mechanism (key sizes, flags).
  CK_RV get_mechanism_info(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info);
  // Changes the user PIN.
  CK_RV change_token_pin(const unsigned char* oldPin, CK_ULONG oldLength, const unsigned char* newPin,
                         CK_ULONG newLength);

  // ---- object search, attributes and key lookup ------------------------------------------------

  // Class values: 0 data, 1 certificate, 2 public key, 3 private key.
  // `count` in: capacity of `handles`; out: number found (0x501 when none).
  CK_RV find_all_object_by_class(CK_OBJECT_CLASS objectClass, CK_OBJECT_HANDLE* handles, CK_ULONG* count);
  // First object of the class whose CKA_LABEL equals the bytes; `found` gets the number of
  // matches (at most 8).
  CK_RV find_object_by_label(CK_OBJECT_CLASS objectClass, const unsigned char* label, CK_ULONG length,
                             CK_OBJECT_HANDLE* handle, CK_ULONG* found);
  // Every object of the class whose CKA_LABEL equals the bytes, however many; an empty list (and
  // 0) when there is none.
  CK_RV find_all_objects_by_label(CK_OBJECT_CLASS objectClass, const unsigned char* label, CK_ULONG length,
                                  std::vector<CK_OBJECT_HANDLE>& handles);
  // The first private key of type `keyType` whose CKA_ID is `id`, on the logged-in token
  // (kObjectNotFound when none). The key an earlier call found on the same session is taken again
  // when one read shows that it still is such a key (class, type and ID), with no search.
  CK_RV find_private_key_by_id(const std::vector<unsigned char>& id, CK_KEY_TYPE keyType, CK_OBJECT_HANDLE& key);
  // The certificate objects whose CKA_SERIAL_NUMBER is `serialDer` (the DER INTEGER), the first
  // `capacity` of one C_FindObjects; an empty list (and 0) when none.
  CK_RV find_certificates_by_serial_number(const std::vector<unsigned char>& serialDer, CK_ULONG capacity,
                                           std::vector<CK_OBJECT_HANDLE>& handles);
  // Every object, of any class, whose CKA_ID equals the bytes; an empty list (and 0) when none.
  CK_RV find_all_objects_by_id(const unsigned char* id, CK_ULONG length, std::vector<CK_OBJECT_HANDLE>& handles);
  CK_RV find_data_object_by_label(const unsigned char* label, CK_ULONG length, CK_OBJECT_HANDLE* handle,
                                  CK_ULONG* found);
  CK_RV find_certificate_by_label(const unsigned char* label, CK_ULONG length, CK_OBJECT_HANDLE* handle,
                                  CK_ULONG* found);
  CK_RV find_public_key_by_label(const unsigned char* label, CK_ULONG length, CK_OBJECT_HANDLE* handle,
                                 CK_ULONG* found);
  CK_RV find_private_key_by_label(const unsigned char* label, CK_ULONG length, CK_OBJECT_HANDLE* handle,
                                  CK_ULONG* found);
  // Reads CKA_VALUE into the record's value buffer; `value` points into the record's buffer (valid until the
  // next value read or release_library).
  CK_RV get_object_value_by_handle(CK_OBJECT_HANDLE handle, unsigned char** value, CK_ULONG* length);
  // One C_GetAttributeValue with the caller's template and buffers.
  CK_RV get_attributes_by_handle(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* attributes, CK_ULONG count);
  // One C_SetAttributeValue with the caller's template (a label or a data object's value changed
  // in place).
  CK_RV set_attributes_by_handle(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* attributes, CK_ULONG count);
  // Reads CKA_PUBLIC_EXPONENT and CKA_MODULUS into the record's exponent and modulus buffers.
  CK_RV get_public_key_value_by_handle(CK_OBJECT_HANDLE handle, unsigned char** exponent, CK_ULONG* exponentLength,
                                       unsigned char** modulus, CK_ULONG* modulusLength);
  // Reads CKA_MODULUS into the record's modulus buffer (shared with the public-key read).
  CK_RV get_private_key_modulus_by_handle(CK_OBJECT_HANDLE handle, unsigned char** modulus, CK_ULONG* length);
  // The first of the first 25 private keys whose modulus equals the bytes (same length).
  CK_RV get_private_handle_by_key_modulus(CK_OBJECT_HANDLE* handle, const unsigned char* modulus, CK_ULONG length);

  // ---- signing and object creation -------------------------------------------------------------

  // PKCS#1 v1.5 (CKM_RSA_PKCS) over the data as given. `signatureLength` in: capacity, out: length.
  CK_RV sign_pkcs_by_private_key(CK_OBJECT_HANDLE key, const unsigned char* data, CK_ULONG length,
                                 unsigned char* signature, CK_ULONG* signatureLength);
  // ECDSA (CKM_ECDSA) over a digest made by the caller: the token answers r||s.
  CK_RV sign_digest_ecdsa(CK_OBJECT_HANDLE key, const unsigned char* digest, CK_ULONG length, unsigned char* signature,
                          CK_ULONG* signatureLength);
  // RSA-PSS (CKM_RSA_PKCS_PSS) over a digest made by the caller with `hash` (CKM_SHA256/384/512),
  // MGF1 of the same hash and a salt as long as the digest.
  CK_RV sign_digest_rsa_pss(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE hash, const unsigned char* digest, CK_ULONG length,
                            unsigned char* signature, CK_ULONG* signatureLength);
  // The signature of a PKCS#7 SignedData: SHA-256 with RSA (CKM_SHA256_RSA_PKCS) over the data;
  // with the TWCA module the PKCS#1 block is built here and signed raw. `certificate` and
  // `digestName` are carried for the encoder and not used.
  CK_RV sign_pkcs7_by_private_key(CK_OBJECT_HANDLE key, const unsigned char* certificate, CK_ULONG certificateLength,
                                  const char* digestName, const unsigned char* data, CK_ULONG length,
                                  unsigned char* signature, CK_ULONG* signatureLength);
  CK_RV sign_pkcs7_by_private_key_TWCA(CK_OBJECT_HANDLE key, const unsigned char* certificate,
                                       CK_ULONG certificateLength, const char* digestName, const unsigned char* data,
                                       CK_ULONG length, unsigned char* signature, CK_ULONG* signatureLength);
  // A token data object (CKA_TOKEN, CKA_CLASS, CKA_LABEL, CKA_VALUE, CKA_APPLICATION); its handle
  // goes to `created` when given.
  CK_RV create_data_object(const unsigned char* label, CK_ULONG labelLength, const unsigned char* value,
                           CK_ULONG valueLength, const unsigned char* application, CK_ULONG applicationLength,
                           CK_OBJECT_HANDLE* created = nullptr);
  // An RSA key pair of `bits`; the handles go to m_public_key_handle and m_private_key_handle.
  CK_RV create_rsa_keypair(const unsigned char* publicLabel, CK_ULONG publicLabelLength,
                           const unsigned char* privateLabel, CK_ULONG privateLabelLength, const unsigned char* id,
                           CK_ULONG idLength, CK_ULONG bits);
  // An EC key pair on the curve that `ecParams` names (the DER OID of CKA_EC_PARAMS); the private
  // key is private, sensitive and never extractable. The handles as create_rsa_keypair's.
  CK_RV create_ec_keypair(const unsigned char* publicLabel, CK_ULONG publicLabelLength,
                          const unsigned char* privateLabel, CK_ULONG privateLabelLength, const unsigned char* id,
                          CK_ULONG idLength, const unsigned char* ecParams, CK_ULONG ecParamsLength);
  // The CKA_EC_PARAMS and CKA_EC_POINT of an EC public key object.
  CK_RV get_ec_public_key_by_handle(CK_OBJECT_HANDLE handle, std::vector<unsigned char>& ecParams,
                                    std::vector<unsigned char>& ecPoint);
  // The CKA_ID the last key pair made was given (a TWCA token's pairs all have the ID 01).
  const std::vector<unsigned char>& last_key_pair_id() const { return mLastKeyPairId; }
  // An X.509 certificate object with the CKA_ID of the key pair it belongs to (software pairs a
  // certificate with its key by that ID).
  CK_RV create_certificate(const unsigned char* label, CK_ULONG labelLength, const unsigned char* subject,
                           CK_ULONG subjectLength, const unsigned char* certificate, CK_ULONG certificateLength,
                           const unsigned char* id, CK_ULONG idLength);
  CK_RV delete_object_by_handle(CK_OBJECT_HANDLE handle);

  // ---- what the record holds, read through these ----------------------------------------------

  // A module is loaded (by load_library; until it is unloaded).
  bool library_loaded() const { return mModule != nullptr; }
  // The wrapper logged the user in (and has not logged out since).
  bool logged_in() const { return mSession.loggedIn(); }
  // The token family (kTokenTypeEToken, kTokenTypeTWCA), set by whoever loads the module.
  std::int32_t token_type() const { return mTokenType; }
  void set_token_type(std::int32_t type) { mTokenType = type; }
  // The path load_library was given (at most 255 characters of it).
  const char* module_path() const { return mModulePath.c_str(); }
  // The current slot (kNoSlot when none) and session (0 when none).
  CK_SLOT_ID slot_id() const { return mSession.slot(); }
  CK_SESSION_HANDLE session_handle() const { return mSession.handle(); }
  // The module's function table; every entry empty when no module is loaded.
  const CK_FUNCTION_LIST& functions() const;
  // The handles of the key pair create_rsa_keypair made last (0 after a load, finalise or unload).
  CK_OBJECT_HANDLE generated_public_key() const { return m_public_key_handle; }
  CK_OBJECT_HANDLE generated_private_key() const { return m_private_key_handle; }

 private:
  std::unique_ptr<kx::p11::Module> mModule;
  kx::p11::Session mSession;
  std::int32_t mTokenType = kTokenTypeEToken;
  std::string mModulePath;
  CK_RV mLastErrorCode = 0;
  char mLastErrorMsg[4096] = {};
  // The buffers the value reads hand out pointers into.
  std::vector<unsigned char> mDataValue;
  std::vector<unsigned char> mExponent;
  std::vector<unsigned char> mModulus;
  CK_OBJECT_HANDLE m_private_key_handle = 0;
  CK_OBJECT_HANDLE m_public_key_handle = 0;
  std::vector<unsigned char> mLastKeyPairId;
  bool mCheckedSteps = false;  // begin_checked_steps: the session is known good
  // The key find_private_key_by_id found last, and on which session.
  struct FoundKey {
    CK_SESSION_HANDLE session = 0;
    CK_KEY_TYPE type = 0;
    std::vector<unsigned char> id;
    CK_OBJECT_HANDLE handle = 0;
  } mFoundKey;

  // The code of one module call; an entry point the module does not export (or a module that is
  // not there) answers 0x54 with a message naming it.
  CK_RV Checked(const char* operation, const kx::p11::Result& result);
  // The failed step of a read or search as its code, logged as "[operation] <entry><suffix>
  // error:0x..<end>".
  CK_RV Failed(const char* operation, const kx::p11::Failure& failure, const char* end);
  void ClearMessage() { mLastErrorMsg[0] = '\0'; }
  // An operation asked without a module: 0x500, and no message of an earlier operation left to be
  // read as this one's.
  CK_RV NotLoaded() {
    ClearMessage();
    return mLastErrorCode = kx::kLibraryNotLoaded;
  }
  // Logs out and closes every session of the slot, each step logged under `operation`.
  void EndSessions(const char* operation);
  // Drops the key handles of the module loaded so far (they would name nothing, or another key,
  // in a module loaded, reloaded or finalised since), and its checked session.
  void ForgetKeyHandles() {
    m_private_key_handle = 0;
    m_public_key_handle = 0;
    mFoundKey = {};
    mCheckedSteps = false;
  }
  bool IsGoTrustModule() const;
  CK_RV ReadSlotList(const char* operation, CK_SLOT_ID* slots, CK_ULONG* count);
  CK_RV Login(const char* operation, const unsigned char* pin, CK_ULONG length);
  CK_RV ListObjects(const char* operation, CK_ATTRIBUTE* tmpl, CK_ULONG count, std::vector<CK_OBJECT_HANDLE>& handles);
  CK_RV FindObjects(CK_OBJECT_CLASS objectClass, CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handles,
                    CK_ULONG capacity, CK_ULONG* found);
  CK_RV ReadAttributes(const char* operation, CK_OBJECT_HANDLE handle, std::span<const CK_ATTRIBUTE_TYPE> types,
                       std::span<std::vector<unsigned char>* const> buffers);
  CK_RV Sign(const char* operation, CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, const unsigned char* data,
             CK_ULONG length, unsigned char* signature, CK_ULONG* signatureLength);
  CK_RV CreateObject(const char* operation, CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* created = nullptr);
  // A TWCA token's key pairs all have the CKA_ID 01: `id` becomes that one for such a token.
  void UsePairIdOfTheFamily(const unsigned char*& id, CK_ULONG& idLength) const;
  // C_GenerateKeyPair with the templates; the handles and the ID kept as the key pair made last.
  CK_RV GenerateKeyPair(const char* operation, CK_MECHANISM_TYPE mechanism, std::span<CK_ATTRIBUTE> publicTemplate,
                        std::span<CK_ATTRIBUTE> privateTemplate, const unsigned char* id, CK_ULONG idLength);
  CK_ULONG ModulusBytesOf(CK_OBJECT_HANDLE key);
};

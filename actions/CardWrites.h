#pragma once
// Writes of the card layout that a cut at any step (the agent killed, the token pulled out) leaves
// recoverable, and the recovery of what such a cut left.
//
// A write replaces a fixed set of labelled objects (one kind of write: the card's serial number,
// the card, the card's certificate). It goes in steps, each one module call, so that at every cut
// the objects under the layout's labels are one whole generation (the old one or the new one),
// and the rest is recognisably pending:
//   1. a mark: the data object "KX-PENDING-WRITE" whose value names the kind of write;
//   2. the new objects, each under its label with "KX-PENDING:" before it;
//   3. each new object's label set again, unchanged (a module that cannot change labels is found
//      out here, before anything old goes: the write is then undone and made the direct way);
//   4. the mark is labelled "KX-COMMITTED-WRITE": from here the write goes forward;
//   5. the old objects go; 6. each new object takes the layout's label; 7. the mark goes.
// A step that fails before the commit undoes the write (the pending objects and the mark go) and
// the token is as it was. After the commit a failure leaves the rest to the recovery.
//
// RecoverCardWrites, at LoadLib and before each card action, reads the marks: an uncommitted
// write is undone, a committed one finished. Private objects show only to a login: without one,
// what concerns them (and the mark) waits for the next recovery after a login.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "actions/Action.h"
#include "token/OrbPKCS11Utility.h"

namespace kx {

inline constexpr std::string_view kCardSerialLabel = "EOICARDSN";
inline constexpr std::string_view kUserIdLabel = "EOI2SID1";
inline constexpr std::string_view kOrganizationIdLabel = "EOI2SID2";
inline constexpr std::string_view kCertificateLabel = "EOI2Cert";
inline constexpr std::string_view kTwcaPublicLabel = "TWCA.pubkey";
inline constexpr std::string_view kTwcaPrivateLabel = "TWCA.prikey";
inline constexpr std::string_view kBaltcaPublicLabel = "BALTCA.pubkey";
inline constexpr std::string_view kBaltcaPrivateLabel = "BALTCA.prikey";

// One object of a kind of write: made anew, or only removed with the old generation.
struct CardObject {
  CK_OBJECT_CLASS objectClass;
  std::string_view label;
  bool madeAnew;
};

struct CardWriteKind {
  std::string_view name;  // the mark's value
  std::span<const CardObject> objects;
};

extern const CardWriteKind kCardSerialWrite;       // setCardSN
extern const CardWriteKind kCardLayoutWrite;       // makeCard
extern const CardWriteKind kCardCertificateWrite;  // LoadCertB64

// The label a new object carries until its write is made current.
std::string PendingLabel(std::string_view label);

// One write of `kind`. Its steps that make objects are given in order; each is told the label to
// give each object it makes (the pending label, or the layout's own on the direct way).
class CardWrite {
 public:
  using LabelFor = std::function<std::string(std::string_view label)>;
  using Make = std::function<CK_RV(const LabelFor& labelFor)>;

  CardWrite(OrbPKCS11Utility& token, const CardWriteKind& kind, const char* method, std::string& message)
      : mToken(token), mKind(kind), mMethod(method), mMessage(message) {}

  CardWrite& Create(const char* step, Make make);
  CardWrite& CreateData(const char* step, std::string_view label, std::string value, std::string application);

  // Runs the write; the code of the step that failed (its text in `message`, naming the step).
  ResultCode Run();

 private:
  struct Step {
    const char* name;
    Make make;
  };
  ResultCode RunPending();
  ResultCode RunDirect();
  ResultCode Fail(ResultCode code, const std::string& step);
  void Undo();

  OrbPKCS11Utility& mToken;
  const CardWriteKind& mKind;
  const char* mMethod;
  std::string& mMessage;
  std::vector<Step> mSteps;
  CK_OBJECT_HANDLE mMark = 0;
};

// Finishes or undoes the card writes a cut left on the token (best effort: a step the module
// refuses is tried again at the next recovery).
void RecoverCardWrites(OrbPKCS11Utility& token);

}  // namespace kx

#include "actions/CardWrites.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/Text.h"
#include "kx_version.h"

namespace kx {
namespace {

constexpr std::string_view kMarkLabel = "KX-PENDING-WRITE";
constexpr std::string_view kCommittedMarkLabel = "KX-COMMITTED-WRITE";
constexpr std::string_view kPendingPrefix = "KX-PENDING:";
constexpr std::string_view kMarkApplication = KX_APPLICATION_NAME;
// RunPending's answer when the module cannot change labels (never a module's code).
constexpr ResultCode kDirectWayNeeded = ~ResultCode{0};

constexpr std::array kSerialObjects{CardObject{CKO_DATA, kCardSerialLabel, true}};
constexpr std::array kLayoutObjects{
    CardObject{CKO_DATA, kUserIdLabel, true},
    CardObject{CKO_DATA, kOrganizationIdLabel, true},
    CardObject{CKO_PUBLIC_KEY, kTwcaPublicLabel, true},
    CardObject{CKO_PRIVATE_KEY, kTwcaPrivateLabel, true},
    CardObject{CKO_PUBLIC_KEY, kBaltcaPublicLabel, false},
    CardObject{CKO_PRIVATE_KEY, kBaltcaPrivateLabel, false},
};
constexpr std::array kCertificateObjects{CardObject{CKO_DATA, kCertificateLabel, true},
                                         CardObject{CKO_CERTIFICATE, kCertificateLabel, true}};

// Codes of a module that cannot change an object's label: the write is then made the direct way.
bool CannotRelabel(CK_RV rv) {
  return rv == CKR_ATTRIBUTE_READ_ONLY || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_FUNCTION_NOT_SUPPORTED ||
         rv == CKR_ACTION_PROHIBITED;
}

const char* ClassName(CK_OBJECT_CLASS objectClass) {
  switch (objectClass) {
    case CKO_DATA:
      return "data object";
    case CKO_CERTIFICATE:
      return "certificate";
    case CKO_PUBLIC_KEY:
      return "public key";
    default:
      return "private key";
  }
}

std::string ObjectName(const CardObject& object) {
  return std::string(ClassName(object.objectClass)) + " \"" + std::string(object.label) + "\"";
}

CK_ULONG Length(std::string_view text) { return static_cast<CK_ULONG>(text.size()); }

CK_RV FindAll(OrbPKCS11Utility& token, CK_OBJECT_CLASS objectClass, std::string_view label,
              std::vector<CK_OBJECT_HANDLE>& handles) {
  handles.clear();
  return token.find_all_objects_by_label(objectClass, AsBytes(label), Length(label), handles);
}

CK_RV SetAttribute(OrbPKCS11Utility& token, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, std::string_view value) {
  CK_ATTRIBUTE attribute{type, const_cast<unsigned char*>(AsBytes(value)), Length(value)};
  return token.set_attributes_by_handle(handle, &attribute, 1);
}

// Gives each pending object of `object` the label `label`; the first failing call's code.
CK_RV LabelPending(OrbPKCS11Utility& token, const CardObject& object, std::string_view label) {
  std::vector<CK_OBJECT_HANDLE> handles;
  CK_RV rv = FindAll(token, object.objectClass, PendingLabel(object.label), handles);
  for (std::size_t i = 0; rv == CKR_OK && i < handles.size(); ++i)
    rv = SetAttribute(token, handles[i], CKA_LABEL, label);
  return rv;
}

// Removes every object of the class with the label; false when a search or a removal failed.
bool RemoveAll(OrbPKCS11Utility& token, CK_OBJECT_CLASS objectClass, std::string_view label) {
  std::vector<CK_OBJECT_HANDLE> handles;
  if (FindAll(token, objectClass, label, handles) != CKR_OK) return false;
  bool removed = true;
  for (const CK_OBJECT_HANDLE handle : handles) removed = token.delete_object_by_handle(handle) == CKR_OK && removed;
  return removed;
}

const CardWriteKind* KindNamed(std::string_view name) {
  for (const CardWriteKind* kind : {&kCardSerialWrite, &kCardLayoutWrite, &kCardCertificateWrite})
    if (kind->name == name) return kind;
  return nullptr;
}

// Goes on with a committed write: what is still pending replaces what the layout's label holds,
// the objects that go with the old generation go. False when a step failed.
bool Finish(OrbPKCS11Utility& token, const CardWriteKind& kind) {
  bool finished = true;
  for (const CardObject& object : kind.objects) {
    if (!object.madeAnew) {
      finished = RemoveAll(token, object.objectClass, object.label) && finished;
      continue;
    }
    std::vector<CK_OBJECT_HANDLE> pending;
    if (FindAll(token, object.objectClass, PendingLabel(object.label), pending) != CKR_OK) {
      finished = false;
      continue;
    }
    if (pending.empty()) continue;  // made current already
    if (!RemoveAll(token, object.objectClass, object.label)) {
      finished = false;
      continue;
    }
    for (const CK_OBJECT_HANDLE handle : pending)
      finished = SetAttribute(token, handle, CKA_LABEL, object.label) == CKR_OK && finished;
  }
  return finished;
}

// Removes what an uncommitted write made. False when a step failed.
bool Discard(OrbPKCS11Utility& token, const CardWriteKind& kind) {
  bool discarded = true;
  for (const CardObject& object : kind.objects)
    if (object.madeAnew) discarded = RemoveAll(token, object.objectClass, PendingLabel(object.label)) && discarded;
  return discarded;
}

bool HasPrivateObjects(const CardWriteKind& kind) {
  return std::any_of(kind.objects.begin(), kind.objects.end(),
                     [](const CardObject& object) { return object.objectClass == CKO_PRIVATE_KEY; });
}

}  // namespace

const CardWriteKind kCardSerialWrite{"setCardSN", kSerialObjects};
const CardWriteKind kCardLayoutWrite{"makeCard", kLayoutObjects};
const CardWriteKind kCardCertificateWrite{"LoadCertB64", kCertificateObjects};

std::string PendingLabel(std::string_view label) { return std::string(kPendingPrefix) + std::string(label); }

CardWrite& CardWrite::Create(const char* step, Make make) {
  mSteps.push_back({step, std::move(make)});
  return *this;
}

CardWrite& CardWrite::CreateData(const char* step, std::string_view label, std::string value, std::string application) {
  return Create(
      step, [this, label, value = std::move(value), application = std::move(application)](const LabelFor& labelFor) {
        const std::string given = labelFor(label);
        return mToken.create_data_object(AsBytes(given), Length(given), AsBytes(value), Length(value),
                                         AsBytes(application), Length(application));
      });
}

ResultCode CardWrite::Fail(ResultCode code, const std::string& step) {
  mMessage = "[" + std::string(mMethod) + "] " + step + " failed: " + std::string(mToken.last_error_message());
  return code;
}

void CardWrite::Undo() {
  // The pending objects first, then the mark: a cut in between leaves an uncommitted mark, which
  // the recovery undoes.
  if (Discard(mToken, mKind) && mMark != 0) mToken.delete_object_by_handle(mMark);
  mMark = 0;
}

ResultCode CardWrite::Run() {
  const ResultCode code = RunPending();
  if (code != kDirectWayNeeded) return code;
  return RunDirect();
}

ResultCode CardWrite::RunPending() {
  if (CK_RV rv =
          mToken.create_data_object(AsBytes(kMarkLabel), Length(kMarkLabel), AsBytes(mKind.name), Length(mKind.name),
                                    AsBytes(kMarkApplication), Length(kMarkApplication), &mMark);
      rv != CKR_OK)
    return Fail(rv, "mark the write");
  const LabelFor pending = [](std::string_view label) { return PendingLabel(label); };
  for (const Step& step : mSteps) {
    if (CK_RV rv = step.make(pending); rv != CKR_OK) {
      Fail(rv, step.name);
      Undo();
      return rv;
    }
  }
  // Each new object's label set again as it is: a module that cannot change labels says so now.
  for (const CardObject& object : mKind.objects) {
    if (!object.madeAnew) continue;
    if (const CK_RV rv = LabelPending(mToken, object, PendingLabel(object.label)); rv != CKR_OK) {
      if (!CannotRelabel(rv)) Fail(rv, "label " + ObjectName(object));
      Undo();
      return CannotRelabel(rv) ? kDirectWayNeeded : rv;
    }
  }
  if (CK_RV rv = SetAttribute(mToken, mMark, CKA_LABEL, kCommittedMarkLabel); rv != CKR_OK) {
    Fail(rv, "commit the write");
    Undo();
    return rv;
  }
  // The old generation goes. When its first object cannot go, the write is taken back.
  bool removedAny = false;
  for (const CardObject& object : mKind.objects) {
    std::vector<CK_OBJECT_HANDLE> old;
    CK_RV rv = FindAll(mToken, object.objectClass, object.label, old);
    for (std::size_t i = 0; rv == CKR_OK && i < old.size(); ++i) {
      rv = mToken.delete_object_by_handle(old[i]);
      removedAny = removedAny || rv == CKR_OK;
    }
    if (rv != CKR_OK) {
      Fail(rv, (old.empty() ? "find " : "delete ") + ObjectName(object));
      if (!removedAny && SetAttribute(mToken, mMark, CKA_LABEL, kMarkLabel) == CKR_OK) Undo();
      return rv;
    }
  }
  for (const CardObject& object : mKind.objects) {
    if (!object.madeAnew) continue;
    if (const CK_RV rv = LabelPending(mToken, object, object.label); rv != CKR_OK)
      return Fail(rv, "label " + ObjectName(object));
  }
  if (CK_RV rv = mToken.delete_object_by_handle(mMark); rv != CKR_OK) return Fail(rv, "end the write");
  mMark = 0;
  return kOk;
}

// The direct way, for a module that cannot change labels: the new objects are made under the
// layout's labels, then the old ones go (a cut in between leaves both generations).
ResultCode CardWrite::RunDirect() {
  struct Old {
    const CardObject* object;
    std::vector<CK_OBJECT_HANDLE> handles;
  };
  std::vector<Old> olds;
  for (const CardObject& object : mKind.objects) {
    Old old{&object, {}};
    if (CK_RV rv = FindAll(mToken, object.objectClass, object.label, old.handles); rv != CKR_OK)
      return Fail(rv, "find " + ObjectName(object));
    olds.push_back(std::move(old));
  }
  // Removes every object under a layout label that was not there before.
  const auto undo = [&] {
    for (const Old& old : olds) {
      std::vector<CK_OBJECT_HANDLE> now;
      if (FindAll(mToken, old.object->objectClass, old.object->label, now) != CKR_OK) continue;
      for (const CK_OBJECT_HANDLE handle : now)
        if (std::find(old.handles.begin(), old.handles.end(), handle) == old.handles.end())
          mToken.delete_object_by_handle(handle);
    }
  };
  const LabelFor own = [](std::string_view label) { return std::string(label); };
  for (const Step& step : mSteps) {
    if (CK_RV rv = step.make(own); rv != CKR_OK) {
      Fail(rv, step.name);
      undo();
      return rv;
    }
  }
  bool removedAny = false;
  for (const Old& old : olds) {
    for (const CK_OBJECT_HANDLE handle : old.handles) {
      if (CK_RV rv = mToken.delete_object_by_handle(handle); rv != CKR_OK) {
        Fail(rv, "delete " + ObjectName(*old.object));
        if (!removedAny) undo();
        return rv;
      }
      removedAny = true;
    }
  }
  return kOk;
}

void RecoverCardWrites(OrbPKCS11Utility& token) {
  for (const bool committed : {true, false}) {
    std::vector<CK_OBJECT_HANDLE> marks;
    if (FindAll(token, CKO_DATA, committed ? kCommittedMarkLabel : kMarkLabel, marks) != CKR_OK) continue;
    for (const CK_OBJECT_HANDLE mark : marks) {
      unsigned char* bytes = nullptr;
      CK_ULONG length = 0;
      if (token.get_object_value_by_handle(mark, &bytes, &length) != CKR_OK) continue;
      const CardWriteKind* kind = KindNamed(std::string_view(reinterpret_cast<const char*>(bytes), length));
      if (kind == nullptr) continue;  // not a write of this layout: left as it is
      const bool done = committed ? Finish(token, *kind) : Discard(token, *kind);
      // Without a login the private objects do not show: the mark stays for a recovery after one.
      if (done && (token.logged_in() || !HasPrivateObjects(*kind))) token.delete_object_by_handle(mark);
    }
  }
}

}  // namespace kx

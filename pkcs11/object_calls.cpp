// The objects: C_CreateObject, C_CopyObject, C_DestroyObject, C_GetObjectSize, the attributes
// (C_GetAttributeValue, C_SetAttributeValue, with the rules of what may change as a table), and
// the search (C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal).
#include "entry_points.h"
#include "key_files.h"
#include "module.h"
#include "secret_keys.h"
#include "session_keys.h"

namespace qvp11 {

namespace {

// ---- attribute changes --------------------------------------------------------------------

enum class Value { kBytes, kBool };
enum class When { kAlways, kCopyOnly, kToTrue, kToFalse };

// The attributes a caller may change, by C_SetAttributeValue or in the template of
// C_CopyObject, and on which classes; every other attribute the module knows is read-only.
struct Change {
  CK_ATTRIBUTE_TYPE type;
  Value value;
  When when;
  std::vector<CK_OBJECT_CLASS> classes;  // empty: every class
};

const std::vector<Change>& Changes() {
  static const std::vector<CK_OBJECT_CLASS> kKeys = {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY,
                                                     CKO_SECRET_KEY};
  static const std::vector<CK_OBJECT_CLASS> kSecrets = {CKO_PRIVATE_KEY, CKO_SECRET_KEY};
  static const std::vector<Change> table = {
      {CKA_LABEL, Value::kBytes, When::kAlways, {}},
      {CKA_ID, Value::kBytes, When::kAlways, {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}},
      {CKA_APPLICATION, Value::kBytes, When::kAlways, {CKO_DATA}},
      {CKA_OBJECT_ID, Value::kBytes, When::kAlways, {CKO_DATA}},
      {CKA_VALUE, Value::kBytes, When::kAlways, {CKO_DATA}},
      {CKA_START_DATE, Value::kBytes, When::kAlways, kKeys},
      {CKA_END_DATE, Value::kBytes, When::kAlways, kKeys},
      {CKA_SUBJECT, Value::kBytes, When::kAlways, kKeys},
      {CKA_ENCRYPT, Value::kBool, When::kAlways, {CKO_PUBLIC_KEY, CKO_SECRET_KEY}},
      {CKA_VERIFY, Value::kBool, When::kAlways, {CKO_PUBLIC_KEY, CKO_SECRET_KEY}},
      {CKA_DECRYPT, Value::kBool, When::kAlways, {CKO_PRIVATE_KEY, CKO_SECRET_KEY}},
      {CKA_SIGN, Value::kBool, When::kAlways, {CKO_PRIVATE_KEY, CKO_SECRET_KEY}},
      // Latching: a key made sensitive, or unextractable, stays so.
      {CKA_SENSITIVE, Value::kBool, When::kToTrue, kSecrets},
      {CKA_EXTRACTABLE, Value::kBool, When::kToFalse, kSecrets},
      // Only in a copy, which is a new object: whether it is private, and modifiable at all.
      {CKA_PRIVATE, Value::kBool, When::kCopyOnly, {}},
      {CKA_MODIFIABLE, Value::kBool, When::kCopyOnly, {}},
  };
  return table;
}

// Checks every attribute of the template before any is applied, so a refused change leaves
// the object as it was. CKA_TOKEN of a copy is checked by the caller.
CK_RV CheckChanges(const Object& object, const Template& t, bool copying) {
  for (CK_ULONG i = 0; i < t.n; ++i) {
    const CK_ATTRIBUTE& a = t.attrs[i];
    if (copying && a.type == CKA_TOKEN) continue;
    const Change* change = nullptr;
    for (const Change& c : Changes()) {
      if (c.type == a.type) change = &c;
    }
    const bool forClass =
        change != nullptr &&
        (change->classes.empty() || std::find(change->classes.begin(), change->classes.end(),
                                              object.klass) != change->classes.end());
    if (!forClass || (change->when == When::kCopyOnly && !copying)) {
      // An attribute of the object, or one the standard names, is there and read-only.
      return object.Find(a.type) != nullptr || a.type < CKA_VENDOR_DEFINED
                 ? CKR_ATTRIBUTE_READ_ONLY
                 : CKR_ATTRIBUTE_TYPE_INVALID;
    }
    if (a.pValue == nullptr && a.ulValueLen > 0) return CKR_ARGUMENTS_BAD;
    if (change->value == Value::kBool &&
        (a.ulValueLen != sizeof(CK_BBOOL) || a.pValue == nullptr)) {
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (change->when == When::kToTrue || change->when == When::kToFalse) {
      const bool wanted = *static_cast<const CK_BBOOL*>(a.pValue) != CK_FALSE;
      if (wanted != object.Flag(a.type) && wanted != (change->when == When::kToTrue)) {
        return CKR_ATTRIBUTE_READ_ONLY;
      }
    }
  }
  return CKR_OK;
}

void ApplyChanges(Object* object, const Template& t) {
  for (CK_ULONG i = 0; i < t.n; ++i) {
    const CK_ATTRIBUTE& a = t.attrs[i];
    if (a.type == CKA_TOKEN) continue;
    const auto* bytes = static_cast<const std::uint8_t*>(a.pValue);
    object->Set(a.type, bytes == nullptr ? Bytes{} : Bytes(bytes, bytes + a.ulValueLen));
  }
  // A key that became sensitive or unextractable hides the values it showed.
  if ((object->klass == CKO_PRIVATE_KEY || object->klass == CKO_SECRET_KEY) &&
      (object->Flag(CKA_SENSITIVE) || !object->Flag(CKA_EXTRACTABLE))) {
    for (CK_ATTRIBUTE_TYPE type : {CKA_VALUE, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
                                   CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT}) {
      auto it = object->attributes.find(type);
      if (it == object->attributes.end()) continue;
      Wipe(&it->second);
      object->attributes.erase(it);
      object->sensitive.push_back(type);
    }
  }
}

// ---- objects ------------------------------------------------------------------------------

// Attributes a caller may give for a session object of its own, besides those the module sets.
CK_RV SessionObject(CK_SESSION_HANDLE h, const Template& t, CK_OBJECT_CLASS klass, ObjectPtr* out) {
  auto object = std::make_shared<Object>();
  object->origin = Origin::kSession;
  object->owner = h;
  if (klass == CKO_CERTIFICATE) {
    bool bad = false;
    const std::optional<CK_ULONG> type = t.GetUlong(CKA_CERTIFICATE_TYPE, &bad);
    const std::optional<Bytes> der = t.GetBytes(CKA_VALUE);
    if (bad || (type && *type != CKC_X_509)) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (!der) return CKR_TEMPLATE_INCOMPLETE;
    if (!CertificateObject(*der, object.get())) return CKR_ATTRIBUTE_VALUE_INVALID;
  } else {
    object->klass = CKO_DATA;
    object->SetUlong(CKA_CLASS, CKO_DATA);
    object->Set(CKA_VALUE, t.GetBytes(CKA_VALUE).value_or(Bytes{}));
    object->Set(CKA_APPLICATION, t.GetBytes(CKA_APPLICATION).value_or(Bytes{}));
    object->Set(CKA_OBJECT_ID, t.GetBytes(CKA_OBJECT_ID).value_or(Bytes{}));
  }
  bool bad = false;
  object->SetFlag(CKA_TOKEN, false);
  object->SetFlag(CKA_PRIVATE, t.GetBool(CKA_PRIVATE, &bad).value_or(false));
  object->SetFlag(CKA_MODIFIABLE, t.GetBool(CKA_MODIFIABLE, &bad).value_or(true));
  if (bad) return CKR_ATTRIBUTE_VALUE_INVALID;
  object->Set(CKA_LABEL, t.GetBytes(CKA_LABEL).value_or(Bytes{}));
  if (klass == CKO_CERTIFICATE) object->Set(CKA_ID, t.GetBytes(CKA_ID).value_or(Bytes{}));
  *out = std::move(object);
  return CKR_OK;
}

CK_RV CreateTokenObject(const Template& t, CK_OBJECT_CLASS klass, std::string* identity) {
  bool bad = false;
  if (t.GetBool(CKA_PRIVATE, &bad).value_or(false)) {
    // Files on the card are readable without the PIN: nothing here could keep one private.
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (bad) return CKR_ATTRIBUTE_VALUE_INVALID;
  const std::optional<Bytes> contents = t.GetBytes(CKA_VALUE);
  const std::string label = [&] {
    const std::optional<Bytes> l = t.GetBytes(CKA_LABEL);
    return l ? std::string(l->begin(), l->end()) : std::string();
  }();
  std::int32_t rc = 0;
  if (klass == CKO_CERTIFICATE) {
    const std::optional<CK_ULONG> type = t.GetUlong(CKA_CERTIFICATE_TYPE, &bad);
    if (bad || (type && *type != CKC_X_509)) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (!contents) return CKR_TEMPLATE_INCOMPLETE;
    Object parsed;
    if (!CertificateObject(*contents, &parsed)) return CKR_ATTRIBUTE_VALUE_INVALID;
    // The role: from the key pair's CKA_ID, or from a label naming the role.
    const std::optional<Bytes> id = t.GetBytes(CKA_ID);
    const CertRole* role = id && !id->empty() ? RoleById(*id) : nullptr;
    if (role == nullptr) role = RoleByLabel(label);
    if (role == nullptr)
      return id && !id->empty() ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_TEMPLATE_INCOMPLETE;
    ByteBlob cert{static_cast<std::uint32_t>(contents->size()),
                  const_cast<std::uint8_t*>(contents->data())};
    rc = QVCERT_ImportCert(gModule.storeName.c_str(), &cert, 1, role->kind, nullptr, role->usage);
    *identity = "file:1:" + std::string(role->label);
  } else {
    std::uint32_t kind = 0;
    if (const std::optional<Bytes> app = t.GetBytes(CKA_APPLICATION); app && !app->empty()) {
      const std::optional<std::uint32_t> k = KindOfApplication(*app);
      if (!k) return CKR_ATTRIBUTE_VALUE_INVALID;
      kind = *k;
    }
    if (label.empty() || label.size() > 31 || label.find('\0') != std::string::npos) {
      return label.empty() ? CKR_TEMPLATE_INCOMPLETE : CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // A data object never takes the place of a certificate, of the private-key file or of a
    // key file.
    if ((kind == 1 && RoleByLabel(label) != nullptr) || (kind == 2 && label == "LBL_KEY") ||
        IsKeyFile(kind, label)) {
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    const Bytes data = contents.value_or(Bytes{});
    rc = QVCA_ImportFile(label.c_str(), kind, data.empty() ? nullptr : data.data(),
                         static_cast<std::uint32_t>(data.size()));
    *identity = "file:" + std::to_string(kind) + ":" + label;
  }
  if (rc == ERR_READER_CLOSE || rc == ERR_WRITE_STORE_EF) return CKR_DEVICE_MEMORY;
  return InSession(FromLibrary(rc, CKR_DEVICE_ERROR));
}

// A card key pair goes as a whole, whichever of its two objects is destroyed: its private key
// with it, so only after the user's login. The erase is not made to wait on a read of the pair:
// a read the card refuses looks like a pair not there, and erasing one already gone is
// harmless. The pair is read again after it, whatever the erase's result.
CK_RV ErasePair(std::uint32_t keySpec) {
  if (gModule.login != Login::kUser) return CKR_USER_NOT_LOGGED_IN;
  const CK_RV rv = CardErasePair(gModule.storeName, keySpec);
  Refresh({true, false, keySpec});
  return InSession(rv);
}

}  // namespace

CK_RV CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE* attrs, CK_ULONG n, CK_OBJECT_HANDLE* out) {
  return WithSession(h, Follow::kCard, [&](Session& s) {
    if ((attrs == nullptr && n > 0) || out == nullptr) return CKR_ARGUMENTS_BAD;
    const Template t{attrs, n};
    bool bad = false;
    const std::optional<CK_ULONG> klass = t.GetUlong(CKA_CLASS, &bad);
    const bool token = t.GetBool(CKA_TOKEN, &bad).value_or(false);
    if (bad) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (!klass) return CKR_TEMPLATE_INCOMPLETE;
    const bool key =
        *klass == CKO_PUBLIC_KEY || *klass == CKO_PRIVATE_KEY || *klass == CKO_SECRET_KEY;
    // Keys from outside are session keys, but for a private key the card can hold.
    if (*klass != CKO_CERTIFICATE && *klass != CKO_DATA && (!key || token)) {
      if (token && *klass == CKO_PRIVATE_KEY) return ImportCardKey(s, t, out);
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (!token) {
      ObjectPtr object;
      const CK_RV rv = *klass == CKO_SECRET_KEY ? CreateSecretKey(h, t, &object)
                       : key                    ? SessionRsaKey(h, t, *klass, &object)
                                                : SessionObject(h, t, *klass, &object);
      if (rv != CKR_OK) return rv;
      if (object->IsPrivate() && gModule.login != Login::kUser) return CKR_USER_NOT_LOGGED_IN;
      *out = AddObject(std::move(object));
      return CKR_OK;
    }
    if ((s.flags & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_ONLY;
    std::string identity;
    if (const CK_RV rv = CreateTokenObject(t, *klass, &identity); rv != CKR_OK) return rv;
    if (const CK_RV rv = Refresh(); rv != CKR_OK) return InSession(rv);
    auto it = gModule.tokenHandles.find(identity);
    if (it == gModule.tokenHandles.end() || !gModule.objects.contains(it->second)) {
      return CKR_DEVICE_ERROR;
    }
    *out = it->second;
    return CKR_OK;
  });
}

CK_RV DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE oh) {
  return WithSession(h, Follow::kCard, [&](Session& s) {
    const ObjectPtr object = FindObject(oh);
    if (!object) return CKR_OBJECT_HANDLE_INVALID;
    if (object->origin == Origin::kSession) {
      gModule.objects.erase(oh);
      return CKR_OK;
    }
    if ((s.flags & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_ONLY;
    if (object->origin == Origin::kCardKey) return ErasePair(object->keySpec);
    const std::int32_t rc = QVCA_DeleteFile(object->fileLabel.c_str(), object->fileKind);
    Refresh();
    if (rc == ERR_READER_CLOSE) return CKR_OK;  // already gone from the card
    return InSession(FromLibrary(rc, CKR_DEVICE_ERROR));
  });
}

CK_RV GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE oh, CK_ULONG* size) {
  return WithSession(h, Follow::kNone, [&](Session& /*session*/) {
    if (size == nullptr) return CKR_ARGUMENTS_BAD;
    if (!FindObject(oh)) return CKR_OBJECT_HANDLE_INVALID;
    *size = CK_UNAVAILABLE_INFORMATION;
    return CKR_OK;
  });
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE oh, CK_ATTRIBUTE* attrs, CK_ULONG n) {
  return WithSession(h, Follow::kNone, [&](Session& /*session*/) {
    if (attrs == nullptr && n > 0) return CKR_ARGUMENTS_BAD;
    const ObjectPtr object = FindObject(oh);
    if (!object) return CKR_OBJECT_HANDLE_INVALID;
    return CopyAttributes(*object, attrs, n);
  });
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE* attrs, CK_ULONG n) {
  return WithSession(h, Follow::kCard, [&](Session& s) {
    if (attrs == nullptr && n > 0) return CKR_ARGUMENTS_BAD;
    if (s.finding) return CKR_OPERATION_ACTIVE;
    const Template t{attrs, n};
    if (const CK_RV rv = Refresh(KindsFor(t)); rv != CKR_OK) return InSession(rv);
    s.found.clear();
    s.foundAt = 0;
    for (const auto& [oh, object] : gModule.objects) {
      if (Visible(*object) && Matches(*object, t)) s.found.push_back(oh);
    }
    s.finding = true;
    return CKR_OK;
  });
}

CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* out, CK_ULONG room, CK_ULONG* n) {
  return WithSession(h, Follow::kNone, [&](Session& s) {
    if ((out == nullptr && room > 0) || n == nullptr) return CKR_ARGUMENTS_BAD;
    if (!s.finding) return CKR_OPERATION_NOT_INITIALIZED;
    CK_ULONG given = 0;
    while (given < room && s.foundAt < s.found.size()) out[given++] = s.found[s.foundAt++];
    *n = given;
    return CKR_OK;
  });
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE h) {
  return WithSession(h, Follow::kNone, [&](Session& s) {
    if (!s.finding) return CKR_OPERATION_NOT_INITIALIZED;
    s.finding = false;
    s.found.clear();
    return CKR_OK;
  });
}

// ---- copies and changes -------------------------------------------------------------------

CK_RV CopyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE oh, CK_ATTRIBUTE* attrs, CK_ULONG n,
                 CK_OBJECT_HANDLE* out) {
  return WithSession(h, Follow::kCard, [&](Session& /*session*/) {
    if ((attrs == nullptr && n > 0) || out == nullptr) return CKR_ARGUMENTS_BAD;
    const ObjectPtr object = FindObject(oh);
    if (!object) return CKR_OBJECT_HANDLE_INVALID;
    const Template t{attrs, n};
    bool bad = false;
    const bool token = t.GetBool(CKA_TOKEN, &bad).value_or(false);
    if (bad) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (const CK_RV rv = CheckChanges(*object, t, true); rv != CKR_OK) return rv;
    // A copy is a session object: the card holds a key pair per container slot and files under
    // their labels, so another copy on the card would replace, not add. The card's private keys
    // are operations on the card, not values, and are not copied either.
    if (token) return CKR_TEMPLATE_INCONSISTENT;
    if (object->origin == Origin::kCardKey && object->klass == CKO_PRIVATE_KEY) {
      return CKR_ACTION_PROHIBITED;
    }
    if (!object->Flag(CKA_COPYABLE) && object->Find(CKA_COPYABLE) != nullptr) {
      return CKR_ACTION_PROHIBITED;
    }
    auto copy = std::make_shared<Object>(*object);
    copy->origin = Origin::kSession;
    copy->owner = h;
    copy->fileLabel.clear();
    copy->keyPath.clear();
    copy->SetFlag(CKA_TOKEN, false);
    ApplyChanges(copy.get(), t);
    if (copy->IsPrivate() && gModule.login != Login::kUser) return CKR_USER_NOT_LOGGED_IN;
    *out = AddObject(std::move(copy));
    return CKR_OK;
  });
}

CK_RV SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE oh, CK_ATTRIBUTE* attrs, CK_ULONG n) {
  return WithSession(h, Follow::kCard, [&](Session& s) {
    if (attrs == nullptr && n > 0) return CKR_ARGUMENTS_BAD;
    const ObjectPtr object = FindObject(oh);
    if (!object) return CKR_OBJECT_HANDLE_INVALID;
    const Template t{attrs, n};
    if (object->origin != Origin::kSession) {
      if ((s.flags & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_ONLY;
      // What the card keeps of a file or a key pair is its contents under a fixed label: none of
      // the attributes can change there.
      if (const CK_RV rv = CheckChanges(*object, t, false); rv != CKR_OK) return rv;
      return n == 0 ? CKR_OK : CKR_ACTION_PROHIBITED;
    }
    if (object->Find(CKA_MODIFIABLE) != nullptr && !object->Flag(CKA_MODIFIABLE)) {
      return CKR_ACTION_PROHIBITED;
    }
    if (const CK_RV rv = CheckChanges(*object, t, false); rv != CKR_OK) return rv;
    ApplyChanges(object.get(), t);
    return CKR_OK;
  });
}

}  // namespace qvp11

// The functions that edit objects (C_CopyObject, C_SetAttributeValue), secret keys
// (C_GenerateKey, C_DigestKey), the random seed, and the slot's events.
#include <chrono>
#include <condition_variable>

#include "module.h"
#include "secret_keys.h"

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

// ---- slot events --------------------------------------------------------------------------

constexpr auto kEventPoll = std::chrono::milliseconds(200);

struct SlotEvents {
  std::optional<CardIdentity> seen;  // the card the last answer stood for
  std::uint64_t finalized = 0;       // counts the C_Finalize calls a waiter may miss
};
SlotEvents gEvents;
std::condition_variable_any gEventWake;

// True when the card in the reader is not the one last reported (the first look only notes it).
bool CardChanged() {
  CardIdentity now = ReadCardIdentity();
  if (!gEvents.seen) {
    gEvents.seen = std::move(now);
    return false;
  }
  if (*gEvents.seen == now) return false;
  gEvents.seen = std::move(now);
  return true;
}

}  // namespace

// ---- objects ------------------------------------------------------------------------------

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

// ---- keys ---------------------------------------------------------------------------------

CK_RV DigestKey(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key) {
  return WithSession(h, Follow::kNone, [&](Session& s) {
    if (!s.digest.active) return CKR_OPERATION_NOT_INITIALIZED;
    const ObjectPtr object = FindObject(key);
    if (!object || (object->klass != CKO_PUBLIC_KEY && object->klass != CKO_PRIVATE_KEY &&
                    object->klass != CKO_SECRET_KEY)) {
      return CKR_KEY_HANDLE_INVALID;
    }
    // Only a secret key's value can be digested.
    if (!object->secret) return CKR_KEY_INDIGESTIBLE;
    const Bytes& value = object->secret->bytes;
    s.digest.data.insert(s.digest.data.end(), value.begin(), value.end());
    return CKR_OK;
  });
}

CK_RV GenerateKey(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_ATTRIBUTE* attrs, CK_ULONG n,
                  CK_OBJECT_HANDLE* out) {
  return WithSession(h, Follow::kNone, [&](Session& /*session*/) {
    if (m == nullptr || out == nullptr || (attrs == nullptr && n > 0)) return CKR_ARGUMENTS_BAD;
    if (!IsSecretKeyGeneration(m->mechanism)) return CKR_MECHANISM_INVALID;
    if (m->pParameter != nullptr || m->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    ObjectPtr key;
    if (const CK_RV rv = GenerateSecretKey(h, m->mechanism, Template{attrs, n}, &key);
        rv != CKR_OK) {
      return rv;
    }
    if (key->IsPrivate() && gModule.login != Login::kUser) return CKR_USER_NOT_LOGGED_IN;
    *out = AddObject(std::move(key));
    return CKR_OK;
  });
}

// ---- secret-key ciphers -------------------------------------------------------------------

namespace {

// The output of a part, or of the whole, worked out on a copy of the state: a size query or a
// buffer too small leaves the operation as it was, anything else ends it or moves it on.
CK_RV CipherStep(Operation& op, bool encrypt, bool update, bool last, const Bytes& in, CK_BYTE* out,
                 CK_ULONG* outN) {
  CipherState state = op.cipher;
  Bytes result;
  CK_RV rv = CKR_OK;
  if (update) rv = CipherUpdate(op.mechanism, *op.key, encrypt, &state, in, &result);
  if (rv == CKR_OK && last) rv = CipherFinal(op.mechanism, *op.key, encrypt, &state, &result);
  if (rv != CKR_OK) {
    Wipe(&result);
    state.Reset();
    op.Reset();
    return rv;
  }
  const CK_ULONG needed = result.size();
  if (out == nullptr || *outN < needed) {
    *outN = needed;
    Wipe(&result);
    state.Reset();
    return out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  }
  if (needed > 0) std::memcpy(out, result.data(), needed);
  *outN = needed;
  Wipe(&result);
  if (last) {
    state.Reset();
    op.Reset();
  } else {
    op.cipher.Reset();
    op.cipher = std::move(state);
  }
  return CKR_OK;
}

}  // namespace

CK_RV CipherWhole(Operation& op, bool encrypt, const Bytes& data, CK_BYTE* out, CK_ULONG* outN) {
  return CipherStep(op, encrypt, true, true, data, out, outN);
}

CK_RV CipherPart(CK_SESSION_HANDLE h, bool encrypt, bool last, const CK_BYTE* in, CK_ULONG n,
                 CK_BYTE* out, CK_ULONG* outN) {
  return WithSession(h, Follow::kNone, [&](Session& s) {
    Operation& op = encrypt ? s.encrypt : s.decrypt;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    if ((in == nullptr && n > 0) || outN == nullptr) {
      op.Reset();
      return CKR_ARGUMENTS_BAD;
    }
    // RSA takes its one block in one call.
    if (!IsSecretCipher(op.mechanism)) return CKR_FUNCTION_NOT_SUPPORTED;
    const Bytes data = n > 0 ? Bytes(in, in + n) : Bytes{};
    return CipherStep(op, encrypt, !last, last, data, out, outN);
  });
}

// ---- random -------------------------------------------------------------------------------

CK_RV SeedRandom(CK_SESSION_HANDLE h, CK_BYTE* seed, CK_ULONG n) {
  return WithSession(h, Follow::kNone, [&](Session& /*session*/) {
    if (seed == nullptr && n > 0) return CKR_ARGUMENTS_BAD;
    // The random numbers come from the library's generator, which takes no seed.
    return CKR_RANDOM_SEED_NOT_SUPPORTED;
  });
}

// ---- slot events --------------------------------------------------------------------------

// An event is another card in the reader than the one the last answer stood for, or a card
// taken out or put in: told by the reader driver (ICC_identity, no card command). Blocking,
// the reader is asked at an interval, and C_Finalize ends the wait.
CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved) {
  std::unique_lock<std::recursive_mutex> lock(gMutex);
  if (!gModule.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (slot == nullptr || reserved != nullptr) return CKR_ARGUMENTS_BAD;
  const std::uint64_t finalized = gEvents.finalized;
  while (!CardChanged()) {
    if ((flags & CKF_DONT_BLOCK) != 0) return CKR_NO_EVENT;
    gEventWake.wait_for(lock, kEventPoll, [&] { return gEvents.finalized != finalized; });
    if (gEvents.finalized != finalized || !gModule.initialized) {
      return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
  }
  *slot = 0;
  return CKR_OK;
}

void EndSlotWaits() {
  ++gEvents.finalized;
  gEvents.seen.reset();
  gEventWake.notify_all();
}

}  // namespace qvp11

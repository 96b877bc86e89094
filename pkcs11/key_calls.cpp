// Keys made or installed: the card's key pairs (C_GenerateKeyPair with CKA_TOKEN, a private
// key given as values to C_CreateObject), session key pairs, and secret keys (C_GenerateKey).
#include "entry_points.h"
#include "key_files.h"
#include "module.h"
#include "secret_keys.h"
#include "session_keys.h"

namespace qvp11 {

namespace {

// The container's pair a new key goes to: named by CKA_ID (01 exchange, 02 signature), else
// the exchange pair for a key that decrypts and does not sign, the signature pair otherwise.
CK_RV CardPairFor(const Template& pub, const Template& priv, std::uint32_t* out) {
  std::optional<Bytes> id = priv.GetBytes(CKA_ID);
  if (!id || id->empty()) id = pub.GetBytes(CKA_ID);
  bool bad = false;
  std::uint32_t spec = AT_SIGNATURE;
  if (id && !id->empty()) {
    if (id->size() != 1 || ((*id)[0] != kExchangeId && (*id)[0] != kSignatureId)) {
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    *out = (*id)[0] == kExchangeId ? AT_KEYEXCHANGE : AT_SIGNATURE;
    return CKR_OK;
  }
  const bool signs = priv.GetBool(CKA_SIGN, &bad).value_or(true);
  const bool decrypts = priv.GetBool(CKA_DECRYPT, &bad).value_or(false);
  if (!signs && decrypts) spec = AT_KEYEXCHANGE;
  // A new key replaces the pair in its place: only a caller who names that pair by its CKA_ID
  // replaces one that is there. Asked of the card: another program may have made it.
  if (const CK_RV rv = Refresh({true, false, spec}); rv != CKR_OK) return InSession(rv);
  if (CardKeyHandle(CKO_PUBLIC_KEY, spec) != 0) return CKR_TEMPLATE_INCOMPLETE;
  *out = spec;
  return bad ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_OK;
}

// A pair made or installed again replaces the keys every session's operations were started
// with (perhaps by a key of another size): those operations end.
void EndPairOperations(std::uint32_t spec) {
  for (auto& [h, session] : gModule.sessions) {
    for (Operation* op : {&session.sign, &session.verify, &session.encrypt, &session.decrypt}) {
      if (op->active && op->key && op->key->origin == Origin::kCardKey &&
          op->key->keySpec == spec) {
        op->Reset();
      }
    }
  }
}

}  // namespace

// A 1024- or 2048-bit RSA private key given as values, installed as one of the container's
// pairs.
CK_RV ImportCardKey(Session& s, const Template& t, CK_OBJECT_HANDLE* out) {
  if ((s.flags & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_ONLY;
  if (gModule.login != Login::kUser) return CKR_USER_NOT_LOGGED_IN;
  bool bad = false;
  // The card gives no private key out, and uses one only after the PIN.
  if (!t.GetBool(CKA_SENSITIVE, &bad).value_or(true) ||
      t.GetBool(CKA_EXTRACTABLE, &bad).value_or(false) ||
      !t.GetBool(CKA_PRIVATE, &bad).value_or(true)) {
    return CKR_TEMPLATE_INCONSISTENT;
  }
  if (bad) return CKR_ATTRIBUTE_VALUE_INVALID;
  std::uint32_t spec = 0;
  if (const CK_RV rv = CardPairFor(Template{}, t, &spec); rv != CKR_OK) return rv;
  const CK_RV installed = CardImportKeyPair(gModule.storeName, spec, t);
  // A refused or cut-off install may have changed the pair too.
  if (installed != CKR_ATTRIBUTE_VALUE_INVALID && installed != CKR_TEMPLATE_INCOMPLETE) {
    EndPairOperations(spec);
  }
  if (installed != CKR_OK) return InSession(installed);
  if (const CK_RV rv = Refresh(); rv != CKR_OK) return InSession(rv);
  *out = CardKeyHandle(CKO_PRIVATE_KEY, spec);
  return *out != 0 ? CKR_OK : CKR_DEVICE_ERROR;
}

namespace {

// ---- key pairs ----------------------------------------------------------------------------

CK_RV GenerateSessionPair(CK_SESSION_HANDLE h, CK_ULONG bits, const Template& pub,
                          const Template& priv, CK_OBJECT_HANDLE* pubOut,
                          CK_OBJECT_HANDLE* privOut) {
  Bytes pubRecord;
  SecretBytes privRecord;
  if (const CK_RV rv = SoftwarePairRecords(bits, &pubRecord, &privRecord); rv != CKR_OK) return rv;
  Bytes modulus, exponent;
  Pkey key =
      PrivateKeyFromRecord(privRecord.bytes.data(), privRecord.bytes.size(), &modulus, &exponent);
  if (!key) return CKR_FUNCTION_FAILED;
  std::shared_ptr<EVP_PKEY> shared(key.release(), PkeyFree{});
  bool bad = false;
  auto make = [&](CK_OBJECT_CLASS klass, const Template& t) {
    ObjectPtr object = SessionKeyObject(h, klass, modulus, exponent, shared, t, &bad);
    object->SetFlag(CKA_LOCAL, true);
    object->SetUlong(CKA_KEY_GEN_MECHANISM, CKM_RSA_PKCS_KEY_PAIR_GEN);
    return object;
  };
  ObjectPtr pubObject = make(CKO_PUBLIC_KEY, pub);
  ObjectPtr privObject = make(CKO_PRIVATE_KEY, priv);
  if (bad) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (const CK_RV rv = ProtectSessionKey(priv, false, privObject.get()); rv != CKR_OK) return rv;
  if ((pubObject->IsPrivate() || privObject->IsPrivate()) && gModule.login != Login::kUser) {
    return CKR_USER_NOT_LOGGED_IN;
  }
  *pubOut = AddObject(std::move(pubObject));
  *privOut = AddObject(std::move(privObject));
  return CKR_OK;
}

CK_RV GenerateCardPair(Session& s, CK_ULONG bits, const Template& pub, const Template& priv,
                       CK_OBJECT_HANDLE* pubOut, CK_OBJECT_HANDLE* privOut) {
  if ((s.flags & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_ONLY;
  if (gModule.login != Login::kUser) return CKR_USER_NOT_LOGGED_IN;
  if (!IsCardKeyBits(bits)) return CKR_KEY_SIZE_RANGE;
  // The card's private key never leaves it: a key asked to be readable cannot be made there.
  bool bad = false;
  if (!priv.GetBool(CKA_SENSITIVE, &bad).value_or(true) ||
      priv.GetBool(CKA_EXTRACTABLE, &bad).value_or(false)) {
    return CKR_TEMPLATE_INCONSISTENT;
  }
  if (bad) return CKR_ATTRIBUTE_VALUE_INVALID;
  std::uint32_t spec = 0;
  if (const CK_RV rv = CardPairFor(pub, priv, &spec); rv != CKR_OK) return rv;
  const CK_RV made = CardGenerateKeyPair(gModule.storeName, spec, bits);
  EndPairOperations(spec);  // a generation that failed may have left the old pair unusable
  if (made != CKR_OK) return InSession(made);
  if (const CK_RV rv = Refresh(); rv != CKR_OK) return InSession(rv);
  *pubOut = CardKeyHandle(CKO_PUBLIC_KEY, spec);
  *privOut = CardKeyHandle(CKO_PRIVATE_KEY, spec);
  return *pubOut != 0 && *privOut != 0 ? CKR_OK : CKR_DEVICE_ERROR;
}

}  // namespace

CK_RV GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_ATTRIBUTE* pubAttrs, CK_ULONG pubN,
                      CK_ATTRIBUTE* privAttrs, CK_ULONG privN, CK_OBJECT_HANDLE* pubOut,
                      CK_OBJECT_HANDLE* privOut) {
  return WithSession(h, Follow::kCard, [&](Session& s) {
    if (m == nullptr || pubOut == nullptr || privOut == nullptr ||
        (pubAttrs == nullptr && pubN > 0) || (privAttrs == nullptr && privN > 0)) {
      return CKR_ARGUMENTS_BAD;
    }
    if (m->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
    if (m->pParameter != nullptr || m->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    const Template pub{pubAttrs, pubN}, priv{privAttrs, privN};
    bool bad = false;
    const std::optional<CK_ULONG> bits = pub.GetUlong(CKA_MODULUS_BITS, &bad);
    const bool pubToken = pub.GetBool(CKA_TOKEN, &bad).value_or(false);
    const bool privToken = priv.GetBool(CKA_TOKEN, &bad).value_or(false);
    if (bad) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (!bits) return CKR_TEMPLATE_INCOMPLETE;
    if (pubToken != privToken) return CKR_TEMPLATE_INCONSISTENT;
    // Both the card and the library's software generation use the exponent 65537.
    if (const std::optional<Bytes> e = pub.GetBytes(CKA_PUBLIC_EXPONENT); e) {
      if (StripZeros(e->data(), e->size()) != Bytes{0x01, 0x00, 0x01}) {
        return CKR_ATTRIBUTE_VALUE_INVALID;
      }
    }
    if (pubToken && !priv.GetBool(CKA_PRIVATE, &bad).value_or(true)) {
      return GenerateKeyFilePair(s, *bits, pub, priv, pubOut, privOut);
    }
    return pubToken ? GenerateCardPair(s, *bits, pub, priv, pubOut, privOut)
                    : GenerateSessionPair(h, *bits, pub, priv, pubOut, privOut);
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

}  // namespace qvp11

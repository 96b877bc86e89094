// The cryptographic operations of a session: signing, verifying, encrypting and decrypting
// (RSA and the secret-key ciphers), digests, and random numbers.
#include <openssl/crypto.h>

#include "entry_points.h"
#include "module.h"
#include "secret_keys.h"
#include "session_keys.h"

namespace qvp11 {

namespace {

// ---- secret-key ciphers -------------------------------------------------------------------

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

// ---- cryptographic operations -------------------------------------------------------------

enum class Use { kSign, kVerify, kEncrypt, kDecrypt };

Operation& OperationOf(Session& s, Use use) {
  switch (use) {
    case Use::kSign:
      return s.sign;
    case Use::kVerify:
      return s.verify;
    case Use::kEncrypt:
      return s.encrypt;
    default:
      return s.decrypt;
  }
}

CK_RV OperationInit(CK_SESSION_HANDLE h, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, Use use) {
  return WithSession(h, Follow::kNone, [&](Session& s) {
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    Operation& op = OperationOf(s, use);
    if (op.active) return CKR_OPERATION_ACTIVE;
    const MechanismEntry* m = FindMechanism(mechanism->mechanism);
    const CK_FLAGS needed = use == Use::kSign      ? CKF_SIGN
                            : use == Use::kVerify  ? CKF_VERIFY
                            : use == Use::kEncrypt ? CKF_ENCRYPT
                                                   : CKF_DECRYPT;
    if (m == nullptr || (m->flags & needed) == 0) return CKR_MECHANISM_INVALID;
    const bool padded = IsPss(mechanism->mechanism) || IsOaep(mechanism->mechanism);
    const bool cipher = IsSecretCipher(mechanism->mechanism);
    if (!padded && !cipher &&
        (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0)) {
      return CKR_MECHANISM_PARAM_INVALID;
    }
    const ObjectPtr object = FindObject(key);
    if (!object) return CKR_KEY_HANDLE_INVALID;
    const bool wantsPrivate = use == Use::kSign || use == Use::kDecrypt;
    const bool mac = HmacLength(mechanism->mechanism) != 0;
    const CK_OBJECT_CLASS klass = mac || cipher  ? CKO_SECRET_KEY
                                  : wantsPrivate ? CKO_PRIVATE_KEY
                                                 : CKO_PUBLIC_KEY;
    if (object->klass != klass) return CKR_KEY_TYPE_INCONSISTENT;
    if (mac || cipher) {
      if (const CK_RV rv = KeyFits(*object); rv != CKR_OK) return rv;
    }
    CipherState state;
    if (cipher) {
      if (object->Find(CKA_KEY_TYPE) == nullptr ||
          *object->Find(CKA_KEY_TYPE) != UlongBytes(CipherKeyType(mechanism->mechanism))) {
        return CKR_KEY_TYPE_INCONSISTENT;
      }
      if (const CK_RV rv = CipherStart(*mechanism, &state); rv != CKR_OK) return rv;
    }
    RsaPadding padding;
    if (padded) {
      const Bytes* modulus = object->Find(CKA_MODULUS);
      if (modulus == nullptr) return CKR_KEY_TYPE_INCONSISTENT;
      if (const CK_RV rv = ReadPadding(*mechanism, *modulus, &padding); rv != CKR_OK) return rv;
    }
    if (!mac && !cipher && !object->pkey && (object->origin != Origin::kCardKey || !wantsPrivate)) {
      const Bytes* n = object->Find(CKA_MODULUS);
      const Bytes* e = object->Find(CKA_PUBLIC_EXPONENT);
      if (n == nullptr || e == nullptr) return CKR_KEY_TYPE_INCONSISTENT;
      object->pkey = std::shared_ptr<EVP_PKEY>(PublicKeyFromValues(*n, *e).release(), PkeyFree{});
      if (!object->pkey) return CKR_FUNCTION_FAILED;
    }
    const CK_ATTRIBUTE_TYPE allowed = use == Use::kSign      ? CKA_SIGN
                                      : use == Use::kVerify  ? CKA_VERIFY
                                      : use == Use::kEncrypt ? CKA_ENCRYPT
                                                             : CKA_DECRYPT;
    if (!object->Flag(allowed)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (object->origin == Origin::kCardKey && wantsPrivate && gModule.login != Login::kUser) {
      return CKR_USER_NOT_LOGGED_IN;
    }
    op.Reset();
    op.active = true;
    op.mechanism = mechanism->mechanism;
    op.padding = std::move(padding);
    op.cipher = std::move(state);
    op.key = object;
    return CKR_OK;
  });
}

// The raw mechanism's block: the data right-aligned in k bytes.
CK_RV RawBlock(const Bytes& data, std::size_t k, Bytes* block) {
  if (data.size() > k) return CKR_DATA_LEN_RANGE;
  block->assign(k - data.size(), 0);
  block->insert(block->end(), data.begin(), data.end());
  return CKR_OK;
}

// The block a signature is made of, or compared with: PKCS #1 type 1 around the data or its
// DigestInfo, or the data itself right-aligned for the raw mechanism.
CK_RV SignatureBlock(const Operation& op, const Bytes& data, Bytes* block) {
  const std::size_t k = op.key->modulusBytes;
  if (IsPss(op.mechanism)) {
    return PssBlock(op.mechanism, op.padding, *op.key->Find(CKA_MODULUS), data, block);
  }
  if (op.mechanism == CKM_RSA_X_509) return RawBlock(data, k, block);
  Bytes payload = data;
  if (const CK_MECHANISM_TYPE digest = DigestOf(op.mechanism); digest != 0) {
    Bytes hash;
    if (!Digest(digest, data.data(), data.size(), &hash)) return CKR_FUNCTION_FAILED;
    payload = DigestInfo(digest, hash);
  }
  return Pkcs1Type1(payload, k, block) ? CKR_OK : CKR_DATA_LEN_RANGE;
}

// x^d mod n with the operation's key: on the card for the container's keys, with libcrypto
// for session keys.
CK_RV PrivateTransform(const Operation& op, bool sign, const Bytes& block, Bytes* out) {
  if (op.key->origin == Origin::kCardKey) {
    // The library would ask for a PIN (or present its default one) when none is cached.
    if (gModule.login != Login::kUser || QV_IsPVKEnabeled(0) != 1) {
      return CKR_USER_NOT_LOGGED_IN;
    }
    const CK_RV rv = CardPrivate(*op.key, sign, block, out);
    if (rv != CKR_KEY_CHANGED && rv != CKR_DEVICE_ERROR) return InSession(rv);
    // Another program may have made the pair again since this key was read, of the other
    // size, which the card refuses for this block. The pair is read again: when it is not
    // this key any more, its handle stands for the card's new key from now on.
    const CK_RV failed = rv == CKR_KEY_CHANGED ? CKR_DEVICE_ERROR : rv;
    if (Refresh({true, false, op.key->keySpec}) != CKR_OK) return InSession(failed);
    const ObjectPtr now = FindObject(CardKeyHandle(CKO_PRIVATE_KEY, op.key->keySpec));
    if (now == nullptr || now->Find(CKA_MODULUS) == nullptr ||
        *now->Find(CKA_MODULUS) != *op.key->Find(CKA_MODULUS)) {
      return CKR_FUNCTION_FAILED;  // the key this operation was begun with is gone
    }
    return InSession(failed);
  }
  return RawPrivate(op.key->pkey.get(), block, out);
}

CK_RV SignFinish(Session& s, const Bytes& data, CK_BYTE* signature, CK_ULONG* length) {
  Operation& op = s.sign;
  if (const std::size_t macLength = HmacLength(op.mechanism); macLength != 0) {
    if (const auto rv = OutputNeeds(signature, length, macLength)) return *rv;
    Bytes mac;
    const CK_RV rv = Hmac(op.mechanism, *op.key, data, &mac);
    if (rv == CKR_OK) {
      std::memcpy(signature, mac.data(), mac.size());
      *length = mac.size();
    }
    op.Reset();
    return rv;
  }
  const std::size_t k = op.key->modulusBytes;
  if (const auto rv = OutputNeeds(signature, length, k)) return *rv;
  Bytes block, out;
  CK_RV rv = SignatureBlock(op, data, &block);
  if (rv == CKR_OK) rv = PrivateTransform(op, true, block, &out);
  if (rv == CKR_OK) {
    std::memcpy(signature, out.data(), k);
    *length = k;
  }
  if (rv == CKR_DATA_INVALID) rv = CKR_DATA_LEN_RANGE;
  op.Reset();
  return rv;
}

CK_RV VerifyFinish(Session& s, const Bytes& data, const CK_BYTE* signature, CK_ULONG length) {
  Operation& op = s.verify;
  const std::size_t macLength = HmacLength(op.mechanism);
  const std::size_t k = macLength != 0 ? macLength : op.key->modulusBytes;
  CK_RV rv = CKR_OK;
  Bytes expected, recovered;
  if (length != k) {
    rv = CKR_SIGNATURE_LEN_RANGE;
  } else if (macLength != 0) {
    rv = Hmac(op.mechanism, *op.key, data, &expected);
    if (rv == CKR_OK && CRYPTO_memcmp(expected.data(), signature, k) != 0) {
      rv = CKR_SIGNATURE_INVALID;
    }
  } else if (IsPss(op.mechanism)) {
    rv = PssVerify(op.mechanism, op.padding, op.key->pkey.get(), data,
                   Bytes(signature, signature + k));
  } else {
    rv = SignatureBlock(op, data, &expected);
    if (rv == CKR_OK) {
      rv = RawPublic(op.key->pkey.get(), Bytes(signature, signature + k), &recovered);
      if (rv == CKR_DATA_INVALID) rv = CKR_SIGNATURE_INVALID;
      if (rv == CKR_OK && recovered != expected) rv = CKR_SIGNATURE_INVALID;
    }
  }
  op.Reset();
  return rv;
}

CK_RV EncryptFinish(Session& s, const Bytes& data, CK_BYTE* out, CK_ULONG* length) {
  Operation& op = s.encrypt;
  if (IsSecretCipher(op.mechanism)) return CipherWhole(op, true, data, out, length);
  const std::size_t k = op.key->modulusBytes;
  if (const auto rv = OutputNeeds(out, length, k)) return *rv;
  Bytes block, result;
  CK_RV rv = CKR_OK;
  if (IsOaep(op.mechanism)) {
    rv = OaepEncrypt(op.padding, op.key->pkey.get(), data, &result);
  } else {
    if (op.mechanism == CKM_RSA_X_509) {
      rv = RawBlock(data, k, &block);
    } else if (!Pkcs1Type2(data, k, &block)) {
      rv = data.size() > k - 11 ? CKR_DATA_LEN_RANGE : CKR_FUNCTION_FAILED;
    }
    if (rv == CKR_OK) rv = RawPublic(op.key->pkey.get(), block, &result);
  }
  if (rv == CKR_OK) {
    std::memcpy(out, result.data(), k);
    *length = k;
  }
  op.Reset();
  return rv;
}

CK_RV DecryptFinish(Session& s, const Bytes& data, CK_BYTE* out, CK_ULONG* length) {
  Operation& op = s.decrypt;
  if (IsSecretCipher(op.mechanism)) return CipherWhole(op, false, data, out, length);
  const std::size_t k = op.key->modulusBytes;
  if (out == nullptr && !op.haveResult) {
    *length = k;  // at most the modulus size
    return CKR_OK;
  }
  if (!op.haveResult) {
    if (data.size() != k) {
      op.Reset();
      return CKR_ENCRYPTED_DATA_LEN_RANGE;
    }
    SecretBytes block;
    CK_RV rv = PrivateTransform(op, false, data, &block.bytes);
    if (rv == CKR_DATA_INVALID) rv = CKR_ENCRYPTED_DATA_INVALID;
    if (rv == CKR_OK && op.mechanism == CKM_RSA_PKCS &&
        !Pkcs1Type2Unpad(block.bytes, &op.result.bytes)) {
      rv = CKR_ENCRYPTED_DATA_INVALID;
    }
    if (rv == CKR_OK && IsOaep(op.mechanism) &&
        !OaepDecode(op.padding, block.bytes, &op.result.bytes)) {
      rv = CKR_ENCRYPTED_DATA_INVALID;
    }
    if (rv != CKR_OK) {
      op.Reset();
      return rv;
    }
    if (op.mechanism == CKM_RSA_X_509) op.result.bytes = block.bytes;
    op.haveResult = true;
  }
  const std::size_t n = op.result.bytes.size();
  if (const auto rv = OutputNeeds(out, length, n)) return *rv;
  if (n > 0) std::memcpy(out, op.result.bytes.data(), n);
  *length = n;
  op.Reset();
  return CKR_OK;
}

using Finisher = CK_RV (*)(Session&, const Bytes&, CK_BYTE*, CK_ULONG*);

CK_RV OneShot(CK_SESSION_HANDLE h, Use use, const CK_BYTE* in, CK_ULONG inLength, CK_BYTE* out,
              CK_ULONG* outLength, Finisher finish) {
  // Signing and decrypting reach the card's private keys.
  const Follow follow = use == Use::kSign || use == Use::kDecrypt ? Follow::kCard : Follow::kNone;
  return WithSession(h, follow, [&](Session& s) {
    Operation& op = OperationOf(s, use);
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    if ((in == nullptr && inLength > 0) || outLength == nullptr) {
      op.Reset();
      return CKR_ARGUMENTS_BAD;
    }
    Bytes data = op.data;
    if (inLength > 0) data.insert(data.end(), in, in + inLength);
    return finish(s, data, out, outLength);
  });
}

CK_RV Update(CK_SESSION_HANDLE h, Use use, const CK_BYTE* in, CK_ULONG inLength) {
  return WithSession(h, Follow::kNone, [&](Session& s) {
    Operation& op = OperationOf(s, use);
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (in == nullptr && inLength > 0) {
      op.Reset();
      return CKR_ARGUMENTS_BAD;
    }
    if (inLength > 0) op.data.insert(op.data.end(), in, in + inLength);
    return CKR_OK;
  });
}

}  // namespace

CK_RV SignInit(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE k) {
  return OperationInit(h, m, k, Use::kSign);
}
CK_RV Sign(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* outN) {
  return OneShot(h, Use::kSign, in, n, out, outN, SignFinish);
}
CK_RV SignUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n) {
  return Update(h, Use::kSign, in, n);
}
CK_RV SignFinal(CK_SESSION_HANDLE h, CK_BYTE* out, CK_ULONG* outN) {
  return OneShot(h, Use::kSign, nullptr, 0, out, outN, SignFinish);
}

CK_RV VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE k) {
  return OperationInit(h, m, k, Use::kVerify);
}

namespace {

CK_RV VerifyWith(CK_SESSION_HANDLE h, const CK_BYTE* in, CK_ULONG n, CK_BYTE* sig, CK_ULONG sigN) {
  return WithSession(h, Follow::kNone, [&](Session& s) {
    if (!s.verify.active) return CKR_OPERATION_NOT_INITIALIZED;
    if ((in == nullptr && n > 0) || sig == nullptr) {
      s.verify.Reset();
      return CKR_ARGUMENTS_BAD;
    }
    Bytes data = s.verify.data;
    if (n > 0) data.insert(data.end(), in, in + n);
    return VerifyFinish(s, data, sig, sigN);
  });
}

}  // namespace

CK_RV Verify(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n, CK_BYTE* sig, CK_ULONG sigN) {
  return VerifyWith(h, in, n, sig, sigN);
}
CK_RV VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n) {
  return Update(h, Use::kVerify, in, n);
}
CK_RV VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE* sig, CK_ULONG sigN) {
  return VerifyWith(h, nullptr, 0, sig, sigN);
}

CK_RV EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE k) {
  return OperationInit(h, m, k, Use::kEncrypt);
}
CK_RV Encrypt(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* outN) {
  return OneShot(h, Use::kEncrypt, in, n, out, outN, EncryptFinish);
}

CK_RV DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE k) {
  return OperationInit(h, m, k, Use::kDecrypt);
}
CK_RV Decrypt(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* outN) {
  return OneShot(h, Use::kDecrypt, in, n, out, outN, DecryptFinish);
}

// In parts: secret-key ciphers only (RSA encrypts and decrypts one block in one call).
CK_RV EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* outN) {
  return CipherPart(h, true, false, in, n, out, outN);
}
CK_RV EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE* out, CK_ULONG* outN) {
  return CipherPart(h, true, true, nullptr, 0, out, outN);
}
CK_RV DecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* outN) {
  return CipherPart(h, false, false, in, n, out, outN);
}
CK_RV DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE* out, CK_ULONG* outN) {
  return CipherPart(h, false, true, nullptr, 0, out, outN);
}

CK_RV DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM* m) {
  return WithSession(h, Follow::kNone, [&](Session& s) {
    if (m == nullptr) return CKR_ARGUMENTS_BAD;
    if (s.digest.active) return CKR_OPERATION_ACTIVE;
    const MechanismEntry* entry = FindMechanism(m->mechanism);
    if (entry == nullptr || (entry->flags & CKF_DIGEST) == 0) return CKR_MECHANISM_INVALID;
    if (m->pParameter != nullptr || m->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    s.digest.Reset();
    s.digest.active = true;
    s.digest.mechanism = m->mechanism;
    return CKR_OK;
  });
}

namespace {

CK_RV DigestFinish(CK_SESSION_HANDLE h, const CK_BYTE* in, CK_ULONG n, CK_BYTE* out,
                   CK_ULONG* outN) {
  return WithSession(h, Follow::kNone, [&](Session& s) {
    Operation& op = s.digest;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    if ((in == nullptr && n > 0) || outN == nullptr) {
      op.Reset();
      return CKR_ARGUMENTS_BAD;
    }
    const std::size_t size = DigestLength(op.mechanism);
    if (const auto rv = OutputNeeds(out, outN, size)) return *rv;
    Bytes data = op.data;
    if (n > 0) data.insert(data.end(), in, in + n);
    Bytes hash;
    const bool ok = Digest(op.mechanism, data.data(), data.size(), &hash);
    op.Reset();
    if (!ok) return CKR_FUNCTION_FAILED;
    std::memcpy(out, hash.data(), size);
    *outN = size;
    return CKR_OK;
  });
}

}  // namespace

CK_RV Digest_(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* outN) {
  return DigestFinish(h, in, n, out, outN);
}
CK_RV DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n) {
  return WithSession(h, Follow::kNone, [&](Session& s) {
    if (!s.digest.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (in == nullptr && n > 0) {
      s.digest.Reset();
      return CKR_ARGUMENTS_BAD;
    }
    if (n > 0) s.digest.data.insert(s.digest.data.end(), in, in + n);
    return CKR_OK;
  });
}
CK_RV DigestFinal(CK_SESSION_HANDLE h, CK_BYTE* out, CK_ULONG* outN) {
  return DigestFinish(h, nullptr, 0, out, outN);
}

// ---- a key's value digested ---------------------------------------------------------------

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

// ---- random -------------------------------------------------------------------------------

CK_RV GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE* out, CK_ULONG n) {
  return WithSession(h, Follow::kNone, [&](Session& /*session*/) {
    if (out == nullptr && n > 0) return CKR_ARGUMENTS_BAD;
    return RandomBytes(out, n) ? CKR_OK : CKR_FUNCTION_FAILED;
  });
}

CK_RV SeedRandom(CK_SESSION_HANDLE h, CK_BYTE* seed, CK_ULONG n) {
  return WithSession(h, Follow::kNone, [&](Session& /*session*/) {
    if (seed == nullptr && n > 0) return CKR_ARGUMENTS_BAD;
    // The random numbers come from the library's generator, which takes no seed.
    return CKR_RANDOM_SEED_NOT_SUPPORTED;
  });
}

}  // namespace qvp11

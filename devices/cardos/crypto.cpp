// libcrypto behind the card's commands.
#include "crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>

namespace cardos {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BnClearFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnClearFree>;

// One block through an ECB cipher without padding.
bool EcbBlock(const EVP_CIPHER* cipher, const std::uint8_t* key, const std::uint8_t* in,
              std::uint8_t* out, int block, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0, tail = 0;
  return ctx != nullptr && cipher != nullptr &&
         EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_CipherUpdate(ctx.get(), out, &n, in, block) == 1 && n == block &&
         EVP_CipherFinal_ex(ctx.get(), out + n, &tail) == 1 && tail == 0;
}

const EVP_CIPHER* Ssf33Cipher() {
  // Fetched once and kept for the process; SM4 is absent from some libcrypto builds, and
  // AES-128 stands in then.
  static EVP_CIPHER* const sm4 = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
  return sm4 != nullptr ? sm4 : EVP_aes_128_ecb();
}

// q, dQ, p, dP, qInv: the order and tags of the private key file's records. Each is the tag,
// the value's length (half the modulus) and the value.
enum Record : std::size_t { kQ, kDq, kP, kDp, kQinv };
constexpr std::uint8_t kTags[kRsaRecords] = {0x71, 0x51, 0x70, 0x50, 0x49};

// The record layout of a private key file of one size.
struct Layout {
  std::size_t modulus = 0;  // 0 for a size no key has
  [[nodiscard]] std::size_t Component() const { return modulus / 2; }
  [[nodiscard]] std::size_t RecordSize() const { return 2 + Component(); }
  [[nodiscard]] std::size_t Offset(std::size_t i) const { return i * RecordSize(); }
};
Layout LayoutOf(std::size_t file_size) {
  return {RsaFileModulusBytes(FileType::kRsaPrivate, file_size)};
}

bool FieldTagged(std::span<const std::uint8_t> rec, const Layout& l, std::size_t i) {
  return rec[l.Offset(i)] == kTags[i] && rec[l.Offset(i) + 1] == l.Component();
}

Bn Component(std::span<const std::uint8_t> rec, const Layout& l, std::size_t i) {
  return Bn(BN_bin2bn(rec.data() + l.Offset(i) + 2, static_cast<int>(l.Component()), nullptr));
}

bool PutComponent(Bytes* rec, const Layout& l, std::size_t i, const BIGNUM* v) {
  (*rec)[l.Offset(i)] = kTags[i];
  (*rec)[l.Offset(i) + 1] = static_cast<std::uint8_t>(l.Component());
  const int n = static_cast<int>(l.Component());
  return BN_bn2binpad(v, rec->data() + l.Offset(i) + 2, n) == n;
}

Bn Param(const EVP_PKEY* key, const char* name) {
  BIGNUM* b = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &b) != 1) return nullptr;
  return Bn(b);
}

}  // namespace

bool RandomBytes(std::uint8_t* out, std::size_t n) {
  return RAND_bytes(out, static_cast<int>(n)) == 1;
}

bool TdesEncrypt(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 8> in,
                 std::span<std::uint8_t, 8> out) {
  return EcbBlock(EVP_des_ede_ecb(), key.data(), in.data(), out.data(), 8, true);
}

bool Ssf33Block(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> in,
                std::span<std::uint8_t, 16> out, bool encrypt) {
  return EcbBlock(Ssf33Cipher(), key.data(), in.data(), out.data(), 16, encrypt);
}

const char* Ssf33CipherName() {
  return Ssf33Cipher() == EVP_aes_128_ecb() ? "AES-128" : "SM4";
}

bool GenerateRsaKey(std::size_t modulus_bytes, Bytes* private_record, Bytes* pub) {
  const Layout l = LayoutOf(RsaPrivateFileSize(modulus_bytes));
  if (l.modulus != modulus_bytes) return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(8 * modulus_bytes)) != 1) {
    return false;
  }
  Bn e(BN_new());
  if (e == nullptr || BN_set_word(e.get(), 65537) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1) {
    return false;
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) != 1) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);

  Bn n = Param(key.get(), OSSL_PKEY_PARAM_RSA_N);
  Bn p = Param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
  Bn q = Param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
  Bn dp = Param(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1);
  Bn dq = Param(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2);
  Bn qinv = Param(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  if (!n || !p || !q || !dp || !dq || !qinv) return false;

  Bytes rec(RsaPrivateFileSize(modulus_bytes), 0);
  if (!PutComponent(&rec, l, kQ, q.get()) || !PutComponent(&rec, l, kDq, dq.get()) ||
      !PutComponent(&rec, l, kP, p.get()) || !PutComponent(&rec, l, kDp, dp.get()) ||
      !PutComponent(&rec, l, kQinv, qinv.get())) {
    return false;
  }
  // 6E, the modulus's length (80, or 82 01 00), the modulus, then 65 03 01 00 01.
  Bytes a = modulus_bytes > 255 ? Bytes{0x6E, 0x82, 0x01, 0x00} : Bytes{0x6E, 0x80};
  const std::size_t at = a.size();
  a.resize(RsaPublicFileSize(modulus_bytes), 0);
  const int width = static_cast<int>(modulus_bytes);
  if (BN_bn2binpad(n.get(), a.data() + at, width) != width) return false;
  const std::uint8_t exponent[] = {0x65, 0x03, 0x01, 0x00, 0x01};
  std::copy(std::begin(exponent), std::end(exponent),
            a.begin() + static_cast<std::ptrdiff_t>(at) + width);
  *private_record = std::move(rec);
  *pub = std::move(a);
  return true;
}

std::size_t RsaKeyFileSizeFor(FileType type, std::span<const std::uint8_t> data) {
  auto begins = [&](std::initializer_list<std::uint8_t> head) {
    return data.size() >= head.size() && std::equal(head.begin(), head.end(), data.begin());
  };
  if (type == FileType::kRsaPrivate) {
    if (begins({0x71, 0x40})) return RsaPrivateFileSize(kRsa1024ModulusBytes);
    if (begins({0x71, 0x80})) return RsaPrivateFileSize(kRsa2048ModulusBytes);
  } else if (type == FileType::kRsaPublic) {
    if (begins({0x6E, 0x80})) return RsaPublicFileSize(kRsa1024ModulusBytes);
    if (begins({0x6E, 0x82, 0x01, 0x00})) return RsaPublicFileSize(kRsa2048ModulusBytes);
  }
  return 0;
}

void NoteKeyFileWrite(File& key_file, std::size_t offset, std::size_t length) {
  const Layout l = LayoutOf(key_file.size);
  if (l.modulus == 0 || offset >= kRsaRecords * l.RecordSize() || length == 0) return;
  std::uint8_t written = (key_file.keyWrites & kKeyWritePending) != 0
                             ? static_cast<std::uint8_t>(key_file.keyWrites & kAllKeyComponents)
                             : 0;
  for (std::size_t i = 0; i < kRsaRecords; ++i) {
    if (offset <= l.Offset(i) && l.Offset(i) + l.RecordSize() <= offset + length) {
      written |= static_cast<std::uint8_t>(1u << i);
    }
  }
  key_file.keyWrites = written == kAllKeyComponents ? 0 : (kKeyWritePending | written);
}

std::string KeyRecordNames(std::uint8_t records) {
  static const char* const kNames[] = {"q", "dQ", "p", "dP", "qInv"};
  std::string s;
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if ((records & (1u << i)) != 0) s += (s.empty() ? "" : ", ") + std::string(kNames[i]);
  }
  return s;
}

bool RsaPrivateRecordPresent(std::span<const std::uint8_t> record) {
  const Layout l = LayoutOf(record.size());
  if (l.modulus == 0) return false;
  for (std::size_t i = 0; i < kRsaRecords; ++i) {
    if (!FieldTagged(record, l, i)) return false;
  }
  return true;
}

namespace {

struct MontFree {
  void operator()(BN_MONT_CTX* m) const { BN_MONT_CTX_free(m); }  // clears its values
};
using Mont = std::unique_ptr<BN_MONT_CTX, MontFree>;

// A private key file's key once its components have been found to agree: the components, the
// public exponent and modulus they imply, and the Montgomery contexts of p, q and n, which
// depend on the key alone.
struct CheckedRsaKey {
  Bytes record;             // the key file's content the key was read from
  std::size_t modulus = 0;  // the modulus's length in bytes: 128 or 256
  Bn p, q, dp, dq, qinv, n, e;
  Mont montP, montQ, montN;
};

// The CRT transform m of c (below the modulus) with a key whose components agree, checked
// against the public exponent: 9000, 6A88 when m^e is not c mod n (the components agree but
// are not a key, p or q not being prime), or 6F00.
std::uint16_t CrtTransform(const CheckedRsaKey& k, BN_CTX* ctx, const BIGNUM* c, BIGNUM* m) {
  Bn m2(BN_new()), h(BN_new()), cp(BN_new()), cq(BN_new()), check(BN_new());
  if (!m2 || !h || !cp || !cq || !check) return sw::kInternal;
  // Chinese remainder: m1 = c^dP mod p, m2 = c^dQ mod q, m = m2 + q * (qInv (m1 - m2) mod p),
  // then m^e = c mod n.
  const bool ok =
      BN_nnmod(cp.get(), c, k.p.get(), ctx) == 1 && BN_nnmod(cq.get(), c, k.q.get(), ctx) == 1 &&
      BN_mod_exp_mont_consttime(m, cp.get(), k.dp.get(), k.p.get(), ctx, k.montP.get()) == 1 &&
      BN_mod_exp_mont_consttime(m2.get(), cq.get(), k.dq.get(), k.q.get(), ctx, k.montQ.get()) ==
          1 &&
      BN_mod_sub(h.get(), m, m2.get(), k.p.get(), ctx) == 1 &&
      BN_mod_mul(h.get(), h.get(), k.qinv.get(), k.p.get(), ctx) == 1 &&
      BN_mul(h.get(), h.get(), k.q.get(), ctx) == 1 && BN_add(m, m2.get(), h.get()) == 1 &&
      BN_mod_exp_mont(check.get(), m, k.e.get(), k.n.get(), ctx, k.montN.get()) == 1;
  if (!ok) return sw::kInternal;
  return BN_cmp(check.get(), c) == 0 ? sw::kOk : sw::kNoReferenceData;
}

// Reads the key of a private key file and checks that its components agree and make a key
// (see RsaPrivateTransform); 9000 with *out set, or 6A88 (6F00 when libcrypto fails). Every key
// refused is refused with the one status word, the block given not looked at: the answer says
// no more than "no usable key" (the block is compared with the modulus of a usable key only).
std::uint16_t CheckRsaKey(std::span<const std::uint8_t> record, BN_CTX* ctx,
                          std::unique_ptr<CheckedRsaKey>* out) {
  if (!RsaPrivateRecordPresent(record)) return sw::kNoReferenceData;
  const Layout l = LayoutOf(record.size());
  auto k = std::make_unique<CheckedRsaKey>();
  k->modulus = l.modulus;
  k->p = Component(record, l, kP);
  k->q = Component(record, l, kQ);
  k->dp = Component(record, l, kDp);
  k->dq = Component(record, l, kDq);
  k->qinv = Component(record, l, kQinv);
  k->n.reset(BN_new());
  k->e.reset(BN_new());
  Bn h(BN_new()), p1(BN_new()), q1(BN_new()), eq(BN_new());
  if (!k->p || !k->q || !k->dp || !k->dq || !k->qinv || !k->n || !k->e || !h || !p1 || !q1 || !eq) {
    return sw::kInternal;
  }
  if (!BN_is_odd(k->p.get()) || !BN_is_odd(k->q.get()) || BN_is_one(k->p.get()) ||
      BN_is_one(k->q.get())) {
    return sw::kNoReferenceData;  // not primes a key could have
  }
  for (BIGNUM* secret :
       {k->p.get(), k->q.get(), k->dp.get(), k->dq.get(), k->qinv.get(), p1.get(), q1.get()}) {
    BN_set_flags(secret, BN_FLG_CONSTTIME);
  }
  if (BN_mul(k->n.get(), k->p.get(), k->q.get(), ctx) != 1) return sw::kInternal;

  // A key file can be rewritten a component at a time without authentication, so the key is
  // checked before it is used and its result before it leaves the card: a faulty CRT result
  // would hand out a factor of the modulus (gcd(result^e - input, n)). The components must
  // agree with each other: a modulus of exactly the bits of the file's size, 1024 or 2048 (so
  // neither prime is small enough to guess a matching qInv for), qInv * q = 1 mod p, and one
  // public exponent e with e * dP = 1 mod (p - 1) and e * dQ = 1 mod (q - 1).
  if (BN_num_bits(k->n.get()) != static_cast<int>(8 * l.modulus)) {
    return sw::kNoReferenceData;
  }
  if (BN_sub(p1.get(), k->p.get(), BN_value_one()) != 1 ||
      BN_sub(q1.get(), k->q.get(), BN_value_one()) != 1) {
    return sw::kInternal;
  }
  // The exponents are secret; the inverse of each is the public exponent.
  ERR_set_mark();
  const bool inverses = BN_mod_inverse(k->e.get(), k->dp.get(), p1.get(), ctx) != nullptr &&
                        BN_mod_inverse(eq.get(), k->dq.get(), q1.get(), ctx) != nullptr &&
                        BN_mod_mul(h.get(), k->qinv.get(), k->q.get(), k->p.get(), ctx) == 1;
  ERR_pop_to_mark();
  if (!inverses || BN_cmp(k->e.get(), eq.get()) != 0 || !BN_is_one(h.get()) ||
      BN_is_one(k->e.get())) {
    return sw::kNoReferenceData;
  }
  k->montP.reset(BN_MONT_CTX_new());
  k->montQ.reset(BN_MONT_CTX_new());
  k->montN.reset(BN_MONT_CTX_new());
  if (!k->montP || !k->montQ || !k->montN ||
      BN_MONT_CTX_set(k->montP.get(), k->p.get(), ctx) != 1 ||
      BN_MONT_CTX_set(k->montQ.get(), k->q.get(), ctx) != 1 ||
      BN_MONT_CTX_set(k->montN.get(), k->n.get(), ctx) != 1) {
    return sw::kInternal;
  }
  // Components that agree can still fail to be a key (p or q not prime): one transform of a
  // random block must come back under e before the key is used at all. So a key the card
  // accepts is one that works, and every block, also one not below the modulus, is answered by
  // a key that works or refused with 6A88.
  Bn t(BN_new()), m(BN_new()), two(BN_new());
  if (!t || !m || !two || BN_set_word(two.get(), 2) != 1 ||
      BN_sub(h.get(), k->n.get(), two.get()) != 1 || BN_priv_rand_range(t.get(), h.get()) != 1 ||
      BN_add(t.get(), t.get(), two.get()) != 1) {
    return sw::kInternal;
  }
  if (const std::uint16_t s = CrtTransform(*k, ctx, t.get(), m.get()); s != sw::kOk) return s;
  k->record.assign(record.begin(), record.end());
  *out = std::move(k);
  return sw::kOk;
}

// The transform with a checked key; the result is checked against the public exponent before
// it is answered.
std::uint16_t TransformWithKey(const CheckedRsaKey& k, BN_CTX* ctx,
                               std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (in.size() != k.modulus || out.size() != k.modulus) return sw::kInternal;
  const int width = static_cast<int>(k.modulus);
  Bn c(BN_bin2bn(in.data(), width, nullptr));
  Bn m(BN_new());
  if (!c || !m) return sw::kInternal;
  if (BN_cmp(c.get(), k.n.get()) >= 0) return sw::kWrongData;
  if (const std::uint16_t s = CrtTransform(k, ctx, c.get(), m.get()); s != sw::kOk) return s;
  if (BN_bn2binpad(m.get(), out.data(), width) != width) return sw::kInternal;
  return sw::kOk;
}

}  // namespace

std::uint16_t RsaPrivateTransform(std::span<const std::uint8_t> record,
                                  std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
  if (!ctx) return sw::kInternal;
  std::unique_ptr<CheckedRsaKey> key;
  if (const std::uint16_t s = CheckRsaKey(record, ctx.get(), &key); s != sw::kOk) return s;
  return TransformWithKey(*key, ctx.get(), in, out);
}

std::uint16_t RsaPrivateTransformKeyKept(std::span<const std::uint8_t> record,
                                         std::span<const std::uint8_t> in,
                                         std::span<std::uint8_t> out) {
  // The last key checked, for the process. A key file that differs in any byte from the one
  // it was read from is read and checked again; one that fails its checks is not kept.
  static std::mutex mu;
  static std::unique_ptr<CheckedRsaKey> kept;
  const std::lock_guard<std::mutex> g(mu);
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
  if (!ctx) return sw::kInternal;
  const bool same = kept != nullptr && kept->record.size() == record.size() &&
                    CRYPTO_memcmp(kept->record.data(), record.data(), record.size()) == 0;
  if (!same) {
    kept.reset();
    std::unique_ptr<CheckedRsaKey> key;
    if (const std::uint16_t s = CheckRsaKey(record, ctx.get(), &key); s != sw::kOk) return s;
    kept = std::move(key);
  }
  return TransformWithKey(*kept, ctx.get(), in, out);
}

}  // namespace cardos

#include "rsa.h"

#include <cstddef>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "clients/rsa_records.h"

namespace qvp11 {
namespace {

using qv::clients::RsaPrivateRecord;
using qv::clients::RsaPublicRecord;

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct BldFree {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

Bn ToBn(const std::uint8_t* data, std::size_t length) {
  return Bn(BN_bin2bn(data, static_cast<int>(length), nullptr));
}

Pkey FromParams(const std::vector<std::pair<const char*, const BIGNUM*>>& numbers, bool secret) {
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  for (const auto& [name, bn] : numbers) {
    if (bn == nullptr || OSSL_PARAM_BLD_push_BN(bld.get(), name, bn) != 1) return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> built(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!built) return nullptr;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, secret ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        built.get()) != 1) {
    return nullptr;
  }
  return Pkey(key);
}

CK_RV RawTransform(EVP_PKEY* key, const Bytes& block, Bytes* out, bool priv) {
  const auto k = static_cast<std::size_t>(EVP_PKEY_get_size(key));
  if (block.size() != k) return CKR_DATA_LEN_RANGE;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) return CKR_HOST_MEMORY;
  const int init = priv ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get());
  if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1) {
    return CKR_FUNCTION_FAILED;
  }
  // A block at or above the modulus is refused by libcrypto; tell that case apart.
  Bytes modulus(k);
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return CKR_FUNCTION_FAILED;
  Bn owned(n);
  BN_bn2binpad(n, modulus.data(), static_cast<int>(k));
  if (!std::lexicographical_compare(block.begin(), block.end(), modulus.begin(), modulus.end())) {
    return CKR_DATA_INVALID;
  }
  out->assign(k, 0);
  std::size_t produced = k;
  const int done = priv ? EVP_PKEY_decrypt(ctx.get(), out->data(), &produced, block.data(), k)
                        : EVP_PKEY_encrypt(ctx.get(), out->data(), &produced, block.data(), k);
  if (done != 1) {
    Wipe(out);
    return CKR_FUNCTION_FAILED;
  }
  // libcrypto may drop leading zeros of the result: right-align it in k bytes.
  if (produced < k) {
    std::memmove(out->data() + (k - produced), out->data(), produced);
    std::memset(out->data(), 0, k - produced);
  }
  return CKR_OK;
}

struct DigestPrefix {
  CK_MECHANISM_TYPE mechanism;
  std::size_t length;
  Bytes prefix;
};

const std::vector<DigestPrefix>& Prefixes() {
  static const std::vector<DigestPrefix> table = {
      {CKM_MD5,
       16,
       {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05,
        0x00, 0x04, 0x10}},
      {CKM_SHA_1,
       20,
       {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
      {CKM_SHA256,
       32,
       {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
        0x05, 0x00, 0x04, 0x20}},
      {CKM_SHA384,
       48,
       {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
        0x05, 0x00, 0x04, 0x30}},
      {CKM_SHA512,
       64,
       {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
        0x05, 0x00, 0x04, 0x40}},
  };
  return table;
}

}  // namespace

CK_RV BlindedPrivate(const Bytes& modulus, const Bytes& exponent, const Bytes& block,
                     const std::function<CK_RV(const Bytes& in, Bytes* out)>& transform,
                     Bytes* out) {
  // Eight tries: a random result begins 00 02 once in 65,536.
  constexpr int kTries = 8;
  const std::size_t k = modulus.size();
  const Bn n = ToBn(modulus.data(), modulus.size());
  const Bn e = ToBn(exponent.data(), exponent.size());
  const Bn m = ToBn(block.data(), block.size());
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  if (!n || !e || !m || !ctx || block.size() != k) return CKR_HOST_MEMORY;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const Bn r(BN_new()), rInverse(BN_new()), blinded(BN_new()), x(BN_new()), check(BN_new());
    if (!r || !rInverse || !blinded || !x || !check) return CKR_HOST_MEMORY;
    // r in [2, n - 1] and invertible mod n (a factor of n found this way would be a marvel).
    if (BN_rand_range(r.get(), n.get()) != 1) return CKR_FUNCTION_FAILED;
    if (BN_cmp(r.get(), BN_value_one()) <= 0 ||
        BN_mod_inverse(rInverse.get(), r.get(), n.get(), ctx.get()) == nullptr) {
      continue;
    }
    if (BN_mod_exp(blinded.get(), r.get(), e.get(), n.get(), ctx.get()) != 1 ||
        BN_mod_mul(blinded.get(), blinded.get(), m.get(), n.get(), ctx.get()) != 1) {
      return CKR_FUNCTION_FAILED;
    }
    Bytes in(k);
    BN_bn2binpad(blinded.get(), in.data(), static_cast<int>(k));
    Bytes result;
    if (const CK_RV rv = transform(in, &result); rv != CKR_OK) return rv;
    if (result.size() != k || (result[0] == 0x00 && result[1] == 0x02)) {
      Wipe(&result);
      continue;
    }
    const Bn y = ToBn(result.data(), result.size());
    Wipe(&result);
    if (!y || BN_mod_mul(x.get(), y.get(), rInverse.get(), n.get(), ctx.get()) != 1 ||
        BN_mod_exp(check.get(), x.get(), e.get(), n.get(), ctx.get()) != 1) {
      return CKR_FUNCTION_FAILED;
    }
    if (BN_cmp(check.get(), m.get()) != 0) return CKR_DEVICE_ERROR;  // no result of this key
    out->assign(k, 0);
    BN_bn2binpad(x.get(), out->data(), static_cast<int>(k));
    return CKR_OK;
  }
  return CKR_DEVICE_ERROR;
}

void Wipe(Bytes* bytes) {
  if (!bytes->empty()) OPENSSL_cleanse(bytes->data(), bytes->size());
  bytes->clear();
}

Bytes StripZeros(const std::uint8_t* data, std::size_t length) {
  std::size_t i = 0;
  while (i + 1 < length && data[i] == 0) ++i;
  return Bytes(data + i, data + length);
}

Pkey PublicKeyFromValues(const Bytes& modulus, const Bytes& exponent) {
  Bn n = ToBn(modulus.data(), modulus.size());
  Bn e = ToBn(exponent.data(), exponent.size());
  if (!n || !e || BN_is_zero(n.get()) || BN_is_zero(e.get())) return nullptr;
  return FromParams({{OSSL_PKEY_PARAM_RSA_N, n.get()}, {OSSL_PKEY_PARAM_RSA_E, e.get()}}, false);
}

Pkey KeyFromValues(const std::vector<std::pair<const char*, Bytes>>& values, bool secret) {
  std::vector<Bn> numbers;
  std::vector<std::pair<const char*, const BIGNUM*>> named;
  for (const auto& [name, value] : values) {
    numbers.push_back(ToBn(value.data(), value.size()));
    if (!numbers.back() || BN_is_zero(numbers.back().get())) return nullptr;
    named.emplace_back(name, numbers.back().get());
  }
  return FromParams(named, secret);
}

Bytes KeyValue(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
  Bn owned(bn);
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

bool ValuesFromPublicRecord(const std::uint8_t* record, std::size_t length, Bytes* modulus,
                            Bytes* exponent) {
  if (length < sizeof(RsaPublicRecord)) return false;
  *modulus = StripZeros(record + qv::clients::kRsaModulusAt, qv::clients::kRsaNumberField);
  *exponent = StripZeros(record + qv::clients::kRsaExponentAt, qv::clients::kRsaNumberField);
  return !(modulus->size() == 1 && (*modulus)[0] == 0);
}

Pkey PrivateKeyFromRecord(const std::uint8_t* record, std::size_t length, Bytes* modulus,
                          Bytes* exponent) {
  if (length < sizeof(RsaPrivateRecord)) return nullptr;
  const auto field = [record](std::size_t at, std::size_t size) { return ToBn(record + at, size); };
  using qv::clients::kRsaNumberField;
  using qv::clients::kRsaPrimeField;
  Bn n = field(offsetof(RsaPrivateRecord, modulus), kRsaNumberField);
  Bn e = field(offsetof(RsaPrivateRecord, publicExponent), kRsaNumberField);
  Bn d = field(offsetof(RsaPrivateRecord, privateExponent), kRsaNumberField);
  Bn p = field(offsetof(RsaPrivateRecord, prime1), kRsaPrimeField);
  Bn q = field(offsetof(RsaPrivateRecord, prime2), kRsaPrimeField);
  Bn dp = field(offsetof(RsaPrivateRecord, exponent1), kRsaPrimeField);
  Bn dq = field(offsetof(RsaPrivateRecord, exponent2), kRsaPrimeField);
  Bn qinv = field(offsetof(RsaPrivateRecord, coefficient), kRsaPrimeField);
  if (!n || !e || !d || !p || !q || !dp || !dq || !qinv || BN_is_zero(n.get())) return nullptr;
  for (const BIGNUM* bn : {d.get(), p.get(), q.get(), dp.get(), dq.get(), qinv.get()}) {
    BN_set_flags(const_cast<BIGNUM*>(bn), BN_FLG_CONSTTIME);
  }
  Pkey key = FromParams({{OSSL_PKEY_PARAM_RSA_N, n.get()},
                         {OSSL_PKEY_PARAM_RSA_E, e.get()},
                         {OSSL_PKEY_PARAM_RSA_D, d.get()},
                         {OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()},
                         {OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()},
                         {OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()},
                         {OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()},
                         {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()}},
                        true);
  if (key) {
    *modulus = StripZeros(record + qv::clients::kRsaModulusAt, qv::clients::kRsaNumberField);
    *exponent = StripZeros(record + qv::clients::kRsaExponentAt, qv::clients::kRsaNumberField);
  }
  return key;
}

CK_RV RawPublic(EVP_PKEY* key, const Bytes& block, Bytes* out) {
  return RawTransform(key, block, out, false);
}

CK_RV RawPrivate(EVP_PKEY* key, const Bytes& block, Bytes* out) {
  return RawTransform(key, block, out, true);
}

std::size_t DigestLength(CK_MECHANISM_TYPE digest) {
  for (const DigestPrefix& p : Prefixes()) {
    if (p.mechanism == digest) return p.length;
  }
  return 0;
}

bool Digest(CK_MECHANISM_TYPE digest, const std::uint8_t* data, std::size_t length, Bytes* out) {
  static const std::uint8_t kEmpty = 0;
  if (data == nullptr) data = &kEmpty;
  if (digest == CKM_MD5 || digest == CKM_SHA_1) {
    if (length > UINT32_MAX) return false;
    out->assign(DigestLength(digest), 0);
    auto n = static_cast<std::uint32_t>(out->size());
    return QV_Digest(out->data(), &n, data, static_cast<std::uint32_t>(length),
                     digest == CKM_MD5 ? CALG_MD5 : CALG_SHA1) == 0;
  }
  const EVP_MD* md = digest == CKM_SHA256   ? EVP_sha256()
                     : digest == CKM_SHA384 ? EVP_sha384()
                     : digest == CKM_SHA512 ? EVP_sha512()
                                            : nullptr;
  if (md == nullptr) return false;
  out->assign(static_cast<std::size_t>(EVP_MD_get_size(md)), 0);
  unsigned int n = 0;
  return EVP_Digest(data, length, out->data(), &n, md, nullptr) == 1;
}

CK_MECHANISM_TYPE DigestOf(CK_MECHANISM_TYPE sign) {
  switch (sign) {
    case CKM_SHA1_RSA_PKCS:
      return CKM_SHA_1;
    case CKM_SHA256_RSA_PKCS:
      return CKM_SHA256;
    case CKM_SHA384_RSA_PKCS:
      return CKM_SHA384;
    case CKM_SHA512_RSA_PKCS:
      return CKM_SHA512;
    default:
      return 0;
  }
}

Bytes DigestInfo(CK_MECHANISM_TYPE digest, const Bytes& hash) {
  for (const DigestPrefix& p : Prefixes()) {
    if (p.mechanism == digest) {
      Bytes info = p.prefix;
      info.insert(info.end(), hash.begin(), hash.end());
      return info;
    }
  }
  return {};
}

bool Pkcs1Type1(const Bytes& data, std::size_t k, Bytes* block) {
  if (k < 11 || data.size() > k - 11) return false;
  block->assign(k, 0xFF);
  (*block)[0] = 0x00;
  (*block)[1] = 0x01;
  (*block)[k - data.size() - 1] = 0x00;
  std::copy(data.begin(), data.end(), block->end() - static_cast<std::ptrdiff_t>(data.size()));
  return true;
}

bool Pkcs1Type2(const Bytes& data, std::size_t k, Bytes* block) {
  if (k < 11 || data.size() > k - 11) return false;
  block->assign(k, 0);
  (*block)[1] = 0x02;
  const std::size_t pad = k - data.size() - 3;
  std::uint8_t* p = block->data() + 2;
  std::size_t filled = 0;
  std::array<std::uint8_t, 16> chunk{};
  while (filled < pad) {
    if (!RandomBytes(chunk.data(), chunk.size())) return false;
    for (std::uint8_t b : chunk) {
      if (b != 0 && filled < pad) p[filled++] = b;
    }
  }
  OPENSSL_cleanse(chunk.data(), chunk.size());
  std::copy(data.begin(), data.end(), block->end() - static_cast<std::ptrdiff_t>(data.size()));
  return true;
}

bool Pkcs1Type2Unpad(const Bytes& block, Bytes* message) {
  if (block.size() < 11 || block[0] != 0x00 || block[1] != 0x02) return false;
  std::size_t i = 2;
  while (i < block.size() && block[i] != 0) ++i;
  // At least eight bytes of padding, and a zero that ends them.
  if (i == block.size() || i < 10) return false;
  message->assign(block.begin() + static_cast<std::ptrdiff_t>(i) + 1, block.end());
  return true;
}

bool RandomBytes(std::uint8_t* out, std::size_t length) {
  while (length > 0) {
    const std::size_t n = std::min<std::size_t>(length, 16);
    ByteBlob request{static_cast<std::uint32_t>(n), out};
    if (QV_GenRandom(&request) != 0) return false;
    out += n;
    length -= n;
  }
  return true;
}

}  // namespace qvp11

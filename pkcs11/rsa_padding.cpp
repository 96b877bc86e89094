// PSS and OAEP for keys whose private half is only a raw operation (the card's): the PSS block
// is encoded here and signed raw, an OAEP block opened raw is checked by libcrypto's own
// constant-time check. That check has no EVP form, hence its deprecated declaration here.
#define OPENSSL_SUPPRESS_DEPRECATED  // RSA_padding_check_PKCS1_OAEP_mgf1

#include "rsa_padding.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace qvp11 {
namespace {

// MGF1's hash.
const EVP_MD* MaskOf(CK_RSA_PKCS_MGF_TYPE mgf) {
  return mgf == CKG_MGF1_SHA1     ? HashOf(CKM_SHA_1)
         : mgf == CKG_MGF1_SHA256 ? HashOf(CKM_SHA256)
         : mgf == CKG_MGF1_SHA384 ? HashOf(CKM_SHA384)
         : mgf == CKG_MGF1_SHA512 ? HashOf(CKM_SHA512)
                                  : nullptr;
}

// The hash a hash-and-sign PSS mechanism makes; 0 for CKM_RSA_PKCS_PSS, which signs a hash.
CK_MECHANISM_TYPE PssDigest(CK_MECHANISM_TYPE mechanism) {
  switch (mechanism) {
    case CKM_SHA1_RSA_PKCS_PSS:
      return CKM_SHA_1;
    case CKM_SHA256_RSA_PKCS_PSS:
      return CKM_SHA256;
    case CKM_SHA384_RSA_PKCS_PSS:
      return CKM_SHA384;
    case CKM_SHA512_RSA_PKCS_PSS:
      return CKM_SHA512;
    default:
      return 0;
  }
}

std::size_t ModulusBits(const Bytes& modulus) {
  const Bytes n = StripZeros(modulus.data(), modulus.size());
  std::size_t bits = (n.size() - 1) * 8;
  for (std::uint8_t top = n[0]; top != 0; top >>= 1) ++bits;
  return bits;
}

std::size_t Size(const EVP_MD* md) {
  return static_cast<std::size_t>(EVP_MD_get_size(md));
}

// MGF1 of the seed, xored into out.
bool MaskInto(const EVP_MD* md, const std::uint8_t* seed, std::size_t seedLength, std::uint8_t* out,
              std::size_t length) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> block{};
  for (std::uint32_t counter = 0; length > 0; ++counter) {
    const std::array<std::uint8_t, 4> c = {
        static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
        static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned int n = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), seed, seedLength) != 1 ||
        EVP_DigestUpdate(ctx.get(), c.data(), c.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), block.data(), &n) != 1) {
      return false;
    }
    const std::size_t take = std::min<std::size_t>(n, length);
    for (std::size_t i = 0; i < take; ++i) out[i] ^= block[i];
    out += take;
    length -= take;
  }
  return true;
}

// The message's hash as the mechanism takes it: made here, or given (CKM_RSA_PKCS_PSS).
CK_RV MessageHash(CK_MECHANISM_TYPE mechanism, const RsaPadding& padding, const Bytes& data,
                  Bytes* hash) {
  const CK_MECHANISM_TYPE digest = PssDigest(mechanism);
  if (digest == 0) {
    if (data.size() != Size(padding.hash)) return CKR_DATA_LEN_RANGE;
    *hash = data;
    return CKR_OK;
  }
  return Digest(digest, data.data(), data.size(), hash) ? CKR_OK : CKR_FUNCTION_FAILED;
}

}  // namespace

const EVP_MD* HashOf(CK_MECHANISM_TYPE hash) {
  switch (hash) {
    case CKM_SHA_1:
      return EVP_sha1();
    case CKM_SHA256:
      return EVP_sha256();
    case CKM_SHA384:
      return EVP_sha384();
    case CKM_SHA512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

bool IsPss(CK_MECHANISM_TYPE mechanism) {
  return mechanism == CKM_RSA_PKCS_PSS || PssDigest(mechanism) != 0;
}

bool IsOaep(CK_MECHANISM_TYPE mechanism) {
  return mechanism == CKM_RSA_PKCS_OAEP;
}

CK_RV ReadPadding(const CK_MECHANISM& mechanism, const Bytes& modulus, RsaPadding* out) {
  out->Reset();
  const std::size_t k = StripZeros(modulus.data(), modulus.size()).size();
  if (IsPss(mechanism.mechanism)) {
    if (mechanism.pParameter == nullptr ||
        mechanism.ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS)) {
      return CKR_MECHANISM_PARAM_INVALID;
    }
    CK_RSA_PKCS_PSS_PARAMS p;
    std::memcpy(&p, mechanism.pParameter, sizeof p);
    const CK_MECHANISM_TYPE own = PssDigest(mechanism.mechanism);
    out->hash = HashOf(p.hash_alg);
    out->mask = MaskOf(p.mgf);
    if (out->hash == nullptr || out->mask == nullptr || (own != 0 && own != p.hash_alg)) {
      return CKR_MECHANISM_PARAM_INVALID;
    }
    // The encoded block is one bit shorter than the modulus: hash, salt and two bytes more.
    const std::size_t emLength = (ModulusBits(modulus) - 1 + 7) / 8;
    if (p.s_len > emLength || Size(out->hash) + 2 > emLength - p.s_len) {
      return CKR_MECHANISM_PARAM_INVALID;
    }
    out->saltLength = p.s_len;
    return CKR_OK;
  }
  if (mechanism.pParameter == nullptr ||
      mechanism.ulParameterLen != sizeof(CK_RSA_PKCS_OAEP_PARAMS)) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  CK_RSA_PKCS_OAEP_PARAMS p;
  std::memcpy(&p, mechanism.pParameter, sizeof p);
  out->hash = HashOf(p.hash_alg);
  out->mask = MaskOf(p.mgf);
  if (out->hash == nullptr || out->mask == nullptr || 2 * Size(out->hash) + 2 > k) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  // The label is the only source there is; no source at all is an empty label.
  const bool labelled = p.source_data != nullptr && p.source_data_len > 0;
  if ((p.source != CKZ_DATA_SPECIFIED && (p.source != 0 || labelled)) ||
      (p.source_data == nullptr && p.source_data_len > 0)) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  if (labelled) {
    const auto* label = static_cast<const std::uint8_t*>(p.source_data);
    out->label.assign(label, label + p.source_data_len);
  }
  return CKR_OK;
}

CK_RV PssBlock(CK_MECHANISM_TYPE mechanism, const RsaPadding& padding, const Bytes& modulus,
               const Bytes& data, Bytes* block) {
  Bytes hash;
  if (const CK_RV rv = MessageHash(mechanism, padding, data, &hash); rv != CKR_OK) return rv;
  const std::size_t k = StripZeros(modulus.data(), modulus.size()).size();
  const std::size_t emBits = ModulusBits(modulus) - 1;
  const std::size_t emLength = (emBits + 7) / 8;
  const std::size_t hLength = Size(padding.hash);
  const std::size_t sLength = padding.saltLength;
  if (hLength + sLength + 2 > emLength) return CKR_KEY_SIZE_RANGE;
  // H = Hash(00 x 8 || mHash || salt); DB = 00.. 01 || salt, masked with MGF1(H).
  Bytes salt(sLength);
  if (sLength > 0 && RAND_bytes(salt.data(), static_cast<int>(sLength)) != 1) {
    return CKR_FUNCTION_FAILED;
  }
  Bytes prefixed(8, 0);
  prefixed.insert(prefixed.end(), hash.begin(), hash.end());
  prefixed.insert(prefixed.end(), salt.begin(), salt.end());
  Bytes h(hLength);
  unsigned int n = 0;
  if (EVP_Digest(prefixed.data(), prefixed.size(), h.data(), &n, padding.hash, nullptr) != 1) {
    return CKR_FUNCTION_FAILED;
  }
  const std::size_t dbLength = emLength - hLength - 1;
  Bytes em(dbLength - sLength - 1, 0);
  em.push_back(0x01);
  em.insert(em.end(), salt.begin(), salt.end());
  if (!MaskInto(padding.mask, h.data(), h.size(), em.data(), dbLength)) {
    return CKR_FUNCTION_FAILED;
  }
  em[0] &= static_cast<std::uint8_t>(0xFF >> (8 * emLength - emBits));
  em.insert(em.end(), h.begin(), h.end());
  em.push_back(0xBC);
  // A modulus of 8n + 1 bits leaves the block a byte shorter: it starts with a zero byte.
  block->assign(k - emLength, 0);
  block->insert(block->end(), em.begin(), em.end());
  return CKR_OK;
}

CK_RV PssVerify(CK_MECHANISM_TYPE mechanism, const RsaPadding& padding, EVP_PKEY* key,
                const Bytes& data, const Bytes& signature) {
  Bytes hash;
  if (const CK_RV rv = MessageHash(mechanism, padding, data, &hash); rv != CKR_OK) return rv;
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), padding.hash) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), padding.mask) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), static_cast<int>(padding.saltLength)) != 1) {
    return CKR_FUNCTION_FAILED;
  }
  return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), hash.data(), hash.size()) ==
                 1
             ? CKR_OK
             : CKR_SIGNATURE_INVALID;
}

CK_RV OaepEncrypt(const RsaPadding& padding, EVP_PKEY* key, const Bytes& message, Bytes* out) {
  const auto k = static_cast<std::size_t>(EVP_PKEY_get_size(key));
  if (message.size() + 2 * Size(padding.hash) + 2 > k) return CKR_DATA_LEN_RANGE;
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), padding.hash) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), padding.mask) != 1) {
    return CKR_FUNCTION_FAILED;
  }
  if (!padding.label.empty()) {
    // libcrypto takes the label's buffer over.
    void* label = OPENSSL_memdup(padding.label.data(), padding.label.size());
    if (label == nullptr) return CKR_HOST_MEMORY;
    if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), label,
                                         static_cast<int>(padding.label.size())) != 1) {
      OPENSSL_free(label);
      return CKR_FUNCTION_FAILED;
    }
  }
  out->assign(k, 0);
  std::size_t n = k;
  if (EVP_PKEY_encrypt(ctx.get(), out->data(), &n, message.data(), message.size()) != 1 || n != k) {
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

bool OaepDecode(const RsaPadding& padding, const Bytes& block, Bytes* message) {
  SecretBytes to(Bytes(block.size(), 0));
  const int n = RSA_padding_check_PKCS1_OAEP_mgf1(
      to.bytes.data(), static_cast<int>(to.bytes.size()), block.data(),
      static_cast<int>(block.size()), static_cast<int>(block.size()),
      padding.label.empty() ? nullptr : padding.label.data(),
      static_cast<int>(padding.label.size()), padding.hash, padding.mask);
  if (n < 0) return false;
  message->assign(to.bytes.begin(), to.bytes.begin() + n);
  return true;
}

}  // namespace qvp11

// libcrypto as the outside judge of the key code: keys generated there, turned into the
// CryptoAPI blobs the library takes, and signatures and wrapped keys checked there.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quorvane.h"
#include "support/rsa_keys.h"

namespace qv::test {

using Bytes = std::vector<std::uint8_t>;

inline Pkey GenerateRsa(unsigned bits) {
  return Pkey(EVP_RSA_gen(bits));
}

// A number of the key, big-endian in exactly width bytes.
inline Bytes Param(const EVP_PKEY* key, const char* name, std::size_t width) {
  BIGNUM* b = nullptr;
  EVP_PKEY_get_bn_param(key, name, &b);
  Bytes out(width);
  BN_bn2binpad(b, out.data(), static_cast<int>(width));
  BN_clear_free(b);
  return out;
}

inline Bytes Reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

inline void PutLe32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void Append(Bytes& b, const Bytes& more) {
  b.insert(b.end(), more.begin(), more.end());
}

// PUBLICKEYBLOB: header, RSA1, bitlen, pubexp, little-endian modulus.
inline Bytes PublicKeyBlob(const EVP_PKEY* key, unsigned bits) {
  Bytes b = {PUBLICKEYBLOB, 2, 0, 0};
  PutLe32(b, CALG_RSA_KEYX);
  PutLe32(b, 0x31415352);
  PutLe32(b, bits);
  const Bytes e = Param(key, OSSL_PKEY_PARAM_RSA_E, 4);
  PutLe32(b, static_cast<std::uint32_t>(e[0]) << 24 | e[1] << 16 | e[2] << 8 | e[3]);
  Append(b, Reversed(Param(key, OSSL_PKEY_PARAM_RSA_N, bits / 8)));
  return b;
}

// PRIVATEKEYBLOB: header, RSA2, bitlen, pubexp, then n, p, q, dP, dQ, qInv, d little-endian.
inline Bytes PrivateKeyBlob(const EVP_PKEY* key, unsigned bits) {
  Bytes b = {PRIVATEKEYBLOB, 2, 0, 0};
  PutLe32(b, CALG_RSA_KEYX);
  PutLe32(b, 0x32415352);
  PutLe32(b, bits);
  const Bytes e = Param(key, OSSL_PKEY_PARAM_RSA_E, 4);
  PutLe32(b, static_cast<std::uint32_t>(e[0]) << 24 | e[1] << 16 | e[2] << 8 | e[3]);
  const std::size_t n = bits / 8;
  const std::size_t h = bits / 16;
  Append(b, Reversed(Param(key, OSSL_PKEY_PARAM_RSA_N, n)));
  Append(b, Reversed(Param(key, OSSL_PKEY_PARAM_RSA_FACTOR1, h)));
  Append(b, Reversed(Param(key, OSSL_PKEY_PARAM_RSA_FACTOR2, h)));
  Append(b, Reversed(Param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, h)));
  Append(b, Reversed(Param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, h)));
  Append(b, Reversed(Param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h)));
  Append(b, Reversed(Param(key, OSSL_PKEY_PARAM_RSA_D, n)));
  return b;
}

inline Pkey PublicKeyOf(std::span<const std::uint8_t> modulus, std::uint32_t e) {
  return RsaPublicKey(modulus, e);
}

// The libcrypto key of a PUBLICKEYBLOB the library exported.
inline Pkey FromPublicKeyBlob(const Bytes& blob) {
  if (blob.size() < 20) return nullptr;
  std::uint32_t bits = 0;
  std::uint32_t e = 0;
  std::memcpy(&bits, blob.data() + 12, 4);
  std::memcpy(&e, blob.data() + 16, 4);
  if (blob.size() < 20 + bits / 8) return nullptr;
  const Bytes modulus = Reversed(Bytes(blob.begin() + 20, blob.begin() + 20 + bits / 8));
  return PublicKeyOf(modulus, e);
}

inline Bytes Sha1(const Bytes& data) {
  Bytes out(20);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha1(), nullptr);
  return out;
}

// The PKCS #1 v1.5 signature block of a SHA-1 digest for a 1024-bit key: 00 01 FF.. 00,
// the DigestInfo, the digest.
inline Bytes Sha1SignatureBlock(const Bytes& digest) {
  const Bytes info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                      0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
  Bytes block = {0x00, 0x01};
  block.resize(128 - info.size() - digest.size() - 1, 0xFF);
  block.push_back(0x00);
  Append(block, info);
  Append(block, digest);
  return block;
}

inline Bytes Sha256(const Bytes& data) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// The PKCS #1 v1.5 signature block for a key of size bytes: 00 01 FF.. 00, the DigestInfo
// prefix, the digest.
inline Bytes SignatureBlockOf(const Bytes& info, const Bytes& digest, std::size_t size) {
  Bytes block = {0x00, 0x01};
  block.resize(size - info.size() - digest.size() - 1, 0xFF);
  block.push_back(0x00);
  Append(block, info);
  Append(block, digest);
  return block;
}

// The same for a SHA-256 digest.
inline Bytes Sha256SignatureBlock(const Bytes& digest, std::size_t size) {
  return SignatureBlockOf({0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03,
                           0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20},
                          digest, size);
}

// libcrypto's own PKCS #1 v1.5 signature of a digest (deterministic: the card's must equal it).
inline Bytes SignsWith(EVP_PKEY* key, const Bytes& digest, const EVP_MD* md) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  Bytes out(512);
  std::size_t n = out.size();
  const bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
                  EVP_PKEY_sign(ctx, out.data(), &n, digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  out.resize(ok ? n : 0);
  return out;
}

// libcrypto's verdict on a PKCS #1 v1.5 signature of digest with the given digest.
inline bool VerifiesWith(EVP_PKEY* key, const Bytes& digest, const Bytes& signature,
                         const EVP_MD* md) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok =
      ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
      EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// libcrypto's verdict on a PKCS #1 v1.5 SHA-1 signature of digest.
inline bool VerifiesSha1(EVP_PKEY* key, const Bytes& digest, const Bytes& signature) {
  return VerifiesWith(key, digest, signature, EVP_sha1());
}

// One RSA transform of libcrypto's with the given padding (encryption or decryption, as init
// and run say); empty when libcrypto refuses.
inline Bytes Transformed(EVP_PKEY* key, const Bytes& in, int padding, int (*init)(EVP_PKEY_CTX*),
                         int (*run)(EVP_PKEY_CTX*, unsigned char*, std::size_t*,
                                    const unsigned char*, std::size_t)) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  Bytes out(512);
  std::size_t n = out.size();
  const bool ok = ctx != nullptr && init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
                  run(ctx, out.data(), &n, in.data(), in.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  out.resize(ok ? n : 0);
  return out;
}

// Public-key encryption with the given padding; empty when libcrypto refuses.
inline Bytes PublicEncrypt(EVP_PKEY* key, const Bytes& in, int padding) {
  return Transformed(key, in, padding, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt);
}

// Private-key decryption with the given padding; empty when libcrypto refuses.
inline Bytes PrivateDecrypt(EVP_PKEY* key, const Bytes& in, int padding) {
  return Transformed(key, in, padding, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt);
}

inline ByteBlob BlobOf(Bytes& b) {
  return ByteBlob{static_cast<std::uint32_t>(b.size()), b.data()};
}

// A card key handle's path buffer with the library's 32 bytes.
struct KeyPath {
  std::uint8_t bytes[32] = {};
  ByteBlob blob{32, bytes};
  KeyPath() = default;
  explicit KeyPath(const std::string& text) {
    std::memcpy(bytes, text.c_str(), std::min<std::size_t>(text.size() + 1, sizeof bytes));
  }
  KeyPath(const KeyPath& other) : blob{other.blob.length, bytes} {
    std::memcpy(bytes, other.bytes, sizeof bytes);
  }
  KeyPath& operator=(const KeyPath&) = delete;
  [[nodiscard]] const ByteBlob* h() const { return &blob; }
  [[nodiscard]] std::string text() const {
    return std::string(reinterpret_cast<const char*>(bytes),
                       strnlen(reinterpret_cast<const char*>(bytes), 32));
  }
};

}  // namespace qv::test

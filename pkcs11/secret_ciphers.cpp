// The modes are built here over the one-block transform, so that the library's triple-DES
// (which starts every call afresh, with a zero IV) serves CBC with the caller's IV as well.
#include "secret_ciphers.h"

#include <openssl/crypto.h>

namespace qvp11 {
namespace {

constexpr std::size_t kDesBlock = 8;
constexpr std::size_t kAesBlock = 16;

bool IsDes(CK_MECHANISM_TYPE m) {
  return m == CKM_DES_ECB || m == CKM_DES_CBC || m == CKM_DES_CBC_PAD;
}
bool IsDes3(CK_MECHANISM_TYPE m) {
  return m == CKM_DES3_ECB || m == CKM_DES3_CBC || m == CKM_DES3_CBC_PAD;
}
bool IsCbc(CK_MECHANISM_TYPE m) {
  return m == CKM_DES_CBC || m == CKM_DES_CBC_PAD || m == CKM_DES3_CBC || m == CKM_DES3_CBC_PAD ||
         m == CKM_AES_CBC || m == CKM_AES_CBC_PAD;
}
bool IsPadded(CK_MECHANISM_TYPE m) {
  return m == CKM_DES_CBC_PAD || m == CKM_DES3_CBC_PAD || m == CKM_AES_CBC_PAD;
}
std::size_t BlockOf(CK_MECHANISM_TYPE m) {
  return IsDes(m) || IsDes3(m) ? kDesBlock : kAesBlock;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// The raw block transform (ECB) on whole blocks: the library's triple-DES (on a copy of the
// key: it fixes the parity in place) or libcrypto's AES. Single DES is the triple-DES of the
// key taken twice (K3 = K1 = K2): E_K(D_K(E_K(x))) is E_K(x).
CK_RV Blocks(CK_MECHANISM_TYPE m, const Object& key, bool encrypt, const std::uint8_t* in,
             std::size_t length, std::uint8_t* out) {
  const Bytes& k = key.secret->bytes;
  if (IsDes(m) || IsDes3(m)) {
    SecretBytes copy(k);
    if (IsDes(m)) copy.bytes.insert(copy.bytes.end(), k.begin(), k.end());
    ByteBlob blob{static_cast<std::uint32_t>(copy.bytes.size()), copy.bytes.data()};
    auto n = static_cast<std::uint32_t>(length);
    const std::int32_t rc =
        encrypt ? QV_SymmetricEncrypt(&blob, 0, 0, in, n, out, &n, CALG_3DES, CRYPT_MODE_ECB)
                : QV_SymmetryDecrypt(&blob, 0, 0, in, n, out, &n, CALG_3DES, CRYPT_MODE_ECB);
    if (rc == TDES_ERR_KEY) return CKR_KEY_TYPE_INCONSISTENT;  // a weak key part
    return rc == 0 && n == length ? CKR_OK : CKR_FUNCTION_FAILED;
  }
  const EVP_CIPHER* cipher = k.size() == 16   ? EVP_aes_128_ecb()
                             : k.size() == 24 ? EVP_aes_192_ecb()
                                              : EVP_aes_256_ecb();
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k.data(), nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(length)) != 1 ||
      static_cast<std::size_t>(n) != length) {
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

// Whole blocks with the mode's chaining; the state's IV moves on.
CK_RV Chain(CK_MECHANISM_TYPE m, const Object& key, bool encrypt, CipherState* state,
            const std::uint8_t* in, std::size_t length, Bytes* out) {
  const std::size_t bs = BlockOf(m);
  const std::size_t at = out->size();
  out->resize(at + length);
  if (!IsCbc(m)) return Blocks(m, key, encrypt, in, length, out->data() + at);
  for (std::size_t i = 0; i < length; i += bs) {
    std::array<std::uint8_t, kAesBlock> block{};
    std::uint8_t* dst = out->data() + at + i;
    if (encrypt) {
      for (std::size_t j = 0; j < bs; ++j) block[j] = in[i + j] ^ state->iv[j];
      if (const CK_RV rv = Blocks(m, key, true, block.data(), bs, dst); rv != CKR_OK) return rv;
      std::memcpy(state->iv.data(), dst, bs);
    } else {
      if (const CK_RV rv = Blocks(m, key, false, in + i, bs, block.data()); rv != CKR_OK) {
        return rv;
      }
      for (std::size_t j = 0; j < bs; ++j) dst[j] = block[j] ^ state->iv[j];
      std::memcpy(state->iv.data(), in + i, bs);
    }
    OPENSSL_cleanse(block.data(), block.size());
  }
  return CKR_OK;
}

}  // namespace

bool IsSecretCipher(CK_MECHANISM_TYPE mechanism) {
  return IsDes(mechanism) || IsDes3(mechanism) || mechanism == CKM_AES_ECB ||
         mechanism == CKM_AES_CBC || mechanism == CKM_AES_CBC_PAD;
}

CK_KEY_TYPE CipherKeyType(CK_MECHANISM_TYPE mechanism) {
  return IsDes(mechanism) ? CKK_DES : IsDes3(mechanism) ? CKK_DES3 : CKK_AES;
}

CK_RV CipherStart(const CK_MECHANISM& mechanism, CipherState* state) {
  state->Reset();
  const std::size_t bs = BlockOf(mechanism.mechanism);
  if (!IsCbc(mechanism.mechanism)) {
    return mechanism.pParameter == nullptr && mechanism.ulParameterLen == 0
               ? CKR_OK
               : CKR_MECHANISM_PARAM_INVALID;
  }
  if (mechanism.pParameter == nullptr || mechanism.ulParameterLen != bs) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  const auto* iv = static_cast<const std::uint8_t*>(mechanism.pParameter);
  state->iv.assign(iv, iv + bs);
  return CKR_OK;
}

CK_RV CipherUpdate(CK_MECHANISM_TYPE mechanism, const Object& key, bool encrypt, CipherState* state,
                   const Bytes& in, Bytes* out) {
  const std::size_t bs = BlockOf(mechanism);
  Bytes& pending = state->pending;
  pending.insert(pending.end(), in.begin(), in.end());
  std::size_t whole = pending.size() / bs * bs;
  // Decrypting with padding, the last block waits for the end: it carries the padding.
  if (!encrypt && IsPadded(mechanism) && whole == pending.size() && whole > 0) whole -= bs;
  if (whole == 0) return CKR_OK;
  const CK_RV rv = Chain(mechanism, key, encrypt, state, pending.data(), whole, out);
  Bytes rest(pending.begin() + static_cast<std::ptrdiff_t>(whole), pending.end());
  Wipe(&pending);
  pending = std::move(rest);
  return rv;
}

CK_RV CipherFinal(CK_MECHANISM_TYPE mechanism, const Object& key, bool encrypt, CipherState* state,
                  Bytes* out) {
  const std::size_t bs = BlockOf(mechanism);
  Bytes& pending = state->pending;
  if (!IsPadded(mechanism)) {
    if (!pending.empty()) return encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
    return CKR_OK;
  }
  if (encrypt) {
    const std::size_t pad = bs - pending.size() % bs;
    pending.insert(pending.end(), pad, static_cast<std::uint8_t>(pad));
    return Chain(mechanism, key, true, state, pending.data(), pending.size(), out);
  }
  if (pending.size() != bs) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  SecretBytes last;
  if (const CK_RV rv = Chain(mechanism, key, false, state, pending.data(), bs, &last.bytes);
      rv != CKR_OK) {
    return rv;
  }
  // PKCS #7: 1 to bs bytes, each the count; checked without an early way out.
  const std::uint8_t pad = last.bytes[bs - 1];
  unsigned bad = static_cast<unsigned>(pad == 0) | static_cast<unsigned>(pad > bs);
  for (std::size_t i = 0; i < bs; ++i) {
    const bool inPad = i >= bs - std::min<std::size_t>(pad, bs);
    bad |= static_cast<unsigned>(inPad && last.bytes[i] != pad);
  }
  if (bad != 0) return CKR_ENCRYPTED_DATA_INVALID;
  out->insert(out->end(), last.bytes.begin(), last.bytes.end() - pad);
  return CKR_OK;
}

}  // namespace qvp11

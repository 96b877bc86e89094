// qvtool's key subcommands: card key pairs, their public keys as SubjectPublicKeyInfo, and
// PKCS #1 v1.5 signatures made by the card over a file's digest.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "clients/card_identity.h"
#include "commands.h"
#include "output.h"
#include "pin_input.h"
#include "quorvane.h"
#include "result_names.h"
#include "terminal.h"

namespace qvtool {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kStoreName = "quorvane";
constexpr std::size_t kBlock = 128;         // a 1024-bit key's block
constexpr std::size_t kLargestBlock = 256;  // a 2048-bit key's block
constexpr std::size_t kPublicKeyBlob = 20 + kLargestBlock;

// The options of the key subcommands, parsed from what main handed on.
struct KeyOptions {
  bool exchange = false;
  bool der = false;
  std::uint32_t bits = 1024;
  std::string hash = "sha256";
  std::vector<std::string> files;
};

std::optional<KeyOptions> ParseKeyOptions(const Invocation& inv, bool formats, bool hashes,
                                          std::size_t files, std::string* error,
                                          bool sizes = false) {
  KeyOptions o;
  bool pair = false;
  bool format = false;
  for (std::size_t i = 0; i < inv.args.size(); ++i) {
    const std::string& a = inv.args[i];
    if (a == "--exchange" || a == "--signature") {
      if (pair) {
        *error = "give one of --exchange and --signature";
        return std::nullopt;
      }
      pair = true;
      o.exchange = a == "--exchange";
    } else if (formats && (a == "--der" || a == "--pem")) {
      if (format) {
        *error = "give one of --der and --pem";
        return std::nullopt;
      }
      format = true;
      o.der = a == "--der";
    } else if (sizes && a == "--bits") {
      if (++i >= inv.args.size() || (inv.args[i] != "1024" && inv.args[i] != "2048")) {
        *error = "--bits takes 1024 or 2048 for a card key pair";
        return std::nullopt;
      }
      o.bits = inv.args[i] == "2048" ? 2048 : 1024;
    } else if (hashes && a == "--hash") {
      if (++i >= inv.args.size() || (inv.args[i] != "sha256" && inv.args[i] != "sha1")) {
        *error = "--hash takes sha256 or sha1";
        return std::nullopt;
      }
      o.hash = inv.args[i];
    } else if (a.size() > 1 && a[0] == '-') {
      *error = "unknown option '" + a + "'";
      return std::nullopt;
    } else {
      o.files.push_back(a);
    }
  }
  if (o.files.size() != files) {
    *error = files == 0 ? "takes no file" : "needs " + std::to_string(files) + " file(s)";
    return std::nullopt;
  }
  return o;
}

const char* PairName(bool exchange) {
  return exchange ? "exchange" : "signature";
}

// One line naming the cause, for the failures a user can act on.
int KeyFailed(const char* what, std::int32_t code, bool exchange) {
  const char* pair = PairName(exchange);
  switch (code) {
    case ERR_SELECT_STORE:
      // The library answers alike for no reader, a card held by another program past the
      // driver's wait, no card and a card without the key store: name them all, and the
      // command that tells which.
      std::fprintf(stderr,
                   "qvtool: %s failed: the key store could not be selected (no reader, the card "
                   "held by another program, no card, or a card not formatted: 'qvtool info' "
                   "tells which)\n",
                   what);
      break;
    case ERR_PIN:
      std::fprintf(stderr, "qvtool: %s failed: the PIN was refused or not given\n", what);
      break;
    case ERR_CARD_PRIVATE_KEY:
      std::fprintf(stderr,
                   "qvtool: %s failed: the card has no usable %s key pair (create one with "
                   "'qvtool keypair --%s')\n",
                   what, pair, pair);
      break;
    default:
      std::fprintf(stderr, "qvtool: %s failed: %s\n", what, DescribeResult(code).c_str());
  }
  return kExitFailure;
}

std::string Handle(bool exchange, bool privateKey) {
  const char* number = exchange ? (privateKey ? "02" : "01") : (privateKey ? "04" : "03");
  return std::string(kStoreName) + "\\" + number;
}

struct KeyHandle {
  std::uint8_t bytes[32] = {};
  ByteBlob blob{32, bytes};
  explicit KeyHandle(const std::string& path) {
    std::memcpy(bytes, path.c_str(), std::min(path.size() + 1, sizeof bytes));
  }
};

// The card's public key as a libcrypto key, from its PUBLICKEYBLOB (1024 or 2048 bits);
// *blockSize, when given, receives the key's block size.
EVP_PKEY* CardPublicKey(bool exchange, std::int32_t* code, std::size_t* blockSize = nullptr) {
  KeyHandle handle(Handle(exchange, false));
  std::uint8_t blob[kPublicKeyBlob] = {};
  ByteBlob out{sizeof blob, blob};
  *code = QV_ExportPublicKey(&handle.blob, &out);
  if (*code != 0) return nullptr;
  std::uint32_t bits = 0;
  std::uint32_t e = 0;
  std::memcpy(&bits, blob + 12, 4);
  std::memcpy(&e, blob + 16, 4);
  const std::size_t size = bits / 8;
  if (size != kBlock && size != kLargestBlock) return nullptr;
  if (blockSize != nullptr) *blockSize = size;
  std::uint8_t modulus[kLargestBlock];
  for (std::size_t i = 0; i < size; ++i) modulus[i] = blob[20 + size - 1 - i];
  BIGNUM* n = BN_bin2bn(modulus, static_cast<int>(size), nullptr);
  BIGNUM* be = BN_new();
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  OSSL_PARAM* params = nullptr;
  if (n != nullptr && be != nullptr && bld != nullptr && ctx != nullptr && BN_set_word(be, e) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  }
  OSSL_PARAM_free(params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_BLD_free(bld);
  BN_free(be);
  BN_free(n);
  return key;
}

// The block size of a card key: from its public key, 128 when the card shows none (the
// library's own call then reports what is wrong).
std::size_t CardBlockSize(bool exchange) {
  std::int32_t code = 0;
  std::size_t size = kBlock;
  EVP_PKEY_free(CardPublicKey(exchange, &code, &size));
  return size;
}

// A file's DigestInfo: the digest algorithm's identifier and the digest.
std::optional<Bytes> FileDigestInfo(const std::string& path, const std::string& hash) {
  const auto data = ReadAll(path);
  if (!data) return std::nullopt;
  Bytes info;
  Bytes digest;
  if (hash == "sha1") {
    if (data->size() > 0xFFFFFFFFu) {
      std::fprintf(stderr, "qvtool: %s is too large for the library's digest\n", path.c_str());
      return std::nullopt;
    }
    info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
            0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    digest.resize(20);
    std::uint32_t length = 20;
    const std::int32_t r = QV_Digest(digest.data(), &length, data->data(),
                                     static_cast<std::uint32_t>(data->size()), CALG_SHA1);
    if (r != 0) {
      std::fprintf(stderr, "qvtool: digest failed: %s\n", DescribeResult(r).c_str());
      return std::nullopt;
    }
  } else {
    info = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    digest.resize(32);
    unsigned int n = 0;
    if (EVP_Digest(data->data(), data->size(), digest.data(), &n, EVP_sha256(), nullptr) != 1) {
      std::fprintf(stderr, "qvtool: SHA-256 failed\n");
      return std::nullopt;
    }
  }
  info.insert(info.end(), digest.begin(), digest.end());
  return info;
}

// The PKCS #1 v1.5 signature block of a DigestInfo for a key of the given block size:
// 00 01 FF.. 00 DigestInfo.
Bytes SignatureBlock(const Bytes& digestInfo, std::size_t size) {
  Bytes block = {0x00, 0x01};
  block.resize(size - digestInfo.size() - 1, 0xFF);
  block.push_back(0x00);
  block.insert(block.end(), digestInfo.begin(), digestInfo.end());
  return block;
}

int RunKeypair(const Invocation& inv) {
  for (const std::string& a : inv.args) {
    if (a == "--software") return RunSoftwareKeypair(inv);
  }
  for (const std::string& a : inv.args) {
    if (a == "-o") return Usage("keypair: " + a + " is for --software key pairs");
  }
  std::string error;
  const auto o = ParseKeyOptions(inv, false, false, 0, &error, true);
  if (!o) return Usage("keypair: " + error);
  KeyHandle pub("");
  KeyHandle priv("");
  // The size as CryptGenKey's flags carry it: in the upper 16 bits (0 is the 1024-bit pair).
  const std::uint32_t sizeFlags = o->bits == 2048 ? 2048u << 16 : 0;
  // A pair made on the card binds the driver to the card in the reader, as every command that
  // changes the card does (kBindsCard); a software pair never reaches the card.
  const qv::clients::CardBinding binding(qv::clients::ReadCardIdentity());
  const std::int32_t r = QV_GenAsymmetricKey(kStoreName, &pub.blob, &priv.blob, sizeFlags, 0,
                                             o->exchange ? AT_KEYEXCHANGE : AT_SIGNATURE);
  if (r != 0) return KeyFailed("generating the key pair", r, o->exchange);
  std::fprintf(Out(), "generated the %u-bit %s key pair (%s, %s)\n", o->bits, PairName(o->exchange),
               DisplayText(reinterpret_cast<const char*>(pub.bytes)).c_str(),
               DisplayText(reinterpret_cast<const char*>(priv.bytes)).c_str());
  return kExitOk;
}

int RunPubkey(const Invocation& inv) {
  std::string error;
  const auto o = ParseKeyOptions(inv, true, false, 0, &error);
  if (!o) return Usage("pubkey: " + error);
  std::int32_t code = 0;
  EVP_PKEY* key = CardPublicKey(o->exchange, &code);
  if (key == nullptr) {
    if (code == ERR_CARD_COMMAND) {
      std::fprintf(stderr,
                   "qvtool: reading the public key failed: the card holds no %s public key "
                   "(create a key pair with 'qvtool keypair --%s')\n",
                   PairName(o->exchange), PairName(o->exchange));
      return kExitFailure;
    }
    if (code != 0) return KeyFailed("reading the public key", code, o->exchange);
    std::fprintf(stderr, "qvtool: the card's public key is not a valid RSA key\n");
    return kExitFailure;
  }
  Bytes encoded;
  if (o->der) {
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(key, &der);
    if (n > 0) encoded.assign(der, der + n);
    OPENSSL_free(der);
  } else {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio != nullptr && PEM_write_bio_PUBKEY(bio, key) == 1) {
      char* text = nullptr;
      const long n = BIO_get_mem_data(bio, &text);
      if (n > 0) encoded.assign(text, text + n);
    }
    BIO_free(bio);
  }
  EVP_PKEY_free(key);
  if (encoded.empty()) {
    std::fprintf(stderr, "qvtool: encoding the public key failed\n");
    return kExitFailure;
  }
  const std::string target = inv.output.value_or("-");
  if (!WriteAll(target, encoded.data(), encoded.size())) return kExitFailure;
  if (target != "-")
    std::fprintf(Out(), "wrote the %s public key to %s\n", PairName(o->exchange), target.c_str());
  return kExitOk;
}

int RunSign(const Invocation& inv) {
  std::string error;
  const auto o = ParseKeyOptions(inv, false, true, 1, &error);
  if (!o) return Usage("sign: " + error);
  const auto digestInfo = FileDigestInfo(o->files[0], o->hash);
  if (!digestInfo) return kExitFailure;
  {
    // The PIN is verified here and cached by the library, which then signs with it: the
    // library never has to ask for one.
    qv::clients::Pin pin;
    if (const int status = ObtainPin(inv, pin, "no PIN on standard input")) return status;
    const ByteBlob blob = PinBlob(pin);
    const std::int32_t r = QV_EnablePVK(kStoreName, &blob, PIN_MODE_GIVEN);
    if (r != 0) return KeyFailed("verifying the PIN", r, o->exchange);
  }
  // The block of a 1024-bit key first: a 2048-bit key's card refuses that form before it
  // computes anything, and only then is the key asked with its own size (the library reads its
  // public key for that). So a 1024-bit signature is the login's reader session and its own,
  // with no look at the public key beforehand. A second failure reports the first.
  KeyHandle handle(Handle(o->exchange, true));
  std::uint8_t signature[kLargestBlock] = {};
  std::size_t size = kBlock;
  std::int32_t r = 0;
  for (const std::size_t tried : {kBlock, kLargestBlock}) {
    const Bytes block = SignatureBlock(*digestInfo, tried);
    std::uint32_t length = sizeof signature;
    const std::int32_t rc =
        QV_AsymmetricSignData(&handle.blob, block.data(), static_cast<std::uint32_t>(tried),
                              signature, &length, CALG_RSA_SIGN);
    if (rc == 0) {
      size = tried;
      r = 0;
      break;
    }
    if (tried == kBlock) r = rc;
    if (rc != ERR_CARD_PRIVATE_KEY) break;
  }
  if (r != 0) return KeyFailed("signing", r, o->exchange);
  if (inv.output) {
    if (!WriteAll(*inv.output, signature, size)) return kExitFailure;
    if (*inv.output != "-") std::fprintf(Out(), "wrote the signature to %s\n", inv.output->c_str());
    return kExitOk;
  }
  std::fprintf(Out(), "%s\n", HexString(signature, size).c_str());
  return kExitOk;
}

int RunVerify(const Invocation& inv) {
  std::string error;
  const auto o = ParseKeyOptions(inv, false, true, 2, &error);
  if (!o) return Usage("verify: " + error);
  const auto digestInfo = FileDigestInfo(o->files[0], o->hash);
  if (!digestInfo) return kExitFailure;
  const auto signature = ReadAll(o->files[1]);
  if (!signature) return kExitFailure;
  const std::size_t size = CardBlockSize(o->exchange);
  const Bytes block = SignatureBlock(*digestInfo, size);
  if (signature->size() != size) {
    std::fprintf(stderr, "qvtool: signature does not verify: %zu bytes, not %zu\n",
                 signature->size(), size);
    return kExitFailure;
  }
  KeyHandle handle(Handle(o->exchange, false));
  std::uint8_t recovered[kLargestBlock] = {};
  std::uint32_t length = sizeof recovered;
  const auto n = static_cast<std::uint32_t>(size);
  // The signature key's public key verifies; the exchange key's is the raw public operation.
  const std::int32_t r = o->exchange ? QV_AsymmetricEncrypt(&handle.blob, 0, 0, recovered, &length,
                                                            signature->data(), n, CALG_RSA_KEYX)
                                     : QV_AsymmetricVerifySign(&handle.blob, recovered, &length,
                                                               signature->data(), n, CALG_RSA_SIGN);
  if (r == CRYPTO_ERR_DATA) {
    std::fprintf(stderr, "qvtool: signature does not verify\n");
    return kExitFailure;
  }
  if (r == ERR_CARD_COMMAND) {
    std::fprintf(stderr,
                 "qvtool: verifying failed: the card holds no %s public key (create a key pair "
                 "with 'qvtool keypair --%s')\n",
                 PairName(o->exchange), PairName(o->exchange));
    return kExitFailure;
  }
  if (r != 0) return KeyFailed("verifying", r, o->exchange);
  if (length != size || std::memcmp(recovered, block.data(), size) != 0) {
    std::fprintf(stderr, "qvtool: signature does not verify\n");
    return kExitFailure;
  }
  std::fprintf(Out(), "signature verified (%s, %s key)\n", o->hash.c_str(), PairName(o->exchange));
  return kExitOk;
}

}  // namespace

std::vector<Command> KeyCommands() {
  return {
      {"keypair", "[--exchange|--signature] [--bits 1024|2048] | --software [--bits N] -o FILE",
       "generate an RSA key pair on the card, or in software",
       "Has the card generate an RSA key pair of 1024 bits (the default) or with --bits 2048\n"
       "of 2048 bits, and write its public key: the signature pair (keys 03/04, the default)\n"
       "or with --exchange the exchange pair (keys 01/02). The pair replaces the one the card\n"
       "held; the private key never leaves the card.\n"
       "With --software, generates an RSA key pair of N bits (508 to 2048, default 2048;\n"
       "exponent 65537) with the library's software generator instead, not on the card. The\n"
       "private key is written as PKCS #8 PEM into FILE, which must not exist yet and is\n"
       "created readable by its owner only (0600); the public key is printed as PEM. On a\n"
       "terminal, progress is shown on standard error while the key is generated.\n"
       "  --exchange    the exchange pair (card)\n"
       "  --signature   the signature pair (card, the default)\n"
       "  --software    make the key pair in software\n"
       "  --bits N      modulus size in bits: 1024 or 2048 on the card, 508 to 2048 in software\n"
       "  -o FILE       the new file that receives the private key (software)\n",
       kOptOwn, 0, 6, RunKeypair},
      {"pubkey", "[--exchange|--signature] [--pem|--der] [-o FILE]",
       "export a card public key as SubjectPublicKeyInfo",
       "Reads the public key of the signature pair (or with --exchange the exchange pair) and\n"
       "writes it as a SubjectPublicKeyInfo: PEM (the default) or DER, to standard output or\n"
       "FILE with -o. 'openssl pkey -pubin' reads either.\n",
       kOptOwn | kOptOutput, 0, 2, RunPubkey},
      {"sign", "FILE [--hash sha256|sha1] [--exchange|--signature] [--pin-stdin] [-o SIG]",
       "sign a file's digest with the card (PKCS #1 v1.5)",
       "Hashes FILE (SHA-256 by default, computed here; --hash sha1 uses the library's\n"
       "digest) and has the card sign the PKCS #1 v1.5 block of the digest with the signature\n"
       "key (or --exchange). The user PIN is asked for at the terminal, else through pinentry,\n"
       "unless --pin-stdin reads it from standard input. The signature (128 bytes for a 1024-bit\n"
       "key, 256 for a 2048-bit key) goes to SIG with -o, else hex on stdout;\n"
       "'openssl dgst -sha256 -verify PUB.pem -signature SIG FILE' checks it.\n",
       kOptOwn | kOptOutput | kOptPinStdin | kBindsCard, 1, 6, RunSign},
      {"verify", "FILE SIG [--hash sha256|sha1] [--exchange|--signature]",
       "verify a signature with the card's public key",
       "Checks that SIG (raw bytes, as many as the key's modulus: 128 or 256) is the PKCS #1\n"
       "v1.5 signature of FILE's digest under the card's signature public key (or --exchange).\n"
       "Exit 0 when it verifies, 1 when not.\n",
       kOptOwn, 2, 6, RunVerify},
  };
}

}  // namespace qvtool

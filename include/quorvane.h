/*
 * quorvane.h - public C interface of the quorvane smart-card token library.
 *
 * The library exports 53 functions in three families:
 *   QV_*      27  key container, key handles, RSA and symmetric operations, digests,
 *                 random bytes and the PIN-reuse switch (PVK);
 *   QVCA_*    16  device management: login, PIN, format, labelled files, software key
 *                 pairs, the password-protected private-key file, password-derived keys;
 *   QVCERT_*  10  the certificate store of five fixed roles kept on the card.
 * Some names share one function: QVCA_EnumCerstoreName and QVCA_EnumKeyContainerName;
 * QV_DestroyContainer, QVCERT_CreateCertStore, QVCERT_DestroyCert and
 * QVCERT_DestroyCertStore. The names are the interface as spelled (QV_SymmetryDecrypt,
 * QV_DisabelPVK, QV_SetPVKEnabelData, QV_IsPVKEnabeled, QVCA_EnumCerstoreName).
 *
 * Conventions
 *   - Every function returns a signed 32-bit result: 0 on success, otherwise one of the
 *     codes below. No function throws, and the library never frees a caller's buffer.
 *   - Algorithm identifiers, key specifications and key blob layouts are those of the
 *     Windows CryptoAPI; the constants here are guarded so <wincrypt.h> may come first.
 *   - Size queries and short buffers: a function with a variable-length result takes a
 *     buffer and its length (a ByteBlob, or a buffer and a pointer to a 32-bit length), the
 *     length being the buffer's capacity. A null buffer is the size query: the needed
 *     length is stored and the result is 0, without doing the work (QV_AsymmetricVerifySign
 *     answers its size query with ERR_PARAM). A buffer given with a capacity below what is
 *     needed is refused as CryptoAPI refuses a short buffer: the needed length is stored,
 *     the result is ERR_PARAM and nothing is written (nothing is sent to the card where the
 *     need is known before). So a result of 0 with a buffer given always means the buffer
 *     holds the result. Each function below says whether the length is rewritten on
 *     success.
 *   - Arguments named "reserved" are not used; they stay for binary compatibility.
 *   - Diagnostics: the library's few lines of its own ("Open Reader Error" when no reader
 *     answers, the format's notice that the card lacks the SSF33 cipher, a failed on-card
 *     key-pair generation) go to standard error, never to standard output: a host's
 *     standard output stays its own result (a key list, a DER file, a JSON document).
 *   - Every card operation opens the reader, selects the key store, works and closes the
 *     reader within the call. A failure the library itself finds while the reader is
 *     still open (no room, label not found, PIN not obtained) reaches the caller as
 *     ERR_READER_CLOSE; a command the card refused reaches it with its step's own code.
 */
#ifndef QUORVANE_H
#define QUORVANE_H

#include <stdint.h>

/* ---------------------------------------------------------------------------------------
 * Calling convention and symbol export
 * ------------------------------------------------------------------------------------- */

/* WINAPI (__stdcall) on 32-bit Windows; the platform's default convention elsewhere. */
#ifndef QV_CALL
#if defined(_WIN32) && !defined(_WIN64)
#define QV_CALL __stdcall
#else
#define QV_CALL
#endif
#endif

#ifndef QV_API
#if defined(_WIN32)
#if defined(QV_BUILDING_LIBRARY)
#define QV_API __declspec(dllexport)
#else
#define QV_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define QV_API __attribute__((visibility("default")))
#else
#define QV_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------
 * Types
 * ------------------------------------------------------------------------------------- */

/*
 * A length and a pointer to bytes, owned by the caller. In arguments `length` is the
 * capacity of `data` or the number of valid bytes; many functions write the needed or
 * produced length back into it. A null `data` is a size query where a function says so.
 *
 * Key handles are ByteBlobs in one of three forms, told apart by their bytes:
 *   - card key handle: `data` holds a zero-terminated key path "<container>\NN" with the
 *     card key number NN = 01 (exchange public), 02 (exchange private), 03 (signature
 *     public) or 04 (signature private); the library writes 32 into `length`;
 *   - software public key handle: `data` holds a 516-byte RSA public key record (32-bit
 *     little-endian bit count, 256-byte big-endian modulus, 256-byte big-endian exponent,
 *     both right-aligned), as written by QV_ImportPublicKey;
 *   - symmetric key handle: `data` holds the raw key bytes, `length` their count.
 */
typedef struct ByteBlob {
  uint32_t length;
  uint8_t* data;
} ByteBlob;

/*
 * Kind of a labelled file on the card: 0, 1, 2 or 3 (any larger value counts as 3).
 * A file is named by its label together with its kind. The library keeps certificates
 * under kind 1 and the private-key file "LBL_KEY" under kind 2.
 */
typedef uint32_t FileKind;

/*
 * The 2084-byte RSA component record taken by value by QV_ImportPrivateKeyEx: a 4-byte
 * field followed by eight 260-byte slots (offsets 4, 264, 524, ..., 1824). All values are
 * big-endian and are sent to the card as they stand. The library reads the 128-byte
 * modulus at offset 1 and the 64-byte CRT values at the offsets below.
 */
#define CARD_RSA_COMPONENTS_SIZE 2084
#define CARD_RSA_OFFSET_MODULUS 1    /* 128 bytes */
#define CARD_RSA_OFFSET_RESERVED 264 /* 4 bytes, passed along and not used */
#define CARD_RSA_OFFSET_PRIME_P 784  /* 64 bytes */
#define CARD_RSA_OFFSET_PRIME_Q 1044 /* 64 bytes */
#define CARD_RSA_OFFSET_COEFF 1304   /* 64 bytes, q^-1 mod p */
#define CARD_RSA_OFFSET_EXP_DP 1564  /* 64 bytes, d mod (p-1) */
#define CARD_RSA_OFFSET_EXP_DQ 1824  /* 64 bytes, d mod (q-1) */

typedef struct CardRsaComponents {
  uint8_t bytes[CARD_RSA_COMPONENTS_SIZE];
} CardRsaComponents;

/* ---------------------------------------------------------------------------------------
 * Windows CryptoAPI constants (same values as <wincrypt.h>)
 * ------------------------------------------------------------------------------------- */

/* Algorithm identifiers. */
#ifndef CALG_MD5
#define CALG_MD5 0x8003
#endif
#ifndef CALG_SHA1
#define CALG_SHA1 0x8004
#endif
#ifndef CALG_RSA_SIGN
#define CALG_RSA_SIGN 0x2400
#endif
#ifndef CALG_RSA_KEYX
#define CALG_RSA_KEYX 0xA400
#endif
#ifndef CALG_3DES
#define CALG_3DES 0x6603
#endif
#ifndef CALG_RC4
#define CALG_RC4 0x6801
#endif
/* The card's own block cipher (16-byte key, 16-byte blocks), computed on the card. */
#ifndef CALG_SSF33
#define CALG_SSF33 9
#endif

/* Key specifications: which of the container's two RSA key pairs. */
#ifndef AT_KEYEXCHANGE
#define AT_KEYEXCHANGE 1 /* card keys 01 (public) and 02 (private) */
#endif
#ifndef AT_SIGNATURE
#define AT_SIGNATURE 2 /* card keys 03 (public) and 04 (private) */
#endif

/* Key properties reported by QV_GetKeyProperty, and their answers. */
#ifndef KP_PADDING
#define KP_PADDING 3
#endif
#ifndef KP_PERMISSIONS
#define KP_PERMISSIONS 6
#endif
#ifndef KP_ALGID
#define KP_ALGID 7
#endif
#ifndef KP_BLOCKLEN
#define KP_BLOCKLEN 8
#endif
#ifndef PKCS5_PADDING
#define PKCS5_PADDING 1
#endif
#ifndef CRYPT_ENCRYPT
#define CRYPT_ENCRYPT 0x0001
#endif
#ifndef CRYPT_DECRYPT
#define CRYPT_DECRYPT 0x0002
#endif
#ifndef CRYPT_EXPORT
#define CRYPT_EXPORT 0x0004
#endif

/* Triple-DES modes of QV_SymmetricEncrypt / QV_SymmetryDecrypt. */
#ifndef CRYPT_MODE_CBC
#define CRYPT_MODE_CBC 1
#endif
#ifndef CRYPT_MODE_ECB
#define CRYPT_MODE_ECB 2
#endif
#ifndef CRYPT_MODE_OFB
#define CRYPT_MODE_OFB 3
#endif
#ifndef CRYPT_MODE_CFB
#define CRYPT_MODE_CFB 4
#endif

/* Key blob types (bType of the blob header). */
#ifndef SIMPLEBLOB
#define SIMPLEBLOB 0x1
#endif
#ifndef PUBLICKEYBLOB
#define PUBLICKEYBLOB 0x6
#endif
#ifndef PRIVATEKEYBLOB
#define PRIVATEKEYBLOB 0x7
#endif

/* ---------------------------------------------------------------------------------------
 * PIN modes (QV_EnablePVK, QV_SetPVKEnabelData)
 * ------------------------------------------------------------------------------------- */

#define PIN_MODE_PROMPT 1 /* the cached PIN, or the user is asked through a dialog */
#define PIN_MODE_GIVEN 2  /* the PIN comes from the caller's descriptor */

/* ---------------------------------------------------------------------------------------
 * Result codes
 * ------------------------------------------------------------------------------------- */

#define ERR_CARD_COMMAND 21           /* card refused a command; unknown selector */
#define ERR_FAILED (-1)               /* generic failure (null argument, item not stored) */
#define ERR_NO_READER (-11001)        /* no reader on USB1, COM1 or COM2 */
#define ERR_FORMAT_OPEN (-11002)      /* format could not open the reader or reset the card */
#define ERR_READER_CLOSE (-11003)     /* failure found while the reader was open */
#define ERR_SELECT_STORE (-11101)     /* key store not selectable (no card, not formatted) */
#define ERR_SELECT_STORE_EF (-11102)  /* a file of the key store not selectable */
#define ERR_FORMAT_MF (-11103)        /* format: master-file stage failed */
#define ERR_FORMAT_STORE (-11104)     /* format: key-store stage failed */
#define ERR_CREATE_KEY_FILE (-11105)  /* format: creating an RSA key file failed */
#define ERR_READ_STORE_EF (-11106)    /* reading the file store failed */
#define ERR_WRITE_STORE_EF (-11107)   /* writing the file store failed */
#define ERR_SSF33_CIPHER (-11108)     /* the card's SSF33 block command failed */
#define ERR_SSF33_KEY (-11109)        /* loading the SSF33 key into the card failed */
#define ERR_PIN (-11110)              /* PIN refused, not given, or dialog cancelled */
#define ERR_KEY_WRAP (-11111)         /* wrapping a symmetric key for export failed */
#define ERR_CARD_PRIVATE_KEY (-11121) /* the card's private-key operation failed */
#define ERR_STORE_INVALID (-11130)    /* the file store's header is damaged: format the card */
#define ERR_PARAM (-11208)            /* a required argument is missing or invalid */

/* Certificate store (QVCERT_*). */
#define CERT_ERR_TYPE 5      /* type argument not accepted */
#define CERT_ERR_PROPERTY 9  /* property id not 0, 1 or 5 */
#define CERT_END 10          /* enumeration ended, or the kind cannot be enumerated */
#define CERT_ERR_SELECTOR 12 /* QVCERT_GetUserCert: selector 0 or usage not 1 or 2 */
#define CERT_ERR_KIND 13     /* kind not 1 to 4 */
#define CERT_ERR_USAGE 14    /* user certificate with a usage not 1 or 2 */

/* Software RSA and random generator. */
#define CRYPTO_ERR_DATA 1025        /* value out of range (RSA input not below the modulus) */
#define CRYPTO_ERR_LEN 1030         /* data too long for the modulus */
#define CRYPTO_ERR_MODULUS_LEN 1031 /* key size outside 508 to 2048 bits */
#define CRYPTO_ERR_NEED_SEED 1032   /* random generator not yet seeded */

/* Software triple-DES (0x86000010 and 0x86000013 as signed 32-bit results). */
#define TDES_ERR_KEY ((int32_t)0x86000010u)    /* weak or semi-weak DES key part */
#define TDES_ERR_LENGTH ((int32_t)0x86000013u) /* ECB/CBC length not a multiple of 8 */

/* =======================================================================================
 * QV_*: keys, containers and cryptographic operations
 * ===================================================================================== */

/* ---- Algorithms and key handles (no card access) ------------------------------------ */

/* Lists the supported algorithm identifiers: MD5, SHA1, RSA_SIGN, RSA_KEYX, 3DES, RC4,
 * SSF33. *count is the capacity in entries on entry and always 7 on return; the array is
 * written only when given with room for 7 (a null array is the size query; room for fewer
 * is refused with ERR_PARAM). Returns 0, or ERR_PARAM (a null count, too little room). */
QV_API int32_t QV_CALL QV_GetSupportedAlgId(uint32_t* algIds, uint32_t* count);

/* Generates a random symmetric key into key->data and registers the handle.
 * CALG_RC4, CALG_SSF33: key->length bytes (1 to 16). CALG_3DES: 24 bytes, into a buffer
 * whose key->length says it has room for at least 24; key->length is left alone (set it to
 * 24 for later use); the handle is registered with its 24 bytes. Returns 0, ERR_PARAM
 * (unknown algorithm, a length of 0 or above 16, no key buffer, a triple-DES key->length
 * below 24 which is then set to 24; nothing written or registered) or CRYPTO_ERR_NEED_SEED
 * (the random source failed; nothing written or registered). */
QV_API int32_t QV_CALL QV_GenSymmetricKey(uint32_t algId, ByteBlob* key, uint32_t reserved);

/* Imports a session key blob (12-byte header, then the key bytes as they stand) for
 * CALG_RC4, CALG_3DES or CALG_SSF33. key->length is the capacity of key->data on entry and
 * becomes blob length - 12; a null key->data is the size query, a capacity below that is
 * refused (ERR_PARAM; nothing written or registered either way), otherwise the bytes are
 * copied and the handle registered. Returns 0 or ERR_PARAM (blob missing or of 12 bytes or
 * fewer, unknown algorithm, null key, too little room). */
QV_API int32_t QV_CALL QV_ImportSymmetricKey(const ByteBlob* keyBlob, uint32_t algId,
                                             ByteBlob* key);

/* Forgets a registered key handle: the oldest one that recorded at least key->length bytes
 * and is either the same buffer or held the same first key->length bytes when it was
 * registered (key->length 0: the oldest handle). The registry keeps its own copy of each
 * key, wiped when the handle is forgotten, and never reads a caller's buffer after
 * registering it, so a key buffer may be freed before its handle is destroyed. The caller's
 * bytes are not freed. Returns 0, or ERR_PARAM when none matches (card key handles are
 * never registered). */
QV_API int32_t QV_CALL QV_DestroyKey(const ByteBlob* key);

/* Reports a property of a card key handle: KP_PADDING (PKCS5_PADDING), KP_PERMISSIONS
 * (CRYPT_ENCRYPT | CRYPT_DECRYPT | CRYPT_EXPORT), KP_ALGID (CALG_RSA_KEYX for keys 01/02,
 * CALG_RSA_SIGN for 03/04), KP_BLOCKLEN (1024, whatever the size of the card's key: the
 * answer never reads the card; QV_ExportPublicKey's bitlen tells it); other ids write
 * nothing. With a null value *valueLength becomes 4 (size query); *valueLength below 4 with a
 * value is refused (ERR_PARAM, *valueLength becomes 4, nothing written); otherwise the 32-bit
 * answer is stored and *valueLength left alone. The key path is read up to its zero, never past
 * key->length bytes. Returns 0 or ERR_PARAM (no key path "<store>\NN" with a store part of
 * at most 16 characters, a key number other than 01 to 04 for KP_ALGID, a null
 * valueLength, too little room). */
QV_API int32_t QV_CALL QV_GetKeyProperty(const ByteBlob* key, uint32_t property, uint32_t* value,
                                         uint32_t* valueLength);

/* ---- Container and on-card key pairs ------------------------------------------------ */

/* Has the card generate the container's 1024-bit signature key pair (keys 03/04). The container
 * name is a label only: the card holds one container. Returns 0, ERR_PARAM,
 * ERR_SELECT_STORE or ERR_CARD_COMMAND (as QV_GenAsymmetricKey). */
QV_API int32_t QV_CALL QV_CreateContainer(const char* containerName);

/* Confirms the container's four key files exist and writes the card key handles
 * "<name>\03", "<name>\04", "<name>\01", "<name>\02" (each length set to 32; paths
 * written only where data is given). It does not show that the files hold keys. Returns 0,
 * ERR_CARD_COMMAND (a null handle), ERR_PARAM (a name over 16 characters, which no key
 * operation would take back from the handles; a handle with data and a length below 32,
 * every length then set to 32; nothing sent), ERR_READER_CLOSE (a null name),
 * ERR_SELECT_STORE or ERR_SELECT_STORE_EF. */
QV_API int32_t QV_CALL QV_FindContainerAndKeypair(const char* containerName,
                                                  ByteBlob* signaturePublicKey,
                                                  ByteBlob* signaturePrivateKey,
                                                  ByteBlob* exchangePublicKey,
                                                  ByteBlob* exchangePrivateKey);

/* Has the card generate the key pair chosen by keySpec (AT_KEYEXCHANGE wins when both bits
 * are set) and writes the two card key handles. The modulus size is asked for as
 * CryptGenKey's dwFlags asks for it, in the upper 16 bits of sizeFlags: 2048 there
 * (sizeFlags = 2048 << 16, the lower 16 bits not looked at) generates a 2048-bit pair (e =
 * 65537; the card writes both key files in one step, a single command); any other value, 0
 * above all, a 1024-bit pair exactly as before. Both lengths become 32; with
 * either data null nothing is generated (size query). The card is given three attempts.
 * For a 1024-bit pair the public key file is marked as holding no key before the card
 * generates and is whole again once the new public key is written: a generation that fails
 * or is cut off leaves a pair whose public key is refused (ERR_CARD_COMMAND) until a
 * generation or import succeeds, never a public key that does not match the card's private
 * key (a 2048-bit generation leaves the old pair or the new one). Returns 0,
 * ERR_PARAM (a null handle, a name over 16 characters), ERR_SELECT_STORE, ERR_READER_CLOSE
 * (a null name) or ERR_CARD_COMMAND (keySpec with neither bit, a refused command, every
 * attempt failed). A name over 16 characters, or a handle with data and a length below 32
 * (both lengths then set to 32), is refused with ERR_PARAM before anything is sent. */
QV_API int32_t QV_CALL QV_GenAsymmetricKey(const char* containerName, ByteBlob* publicKey,
                                           ByteBlob* privateKey, uint32_t sizeFlags,
                                           uint32_t reserved2, uint32_t keySpec);

/* Does nothing (the key files stay until the card is formatted again). Returns 0. */
QV_API int32_t QV_CALL QV_DestroyContainer(uint32_t reserved);

/* ---- Key import and export ---------------------------------------------------------- */

/* Turns a PUBLICKEYBLOB (modulus up to 2048 bits) into a software public key handle: the
 * 516-byte RSA public key record is written to key->data and the handle is registered.
 * `flags` must be non-zero; a blob shorter than its 20-byte header and the modulus its bitlen
 * claims is refused; so is a key->length below 516 (set to 516; nothing written or
 * registered). Returns 0 or ERR_PARAM. */
QV_API int32_t QV_CALL QV_ImportPublicKey(const ByteBlob* publicKeyBlob, uint32_t flags,
                                          ByteBlob* key);

/* Installs a PRIVATEKEYBLOB as the container's key pair for keySpec (1 or 2) and writes
 * the two card key handles (lengths 32; with either data null only the lengths and paths
 * are written, nothing is sent). The size is the blob's bitlen (rounded down to a multiple
 * of 8): 1024 or 2048 bits, any other refused with ERR_PARAM before any command. The card's
 * public key file holds the
 * exponent 65537 and no other, so a key of another public exponent (the blob's pubexp, or
 * CRT exponents that are not inverses of 65537) is refused with ERR_PARAM before any
 * command, as are other key sizes (which the card's files cannot hold), blobs shorter than
 * their bitlen claims, container names over 16 characters and handles with data and a
 * length below 32 (both lengths then set to 32). An import that is refused or cut off leaves
 * the old pair, the new one, or a private key the card refuses to use until an import or
 * generation succeeds (a 2048-bit import: a public key file every reader refuses from its
 * first write to its last). Returns 0, ERR_PARAM, ERR_SELECT_STORE, ERR_READER_CLOSE (a null
 * name) or ERR_CARD_COMMAND. */
QV_API int32_t QV_CALL QV_ImportPrivateKey(const char* containerName,
                                           const ByteBlob* privateKeyBlob, uint32_t keySpec,
                                           ByteBlob* publicKey, ByteBlob* privateKey);

/* As QV_ImportPrivateKey for a 1024-bit key (the record's fields are 64 and 128 bytes), with
 * the big-endian components taken from a CardRsaComponents record (both handles required),
 * refused on the same grounds (the exponent judged from
 * dP and dQ). Returns 0, ERR_PARAM, ERR_SELECT_STORE, ERR_READER_CLOSE or
 * ERR_CARD_COMMAND. */
QV_API int32_t QV_CALL QV_ImportPrivateKeyEx(const char* containerName, uint32_t reserved,
                                             uint32_t keySpec, ByteBlob* publicKey,
                                             ByteBlob* privateKey, CardRsaComponents components);

/* Reads the card public key named by a card key handle (key 01 or 03) and writes it as a
 * PUBLICKEYBLOB (aiKeyAlg CALG_RSA_KEYX): 148 bytes, bitlen 1024, or 276 bytes, bitlen
 * 2048. A null out->data sets out->length to 148 without touching the card (size query: the
 * key's size is not known yet); an out->length below 148 is refused (ERR_PARAM, set to 148,
 * nothing written or sent); a 2048-bit key with an out->length below 276 is refused once it
 * is read (ERR_PARAM, out->length set to 276, nothing written). On success out->length is
 * left as given. Returns 0, ERR_PARAM (not key 01 or 03, too little room), ERR_SELECT_STORE,
 * ERR_READER_CLOSE (not a key path) or ERR_CARD_COMMAND (the read refused, or the file holds
 * no public key: none generated or imported yet, or a generation that did not finish). */
QV_API int32_t QV_CALL QV_ExportPublicKey(const ByteBlob* key, ByteBlob* out);

/* Writes a session key blob (12-byte header, algId in aiKeyAlg): in plain without a
 * wrapping key (12 + key length bytes), or PKCS #1 v1.5 wrapped under the card's exchange
 * public key (key 01; 140 bytes, or 268 for a 2048-bit key) or under a software public key
 * (12 + modulus bytes). A null out->data is the size query (for key 01 it answers 140
 * without reading the card) and a too small out->length is refused (ERR_PARAM, nothing
 * written; for key 01 with a 2048-bit key once it is read); out->length is set to the blob
 * size in every case. A session key longer than 117 bytes is refused for key 01
 * (ERR_CARD_COMMAND, nothing sent). A software public
 * key whose modulus has more bits than its record's bit count is refused (ERR_KEY_WRAP).
 * Returns 0, ERR_PARAM, ERR_CARD_COMMAND, ERR_KEY_WRAP or a QV_AsymmetricEncrypt result. */
QV_API int32_t QV_CALL QV_ExportSymmetricKey(const ByteBlob* sessionKey,
                                             const ByteBlob* wrappingKey, ByteBlob* out,
                                             uint32_t algId);

/* Private keys never leave the card: always returns ERR_CARD_COMMAND. */
QV_API int32_t QV_CALL QV_ExportPrivateKey(uint32_t reserved1, uint32_t reserved2,
                                           uint32_t reserved3, uint32_t reserved4);

/* ---- RSA operations (whole blocks, no padding applied) ------------------------------ */

/* Raw RSA public-key operation (CALG_RSA_KEYX) with the card's exchange public key (key
 * 01, 1024 or 2048 bits) or a software public key handle; the input must be below the
 * modulus. *outLength is the capacity of out: a null out sets *outLength to the modulus size
 * and returns 0 (size query; for key 01 without reading the card: 256 for a 256-byte input,
 * else 128); a capacity below the modulus size sets it too and returns ERR_PARAM, nothing
 * written (for key 01 and a capacity below 128 without opening the reader); on success
 * *outLength is the result length. A software key record whose modulus
 * has more bits than its bit count is refused (ERR_PARAM), never used truncated. Returns 0,
 * ERR_PARAM, a card read error (ERR_CARD_COMMAND also when the card holds no public key) or
 * CRYPTO_ERR_DATA. */
QV_API int32_t QV_CALL QV_AsymmetricEncrypt(const ByteBlob* key, uint32_t reserved1,
                                            uint32_t reserved2, uint8_t* out, uint32_t* outLength,
                                            const uint8_t* in, uint32_t inLength, uint32_t algId);

/* Card private-key operation (CALG_RSA_KEYX) on a block with key 02 or 04, after the user
 * PIN is verified (cached PIN, or a dialog). The block is 128 bytes for a 1024-bit key or
 * 256 bytes for a 2048-bit key. A 256-byte block first has the key's public key file read:
 * a 1024-bit key is then refused with ERR_PARAM, and a pair without a whole public key with
 * ERR_CARD_PRIVATE_KEY, before the PIN and before any private-key command; a 128-byte block
 * for a 2048-bit key is refused by the card (ERR_CARD_PRIVATE_KEY). *outLength is the
 * capacity of out: a null out sets *outLength to the block size (256 for a 256-byte input,
 * else 128) and returns 0 (size query); a capacity below it (refused before any command) or
 * below a longer answer of the card sets *outLength to the length needed and returns
 * ERR_PARAM with nothing written. The output always receives a whole block (a PKCS #1
 * type-2 block, which the caller unpads; an answer the card unpadded is wrapped again in a
 * fresh block of the key's size); *outLength is set to its length. An input of another
 * length is refused before any command, a key number ending in neither 2 nor 4 before the
 * card's operation. Returns
 * 0, ERR_PARAM (also too little room), ERR_SELECT_STORE, ERR_PIN, ERR_CARD_PRIVATE_KEY
 * (also for an answer no block can be made of), ERR_CARD_COMMAND (the public key file of a
 * 256-byte block's key could not be read) or ERR_READER_CLOSE. */
QV_API int32_t QV_CALL QV_AsymmetricDecrypt(const ByteBlob* key, uint32_t reserved1,
                                            uint32_t reserved2, uint8_t* out, uint32_t* outLength,
                                            const uint8_t* in, uint32_t inLength, uint32_t algId);

/* Card signature (CALG_RSA_SIGN) of a complete block with key 04 (or 02), after the user
 * PIN is verified: 128 bytes for a 1024-bit key, 256 for a 2048-bit key, judged as by
 * QV_AsymmetricDecrypt (a 256-byte block for a 1024-bit key: ERR_PARAM before the PIN; a
 * 128-byte block for a 2048-bit key: ERR_CARD_PRIVATE_KEY). A null out sets *outLength to
 * the block size (256 for a 256-byte input, else 128; size query, 0); *outLength below it
 * with an out sets it and returns ERR_PARAM before any command, nothing written (a caller
 * that never set the length gets no unwritten buffer taken for a signature); otherwise the
 * block's size of bytes is written and *outLength is left as given. An input of another
 * length is refused before any command, a key number ending in neither 2 nor 4 before the
 * card's operation. Returns 0, ERR_PARAM, ERR_SELECT_STORE, ERR_PIN,
 * ERR_CARD_PRIVATE_KEY (also when the card holds no usable key), ERR_CARD_COMMAND (as for
 * QV_AsymmetricDecrypt) or ERR_READER_CLOSE. */
QV_API int32_t QV_CALL QV_AsymmetricSignData(const ByteBlob* key, const uint8_t* in,
                                             uint32_t inLength, uint8_t* out, uint32_t* outLength,
                                             uint32_t algId);

/* Raw RSA public-key transform of a signature (CALG_RSA_SIGN) with the card's signature
 * public key (key 03, 1024 or 2048 bits) or a software public key handle; comparing the resulting
 * block is the caller's task. *outLength is the capacity of out: a null out or a capacity below the
 * modulus size sets *outLength to that size and returns ERR_PARAM (this size query does not
 * return 0; nothing written). A software key record whose modulus has more bits than its
 * bit count is refused (ERR_PARAM). Returns 0, ERR_PARAM, a card read error
 * (ERR_CARD_COMMAND also when the card holds no public key) or CRYPTO_ERR_DATA. */
QV_API int32_t QV_CALL QV_AsymmetricVerifySign(const ByteBlob* key, uint8_t* out,
                                               uint32_t* outLength, const uint8_t* in,
                                               uint32_t inLength, uint32_t algId);

/* ---- Symmetric operations (no padding, no state between calls) ---------------------- */

/* Encrypts with a symmetric key handle: CALG_3DES (16- or 24-byte key, mode CRYPT_MODE_*;
 * zero IV; ECB/CBC need a multiple of 8 bytes; the key bytes get their parity fixed in
 * place), CALG_RC4 (a key of at least 1 byte), or CALG_SSF33 on the card (16-byte key,
 * whole 16-byte blocks). The output is as long as the input: a null out sets *outLength =
 * inLength (size query, 0); *outLength below inLength with an out sets it too and returns
 * ERR_PARAM, nothing written or sent; on success *outLength = inLength.
 * Every call starts afresh (zero IV, new RC4 stream): a message is processed in one call.
 * Returns:
 *   0                 done
 *   ERR_PARAM         unknown algorithm; a triple-DES mode other than 1 to 4; a key shorter
 *                     than the algorithm reads (16 bytes for triple-DES and SSF33, 1 for
 *                     RC4); an SSF33 length that is not a multiple of 16 (nothing is sent);
 *                     a null key, input or outLength; too little room. Nothing is written.
 *   TDES_ERR_KEY      a weak or semi-weak triple-DES key part; nothing written
 *   TDES_ERR_LENGTH   ECB or CBC with a length that is not a multiple of 8; nothing written
 *   ERR_SELECT_STORE  SSF33: the key store could not be selected (no card, not formatted)
 *   ERR_SSF33_KEY     SSF33: the card refused the key (a card without the cipher)
 *   ERR_SSF33_CIPHER  SSF33: the card refused a block; the blocks before it are written */
QV_API int32_t QV_CALL QV_SymmetricEncrypt(ByteBlob* key, uint32_t reserved1, uint32_t reserved2,
                                           const uint8_t* in, uint32_t inLength, uint8_t* out,
                                           uint32_t* outLength, uint32_t algId, uint32_t mode);

/* Decrypts; the counterpart of QV_SymmetricEncrypt with the same arguments, size query and
 * results, except that an unknown algorithm gives ERR_CARD_COMMAND here. */
QV_API int32_t QV_CALL QV_SymmetryDecrypt(ByteBlob* key, uint32_t reserved1, uint32_t reserved2,
                                          const uint8_t* in, uint32_t inLength, uint8_t* out,
                                          uint32_t* outLength, uint32_t algId, uint32_t mode);

/* ---- PIN reuse (PVK) ---------------------------------------------------------------- */

/* How a PIN is asked for. QV_EnablePVK in PIN_MODE_PROMPT, QVCA_Login with no PIN and the
 * private-key operations (QV_AsymmetricSignData, QV_AsymmetricDecrypt) verify the cached PIN
 * while PIN reuse is on; otherwise they ask the user through the library's PIN dialog: on
 * Linux the pinentry program named by the build setting QV_PINENTRY (default "pinentry",
 * looked up on PATH unless the name contains a slash), on Windows the library's own dialog.
 *
 * No PIN cached and no dialog: when the dialog cannot be created (no pinentry program can
 * be started) or goes away without OK or Cancel, the library verifies its preset default
 * PIN (the build setting QV_DEFAULT_USER_PIN) in its place, without anybody typing it. It is
 * presented once per call: the call does not retry it, but every later call that asks
 * presents it again. On a card whose PIN was changed each such call spends one of the card's
 * PIN tries, and enough of them block the PIN. Install a pinentry program (Debian:
 * pinentry-tty, pinentry-curses, pinentry-gnome3) wherever a PIN may be asked, or pass the
 * PIN in (PIN_MODE_GIVEN, QVCA_Login with a PIN). */

/* The cached PIN belongs to one card. The library knows a card by its answer to reset: a card
 * operation that finds one other than that of the card it talked to last (a byte or the length
 * differs) forgets the cached PIN and switches PIN reuse off, as QV_DisabelPVK does, before it
 * sends the new card anything; the next call that needs the PIN asks for it (or is given it).
 * A certificate walk (QVCERT_EnumCertInStore) starts over then. Cards that answer alike (a model
 * without a serial in its answer to reset) cannot be told apart this way. */

/* Verifies the user PIN and switches PIN reuse on: PIN_MODE_GIVEN takes the PIN from
 * `pin` (at least 6 bytes; the first 6 reach the card), PIN_MODE_PROMPT uses the cached
 * PIN or asks the user. Returns:
 *   0                 the card accepted the PIN; reuse is on
 *   ERR_PARAM         storeName is null; PIN_MODE_GIVEN with a descriptor of 6 or more bytes
 *                     and no data; memory ran out while asking
 *   ERR_CARD_COMMAND  locked: a PIN_MODE_PROMPT verification gave up after refusals (three,
 *                     or the one PIN it had) since the last QV_DisabelPVK; nothing is sent
 *   ERR_SELECT_STORE  the key store could not be selected (no reader, no card, not formatted)
 *   ERR_PIN           the card refused the PIN; the descriptor is absent or shorter than 6
 *                     bytes; the dialog was cancelled; no PIN left to try; mode not 1 or 2 */
QV_API int32_t QV_CALL QV_EnablePVK(const char* storeName, const ByteBlob* pin, uint32_t mode);

/* Forgets the cached PIN and switches PIN reuse off (clears the lock too). No card access.
 * Always returns 0. */
QV_API int32_t QV_CALL QV_DisabelPVK(uint32_t reserved);

/* Returns 1 while PIN reuse is on, else 0; never a result code. No card access. */
QV_API int32_t QV_CALL QV_IsPVKEnabeled(uint32_t reserved);

/* Changes the card's user PIN and switches PIN reuse on. PIN_MODE_GIVEN: newPin (exactly
 * 6 characters of zero-terminated text) replaces the PIN, by PIN change when currentPin is
 * given (also 6 characters), else by reload with the unblock key. PIN_MODE_PROMPT: both
 * PINs come from a dialog; each current PIN confirmed in it is verified on the card once.
 * Returns:
 *   0                 the card took the new PIN
 *   ERR_PARAM         storeName is null; mode not 1 or 2; PIN_MODE_GIVEN with newPin absent
 *                     or not 6 characters, or currentPin given and not 6 characters; memory
 *                     ran out while asking. Nothing is sent.
 *   ERR_PIN           PIN_MODE_PROMPT: the dialog ended without a confirmed new PIN
 *                     (cancelled, closed, or no dialog could be created); no PIN change is
 *                     sent
 *   ERR_SELECT_STORE  PIN_MODE_PROMPT: the key store could not be selected after the dialog
 *                     (also when the card refused the current PIN typed into it)
 *   ERR_CARD_COMMAND  the card refused the PIN change or reload; PIN_MODE_GIVEN also when the
 *                     key store could not be selected */
QV_API int32_t QV_CALL QV_SetPVKEnabelData(const char* storeName, const ByteBlob* currentPin,
                                           const ByteBlob* newPin, uint32_t mode);

/* ---- Digest and random bytes (no card access) --------------------------------------- */

/* Digest of the input with CALG_MD5 (16 bytes) or CALG_SHA1 (20 bytes). A null out sets
 * *outLength to the digest size (size query, 0); *outLength below it with an out sets it
 * too and returns ERR_PARAM, nothing written. On success MD5 sets *outLength to 16; SHA-1
 * leaves it as given. Returns 0 or ERR_PARAM. */
QV_API int32_t QV_CALL QV_Digest(uint8_t* out, uint32_t* outLength, const uint8_t* in,
                                 uint32_t inLength, uint32_t algId);

/* Fills request->data with request->length random bytes (at most 16 per call; length is
 * not changed). Returns 0, ERR_PARAM, or CRYPTO_ERR_NEED_SEED when the operating system's
 * random source fails (nothing is written then). */
QV_API int32_t QV_CALL QV_GenRandom(ByteBlob* request);

/* =======================================================================================
 * QVCA_*: device management
 * ===================================================================================== */

/* ---- Login and PIN management ------------------------------------------------------- */

/* Logs the user in (selector must be 1): verifies `pin` (zero-terminated text) or, when
 * null, the cached PIN or one asked through a dialog (and, with no dialog, the default PIN:
 * see "How a PIN is asked for" above), and caches it. Returns:
 *   0                 the card accepted the PIN
 *   ERR_SELECT_STORE  the key store could not be selected (no reader, no card, not formatted)
 *   ERR_CARD_COMMAND  selector not 1 (checked after the store is selected; nothing verified)
 *   ERR_PIN           the card refused the PIN (a null pin: after up to three attempts)
 *   ERR_READER_CLOSE  no PIN reached the card: `pin` shorter than 5 characters (the terminator
 *                     counts, so 5 characters reach the card followed by a zero byte), the
 *                     dialog was cancelled, or no PIN was left to try
 *   ERR_PARAM         memory ran out copying or asking for the PIN */
QV_API int32_t QV_CALL QVCA_Login(uint32_t selector, const char* pin);

/* Logs out: forgets the cached PIN, as QV_DisabelPVK. No card access. Always returns 0. */
QV_API int32_t QV_CALL QVCA_Logout(void);

/* Sets the card's user PIN with the unblock key (the current PIN is not needed; the cached
 * PIN is not changed). Selector 1: newPin must be exactly 6 characters; selector 0 does
 * nothing. Never asks for a PIN. Returns:
 *   0                 the card took the PIN (selector 0: nothing was sent)
 *   ERR_PARAM         selector 1 with a null newPin (the reader is not opened)
 *   ERR_SELECT_STORE  the key store could not be selected (no reader, no card, not formatted)
 *   ERR_CARD_COMMAND  selector not 0 or 1, newPin not exactly 6 characters (nothing sent), or
 *                     the card refused the PIN reload */
QV_API int32_t QV_CALL QVCA_SetPin(uint32_t selector, const char* newPin);

/* Puts the card's user PIN back to the default PIN with the unblock key, which also clears
 * a blocked PIN; the cached PIN is not changed. Never asks for a PIN. Returns:
 *   0                 the card's PIN is the default PIN again
 *   ERR_SELECT_STORE  the key store could not be selected (no reader, no card, not formatted)
 *   ERR_CARD_COMMAND  the card refused the PIN reload */
QV_API int32_t QV_CALL QVCA_UnLock(uint32_t reserved1, uint32_t reserved2);

/* Does nothing. Returns 0. */
QV_API int32_t QV_CALL QVCA_LockDevice(void);

/* ---- Format and labelled files ------------------------------------------------------ */

/* Formats the card into the library's layout (key store, key files, file store, default
 * PIN); it also rebuilds a file store whose header is damaged. A card that does not know the
 * SSF33 instruction is formatted without the SSF33 key (a notice goes to standard error);
 * any other refusal of the SSF33 probe fails with ERR_FORMAT_STORE, and formatting again
 * finishes the job. Returns 0, ERR_FORMAT_OPEN, ERR_FORMAT_MF, ERR_FORMAT_STORE,
 * ERR_CREATE_KEY_FILE, ERR_SELECT_STORE or another card step's code. */
QV_API int32_t QV_CALL QVCA_Format(uint32_t reserved1, uint32_t reserved2);

/* Stores `length` bytes under label (at most 31 characters) and kind, replacing a file of
 * the same label and kind. A replacement that cannot fit leaves the old file as it was.
 * The store holds at most 51 files.
 *
 * Interruptions (a refused command, a process that dies, a card pulled) never cost another
 * file its bytes, and a result of 0 means the whole operation happened. A replacement keeps
 * the old version until the new one is whole when the store has room for both (a spare
 * record and the new length free in the data store): after a failure the file is its old or
 * its new version. When there is room for only one, the old version is removed first: a
 * failure after that point leaves neither version, and the result is the failing step's
 * code. A store left untidy by an interruption is repaired by the next change.
 *
 * Returns 0, ERR_PARAM (null or overlong label, null data with a length), ERR_SELECT_STORE,
 * ERR_READER_CLOSE (no room), ERR_WRITE_STORE_EF (a 52nd file, or past the end of the data
 * store), ERR_STORE_INVALID (the store's header is damaged: nothing is written; formatting
 * repairs it) or a card step's code. */
QV_API int32_t QV_CALL QVCA_ImportFile(const char* label, FileKind kind, const uint8_t* data,
                                       uint32_t length);

/* Reads a file back. With a null buffer the file's size is stored in *length (size query);
 * with a buffer and *length (read as signed) below the size, the size is stored and the
 * result is ERR_PARAM, nothing read; else *length is set to the size and the contents are
 * read. Returns 0, ERR_PARAM, ERR_SELECT_STORE, ERR_READER_CLOSE (not found),
 * ERR_STORE_INVALID or a card step's code. */
QV_API int32_t QV_CALL QVCA_ExportFile(const char* label, FileKind kind, uint8_t* buffer,
                                       uint32_t* length);

/* Deletes a file and packs the others. After a failure the file is whole or gone and every
 * other file is as it was. Returns 0, ERR_SELECT_STORE, ERR_READER_CLOSE (not found),
 * ERR_STORE_INVALID or a card step's code. */
QV_API int32_t QV_CALL QVCA_DeleteFile(const char* label, FileKind kind);

/* Lists the labels of all files of a kind in the order they were stored: on success *count
 * always receives the number of labels listed; with a buffer the labels are written one
 * after another, each zero-terminated. The list never exceeds 300 bytes, so a buffer of 300
 * bytes always holds it: when the labels of that kind would need more, the list ends with
 * the last label that fits whole and *count counts only the labels in the list (nine labels
 * of 31 characters always fit). The buffer has no length argument: give it 300 bytes.
 * Returns 0, ERR_PARAM (null count), ERR_SELECT_STORE or a card step's code. */
QV_API int32_t QV_CALL QVCA_ReadLabelList(FileKind kind, uint8_t* buffer, uint32_t* count);

/* ---- Software key pairs and the private-key file ------------------------------------ */

/* Generates an RSA key pair of `bits` bits (508 to 2048) in software, exponent 65537, and
 * hands out the library's raw records: a 516-byte public key record and a 1412-byte private
 * key record (bit count, then big-endian right-aligned n, e, d, p, q, dP, dQ, qInv). Each
 * prime passes a small-prime sieve, a base-2 test and Miller-Rabin rounds with random bases
 * (error probability at most 2^-100). On success the lengths are set to 516 and 1412 and the
 * records are copied when both data are given; a pair is generated even when only the sizes
 * are asked for (either data null). Both data given with a length below 516 or 1412 is
 * refused before anything is generated: ERR_PARAM, the lengths set to 516 and 1412, nothing
 * written. Returns 0, ERR_FAILED (null blob), CRYPTO_ERR_MODULUS_LEN (size outside 508 to
 * 2048), CRYPTO_ERR_NEED_SEED (no random seed) or ERR_PARAM (too little room, memory ran
 * out); after any other failure both blobs are left as they were. */
QV_API int32_t QV_CALL QVCA_GetKeyPairDer(uint32_t bits, ByteBlob* publicKey, ByteBlob* privateKey);

/* Stores the given (already encrypted) private key bytes on the card as the file
 * "LBL_KEY" of kind 2, replacing an older one, exactly as given. Returns 0, ERR_PARAM (null
 * key, or null data with a length), ERR_SELECT_STORE, ERR_READER_CLOSE (no room) or a card
 * step's code. */
QV_API int32_t QV_CALL QVCA_ImportPrivateKey(const ByteBlob* key, uint32_t reserved1,
                                             uint32_t reserved2, uint32_t reserved3);

/* Reads "LBL_KEY" back and decrypts it with the card's SSF33 cipher (ECB) under the key
 * made from the first six password bytes P: P, P, P[0..3]. Trailing padding is removed: a
 * last decrypted byte v of 1 to 16 drops v bytes, 0 or 17 and more drop nothing. A wrong
 * password is not detected. With a null out->data the stored (encrypted) size is reported
 * in out->length and the result is 0 (size query, no cipher command); with out->data and
 * out->length (read as signed) below the stored size, the size is reported and the result
 * is ERR_PARAM (nothing written, no cipher command); on success out->length is the plain
 * length. Returns 0, ERR_PARAM (password shorter than six characters, null out, too little
 * room), ERR_SELECT_STORE, ERR_READER_CLOSE (not stored), a card step's
 * code, or the failure of the card decryption (ERR_SSF33_KEY, ERR_SSF33_CIPHER, ...; the
 * plain bytes are then not handed out). */
QV_API int32_t QV_CALL QVCA_ExportPrivateKey(uint32_t reserved1, const char* password,
                                             uint32_t reserved2, ByteBlob* out);

/* Derives a 10-byte key value from a password of exactly 6 characters by iterated SHA-1
 * with the library's salt. passwordBytes (at most 88) bytes of the password are hashed;
 * bytes after the text's terminator count as zeros. A null out->data sets out->length to 20
 * (size query, 0); with out->data an out->length (read as signed) below 20 sets it to 20
 * and returns ERR_PARAM, nothing written. Otherwise the 10 bytes are written to out->data
 * and out->length becomes 10. No card access. Returns 0 or ERR_PARAM (password absent or
 * not 6 characters, passwordBytes above 88, null out, too little room). */
QV_API int32_t QV_CALL QVCA_GenKeyByPassword(const char* password, uint32_t passwordBytes,
                                             ByteBlob* out);

/* ---- Key store name ----------------------------------------------------------------- */

/* Writes the card key store's name (at most 16 characters) and a terminating zero. A null
 * buffer sets *length to 32 (size query, 0); *length below 32 with a buffer sets it to 32
 * and returns ERR_PARAM, nothing written; neither opens the reader. On success *length is
 * left as given. Returns 0, ERR_PARAM (null length, too little room) or ERR_SELECT_STORE. */
QV_API int32_t QV_CALL QVCA_EnumCerstoreName(uint8_t* name, uint32_t* length);

/* The same function as QVCA_EnumCerstoreName under a second name. */
QV_API int32_t QV_CALL QVCA_EnumKeyContainerName(uint8_t* name, uint32_t* length);

/* =======================================================================================
 * QVCERT_*: certificate store
 *
 * Five roles, one certificate each, stored as files of kind 1 under fixed labels:
 *   kind 1, usage 1  user encryption certificate  "LAB_USERCERT_ENC"
 *   kind 1, usage 2  user signature certificate   "LAB_USERCERT_SIG"
 *   kind 2           other certificate            "OTHER_CERT"
 *   kind 3           CA certificate               "CA_CERT"
 *   kind 4           root CA certificate          "ROOTCA_CERT"
 * A certificate name is "<store name>\<label>"; a certificate handle is a ByteBlob whose
 * data points to a zero-terminated certificate name and whose length covers the name and its
 * terminator (the library reads nothing past it). Certificate bytes are never parsed.
 * ===================================================================================== */

/* Stores a certificate in the role chosen by kind (and usage for kind 1), replacing the
 * role's previous one; type must be 1 or 2. With a name blob, name->length bytes (at most
 * 48) of the zero-filled certificate name are copied to its data; a name blob with null
 * data gets length 48 and nothing is stored (size query). A name blob with data whose
 * length is below the name and its terminator gets that length and ERR_PARAM, and nothing
 * is stored. A replacement keeps the old certificate until the new one is whole when the
 * store has room for both. Returns 0, CERT_ERR_TYPE, CERT_ERR_KIND, CERT_ERR_USAGE,
 * ERR_PARAM (null cert, name->length above 48 or below the name, or a name that would not
 * fit 48 bytes with its terminator; checked before the card is touched), ERR_SELECT_STORE,
 * ERR_READER_CLOSE (null storeName, no room) or a card step's code. */
QV_API int32_t QV_CALL QVCERT_ImportCert(const char* storeName, const ByteBlob* cert, uint32_t type,
                                         uint32_t kind, ByteBlob* name, uint32_t usage);

/* Reads the certificate named by a certificate handle; type must be 1. The handle's name is
 * read as a key handle's path is: up to its zero or to certHandle->length, whichever comes
 * first, and at most 49 bytes; nothing past the length is read. With null out->data the
 * certificate's size is stored in out->length (size query); with out->data and out->length
 * (read as signed) below the size, the size is stored and the result is ERR_PARAM, nothing
 * read; else out->length is set and the bytes are read. Returns 0, CERT_ERR_TYPE, ERR_PARAM
 * (null out; a handle of length 0, a name over 49 bytes or one whose store part is over
 * 16 bytes or whose label is over 32; too little room), ERR_SELECT_STORE, ERR_READER_CLOSE
 * (no handle data, a name empty or without a backslash; not stored) or a card step's
 * code. */
QV_API int32_t QV_CALL QVCERT_ExportCert(ByteBlob* out, uint32_t type, const ByteBlob* certHandle);

/* Reads the user certificate of a usage (1 encryption, 2 signature) with the size query
 * and the short-buffer refusal of QVCERT_ExportCert; selector must be non-zero. Returns 0,
 * CERT_ERR_SELECTOR, ERR_PARAM (null out, too little room), ERR_SELECT_STORE,
 * ERR_READER_CLOSE (not stored) or a card step's code. */
QV_API int32_t QV_CALL QVCERT_GetUserCert(uint32_t selector, uint32_t usage, ByteBlob* out);

/* One step of the walk over the user certificates (kind 1): writes the next certificate
 * name (without terminator; name->data holds at least 44 bytes, name->length says so, and
 * the caller zeroes it) and moves on. A null name->data sets name->length to 48 (size
 * query; the walk does not move). A non-zero flag does nothing. The walk's position is one
 * for the process; each step takes and moves it under a lock. Returns 0, CERT_END (walk
 * ended and restarted, or kind 2 to 4), CERT_ERR_KIND, ERR_FAILED (this certificate is not
 * stored; the walk moves on), ERR_PARAM (kind 1, flag 0: null name or storeName,
 * name->length below 44 with data, which is then set to 48; storeName over 26 characters),
 * ERR_SELECT_STORE or a card step's code. */
QV_API int32_t QV_CALL QVCERT_EnumCertInStore(const char* storeName, uint32_t kind, ByteBlob* name,
                                              uint32_t flag);

/* Reports a certificate property (no card access): 0 the store name "quorvane" (8 bytes,
 * no terminator; *length left as given when copied), 1 nothing (a null buffer gets length
 * 0), 5 the usage of a user certificate as a 32-bit value (1 when the handle's name holds
 * "LAB_USERCERT_ENC", otherwise 2; *length becomes 4). The handle's name is read as
 * QVCERT_ExportCert reads it, never past certHandle->length. A null buffer stores the
 * needed length (size query, 0); a too small *length with a buffer stores it and returns
 * ERR_PARAM, nothing written. Returns 0, CERT_ERR_PROPERTY or ERR_PARAM (null length, too
 * little room; id 5 with a null handle, one of length 0 or a name over 49 bytes). */
QV_API int32_t QV_CALL QVCERT_GetCertProperty(const ByteBlob* certHandle, uint32_t propertyId,
                                              uint8_t* buffer, uint32_t* length);

/* Restarts the certificate walk of QVCERT_EnumCertInStore. Returns 0. */
QV_API int32_t QV_CALL QVCERT_FindCertStore(uint32_t reserved);

/* Does nothing. Returns 0. */
QV_API int32_t QV_CALL QVCERT_SetCertProperty(uint32_t reserved1, uint32_t reserved2,
                                              uint32_t reserved3, uint32_t reserved4);

/* Do nothing (the same function as QV_DestroyContainer). Return 0. */
QV_API int32_t QV_CALL QVCERT_CreateCertStore(uint32_t reserved);
QV_API int32_t QV_CALL QVCERT_DestroyCert(uint32_t reserved);
QV_API int32_t QV_CALL QVCERT_DestroyCertStore(uint32_t reserved);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUORVANE_H */

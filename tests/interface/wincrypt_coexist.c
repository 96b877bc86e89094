/* A translation unit that has seen <wincrypt.h> first: the CryptoAPI constants arrive
 * spelled as that header spells them, and including the public header afterwards must
 * neither redefine them nor change their values. */
#define ALG_CLASS_HASH (4 << 13)
#define ALG_CLASS_SIGNATURE (1 << 13)
#define ALG_CLASS_KEY_EXCHANGE (5 << 13)
#define ALG_CLASS_DATA_ENCRYPT (3 << 13)
#define ALG_TYPE_ANY 0
#define ALG_TYPE_RSA (2 << 9)
#define ALG_TYPE_BLOCK (3 << 9)
#define ALG_TYPE_STREAM (4 << 9)
#define CALG_MD5 (ALG_CLASS_HASH | ALG_TYPE_ANY | 3)
#define CALG_SHA1 (ALG_CLASS_HASH | ALG_TYPE_ANY | 4)
#define CALG_RSA_SIGN (ALG_CLASS_SIGNATURE | ALG_TYPE_RSA | 0)
#define CALG_RSA_KEYX (ALG_CLASS_KEY_EXCHANGE | ALG_TYPE_RSA | 0)
#define CALG_3DES (ALG_CLASS_DATA_ENCRYPT | ALG_TYPE_BLOCK | 3)
#define CALG_RC4 (ALG_CLASS_DATA_ENCRYPT | ALG_TYPE_STREAM | 1)
#define AT_KEYEXCHANGE 1
#define AT_SIGNATURE 2
#define KP_PADDING 3
#define KP_PERMISSIONS 6
#define KP_ALGID 7
#define KP_BLOCKLEN 8
#define PKCS5_PADDING 1
#define CRYPT_ENCRYPT 0x0001
#define CRYPT_DECRYPT 0x0002
#define CRYPT_EXPORT 0x0004
#define CRYPT_MODE_CBC 1
#define CRYPT_MODE_ECB 2
#define CRYPT_MODE_OFB 3
#define CRYPT_MODE_CFB 4
#define SIMPLEBLOB 0x1
#define PUBLICKEYBLOB 0x6
#define PRIVATEKEYBLOB 0x7

#include "quorvane.h"

#define QV_STATIC_CHECK(name, cond) typedef char qv_check_##name[(cond) ? 1 : -1]

QV_STATIC_CHECK(md5, CALG_MD5 == 0x8003);
QV_STATIC_CHECK(sha1, CALG_SHA1 == 0x8004);
QV_STATIC_CHECK(rsa_sign, CALG_RSA_SIGN == 0x2400);
QV_STATIC_CHECK(rsa_keyx, CALG_RSA_KEYX == 0xA400);
QV_STATIC_CHECK(tdes, CALG_3DES == 0x6603);
QV_STATIC_CHECK(rc4, CALG_RC4 == 0x6801);
QV_STATIC_CHECK(ssf33, CALG_SSF33 == 9);
QV_STATIC_CHECK(permissions, (CRYPT_ENCRYPT | CRYPT_DECRYPT | CRYPT_EXPORT) == 7);

int main(void) {
  return 0;
}

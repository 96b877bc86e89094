/* The public header compiled as strict ISO C: its records have the layout callers rely on
 * and its constants the CryptoAPI values. */
#include <stddef.h>

#include "quorvane.h"

#define QV_STATIC_CHECK(name, cond) typedef char qv_check_##name[(cond) ? 1 : -1]

QV_STATIC_CHECK(blob_length_first, offsetof(ByteBlob, length) == 0);
QV_STATIC_CHECK(blob_length_32bit, sizeof(((ByteBlob*)0)->length) == 4);
QV_STATIC_CHECK(blob_data_after_length, offsetof(ByteBlob, data) >= 4);
QV_STATIC_CHECK(components_size, sizeof(CardRsaComponents) == 2084);
QV_STATIC_CHECK(file_kind_32bit, sizeof(FileKind) == 4);
QV_STATIC_CHECK(tdes_key_code, (uint32_t)TDES_ERR_KEY == 0x86000010u);
QV_STATIC_CHECK(tdes_length_code, (uint32_t)TDES_ERR_LENGTH == 0x86000013u);
QV_STATIC_CHECK(tdes_codes_negative, TDES_ERR_KEY < 0 && TDES_ERR_LENGTH < 0);

int main(void) {
  /* Result codes are usable as plain case labels of a signed 32-bit result. */
  int32_t r = ERR_PARAM;
  switch (r) {
    case ERR_PARAM:
    case TDES_ERR_KEY:
    case CERT_END:
    case CRYPTO_ERR_DATA:
      return 0;
    default:
      return 1;
  }
}

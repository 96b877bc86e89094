// QV_Digest: MD5 or SHA-1 of one buffer, with the size-query convention. The context lives on
// this call's stack and is wiped before returning.
#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "platform/export_guard.h"
#include "platform/output_room.h"
#include "platform/platform.h"
#include "quorvane.h"

extern "C" QV_API int32_t QV_CALL QV_Digest(uint8_t* out, uint32_t* outLength, const uint8_t* in,
                                            uint32_t inLength, uint32_t algId) {
  return qv::GuardExport([&]() -> std::int32_t {
    if (algId != CALG_MD5 && algId != CALG_SHA1) return ERR_PARAM;
    if (outLength == nullptr) return ERR_PARAM;
    if (algId == CALG_MD5) {
      if (auto r = qv::AnswerWithoutRoom(out, outLength, qv::kMd5DigestSize)) return *r;
      if (in == nullptr && inLength != 0) return ERR_PARAM;
      qv::Md5Context context;
      qv::Md5Init(&context);
      qv::Md5Update(&context, in, inLength);
      qv::Md5Final(out, &context);  // leaves the context zeroed
      *outLength = qv::kMd5DigestSize;
      return 0;
    }
    if (auto r = qv::AnswerWithoutRoom(out, outLength, qv::kSha1DigestSize)) return *r;
    if (in == nullptr && inLength != 0) return ERR_PARAM;
    qv::Sha1Context context;
    qv::Sha1Init(&context);
    qv::Sha1Update(&context, in, inLength);
    qv::Sha1Final(&context, out);
    qv::SecureWipe(&context, sizeof context);
    // The output length keeps the capacity the caller passed.
    return 0;
  });
}

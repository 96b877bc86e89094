// The exported functions. Each one runs its body under a catch-all: no exception leaves the
// library.
#include "zrpcscdrv.h"

#include "driver.h"
#include "identity.h"

namespace {

template <class Body>
int Guard(int failure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

}  // namespace

extern "C" {

ZRPCSCDRV_API int ZRPCSCDRV_CALL CT_open(const char* port, int /*baud*/, int /*flags*/) {
  return Guard(0, [&] { return zrpcscdrv::Open(port); });
}

ZRPCSCDRV_API int ZRPCSCDRV_CALL CT_close(int handle) {
  return Guard(zrpcscdrv::kNoReader, [&] { return zrpcscdrv::Close(handle); });
}

ZRPCSCDRV_API int ZRPCSCDRV_CALL ICC_reset(int handle, unsigned char* length,
                                           unsigned char* buffer) {
  return Guard(zrpcscdrv::kNoReader, [&] { return zrpcscdrv::ResetCard(handle, length, buffer); });
}

ZRPCSCDRV_API int ZRPCSCDRV_CALL ICC_set_NAD(int handle, unsigned char nad) {
  return Guard(zrpcscdrv::kNoReader, [&] { return zrpcscdrv::SetNodeAddress(handle, nad); });
}

ZRPCSCDRV_API int ZRPCSCDRV_CALL ICC_tsi_api(int handle, unsigned char command_length,
                                             const unsigned char* command,
                                             unsigned char* response_length,
                                             unsigned char* response) {
  return Guard(zrpcscdrv::kNoReader, [&] {
    return zrpcscdrv::Exchange(handle, command_length, command, response_length, response);
  });
}

ZRPCSCDRV_API int ZRPCSCDRV_CALL TripleDES(int mode, const unsigned char* key, int length,
                                           const unsigned char* input, unsigned char* output) {
  return Guard(zrpcscdrv::kTdesFailed,
               [&] { return zrpcscdrv::TripleDes(mode, key, length, input, output); });
}

ZRPCSCDRV_API int ZRPCSCDRV_CALL ICC_identity(unsigned char* serial, unsigned char* length,
                                              unsigned char* identity) {
  return Guard(zrpcscdrv::kNoReader, [&] { return zrpcscdrv::Identify(serial, length, identity); });
}

ZRPCSCDRV_API int ZRPCSCDRV_CALL ICC_bind_card(const unsigned char* identity,
                                               unsigned char length) {
  return Guard(zrpcscdrv::kNoReader, [&] { return zrpcscdrv::BindCard(identity, length); });
}

ZRPCSCDRV_API int ZRPCSCDRV_CALL ICC_reader_name(char* name, unsigned char* length) {
  return Guard(zrpcscdrv::kNoReader, [&] { return zrpcscdrv::NameReader(name, length); });
}

}  // extern "C"

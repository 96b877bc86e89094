// Feeds the library a hostile card: every answer to reset and every response (data and
// status word) comes from the fuzzer's input, through a reader driver defined here in place
// of the real one. Then the exports that read card data run against it. The sanitizers
// catch any read or write outside a buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/test_seams.h"
#include "quorvane.h"
#include "zrpcscdrv/zrpcscdrv.h"

namespace {

const std::uint8_t* g_data = nullptr;
std::size_t g_left = 0;

// One answer from the input: a length byte, that many data bytes (the buffer the library
// passes holds 500), then the status word. Running out of input is a card that is silent.
int NextAnswer(unsigned char* length, unsigned char* buffer) {
  if (g_left < 3) {
    *length = 0;
    return 0x6F00;
  }
  std::size_t n = g_data[0];
  ++g_data;
  --g_left;
  if (n > g_left - 2) n = g_left - 2;
  std::memcpy(buffer, g_data, n);
  *length = static_cast<unsigned char>(n);
  g_data += n;
  g_left -= n;
  const int sw = (g_data[0] << 8) | g_data[1];
  g_data += 2;
  g_left -= 2;
  return sw;
}

}  // namespace

extern "C" {

int CT_open(const char* port, int /*baud*/, int /*flags*/) {
  return std::strcmp(port, "USB1") == 0 ? 1 : 0;
}
int CT_close(int /*handle*/) { return 0; }
int ICC_reset(int /*handle*/, unsigned char* length, unsigned char* buffer) {
  return NextAnswer(length, buffer);
}
int ICC_set_NAD(int /*handle*/, unsigned char /*nad*/) { return 0; }
int ICC_tsi_api(int /*handle*/, unsigned char /*command_length*/, const unsigned char* /*command*/,
                unsigned char* response_length, unsigned char* response) {
  return NextAnswer(response_length, response);
}
int TripleDES(int /*mode*/, const unsigned char* /*key*/, int /*length*/,
              const unsigned char* input, unsigned char* output) {
  std::memcpy(output, input, 8);
  return 0;
}

int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::testing::ResetProcessState();
  g_data = data;
  g_left = size;

  std::uint8_t name[32];
  std::uint32_t name_length = sizeof name;
  QVCA_EnumCerstoreName(name, &name_length);

  std::uint8_t labels[512];
  std::uint32_t count = 0;
  QVCA_ReadLabelList(0, labels, &count);

  std::uint8_t file[1024];
  std::uint32_t file_length = sizeof file;
  QVCA_ExportFile("doc", 0, file, &file_length);

  const std::uint8_t contents[40] = {1, 2, 3};
  QVCA_ImportFile("doc", 3, contents, sizeof contents);
  QVCA_DeleteFile("doc", 3);
  QVCA_Login(1, "123456");
  QVCA_SetPin(1, "654321");
  QVCA_Format(0, 0);
  return 0;
}

}  // extern "C"

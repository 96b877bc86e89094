#include "clients/reader_info.h"

#include <chrono>

#include "zrpcscdrv/settings.h"
#if defined(ZRPCSCDRV_HAVE_PCSC)
#include "zrpcscdrv/pcsc_reader.h"
#endif

namespace qv::clients {
namespace {

// For a PC/SC reader the port alone says little: the reader the driver chose is named too,
// with the same choice the driver makes.
std::string DescribePort(const char* port) {
#if defined(ZRPCSCDRV_HAVE_PCSC)
  zrpcscdrv::Settings settings;
  std::string error;
  if (zrpcscdrv::ReadSettings(&settings, &error) && settings.reader != "emulator") {
    std::string name;
    if (zrpcscdrv::ChoosePcscReader(
            settings.pcsc, std::chrono::milliseconds(settings.pcsc_timeout_ms), &name, &error)) {
      return std::string(port) + " (PC/SC reader " + name + ")";
    }
  }
#endif
  return port;
}

}  // namespace

CardStatus ProbeReader() {
  CardStatus status = ProbeCard();
  if (status.port == "USB1") status.port = DescribePort("USB1");
  return status;
}

}  // namespace qv::clients

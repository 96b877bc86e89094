#include "clients/reader_info.h"

#include <string>
#include <string_view>

#include "zrpcscdrv/zrpcscdrv.h"

namespace qv::clients {
namespace {

// For a PC/SC reader the port alone says little: the reader the driver chose is named too, as
// the driver names it.
std::string DescribePort(const char* port) {
  char name[256] = {};
  unsigned char length = sizeof name - 1;
  if (ICC_reader_name(name, &length) != 0x9000 || std::string_view(name) == "emulator") {
    return port;
  }
  return std::string(port) + " (PC/SC reader " + std::string(name, length) + ")";
}

}  // namespace

CardStatus ProbeReader() {
  CardStatus status = ProbeCard();
  if (status.port == "USB1") status.port = DescribePort("USB1");
  return status;
}

}  // namespace qv::clients

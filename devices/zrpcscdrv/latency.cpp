#include "latency.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace zrpcscdrv {
namespace {

constexpr std::size_t kPageBytes = 64;

std::int64_t Pages(std::size_t bytes) {
  return static_cast<std::int64_t>(bytes == 0 ? 1 : (bytes + kPageBytes - 1) / kPageBytes);
}

// How many EEPROM pages a command writes, and whether it is a private-key operation or a key
// generation (of which size): by its instruction, as the emulated card's commands are laid out.
// A 2048-bit operation comes in two commands, the chained first part (class 90) and a second
// part that looks as a 1024-bit operation does: the first part carries what the 2048-bit
// operation takes beyond the 1024-bit one, so the two together take the 2048-bit figure.
struct Work {
  std::int64_t pages = 0;
  bool rsa = false;
  bool rsa2048Part = false;
  bool keygen = false;
  bool keygen2048 = false;
};

constexpr std::uint8_t kChainingBit = 0x10;

Work WorkOf(std::span<const std::uint8_t> apdu) {
  Work w;
  if (apdu.size() < 4) return w;
  const std::uint8_t ins = apdu[1];
  const std::size_t lc = apdu.size() > 5 ? apdu[4] : 0;
  switch (ins) {
    case 0xD6:  // UPDATE BINARY
    case 0xE0:  // CREATE FILE
    case 0x0E:  // ERASE DF
      w.pages = Pages(lc);
      break;
    case 0xD4:  // WRITE KEY; P1 33 only loads the SSF33 key into RAM
      w.pages = apdu[2] == 0x33 ? 0 : Pages(lc);
      break;
    case 0x20:  // VERIFY with a PIN: the try before the compare, the restore after it
      w.pages = lc > 0 ? 2 : 0;
      break;
    case 0x24:  // PIN change, PIN reload, external authentication: a try and the outcome
    case 0x2C:
    case 0x82:
      w.pages = 2;
      break;
    case 0xC2:  // private-key operations
    case 0xC8:
      if ((apdu[0] & kChainingBit) != 0) {
        w.rsa2048Part = true;
      } else {
        w.rsa = true;
      }
      break;
    case 0xCE:  // key-pair generation: the private key file's 330 bytes, or for P1 01 the
                // 2048-bit pair's 650 and its public key file's 265
      if (apdu[2] == 0x01) {
        w.keygen2048 = true;
        w.pages = Pages(650 + 265);
      } else {
        w.keygen = true;
        w.pages = Pages(330);
      }
      break;
    default:
      break;
  }
  return w;
}

bool ReadNumber(const std::string& text, std::int64_t* out) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *out = std::strtoll(text.c_str(), nullptr, 10);
  return true;
}

}  // namespace

std::int64_t Latency::CommandMicroseconds(std::span<const std::uint8_t> apdu,
                                          std::size_t answer_bytes) const {
  if (!on) return 0;
  const Work w = WorkOf(apdu);
  // The command, a procedure byte, the answer and its status word cross the line byte by byte.
  const auto bytes = static_cast<std::int64_t>(apdu.size() + 1 + answer_bytes + 2);
  return command_us + bytes * byte_us + w.pages * write_us + (w.rsa ? rsa_us : 0) +
         (w.rsa2048Part ? std::max<std::int64_t>(rsa2048_us - rsa_us, 0) : 0) +
         (w.keygen ? keygen_us : 0) + (w.keygen2048 ? keygen2048_us : 0);
}

bool ParseLatency(const std::string& text, Latency* out, std::string* error) {
  *out = Latency{};
  if (text.empty() || text == "off") return true;
  std::vector<std::string> items;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (items[0] != "ccid") {
    *error = "ZRPCSCDRV_LATENCY: use off, ccid, or ccid,NAME=VALUE,...";
    return false;
  }
  out->on = true;
  for (std::size_t i = 1; i < items.size(); ++i) {
    const std::size_t eq = items[i].find('=');
    std::int64_t value = 0;
    const std::string name = items[i].substr(0, eq);
    if (eq == std::string::npos || !ReadNumber(items[i].substr(eq + 1), &value)) {
      *error = "ZRPCSCDRV_LATENCY: '" + items[i] + "' is not NAME=NUMBER";
      return false;
    }
    if (name == "byte") {
      out->byte_us = value;
    } else if (name == "reset") {
      out->reset_us = value * 1000;
    } else if (name == "command") {
      out->command_us = value * 1000;
    } else if (name == "rsa") {
      out->rsa_us = value * 1000;
    } else if (name == "write") {
      out->write_us = value * 1000;
    } else if (name == "keygen") {
      out->keygen_us = value * 1000;
    } else if (name == "rsa2048") {
      out->rsa2048_us = value * 1000;
    } else if (name == "keygen2048") {
      out->keygen2048_us = value * 1000;
    } else {
      *error = "ZRPCSCDRV_LATENCY: unknown figure '" + name +
               "' (reset, command, byte, rsa, rsa2048, write, keygen, keygen2048)";
      return false;
    }
  }
  return true;
}

void Wait(const Latency& model, std::int64_t microseconds) {
  if (model.on && microseconds > 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
  }
}

}  // namespace zrpcscdrv

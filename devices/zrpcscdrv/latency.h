// A model of the time a real contact card in a USB CCID reader takes, added by the emulated
// reader when ZRPCSCDRV_LATENCY asks for it, so that what a user with a real card waits can be
// measured on a machine without one. The defaults and their sources are in the README.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zrpcscdrv {

struct Latency {
  bool on = false;
  std::int64_t reset_us = 40000;          // power-up, answer to reset at the initial rate, PPS
  std::int64_t command_us = 2000;         // a CCID command and its answer on full-speed USB
  std::int64_t byte_us = 93;              // one character (12 etu) at F = 372, D = 12, 4 MHz
  std::int64_t rsa_us = 30000;            // an RSA-1024 private-key operation on the coprocessor
  std::int64_t write_us = 5000;           // one EEPROM page (64 bytes) erased and written
  std::int64_t keygen_us = 3000000;       // an RSA-1024 key pair generated on the card
  std::int64_t rsa2048_us = 150000;       // an RSA-2048 private-key operation
  std::int64_t keygen2048_us = 20000000;  // an RSA-2048 key pair generated on the card

  // The modelled time of one command with its answer (data bytes and status word).
  [[nodiscard]] std::int64_t CommandMicroseconds(std::span<const std::uint8_t> apdu,
                                                 std::size_t answer_bytes) const;
};

// ZRPCSCDRV_LATENCY: unset, empty or "off" is no model; "ccid" the defaults; "ccid," followed by
// NAME=VALUE items (reset, command, rsa, rsa2048, write, keygen, keygen2048 in milliseconds;
// byte in microseconds)
// changes single figures. False with a message for anything else.
bool ParseLatency(const std::string& text, Latency* out, std::string* error);

// Sleeps for the given modelled time (nothing when the model is off).
void Wait(const Latency& model, std::int64_t microseconds);

}  // namespace zrpcscdrv

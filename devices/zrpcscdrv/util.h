// Small helpers shared by the driver's pieces: hex text, printable messages, wiping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zrpcscdrv {

// Parses an even number of hex digits (either case, nothing else) into bytes.
bool ParseHex(std::string_view text, std::vector<std::uint8_t>* out);

// Parses exactly four hex digits as a status word.
bool ParseStatusWord(std::string_view text, std::uint16_t* out);

// Text from outside (environment values) made safe for a one-line message.
std::string Printable(std::string_view text);

// Writes a message line to standard error, prefixed with the driver's name.
void Complain(const std::string& message);

// Overwrites memory that held secrets in a way the optimiser keeps.
void Wipe(void* data, std::size_t size);
void Wipe(std::string& text);
void Wipe(std::vector<std::uint8_t>& bytes);

}  // namespace zrpcscdrv

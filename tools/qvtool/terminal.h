// Input and output helpers of qvtool: hex text, whole files, standard input, and the escaping
// that keeps bytes from the card from reaching a terminal or a JSON reader raw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvtool {

std::string HexString(const std::uint8_t* data, std::size_t length);
// Reads a whole file ("-" is standard input). nullopt with a message on stderr on failure.
std::optional<std::vector<std::uint8_t>> ReadAll(const std::string& path);
// Writes raw bytes to a file ("-" is qvtool's standard output); false with a message on
// stderr on failure.
bool WriteAll(const std::string& path, const std::uint8_t* data, std::size_t length);

// Text from the card (labels, the store name) for a terminal: valid UTF-8 is kept; control
// characters (C0, DEL and C1), bytes that are not part of a valid UTF-8 sequence and the
// backslash itself are written as \xNN (\\ for the backslash), so the result is printable
// and can be turned back into the original bytes.
std::string DisplayText(std::string_view s);

// A JSON string literal (with its quotes) for any bytes. Valid UTF-8 is kept; '"', '\\' and
// the control characters (C0, DEL and C1) are escaped; each byte that is not part of a valid
// UTF-8 sequence is written as \u00NN, the code point of the same number as the byte.
std::string JsonString(std::string_view s);

}  // namespace qvtool

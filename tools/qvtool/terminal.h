// Input and output helpers of qvtool: hex text, whole files, standard input, PIN lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvtool {

std::string HexString(const std::uint8_t* data, std::size_t length);
// Reads a whole file ("-" is standard input). nullopt with a message on stderr on failure.
std::optional<std::vector<std::uint8_t>> ReadAll(const std::string& path);
// Writes raw bytes to a file; false with a message on stderr on failure.
bool WriteAll(const std::string& path, const std::uint8_t* data, std::size_t length);

// A PIN read from one line of standard input; its buffer is wiped when it goes out of scope.
class PinLine {
 public:
  PinLine() = default;
  ~PinLine();
  PinLine(const PinLine&) = delete;
  PinLine& operator=(const PinLine&) = delete;
  // Reads one line (without its line end). false at end of input or on a line too long.
  bool ReadFromStdin();
  [[nodiscard]] const char* c_str() const { return text_; }
  [[nodiscard]] std::size_t size() const { return length_; }

 private:
  char text_[64] = {};
  std::size_t length_ = 0;
};

// Escapes a string for a JSON document.
std::string JsonString(const std::string& s);

}  // namespace qvtool

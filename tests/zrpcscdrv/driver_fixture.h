// A temporary directory with a card image and a trace file, the driver's environment
// pointed at them, and helpers to talk to the card through the driver's C interface.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zrpcscdrv::test {

using Bytes = std::vector<std::uint8_t>;

// "00 A4 00 00" (spaces optional) to bytes.
Bytes H(std::string_view hex);
// Bytes as the trace writes them: upper-case hex, one space between bytes.
std::string Spaced(const Bytes& bytes);
Bytes Concat(std::initializer_list<Bytes> parts);

struct Answer {
  int sw = 0;
  Bytes data;
};

// Sends one command through ICC_tsi_api.
Answer Send(int handle, const Bytes& apdu);

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  [[nodiscard]] const std::string& dir() const { return dir_; }
  [[nodiscard]] const std::string& image() const { return image_; }
  [[nodiscard]] const std::string& trace() const { return trace_; }

  static void SetEnv(const char* name, const char* value);  // nullptr unsets

  // Creates the image as the driver would on first use and returns the card's answer to
  // reset (the card is closed again before returning).
  Bytes CreateImage() const;
  [[nodiscard]] std::vector<std::string> TraceLines() const;
  [[nodiscard]] static Bytes ReadFile(const std::string& path);

  // Opens the reader on the port and resets the card the way the library does.
  static int OpenAndReset(const char* port);

  // Runs the library's format sequence on the blank card behind the handle: MF, store DF,
  // keys (configured values), user PIN and the RSA key files. Fails the test on a refusal.
  static void Format(int handle);

 private:
  std::string dir_;
  std::string image_;
  std::string trace_;
};

}  // namespace zrpcscdrv::test

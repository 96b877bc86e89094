#include "util.h"

#include <openssl/crypto.h>

#include <cstdio>

namespace zrpcscdrv {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

bool ParseHex(std::string_view text, std::vector<std::uint8_t>* out) {
  if (text.size() % 2 != 0) {
    return false;
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = HexValue(text[i]);
    const int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) {
      return false;
    }
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  *out = std::move(bytes);
  return true;
}

bool ParseStatusWord(std::string_view text, std::uint16_t* out) {
  if (text.size() != 4) {
    return false;
  }
  std::vector<std::uint8_t> bytes;
  if (!ParseHex(text, &bytes)) {
    return false;
  }
  *out = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
  return true;
}

std::string Printable(std::string_view text) {
  constexpr std::size_t kMaxShown = 80;
  std::string out;
  for (char c : text.substr(0, kMaxShown)) {
    out.push_back(c >= 0x20 && c <= 0x7E ? c : '?');
  }
  if (text.size() > kMaxShown) {
    out += "...";
  }
  return out;
}

void Complain(const std::string& message) {
  std::fprintf(stderr, "zrpcscdrv: %s\n", message.c_str());
  std::fflush(stderr);
}

void Wipe(void* data, std::size_t size) {
  if (data != nullptr && size != 0) {
    OPENSSL_cleanse(data, size);
  }
}

void Wipe(std::string& text) {
  Wipe(text.data(), text.size());
  text.clear();
}

void Wipe(std::vector<std::uint8_t>& bytes) {
  Wipe(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace zrpcscdrv

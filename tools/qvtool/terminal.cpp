#include "terminal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qvtool {

std::string HexString(const std::uint8_t* data, std::size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> ReadAll(const std::string& path) {
  FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "qvtool: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return std::nullopt;
  }
  std::vector<std::uint8_t> data;
  std::uint8_t buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  const bool failed = std::ferror(f) != 0;
  if (f != stdin) std::fclose(f);
  if (failed) {
    std::fprintf(stderr, "qvtool: cannot read %s\n", path.c_str());
    return std::nullopt;
  }
  return data;
}

bool WriteAll(const std::string& path, const std::uint8_t* data, std::size_t length) {
  FILE* f = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "qvtool: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  bool ok = std::fwrite(data, 1, length, f) == length;
  if (f != stdout) {
    ok = std::fclose(f) == 0 && ok;
  } else {
    ok = std::fflush(f) == 0 && ok;
  }
  if (!ok) std::fprintf(stderr, "qvtool: cannot write %s\n", path.c_str());
  return ok;
}

PinLine::~PinLine() {
  explicit_bzero(text_, sizeof text_);
}

bool PinLine::ReadFromStdin() {
  explicit_bzero(text_, sizeof text_);
  length_ = 0;
  int c;
  while ((c = std::getchar()) != EOF && c != '\n') {
    if (length_ + 1 >= sizeof text_) {
      // Drain the rest of an overlong line so nothing of it is left behind.
      while ((c = std::getchar()) != EOF && c != '\n') {
      }
      explicit_bzero(text_, sizeof text_);
      length_ = 0;
      return false;
    }
    text_[length_++] = static_cast<char>(c);
  }
  if (length_ > 0 && text_[length_ - 1] == '\r') text_[--length_] = 0;
  return c != EOF || length_ > 0;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

}  // namespace qvtool

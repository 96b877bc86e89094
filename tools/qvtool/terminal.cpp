#include "terminal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "output.h"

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
  FILE* f = path == "-" ? Out() : std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "qvtool: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  bool ok = std::fwrite(data, 1, length, f) == length;
  if (f != Out()) {
    ok = std::fclose(f) == 0 && ok;
  } else {
    ok = std::fflush(f) == 0 && ok;
  }
  if (!ok) std::fprintf(stderr, "qvtool: cannot write %s\n", path.c_str());
  return ok;
}

namespace {

// The length of the valid UTF-8 sequence at s[at] (1 to 4) and its code point, or 0 when
// the byte there does not start one: no overlong forms, no surrogates, nothing past U+10FFFF.
std::size_t Utf8Sequence(std::string_view s, std::size_t at, char32_t* codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  const unsigned lead = byte(0);
  std::size_t length;
  char32_t cp;
  char32_t least;
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    least = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *codePoint = cp;
  return length;
}

// C0 controls, DEL and the C1 controls (which some terminals obey as escape sequences).
bool IsControl(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

void AppendFormatted(std::string& out, const char* format, unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

}  // namespace

std::string DisplayText(std::string_view s) {
  std::string out;
  for (std::size_t at = 0; at < s.size();) {
    char32_t cp = 0;
    const std::size_t n = Utf8Sequence(s, at, &cp);
    if (n == 0 || IsControl(cp)) {
      // Every byte of the character (or the one stray byte) as \xNN.
      for (std::size_t i = 0; i < (n == 0 ? 1 : n); ++i) {
        AppendFormatted(out, "\\x%02x", static_cast<unsigned char>(s[at + i]));
      }
      at += n == 0 ? 1 : n;
      continue;
    }
    if (cp == '\\') {
      out += "\\\\";
    } else {
      out.append(s.substr(at, n));
    }
    at += n;
  }
  return out;
}

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (std::size_t at = 0; at < s.size();) {
    char32_t cp = 0;
    const std::size_t n = Utf8Sequence(s, at, &cp);
    if (n == 0) {
      // A byte outside any valid sequence stands for the code point of its value.
      AppendFormatted(out, "\\u%04x", static_cast<unsigned char>(s[at]));
      ++at;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (IsControl(cp)) {
          AppendFormatted(out, "\\u%04x", static_cast<unsigned>(cp));
        } else {
          out.append(s.substr(at, n));
        }
    }
    at += n;
  }
  return out + "\"";
}

}  // namespace qvtool

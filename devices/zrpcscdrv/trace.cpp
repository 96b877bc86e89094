#include "trace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include "util.h"

namespace zrpcscdrv {
namespace {

constexpr std::uint8_t kInsVerify = 0x20;
constexpr std::uint8_t kInsChangePin = 0x24;
constexpr std::uint8_t kInsReloadPin = 0x2C;
constexpr std::uint8_t kInsWriteKey = 0xD4;
constexpr std::uint8_t kInsUpdateBinary = 0xD6;
constexpr std::uint8_t kInsReadBinary = 0xB0;
constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint8_t kInsCreateFile = 0xE0;
// The private-key operations: 80 C8 with the exchange key, 80 C2 with the signature key.
// Either can decrypt, so both answers are treated as plaintext.
constexpr std::uint8_t kInsPrivateKeyExchange = 0xC8;
constexpr std::uint8_t kInsPrivateKeySignature = 0xC2;
// The card's 16-byte block cipher, 80 78 P1: P1 01 answers a decrypted block, which may be
// a private key (the encrypted private-key file is decrypted this way).
constexpr std::uint8_t kInsBlockCipher = 0x78;
constexpr std::uint8_t kBlockDecrypt = 0x01;
constexpr std::uint16_t kSwOk = 0x9000;

// WRITE KEY with P1 01 starts its data with five header bytes (key type and access
// conditions) that are not secret; the key value follows.
constexpr std::uint8_t kWriteKeyP1 = 0x01;
constexpr std::size_t kWriteKeyHeader = 5;

constexpr std::size_t kHeader = 5;  // CLA INS P1 P2 Lc

SecretFilter::Range DataRange(std::span<const std::uint8_t> apdu) {
  if (apdu.size() <= kHeader) {
    return {};
  }
  const std::size_t end = std::min(apdu.size(), kHeader + apdu[4]);
  return {kHeader, end};
}

// A private-key file of the key store: 0002 (exchange key) or 0004 (signature key).
bool IsPrivateKeyFileId(std::uint8_t high, std::uint8_t low) {
  return high == 0x00 && (low == 0x02 || low == 0x04);
}

int OpenForAppend(const std::string& path) {
#ifdef _WIN32
  return _open(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
#endif
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
#ifdef _WIN32
    const int n = _write(fd, data, static_cast<unsigned>(size));
#else
    const ssize_t n = write(fd, data, size);
#endif
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void CloseFd(int fd) {
#ifdef _WIN32
  _close(fd);
#else
  close(fd);
#endif
}

}  // namespace

bool SecretFilter::TargetsPrivateKeyFile(std::span<const std::uint8_t> apdu) const {
  if (apdu.size() < 3) {
    return false;
  }
  const std::uint8_t p1 = apdu[2];
  if ((p1 & 0x80) != 0) {
    // P1 names the file by its short identifier.
    const std::uint8_t sfi = p1 & 0x1F;
    return sfi == 0x02 || sfi == 0x04;
  }
  return private_file_current_;
}

SecretFilter::Range SecretFilter::CommandSecret(std::span<const std::uint8_t> apdu) const {
  if (apdu.size() < 4) {
    return {};
  }
  const Range data = DataRange(apdu);
  switch (apdu[1]) {
    case kInsVerify:
    case kInsChangePin:
    case kInsReloadPin:
      return data;
    case kInsWriteKey:
      if (apdu[2] == kWriteKeyP1) {
        return {std::min(data.end, data.begin + kWriteKeyHeader), data.end};
      }
      return data;  // the SSF33 key load and any other key write: all of it
    case kInsUpdateBinary:
      return TargetsPrivateKeyFile(apdu) ? data : Range{};
    default:
      return {};
  }
}

bool SecretFilter::ResponseSecret(std::span<const std::uint8_t> apdu) const {
  if (apdu.size() < 4) {
    return false;
  }
  if (apdu[1] == kInsPrivateKeyExchange || apdu[1] == kInsPrivateKeySignature) {
    return true;
  }
  if (apdu[1] == kInsBlockCipher) {
    return apdu[2] == kBlockDecrypt;
  }
  if (apdu[1] == kInsReadBinary) {
    return TargetsPrivateKeyFile(apdu);
  }
  return false;
}

void SecretFilter::Observe(std::span<const std::uint8_t> apdu, std::uint16_t sw) {
  if (apdu.size() < 4) {
    return;
  }
  const std::uint8_t ins = apdu[1];
  const std::uint8_t p1 = apdu[2];
  const std::uint8_t p2 = apdu[3];
  // Leaning towards masking: a file is taken as current as soon as it is named, and as no
  // longer current only once another selection has succeeded.
  if (ins == kInsSelect) {
    const Range data = DataRange(apdu);
    const bool names_private =
        data.end - data.begin >= 2 && IsPrivateKeyFileId(apdu[data.begin], apdu[data.begin + 1]);
    if (names_private) {
      private_file_current_ = true;
    } else if (sw == kSwOk) {
      private_file_current_ = false;
    }
  } else if ((ins == kInsReadBinary || ins == kInsUpdateBinary) && (p1 & 0x80) != 0) {
    const std::uint8_t sfi = p1 & 0x1F;
    if (sfi == 0x02 || sfi == 0x04) {
      private_file_current_ = true;
    } else if (sw == kSwOk) {
      private_file_current_ = false;
    }
  } else if (ins == kInsCreateFile && IsPrivateKeyFileId(p1, p2)) {
    private_file_current_ = true;
  }
}

std::string FormatTraceLine(char mark, std::span<const std::uint8_t> bytes,
                            SecretFilter::Range secret, const std::uint16_t* sw) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string line;
  line.reserve(2 + 3 * (bytes.size() + 2) + 1);  // one allocation: no stray copies to wipe
  line.push_back(mark);
  auto put = [&line](char high, char low) {
    line.push_back(' ');
    line.push_back(high);
    line.push_back(low);
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i >= secret.begin && i < secret.end) {
      put('*', '*');
    } else {
      put(kDigits[bytes[i] >> 4], kDigits[bytes[i] & 0x0F]);
    }
  }
  if (sw != nullptr) {
    put(kDigits[(*sw >> 12) & 0x0F], kDigits[(*sw >> 8) & 0x0F]);
    put(kDigits[(*sw >> 4) & 0x0F], kDigits[*sw & 0x0F]);
  }
  return line;
}

bool Trace::Start(const std::string& path, bool show_secrets, std::string* error) {
  Stop();
  if (path.empty()) {
    return true;
  }
  const int fd = OpenForAppend(path);
  if (fd < 0) {
    *error = "cannot open trace file " + Printable(path) + ": " + std::strerror(errno);
    return false;
  }
  CloseFd(fd);
  path_ = path;
  show_secrets_ = show_secrets;
  return true;
}

void Trace::Stop() {
  path_.clear();
  show_secrets_ = false;
  filter_ = SecretFilter{};
}

void Trace::WriteLine(std::string& line) {
  line.push_back('\n');
  // Opened for each line, so every line is complete in the file when the call returns and a
  // trace file replaced between calls is picked up again.
  const int fd = OpenForAppend(path_);
  if (fd >= 0) {
    WriteAll(fd, line.data(), line.size());
    CloseFd(fd);
  }
  Wipe(line);
}

void Trace::Comment(std::string_view text) {
  if (path_.empty()) {
    return;
  }
  std::string line = "# " + std::string(text);
  WriteLine(line);
}

void Trace::Command(std::span<const std::uint8_t> apdu) {
  if (path_.empty()) {
    return;
  }
  const SecretFilter::Range secret =
      show_secrets_ ? SecretFilter::Range{} : filter_.CommandSecret(apdu);
  std::string line = FormatTraceLine('>', apdu, secret, nullptr);
  WriteLine(line);
}

void Trace::Response(std::span<const std::uint8_t> apdu, std::span<const std::uint8_t> data,
                     std::uint16_t sw) {
  if (path_.empty()) {
    return;
  }
  SecretFilter::Range secret;
  if (!show_secrets_ && filter_.ResponseSecret(apdu)) {
    secret = {0, data.size()};
  }
  std::string line = FormatTraceLine('<', data, secret, &sw);
  WriteLine(line);
  filter_.Observe(apdu, sw);
}

void Trace::Reset(std::span<const std::uint8_t> atr) {
  if (path_.empty()) {
    return;
  }
  Comment("reset");
  const std::uint16_t sw = kSwOk;
  std::string line = FormatTraceLine('<', atr, {}, &sw);
  WriteLine(line);
  filter_.CardReset();
}

}  // namespace zrpcscdrv

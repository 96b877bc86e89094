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

constexpr std::uint8_t kClaIso = 0x00;
constexpr std::uint8_t kClaProprietary = 0x80;
constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint8_t kInsReadBinary = 0xB0;
constexpr std::uint8_t kInsUpdateBinary = 0xD6;
constexpr std::uint8_t kInsCreateFile = 0xE0;
constexpr std::uint8_t kInsEraseDf = 0x0E;
constexpr std::uint16_t kSwOk = 0x9000;
constexpr int kAnyP1 = -1;

// WRITE KEY with P1 01 starts its data with five header bytes (key type and access
// conditions) that are not secret; the key value follows.
constexpr std::size_t kWriteKeyHeader = 5;

constexpr std::size_t kHeader = 5;  // CLA INS P1 P2 Lc

// What of a command's data may be shown.
enum class DataShown {
  kNone,        // masked
  kAll,         // shown
  kPublicFile,  // shown when the command addresses a file known to be public
  kKeyHeader,   // the key header shown, the key value masked
};

// The allow-list: the commands whose data or answer is known to carry nothing secret. Any
// command not listed here, or with another class byte, has its data and its answer masked;
// so has the part a listed command does not name. Headers, Le and status words always show.
struct ShownRule {
  std::uint8_t cla;
  std::uint8_t ins;
  int p1;  // kAnyP1, or the one P1 the rule is for
  DataShown command;
  DataShown answer;
};

constexpr ShownRule kShown[] = {
    // Reset of a serial reader: the answer to reset.
    {kClaIso, 0x12, kAnyP1, DataShown::kAll, DataShown::kAll},
    // SELECT: a file identifier; the answer is the file's type, identifier and size or name.
    {kClaIso, kInsSelect, kAnyP1, DataShown::kAll, DataShown::kAll},
    // GET CHALLENGE: a random challenge (the cryptogram answering it stays masked).
    {kClaIso, 0x84, kAnyP1, DataShown::kAll, DataShown::kAll},
    // READ BINARY and UPDATE BINARY: the public key files and the file store's records. The
    // records of a private key file, written by UPDATE BINARY at import, are never shown, nor
    // the file store's data: a file's content is whatever its writer stored (a client may keep
    // a key there in the clear), not known to be public.
    {kClaIso, kInsReadBinary, kAnyP1, DataShown::kAll, DataShown::kPublicFile},
    {kClaIso, kInsUpdateBinary, kAnyP1, DataShown::kPublicFile, DataShown::kNone},
    // CREATE FILE: the file's header. ERASE DF has no data.
    {kClaProprietary, kInsCreateFile, kAnyP1, DataShown::kAll, DataShown::kAll},
    {kClaProprietary, kInsEraseDf, kAnyP1, DataShown::kAll, DataShown::kAll},
    // WRITE KEY of a key into a key file: the type and access bytes, not the value.
    {kClaProprietary, 0xD4, 0x01, DataShown::kKeyHeader, DataShown::kNone},
    // GENERATE KEY PAIR: the answer is the new public key.
    {kClaProprietary, 0xCE, kAnyP1, DataShown::kAll, DataShown::kAll},
    // The private-key operations: the input is a ciphertext or a block to sign, as public as
    // the message or signature it belongs to; the answer may be a decrypted secret (either key
    // can decrypt), so it is masked.
    {kClaProprietary, 0xC8, kAnyP1, DataShown::kAll, DataShown::kNone},
    {kClaProprietary, 0xC2, kAnyP1, DataShown::kAll, DataShown::kNone},
    // The SSF33 probe. Encryption (P1 00) and decryption (P1 01) are not listed: one side of
    // each block is the plain text, which may be a private key, and the key is weak enough
    // (six password characters for the private-key file) that a traced block pair would help
    // a guesser, so both sides stay masked.
    {kClaProprietary, 0x78, 0x04, DataShown::kAll, DataShown::kAll},
};
// Not listed, so masked whole: VERIFY 00 20, PIN change 80 24, PIN reload 80 2C, EXTERNAL
// AUTHENTICATE 00 82 (a cryptogram under the card's master key), the SSF33 key load 80 D4 33
// and any other WRITE KEY, the SSF33 block commands, and every command this list does not know.

const ShownRule* RuleFor(std::span<const std::uint8_t> apdu) {
  if (apdu.size() < 4) {
    return nullptr;
  }
  for (const ShownRule& rule : kShown) {
    if (rule.cla == apdu[0] && rule.ins == apdu[1] && (rule.p1 == kAnyP1 || rule.p1 == apdu[2])) {
      return &rule;
    }
  }
  return nullptr;
}

SecretFilter::Range DataRange(std::span<const std::uint8_t> apdu) {
  if (apdu.size() <= kHeader) {
    return {};
  }
  const std::size_t end = std::min(apdu.size(), kHeader + apdu[4]);
  return {kHeader, end};
}

// The files of the key store whose content is public: the RSA public key files 0001 and
// 0003 and the file-system records 0006 (labels, kinds, sizes and offsets).
bool IsPublicFileId(std::uint8_t high, std::uint8_t low) {
  return high == 0x00 && (low == 0x01 || low == 0x03 || low == 0x06);
}

// P1 of READ BINARY and UPDATE BINARY names the file by its short identifier when its top
// bit is set.
bool NamesShortIdentifier(std::uint8_t p1) {
  return (p1 & 0x80) != 0;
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

bool SecretFilter::AddressesPublicFile(std::span<const std::uint8_t> apdu) const {
  if (apdu.size() < 3) {
    return false;
  }
  const std::uint8_t p1 = apdu[2];
  if (NamesShortIdentifier(p1)) {
    return IsPublicFileId(0x00, p1 & 0x1F);
  }
  return public_file_current_;
}

SecretFilter::Range SecretFilter::CommandSecret(std::span<const std::uint8_t> apdu) const {
  const Range data = DataRange(apdu);
  const ShownRule* rule = RuleFor(apdu);
  switch (rule != nullptr ? rule->command : DataShown::kNone) {
    case DataShown::kAll:
      return {};
    case DataShown::kPublicFile:
      return AddressesPublicFile(apdu) ? Range{} : data;
    case DataShown::kKeyHeader:
      return {std::min(data.end, data.begin + kWriteKeyHeader), data.end};
    case DataShown::kNone:
      break;
  }
  return data;
}

bool SecretFilter::ResponseSecret(std::span<const std::uint8_t> apdu) const {
  const ShownRule* rule = RuleFor(apdu);
  switch (rule != nullptr ? rule->answer : DataShown::kNone) {
    case DataShown::kAll:
      return false;
    case DataShown::kPublicFile:
      return !AddressesPublicFile(apdu);
    case DataShown::kKeyHeader:
    case DataShown::kNone:
      break;
  }
  return true;
}

void SecretFilter::Observe(std::span<const std::uint8_t> apdu, std::uint16_t sw) {
  if (apdu.size() < 4) {
    return;
  }
  const std::uint8_t ins = apdu[1];
  const std::uint8_t p1 = apdu[2];
  // Leaning towards masking: a file counts as public and current only once the card has
  // accepted a command that made a public file current. Any other selection, a failed one
  // included (the card may then keep a file the trace cannot tell), a short identifier of
  // another file, a file creation or an erasure ends that.
  if (ins == kInsSelect) {
    const Range data = DataRange(apdu);
    public_file_current_ = sw == kSwOk && data.end - data.begin == 2 &&
                           IsPublicFileId(apdu[data.begin], apdu[data.begin + 1]);
  } else if ((ins == kInsReadBinary || ins == kInsUpdateBinary) && NamesShortIdentifier(p1)) {
    public_file_current_ = sw == kSwOk && IsPublicFileId(0x00, p1 & 0x1F);
  } else if (ins == kInsCreateFile || ins == kInsEraseDf) {
    public_file_current_ = false;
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

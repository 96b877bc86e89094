#include "clients/card_status.h"

#include <algorithm>
#include <array>

#include "zrpcscdrv/zrpcscdrv.h"

namespace qv::clients {
namespace {

constexpr int kSwOk = 0x9000;
constexpr int kSwBlocked = 0x6983;  // authentication method blocked
constexpr int kSwTriesLeftMask = 0xFFF0;
constexpr int kSwTriesLeft = 0x63C0;  // 63Cx: x tries left
constexpr std::size_t kNameAt = 4;    // the name field in the store's answer
constexpr std::size_t kNameSize = 16;
constexpr std::size_t kBufferSize = 500;  // what the driver may write into a response
constexpr int kSwFileNotFound = 0x6A82;
// The public key file: its tags and where its numbers are.
constexpr std::uint8_t kModulusTag[] = {0x6E, 0x80};
constexpr std::uint8_t kExponentTag[] = {0x65, 0x03};
constexpr std::size_t kModulusAt = 2;
constexpr std::size_t kModulusSize = 128;
constexpr std::size_t kExponentTagAt = kModulusAt + kModulusSize;
constexpr std::size_t kExponentAt = kExponentTagAt + 2;
constexpr std::size_t kExponentSize = 3;
static_assert(kExponentAt + kExponentSize == kPublicKeyFileSize);

// The reader as the library opens it: USB1 (a handle above 0, reset with ICC_reset), else COM1
// or COM2 (a handle other than 0, reset with the serial readers' reset command). Closed when
// the object goes.
class Reader {
 public:
  Reader() {
    handle_ = CT_open("USB1", 1, 0x45);
    if (handle_ > 0) {
      port_ = "USB1";
      unsigned char length = 0;
      answered_ = ICC_reset(handle_, &length, buffer_.data()) == kSwOk;
      if (answered_) atr_.assign(buffer_.begin(), buffer_.begin() + length);
      return;
    }
    for (const char* port : {"COM1", "COM2"}) {
      handle_ = CT_open(port, 9600, 0x45);
      if (handle_ != 0) {
        port_ = port;
        break;
      }
    }
    if (handle_ == 0) return;
    ICC_set_NAD(handle_, 0x12);
    const unsigned char reset[] = {0x00, 0x12, 0x00, 0x00, 0x00};
    std::vector<std::uint8_t> atr;
    answered_ = Transmit(reset, sizeof reset, &atr) == kSwOk;
    if (answered_) atr_ = std::move(atr);
  }
  ~Reader() {
    if (!port_.empty()) CT_close(handle_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  [[nodiscard]] const std::string& port() const { return port_; }
  [[nodiscard]] bool answered() const { return answered_; }
  [[nodiscard]] const std::vector<std::uint8_t>& atr() const { return atr_; }

  // Sends one command; the card's status word, its response data in *data.
  int Transmit(const unsigned char* command, unsigned char length,
               std::vector<std::uint8_t>* data) {
    unsigned char got = 0;
    buffer_.fill(0);
    const int sw = ICC_tsi_api(handle_, length, command, &got, buffer_.data());
    data->assign(buffer_.begin(), buffer_.begin() + got);
    return sw;
  }

 private:
  int handle_ = 0;
  std::string port_;
  bool answered_ = false;
  std::vector<std::uint8_t> atr_;
  std::array<unsigned char, kBufferSize> buffer_{};
};

// Reads public key file 00 `file` of the selected store by its short file identifier, as the
// library reads it. Only the card's own answers are facts: a file the card does not have, or
// one without its tags (never written, or a generation that did not finish), holds no key;
// anything else (a transport failure, another status, a key of another form) is left to be
// read elsewhere.
PublicKeyFile ReadPublicKeyFile(Reader& reader, std::uint8_t file) {
  const unsigned char read[] = {0x00, 0xB0, static_cast<unsigned char>(0x80 | file), 0x00,
                                static_cast<unsigned char>(kPublicKeyFileSize)};
  std::vector<std::uint8_t> answer;
  const int sw = reader.Transmit(read, sizeof read, &answer);
  PublicKeyFile key;
  if (sw == kSwFileNotFound) key.state = PublicKeyFile::State::kNoKey;
  if (sw != kSwOk || answer.size() != kPublicKeyFileSize) return key;
  const auto at = [&](std::size_t offset) {
    return answer.begin() + static_cast<std::ptrdiff_t>(offset);
  };
  if (!std::equal(std::begin(kModulusTag), std::end(kModulusTag), at(0))) {
    // A file of the larger form begins 6E 82: not one this read holds whole.
    if (answer[0] != kModulusTag[0] || answer[1] != 0x82) key.state = PublicKeyFile::State::kNoKey;
    return key;
  }
  if (!std::equal(std::begin(kExponentTag), std::end(kExponentTag), at(kExponentTagAt))) {
    key.state = PublicKeyFile::State::kNoKey;
    return key;
  }
  key.state = PublicKeyFile::State::kKey;
  key.modulus.assign(at(kModulusAt), at(kModulusAt + kModulusSize));
  key.exponent.assign(at(kExponentAt), at(kExponentAt + kExponentSize));
  return key;
}

}  // namespace

CardStatus ProbeCard(ProbeScope scope) {
  CardStatus status;
  Reader reader;
  status.port = reader.port();
  status.cardAnswered = reader.answered();
  status.atr = reader.atr();
  if (!status.cardAnswered) return status;

  // SELECT of the store DF, the command the library selects it with.
  const unsigned char select[] = {0x00, 0xA4, 0x00, 0x00, 0x02, kStoreDfId[0], kStoreDfId[1]};
  std::vector<std::uint8_t> answer;
  if (reader.Transmit(select, sizeof select, &answer) != kSwOk) return status;
  status.storeFound = true;
  if (answer.size() > kNameAt) {
    const auto* name = answer.data() + kNameAt;
    const std::size_t room = std::min(kNameSize, answer.size() - kNameAt);
    std::size_t n = 0;
    while (n < room && name[n] != 0) ++n;
    status.storeName.assign(reinterpret_cast<const char*>(name), n);
  }

  // VERIFY without a PIN: the card reports the PIN's state and spends no try.
  const unsigned char verify[] = {0x00, 0x20, 0x00, 0x00};
  const int sw = reader.Transmit(verify, sizeof verify, &answer);
  if (sw == kSwOk) {
    status.pin = PinState::kVerified;
  } else if (sw == kSwBlocked || sw == kSwTriesLeft) {
    status.pin = PinState::kBlocked;
  } else if ((sw & kSwTriesLeftMask) == kSwTriesLeft) {
    status.pin = PinState::kTriesLeft;
    status.pinTriesLeft = static_cast<unsigned>(sw & 0x0F);
  }

  if (scope == ProbeScope::kStatusAndPublicKeys) {
    status.exchangeKey = ReadPublicKeyFile(reader, 0x01);
    status.signatureKey = ReadPublicKeyFile(reader, 0x03);
  }
  return status;
}

}  // namespace qv::clients

// The command trace: one line per command ("> " and its bytes in hex) and per response
// ("< ", the response data and the status word), comment lines starting with '#'. Bytes that
// carry secrets are written as "**" unless the trace was started with secrets shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zrpcscdrv {

// Knows which command and response bytes may be shown: an allow-list of the commands whose
// data or answer is known to be public (selections, challenges, file headers, public keys,
// the public files of the key store). Everything else is treated as secret: PINs, key values,
// private-key records, cryptograms, the SSF33 blocks, the answers of the private-key
// operations, and any command the list does not know. Follows which file is current, because
// READ BINARY and UPDATE BINARY address the current file by offset.
class SecretFilter {
 public:
  struct Range {
    std::size_t begin = 0;
    std::size_t end = 0;  // one past the last secret byte; begin == end: nothing secret
  };

  // The secret bytes of a command (header bytes, Lc and the bytes after the data always
  // stay visible).
  [[nodiscard]] Range CommandSecret(std::span<const std::uint8_t> apdu) const;

  // Whether the response data of this command is secret (the status word never is).
  [[nodiscard]] bool ResponseSecret(std::span<const std::uint8_t> apdu) const;

  // Takes note of the file a command made current, after its answer.
  void Observe(std::span<const std::uint8_t> apdu, std::uint16_t sw);

  // A card reset leaves no file current.
  void CardReset() { public_file_current_ = false; }

 private:
  // Whether a READ BINARY or UPDATE BINARY addresses a public file of the key store.
  [[nodiscard]] bool AddressesPublicFile(std::span<const std::uint8_t> apdu) const;

  bool public_file_current_ = false;
};

class Trace {
 public:
  // Starts appending to path (created readable by the user only); an empty path is no
  // trace. false with a reason in *error when the file cannot be opened for writing.
  bool Start(const std::string& path, bool show_secrets, std::string* error);
  void Stop();

  void Comment(std::string_view text);
  void Command(std::span<const std::uint8_t> apdu);
  void Response(std::span<const std::uint8_t> apdu, std::span<const std::uint8_t> data,
                std::uint16_t sw);
  // A reset of the reader: "# reset", then the answer to reset as "< ATR 90 00".
  void Reset(std::span<const std::uint8_t> atr);
  // The card was reset by a command (the serial reader's reset command).
  void CardReset() { filter_.CardReset(); }

 private:
  void WriteLine(std::string& line);

  std::string path_;
  bool show_secrets_ = false;
  SecretFilter filter_;
};

// One trace line: mark, then each byte as two hex digits or "**" inside secret, then the
// status word when given.
std::string FormatTraceLine(char mark, std::span<const std::uint8_t> bytes,
                            SecretFilter::Range secret, const std::uint16_t* sw);

}  // namespace zrpcscdrv

// Helpers for driving the emulated card directly: a temporary image, APDUs written as hex,
// external authentication, and the library's format command sequence.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cardos/cardos.h"
#include "cardos/image.h"

namespace cardos::test {

using ByteVec = std::vector<std::uint8_t>;

ByteVec FromHex(const std::string& hex);  // spaces allowed
std::string ToHex(std::span<const std::uint8_t> b);
ByteVec Concat(std::initializer_list<std::span<const std::uint8_t>> parts);

template <std::size_t N>
std::span<const std::uint8_t> View(const unsigned char (&a)[N]) {
  return {a, N};
}

// A temporary directory removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

enum class Kind { kBlank, kBlankNoSsf33, kFormatted, kFormattedNoSsf33 };

// Writes a fresh image of the given kind (with the configured keys).
void WriteCard(const std::string& path, Kind kind);
// Opens an existing image; fails the test if it cannot.
std::unique_ptr<Card> OpenCard(const std::string& path);

// A factory-formatted card image in a temporary directory, open for the length of a test.
class FormattedCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteCard(path_, Kind::kFormatted);
    card_ = OpenCard(path_);
    ASSERT_NE(card_, nullptr);
  }
  Card& card() { return *card_; }

  TempDir dir_;
  std::string path_ = dir_.Path("card.img");
  std::unique_ptr<Card> card_;
};

// Sends one APDU given in hex.
Response Tx(Card& card, const std::string& hex);
Response Tx(Card& card, std::span<const std::uint8_t> apdu);

// GET CHALLENGE and EXTERNAL AUTHENTICATE under the given two-key triple-DES key; the status
// word of EXTERNAL AUTHENTICATE.
std::uint16_t Authenticate(Card& card, std::span<const std::uint8_t> key);

// The library's format sequence, command by command as it sends them (ignoring the status
// words it ignores). Returns the status word of the first checked command that failed, or
// 0x9000; *used_transport_key tells whether the card master key was refused.
std::uint16_t RunFormatSequence(Card& card, bool* used_transport_key = nullptr);

// The selected path after a reset on a formatted card: MF, then the key-store DF.
void SelectStore(Card& card);
// SELECT store DF and VERIFY the configured default PIN.
void SelectStoreAndVerify(Card& card);

// A private-key operation, ins "C2" or "C8", with key file 00 p2 of the current DF, as the
// library sends it: a 128-byte block in one command (80 ins 00 p2 80 block 00), a 256-byte
// block in two by command chaining (90 ins with the first half, 80 ins with the second) and,
// when the answer is 61 80, GET RESPONSE for the rest. The data of every part with the last
// status word; a part refused ends it with that part's answer.
Response KeyOperation(Card& card, const std::string& ins, std::uint8_t p2,
                      std::span<const std::uint8_t> block);

// The default PIN as the library sends it: six digits and two zero bytes.
ByteVec DefaultPin();

// Runs the built qvcard with the arguments (a shell word list); its exit status, with its
// standard output and error in *out and *err when given.
int RunQvcard(const std::string& args, std::string* out = nullptr, std::string* err = nullptr);

// Runs steps in a forked child whose files cannot grow past a few kilobytes (SIGXFSZ
// ignored), so the card cannot write its image there; the status words the steps collected
// come back. The child has a copy of everything, the parent's Card included.
std::vector<std::uint16_t> WithoutRoomToWrite(
    const std::function<void(std::vector<std::uint16_t>& sws)>& steps);

// Runs body on a card opened on the image at path (and reset) in a forked child, with hook as
// the write-step hook there; the child's exit status: body's result, 2 when the card cannot be
// opened, or whatever the hook exits with (a process killed at a step). -1 when it did not
// exit. No destructor runs in the child.
int InChild(const std::string& path, const std::function<int(Card&)>& body,
            WriteStepHook hook = nullptr);

// A file's bytes, and replacing them in place (same inode).
ByteVec ReadAll(const std::string& path);
void WriteAll(const std::string& path, const ByteVec& b);

// Reads the image at path (without locking it).
CardState Load(const std::string& path);
// The image bytes of a card state but its serial, for comparing two cards' content.
std::string Fingerprint(const CardState& card);

}  // namespace cardos::test

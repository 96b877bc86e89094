// ICC_identity on the emulated reader: the card's serial and an identity that tells cards
// apart, read from the image without a reader, a reset or a command.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "cardos/cardos.h"
#include "driver_fixture.h"
#include "zrpcscdrv/zrpcscdrv.h"

namespace zrpcscdrv::test {
namespace {

constexpr int kSwOk = 0x9000;
constexpr int kNoReader = 0x6F00;
constexpr int kBadArguments = 0x6700;

struct Identity {
  int sw = 0;
  Bytes serial;
  Bytes identity;
};

Identity Identify() {
  Identity id;
  unsigned char serial[8] = {};
  unsigned char length = 0xEE;
  unsigned char identity[255] = {};
  id.sw = ICC_identity(serial, &length, identity);
  if (id.sw == kSwOk) {
    id.serial.assign(serial, serial + 8);
    id.identity.assign(identity, identity + length);
  } else {
    EXPECT_EQ(length, 0);
  }
  return id;
}

// A blank card image of its own at path (a serial of its own with it).
void MakeImage(const std::string& path) {
  std::string error;
  ASSERT_NE(cardos::Card::Open(path, true, cardos::BlankCardOptions{}, &error), nullptr) << error;
}

using zrpcscdrvIdentity = DriverTest;

// The serial is the one the card ends its answer to reset with; one card answers alike every
// time, and asking costs the card nothing: no trace line, no byte of the image changed.
TEST_F(zrpcscdrvIdentity, IsTheCardsSerialAndSendsTheCardNothing) {
  const Bytes atr = CreateImage();
  ASSERT_GE(atr.size(), 8u);
  const Bytes bytes = ReadFile(image());
  const std::size_t traced = TraceLines().size();

  const Identity first = Identify();
  ASSERT_EQ(first.sw, kSwOk);
  EXPECT_EQ(first.serial, Bytes(atr.end() - 8, atr.end()));
  EXPECT_FALSE(first.identity.empty());
  const Identity again = Identify();
  EXPECT_EQ(again.serial, first.serial);
  EXPECT_EQ(again.identity, first.identity);

  EXPECT_EQ(TraceLines().size(), traced);
  EXPECT_EQ(ReadFile(image()), bytes);

  // A reader opened and a card reset between two looks: still the same card.
  const int handle = OpenAndReset("USB1");
  ASSERT_GT(handle, 0);
  EXPECT_EQ(Identify().identity, first.identity);
  EXPECT_EQ(CT_close(handle), 0);
}

// Another image, named by the variable or put in the first one's place, is another card; a
// copy of an image is the same card.
TEST_F(zrpcscdrvIdentity, TellsAnotherImageFromACopy) {
  CreateImage();
  const Identity a = Identify();
  ASSERT_EQ(a.sw, kSwOk);
  const std::string copy = dir() + "/copy.img";
  std::filesystem::copy_file(image(), copy);
  const std::string other = dir() + "/other.img";
  MakeImage(other);
  SetEnv("ZRPCSCDRV_CARD", other.c_str());
  const Identity b = Identify();
  ASSERT_EQ(b.sw, kSwOk);
  EXPECT_NE(b.serial, a.serial);
  EXPECT_NE(b.identity, a.identity);

  SetEnv("ZRPCSCDRV_CARD", copy.c_str());
  EXPECT_EQ(Identify().identity, a.identity);

  SetEnv("ZRPCSCDRV_CARD", image().c_str());
  std::filesystem::rename(other, image());
  EXPECT_EQ(Identify().identity, b.identity);
}

// No card to tell: 0x6F00 with length 0, and nothing created where the image would be.
TEST_F(zrpcscdrvIdentity, NoCardIsNoIdentity) {
  EXPECT_EQ(Identify().sw, kNoReader);
  EXPECT_FALSE(std::filesystem::exists(image()));

  CreateImage();
  SetEnv("ZRPCSCDRV_PORT", "none");
  EXPECT_EQ(Identify().sw, kNoReader);
  SetEnv("ZRPCSCDRV_PORT", "COM1");
  EXPECT_EQ(Identify().sw, kSwOk);

  std::filesystem::resize_file(image(), 20);  // a corrupt image is no card either
  EXPECT_EQ(Identify().sw, kNoReader);
  SetEnv("ZRPCSCDRV_READER", "bogus");
  EXPECT_EQ(Identify().sw, kNoReader);
}

TEST_F(zrpcscdrvIdentity, RefusesMissingPointers) {
  CreateImage();
  unsigned char serial[8] = {};
  unsigned char length = 0xEE;
  unsigned char identity[255] = {};
  EXPECT_EQ(ICC_identity(nullptr, &length, identity), kBadArguments);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(ICC_identity(serial, nullptr, identity), kBadArguments);
  length = 0xEE;
  EXPECT_EQ(ICC_identity(serial, &length, nullptr), kBadArguments);
  EXPECT_EQ(length, 0);
}

// Bound to a card (ICC_bind_card), the driver opens no reader on another one and makes no
// blank card where that one's image is missing; a card put in place under an open reader
// answers no reset; lifting the binding opens any card again.
TEST_F(zrpcscdrvIdentity, ABoundDriverOpensNoReaderOnAnotherCard) {
  CreateImage();
  const Identity a = Identify();
  ASSERT_EQ(a.sw, kSwOk);
  const std::string other = dir() + "/other.img";
  MakeImage(other);
  const Bytes b_bytes = ReadFile(other);
  const auto bind = [](const Bytes& identity) {
    return ICC_bind_card(identity.data(), static_cast<unsigned char>(identity.size()));
  };
  struct Unbind {
    ~Unbind() { ICC_bind_card(nullptr, 0); }
  } unbind;
  ASSERT_EQ(bind(a.identity), kSwOk);

  // The card looked at opens and answers as ever (a blank card: no MF to select).
  int handle = OpenAndReset("USB1");
  ASSERT_GT(handle, 0);
  EXPECT_EQ(Send(handle, H("00 A4 00 00 02 3F 00")).sw, 0x6A82);
  EXPECT_EQ(CT_close(handle), 0);

  // Another card at the path, or none: no reader, and the other card is left as it was.
  const std::string a_path = dir() + "/a.img";
  std::filesystem::rename(image(), a_path);
  EXPECT_EQ(CT_open("USB1", 0, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(image()));
  std::filesystem::copy_file(other, image());
  EXPECT_EQ(CT_open("USB1", 0, 0), 0);
  EXPECT_EQ(ReadFile(image()), b_bytes);

  // Put in while the reader is open: its reset answers nothing, and the trace says why.
  std::filesystem::remove(image());
  std::filesystem::copy_file(a_path, image());
  handle = CT_open("USB1", 0, 0);
  ASSERT_GT(handle, 0);
  std::filesystem::remove(image());
  std::filesystem::copy_file(other, image());
  // A file the card can tell from the one it read where only the size and time tell (Windows):
  // both images were made within one tick of the clock.
  std::filesystem::last_write_time(
      image(), std::filesystem::last_write_time(image()) + std::chrono::seconds(2));
  unsigned char atr[500];
  unsigned char length = 0xEE;
  EXPECT_EQ(ICC_reset(handle, &length, atr), kNoReader);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(CT_close(handle), 0);
  const std::vector<std::string> lines = TraceLines();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
    return l.find("another card than the one the reader was opened for") != std::string::npos;
  }));
  EXPECT_EQ(ReadFile(image()), b_bytes);

  // Unbound, any card opens; a null identity with a length is refused.
  EXPECT_EQ(ICC_bind_card(nullptr, 3), kBadArguments);
  ASSERT_EQ(ICC_bind_card(nullptr, 0), kSwOk);
  handle = OpenAndReset("USB1");
  EXPECT_GT(handle, 0);
  EXPECT_EQ(CT_close(handle), 0);
}

// ICC_reader_name names the reader the driver would open, without opening it: the emulated
// reader whether or not a card image is there; a reader kind the driver has not, nothing; a
// short or missing buffer is refused with nothing written.
TEST_F(zrpcscdrvIdentity, TheReaderIsNamedWithinTheRoomGiven) {
  struct Case {
    const char* what;
    const char* reader;
    unsigned char room;
    int sw;
    std::string name;
  };
  const Case cases[] = {
      {"emulated reader", "emulator", 64, kSwOk, "emulator"},
      {"room for the name and its zero", "emulator", 9, kSwOk, "emulator"},
      {"no room for its zero", "emulator", 8, kBadArguments, ""},
      {"no room at all", "emulator", 0, kBadArguments, ""},
      {"a reader the driver has not", "bogus", 64, kNoReader, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetEnv("ZRPCSCDRV_READER", c.reader);
    char name[64];
    std::fill(std::begin(name), std::end(name), 'x');
    unsigned char length = c.room;
    EXPECT_EQ(ICC_reader_name(name, &length), c.sw);
    if (c.sw == kSwOk) {
      EXPECT_EQ(std::string(name, length), c.name);
      EXPECT_EQ(name[length], '\0');
    } else {
      EXPECT_EQ(length, 0);
      EXPECT_EQ(name[0], 'x');
    }
  }
  EXPECT_FALSE(std::filesystem::exists(image()));  // naming the reader opened no card
  unsigned char length = 8;
  EXPECT_EQ(ICC_reader_name(nullptr, &length), kBadArguments);
  EXPECT_EQ(length, 0);
  char name[8];
  EXPECT_EQ(ICC_reader_name(name, nullptr), kBadArguments);
}

}  // namespace
}  // namespace zrpcscdrv::test

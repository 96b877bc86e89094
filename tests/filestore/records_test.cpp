// The byte layout of the file-system and attribute records, the kind mapping, and the six
// record operations as the card sees them.
#include <gtest/gtest.h>

#include <cstring>

#include "filestore/records.h"
#include "fixtures/card_env.h"
#include "quorvane.h"
#include "transport/frame.h"
#include "transport/session.h"

namespace {

using qv::test::CardEnv;
using qv::test::Hex;
namespace fsr = qv::filestore;

TEST(filestoreRecords, FsRecordLayout) {
  const fsr::FsRecord empty;
  std::uint8_t bytes[8];
  empty.Encode(bytes);
  EXPECT_EQ(Hex({bytes, bytes + 8}), "0000000800000000");

  const std::uint8_t stored[8] = {0x00, 0x03, 0x00, 0x80, 0x12, 0x34, 0xBE, 0xEF};
  const fsr::FsRecord r = fsr::FsRecord::Decode(stored);
  EXPECT_EQ(r.fileCount, 3);
  EXPECT_EQ(r.nextRecordOffset, 0x80);
  EXPECT_EQ(r.dataUsed, 0x1234);
  EXPECT_EQ(r.reserved, 0xBEEF);
  r.Encode(bytes);
  EXPECT_EQ(Hex({bytes, bytes + 8}), "000300801234BEEF");
}

TEST(filestoreRecords, AttributeRecordLayout) {
  fsr::AttributeRecord r;
  r.label[0] = 'a';
  r.label[1] = 'b';
  r.dataOffset = 0x0102;
  r.dataLength = 0x0304;
  r.kindCode = 4;
  std::uint8_t bytes[40];
  std::memset(bytes, 0xEE, sizeof bytes);
  r.Encode(bytes);
  EXPECT_EQ(Hex({bytes, bytes + 40}), "6162" + std::string(60, '0') + "0102030404000000");
  const fsr::AttributeRecord back = fsr::AttributeRecord::Decode(bytes);
  EXPECT_EQ(back.LabelLength(), 2u);
  EXPECT_TRUE(back.Names("ab", 3));
  EXPECT_TRUE(back.Names("ab", 7));
  EXPECT_FALSE(back.Names("ab", 2));
  EXPECT_FALSE(back.Names("a", 3));
  EXPECT_FALSE(back.Names("abc", 3));
  EXPECT_FALSE(back.Names("AB", 3));
  EXPECT_EQ(back.dataOffset, 0x0102);
  EXPECT_EQ(back.dataLength, 0x0304);
}

TEST(filestoreRecords, LabelFieldWithoutZeroIsReadAsThirtyTwoBytes) {
  std::uint8_t bytes[40] = {};
  std::memset(bytes, 'x', 32);
  const fsr::AttributeRecord r = fsr::AttributeRecord::Decode(bytes);
  EXPECT_EQ(r.LabelLength(), 32u);
  EXPECT_FALSE(r.Names(std::string(31, 'x').c_str(), 0));
}

TEST(filestoreRecords, KindCodes) {
  const std::pair<FileKind, std::uint8_t> cases[] = {{0, 1}, {1, 2}, {2, 3},          {3, 4},
                                                     {4, 4}, {7, 4}, {0xFFFFFFFFu, 4}};
  for (const auto& [kind, code] : cases) EXPECT_EQ(fsr::KindCode(kind), code) << kind;
}

TEST(filestoreRecords, TransfersGoToTheirEfAndOffsetInChunks) {
  CardEnv env;
  const std::int32_t r = qv::RunCardExport([&](qv::ExportFrame& f) -> std::int32_t {
    fsr::FsRecord fs;
    if (auto e = f.Step(fsr::ReadFsRecord(&fs))) return e;
    EXPECT_EQ(fs.fileCount, 0);
    EXPECT_EQ(fs.nextRecordOffset, 8);
    EXPECT_EQ(fs.dataUsed, 0);
    env.ClearTrace();

    fsr::AttributeRecord rec;
    rec.label[0] = 'z';
    rec.kindCode = 2;
    EXPECT_EQ(fsr::AttributeRecordOffset(2), 0x58);
    if (auto e = f.Step(fsr::WriteAttributeRecord(fsr::AttributeRecordOffset(2), rec))) return e;
    fsr::AttributeRecord back;
    if (auto e = f.Step(fsr::ReadAttributeRecord(0x58, &back))) return e;
    EXPECT_TRUE(back.Names("z", 1));

    std::vector<std::uint8_t> data(300, 0x5A);
    if (auto e = f.Step(fsr::WriteStoreData(0x0010, data.data(), 300))) return e;
    return 0;
  });
  ASSERT_EQ(r, 0);
  std::vector<std::string> heads;
  for (const auto& c : env.Commands()) heads.push_back(c.substr(0, 14));
  // The data store's bytes are masked in the trace; its records are not.
  const std::vector<std::string> expected = {"00A40000020006", "00D60058287A00", "00A40000020006",
                                             "00B0005828",     "00A40000020007", "00D6001080****",
                                             "00D6009080****", "00D601102C****"};
  EXPECT_EQ(heads, expected);
}

enum class Op { kReadFs, kWriteFs, kReadAttribute, kWriteAttribute, kReadData, kWriteData };

std::int32_t RunOp(Op op) {
  std::uint8_t buf[4] = {};
  fsr::FsRecord fs;
  fsr::AttributeRecord rec;
  switch (op) {
    case Op::kReadFs:
      return fsr::ReadFsRecord(&fs);
    case Op::kWriteFs:
      return fsr::WriteFsRecord(fs);
    case Op::kReadAttribute:
      return fsr::ReadAttributeRecord(8, &rec);
    case Op::kWriteAttribute:
      return fsr::WriteAttributeRecord(8, rec);
    case Op::kReadData:
      return fsr::ReadStoreData(0, buf, sizeof buf);
    case Op::kWriteData:
      return fsr::WriteStoreData(0, buf, sizeof buf);
  }
  return -1;
}

struct FailureCase {
  const char* name;
  Op op;
  const char* faults;
  int32_t expected;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class filestoreRecordFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(filestoreRecordFailure, ReportsItsCodeWithTheReaderClosed) {
  CardEnv env;
  CardEnv::SetFaults(GetParam().faults);
  const std::int32_t r =
      qv::RunCardExport([&](qv::ExportFrame& f) { return f.Step(RunOp(GetParam().op)); });
  EXPECT_EQ(r, GetParam().expected);
  EXPECT_EQ(qv::Session().reader, 0);
}

constexpr char kSelectsRefused[] = "prefix=00A40000020006/6A82;prefix=00A40000020007/6A82";

const FailureCase kFailures[] = {
    {"ReadFsSelect", Op::kReadFs, kSelectsRefused, ERR_SELECT_STORE_EF},
    {"WriteFsSelect", Op::kWriteFs, kSelectsRefused, ERR_SELECT_STORE_EF},
    {"ReadAttributeSelect", Op::kReadAttribute, kSelectsRefused, ERR_SELECT_STORE_EF},
    {"WriteAttributeSelect", Op::kWriteAttribute, kSelectsRefused, ERR_SELECT_STORE_EF},
    {"ReadDataSelect", Op::kReadData, kSelectsRefused, ERR_SELECT_STORE_EF},
    {"WriteDataSelect", Op::kWriteData, kSelectsRefused, ERR_SELECT_STORE_EF},
    {"ReadFs", Op::kReadFs, "prefix=00B0/6B00", ERR_READ_STORE_EF},
    {"WriteFs", Op::kWriteFs, "prefix=00D6/6581", ERR_WRITE_STORE_EF},
    {"ReadAttribute", Op::kReadAttribute, "prefix=00B0/6B00", ERR_READ_STORE_EF},
    {"WriteAttribute", Op::kWriteAttribute, "prefix=00D6/6581", ERR_WRITE_STORE_EF},
    {"ReadData", Op::kReadData, "prefix=00B0/6B00", ERR_READ_STORE_EF},
    {"WriteData", Op::kWriteData, "prefix=00D6/6581", ERR_WRITE_STORE_EF},
};

INSTANTIATE_TEST_SUITE_P(Table, filestoreRecordFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

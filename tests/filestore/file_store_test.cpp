// The labelled-file store through its exports, with the card's own records (read back
// directly) and the driver's trace as the oracle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "filestore/file_store.h"
#include "filestore/store_probe.h"
#include "fixtures/card_env.h"
#include "quorvane.h"
#include "transport/frame.h"
#include "transport/session.h"

namespace {

using qv::test::CardEnv;
using qv::test::LayOutStore;
using qv::test::Pattern;
using qv::test::ReadStore;
using qv::test::StoredFile;
namespace fsr = qv::filestore;

using Bytes = std::vector<std::uint8_t>;

int32_t Import(const char* label, FileKind kind, const Bytes& data) {
  return QVCA_ImportFile(label, kind, data.data(), static_cast<uint32_t>(data.size()));
}

// The contents of a file through the size protocol (empty when missing).
Bytes Export(const char* label, FileKind kind) {
  uint32_t length = 0;
  if (QVCA_ExportFile(label, kind, nullptr, &length) != 0) return {};
  Bytes out(length);
  EXPECT_EQ(QVCA_ExportFile(label, kind, out.data(), &length), 0);
  EXPECT_EQ(length, out.size());
  return out;
}

bool Sent(const CardEnv& env, const std::string& prefix) {
  const auto c = env.Commands();
  return std::any_of(c.begin(), c.end(),
                     [&](const std::string& s) { return s.starts_with(prefix); });
}

// UPDATE BINARY commands sent since the trace was cleared.
bool AnyWrite(const CardEnv& env) {
  return Sent(env, "00D6");
}

std::vector<std::string> Labels(const std::vector<StoredFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.label);
  return out;
}

TEST(filestoreExports, ImportThenExportWithTheSizeProtocol) {
  CardEnv env;
  const Bytes data = Pattern(5, 'a');
  ASSERT_EQ(Import("greeting", 0, data), 0);

  env.ClearTrace();
  uint32_t length = 0;
  ASSERT_EQ(QVCA_ExportFile("greeting", 0, nullptr, &length), 0);
  EXPECT_EQ(length, 5u);
  EXPECT_FALSE(Sent(env, "00A40000020007"));  // a size query reads no contents

  std::uint8_t buf[10];
  std::memset(buf, 0xEE, sizeof buf);
  length = 4;  // too small for a buffer: refused with the size, nothing read
  ASSERT_EQ(QVCA_ExportFile("greeting", 0, buf, &length), ERR_PARAM);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(buf[0], 0xEE);

  length = 0xFFFFFFFFu;  // read as signed: below the size
  ASSERT_EQ(QVCA_ExportFile("greeting", 0, buf, &length), ERR_PARAM);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(buf[0], 0xEE);

  length = 10;  // no buffer: the size query, whatever the length
  ASSERT_EQ(QVCA_ExportFile("greeting", 0, nullptr, &length), 0);
  EXPECT_EQ(length, 5u);

  ASSERT_EQ(QVCA_ExportFile("greeting", 0, buf, &length), 0);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(Bytes(buf, buf + 5), data);
  EXPECT_EQ(buf[5], 0xEE);
}

TEST(filestoreExports, MissingFilesAndAnEmptyStore) {
  CardEnv env;
  uint32_t length = 0;
  EXPECT_EQ(QVCA_ExportFile("none", 0, nullptr, &length), ERR_READER_CLOSE);
  EXPECT_EQ(QVCA_DeleteFile("none", 0), ERR_READER_CLOSE);
  uint32_t count = 7;
  EXPECT_EQ(QVCA_ReadLabelList(0, nullptr, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(qv::Session().reader, 0);

  // The operations themselves: -1 with the reader still open; packing an empty store.
  const std::int32_t r = qv::RunCardExport([&](qv::ExportFrame& f) -> std::int32_t {
    EXPECT_EQ(fsr::FindFile("none", 0, nullptr, nullptr), fsr::kNotFound);
    EXPECT_EQ(fsr::RemoveFile("none", 0), fsr::kNotFound);
    EXPECT_NE(qv::Session().reader, 0);
    env.ClearTrace();
    return f.Step(fsr::CompactStore());
  });
  ASSERT_EQ(r, 0);
  EXPECT_EQ(env.Commands().back(), "00D60000080000000800000000");

  // A label present under another kind is still missing.
  ASSERT_EQ(Import("x", 1, Pattern(3)), 0);
  EXPECT_EQ(QVCA_ExportFile("x", 0, nullptr, &length), ERR_READER_CLOSE);
  EXPECT_EQ(QVCA_ExportFile("X", 1, nullptr, &length), ERR_READER_CLOSE);
}

TEST(filestoreExports, ReplacingAppendsTheNewVersionBeforeTheOldOneGoes) {
  CardEnv env;
  ASSERT_EQ(Import("a", 0, Pattern(10, 0x10)), 0);
  ASSERT_EQ(Import("x", 0, Pattern(20, 0x20)), 0);
  ASSERT_EQ(Import("b", 0, Pattern(30, 0x30)), 0);
  env.ClearTrace();
  ASSERT_EQ(Import("x", 0, Pattern(5, 0x50)), 0);

  // The new version is counted (four records, the new one last) before the old record is
  // overwritten by the shift.
  const auto commands = env.Commands();
  const auto counted = std::find(commands.begin(), commands.end(),
                                 "00D6000008000400A8"
                                 "00410000");
  const auto shifted = std::find_if(commands.begin(), commands.end(), [](const std::string& c) {
    return c.starts_with("00D6003028");
  });
  ASSERT_NE(counted, commands.end());
  ASSERT_NE(shifted, commands.end());
  EXPECT_LT(counted, shifted);

  const auto st = ReadStore();
  EXPECT_EQ(st.fs.fileCount, 3);
  EXPECT_EQ(st.fs.nextRecordOffset, 8 + 3 * 40);
  EXPECT_EQ(st.fs.dataUsed, 45);
  const auto files = st.Files();
  EXPECT_EQ(Labels(files), (std::vector<std::string>{"a", "b", "x"}));
  EXPECT_EQ(files[0].offset, 0);
  EXPECT_EQ(files[1].offset, 10);
  EXPECT_EQ(files[2].offset, 40);
  EXPECT_EQ(files[1].contents, Pattern(30, 0x30));
  EXPECT_EQ(Export("x", 0), Pattern(5, 0x50));
}

TEST(filestoreExports, RemovalPacksTheContents) {
  CardEnv env;
  ASSERT_EQ(Import("one", 2, Pattern(10, 1)), 0);
  ASSERT_EQ(Import("two", 2, Pattern(20, 2)), 0);
  ASSERT_EQ(Import("three", 2, Pattern(30, 3)), 0);
  ASSERT_EQ(QVCA_DeleteFile("two", 2), 0);

  const auto st = ReadStore();
  EXPECT_EQ(st.fs.fileCount, 2);
  EXPECT_EQ(st.fs.nextRecordOffset, 8 + 2 * 40);
  EXPECT_EQ(st.fs.dataUsed, 40);
  const auto files = st.Files();
  EXPECT_EQ(Labels(files), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(files[1].offset, 10);
  EXPECT_EQ(files[1].contents, Pattern(30, 3));
  // The slot freed at the end keeps its old bytes (the third file's record as stored).
  const auto third =
      fsr::AttributeRecord::Decode(st.recordsEf.data() + fsr::AttributeRecordOffset(2));
  EXPECT_TRUE(third.Names("three", 2));
  EXPECT_EQ(third.dataOffset, 30);
}

TEST(filestoreExports, LabelAndKindNameAFile) {
  CardEnv env;
  ASSERT_EQ(Import("same", 0, Pattern(2, 0xA0)), 0);
  ASSERT_EQ(Import("same", 1, Pattern(3, 0xB0)), 0);
  ASSERT_EQ(Import("cert", 1, Pattern(1)), 0);
  EXPECT_EQ(Export("same", 0), Pattern(2, 0xA0));
  EXPECT_EQ(Export("same", 1), Pattern(3, 0xB0));

  std::uint8_t list[300];
  std::memset(list, 0xEE, sizeof list);
  uint32_t count = 0;
  ASSERT_EQ(QVCA_ReadLabelList(0, list, &count), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(list), 5), std::string("same\0", 5));
  EXPECT_EQ(list[5], 0xEE);
  ASSERT_EQ(QVCA_ReadLabelList(1, list, &count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(list), 10), std::string("same\0cert\0", 10));

  // Kinds 3 and 7 are both stored as kind code 4: they name the same file.
  ASSERT_EQ(Import("k", 3, Pattern(4, 3)), 0);
  EXPECT_EQ(Export("k", 7), Pattern(4, 3));
  ASSERT_EQ(Import("k", 7, Pattern(6, 7)), 0);
  EXPECT_EQ(Export("k", 3), Pattern(6, 7));
  ASSERT_EQ(QVCA_ReadLabelList(0xFFFFFFFFu, nullptr, &count), 0);
  EXPECT_EQ(count, 1u);
  const auto files = ReadStore().Files();
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files.back().kindCode, 4);
}

TEST(filestoreExports, ZeroLengthFile) {
  CardEnv env;
  ASSERT_EQ(QVCA_ImportFile("empty", 0, nullptr, 0), 0);
  const auto files = ReadStore().Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].contents.empty());

  env.ClearTrace();
  uint32_t length = 0;
  std::uint8_t buf[1] = {0xEE};
  ASSERT_EQ(QVCA_ExportFile("empty", 0, buf, &length), 0);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(buf[0], 0xEE);
  const auto c = env.Commands();
  EXPECT_EQ(
      std::count_if(c.begin(), c.end(), [](const std::string& s) { return s.starts_with("00B0"); }),
      2);  // the FsRecord and the one attribute record; nothing from the data store
  EXPECT_EQ(QVCA_DeleteFile("empty", 0), 0);
}

// Ten labels of 31 bytes would need 320 bytes: the list stops at nine, and the count says
// how many labels the list holds.
TEST(filestoreExports, LabelListStopsAtThreeHundredBytes) {
  CardEnv env;
  std::vector<StoredFile> files;
  for (int i = 0; i < 10; ++i)
    files.push_back({std::string(31, static_cast<char>('a' + i)), 2, 0, Pattern(1)});
  files.push_back({"short", 1, 0, Pattern(1)});
  LayOutStore(files);

  std::uint8_t list[400];
  std::memset(list, 0xEE, sizeof list);
  uint32_t count = 0;
  ASSERT_EQ(QVCA_ReadLabelList(1, list, &count), 0);
  EXPECT_EQ(count, 9u);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(std::string(reinterpret_cast<char*>(list) + 32 * i), files[i].label);
  }
  EXPECT_EQ(list[287], 0);
  EXPECT_EQ(list[288], 0xEE);
  count = 0;
  ASSERT_EQ(QVCA_ReadLabelList(1, nullptr, &count), 0);
  EXPECT_EQ(count, 9u);
  ASSERT_EQ(QVCA_ReadLabelList(0, list, &count), 0);
  EXPECT_EQ(count, 1u);
}

TEST(filestoreExports, FiftySecondFileIsRefusedBeforeAnythingIsWritten) {
  CardEnv env;
  std::vector<StoredFile> files;
  for (int i = 0; i < 51; ++i)
    files.push_back({"f" + std::to_string(i), 2, 0, Pattern(2, static_cast<std::uint8_t>(i))});
  LayOutStore(files);
  env.ClearTrace();

  EXPECT_EQ(Import("one-more", 0, Pattern(3)), ERR_WRITE_STORE_EF);
  EXPECT_FALSE(AnyWrite(env));
  EXPECT_EQ(qv::Session().reader, 0);
  EXPECT_EQ(ReadStore().fs.fileCount, 51);

  // A replacement frees its slot first, so a full store still takes a new version.
  EXPECT_EQ(Import("f0", 0, Pattern(4, 0x40)), ERR_WRITE_STORE_EF);  // kind 0: a 52nd file
  ASSERT_EQ(Import("f0", 1, Pattern(4, 0x40)), 0);
  const auto st = ReadStore();
  EXPECT_EQ(st.fs.fileCount, 51);
  EXPECT_EQ(st.Files().back().label, "f0");
  EXPECT_EQ(Export("f0", 1), Pattern(4, 0x40));
}

// EF 0007 ends at 0x2400 bytes although the space check allows 0x4000: a new file that
// reaches past the end is refused by the card and leaves the store as it was.
TEST(filestoreExports, NewFilePastTheEndOfTheDataStoreIsRefusedByTheCard) {
  CardEnv env;
  ASSERT_EQ(Import("a", 0, Pattern(100)), 0);
  const auto before = ReadStore();
  EXPECT_EQ(Import("big", 0, Pattern(0x2400 - 100 + 1)), ERR_WRITE_STORE_EF);
  const auto after = ReadStore();
  EXPECT_EQ(after.recordsEf, before.recordsEf);
  EXPECT_EQ(after.used, before.used);
  ASSERT_EQ(Import("big", 0, Pattern(0x2400 - 100)), 0);  // exactly to the end
  EXPECT_EQ(ReadStore().fs.dataUsed, 0x2400);
}

TEST(filestoreExports, ContentsThatDoNotFitAreRefusedWithNothingWritten) {
  CardEnv env;
  env.ClearTrace();
  EXPECT_EQ(Import("huge", 0, Pattern(0x4001)), ERR_READER_CLOSE);
  EXPECT_FALSE(AnyWrite(env));
  EXPECT_EQ(qv::Session().reader, 0);
}

// Mended: the room for a new version is checked before the old one is removed. The store
// is full to the end of EF 0007; the new version of "x" needs more than the free space plus
// what the old "x" frees.
TEST(filestoreExports, ReplacementThatCannotFitKeepsTheOldVersion) {
  CardEnv env;
  ASSERT_EQ(Import("x", 0, Pattern(100, 1)), 0);
  ASSERT_EQ(Import("y", 0, Pattern(0x2400 - 100, 2)), 0);
  const auto before = ReadStore();
  env.ClearTrace();

  const std::size_t room = 0x4000 - 0x2400 + 100;
  EXPECT_EQ(Import("x", 0, Pattern(room + 1, 9)), ERR_READER_CLOSE);
  EXPECT_FALSE(AnyWrite(env));
  EXPECT_EQ(qv::Session().reader, 0);
  const auto after = ReadStore();
  EXPECT_EQ(after.recordsEf, before.recordsEf);
  EXPECT_EQ(after.used, before.used);
  EXPECT_EQ(Export("x", 0), Pattern(100, 1));
}

// A new version that passes the space check but would reach past the end of EF 0007 after
// the old one is gone is refused as the card would refuse it, before the removal.
TEST(filestoreExports, ReplacementPastTheEndOfTheDataStoreKeepsTheOldVersion) {
  CardEnv env;
  ASSERT_EQ(Import("x", 0, Pattern(100, 1)), 0);
  ASSERT_EQ(Import("y", 0, Pattern(100, 2)), 0);
  const auto before = ReadStore();
  env.ClearTrace();
  EXPECT_EQ(Import("x", 0, Pattern(0x2400 - 100 + 1, 9)), ERR_WRITE_STORE_EF);
  EXPECT_FALSE(AnyWrite(env));
  EXPECT_EQ(ReadStore().recordsEf, before.recordsEf);
  EXPECT_EQ(Export("x", 0), Pattern(100, 1));
  ASSERT_EQ(Import("x", 0, Pattern(0x2400 - 100, 9)), 0);  // one byte less fits
  EXPECT_EQ(Export("x", 0), Pattern(0x2400 - 100, 9));
}

// A refused write while a new file is stored: the store keeps exactly the files it had.
class filestoreRefusedStore : public ::testing::TestWithParam<const char*> {};

TEST_P(filestoreRefusedStore, LeavesTheOtherFilesAsTheyWere) {
  CardEnv env;
  ASSERT_EQ(Import("a", 0, Pattern(10, 1)), 0);
  const auto before = ReadStore();
  CardEnv::SetFaults(GetParam());
  EXPECT_EQ(Import("n", 0, Pattern(5, 2)), ERR_WRITE_STORE_EF);
  CardEnv::SetFaults(nullptr);
  const auto after = ReadStore();
  EXPECT_EQ(after.fs.fileCount, 1);
  EXPECT_EQ(after.fs.dataUsed, 10);
  EXPECT_EQ(after.Files()[0].contents, Pattern(10, 1));
  EXPECT_EQ(Labels(after.Files()), Labels(before.Files()));
  uint32_t length = 0;
  EXPECT_EQ(QVCA_ExportFile("n", 0, nullptr, &length), ERR_READER_CLOSE);
}

// The contents (at 0x000A), the attribute record (at 0x0030), the FsRecord.
INSTANTIATE_TEST_SUITE_P(Writes, filestoreRefusedStore,
                         ::testing::Values("prefix=00D6000A05/6581", "prefix=00D6003028/6581",
                                           "prefix=00D6000008/6581"));

// A replacement whose new record write is refused: the old version is still the file, and
// the other files are untouched.
TEST(filestoreExports, RefusedWriteDuringReplacementKeepsTheOldVersion) {
  CardEnv env;
  ASSERT_EQ(Import("a", 0, Pattern(10, 1)), 0);
  ASSERT_EQ(Import("x", 0, Pattern(20, 2)), 0);
  ASSERT_EQ(Import("b", 0, Pattern(30, 3)), 0);
  CardEnv::SetFaults("prefix=00D6008028/6581");  // the new record, in the fourth slot
  EXPECT_EQ(Import("x", 0, Pattern(5, 4)), ERR_WRITE_STORE_EF);
  CardEnv::SetFaults(nullptr);
  const auto files = ReadStore().Files();
  EXPECT_EQ(Labels(files), (std::vector<std::string>{"a", "x", "b"}));
  EXPECT_EQ(Export("x", 0), Pattern(20, 2));
  EXPECT_EQ(Export("b", 0), Pattern(30, 3));
}

// A refused record move: the file count is not yet lowered, the records moved so far sit
// one slot lower and the last appears twice; every file's contents are still where its
// records point.
TEST(filestoreExports, RefusedRecordMoveDuringRemoval) {
  CardEnv env;
  for (const char* l : {"a", "b", "c", "d"})
    ASSERT_EQ(Import(l, 0, Pattern(4, static_cast<std::uint8_t>(l[0]))), 0);
  CardEnv::SetFaults("prefix=00D6005828/6581");  // moving "d" into slot 2
  EXPECT_EQ(QVCA_DeleteFile("b", 0), ERR_WRITE_STORE_EF);
  CardEnv::SetFaults(nullptr);
  const auto st = ReadStore();
  EXPECT_EQ(st.fs.fileCount, 4);
  EXPECT_EQ(st.fs.dataUsed, 16);
  const auto files = st.Files();
  EXPECT_EQ(Labels(files), (std::vector<std::string>{"a", "c", "c", "d"}));
  for (const auto& f : files)
    EXPECT_EQ(f.contents, Pattern(4, static_cast<std::uint8_t>(f.label[0])));
}

// A refused write while packing after a removal: the removal stands but the call did not
// complete, so it reports the refusal; the store is left unpacked but every file reads back,
// and the next change packs it.
TEST(filestoreExports, RefusedPackingAfterRemoval) {
  CardEnv env;
  for (const char* l : {"a", "b", "c"})
    ASSERT_EQ(Import(l, 0, Pattern(4, static_cast<std::uint8_t>(l[0]))), 0);
  CardEnv::SetFaults("prefix=00D6000004/6581");  // "b" moving down to offset 0
  EXPECT_EQ(QVCA_DeleteFile("a", 0), ERR_WRITE_STORE_EF);
  CardEnv::SetFaults(nullptr);
  auto st = ReadStore();
  EXPECT_EQ(st.fs.fileCount, 2);
  EXPECT_EQ(st.fs.dataUsed, 12);
  EXPECT_EQ(Export("b", 0), Pattern(4, 'b'));
  EXPECT_EQ(Export("c", 0), Pattern(4, 'c'));
  ASSERT_EQ(Import("d", 0, Pattern(4, 'd')), 0);
  ASSERT_EQ(QVCA_DeleteFile("d", 0), 0);
  st = ReadStore();
  EXPECT_EQ(st.fs.dataUsed, 8);
  EXPECT_EQ(st.Files()[0].offset, 0);
  EXPECT_EQ(Export("c", 0), Pattern(4, 'c'));
}

TEST(filestoreExports, BadArgumentsAreRefusedBeforeAnyCardCommand) {
  CardEnv env;
  const std::string label31(31, 'l');
  const std::string label32(32, 'l');
  const std::uint8_t data[1] = {1};
  uint32_t length = 0;
  const int32_t results[] = {
      QVCA_ImportFile(label32.c_str(), 0, data, 1),
      QVCA_ImportFile(nullptr, 0, data, 1),
      QVCA_ImportFile("l", 0, nullptr, 1),
      QVCA_ExportFile(label32.c_str(), 0, nullptr, &length),
      QVCA_ExportFile(nullptr, 0, nullptr, &length),
      QVCA_ExportFile("l", 0, nullptr, nullptr),
      QVCA_DeleteFile(label32.c_str(), 0),
      QVCA_DeleteFile(nullptr, 0),
      QVCA_ReadLabelList(0, nullptr, nullptr),
  };
  for (std::size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], ERR_PARAM) << i;
  EXPECT_TRUE(env.TraceLines().empty());

  ASSERT_EQ(QVCA_ImportFile(label31.c_str(), 0, data, 1), 0);
  EXPECT_EQ(Export(label31.c_str(), 0), Bytes(data, data + 1));
}

TEST(filestoreExports, WithoutAReaderEveryFileExportFailsToSelectTheStore) {
  CardEnv env;
  CardEnv::SetPort("none");
  ::testing::internal::CaptureStdout();
  const std::uint8_t data[1] = {1};
  uint32_t n = 0;
  EXPECT_EQ(QVCA_ImportFile("l", 0, data, 1), ERR_SELECT_STORE);
  EXPECT_EQ(QVCA_ExportFile("l", 0, nullptr, &n), ERR_SELECT_STORE);
  EXPECT_EQ(QVCA_DeleteFile("l", 0), ERR_SELECT_STORE);
  EXPECT_EQ(QVCA_ReadLabelList(0, nullptr, &n), ERR_SELECT_STORE);
  ::testing::internal::GetCapturedStdout();
}

}  // namespace

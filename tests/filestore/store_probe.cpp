#include "filestore/store_probe.h"

#include <gtest/gtest.h>

#include <cstring>

#include "transport/frame.h"
#include "transport/primitives.h"

namespace qv::test {

namespace fsr = qv::filestore;

std::vector<StoredFile> StoreState::Files() const {
  std::vector<StoredFile> out;
  for (const auto& r : records) {
    StoredFile f;
    f.label.assign(reinterpret_cast<const char*>(r.label), r.LabelLength());
    f.kindCode = r.kindCode;
    f.offset = r.dataOffset;
    if (static_cast<std::size_t>(r.dataOffset) + r.dataLength <= used.size()) {
      f.contents.assign(used.begin() + r.dataOffset, used.begin() + r.dataOffset + r.dataLength);
    }
    out.push_back(f);
  }
  return out;
}

StoreState ReadStore() {
  StoreState st;
  const std::int32_t r = qv::RunCardExport([&](qv::ExportFrame& f) -> std::int32_t {
    if (auto e = f.Step(fsr::ReadFsRecord(&st.fs))) return e;
    for (std::size_t i = 0; i < st.fs.fileCount && i < fsr::kMaxFiles; ++i) {
      fsr::AttributeRecord rec;
      if (auto e = f.Step(fsr::ReadAttributeRecord(fsr::AttributeRecordOffset(i), &rec))) {
        return e;
      }
      st.records.push_back(rec);
    }
    st.recordsEf.resize(fsr::kRecordsEfSize);
    if (auto e = f.Step(qv::SelectFile(qv::FileId::Of(fsr::kRecordsEf)))) return e;
    if (auto e = f.Step(qv::ReadBinary(0, st.recordsEf.data(), fsr::kRecordsEfSize))) return e;
    st.used.resize(st.fs.dataUsed);
    return f.Step(fsr::ReadStoreData(0, st.used.data(), st.fs.dataUsed));
  });
  EXPECT_EQ(r, 0) << "reading the store";
  return st;
}

void LayOutStore(const std::vector<StoredFile>& files) {
  const std::int32_t r = qv::RunCardExport([&](qv::ExportFrame& f) -> std::int32_t {
    std::vector<std::uint8_t> data;
    for (const auto& file : files)
      data.insert(data.end(), file.contents.begin(), file.contents.end());
    if (auto e =
            f.Step(fsr::WriteStoreData(0, data.data(), static_cast<std::uint32_t>(data.size())))) {
      return e;
    }
    fsr::FsRecord fs;
    for (std::size_t i = 0; i < files.size(); ++i) {
      fsr::AttributeRecord rec;
      std::memcpy(rec.label, files[i].label.data(), files[i].label.size());
      rec.dataOffset = fs.dataUsed;
      rec.dataLength = static_cast<std::uint16_t>(files[i].contents.size());
      rec.kindCode = files[i].kindCode;
      if (auto e = f.Step(fsr::WriteAttributeRecord(fsr::AttributeRecordOffset(i), rec))) return e;
      fs.fileCount = static_cast<std::uint16_t>(fs.fileCount + 1);
      fs.nextRecordOffset = fsr::AttributeRecordOffset(fs.fileCount);
      fs.dataUsed = static_cast<std::uint16_t>(fs.dataUsed + rec.dataLength);
    }
    return f.Step(fsr::WriteFsRecord(fs));
  });
  ASSERT_EQ(r, 0) << "laying out the store";
}

std::vector<std::uint8_t> Pattern(std::size_t length, std::uint8_t seed) {
  std::vector<std::uint8_t> out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(seed + i);
  return out;
}

}  // namespace qv::test

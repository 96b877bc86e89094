// Reading and laying out the file store directly through the record operations, so tests
// can check what the store operations left on the card, and build large stores quickly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filestore/records.h"

namespace qv::test {

struct StoredFile {
  std::string label;
  std::uint8_t kindCode = 0;
  std::uint16_t offset = 0;
  std::vector<std::uint8_t> contents;
};

struct StoreState {
  filestore::FsRecord fs;
  std::vector<filestore::AttributeRecord> records;  // the counted ones, in slot order
  std::vector<std::uint8_t> recordsEf;              // all of EF 0006
  std::vector<std::uint8_t> used;                   // EF 0007 up to data used
  std::vector<StoredFile> Files() const;
};

// Reads the whole store in a session of its own (fails the test on a card error).
StoreState ReadStore();

// Writes a store of the given files back to back, as the store operations would have.
void LayOutStore(const std::vector<StoredFile>& files);

// Bytes 0, 1, 2, ... of the given length, starting at seed.
std::vector<std::uint8_t> Pattern(std::size_t length, std::uint8_t seed = 0);

}  // namespace qv::test

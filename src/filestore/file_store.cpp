// The labelled-file store, written so that a refused command or a process that dies between
// any two commands never costs another file its bytes.
//
// What makes that possible: each UPDATE BINARY of a record (40 bytes) or of the FsRecord
// (8 bytes) is one command, which the card applies whole or not at all, and the FsRecord is
// what decides which records and which bytes count. The store reads a state as follows:
//   - only the first `fileCount` attribute records count;
//   - when two counted records name the same label and kind, the later one is the file (the
//     earlier is either an older version or a copy left by a record shift);
//   - bytes of EF 0007 that no counted record points at are free, wherever they lie.
//
// Every change is an order of writes in which each prefix reads as "before" or "after":
//   store    contents at data used, then the record in the first uncounted slot, then the
//            FsRecord counting it (the commit). A replacement does exactly this while the old
//            version stays counted (the new record is later, so it is the file from the
//            commit on), then removes the old record and packs. Only when the store has no
//            room for both versions is the old one removed and packed first; a failure after
//            that leaves neither version, which the caller learns from the result.
//   remove   the later records are shifted down one slot, lowest first (each prefix leaves
//            the removed record overwritten and one record doubled), then the FsRecord with
//            one file fewer; then the contents are packed.
//   pack     each file in record order moves down to where the previous one ends: a file
//            whose old and new ranges do not overlap is copied, then its record points at the
//            copy; one whose ranges overlap is first copied into free space past every file
//            (data used raised to cover it first when needed), its record pointed there, and
//            then copied down and pointed again. A file that cannot be staged for want of
//            room stays where it is: the store stays readable, and a later pack finishes it.
//            Data used is lowered last.
// Repair: every operation that writes first removes earlier duplicates (as a remove does)
// and packs, so what an interrupted change left untidy is finished before anything else is
// written. Reading operations take the later duplicate and write nothing. A header that no
// store can have (a count above 51, a next-record offset other than 8 + 40 x count, data
// used past EF 0007, a record reaching past data used) is never written over: every store
// operation refuses it with ERR_STORE_INVALID, and format rebuilds the store.
#include "filestore/file_store.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "filestore/records.h"
#include "platform/output_room.h"
#include "platform/secret.h"
#include "transport/frame.h"

namespace qv::filestore {
namespace {

struct Directory {
  FsRecord fs;
  std::vector<AttributeRecord> records;  // the counted ones, in slot order
};

bool SameFile(const AttributeRecord& a, const AttributeRecord& b) {
  const std::size_t n = a.LabelLength();
  return a.kindCode == b.kindCode && n == b.LabelLength() && std::memcmp(a.label, b.label, n) == 0;
}

std::uint32_t End(const AttributeRecord& r) {
  return static_cast<std::uint32_t>(r.dataOffset) + r.dataLength;
}

// Whether no later record names the same file.
bool IsLive(const Directory& dir, std::size_t i) {
  for (std::size_t j = i + 1; j < dir.records.size(); ++j) {
    if (SameFile(dir.records[i], dir.records[j])) return false;
  }
  return true;
}

std::optional<std::size_t> FindLive(const Directory& dir, const char* label, FileKind kind) {
  for (std::size_t i = dir.records.size(); i-- > 0;) {
    if (dir.records[i].Names(label, kind)) return i;
  }
  return std::nullopt;
}

// Free space starts past every counted record (live or not: nothing counted is overwritten).
std::uint32_t FirstFree(const Directory& dir) {
  std::uint32_t end = 0;
  for (const auto& r : dir.records) end = std::max(end, End(r));
  return end;
}

// A store no sequence of the library's writes can leave is refused before any write: the
// session ends as after a refusal, so the code reaches the caller as it stands.
std::int32_t RefuseDamaged() {
  return EndAsRefused(ERR_STORE_INVALID);
}

std::int32_t ReadDirectory(Directory* dir) {
  if (std::int32_t r = ReadFsRecord(&dir->fs)) return r;
  if (FsRecordProblem(dir->fs) != nullptr) return RefuseDamaged();
  dir->records.clear();
  for (std::size_t i = 0; i < dir->fs.fileCount; ++i) {
    AttributeRecord rec;
    if (std::int32_t r = ReadAttributeRecord(AttributeRecordOffset(i), &rec)) return r;
    if (End(rec) > dir->fs.dataUsed) return RefuseDamaged();
    dir->records.push_back(rec);
  }
  return 0;
}

std::int32_t WriteHeader(Directory& dir, std::uint16_t count, std::uint16_t used) {
  FsRecord next = dir.fs;  // the reserved field is carried along
  next.fileCount = count;
  next.nextRecordOffset = AttributeRecordOffset(count);
  next.dataUsed = used;
  if (std::int32_t r = WriteFsRecord(next)) return r;
  dir.fs = next;
  return 0;
}

std::int32_t WriteRecord(Directory& dir, std::size_t slot, const AttributeRecord& rec) {
  if (std::int32_t r = WriteAttributeRecord(AttributeRecordOffset(slot), rec)) return r;
  if (slot < dir.records.size()) dir.records[slot] = rec;
  return 0;
}

// Copies count bytes of EF 0007 from one offset to another whose range does not overlap it.
std::int32_t CopyData(std::uint32_t from, std::uint32_t to, std::uint32_t count) {
  if (count == 0) return 0;
  // The bytes may be a key file: they pass through a wiped buffer.
  Secret<std::uint8_t[]> bytes(count);
  if (std::int32_t r = ReadStoreData(static_cast<std::uint16_t>(from), bytes.data(), count)) {
    return r;
  }
  return WriteStoreData(static_cast<std::uint16_t>(to), bytes.data(), count);
}

// Takes record k out: the later records move down one slot, then the FsRecord counts one
// fewer. Its contents become free; packing reclaims them.
std::int32_t RemoveSlot(Directory& dir, std::size_t k) {
  const std::size_t n = dir.records.size();
  for (std::size_t j = k + 1; j < n; ++j) {
    if (std::int32_t r = WriteRecord(dir, j - 1, dir.records[j])) return r;
  }
  if (std::int32_t r = WriteHeader(dir, static_cast<std::uint16_t>(n - 1), dir.fs.dataUsed)) {
    return r;
  }
  dir.records.pop_back();
  return 0;
}

// Whether [from, from + length) meets a counted record other than `except`.
bool MeetsAnotherFile(const Directory& dir, std::size_t except, std::uint32_t from,
                      std::uint32_t length) {
  for (std::size_t j = 0; j < dir.records.size(); ++j) {
    const AttributeRecord& r = dir.records[j];
    if (j == except || r.dataLength == 0 || length == 0) continue;
    if (from < End(r) && r.dataOffset < from + length) return true;
  }
  return false;
}

// The moves a pack makes, with or without sending them. Returns 0 or a card code; *whole
// says whether every file reached its place (false when one could not be staged for want of
// room, or would land on another file, which no order of the library's writes leaves).
std::int32_t Pack(Directory& dir, bool send, bool* whole) {
  *whole = true;
  std::uint32_t running = 0;
  for (std::size_t i = 0; i < dir.records.size(); ++i) {
    AttributeRecord rec = dir.records[i];
    const std::uint32_t from = rec.dataOffset;
    const std::uint32_t length = rec.dataLength;
    if (from != running) {
      if (MeetsAnotherFile(dir, i, running, length)) {
        *whole = false;
        break;
      }
      if (from < running + length && running < from + length) {
        // The ranges overlap: stage the file in free space past every file first.
        const std::uint32_t stage = FirstFree(dir);
        if (stage + length > kDataEfSize) {
          *whole = false;
          break;
        }
        if (send) {
          if (std::int32_t r = CopyData(from, stage, length)) return r;
          if (stage + length > dir.fs.dataUsed) {
            if (std::int32_t r = WriteHeader(dir, dir.fs.fileCount,
                                             static_cast<std::uint16_t>(stage + length))) {
              return r;
            }
          }
          rec.dataOffset = static_cast<std::uint16_t>(stage);
          if (std::int32_t r = WriteRecord(dir, i, rec)) return r;
        } else {
          dir.fs.dataUsed =
              std::max<std::uint16_t>(dir.fs.dataUsed, static_cast<std::uint16_t>(stage + length));
          dir.records[i].dataOffset = static_cast<std::uint16_t>(stage);
        }
      }
      if (send) {
        if (std::int32_t r = CopyData(dir.records[i].dataOffset, running, length)) return r;
        rec.dataOffset = static_cast<std::uint16_t>(running);
        if (std::int32_t r = WriteRecord(dir, i, rec)) return r;
      } else {
        dir.records[i].dataOffset = static_cast<std::uint16_t>(running);
      }
    }
    running += length;
  }
  if (!*whole) return 0;
  if (dir.fs.dataUsed != running) {
    if (!send) {
      dir.fs.dataUsed = static_cast<std::uint16_t>(running);
    } else if (std::int32_t r =
                   WriteHeader(dir, dir.fs.fileCount, static_cast<std::uint16_t>(running))) {
      return r;
    }
  }
  return 0;
}

std::int32_t Pack(Directory& dir) {
  bool whole = true;
  return Pack(dir, true, &whole);
}

// Finishes what an interrupted change left: earlier duplicates go, then the contents are
// packed. Writes nothing on a tidy store.
std::int32_t Tidy(Directory& dir) {
  for (std::size_t i = 0; i < dir.records.size();) {
    if (IsLive(dir, i)) {
      ++i;
      continue;
    }
    if (std::int32_t r = RemoveSlot(dir, i)) return r;
  }
  return Pack(dir);
}

// Reads the directory and tidies it: the start of every operation that writes.
std::int32_t OpenForWriting(Directory* dir) {
  if (std::int32_t r = ReadDirectory(dir)) return r;
  return Tidy(*dir);
}

// A new record at the end: contents past data used, the record in the first uncounted slot,
// then the FsRecord counting both.
std::int32_t Append(Directory& dir, const char* label, FileKind kind, const std::uint8_t* contents,
                    std::uint32_t length) {
  const std::uint16_t at = dir.fs.dataUsed;
  if (std::int32_t r = WriteStoreData(at, contents, length)) return r;
  AttributeRecord rec;
  std::memcpy(rec.label, label, std::strlen(label));
  rec.dataOffset = at;
  rec.dataLength = static_cast<std::uint16_t>(length);
  rec.kindCode = KindCode(kind);
  const std::size_t slot = dir.records.size();
  if (std::int32_t r = WriteRecord(dir, slot, rec)) return r;
  if (std::int32_t r = WriteHeader(dir, static_cast<std::uint16_t>(slot + 1),
                                   static_cast<std::uint16_t>(at + length))) {
    return r;
  }
  dir.records.push_back(rec);
  return 0;
}

}  // namespace

bool IsValidLabel(const char* label) {
  return label != nullptr && std::strlen(label) <= kMaxLabelLength;
}

std::int32_t StoreFile(const char* label, FileKind kind, const std::uint8_t* contents,
                       std::uint32_t length) {
  if (!IsValidLabel(label) || (contents == nullptr && length != 0)) return ERR_PARAM;
  Directory dir;
  if (std::int32_t r = OpenForWriting(&dir)) return r;

  const std::optional<std::size_t> old = FindLive(dir, label, kind);
  const std::uint32_t used = dir.fs.dataUsed;
  const std::uint32_t free = used > kDataCapacity ? 0 : kDataCapacity - used;
  const std::uint32_t oldLength = old ? dir.records[*old].dataLength : 0;
  // No room even in what the old version frees: found with the reader open.
  if (length > free + oldLength) return kNotFound;

  const bool roomForBoth =
      dir.records.size() < kMaxFiles && used + length <= kDataEfSize && length <= free;
  if (!old) {
    // A 52nd record or contents past EF 0007 would be refused by the card: spare it the write.
    if (!roomForBoth) return EndAsRefused(ERR_WRITE_STORE_EF);
    return Append(dir, label, kind, contents, length);
  }
  if (roomForBoth) {
    if (std::int32_t r = Append(dir, label, kind, contents, length)) return r;
    if (std::int32_t r = RemoveSlot(dir, *old)) return r;
    return Pack(dir);
  }

  // The old version has to go first. Work out on a copy whether the new one will fit once it
  // is gone and the store is packed; if not, nothing is changed.
  Directory plan = dir;
  plan.records.erase(plan.records.begin() + static_cast<std::ptrdiff_t>(*old));
  bool whole = true;
  Pack(plan, false, &whole);
  if (plan.fs.dataUsed + length > kDataEfSize) return EndAsRefused(ERR_WRITE_STORE_EF);
  if (std::int32_t r = RemoveSlot(dir, *old)) return r;
  if (std::int32_t r = Pack(dir)) return r;
  return Append(dir, label, kind, contents, length);
}

std::int32_t FindFile(const char* label, FileKind kind, std::uint16_t* dataOffset,
                      std::uint32_t* dataLength) {
  Directory dir;
  if (std::int32_t r = ReadDirectory(&dir)) return r;
  const std::optional<std::size_t> found = FindLive(dir, label, kind);
  if (!found) return kNotFound;
  if (dataOffset != nullptr) *dataOffset = dir.records[*found].dataOffset;
  if (dataLength != nullptr) *dataLength = dir.records[*found].dataLength;
  return 0;
}

std::int32_t LoadFile(ExportFrame& f, const char* label, FileKind kind, std::uint8_t* buffer,
                      std::uint32_t* size) {
  if (size == nullptr) return f.Return(ERR_PARAM);
  std::uint16_t offset = 0;
  std::uint32_t length = 0;
  if (std::int32_t r = f.Step(FindFile(label, kind, &offset, &length))) return r;
  if (auto r = AnswerWithoutRoom(buffer, size, length, Capacity::kSigned)) {
    return *r == 0 ? 0 : f.Return(*r);
  }
  *size = length;
  return f.Step(ReadStoreData(offset, buffer, length));
}

std::int32_t RemoveFile(const char* label, FileKind kind) {
  Directory dir;
  if (std::int32_t r = OpenForWriting(&dir)) return r;
  const std::optional<std::size_t> found = FindLive(dir, label, kind);
  if (!found) return kNotFound;
  if (std::int32_t r = RemoveSlot(dir, *found)) return r;
  return Pack(dir);
}

std::int32_t CompactStore() {
  Directory dir;
  if (std::int32_t r = OpenForWriting(&dir)) return r;
  // The FsRecord is written even when nothing moved.
  return WriteHeader(dir, dir.fs.fileCount, dir.fs.dataUsed);
}

std::int32_t ListLabels(FileKind kind, std::uint8_t* list, std::uint32_t* count) {
  if (count == nullptr) return ERR_PARAM;
  Directory dir;
  if (std::int32_t r = ReadDirectory(&dir)) return r;
  std::uint8_t gathered[kLabelListCapacity] = {};
  std::size_t used = 0;
  std::uint32_t listed = 0;
  const std::uint8_t code = KindCode(kind);
  for (std::size_t i = 0; i < dir.records.size(); ++i) {
    const AttributeRecord& rec = dir.records[i];
    if (rec.kindCode != code || !IsLive(dir, i)) continue;
    const std::size_t n = rec.LabelLength();
    if (used + n + 1 > sizeof gathered) break;  // the list ends with the last whole label
    std::memcpy(gathered + used, rec.label, n);
    used += n + 1;  // gathered is zero-filled: the terminator is already there
    ++listed;
  }
  *count = listed;
  if (list != nullptr && used != 0) std::memcpy(list, gathered, used);
  return 0;
}

}  // namespace qv::filestore

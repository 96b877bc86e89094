// The labelled-file store: files named by a label (zero-terminated, at most 31 bytes,
// compared byte for byte) together with a FileKind, kept in EF 0006 and EF 0007 of the store
// DF (see records.h). The same label may exist once per kind.
//
// Every operation runs inside an export frame: the caller has opened the session and
// selected the store DF, and closes the session afterwards. Results: 0; the record
// operations' codes (ERR_SELECT_STORE_EF, ERR_READ_STORE_EF, ERR_WRITE_STORE_EF) when a card
// transfer was refused; kNotFound (-1, reader still open) where stated; ERR_READER_CLOSE
// where the operation has closed the session itself over a failure it found.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorvane.h"
#include "transport/frame.h"

namespace qv::filestore {

inline constexpr std::int32_t kNotFound = -1;  // store empty, or no file of that label and kind
inline constexpr std::uint32_t kDataCapacity = 0x4000;  // what the space check allows
inline constexpr std::size_t kLabelListCapacity = 300;  // the longest list ListLabels builds

// Whether label can name a file: not null and at most 31 bytes before its zero.
bool IsValidLabel(const char* label);

// Stores length bytes under label and kind, replacing a file of the same label and kind.
// The room is checked before anything is removed: contents that cannot fit (beside the
// other files, in the space the old version frees) leave the store untouched and give
// ERR_READER_CLOSE with the session closed. A 52nd file, and a replacement that would reach
// past the end of EF 0007, are refused as the card would refuse them (ERR_WRITE_STORE_EF,
// session closed) before anything is written or removed. Otherwise the old file is removed
// and the contents, then the attribute record, then the FsRecord are written, so a refused
// write leaves the other files as they were.
std::int32_t StoreFile(const char* label, FileKind kind, const std::uint8_t* contents,
                       std::uint32_t length);

// Locates a file: 0 with its data offset and length, kNotFound, or a card code.
std::int32_t FindFile(const char* label, FileKind kind, std::uint16_t* dataOffset,
                      std::uint32_t* dataLength);

// Reads a file, as a step of an export's frame, with the output rule of the exports
// (platform/output_room.h): with no buffer *size becomes the file's length (the size query,
// 0); a capacity *size, read as signed, below the length is refused (*size becomes the
// length, ERR_PARAM, nothing read); otherwise *size becomes the length and the contents are
// read into buffer. A missing file gives ERR_READER_CLOSE (found with the reader open), a
// refused read its own code.
std::int32_t LoadFile(ExportFrame& f, const char* label, FileKind kind, std::uint8_t* buffer,
                      std::uint32_t* size);

// Removes a file, moves the later attribute records down one slot and packs the contents
// (the packing's own failure is not reported). 0, kNotFound or a card code.
std::int32_t RemoveFile(const char* label, FileKind kind);

// Packs the contents of all files back to back from offset 0 in record order.
std::int32_t CompactStore();

// Counts the files of a kind and lists their labels in record order, each followed by a
// zero byte. The list never exceeds kLabelListCapacity bytes: when the labels would need
// more, it ends before the first label that does not fit whole, and *count counts only the
// labels in the list, so a caller can always walk *count labels. With a list buffer the
// list is copied into it (at most kLabelListCapacity bytes).
std::int32_t ListLabels(FileKind kind, std::uint8_t* list, std::uint32_t* count);

}  // namespace qv::filestore

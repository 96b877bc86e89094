#include "dump.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "cardos/crypto.h"

namespace qvcard {
namespace {

using cardos::File;
using cardos::FileType;

// File-store layout of the key-store DF: EF 0006 holds an 8-byte file-system record and
// 40-byte attribute records, EF 0007 the file contents.
constexpr std::uint16_t kStoreDfId = 0x0001;
constexpr std::uint16_t kRecordsEf = 0x0006;
constexpr std::uint16_t kDataEf = 0x0007;
constexpr std::size_t kFsRecordSize = 8;
constexpr std::size_t kAttributeRecordSize = 40;
constexpr std::size_t kLabelSize = 32;
constexpr std::size_t kMaxRecords = 51;  // 8 + 51 x 40 = 2048, the formatted EF 0006

std::string Hex16(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", v & 0xFFFF);
  return buf;
}

std::string HexBytes(std::span<const std::uint8_t> b) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", b[i]);
    s += buf;
  }
  return s;
}

// Bytes up to the first zero, printable ASCII as it stands and anything else as \xNN.
std::string Quoted(std::span<const std::uint8_t> b) {
  std::string s = "\"";
  char buf[8];
  for (std::uint8_t c : b) {
    if (c == 0) break;
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      s.push_back(static_cast<char>(c));
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      s += buf;
    }
  }
  return s + "\"";
}

unsigned Be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<unsigned>((b[at] << 8) | b[at + 1]);
}

bool AllZero(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0; });
}

// The public key file of a size: 6E 80 modulus(128) 65 03 e(3), or 6E 82 01 00 modulus(256)
// 65 03 e(3).
std::string PublicKeyState(const File& f) {
  const auto& d = f.data;
  if (AllZero(d)) return "empty";
  const std::size_t m = cardos::RsaFileModulusBytes(f.type, d.size());
  const std::size_t at = m == cardos::kRsa2048ModulusBytes ? 4 : 2;  // the modulus's offset
  const bool head = m == cardos::kRsa2048ModulusBytes
                        ? d[0] == 0x6E && d[1] == 0x82 && d[2] == 0x01 && d[3] == 0x00
                        : m != 0 && d[0] == 0x6E && d[1] == 0x80;
  if (head && d[at + m] == 0x65 && d[at + m + 1] == 0x03) {
    std::size_t lead = 0;
    while (lead < m && d[at + lead] == 0) ++lead;
    unsigned bits = static_cast<unsigned>((m - lead) * 8);
    if (lead < m) {
      for (std::uint8_t top = d[at + lead]; (top & 0x80) == 0; top <<= 1) --bits;
    }
    return std::to_string(8 * m) + "-bit key: modulus of " + std::to_string(bits) +
           " bits, exponent " + HexBytes(std::span<const std::uint8_t>(d).subspan(at + m + 2, 3));
  }
  return "unrecognised content";
}

std::string PrivateKeyState(const File& f) {
  if (!cardos::KeyFileUsable(f)) {
    const auto written = static_cast<std::uint8_t>(f.keyWrites & cardos::kAllKeyComponents);
    return std::string("written in part, unusable until all five records are written again") +
           (written != 0 ? " (written since: " + cardos::KeyRecordNames(written) + ")" : "");
  }
  if (AllZero(f.data)) return "empty";
  const std::string size =
      std::to_string(8 * cardos::RsaFileModulusBytes(f.type, f.data.size())) + "-bit ";
  if (cardos::RsaPrivateRecordPresent(f.data)) return size + "key present (not shown)";
  return "incomplete " + size + "key";
}

// The PIN's counter reads "8 of 9 tries left"; the other keys' "tries left 15 of 15", so the
// PIN's line stays the one that says it that way.
std::string Tries(unsigned left, unsigned max, bool pin) {
  const std::string count =
      pin ? std::to_string(left) + " of " + std::to_string(max) + " tries left"
          : "tries left " + std::to_string(left) + " of " + std::to_string(max);
  return left == 0 ? "BLOCKED (" + count + ")" : count;
}

void DumpKeys(const File& kf, const std::string& indent, std::ostream& out) {
  if (kf.keys.empty()) out << indent << "no keys\n";
  for (const auto& k : kf.keys) {
    const char* name = cardos::KeyTypeName(k.type);
    out << indent << HexBytes(std::span<const std::uint8_t>(&k.type, 1)) << "  "
        << (name != nullptr ? name : "unknown key") << "  header " << HexBytes(k.header);
    if (k.HasTryCounter())
      out << "  " << Tries(k.triesLeft, k.MaxTries(), k.type == cardos::keytype::kPin);
    out << "\n";
  }
}

void DumpFile(const File& f, bool is_mf, const std::string& indent, std::ostream& out) {
  out << indent << Hex16(f.fid) << "  " << (is_mf ? "MF" : cardos::FileTypeName(f.type));
  if (f.IsDf() && !is_mf) out << " " << Quoted(f.Name());
  out << "  size " << Hex16(f.size) << " (" << f.size << ")";
  std::span<const std::uint8_t> access(f.attributes);
  if (f.IsDf() && !is_mf) access = access.first(std::min<std::size_t>(5, access.size()));
  if (!access.empty()) out << "  access " << HexBytes(access);
  switch (f.type) {
    case FileType::kKeyFile:
      out << "  " << f.KeyBytesUsed() << " bytes used\n";
      DumpKeys(f, indent + "      ", out);
      return;
    case FileType::kRsaPublic:
      out << "  " << PublicKeyState(f);
      break;
    case FileType::kRsaPrivate:
      out << "  " << PrivateKeyState(f);
      break;
    default:
      break;
  }
  out << "\n";
  for (const auto& c : f.children) DumpFile(*c, false, indent + "  ", out);
}

// The file-system record is valid when it counts at most the records EF 0006 holds (51 in
// the formatted layout), its next-record offset follows the last record, and the data in use
// fit EF 0007. What is wrong goes on one line before the details.
std::string FsRecordFaults(unsigned count, unsigned next, unsigned used, std::size_t fits,
                           std::size_t capacity, bool have_data) {
  std::string faults;
  auto add = [&](const std::string& f) { faults += (faults.empty() ? "" : "; ") + f; };
  if (count > fits) add("file count " + std::to_string(count) + " above " + std::to_string(fits));
  if (next != kFsRecordSize + kAttributeRecordSize * count) {
    add("next record offset " + Hex16(next) + " is not 8 + 40 x " + std::to_string(count));
  }
  if (!have_data) add("no data store");
  if (used > capacity) {
    add("data used " + std::to_string(used) + " beyond the " + std::to_string(capacity) +
        "-byte data store");
  }
  return faults;
}

void DumpFileStore(const File& df, std::ostream& out) {
  const File* rec = df.Child(kRecordsEf);
  const File* data = df.Child(kDataEf);
  if (rec == nullptr || rec->type != FileType::kTransparent) return;
  out << "\nfile store (DF " << Hex16(df.fid) << ", EF " << Hex16(kRecordsEf) << " and "
      << Hex16(kDataEf) << ")\n";
  if (rec->size < kFsRecordSize) {
    out << "  ! file-system record not valid: EF " << Hex16(kRecordsEf) << " is only " << rec->size
        << " bytes\n";
    return;
  }
  const std::span<const std::uint8_t> r(rec->data);
  const unsigned count = Be16(r, 0), next = Be16(r, 2), used = Be16(r, 4), reserved = Be16(r, 6);
  const bool have_data = data != nullptr && data->IsEf();
  const std::size_t capacity = have_data ? data->size : 0;
  const std::size_t fits =
      std::min(kMaxRecords, (rec->size - kFsRecordSize) / kAttributeRecordSize);
  out << "  files " << count << ", next record at " << Hex16(next) << ", data used " << used
      << " of " << capacity << " bytes, reserved " << Hex16(reserved) << "\n";
  if (const std::string faults = FsRecordFaults(count, next, used, fits, capacity, have_data);
      !faults.empty()) {
    out << "  ! file-system record not valid: " << faults << "\n";
  }
  if (next != kFsRecordSize + kAttributeRecordSize * count) {
    out << "  ! next record offset should be "
        << Hex16(static_cast<unsigned>(kFsRecordSize + kAttributeRecordSize * count)) << "\n";
  }
  if (count > fits) out << "  ! EF " << Hex16(kRecordsEf) << " holds only " << fits << " records\n";
  if (!have_data) out << "  ! no data store EF " << Hex16(kDataEf) << "\n";
  if (used > capacity) out << "  ! data used is beyond the data store\n";
  for (std::size_t i = 0; i < std::min<std::size_t>(count, fits); ++i) {
    const auto a = r.subspan(kFsRecordSize + kAttributeRecordSize * i, kAttributeRecordSize);
    const unsigned offset = Be16(a, 32), length = Be16(a, 34);
    out << "  #" << i << " at "
        << Hex16(static_cast<unsigned>(kFsRecordSize + kAttributeRecordSize * i)) << "  label "
        << Quoted(a.first(kLabelSize)) << "  kind code " << int{a[36]} << "  data " << Hex16(offset)
        << " length " << length;
    if (offset + length > used) out << "  ! beyond the data in use";
    if (a[36] < 1 || a[36] > 4) out << "  ! unknown kind code";
    out << "\n";
  }
}

}  // namespace

std::string SerialText(const cardos::CardSerial& serial) {
  std::string s;
  char buf[4];
  for (std::uint8_t b : serial) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    s += buf;
  }
  return s;
}

void DumpCard(const cardos::CardState& card, std::uint16_t version, std::ostream& out) {
  out << "card image version " << version << "\n";
  out << "SSF33 cipher: "
      << (card.hasSsf33 ? std::string("supported (") + cardos::Ssf33CipherName() + " stand-in)"
                        : std::string("not supported"))
      << "\n";
  const File* mf = card.mf.get();
  const File* mkf = mf != nullptr ? mf->KeyFile() : nullptr;
  const bool master = mkf != nullptr && mkf->FindKey(cardos::keytype::kMaster) != nullptr;
  const cardos::Key* master_key = mkf != nullptr ? mkf->FindKey(cardos::keytype::kMaster) : nullptr;
  out << "external authentication: "
      << (master ? "MF master key, " + Tries(master_key->triesLeft, master_key->MaxTries(), false)
                 : std::string("transport key (no MF master key installed)"))
      << "\n";
  out << "transport key: " << Tries(card.transportTriesLeft, cardos::kKeyTryLimit, false) << "\n";
  if (mf == nullptr) {
    out << "\nno file system (blank card)\n";
    return;
  }
  out << "\nfiles\n";
  DumpFile(*mf, true, "  ", out);
  if (const File* store = mf->Child(kStoreDfId); store != nullptr && store->IsDf()) {
    DumpFileStore(*store, out);
  }
}

}  // namespace qvcard

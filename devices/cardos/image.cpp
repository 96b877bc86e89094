// The card image: serialising the card state and checking an image before it is used.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "cardos.h"
#include "image.h"

namespace cardos {
namespace {

constexpr std::uint8_t kMagic[8] = {'Q', 'V', 'C', 'A', 'R', 'D', 'O', 'S'};
constexpr std::size_t kHeaderSize = sizeof kMagic + 2 + 4;
constexpr std::size_t kHashSize = 32;
constexpr std::uint8_t kFlagSsf33 = 0x01;
constexpr std::uint8_t kFlagMf = 0x02;

// SHA-256 fetched once: the implicit fetch behind EVP_sha256() costs a provider lookup on
// every digest, and the image is hashed on every read and write.
const EVP_MD* Sha256Md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

bool Sha256(std::span<const std::uint8_t> in, std::uint8_t out[kHashSize]) {
  unsigned int n = 0;
  return EVP_Digest(in.data(), in.size(), out, &n, Sha256Md(), nullptr) == 1 && n == kHashSize;
}

// The serialised size of a file and everything below it, so an image is written into one
// buffer of its final size.
std::size_t SerializedSize(const File& f) {
  std::size_t n = 2 + 1 + 2 + 1 + f.attributes.size();
  switch (f.type) {
    case FileType::kDf:
      n += 2;
      for (const auto& c : f.children) n += SerializedSize(*c);
      break;
    case FileType::kKeyFile:
      n += 1;
      for (const auto& k : f.keys) n += 1 + kKeyHeaderSize + 1 + 1 + k.value.size();
      break;
    case FileType::kRsaPrivate:
      n += f.data.size() + 1;  // the write state follows the content
      break;
    default:
      n += f.data.size();
      break;
  }
  return n;
}

// Writes into a buffer sized beforehand (SerializedSize).
class Writer {
 public:
  explicit Writer(std::uint8_t* out) : out_(out) {}
  void U8(std::uint8_t v) { *out_++ = v; }
  void U16(std::uint16_t v) {
    U8(static_cast<std::uint8_t>(v >> 8));
    U8(static_cast<std::uint8_t>(v));
  }
  void U32(std::uint32_t v) {
    U16(static_cast<std::uint16_t>(v >> 16));
    U16(static_cast<std::uint16_t>(v));
  }
  void Raw(std::span<const std::uint8_t> b) {
    if (!b.empty()) std::memcpy(out_, b.data(), b.size());
    out_ += b.size();
  }
  [[nodiscard]] const std::uint8_t* At() const { return out_; }

 private:
  std::uint8_t* out_;
};

void SerializeFile(Writer& w, const File& f) {
  w.U16(f.fid);
  w.U8(static_cast<std::uint8_t>(f.type));
  w.U16(f.size);
  w.U8(static_cast<std::uint8_t>(f.attributes.size()));
  w.Raw(f.attributes);
  switch (f.type) {
    case FileType::kDf:
      w.U16(static_cast<std::uint16_t>(f.children.size()));
      for (const auto& c : f.children) SerializeFile(w, *c);
      break;
    case FileType::kKeyFile:
      w.U8(static_cast<std::uint8_t>(f.keys.size()));
      for (const auto& k : f.keys) {
        w.U8(k.type);
        w.Raw(k.header);
        w.U8(k.triesLeft);
        w.U8(static_cast<std::uint8_t>(k.value.size()));
        w.Raw(k.value);
      }
      break;
    case FileType::kRsaPrivate:
      w.Raw(f.data);
      w.U8(f.keyWrites);
      break;
    default:
      w.Raw(f.data);
      break;
  }
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  bool U8(std::uint8_t* v) {
    if (pos_ >= in_.size()) return false;
    *v = in_[pos_++];
    return true;
  }
  bool U16(std::uint16_t* v) {
    std::uint8_t hi = 0, lo = 0;
    if (!U8(&hi) || !U8(&lo)) return false;
    *v = static_cast<std::uint16_t>((hi << 8) | lo);
    return true;
  }
  template <class Out>
  bool Raw(std::size_t n, Out* out) {
    if (in_.size() - pos_ < n) return false;
    out->resize(n);
    if (n != 0) std::memcpy(out->data(), in_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  [[nodiscard]] bool AtEnd() const { return pos_ == in_.size(); }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

struct ParseContext {
  std::size_t files = 0;
  std::uint16_t version = kImageVersion;
  std::string why;
};

std::unique_ptr<File> Bad(ParseContext* ctx, const char* why) {
  if (ctx->why.empty()) ctx->why = why;
  return nullptr;
}

std::unique_ptr<File> ParseFile(Reader& r, int depth, ParseContext* ctx) {
  if (++ctx->files > kMaxFiles) return Bad(ctx, "too many files");
  auto f = std::make_unique<File>();
  std::uint8_t type = 0, nattr = 0;
  if (!r.U16(&f->fid) || !r.U8(&type) || !r.U16(&f->size) || !r.U8(&nattr)) {
    return Bad(ctx, "file header cut short");
  }
  if (nattr > kMaxAttributes || !r.Raw(nattr, &f->attributes)) {
    return Bad(ctx, "file attributes malformed");
  }
  f->type = static_cast<FileType>(type);
  switch (f->type) {
    case FileType::kDf: {
      if (depth > kMaxDepth) return Bad(ctx, "directories nested too deep");
      std::uint16_t n = 0;
      if (!r.U16(&n)) return Bad(ctx, "directory cut short");
      std::set<std::uint16_t> ids;
      bool key_file = false;
      for (std::uint16_t i = 0; i < n; ++i) {
        auto c = ParseFile(r, depth + 1, ctx);
        if (c == nullptr) return nullptr;
        if (c->fid == kMfFid || !ids.insert(c->fid).second) {
          return Bad(ctx, "duplicate file identifier");
        }
        if (c->type == FileType::kKeyFile) {
          if (key_file) return Bad(ctx, "two key files in one directory");
          key_file = true;
        }
        f->children.push_back(std::move(c));
      }
      break;
    }
    case FileType::kKeyFile: {
      std::uint8_t n = 0;
      if (!r.U8(&n)) return Bad(ctx, "key file cut short");
      std::set<std::uint8_t> types;
      for (std::uint8_t i = 0; i < n; ++i) {
        Key k;
        std::uint8_t len = 0;
        Bytes header;
        if (!r.U8(&k.type) || !r.Raw(kKeyHeaderSize, &header) || !r.U8(&k.triesLeft) ||
            !r.U8(&len) || !r.Raw(len, &k.value)) {
          return Bad(ctx, "key record cut short");
        }
        std::copy(header.begin(), header.end(), k.header.begin());
        if (KeyValueLength(k.type) != len || !types.insert(k.type).second) {
          return Bad(ctx, "key record malformed");
        }
        if (k.type == keytype::kPin && (k.MaxTries() == 0 || k.triesLeft > k.MaxTries())) {
          return Bad(ctx, "PIN try counter out of range");
        }
        if (k.type != keytype::kPin) {
          if (ctx->version < 2) {
            // Version 1 kept no counter for these keys: they start with all their tries.
            k.triesLeft = k.MaxTries();
          } else if (k.triesLeft > k.MaxTries()) {
            return Bad(ctx, "key try counter out of range");
          }
        }
        f->keys.push_back(std::move(k));
      }
      if (f->KeyBytesUsed() > f->size) return Bad(ctx, "key file over its size");
      break;
    }
    case FileType::kRsaPublic:
    case FileType::kRsaPrivate:
    case FileType::kTransparent:
      if (f->type != FileType::kTransparent && RsaFileModulusBytes(f->type, f->size) == 0) {
        return Bad(ctx, "RSA key file of a size no key has");
      }
      if (f->size == 0 || !r.Raw(f->size, &f->data)) {
        return Bad(ctx, "file content cut short");
      }
      if (f->type == FileType::kRsaPrivate && ctx->version >= 3) {
        // No write pending (0), or pending with some but not all components written since.
        if (!r.U8(&f->keyWrites)) return Bad(ctx, "file content cut short");
        const std::uint8_t written = f->keyWrites & static_cast<std::uint8_t>(~kKeyWritePending);
        if (f->keyWrites != 0 &&
            ((f->keyWrites & kKeyWritePending) == 0 || (written & ~kAllKeyComponents) != 0 ||
             written == kAllKeyComponents)) {
          return Bad(ctx, "private key write state malformed");
        }
      }
      break;
    default:
      return Bad(ctx, "unknown file type");
  }
  return f;
}

// The serial of an image written before cards had one: the first eight bytes of SHA-256 over a
// label and the whole image. The image does not change until the card's first change, which
// writes it as the current version with this serial, so the card shows one serial throughout.
bool DerivedSerial(std::span<const std::uint8_t> image, CardSerial* out) {
  static constexpr char kLabel[] = "quorvane card serial";
  Bytes in(kLabel, kLabel + sizeof kLabel - 1);
  in.insert(in.end(), image.begin(), image.end());
  std::uint8_t hash[kHashSize];
  if (!Sha256(in, hash)) return false;
  std::copy_n(hash, out->size(), out->begin());
  return true;
}

// The try-counter area's copies: magic, sequence, flags, count, the counters, the hash.
constexpr std::uint8_t kCounterMagic[4] = {'Q', 'V', 'T', 'C'};
constexpr std::size_t kCounterHead = sizeof kCounterMagic + 8 + 1 + 2;
constexpr std::uint8_t kCounterUnflushed = 0x01;

// Visits every key with a try counter below f (a File or a const File) in image order.
template <class F, class Visit>
void ForEachCounter(F& f, Visit&& visit) {
  if (f.type == FileType::kKeyFile) {
    for (auto& k : f.keys) {
      if (k.HasTryCounter()) visit(k);
    }
  }
  for (auto& c : f.children) ForEachCounter(*c, visit);
}

// Whether counters (in TryCounters' order) are as many as the card has, each within its key's
// limit as the image's own must be.
bool CountersFit(const CardState& card, std::span<const std::uint8_t> counters) {
  std::size_t n = 1;
  bool fits = !counters.empty() && counters[0] <= kKeyTryLimit;
  if (card.mf != nullptr) {
    ForEachCounter(*card.mf, [&](const Key& k) {
      fits = fits && n < counters.size() && counters[n] <= k.MaxTries();
      ++n;
    });
  }
  return fits && n == counters.size();
}

// The hash binding a copy (its bytes before the hash) to the image it was written for.
bool CounterCopyHash(const CounterArea& area, std::span<const std::uint8_t> head,
                     std::uint8_t out[kHashSize]) {
  Bytes in(area.imageHash.begin(), area.imageHash.end());
  in.insert(in.end(), head.begin(), head.end());
  return Sha256(in, out);
}

// Reads the area after an image (rest: the file's bytes after the image's checksum) into
// *area, whose image fields are set. A copy that fails its hash is not valid (a write torn
// by a crash); one whose hash is right but whose content does not fit the image is corrupt.
// The area holds at most two copies; one that is not one or two whole copies long must be the
// start of one (what a crash while the file grew can leave), not any other bytes.
bool ParseCounterArea(std::span<const std::uint8_t> rest, const CardState& card, CounterArea* area,
                      std::string* why) {
  area->size = rest.size();
  if (rest.empty()) return true;
  const std::size_t size = area->CopySize();
  const std::size_t head = std::min(rest.size(), sizeof kCounterMagic);
  if (rest.size() > 2 * size || (rest.size() != size && rest.size() != 2 * size &&
                                 std::memcmp(rest.data(), kCounterMagic, head) != 0)) {
    *why = "unexpected data after its end";
    return false;
  }
  for (std::size_t i = 0; i < 2 && rest.size() >= (i + 1) * size; ++i) {
    const auto copy = rest.subspan(i * size, size);
    std::uint8_t hash[kHashSize];
    if (std::memcmp(copy.data(), kCounterMagic, sizeof kCounterMagic) != 0 ||
        !CounterCopyHash(*area, copy.first(size - kHashSize), hash) ||
        std::memcmp(hash, copy.data() + size - kHashSize, kHashSize) != 0) {
      continue;
    }
    CounterCopy c;
    for (std::size_t b = 0; b < 8; ++b) c.sequence = (c.sequence << 8) | copy[4 + b];
    const std::uint8_t flags = copy[12];
    const std::size_t count = (std::size_t{copy[13]} << 8) | copy[14];
    if ((flags & ~kCounterUnflushed) != 0 || count != area->imageCounters.size()) {
      *why = "bad try counter record";
      return false;
    }
    c.unflushed = (flags & kCounterUnflushed) != 0;
    const auto values = copy.subspan(kCounterHead, count);
    c.counters.assign(values.begin(), values.end());
    if (!CountersFit(card, c.counters)) {
      *why = "bad try counter record";
      return false;
    }
    area->copies[i] = std::move(c);
  }
  return true;
}

// Whether a key file below f has the size of a 2048-bit key, which only version 4 can hold.
bool Holds2048BitKeyFile(const File& f) {
  if (RsaFileModulusBytes(f.type, f.size) == kRsa2048ModulusBytes) return true;
  return std::any_of(f.children.begin(), f.children.end(),
                     [](const auto& c) { return Holds2048BitKeyFile(*c); });
}

// Versions that can have a try-counter area after them: those this build writes.
bool WrittenVersion(std::uint16_t version) {
  return version == kImageVersion1024 || version == kImageVersion;
}

}  // namespace

Bytes TryCounters(const CardState& card) {
  Bytes out;
  out.push_back(card.transportTriesLeft);
  if (card.mf != nullptr)
    ForEachCounter(*card.mf, [&](const Key& k) { out.push_back(k.triesLeft); });
  return out;
}

bool SetTryCounters(CardState& card, std::span<const std::uint8_t> counters) {
  if (!CountersFit(card, counters)) return false;
  std::size_t n = 1;
  card.transportTriesLeft = counters[0];
  n = 1;
  if (card.mf != nullptr) ForEachCounter(*card.mf, [&](Key& k) { k.triesLeft = counters[n++]; });
  return true;
}

std::size_t CounterArea::CopySize() const {
  return kCounterHead + imageCounters.size() + kHashSize;
}

int CounterArea::Live() const {
  if (copies[0] && copies[1]) return copies[1]->sequence > copies[0]->sequence ? 1 : 0;
  if (copies[0]) return 0;
  if (copies[1]) return 1;
  return -1;
}

Bytes SerializeCounterCopy(const CounterArea& area, const CounterCopy& copy) {
  Bytes out(area.CopySize());
  Writer w(out.data());
  w.Raw(kCounterMagic);
  w.U32(static_cast<std::uint32_t>(copy.sequence >> 32));
  w.U32(static_cast<std::uint32_t>(copy.sequence));
  w.U8(copy.unflushed ? kCounterUnflushed : 0);
  w.U16(static_cast<std::uint16_t>(copy.counters.size()));
  w.Raw(copy.counters);
  if (copy.counters.size() != area.imageCounters.size() ||
      !CounterCopyHash(area, std::span<const std::uint8_t>(out).first(out.size() - kHashSize),
                       out.data() + out.size() - kHashSize)) {
    return {};
  }
  return out;
}

CounterArea NoCounterArea(const CardState& card, std::span<const std::uint8_t> image) {
  CounterArea area;
  area.imageSize = image.size();
  if (image.size() >= kHashSize) {
    std::copy_n(image.end() - kHashSize, kHashSize, area.imageHash.begin());
  }
  area.imageCounters = TryCounters(card);
  return area;
}

bool MakeCardSerial(CardSerial* out) {
  return out != nullptr && RAND_bytes(out->data(), static_cast<int>(out->size())) == 1;
}

Bytes SerializeImage(const CardState& card) {
  const std::size_t payload_size = 1 + card.transportKey.size() + 1 + card.serial.size() +
                                   (card.mf != nullptr ? SerializedSize(*card.mf) : 0);
  Bytes image(kHeaderSize + payload_size + kHashSize);
  Writer w(image.data());
  w.Raw(kMagic);
  w.U16(card.mf != nullptr && Holds2048BitKeyFile(*card.mf) ? kImageVersion : kImageVersion1024);
  w.U32(static_cast<std::uint32_t>(payload_size));
  w.U8(static_cast<std::uint8_t>((card.hasSsf33 ? kFlagSsf33 : 0) |
                                 (card.mf != nullptr ? kFlagMf : 0)));
  w.Raw(card.transportKey);
  w.U8(card.transportTriesLeft);
  w.Raw(card.serial);
  if (card.mf != nullptr) SerializeFile(w, *card.mf);
  if (w.At() != image.data() + kHeaderSize + payload_size) return {};
  if (!Sha256(std::span<const std::uint8_t>(image).first(kHeaderSize + payload_size),
              image.data() + kHeaderSize + payload_size)) {
    return {};
  }
  return image;
}

bool IsCurrentImage(std::span<const std::uint8_t> image) {
  return image.size() >= kHeaderSize && std::memcmp(image.data(), kMagic, sizeof kMagic) == 0 &&
         WrittenVersion(static_cast<std::uint16_t>((image[8] << 8) | image[9]));
}

bool ParseImage(std::span<const std::uint8_t> image, CardState* out, std::string* error,
                std::uint16_t* version_out, CounterArea* area_out) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  if (image.size() < sizeof kMagic || std::memcmp(image.data(), kMagic, sizeof kMagic) != 0) {
    return fail(image.empty() ? "not a card image (the file is empty)"
                              : "not a card image (unknown magic)");
  }
  if (image.size() < kHeaderSize + kHashSize) return fail("truncated card image");
  const auto version = static_cast<std::uint16_t>((image[8] << 8) | image[9]);
  if (version < kOldestImageVersion || version > kImageVersion) {
    return fail("unsupported card image version " + std::to_string(version) +
                " (this build reads versions " + std::to_string(kOldestImageVersion) + " to " +
                std::to_string(kImageVersion) + ")");
  }
  const std::uint32_t length = (std::uint32_t{image[10]} << 24) | (std::uint32_t{image[11]} << 16) |
                               (std::uint32_t{image[12]} << 8) | std::uint32_t{image[13]};
  if (length > image.size() - kHeaderSize - kHashSize) return fail("truncated card image");
  // Only an image of a version this build writes can have a try-counter area after it.
  const std::size_t image_size = kHeaderSize + length + kHashSize;
  if (image_size != image.size() && !WrittenVersion(version)) {
    return fail("corrupt card image (unexpected data after its end)");
  }
  std::uint8_t hash[kHashSize];
  if (!Sha256(image.first(kHeaderSize + length), hash)) return fail("cannot check the image");
  if (std::memcmp(hash, image.data() + kHeaderSize + length, kHashSize) != 0) {
    return fail("corrupt card image (checksum mismatch)");
  }

  Reader r(image.subspan(kHeaderSize, length));
  CardState card;
  std::uint8_t flags = 0;
  Bytes tk;
  if (!r.U8(&flags) || (flags & ~(kFlagSsf33 | kFlagMf)) != 0 ||
      !r.Raw(card.transportKey.size(), &tk)) {
    return fail("corrupt card image (bad card header)");
  }
  std::copy(tk.begin(), tk.end(), card.transportKey.begin());
  card.hasSsf33 = (flags & kFlagSsf33) != 0;
  card.transportTriesLeft = kKeyTryLimit;
  if (version >= 2 && (!r.U8(&card.transportTriesLeft) || card.transportTriesLeft > kKeyTryLimit)) {
    return fail("corrupt card image (bad transport key try counter)");
  }
  if (version >= 3) {
    Bytes serial;
    if (!r.Raw(card.serial.size(), &serial)) return fail("corrupt card image (bad card header)");
    std::copy(serial.begin(), serial.end(), card.serial.begin());
  } else if (!DerivedSerial(image, &card.serial)) {
    return fail("cannot check the image");
  }
  if ((flags & kFlagMf) != 0) {
    ParseContext ctx;
    ctx.version = version;
    card.mf = ParseFile(r, 0, &ctx);
    if (card.mf == nullptr) return fail("corrupt card image (" + ctx.why + ")");
    if (card.mf->fid != kMfFid || !card.mf->IsDf()) {
      return fail("corrupt card image (the root is not the MF)");
    }
  }
  if (!r.AtEnd()) return fail("corrupt card image (unexpected data in the payload)");
  CounterArea area;
  area.imageSize = image_size;
  std::copy_n(image.data() + kHeaderSize + length, kHashSize, area.imageHash.begin());
  area.imageCounters = TryCounters(card);
  std::string why;
  if (!ParseCounterArea(image.subspan(image_size), card, &area, &why)) {
    return fail("corrupt card image (" + why + ")");
  }
  if (const int live = area.Live();
      live >= 0 && !SetTryCounters(card, area.copies[live]->counters)) {
    return fail("corrupt card image (bad try counter record)");
  }
  *out = std::move(card);
  if (version_out != nullptr) *version_out = version;
  if (area_out != nullptr) *area_out = std::move(area);
  return true;
}

bool ReadCardSerial(const std::string& image_path, std::array<std::uint8_t, 8>* serial,
                    std::string* error) {
  if (serial == nullptr) {
    if (error != nullptr) *error = "no place for the serial";
    return false;
  }
  try {
    Bytes image;
    if (!ReadImageFile(image_path, &image, nullptr, error)) return false;
    // The serial depends on the image's bytes alone: bytes that are those of the card last
    // closed in this process (compared in full) were checked when that card read or wrote them.
    if (SerialOfClosedCard(image, serial)) return true;
    CardState card;
    if (!ParseImage(image, &card, error)) return false;
    *serial = card.serial;
    return true;
  } catch (const std::exception& e) {
    if (error != nullptr) *error = std::string("cannot read the card image: ") + e.what();
    return false;
  }
}

}  // namespace cardos

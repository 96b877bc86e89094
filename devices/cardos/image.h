// The emulated card's persistent state (file tree, keys, PIN counter), its image file and the
// operations that build the tree. The command interpreter (card.cpp) and the card
// administration tool share these, so a card built directly by the tool is the same card the
// command sequence would have built.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cardos {

// Overwrites n bytes at p in a way the compiler keeps.
void Wipe(void* p, std::size_t n) noexcept;

// An allocator that wipes every buffer before giving it back: key values, file contents and
// serialised images live in it.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    Wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};
using Bytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Status words the card answers.
namespace sw {
inline constexpr std::uint16_t kOk = 0x9000;
inline constexpr std::uint16_t kAuthFailed = 0x6300;     // external auth or unlock key wrong
inline constexpr std::uint16_t kTriesLeftBase = 0x63C0;  // 63Cx: PIN wrong, x tries left
inline constexpr std::uint16_t kMoreData = 0x6100;       // 61xx: xx more bytes for GET RESPONSE
inline constexpr std::uint16_t kMemoryFailure = 0x6581;  // the image could not be written
inline constexpr std::uint16_t kWrongLength = 0x6700;
inline constexpr std::uint16_t kIncompatibleFile = 0x6981;  // command does not fit the file type
inline constexpr std::uint16_t kSecurityStatus = 0x6982;    // authentication or PIN missing
inline constexpr std::uint16_t kBlocked = 0x6983;           // PIN blocked
inline constexpr std::uint16_t kConditions = 0x6985;        // no challenge, no cipher key loaded
inline constexpr std::uint16_t kNoCurrentEf = 0x6986;
inline constexpr std::uint16_t kWrongData = 0x6A80;
inline constexpr std::uint16_t kNotFound = 0x6A82;
inline constexpr std::uint16_t kNoSpace = 0x6A84;
inline constexpr std::uint16_t kWrongP1P2 = 0x6A86;
// No PIN or key there; and for a private-key operation every key that cannot be used (none,
// incomplete, written in part, or failing its checks), all answered alike.
inline constexpr std::uint16_t kNoReferenceData = 0x6A88;
inline constexpr std::uint16_t kExists = 0x6A89;
inline constexpr std::uint16_t kWrongOffset = 0x6B00;
inline constexpr std::uint16_t kWrongLe = 0x6C00;  // 6Cxx: ask again with Le xx
inline constexpr std::uint16_t kUnknownIns = 0x6D00;
inline constexpr std::uint16_t kUnknownCla = 0x6E00;
inline constexpr std::uint16_t kInternal = 0x6F00;
}  // namespace sw

// File type bytes, as CREATE FILE sends them.
enum class FileType : std::uint8_t {
  kDf = 0x38,  // the MF and every DF
  kKeyFile = 0x3F,
  kRsaPublic = 0x3E,
  kRsaPrivate = 0x3D,
  kTransparent = 0x28,
};
const char* FileTypeName(FileType t);

inline constexpr std::uint16_t kMfFid = 0x3F00;
inline constexpr std::size_t kDfNameSize = 16;
inline constexpr std::size_t kMaxAttributes = 32;  // further header bytes kept per file
inline constexpr int kMaxDepth = 8;                // DF nesting below the MF
inline constexpr std::size_t kMaxFiles = 512;      // files on one card

// Key type bytes of WRITE KEY.
namespace keytype {
inline constexpr std::uint8_t kSsf33 = 0x33;
inline constexpr std::uint8_t kMaintenance = 0x36;
inline constexpr std::uint8_t kPinUnlock = 0x37;
inline constexpr std::uint8_t kPinReload = 0x38;
inline constexpr std::uint8_t kMaster = 0x39;
inline constexpr std::uint8_t kPin = 0x3A;
inline constexpr std::uint8_t kUnlock = 0x3B;  // presented by PIN reload
}  // namespace keytype
const char* KeyTypeName(std::uint8_t type);     // nullptr for a type the card does not know
std::size_t KeyValueLength(std::uint8_t type);  // 0 for a type the card does not know

inline constexpr std::size_t kKeyHeaderSize = 4;  // the bytes after the type in WRITE KEY

// Tries of the keys presented to the card other than the PIN: the master key (external
// authentication against the MF master key), the transport key, and the unlock key of PIN
// reload. Each wrong value costs one; at zero the key is blocked for good.
inline constexpr std::uint8_t kKeyTryLimit = 15;

// Whether a key of this type is presented to the card and so has a try counter.
bool KeyHasTryCounter(std::uint8_t type);

struct Key {
  std::uint8_t type = 0;
  std::array<std::uint8_t, kKeyHeaderSize> header{};  // sent unchanged after the type
  Bytes value;
  std::uint8_t triesLeft = 0;  // keys with a try counter only (PIN, master key, unlock key)

  // The PIN's try limit is the high nibble of its header's last byte (0x99: nine tries); the
  // master and unlock keys have kKeyTryLimit; other keys have no counter (0).
  [[nodiscard]] std::uint8_t MaxTries() const;
  [[nodiscard]] bool HasTryCounter() const { return KeyHasTryCounter(type); }
  [[nodiscard]] bool Blocked() const { return HasTryCounter() && triesLeft == 0; }
  // Room the key takes in its key file: type, header and value.
  [[nodiscard]] std::size_t StoredSize() const { return 1 + kKeyHeaderSize + value.size(); }
};

// RSA key files hold a 1024-bit or a 2048-bit key, and a file's size follows the key it holds
// (UPDATE BINARY at offset 0 with a size's first header sets it, see ResizeRsaKeyFile): a private
// key file is five tagged records (q, dQ, p, dP, qInv: tag, length, a value of half the
// modulus), a public key file 6E, the modulus's length, the modulus, 65 03 and the exponent.
inline constexpr std::size_t kRsa1024ModulusBytes = 128;
inline constexpr std::size_t kRsa2048ModulusBytes = 256;
inline constexpr std::size_t kRsaRecords = 5;
constexpr std::size_t RsaPrivateFileSize(std::size_t modulus_bytes) {
  return kRsaRecords * (2 + modulus_bytes / 2);  // 330 or 650
}
constexpr std::size_t RsaPublicFileSize(std::size_t modulus_bytes) {
  return (modulus_bytes > 255 ? 4 : 2) + modulus_bytes + 5;  // 135 or 265
}
// The modulus length of the key an RSA key file of this type and size holds: 128 or 256, and 0
// for any other file or size (the card has no such file).
std::size_t RsaFileModulusBytes(FileType type, std::size_t size);

// A private key file's write state (see NoteKeyFileWrite in crypto.h): 0 while no write is
// pending; otherwise kKeyWritePending with, in bits 0 to 4, the component records (q, dQ, p,
// dP, qInv) written whole since the file was first written in part.
inline constexpr std::uint8_t kKeyWritePending = 0x80;
inline constexpr std::uint8_t kAllKeyComponents = 0x1F;

struct File {
  std::uint16_t fid = 0;
  FileType type = FileType::kTransparent;
  std::uint16_t size = 0;                       // declared size
  std::vector<std::uint8_t> attributes;         // the CREATE FILE bytes after the size, unchanged
  Bytes data;                                   // EF content, always `size` bytes
  std::vector<Key> keys;                        // key file only, in the order written
  std::vector<std::unique_ptr<File>> children;  // DF only, in the order created
  std::uint8_t keyWrites = 0;                   // RSA private key file only: its write state

  [[nodiscard]] bool IsDf() const { return type == FileType::kDf; }
  [[nodiscard]] bool IsEf() const { return !IsDf() && type != FileType::kKeyFile; }
  File* Child(std::uint16_t id) const;
  File* KeyFile() const;  // the DF's key file, or nullptr
  Key* FindKey(std::uint8_t key_type);
  const Key* FindKey(std::uint8_t key_type) const;
  [[nodiscard]] std::size_t KeyBytesUsed() const;
  // A DF's 16-byte name field: the CREATE FILE bytes after the five access bytes.
  [[nodiscard]] std::array<std::uint8_t, kDfNameSize> Name() const;
};

// The card's own identity: eight bytes made when its image is created, shown in its answer to
// reset and by GET DATA.
using CardSerial = std::array<std::uint8_t, 8>;
// A new random serial; false when no random bytes could be had.
bool MakeCardSerial(CardSerial* out);

struct CardState {
  bool hasSsf33 = true;
  CardSerial serial{};
  std::array<std::uint8_t, 16> transportKey{};
  std::uint8_t transportTriesLeft = kKeyTryLimit;  // wrong cryptograms under the transport key
  std::unique_ptr<File> mf;  // none on a blank card until CREATE FILE of the MF

  CardState() = default;
  CardState(const CardState&) = delete;
  CardState& operator=(const CardState&) = delete;
  CardState(CardState&&) = default;
  CardState& operator=(CardState&&) = default;
  ~CardState();
};

std::size_t CountFiles(const File& f);

// Tree building, shared by CREATE FILE / WRITE KEY and the administration tool. Neither checks
// the security state (the caller does); both return a status word and change nothing unless
// they answer 9000.
//
// CreateCardFile: data is the CREATE FILE data (type byte, size high, size low, further bytes).
// fid 3F00 with type 38 creates the MF (only when there is none); anything else is created as
// a child of parent_df.
std::uint16_t CreateCardFile(CardState& card, File* parent_df, std::uint16_t fid,
                             std::span<const std::uint8_t> data);
// InstallKey: data is the WRITE KEY data (type, four header bytes, value). A key of the same
// type is replaced.
std::uint16_t InstallKey(const CardState& card, File& key_file, std::span<const std::uint8_t> data);

// The image file. Layout (all numbers big-endian):
//   magic "QVCARDOS" (8) | version (2) | payload length (4) | payload | SHA-256 of all before (32)
// Version 2 added the transport key's try counter to the payload header and counters for the
// master and unlock keys; a version 1 image is read with those counters full. Version 3 added
// the card's serial after the transport key's counter and a write-state byte after the content
// of every RSA private key file. A version 1 or 2 image has no serial: it is read with one
// derived from the image's bytes (SHA-256 of a label and the whole file), so every read of that
// image shows the same serial until the card's first change writes it, with that serial, as
// version 3. Its private key files are read with no write pending.
//
// An image of the current version may be followed by its try-counter area (CounterArea): two
// copies of the card's try counters, written in place, the newer valid one overriding the
// counters the image holds. SerializeImage writes none; ParseImage applies it.
//
// Version 4 is version 3 with RSA key files of the 2048-bit sizes. A card that holds none is
// still written as version 3, byte for byte as before, so a build that reads up to version 3
// still reads it; one holding such a file is written as version 4.
inline constexpr std::uint16_t kImageVersion = 4;
inline constexpr std::uint16_t kImageVersion1024 = 3;  // written when no key file is 2048-bit
inline constexpr std::uint16_t kOldestImageVersion = 1;
Bytes SerializeImage(const CardState& card);
// Whether image starts as an image of a version this build writes does (magic and version 3 or
// 4), as every image SerializeImage makes does.
bool IsCurrentImage(std::span<const std::uint8_t> image);

// The card's try counters in the order the image lists them: the transport key's, then those
// of every key with a counter, key file by key file in the order of the tree.
Bytes TryCounters(const CardState& card);
// Sets them from counters in that order; false, with nothing changed, when the count or a value
// does not fit the card.
bool SetTryCounters(CardState& card, std::span<const std::uint8_t> counters);

// One copy of the try-counter area:
//   "QVTC" (4) | sequence (8) | flags (1) | count n (2) | n counters | SHA-256 (32)
// The hash covers the image's own checksum and the copy's bytes before the hash, so a copy is
// valid only after the image it was written for. Flag bit 0: written without a flush.
struct CounterCopy {
  std::uint64_t sequence = 0;
  bool unflushed = false;  // the other copy is the one last known to be on the disk
  Bytes counters;
};
// The try-counter area of one image: copy 0, then copy 1, right after the image's checksum.
// The file holds none, copy 0, or both; a write cut short (a crash while the file grew) may
// leave less, which the copies' checks tell from a whole copy.
struct CounterArea {
  std::size_t imageSize = 0;                 // bytes of the image before the area
  std::array<std::uint8_t, 32> imageHash{};  // the image's checksum: each copy is bound to it
  Bytes imageCounters;                       // the counters the image itself holds
  std::size_t size = 0;                      // bytes of the area the file holds
  std::array<std::optional<CounterCopy>, 2> copies;  // the copies that are valid

  [[nodiscard]] std::size_t CopySize() const;
  // The newer valid copy (the one whose counters count), or -1 when neither is valid.
  [[nodiscard]] int Live() const;
};
// A copy's bytes for the image the area belongs to.
Bytes SerializeCounterCopy(const CounterArea& area, const CounterCopy& copy);
// The (absent) area of an image SerializeImage just made of card.
CounterArea NoCounterArea(const CardState& card, std::span<const std::uint8_t> image);

// *version, when given, receives the version the image was written in; *area, when given, the
// image's try-counter area (whose live copy's counters *out already holds).
bool ParseImage(std::span<const std::uint8_t> image, CardState* out, std::string* error,
                std::uint16_t* version = nullptr, CounterArea* area = nullptr);

// The path the image really lives at: symbolic links followed (also a link to a file not yet
// there) and the directory made absolute, so the lock and the atomic replacement act on the
// real file, a link stays a link, and two paths to one image share one lock. Empty with a
// message in *error when the path cannot be resolved.
std::string ResolveImagePath(const std::string& path, std::string* error);

// Removes the temporary image a process killed while writing left behind: ".NAME.tmp" beside
// the image (NAME.tmp on Windows), and the ".NAME.XXXXXX" names earlier versions of the card
// chose at random (a scan of the directory). Only to be called with the image's lock held, when
// no write is under way.
void RemoveStaleTemporaries(const std::string& image_path);

class ImageLock;
// The same when a card is opened, without a scan of the directory: the one temporary name is
// removed, and the directory is scanned for the random names only while the lock file does not
// yet record that it was, so once per image. With the image's command lock held.
void RemoveStaleTemporary(const std::string& image_path, const ImageLock& lock);

// What identifies one version of the image file, to tell whether another program replaced or
// changed it since it was read.
struct FileIdentity {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtimeNs = 0;
  bool valid = false;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of the file at path now; an invalid identity when there is none.
FileIdentity IdentifyFile(const std::string& path);

class KeptImageFile;
// Reads an image file's bytes as they are, unchecked (without taking its lock); *identity,
// when given, receives the identity of the file they were read from. *kept, when given, is
// the file of a card that writes the image in place: the file is opened for reading and
// writing (never through a symbolic link) and, once read, kept there in place of the one kept
// before, with the identity it was read with, so a change in place after it opens nothing
// again. Where it cannot be opened so (a file the caller may not write, say) it is read as
// without *kept, and *kept is left as it was.
bool ReadImageFile(const std::string& path, Bytes* out, FileIdentity* identity, std::string* error,
                   KeptImageFile* kept = nullptr);
// Reads and checks an image file (without taking its lock). *raw, when given, receives the
// bytes read and *identity the identity of the file they were read from.
bool LoadImageFile(const std::string& path, CardState* out, std::string* error,
                   std::uint16_t* version = nullptr, Bytes* raw = nullptr,
                   FileIdentity* identity = nullptr);
// Replaces the image file atomically: the temporary file ".NAME.tmp" in the same directory
// (one left by a writer that was killed is removed first), flushed, renamed over the old one,
// directory flushed. Created with permissions 0600. *identity, when given, receives the
// identity of the file written (the image's identity once it is in place). The temporary's name
// is the image's own, so only one writer at a time: with the image's command lock held (or
// where nobody else can use the image).
bool WriteImageFile(const std::string& path, std::span<const std::uint8_t> image,
                    std::string* error, FileIdentity* identity = nullptr);

// Whether this platform writes the try-counter area in place (otherwise a counter change
// replaces the image like any other change).
#ifdef _WIN32
inline constexpr bool kCountersInPlace = false;
#else
inline constexpr bool kCountersInPlace = true;
#endif
// The image file a card keeps open for its changes in place, so that the try and the restore
// of one secret (and the next command's) do not open the file again. Held open, its inode
// cannot be taken by another file, so a path whose file has its device and inode leads to it.
class KeptImageFile {
 public:
  KeptImageFile() = default;
  ~KeptImageFile() { Close(); }
  KeptImageFile(const KeptImageFile&) = delete;
  KeptImageFile& operator=(const KeptImageFile&) = delete;
  KeptImageFile(KeptImageFile&& other) noexcept
      : handle_(other.handle_), device_(other.device_), inode_(other.inode_) {
    other.handle_ = -1;
  }
  KeptImageFile& operator=(KeptImageFile&&) = delete;
  void Close() noexcept;

 private:
  friend bool ReadImageFile(const std::string&, Bytes*, FileIdentity*, std::string*,
                            KeptImageFile*);
  friend bool PatchImageFile(const std::string&, const FileIdentity&, KeptImageFile*, std::uint64_t,
                             std::span<const std::uint8_t>, std::uint64_t, bool, std::string*,
                             FileIdentity*);
  std::intptr_t handle_ = -1;
  std::uint64_t device_ = 0, inode_ = 0;
};

// Changes the image file in place (its try-counter area): writes bytes at offset, then cuts the
// file to size when it is longer; fdatasync when flush is set. expected is the identity the
// caller last saw at path (checked under the command lock): the file kept in *kept is used
// while it is that file, otherwise the file at path is opened (and kept), and refused when it
// is not the expected one. *identity receives the file's identity afterwards. With the image's
// command lock held. Not on Windows (false).
bool PatchImageFile(const std::string& path, const FileIdentity& expected, KeptImageFile* kept,
                    std::uint64_t offset, std::span<const std::uint8_t> bytes, std::uint64_t size,
                    bool flush, std::string* error, FileIdentity* identity);

// Points in the card's writes where a test stops the process or looks at the files. Nothing
// is called unless a hook is set.
enum class WriteStep {
  kStaleScan,         // a directory is read for stale temporary images
  kTemporaryWritten,  // a replacement image is in its temporary file, flushed, not renamed yet
  kImageReplaced,     // the replacement is renamed over the image, its directory not flushed
  kCountersWritten,   // the try-counter area is changed in the file, not flushed yet
  kCountersFlushed,   // the change is flushed
  kSecretCompared,    // a secret was compared with the value presented (its try paid before)
};
using WriteStepHook = void (*)(WriteStep step);
void SetWriteStepHook(WriteStepHook hook);
void NoteWriteStep(WriteStep step);

// The locks that keep users of one image apart, on a lock file next to the image (PATH.lock),
// which is never replaced, so the locks hold across image replacements. Three byte-range locks:
//   kCommand  exclusive, held for one command (or the opening of a card): one command at a time
//   kOpen     shared, held by every open card for its whole life
//   kReplace  exclusive on the kOpen range: a tool replacing the image while no card is open
//   kSession  exclusive, held by a reader session from its open to its close (SessionLock)
// The lock file also holds the identifier of the reader session that used the card last, so
// a session can tell that another one used the card since its own last command.
class ImageLock {
 public:
  enum class Mode { kCommand, kOpen, kReplace, kSession };
  using SessionId = std::array<std::uint8_t, 16>;

  // wait: block until the lock is free; otherwise fail at once when it is held elsewhere.
  static std::unique_ptr<ImageLock> Acquire(const std::string& image_path, Mode mode, bool wait,
                                            std::string* error);
  // Waits at most `wait` (zero: not at all) for the lock. The wait runs on a thread of its own
  // with a lock file of its own, so giving up leaves nothing held: that thread gives the lock
  // back the moment it gets it, unless a later call of this process waiting for the same lock
  // takes it over (so one process never has more than one such thread per lock).
  static std::unique_ptr<ImageLock> AcquireWithin(const std::string& image_path, Mode mode,
                                                  std::chrono::milliseconds wait,
                                                  std::string* error);
  ~ImageLock();
  ImageLock(const ImageLock&) = delete;
  ImageLock& operator=(const ImageLock&) = delete;

  // kOpen on the open lock file of session (a kSession lock of this process): the shared open
  // lock taken on that file (waiting for it) instead of a file of its own, so a card opened
  // on a held session opens the lock file no second time. The locks are the open file's and
  // different bytes, so they stand beside the session's. Given back when it goes, the file
  // left open for the session: it must go before session does. nullptr, with nothing taken,
  // when session's file is lent to another such lock already (two cards on one open file
  // would not exclude each other), after a fork closed it, on Windows, or when the lock
  // cannot be taken: the caller then takes a lock of its own (Acquire).
  static std::unique_ptr<ImageLock> AcquireOpenOn(const ImageLock& session);
  // kOpen only: takes the command lock (waiting for it) on this same open lock file, so a card
  // open for a long time takes it for each command without opening the lock file again;
  // ReleaseCommand gives it back. Both locks are the open file's, so two cards still exclude
  // each other as two processes do. False, with nothing taken, when the lock file's path no
  // longer leads to this file (its directory moved or gone): the caller then locks through the
  // path as Acquire does, so it excludes whoever uses the file there now.
  bool AcquireCommand() const;
  void ReleaseCommand() const;

  // The last session recorded (all zero when none is), and recording one. With the command
  // lock held only (kCommand, or kOpen between AcquireCommand and ReleaseCommand).
  bool ReadLastSession(SessionId* id) const;
  bool WriteLastSession(const SessionId& id) const;

  // Whether the image's directory was scanned once for the randomly named temporaries of
  // earlier versions, and recording that it was. With the command lock held.
  [[nodiscard]] bool OldTemporariesSwept() const;
  void MarkOldTemporariesSwept() const;

 private:
  ImageLock() = default;
  std::intptr_t handle_ = -1;
  std::string path_;                      // the lock file
  std::uint64_t device_ = 0, inode_ = 0;  // the lock file that was opened
  std::uint64_t forks_ = 0;  // kSession and AcquireOpenOn: the fork count when it was taken
  bool session_ = false;
  const ImageLock* lender_ = nullptr;      // AcquireOpenOn: the session whose file it is
  mutable std::atomic<bool> lent_{false};  // kSession: its file is lent (AcquireOpenOn)
};

class SessionLock;
// The image lock (kSession) a session lock holds, for a card opened on it; nullptr for a
// session lock of another kind.
const ImageLock* SessionImageLock(const SessionLock& session);

// The serial of the card last closed in this process when image (an image file's bytes) is
// exactly the image that card held, which it checked when it read or wrote it; false otherwise.
bool SerialOfClosedCard(std::span<const std::uint8_t> image, CardSerial* serial);

// Whether a file exists at path (1), does not (0), or cannot be told (-1, message in *error).
int PathExists(const std::string& path, std::string* error);

}  // namespace cardos

// The card operating system: command interpreter, security state and persistence.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "cardos.h"
#include "crypto.h"
#include "image.h"

namespace cardos {
namespace {

// Answer to reset: TS 3B, T0 6D (TB1 and TC1 follow, 13 historical bytes, T=0 only so no
// TCK), TB1 00, TC1 00, then the historical bytes 52 56 29 32 (the pattern the library
// recognises), the layout byte 02 and the card's eight-byte serial.
constexpr std::uint8_t kAtrHead[] = {0x3B, 0x6D, 0x00, 0x00, 0x52, 0x56, 0x29, 0x32, 0x02};
static_assert(sizeof kAtrHead - 4 + sizeof(CardSerial) == 13, "T0 announces 13 historical bytes");

std::vector<std::uint8_t> AnswerToReset(const CardSerial& serial) {
  std::vector<std::uint8_t> atr(std::begin(kAtrHead), std::end(kAtrHead));
  atr.insert(atr.end(), serial.begin(), serial.end());
  return atr;
}

constexpr std::size_t kChallengeSize = 8;
constexpr std::size_t kSsf33BlockSize = 16;
constexpr std::size_t kPinSize = 8;

struct Apdu {
  std::uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  std::span<const std::uint8_t> body;  // everything after the four header bytes
};

Response Status(std::uint16_t s) {
  Response r;
  r.sw = s;
  return r;
}

Response Answer(std::span<const std::uint8_t> data) {
  Response r;
  r.data.assign(data.begin(), data.end());
  r.sw = sw::kOk;
  return r;
}

// Lc, Lc data bytes and, where allowed, one trailing Le byte.
bool CommandData(const Apdu& a, bool le_allowed, std::span<const std::uint8_t>* data) {
  if (a.body.empty() || a.body[0] == 0) return false;
  const std::size_t lc = a.body[0];
  if (a.body.size() < 1 + lc) return false;
  if (a.body.size() - 1 - lc > (le_allowed ? 1u : 0u)) return false;
  *data = a.body.subspan(1, lc);
  return true;
}

// A command without data: nothing, or one P3 byte (Le).
bool NoData(const Apdu& a) {
  return a.body.size() <= 1;
}

bool Equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// PKCS #1 v1.5 type 2: 00 02, at least eight non-zero padding bytes, 00, the message.
std::optional<std::size_t> Type2MessageOffset(std::span<const std::uint8_t> block) {
  if (block.size() < 11 || block[0] != 0x00 || block[1] != 0x02) return std::nullopt;
  for (std::size_t i = 2; i < block.size(); ++i) {
    if (block[i] == 0) {
      if (i < 10) return std::nullopt;
      return i + 1;
    }
  }
  return std::nullopt;
}

// What the last card closed in this process held: its image path, its state and the image
// bytes that state was read from or written as. A card opened on the same path whose image
// file still holds exactly those bytes starts from that state instead of checking and parsing
// the bytes again (they were checked, or written from this state, before). The next card
// opened on that image takes it; it is wiped when replaced and at exit.
struct ClosedCard {
  std::string path;
  CardState state;
  Bytes saved;
  CounterArea area;
};

std::mutex& ClosedCardMutex() {
  static std::mutex mu;
  return mu;
}

std::optional<ClosedCard>& LastClosedCard() {
  static std::optional<ClosedCard> last;
  return last;
}

// Takes the state kept for path when image (the file's bytes now) is the image it was kept
// with.
bool TakeClosedCard(const std::string& path, std::span<const std::uint8_t> image, CardState* state,
                    CounterArea* area) {
  const std::lock_guard<std::mutex> g(ClosedCardMutex());
  std::optional<ClosedCard>& last = LastClosedCard();
  if (!last || last->path != path || last->saved.size() != image.size() ||
      std::memcmp(last->saved.data(), image.data(), image.size()) != 0) {
    return false;
  }
  *state = std::move(last->state);
  *area = std::move(last->area);
  last.reset();
  return true;
}

}  // namespace

bool SerialOfClosedCard(std::span<const std::uint8_t> image, CardSerial* serial) {
  const std::lock_guard<std::mutex> g(ClosedCardMutex());
  const std::optional<ClosedCard>& last = LastClosedCard();
  if (!last || last->saved.size() != image.size() ||
      std::memcmp(last->saved.data(), image.data(), image.size()) != 0) {
    return false;
  }
  *serial = last->state.serial;
  return true;
}

namespace {

void KeepClosedCard(const std::string& path, CardState state, Bytes saved,
                    CounterArea area) noexcept {
  try {
    const std::lock_guard<std::mutex> g(ClosedCardMutex());
    LastClosedCard().reset();
    if (!saved.empty()) {
      LastClosedCard().emplace(
          ClosedCard{path, std::move(state), std::move(saved), std::move(area)});
    }
  } catch (...) {
    // Nothing kept: the next card reads the image.
  }
}

// The command lock for one command or one opening: taken on the card's open lock file while
// that is still the image's lock file, else through the path as a lock of its own (which
// fails when the directory is gone); given back when it goes.
class CommandLock {
 public:
  CommandLock(const ImageLock& open_lock, const std::string& image_path, std::string* error) {
    if (open_lock.AcquireCommand()) {
      shared_ = &open_lock;
    } else {
      own_ = ImageLock::Acquire(image_path, ImageLock::Mode::kCommand, true, error);
    }
  }
  ~CommandLock() {
    if (shared_ != nullptr) shared_->ReleaseCommand();
  }
  CommandLock(const CommandLock&) = delete;
  CommandLock& operator=(const CommandLock&) = delete;
  // The lock held, or nullptr when none could be taken.
  [[nodiscard]] const ImageLock* get() const { return shared_ != nullptr ? shared_ : own_.get(); }

 private:
  const ImageLock* shared_ = nullptr;
  std::unique_ptr<ImageLock> own_;
};

// The first half of a chained 2048-bit private-key operation, held for its second part.
constexpr std::uint8_t kChainedCla = 0x90;  // 80 with the chaining bit 10
constexpr std::size_t kChainPart = 128;     // a block's part in one command
struct HeldHalf {
  std::uint8_t ins = 0, p2 = 0;
  std::vector<std::uint16_t> df;  // the DF it was given in
  std::array<std::uint8_t, kChainPart> half{};
  HeldHalf() = default;
  HeldHalf(const HeldHalf&) = default;
  HeldHalf& operator=(const HeldHalf&) = default;
  HeldHalf(HeldHalf&&) = default;
  HeldHalf& operator=(HeldHalf&&) = default;
  ~HeldHalf() { Wipe(half.data(), half.size()); }
};

class CardImpl final : public Card {
 public:
  CardImpl(std::string path, std::unique_ptr<ImageLock> open_lock, CardState state, Bytes saved,
           CounterArea area, KeptImageFile image_file, FileIdentity identity,
           const ImageLock::SessionId& session)
      : path_(std::move(path)),
        openLock_(std::move(open_lock)),
        state_(std::move(state)),
        saved_(std::move(saved)),
        area_(std::move(area)),
        imageFile_(std::move(image_file)),
        identity_(identity),
        session_(session) {
    ClearSecurityState();
  }
  ~CardImpl() override {
    ClearSecurityState();
    // After every command the state is the one in saved_, which the file of identity_ holds.
    if (!dirty_ && !countersDirty_) {
      KeepClosedCard(path_, std::move(state_), std::move(saved_), std::move(area_));
    }
  }

  std::vector<std::uint8_t> Reset() override {
    std::lock_guard<std::mutex> g(mu_);
    // The reset is recorded as this session's use of the card, so other sessions drop what
    // they were granted, as a card reset by one host ends every other host's session.
    const CommandLock held(*openLock_, path_, nullptr);
    if (const ImageLock* lock = held.get()) {
      const bool mine = LastSessionMine(*lock);
      CatchUp(mine);
      RecordSession(*lock, mine);
    }
    ClearSecurityState();
    return AnswerToReset(state_.serial);
  }

  std::array<std::uint8_t, 8> Serial() override {
    std::lock_guard<std::mutex> g(mu_);
    return state_.serial;
  }

  // Each command runs under the image's lock, taken for that command only, on the image as it
  // is on disk then: a change another program made since this card last looked is read first.
  Response Transmit(std::span<const std::uint8_t> apdu) override {
    std::lock_guard<std::mutex> g(mu_);
    const CommandLock held(*openLock_, path_, nullptr);
    const ImageLock* lock = held.get();
    if (lock != nullptr) {
      const bool mine = LastSessionMine(*lock);
      if (!CatchUp(mine)) return Status(sw::kInternal);
      if (!RecordSession(*lock, mine)) return Status(sw::kMemoryFailure);
    } else {
      // Without the lock (its directory gone, say) the card answers from what it last read and
      // records nothing: every change, a PIN try included, is refused with 6581. Whether
      // another session used the card meanwhile cannot be told, so this one's rights end.
      ClearRights();
    }
    canWrite_ = lock != nullptr;

    const bool authenticated_before = authenticated_;
    const auto pin_verified_before = pinVerifiedIn_;
    Response r;
    try {
      r = Execute(apdu);
    } catch (...) {
      // Nothing half-done stays: the card goes back to the state last written.
      Revert();
      r = Status(sw::kInternal);
    }
    if (!Commit()) r = Status(sw::kMemoryFailure);
    if (r.sw != sw::kOk) {
      // A command that fails grants nothing: it may take a right away, never give one.
      if (!authenticated_before) authenticated_ = false;
      if (pinVerifiedIn_ && pinVerifiedIn_ != pin_verified_before) pinVerifiedIn_.reset();
    }
    return r;
  }

 private:
  using Handler = Response (CardImpl::*)(const Apdu&);
  struct Command {
    std::uint8_t cla;
    std::uint8_t ins;
    Handler handler;
  };
  static std::span<const Command> Commands();

  Response Execute(std::span<const std::uint8_t> bytes) {
    Apdu a;
    if (bytes.size() >= 4) {
      a.cla = bytes[0];
      a.ins = bytes[1];
      a.p1 = bytes[2];
      a.p2 = bytes[3];
      a.body = bytes.subspan(4);
    }
    // A chain's parts and a result's rest are for the next command alone: any other ends them.
    if (bytes.size() < 4 || !IsPrivateKeyOperation(a)) ForgetChain();
    if (bytes.size() < 4 || a.cla != 0x00 || a.ins != 0xC0) ForgetResponse();
    if (bytes.size() < 4) return Status(sw::kWrongLength);
    bool known = false;
    for (const Command& c : Commands()) {
      if (c.ins != a.ins) continue;
      if (c.cla == a.cla) return (this->*c.handler)(a);
      known = true;
    }
    return Status(known ? sw::kUnknownCla : sw::kUnknownIns);
  }

  // 80 C2 / 80 C8, or their chained first parts 90 C2 / 90 C8.
  static bool IsPrivateKeyOperation(const Apdu& a) {
    return (a.ins == 0xC2 || a.ins == 0xC8) && (a.cla == 0x80 || a.cla == kChainedCla);
  }

  // The first half of a 2048-bit operation's block, forgotten by any command but its second
  // part; that a half was forgotten is remembered for the next operation (see
  // PrivateKeyOperation).
  void ForgetChain() {
    if (chain_) {
      chain_.reset();
      chainForgotten_ = true;
    }
  }
  void ForgetResponse() {
    Bytes gone;
    pendingResponse_.swap(gone);  // wiped as it goes
  }

  // With the command lock held: whether this session is the last one recorded as using the
  // card (false when that cannot be read).
  bool LastSessionMine(const ImageLock& lock) const {
    ImageLock::SessionId last{};
    return lock.ReadLastSession(&last) && last == session_;
  }

  // With the command lock held: takes in what other sessions did since this one last used
  // the card. A changed image is read again; when another session used the card in between
  // (last_mine false), this one's rights end (the current DF and EF are this session's own and
  // stay). The image this card last read or wrote itself is not read again. False when the
  // image can no longer be read: the command is refused and the file left as it is.
  //
  // The try-counter area is written in place, keeping the file's size and inode, and a
  // modification time is too coarse to tell two writes apart: while the file has one, another
  // session's use of the card means its bytes are read and compared again. Otherwise the
  // file's identity tells (an area written or removed changes the size; everything else
  // replaces the file).
  bool CatchUp(bool last_mine) {
    if (!last_mine) ClearRights();
    const FileIdentity now = IdentifyFile(path_);
    if (now.valid && now == identity_ && (last_mine || area_.size == 0)) return true;
    // An image removed meanwhile is written again from this card's state at its next change.
    if (!now.valid && PathExists(path_, nullptr) == 0) {
      onDisk_ = false;
      return true;
    }
    Bytes image;
    FileIdentity read{};
    if (!ReadImageFile(path_, &image, &read, nullptr, &imageFile_)) return false;
    if (onDisk_ && image == saved_) {
      identity_ = read;
      return true;
    }
    CardState fresh;
    CounterArea area;
    if (!ParseImage(image, &fresh, nullptr, nullptr, &area)) return false;
    state_ = std::move(fresh);
    saved_ = std::move(image);
    area_ = std::move(area);
    identity_ = read;
    onDisk_ = true;
    dirty_ = countersDirty_ = false;
    ClearRights();  // the keys or the PIN behind them may have changed
    return true;
  }

  // Marks this session as the card's last user, so the others notice it.
  bool RecordSession(const ImageLock& lock, bool last_mine) {
    return last_mine || lock.WriteLastSession(session_);
  }

  // Back to the state last written: the image and try-counter area in saved_.
  void Revert() {
    CardState previous;
    CounterArea area;
    if (ParseImage(saved_, &previous, nullptr, nullptr, &area)) {
      state_ = std::move(previous);
      area_ = std::move(area);
    }
    dirty_ = countersDirty_ = false;
  }

  // The state on disk is the state the card answers from: the whole image replaced (its try
  // counters folded into it, the file then has no counter area), or a failed write puts the
  // last written state back.
  bool Save() {
    Bytes image;
    if (canWrite_) image = SerializeImage(state_);
    std::string why;
    FileIdentity written{};
    if (!image.empty() && WriteImageFile(path_, image, &why, &written)) {
      area_ = NoCounterArea(state_, image);
      saved_ = std::move(image);
      identity_ = written;
      onDisk_ = true;
      return true;
    }
    Revert();
    return false;
  }

  // Records the try counters alone, in the try-counter area after the image, in place: no
  // temporary, rename or directory flush. Only the copy written changes, and it is never the
  // only one known to be on the disk: it goes over the older copy, or over the newer one when
  // that was written without a flush (the older one then is the one last flushed). Counters
  // that are the image's own remove the area instead. flush: fdatasync before returning;
  // without it, the change is in the file for every other process at once, and on the disk
  // at the next flush.
  bool WriteCounters(bool flush) {
    const Bytes counters = TryCounters(state_);
    CounterArea next = area_;
    Bytes patch;
    std::uint64_t offset = area_.imageSize;
    if (counters == area_.imageCounters) {
      if (area_.size == 0) return true;
      next.size = 0;
      next.copies = {};
    } else {
      const int live = area_.Live();
      std::uint64_t sequence = 0;
      for (const auto& c : area_.copies) {
        if (c) sequence = std::max(sequence, c->sequence);
      }
      const int slot = live < 0 ? 0 : area_.copies[live]->unflushed ? live : 1 - live;
      CounterCopy copy{sequence + 1, !flush, counters};
      patch = SerializeCounterCopy(area_, copy);
      if (patch.empty()) return false;
      offset += static_cast<std::uint64_t>(slot) * patch.size();
      next.size = std::max(area_.size, (static_cast<std::size_t>(slot) + 1) * patch.size());
      next.copies[slot] = std::move(copy);
    }
    const std::size_t size = next.imageSize + next.size;
    std::string why;
    FileIdentity written{};
    if (!PatchImageFile(path_, identity_, &imageFile_, offset, patch, size, flush, &why,
                        &written)) {
      // What the file holds now is read again at the next command.
      identity_ = FileIdentity{};
      return false;
    }
    saved_.resize(size);
    std::copy(patch.begin(), patch.end(), saved_.begin() + static_cast<std::ptrdiff_t>(offset));
    area_ = std::move(next);
    identity_ = written;
    return true;
  }

  // Writes the pending change now; false (and the state last written back) when it could not.
  // A change of try counters alone is recorded in place when the image allows it (one of the
  // current version, on disk as this card last saw it); flush false lets that record reach the
  // disk later. Every other change replaces the image, flushed.
  bool Commit(bool flush = true) {
    if (!dirty_ && !countersDirty_) return true;
    const bool in_place =
        !dirty_ && kCountersInPlace && canWrite_ && onDisk_ && IsCurrentImage(saved_);
    dirty_ = countersDirty_ = false;
    if (in_place) {
      if (WriteCounters(flush)) return true;
      Revert();
      return false;
    }
    return Save();
  }

  // A counter that guards a secret: found again after every write, since a failed write puts
  // the tree last written back in place of the one the caller held.
  using CounterRef = std::uint8_t* (CardImpl::*)();

  // Spends one try, flushed to the disk, before the secret is compared: neither a process
  // that dies after the comparison nor a card that cannot write gets a guess for free. kOk
  // once the try is recorded; kMemoryFailure (nothing compared) when it could not be.
  std::uint16_t SpendTry(CounterRef counter) {
    std::uint8_t* left = (this->*counter)();
    if (left == nullptr || *left == 0) return sw::kInternal;
    --*left;
    lastTrySpent_ = *left == 0;
    countersDirty_ = true;
    if (!Commit()) return sw::kMemoryFailure;
    return sw::kOk;
  }

  // After the comparison, whatever its outcome.
  static void Compared() { NoteWriteStep(WriteStep::kSecretCompared); }

  // Gives the tries back after a right value (written with the command's other changes).
  void RestoreTries(CounterRef counter, std::uint8_t max) {
    std::uint8_t* left = (this->*counter)();
    if (left != nullptr && *left != max) {
      *left = max;
      countersDirty_ = true;
    }
  }

  // Records the tries a right value gave back. Flushed only when the try took the last one:
  // the restore may reach the disk later (a crash before then costs the one try paid, never
  // more), but not when losing it would leave the secret blocked.
  bool CommitRestore() { return Commit(lastTrySpent_); }

  std::uint8_t* PinCounter() {
    Key* pin = CurrentPin();
    return pin != nullptr ? &pin->triesLeft : nullptr;
  }
  std::uint8_t* UnlockCounter() {
    File* kf = CurrentKeyFile();
    Key* unlock = kf != nullptr ? kf->FindKey(keytype::kUnlock) : nullptr;
    return unlock != nullptr ? &unlock->triesLeft : nullptr;
  }
  Key* MasterKey() {
    File* kf = state_.mf != nullptr ? state_.mf->KeyFile() : nullptr;
    return kf != nullptr ? kf->FindKey(keytype::kMaster) : nullptr;
  }
  std::uint8_t* AuthenticationCounter() {
    Key* master = MasterKey();
    return master != nullptr ? &master->triesLeft : &state_.transportTriesLeft;
  }

  // What a reset ends: the rights granted and the keys, challenge, chained half and result held
  // for this session.
  void ClearRights() {
    ForgetChain();
    ForgetResponse();
    authenticated_ = false;
    pinVerifiedIn_.reset();
    Wipe(challenge_.data(), challenge_.size());
    haveChallenge_ = false;
    Wipe(ssf33Key_.data(), ssf33Key_.size());
    ssf33Loaded_ = false;
  }

  void ClearSecurityState() {
    dfPath_.clear();
    ef_.reset();
    ClearRights();
  }

  // The current DF, found again from its path on every command: the tree may have been
  // wiped or restored since it was selected.
  File* CurrentDf() {
    File* df = state_.mf.get();
    for (std::uint16_t fid : dfPath_) {
      if (df == nullptr) break;
      df = df->Child(fid);
      if (df != nullptr && !df->IsDf()) df = nullptr;
    }
    if (df == nullptr) {
      dfPath_.clear();
      ef_.reset();
      return state_.mf.get();
    }
    return df;
  }

  File* CurrentEf() {
    File* df = CurrentDf();
    if (df == nullptr || !ef_) return nullptr;
    File* f = df->Child(*ef_);
    return f != nullptr && !f->IsDf() ? f : nullptr;
  }

  File* CurrentKeyFile() {
    File* df = CurrentDf();
    return df != nullptr ? df->KeyFile() : nullptr;
  }

  bool PinVerifiedHere() const { return pinVerifiedIn_ && *pinVerifiedIn_ == dfPath_; }

  // 00 12: the reset command of serial readers, answered with the answer to reset.
  Response ResetCommand(const Apdu& a) {
    if (a.p1 != 0 || a.p2 != 0) return Status(sw::kWrongP1P2);
    if (!NoData(a)) return Status(sw::kWrongLength);
    ClearSecurityState();
    return Answer(AnswerToReset(state_.serial));
  }

  // 00 CA 01 00 [Le]: GET DATA of the card's serial (Le absent, 00 or 08).
  Response GetData(const Apdu& a) {
    if (a.p1 != 0x01 || a.p2 != 0x00) return Status(sw::kNoReferenceData);
    if (!NoData(a) || (a.body.size() == 1 && a.body[0] != 0 && a.body[0] != state_.serial.size())) {
      return Status(sw::kWrongLength);
    }
    return Answer(state_.serial);
  }

  // 00 A4 00 00 02 FID [Le]: the MF from anywhere, else a child of the current DF.
  Response Select(const Apdu& a) {
    std::span<const std::uint8_t> data;
    if (!CommandData(a, true, &data) || data.size() != 2) return Status(sw::kWrongLength);
    if (a.p1 != 0x00 || (a.p2 != 0x00 && a.p2 != 0x0C)) return Status(sw::kWrongP1P2);
    const auto fid = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
    File* found = nullptr;
    if (fid == kMfFid) {
      found = state_.mf.get();
      if (found == nullptr) return Status(sw::kNotFound);
      dfPath_.clear();
      ef_.reset();
    } else {
      File* df = CurrentDf();
      found = df != nullptr ? df->Child(fid) : nullptr;
      if (found == nullptr) return Status(sw::kNotFound);
      if (found->IsDf()) {
        dfPath_.push_back(fid);
        ef_.reset();
      } else {
        ef_ = fid;
      }
    }
    if (a.p2 == 0x0C) return Status(sw::kOk);
    std::vector<std::uint8_t> fci = {static_cast<std::uint8_t>(found->type),
                                     static_cast<std::uint8_t>(fid >> 8),
                                     static_cast<std::uint8_t>(fid)};
    if (found->IsDf()) {
      // Bytes 4 to 19 are the DF's 16-byte name field.
      fci.push_back(kDfNameSize);
      const auto name = found->Name();
      fci.insert(fci.end(), name.begin(), name.end());
    } else {
      fci.push_back(static_cast<std::uint8_t>(found->size >> 8));
      fci.push_back(static_cast<std::uint8_t>(found->size));
    }
    return Answer(fci);
  }

  // The answer to a wrong PIN, whose try is already spent: tries left, or blocked at the last.
  static Response PinRefused(const Key& pin) {
    return Status(pin.Blocked() ? sw::kBlocked
                                : static_cast<std::uint16_t>(sw::kTriesLeftBase | pin.triesLeft));
  }

  Key* CurrentPin() {
    File* kf = CurrentKeyFile();
    return kf != nullptr ? kf->FindKey(keytype::kPin) : nullptr;
  }

  // Presents a PIN to the current DF's PIN: the try is on disk before the comparison, and a
  // right PIN gets its tries back (to be recorded by the caller). kOk for the right PIN;
  // otherwise the refusal to answer.
  Response PresentPin(std::span<const std::uint8_t> presented) {
    pinVerifiedIn_.reset();  // an attempt takes an earlier verification away
    const Key* pin = CurrentPin();
    if (pin == nullptr) return Status(sw::kNoReferenceData);
    if (pin->Blocked()) return Status(sw::kBlocked);
    if (const std::uint16_t s = SpendTry(&CardImpl::PinCounter); s != sw::kOk) return Status(s);
    pin = CurrentPin();
    if (pin == nullptr) return Status(sw::kInternal);
    const bool right = Equal(presented, pin->value);
    Compared();
    if (!right) return PinRefused(*pin);
    RestoreTries(&CardImpl::PinCounter, pin->MaxTries());
    return Status(sw::kOk);
  }

  // 00 20 00 00 Lc PIN; without data it reports the PIN's state.
  Response Verify(const Apdu& a) {
    if (a.p1 != 0x00 || a.p2 != 0x00) return Status(sw::kWrongP1P2);
    Key* pin = CurrentPin();
    if (pin == nullptr) return Status(sw::kNoReferenceData);
    if (NoData(a) && (a.body.empty() || a.body[0] == 0)) {
      if (pin->Blocked()) return Status(sw::kBlocked);
      if (PinVerifiedHere()) return Status(sw::kOk);
      return Status(static_cast<std::uint16_t>(sw::kTriesLeftBase | pin->triesLeft));
    }
    std::span<const std::uint8_t> data;
    if (!CommandData(a, false, &data)) return Status(sw::kWrongLength);
    Response r = PresentPin(data);
    if (r.sw != sw::kOk) return r;
    // Granted only once the restored count is in the image file: a VERIFY that cannot record
    // its outcome grants nothing.
    if (!CommitRestore()) return Status(sw::kMemoryFailure);
    pinVerifiedIn_ = dfPath_;
    return r;
  }

  // The EF a binary command works on: the current EF, or the EF named by a short identifier
  // in P1 (1000 0xxx..100x xxxx: FID 00xx of the current DF), which then becomes current.
  // On success *offset is the transfer's offset.
  std::uint16_t BinaryTarget(const Apdu& a, File** ef, std::size_t* offset,
                             std::optional<std::uint16_t>* sfi) {
    if ((a.p1 & 0x80) != 0) {
      if ((a.p1 & 0x60) != 0 || (a.p1 & 0x1F) == 0) return sw::kWrongP1P2;
      File* df = CurrentDf();
      File* f = df != nullptr ? df->Child(a.p1 & 0x1F) : nullptr;
      if (f == nullptr || f->IsDf()) return sw::kNotFound;
      *ef = f;
      *sfi = static_cast<std::uint16_t>(a.p1 & 0x1F);
      *offset = a.p2;
    } else {
      *ef = CurrentEf();
      if (*ef == nullptr) return sw::kNoCurrentEf;
      *offset = (static_cast<std::size_t>(a.p1) << 8) | a.p2;
    }
    if ((*ef)->type == FileType::kKeyFile) return sw::kIncompatibleFile;
    return sw::kOk;
  }

  // A range inside the file's declared size, or the status word refusing it.
  static std::uint16_t CheckRange(std::size_t size, std::size_t offset, std::size_t length) {
    if (offset >= size) return sw::kWrongOffset;
    if (length > size - offset) return sw::kWrongLength;
    return sw::kOk;
  }

  // 00 B0 P1 P2 Le. Private key files are never read.
  Response ReadBinary(const Apdu& a) {
    if (a.body.size() != 1) return Status(sw::kWrongLength);
    File* ef = nullptr;
    std::size_t offset = 0;
    std::optional<std::uint16_t> sfi;
    if (const std::uint16_t s = BinaryTarget(a, &ef, &offset, &sfi); s != sw::kOk) {
      return Status(s);
    }
    if (ef->type == FileType::kRsaPrivate) return Status(sw::kSecurityStatus);
    std::size_t length = a.body[0];
    if (length == 0) {  // Le 00: up to 256 bytes, as many as the file has
      if (offset >= ef->size) return Status(sw::kWrongOffset);
      length = std::min<std::size_t>(256, ef->size - offset);
    }
    if (const std::uint16_t s = CheckRange(ef->size, offset, length); s != sw::kOk)
      return Status(s);
    if (sfi) ef_ = *sfi;
    return Answer(std::span<const std::uint8_t>(ef->data).subspan(offset, length));
  }

  // 00 D6 P1 P2 Lc data.
  Response UpdateBinary(const Apdu& a) {
    std::span<const std::uint8_t> data;
    if (!CommandData(a, false, &data)) return Status(sw::kWrongLength);
    File* ef = nullptr;
    std::size_t offset = 0;
    std::optional<std::uint16_t> sfi;
    if (const std::uint16_t s = BinaryTarget(a, &ef, &offset, &sfi); s != sw::kOk) {
      return Status(s);
    }
    // An RSA key file takes the size of the key whose first header a write at offset 0 begins
    // with; the range is checked against that size.
    const std::size_t resize = offset == 0 ? RsaKeyFileSizeFor(ef->type, data) : std::size_t{0};
    if (const std::uint16_t s = CheckRange(resize != 0 ? resize : ef->size, offset, data.size());
        s != sw::kOk) {
      return Status(s);
    }
    if (resize != 0 && resize != ef->size) {
      // Nothing of the content before stays; for a private key the write is one in part, so
      // the key is unusable until the five records of the new size are written whole.
      Bytes zeroed(resize, 0);
      ef->data.swap(zeroed);
      ef->size = static_cast<std::uint16_t>(resize);
      if (ef->type == FileType::kRsaPrivate) ef->keyWrites = kKeyWritePending;
    }
    std::copy(data.begin(), data.end(), ef->data.begin() + static_cast<std::ptrdiff_t>(offset));
    // A private key written in part is unusable until all of it has been written again; that
    // state is written with the content.
    if (ef->type == FileType::kRsaPrivate) NoteKeyFileWrite(*ef, offset, data.size());
    if (sfi) ef_ = *sfi;
    dirty_ = true;
    return Status(sw::kOk);
  }

  // 80 E0 FID Lc type size further-bytes. Needs external authentication, except the MF of a
  // card that has none.
  Response CreateFile(const Apdu& a) {
    std::span<const std::uint8_t> data;
    if (!CommandData(a, false, &data)) return Status(sw::kWrongLength);
    const auto fid = static_cast<std::uint16_t>((a.p1 << 8) | a.p2);
    const bool first_mf = fid == kMfFid && state_.mf == nullptr;
    if (!first_mf && !authenticated_) return Status(sw::kSecurityStatus);
    const std::uint16_t s = CreateCardFile(state_, CurrentDf(), fid, data);
    if (s != sw::kOk) return Status(s);
    if (first_mf) {
      dfPath_.clear();
      ef_.reset();
    }
    dirty_ = true;
    return Status(sw::kOk);
  }

  // 00 84 00 00 08.
  Response GetChallenge(const Apdu& a) {
    if (a.p1 != 0 || a.p2 != 0) return Status(sw::kWrongP1P2);
    if (a.body.size() != 1 || a.body[0] != kChallengeSize) return Status(sw::kWrongLength);
    if (!RandomBytes(challenge_.data(), challenge_.size())) return Status(sw::kInternal);
    haveChallenge_ = true;
    return Answer(challenge_);
  }

  // The key external authentication is checked against: the MF master key, or on a card
  // without one (blank, or wiped and not yet keyed) the transport key.
  std::span<const std::uint8_t, 16> AuthenticationKey() {
    const Key* master = MasterKey();
    if (master != nullptr) return std::span<const std::uint8_t, 16>(master->value.data(), 16);
    return state_.transportKey;
  }

  // 00 82 00 00 08 E(challenge). Each challenge serves one attempt, and each attempt costs a
  // try of the key (on disk before the cryptogram is checked) until one succeeds.
  Response ExternalAuthenticate(const Apdu& a) {
    if (a.p1 != 0 || a.p2 != 0) return Status(sw::kWrongP1P2);
    std::span<const std::uint8_t> data;
    if (!CommandData(a, false, &data) || data.size() != kChallengeSize) {
      return Status(sw::kWrongLength);
    }
    if (!haveChallenge_) return Status(sw::kConditions);
    haveChallenge_ = false;
    authenticated_ = false;  // an attempt takes an earlier success away
    struct WipeChallenge {
      std::array<std::uint8_t, kChallengeSize>& c;
      ~WipeChallenge() { Wipe(c.data(), c.size()); }
    } wipe_challenge{challenge_};
    if (*AuthenticationCounter() == 0) return Status(sw::kBlocked);
    if (const std::uint16_t s = SpendTry(&CardImpl::AuthenticationCounter); s != sw::kOk) {
      return Status(s);
    }
    std::array<std::uint8_t, kChallengeSize> expected{};
    const bool ok = TdesEncrypt(AuthenticationKey(), challenge_, expected);
    const bool match = ok && Equal(expected, data);
    Wipe(expected.data(), expected.size());
    Compared();
    if (!ok) return Status(sw::kInternal);
    if (!match) return Status(*AuthenticationCounter() == 0 ? sw::kBlocked : sw::kAuthFailed);
    RestoreTries(&CardImpl::AuthenticationCounter, kKeyTryLimit);
    if (!CommitRestore()) return Status(sw::kMemoryFailure);
    authenticated_ = true;
    return Status(sw::kOk);
  }

  // 80 0E 00 00 00: wipes everything below the MF.
  Response EraseDf(const Apdu& a) {
    if (a.p1 != 0 || a.p2 != 0) return Status(sw::kWrongP1P2);
    if (!NoData(a)) return Status(sw::kWrongLength);
    if (state_.mf == nullptr) return Status(sw::kNotFound);
    if (!authenticated_) return Status(sw::kSecurityStatus);
    state_.mf->children.clear();
    dfPath_.clear();
    ef_.reset();
    pinVerifiedIn_.reset();
    dirty_ = true;
    return Status(sw::kOk);
  }

  // 80 D4 01 00 Lc type header value: install a key in the current DF's key file (needs
  // external authentication). 80 D4 33 00 10 key: load the SSF33 key for the cipher commands.
  Response WriteKey(const Apdu& a) {
    std::span<const std::uint8_t> data;
    if (a.p1 == keytype::kSsf33 && a.p2 == 0x00) {
      if (!state_.hasSsf33) return Status(sw::kWrongP1P2);
      if (!CommandData(a, false, &data) || data.size() != ssf33Key_.size()) {
        return Status(sw::kWrongLength);
      }
      std::copy(data.begin(), data.end(), ssf33Key_.begin());
      ssf33Loaded_ = true;
      return Status(sw::kOk);
    }
    if (a.p1 != 0x01 || a.p2 != 0x00) return Status(sw::kWrongP1P2);
    if (!CommandData(a, false, &data)) return Status(sw::kWrongLength);
    if (!authenticated_) return Status(sw::kSecurityStatus);
    File* kf = CurrentKeyFile();
    if (kf == nullptr) return Status(sw::kNotFound);
    const std::uint16_t s = InstallKey(state_, *kf, data);
    if (s != sw::kOk) return Status(s);
    if (data[0] == keytype::kPin) pinVerifiedIn_.reset();
    dirty_ = true;
    return Status(sw::kOk);
  }

  // 80 78 04: probe; 80 78 00 / 01 00 10 block: encrypt / decrypt one block with the loaded
  // key. A card without the cipher knows no instruction 78.
  Response Ssf33(const Apdu& a) {
    if (!state_.hasSsf33) return Status(sw::kUnknownIns);
    if (a.p1 == 0x04) return Status(sw::kOk);
    if ((a.p1 != 0x00 && a.p1 != 0x01) || a.p2 != 0x00) return Status(sw::kWrongP1P2);
    std::span<const std::uint8_t> data;
    if (!CommandData(a, true, &data) || data.size() != kSsf33BlockSize) {
      return Status(sw::kWrongLength);
    }
    if (!ssf33Loaded_) return Status(sw::kConditions);
    std::array<std::uint8_t, kSsf33BlockSize> out{};
    if (!Ssf33Block(ssf33Key_, data.first<kSsf33BlockSize>(), out, a.p1 == 0x00)) {
      return Status(sw::kInternal);
    }
    return Answer(out);
  }

  // The private key file FID 00 P2 of the current DF.
  std::uint16_t PrivateKeyFile(std::uint8_t p2, File** out) {
    File* df = CurrentDf();
    File* f = df != nullptr ? df->Child(p2) : nullptr;
    if (f == nullptr) return sw::kNotFound;
    if (f->type != FileType::kRsaPrivate) return sw::kIncompatibleFile;
    if (RsaFileModulusBytes(f->type, f->size) == 0) return sw::kNoSpace;
    *out = f;
    return sw::kOk;
  }

  // 80 CE 00 P2 00: a new 1024-bit pair, private part into file 00 P2 (330 bytes); answers the
  // public part. 80 CE 01 P2 00: a new 2048-bit pair, private part into file 00 P2 (650 bytes)
  // and public part into file 00 (P2 - 1) of the same DF (265 bytes), both in one change of the
  // image; answers no data.
  Response GenerateKeyPair(const Apdu& a) {
    if (a.p1 != 0x00 && a.p1 != 0x01) return Status(sw::kWrongP1P2);
    if (!NoData(a)) return Status(sw::kWrongLength);
    File* f = nullptr;
    if (const std::uint16_t s = PrivateKeyFile(a.p2, &f); s != sw::kOk) return Status(s);
    File* pub_file = nullptr;
    if (a.p1 == 0x01) {
      File* df = CurrentDf();
      pub_file = a.p2 != 0 && df != nullptr ? df->Child(a.p2 - 1) : nullptr;
      if (pub_file == nullptr || pub_file->type != FileType::kRsaPublic) {
        return Status(sw::kNotFound);
      }
    }
    const std::size_t modulus = a.p1 == 0x01 ? kRsa2048ModulusBytes : kRsa1024ModulusBytes;
    Bytes record, pub;
    if (!GenerateRsaKey(modulus, &record, &pub)) return Status(sw::kInternal);
    // The files take the new key's sizes; what they held goes with the buffers swapped out.
    f->data.swap(record);
    f->size = static_cast<std::uint16_t>(f->data.size());
    f->keyWrites = 0;  // the whole key is new
    dirty_ = true;
    if (pub_file == nullptr) return Answer(pub);
    pub_file->data.swap(pub);
    pub_file->size = static_cast<std::uint16_t>(pub_file->data.size());
    return Status(sw::kOk);
  }

  // 80 C8 / 80 C2 00 P2 80 block [Le]: the private-key transform with the key in file 00 P2,
  // after the user PIN. 80 C8 strips a valid PKCS #1 type 2 padding; 80 C2 answers the block.
  //
  // A 2048-bit key takes its 256-byte block in two parts by command chaining: 90 C2 / 90 C8
  // with the first 128 bytes (answered 9000, the half held), then, as the very next command,
  // 80 C2 / 80 C8 with the rest. A result of more than 128 bytes is answered in two: its first
  // 128 bytes with 61 80, the rest by GET RESPONSE. The wrong form for the key's size (a
  // chained part to a 1024-bit key, an unchained block to a 2048-bit one) is 6700; a second
  // part whose first was forgotten (another command came between them) is 6985.
  Response PrivateKeyOperation(const Apdu& a) {
    const std::optional<HeldHalf> held = std::exchange(chain_, std::nullopt);
    const bool forgotten = std::exchange(chainForgotten_, false);
    // A half held that this command does not take as its first is forgotten by it.
    bool taken = false;
    struct ForgetUntaken {
      CardImpl& card;
      const std::optional<HeldHalf>& held;
      const bool& taken;
      ~ForgetUntaken() {
        if (held && !taken) card.chainForgotten_ = true;
      }
    } forget_untaken{*this, held, taken};
    const bool first_part = a.cla == kChainedCla;
    if (a.p1 != 0x00) return Status(sw::kWrongP1P2);
    std::span<const std::uint8_t> data;
    if (!CommandData(a, true, &data) || data.size() != kChainPart) {
      return Status(sw::kWrongLength);
    }
    if (!PinVerifiedHere()) return Status(sw::kSecurityStatus);
    File* f = nullptr;
    if (const std::uint16_t s = PrivateKeyFile(a.p2, &f); s != sw::kOk) return Status(s);
    const std::size_t modulus = RsaFileModulusBytes(f->type, f->size);
    Bytes block;
    if (modulus == kRsa1024ModulusBytes) {
      if (first_part) return Status(sw::kWrongLength);
      block.assign(data.begin(), data.end());
    } else if (first_part) {
      chain_.emplace();
      chain_->ins = a.ins;
      chain_->p2 = a.p2;
      chain_->df = dfPath_;
      std::copy(data.begin(), data.end(), chain_->half.begin());
      return Status(sw::kOk);
    } else if (!held || held->ins != a.ins || held->p2 != a.p2 || held->df != dfPath_) {
      return Status(held || forgotten ? sw::kConditions : sw::kWrongLength);
    } else {
      taken = true;
      block.assign(held->half.begin(), held->half.end());
      block.insert(block.end(), data.begin(), data.end());
    }
    Bytes result(modulus, 0);
    // A key written in part is refused before any of its content is read, so neither the
    // answer nor the work done depends on what the file holds.
    const std::uint16_t s = KeyFileUsable(*f) ? RsaPrivateTransformKeyKept(f->data, block, result)
                                              : sw::kNoReferenceData;
    if (s != sw::kOk) return Status(s);
    std::span<const std::uint8_t> out(result);
    if (a.ins == 0xC8) {
      // The message alone (at most 245 bytes of a 2048-bit block) goes in one answer.
      if (auto at = Type2MessageOffset(result)) return Answer(out.subspan(*at));
    }
    if (out.size() <= kChainPart) return Answer(out);
    Response r = Answer(out.first(kChainPart));
    r.sw = static_cast<std::uint16_t>(sw::kMoreData | (out.size() - kChainPart));
    pendingResponse_.assign(out.begin() + kChainPart, out.end());
    return r;
  }

  // 00 C0 00 00 Le: GET RESPONSE, the rest of the last command's result (Le 00 or its length;
  // another Le answers 6Cxx and keeps it). Only as the very next command.
  Response GetResponse(const Apdu& a) {
    Bytes rest;
    rest.swap(pendingResponse_);
    if (rest.empty()) return Status(sw::kConditions);
    if (a.p1 != 0x00 || a.p2 != 0x00) return Status(sw::kWrongP1P2);
    if (a.body.size() != 1) return Status(sw::kWrongLength);
    if (a.body[0] != 0 && a.body[0] != rest.size()) {
      const auto size = static_cast<std::uint8_t>(rest.size());
      rest.swap(pendingResponse_);
      return Status(static_cast<std::uint16_t>(sw::kWrongLe | size));
    }
    return Answer(rest);
  }

  // 80 2C 00 00 10 unlock-key(8) new-PIN(8): sets the PIN and its tries, unblocking it. The
  // unlock key has tries of its own, spent on disk before the key is compared.
  Response PinReload(const Apdu& a) {
    if (a.p1 != 0 || a.p2 != 0) return Status(sw::kWrongP1P2);
    std::span<const std::uint8_t> data;
    if (!CommandData(a, false, &data) || data.size() != 2 * kPinSize) {
      return Status(sw::kWrongLength);
    }
    File* kf = CurrentKeyFile();
    const Key* unlock = kf != nullptr ? kf->FindKey(keytype::kUnlock) : nullptr;
    if (unlock == nullptr || kf->FindKey(keytype::kPin) == nullptr) {
      return Status(sw::kNoReferenceData);
    }
    if (unlock->Blocked()) return Status(sw::kBlocked);
    if (const std::uint16_t s = SpendTry(&CardImpl::UnlockCounter); s != sw::kOk) return Status(s);
    kf = CurrentKeyFile();
    unlock = kf != nullptr ? kf->FindKey(keytype::kUnlock) : nullptr;
    Key* pin = kf != nullptr ? kf->FindKey(keytype::kPin) : nullptr;
    if (unlock == nullptr || pin == nullptr) return Status(sw::kInternal);
    const bool right = Equal(data.first(kPinSize), unlock->value);
    Compared();
    if (!right) return Status(unlock->Blocked() ? sw::kBlocked : sw::kAuthFailed);
    RestoreTries(&CardImpl::UnlockCounter, unlock->MaxTries());
    pin->value.assign(data.begin() + kPinSize, data.end());
    pin->triesLeft = pin->MaxTries();
    pinVerifiedIn_.reset();
    dirty_ = true;
    return Status(sw::kOk);
  }

  // 80 24 00 00 10 current-PIN(8) new-PIN(8): the current PIN is presented as VERIFY presents it.
  Response PinChange(const Apdu& a) {
    if (a.p1 != 0 || a.p2 != 0) return Status(sw::kWrongP1P2);
    std::span<const std::uint8_t> data;
    if (!CommandData(a, false, &data) || data.size() != 2 * kPinSize) {
      return Status(sw::kWrongLength);
    }
    Response r = PresentPin(data.first(kPinSize));
    if (r.sw != sw::kOk) return r;
    Key* pin = CurrentPin();
    if (pin == nullptr) return Status(sw::kInternal);
    pin->value.assign(data.begin() + kPinSize, data.end());
    pin->triesLeft = pin->MaxTries();
    dirty_ = true;
    if (!Commit()) return Status(sw::kMemoryFailure);
    pinVerifiedIn_ = dfPath_;
    return r;
  }

  std::mutex mu_;
  const std::string path_;                     // resolved: the real file, not a link to it
  const std::unique_ptr<ImageLock> openLock_;  // shared for the card's life
  CardState state_;
  Bytes saved_;                         // the image file's bytes as last written or read
  CounterArea area_;                    // saved_'s try-counter area
  KeptImageFile imageFile_;             // the image file, kept open for changes in place
  FileIdentity identity_;               // the image file saved_ came from
  bool onDisk_ = true;                  // the file is there (the card found it removed otherwise)
  bool dirty_ = false;                  // a change other than of try counters is pending
  bool countersDirty_ = false;          // a change of try counters is pending
  bool lastTrySpent_ = false;           // the last try spent took a counter's last
  bool canWrite_ = false;               // this command holds the image's lock
  const ImageLock::SessionId session_;  // this reader session, as recorded in the lock file

  // Security state: cleared at every reset, never written to the image.
  std::vector<std::uint16_t> dfPath_;  // FIDs from the MF to the current DF
  std::optional<std::uint16_t> ef_;    // current EF, a child of the current DF
  bool authenticated_ = false;         // external authentication passed
  std::optional<std::vector<std::uint16_t>> pinVerifiedIn_;  // DF whose PIN was verified
  std::array<std::uint8_t, kChallengeSize> challenge_{};
  bool haveChallenge_ = false;
  std::array<std::uint8_t, 16> ssf33Key_{};
  bool ssf33Loaded_ = false;
  std::optional<HeldHalf> chain_;
  bool chainForgotten_ = false;  // a held half was forgotten since the last operation
  Bytes pendingResponse_;        // the rest of a result answered with 61xx
};

std::span<const CardImpl::Command> CardImpl::Commands() {
  static const Command kTable[] = {
      {0x00, 0x12, &CardImpl::ResetCommand},
      {0x00, 0xA4, &CardImpl::Select},
      {0x00, 0x20, &CardImpl::Verify},
      {0x00, 0xB0, &CardImpl::ReadBinary},
      {0x00, 0xD6, &CardImpl::UpdateBinary},
      {0x80, 0xE0, &CardImpl::CreateFile},
      {0x00, 0x84, &CardImpl::GetChallenge},
      {0x00, 0x82, &CardImpl::ExternalAuthenticate},
      {0x80, 0x0E, &CardImpl::EraseDf},
      {0x80, 0xD4, &CardImpl::WriteKey},
      {0x80, 0x78, &CardImpl::Ssf33},
      {0x80, 0xCE, &CardImpl::GenerateKeyPair},
      {0x80, 0xC8, &CardImpl::PrivateKeyOperation},
      {0x80, 0xC2, &CardImpl::PrivateKeyOperation},
      {0x90, 0xC8, &CardImpl::PrivateKeyOperation},
      {0x90, 0xC2, &CardImpl::PrivateKeyOperation},
      {0x00, 0xC0, &CardImpl::GetResponse},
      {0x80, 0x2C, &CardImpl::PinReload},
      {0x80, 0x24, &CardImpl::PinChange},
      {0x00, 0xCA, &CardImpl::GetData},
  };
  return kTable;
}

}  // namespace

namespace {

// Opens the card whose image is at real, a path with its links followed; on the lock file
// session holds open, when given and free for it.
std::unique_ptr<Card> OpenResolved(const std::string& real, const ImageLock* session,
                                   bool create_if_missing, const BlankCardOptions& blank,
                                   std::string* error) {
  std::string why;
  auto fail = [&](const std::string& message) -> std::unique_ptr<Card> {
    if (error != nullptr) *error = message;
    return nullptr;
  };
  try {
    ImageLock::SessionId session_id{};
    if (!RandomBytes(session_id.data(), session_id.size())) {
      return fail("no random session identifier");
    }
    // Shared with every other open card of this image; it only keeps the image from being
    // replaced by a tool while the card is open. A card on a session takes it on the
    // session's own lock file.
    std::unique_ptr<ImageLock> open_lock;
    if (session != nullptr) open_lock = ImageLock::AcquireOpenOn(*session);
    if (open_lock == nullptr)
      open_lock = ImageLock::Acquire(real, ImageLock::Mode::kOpen, true, &why);
    if (open_lock == nullptr) return fail(why);
    CardState state;
    Bytes image;
    CounterArea area;
    KeptImageFile image_file;  // the file read, kept open for the card's changes in place
    FileIdentity identity{};
    {
      // The command lock is given back before the card takes over the open lock it is held on.
      const CommandLock lock(*open_lock, real, &why);
      if (lock.get() == nullptr) return fail(why);
      RemoveStaleTemporary(real, *lock.get());
      // The image is read first; only a read that fails asks whether there is a file at all.
      const bool read = ReadImageFile(real, &image, &identity, &why, &image_file);
      const int exists = read ? 1 : PathExists(real, nullptr);
      if (exists < 0 || (exists == 1 && !read)) return fail(why);
      if (exists == 1) {
        // The bytes read are the state last written: a failed write goes back to them. Bytes
        // this process last had parsed are not parsed again.
        if (!TakeClosedCard(real, image, &state, &area) &&
            !ParseImage(image, &state, &why, nullptr, &area)) {
          return fail(why);
        }
      } else {
        if (!create_if_missing) return fail("no card image there");
        state.hasSsf33 = blank.hasSsf33;
        if (!MakeCardSerial(&state.serial)) return fail("no random serial for the new card");
        std::copy(std::begin(blank.transportKey), std::end(blank.transportKey),
                  state.transportKey.begin());
        image = SerializeImage(state);
        if (image.empty()) return fail("cannot serialise the card state");
        if (!WriteImageFile(real, image, &why, &identity)) return fail(why);
        area = NoCounterArea(state, image);
      }
    }
    return std::make_unique<CardImpl>(real, std::move(open_lock), std::move(state),
                                      std::move(image), std::move(area), std::move(image_file),
                                      identity, session_id);
  } catch (const std::exception& e) {
    return fail(std::string("cannot open the card: ") + e.what());
  }
}

}  // namespace

std::unique_ptr<Card> Card::Open(const std::string& path, bool create_if_missing,
                                 const BlankCardOptions& blank, std::string* error) {
  std::string why;
  std::string real;
  try {
    real = ResolveImagePath(path, &why);
  } catch (const std::exception& e) {
    why = std::string("cannot open the card: ") + e.what();
  }
  if (real.empty()) {
    if (error != nullptr) *error = why;
    return nullptr;
  }
  return OpenResolved(real, nullptr, create_if_missing, blank, error);
}

std::unique_ptr<Card> Card::Open(const SessionLock& session, bool create_if_missing,
                                 const BlankCardOptions& blank, std::string* error) {
  return OpenResolved(session.ImagePath(), SessionImageLock(session), create_if_missing, blank,
                      error);
}

}  // namespace cardos

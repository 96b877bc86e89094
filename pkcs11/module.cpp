// libquorvane-pkcs11: a Cryptoki 2.40 module over the library's public interface. One slot
// for the reader the driver opens; the token is the card's key store.
#include "module.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <chrono>
#include <new>
#include <optional>

#include "clients/card_status.h"
#include "clients/rsa_records.h"
#include "pin_entry.h"
#include "secret_keys.h"
#include "session_keys.h"

#ifndef QVP11_SO_PIN
#error "QVP11_SO_PIN must hold the configured unlock key (the build setting QV_UNLOCK_KEY)"
#endif

namespace qvp11 {

void Module::Clear() {
  sessions.clear();
  objects.clear();
  tokenHandles.clear();
  login = Login::kPublic;
  storeName.clear();
  keyPaths = {};
  card.reset();
}

namespace {

constexpr CK_SLOT_ID kSlot = 0;
constexpr std::size_t kPinLength = 6;
constexpr CK_ULONG kMinBits = 508;
constexpr CK_ULONG kMaxBits = 2048;
constexpr CK_ULONG kCardBits = 1024;

}  // namespace

std::recursive_mutex gMutex;
Module gModule;

namespace {

// Cryptoki's rule for every output: a null buffer asks for the size (CKR_OK), one shorter
// than needed is CKR_BUFFER_TOO_SMALL; both set *length to the size needed. Nothing when the
// output fits.
std::optional<CK_RV> OutputNeeds(const void* out, CK_ULONG* length, CK_ULONG needed) {
  if (out != nullptr && *length >= needed) return std::nullopt;
  const CK_RV rv = out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  *length = needed;
  return rv;
}

void Pad(unsigned char* field, std::size_t size, std::string_view text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

// The security officer's PIN is the configured unlock key; compared in constant time and
// never before its length is known to match.
bool IsSoPin(const CK_UTF8CHAR* pin, CK_ULONG length) {
  static constexpr std::uint8_t kSoPin[] = {QVP11_SO_PIN};
  return pin != nullptr && length == sizeof kSoPin &&
         CRYPTO_memcmp(pin, kSoPin, sizeof kSoPin) == 0;
}

// A user PIN as the library takes it: six characters, none of them zero.
std::optional<SecretBytes> PinText(const CK_UTF8CHAR* pin, CK_ULONG length) {
  if (pin == nullptr || length != kPinLength) return std::nullopt;
  if (std::find(pin, pin + length, 0) != pin + length) return std::nullopt;
  SecretBytes text(Bytes(pin, pin + length));
  text.bytes.push_back(0);
  return text;
}

// ---- mechanisms ---------------------------------------------------------------------------

struct MechanismEntry {
  CK_MECHANISM_TYPE type;
  CK_ULONG minBits, maxBits;
  CK_FLAGS flags;
};

const std::vector<MechanismEntry>& Mechanisms() {
  // Sizes in bits: the card's pairs are 1024 bits, software session pairs 508 to 2048.
  static const std::vector<MechanismEntry> table = {
      {CKM_RSA_PKCS_KEY_PAIR_GEN, kMinBits, kMaxBits, CKF_HW | CKF_GENERATE_KEY_PAIR},
      {CKM_RSA_PKCS, kMinBits, kMaxBits,
       CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY},
      {CKM_RSA_X_509, kMinBits, kMaxBits,
       CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY},
      {CKM_SHA1_RSA_PKCS, kMinBits, kMaxBits, CKF_HW | CKF_SIGN | CKF_VERIFY},
      {CKM_SHA256_RSA_PKCS, kMinBits, kMaxBits, CKF_HW | CKF_SIGN | CKF_VERIFY},
      {CKM_SHA384_RSA_PKCS, kMinBits, kMaxBits, CKF_HW | CKF_SIGN | CKF_VERIFY},
      {CKM_SHA512_RSA_PKCS, kMinBits, kMaxBits, CKF_HW | CKF_SIGN | CKF_VERIFY},
      {CKM_RSA_PKCS_PSS, kMinBits, kMaxBits, CKF_HW | CKF_SIGN | CKF_VERIFY},
      {CKM_SHA1_RSA_PKCS_PSS, kMinBits, kMaxBits, CKF_HW | CKF_SIGN | CKF_VERIFY},
      {CKM_SHA256_RSA_PKCS_PSS, kMinBits, kMaxBits, CKF_HW | CKF_SIGN | CKF_VERIFY},
      {CKM_SHA384_RSA_PKCS_PSS, kMinBits, kMaxBits, CKF_HW | CKF_SIGN | CKF_VERIFY},
      {CKM_SHA512_RSA_PKCS_PSS, kMinBits, kMaxBits, CKF_HW | CKF_SIGN | CKF_VERIFY},
      {CKM_RSA_PKCS_OAEP, kMinBits, kMaxBits, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT},
      // Secret keys of a session, in software (sizes in bytes).
      {CKM_DES3_KEY_GEN, 24, 24, CKF_GENERATE},
      {CKM_DES3_ECB, 24, 24, CKF_ENCRYPT | CKF_DECRYPT},
      {CKM_DES3_CBC, 24, 24, CKF_ENCRYPT | CKF_DECRYPT},
      {CKM_DES3_CBC_PAD, 24, 24, CKF_ENCRYPT | CKF_DECRYPT},
      {CKM_AES_ECB, 16, 32, CKF_ENCRYPT | CKF_DECRYPT},
      {CKM_AES_CBC, 16, 32, CKF_ENCRYPT | CKF_DECRYPT},
      {CKM_AES_CBC_PAD, 16, 32, CKF_ENCRYPT | CKF_DECRYPT},
      {CKM_AES_KEY_GEN, 16, 32, CKF_GENERATE},
      {CKM_GENERIC_SECRET_KEY_GEN, 1, 512, CKF_GENERATE},
      {CKM_SHA_1_HMAC, 1, 512, CKF_SIGN | CKF_VERIFY},
      {CKM_SHA256_HMAC, 1, 512, CKF_SIGN | CKF_VERIFY},
      {CKM_SHA384_HMAC, 1, 512, CKF_SIGN | CKF_VERIFY},
      {CKM_SHA512_HMAC, 1, 512, CKF_SIGN | CKF_VERIFY},
      {CKM_MD5, 0, 0, CKF_DIGEST},
      {CKM_SHA_1, 0, 0, CKF_DIGEST},
      {CKM_SHA256, 0, 0, CKF_DIGEST},
      {CKM_SHA384, 0, 0, CKF_DIGEST},
      {CKM_SHA512, 0, 0, CKF_DIGEST},
  };
  return table;
}

const MechanismEntry* FindMechanism(CK_MECHANISM_TYPE type) {
  for (const MechanismEntry& m : Mechanisms()) {
    if (m.type == type) return &m;
  }
  return nullptr;
}

}  // namespace

// ---- state helpers ------------------------------------------------------------------------

bool Visible(const Object& object) {
  return !object.IsPrivate() || gModule.login == Login::kUser;
}

Session* FindSession(CK_SESSION_HANDLE h) {
  auto it = gModule.sessions.find(h);
  return it == gModule.sessions.end() ? nullptr : &it->second;
}

// Inside a session a token that stopped answering was removed only when the driver no longer
// sees a card in the reader. A card still there that could not be opened (held by another
// program past the driver's wait, or not answering) is a device error, never "removed".
CK_RV InSession(CK_RV rv) {
  if (rv != CKR_TOKEN_NOT_PRESENT) return rv;
  return ReadCardIdentity().present ? CKR_DEVICE_ERROR : CKR_DEVICE_REMOVED;
}

ObjectPtr FindObject(CK_OBJECT_HANDLE h) {
  auto it = gModule.objects.find(h);
  if (it == gModule.objects.end() || !Visible(*it->second)) return nullptr;
  return it->second;
}

namespace {
std::string Identity(const Object& object) {
  if (object.origin == Origin::kCardKey) {
    return "key:" + std::to_string(object.klass) + ":" + std::to_string(object.keySpec);
  }
  return "file:" + std::to_string(object.fileKind) + ":" + object.fileLabel;
}
}  // namespace

CK_OBJECT_HANDLE AddObject(ObjectPtr object) {
  CK_OBJECT_HANDLE h = 0;
  if (object->origin != Origin::kSession) {
    auto [it, fresh] = gModule.tokenHandles.try_emplace(Identity(*object), gModule.nextObject);
    if (fresh) ++gModule.nextObject;
    h = it->second;
  } else {
    h = gModule.nextObject++;
  }
  object->handle = h;
  gModule.objects[h] = std::move(object);
  return h;
}

namespace {

// A client asks for the slot list, the slot, the token and a session in quick succession, and
// each question would open the reader again: an answer from the card is taken as standing for
// a short while. Any failed card call, and formatting, ask the card again; the PIN's state is
// asked again after every PIN the module presents.
constexpr auto kPresenceValid = std::chrono::milliseconds(200);

struct CardView {
  bool storeKnown = false;  // the library read the key store at storeSince
  std::chrono::steady_clock::time_point storeSince{};
  bool pinKnown = false;  // probed.pin is the card's answer from pinSince
  std::chrono::steady_clock::time_point pinSince{};
  qv::clients::CardStatus probed;
};
CardView gView;

bool Fresh(std::chrono::steady_clock::time_point since) {
  return std::chrono::steady_clock::now() - since < kPresenceValid;
}

void ForgetPresence() {
  gView = {};
}

void ForgetPin() {
  gView.pinKnown = false;
}

// The card's status beside the library (card_status.h). Every caller holds the module's lock,
// as for its library calls, so the probe never comes between two commands of one of them.
const qv::clients::CardStatus& Probe() {
  gView.probed = qv::clients::ProbeCard();
  gView.pinKnown = gView.probed.storeFound;
  gView.pinSince = std::chrono::steady_clock::now();
  return gView.probed;
}

// The sessions, the login and the objects belong to the card they were made with. Every call
// that reaches the card, or reports the slot, the token or a session's login, first asks the
// reader driver which card is in the reader (ICC_identity: no card command, no reset). Another
// card ends everything of the old one before anything is sent: every session (their handles
// are invalid from then on), the login with the PIN the library cached for it, the objects and
// their handles, and what was read of the token. So nothing of card A reaches card B, whose
// objects show only as B's PIN allows. While no card can be told (a reader unplugged, the
// service restarting) nothing ends: the calls that need the card find none, and the card found
// next is judged then. A PC/SC card taken out and put back in that time is another card: the
// reader's event counter has moved on.
}  // namespace

void FollowCard() {
  CardIdentity now = ReadCardIdentity();
  if (!now.present) return;
  if (gModule.card && *gModule.card == now) return;
  if (gModule.card) {
    gModule.Clear();
    QVCA_Logout();
    ForgetPresence();
  }
  gModule.card = std::move(now);
}

namespace {

// CKR_OK when the library reads the key store. The library answers no card and a card without
// a key store alike; the probe tells them apart: a card that answers without a store the
// library can select is a token not recognised (C_InitToken formats it), no reader or no card
// is no token.
CK_RV TokenState() {
  if (gView.storeKnown && Fresh(gView.storeSince)) return CKR_OK;
  std::int32_t rc = 0;
  std::string name = ReadStoreName(&rc);
  gView.storeKnown = rc == 0;
  if (rc == 0) {
    gView.storeSince = std::chrono::steady_clock::now();
    gModule.storeName = std::move(name);
    return CKR_OK;
  }
  if (rc != ERR_SELECT_STORE) return FromLibrary(rc, CKR_DEVICE_ERROR);
  return Probe().cardAnswered ? CKR_TOKEN_NOT_RECOGNIZED : CKR_TOKEN_NOT_PRESENT;
}

// A slot holds a token when a card answers in the reader, recognised or not.
bool CardInSlot() {
  const CK_RV rv = TokenState();
  return rv == CKR_OK || rv == CKR_TOKEN_NOT_RECOGNIZED;
}

// The answer to a PIN the card refused: a PIN that is blocked now (by this refusal or before
// it) is CKR_PIN_LOCKED, so the caller learns at once that no PIN can do any more.
CK_RV PinRefused() {
  return Probe().pin == qv::clients::PinState::kBlocked ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
}

// Which of the token's objects a search can find: the container's keys, the store's files.
struct Kinds {
  bool keys = true;
  bool files = true;
  std::uint32_t keySpec = 0;  // keys: only this pair (a search naming its CKA_ID), 0 both
};

Kinds KindsFor(const Template& t) {
  bool bad = false;
  Kinds kinds;
  if (const std::optional<CK_ULONG> klass = t.GetUlong(CKA_CLASS, &bad); klass) {
    kinds.keys = *klass == CKO_PUBLIC_KEY || *klass == CKO_PRIVATE_KEY;
    kinds.files = *klass == CKO_CERTIFICATE || *klass == CKO_DATA;
  }
  // The container's pairs carry CKA_ID 01 and 02: another CKA_ID matches neither.
  if (const std::optional<Bytes> id = t.GetBytes(CKA_ID); id && kinds.keys) {
    if (*id == Bytes{kSignatureId}) {
      kinds.keySpec = AT_SIGNATURE;
    } else if (*id == Bytes{kExchangeId}) {
      kinds.keySpec = AT_KEYEXCHANGE;
    } else {
      kinds.keys = false;
    }
  }
  return kinds;
}

// Reads the token's objects of those kinds again: the card may have been changed by another
// program. Each card call opens the reader, so a search for keys does not read the files, and
// one for a key pair's CKA_ID reads only that pair.
CK_RV Refresh(Kinds kinds = {}) {
  // The store's name is read once: formatting writes the same one. A search that reads nothing
  // from the card still asks whether it is there.
  CK_RV rv = gModule.storeName.empty() || (!kinds.keys && !kinds.files) ? TokenState() : CKR_OK;
  std::vector<ObjectPtr> fresh;
  if (rv == CKR_OK && kinds.files) rv = ReadFileObjects(&fresh);
  if (rv == CKR_OK && kinds.keys) {
    rv = ReadCardKeys(gModule.storeName, kinds.keySpec, &gModule.keyPaths, &fresh);
  }
  for (auto it = gModule.objects.begin(); it != gModule.objects.end();) {
    const Object& object = *it->second;
    const bool keyRead = object.origin == Origin::kCardKey && kinds.keys &&
                         (kinds.keySpec == 0 || object.keySpec == kinds.keySpec);
    const bool fileRead =
        (object.origin == Origin::kCertificate || object.origin == Origin::kDataFile) &&
        kinds.files;
    it = rv != CKR_OK || keyRead || fileRead ? gModule.objects.erase(it) : std::next(it);
  }
  if (rv != CKR_OK) {
    ForgetPresence();
    return rv;
  }
  gView.storeKnown = true;
  gView.storeSince = std::chrono::steady_clock::now();
  for (ObjectPtr& object : fresh) AddObject(std::move(object));
  return CKR_OK;
}

void EndLogin() {
  QVCA_Logout();
  gModule.login = Login::kPublic;
  for (auto& [h, session] : gModule.sessions) {
    for (Operation* op : {&session.sign, &session.verify, &session.encrypt, &session.decrypt}) {
      if (op->active && op->key && op->key->IsPrivate()) op->Reset();
    }
  }
}

void CloseSessionLocked(CK_SESSION_HANDLE h) {
  for (auto it = gModule.objects.begin(); it != gModule.objects.end();) {
    const bool mine = it->second->origin == Origin::kSession && it->second->owner == h;
    it = mine ? gModule.objects.erase(it) : std::next(it);
  }
  gModule.sessions.erase(h);
  // The login belongs to the application's sessions: it ends with the last of them.
  if (gModule.sessions.empty()) EndLogin();
}

// ---- fork ---------------------------------------------------------------------------------

// A child starts uninitialised, as the standard asks: it must call C_Initialize before using
// the module, and it does not inherit its parent's sessions or login.
void ForkPrepare() {
  gMutex.lock();
}
void ForkParent() {
  gMutex.unlock();
}
void ForkChild() {
  // The lock belongs to the parent's thread, which does not exist here: start a fresh one.
  new (&gMutex) std::recursive_mutex();
  gModule.Clear();
  ForgetPresence();
  gModule.initialized = false;
}

// ---- general -----------------------------------------------------------------------------

CK_RV Initialize(void* initArgs) {
  if (initArgs != nullptr) {
    const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(initArgs);
    const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                      (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
    if (args->pReserved != nullptr || (given != 0 && given != 4)) return CKR_ARGUMENTS_BAD;
    // Only the operating system's locks are used: callers' mutex functions alone cannot do.
    if (given == 4 && (args->flags & CKF_OS_LOCKING_OK) == 0) return CKR_CANT_LOCK;
  }
  static std::once_flag atfork;
  std::call_once(atfork, [] { pthread_atfork(ForkPrepare, ForkParent, ForkChild); });
  Lock lock(gMutex);
  if (gModule.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  gModule.Clear();
  ForgetPresence();
  QVCA_Logout();
  ReadProtectedPathSetting();
  gModule.initialized = true;
  return CKR_OK;
}

CK_RV Finalize(void* reserved_) {
  return WithModule(Follow::kNone, [&] {
    if (reserved_ != nullptr) return CKR_ARGUMENTS_BAD;
    EndSlotWaits();
    gModule.Clear();
    QVCA_Logout();
    gModule.initialized = false;
    return CKR_OK;
  });
}

CK_RV GetInfo(CK_INFO* info) {
  return WithModule(Follow::kNone, [&] {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    *info = CK_INFO{};
    info->cryptokiVersion = {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR};
    Pad(info->manufacturerID, sizeof info->manufacturerID, "quorvane");
    Pad(info->libraryDescription, sizeof info->libraryDescription, "quorvane PKCS #11 module");
    info->libraryVersion = {1, 0};
    return CKR_OK;
  });
}

CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* list, CK_ULONG* n) {
  return WithModule(Follow::kCard, [&] {
    if (n == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_ULONG slots = tokenPresent == CK_FALSE || CardInSlot() ? 1 : 0;
    if (const auto rv = OutputNeeds(list, n, slots)) return *rv;
    if (slots == 1) list[0] = kSlot;
    *n = slots;
    return CKR_OK;
  });
}

CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
  return WithModule(Follow::kCard, [&] {
    if (slot != kSlot) return CKR_SLOT_ID_INVALID;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    *info = CK_SLOT_INFO{};
    Pad(info->slotDescription, sizeof info->slotDescription, "quorvane reader");
    Pad(info->manufacturerID, sizeof info->manufacturerID, "quorvane");
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (CardInSlot() ? CKF_TOKEN_PRESENT : 0);
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    return CKR_OK;
  });
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
  return WithModule(Follow::kCard, [&] {
    if (slot != kSlot) return CKR_SLOT_ID_INVALID;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    if (const CK_RV rv = TokenState(); rv != CKR_OK) return rv;
    // The PIN's flags: what the card says of its PIN, asked again after any PIN presented.
    if (!gView.pinKnown || !Fresh(gView.pinSince)) {
      const qv::clients::CardStatus& card = Probe();
      if (!card.cardAnswered || !card.storeFound) {
        ForgetPresence();  // gone since the library read it
        return card.cardAnswered ? CKR_TOKEN_NOT_RECOGNIZED : CKR_TOKEN_NOT_PRESENT;
      }
    }
    *info = CK_TOKEN_INFO{};
    Pad(info->label, sizeof info->label, gModule.storeName);
    Pad(info->manufacturerID, sizeof info->manufacturerID, "quorvane");
    Pad(info->model, sizeof info->model, "card key store");
    // The serial number is the card's, as the reader driver tells it, so that URIs tell cards
    // apart (blank while the driver has told no card yet).
    Pad(info->serialNumber, sizeof info->serialNumber,
        gModule.card ? SerialText(*gModule.card) : "");
    info->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    if (ProtectedPath()) info->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
    // Tries below those the PIN is written with mean a wrong PIN since the last right one; at
    // one left the next wrong PIN blocks it (blocked: until C_InitPIN as the security officer).
    const qv::clients::CardStatus& card = gView.probed;
    if (card.pin == qv::clients::PinState::kBlocked) {
      info->flags |= CKF_USER_PIN_LOCKED;
    } else if (card.PinCountLow()) {
      info->flags |= CKF_USER_PIN_COUNT_LOW;
      if (card.pinTriesLeft == 1) info->flags |= CKF_USER_PIN_FINAL_TRY;
    }
    info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    CK_ULONG rw = 0;
    for (const auto& [h, s] : gModule.sessions) rw += (s.flags & CKF_RW_SESSION) != 0 ? 1 : 0;
    info->ulSessionCount = gModule.sessions.size();
    info->ulRwSessionCount = rw;
    info->ulMaxPinLen = kPinLength;
    info->ulMinPinLen = kPinLength;
    info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    return CKR_OK;
  });
}

CK_RV GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE* list, CK_ULONG* n) {
  return WithModule(Follow::kNone, [&] {
    if (slot != kSlot) return CKR_SLOT_ID_INVALID;
    if (n == nullptr) return CKR_ARGUMENTS_BAD;
    const auto& table = Mechanisms();
    if (const auto rv = OutputNeeds(list, n, table.size())) return *rv;
    for (std::size_t i = 0; i < table.size(); ++i) list[i] = table[i].type;
    *n = table.size();
    return CKR_OK;
  });
}

CK_RV GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  return WithModule(Follow::kNone, [&] {
    if (slot != kSlot) return CKR_SLOT_ID_INVALID;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    const MechanismEntry* m = FindMechanism(type);
    if (m == nullptr) return CKR_MECHANISM_INVALID;
    info->ulMinKeySize = m->minBits;
    info->ulMaxKeySize = m->maxBits;
    info->flags = m->flags;
    return CKR_OK;
  });
}

// ---- token administration -----------------------------------------------------------------

CK_RV InitToken(CK_SLOT_ID slot, CK_UTF8CHAR* soPin, CK_ULONG soPinLength, CK_UTF8CHAR* label) {
  return WithModule(Follow::kCard, [&] {
    if (slot != kSlot) return CKR_SLOT_ID_INVALID;
    if (soPin == nullptr || label == nullptr) return CKR_ARGUMENTS_BAD;
    if (!gModule.sessions.empty()) return CKR_SESSION_EXISTS;
    // Checked before anything reaches the card: formatting needs the security officer's PIN.
    if (!IsSoPin(soPin, soPinLength)) return CKR_PIN_INCORRECT;
    // The token's label is the key store's name, which the card's layout fixes.
    const std::int32_t rc = QVCA_Format(0, 0);
    ForgetPresence();
    gModule.keyPaths = {};
    Refresh();
    return rc == 0 ? CKR_OK : FromLibrary(rc, CKR_DEVICE_ERROR);
  });
}

CK_RV InitPin(CK_SESSION_HANDLE h, CK_UTF8CHAR* pin, CK_ULONG length) {
  return WithSession(h, Follow::kCard, [&](Session& s) {
    if (gModule.login != Login::kSecurityOfficer) return CKR_USER_NOT_LOGGED_IN;
    if ((s.flags & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_ONLY;
    if (pin == nullptr) return CKR_ARGUMENTS_BAD;
    if (length != kPinLength) return CKR_PIN_LEN_RANGE;
    const std::optional<SecretBytes> text = PinText(pin, length);
    if (!text) return CKR_PIN_INVALID;
    // The unblock: the card's PIN is set with the unlock key, which also clears a blocked PIN.
    const std::int32_t rc = QVCA_SetPin(1, reinterpret_cast<const char*>(text->bytes.data()));
    ForgetPin();
    return InSession(FromLibrary(rc, CKR_DEVICE_ERROR));
  });
}

CK_RV SetPin(CK_SESSION_HANDLE h, CK_UTF8CHAR* oldPin, CK_ULONG oldLength, CK_UTF8CHAR* newPin,
             CK_ULONG newLength) {
  return WithSession(h, Follow::kCard, [&](Session& s) {
    if ((s.flags & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_ONLY;
    // The security officer's PIN is the configured unlock key and cannot be changed here.
    if (gModule.login == Login::kSecurityOfficer) return CKR_FUNCTION_NOT_SUPPORTED;
    // Without the protected path both PINs are named; with it they are asked for here, never
    // left to the library.
    qv::clients::Pin typedCurrent;
    qv::clients::Pin typedNext;
    if (oldPin == nullptr && newPin == nullptr) {
      if (!ProtectedPath()) return CKR_ARGUMENTS_BAD;
      if (const CK_RV rv = AskPinChange(typedCurrent, typedNext); rv != CKR_OK) return rv;
      oldPin = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(typedCurrent.c_str()));
      oldLength = typedCurrent.size();
      newPin = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(typedNext.c_str()));
      newLength = typedNext.size();
    }
    // The current PIN is always passed: without it the library would set the PIN with the
    // unlock key, and anyone could change it.
    if (oldPin == nullptr || newPin == nullptr) return CKR_ARGUMENTS_BAD;
    if (newLength != kPinLength) return CKR_PIN_LEN_RANGE;
    std::optional<SecretBytes> current = PinText(oldPin, oldLength);
    std::optional<SecretBytes> next = PinText(newPin, newLength);
    if (!current) return CKR_PIN_INCORRECT;
    if (!next) return CKR_PIN_INVALID;
    ByteBlob currentBlob{static_cast<std::uint32_t>(current->bytes.size()), current->bytes.data()};
    ByteBlob nextBlob{static_cast<std::uint32_t>(next->bytes.size()), next->bytes.data()};
    const std::int32_t rc =
        QV_SetPVKEnabelData(gModule.storeName.c_str(), &currentBlob, &nextBlob, PIN_MODE_GIVEN);
    ForgetPin();
    // A caller who was not logged in stays so. A logged-in one signs with the new PIN from now
    // on: the library's change leaves the PIN it cached before, which the card no longer takes
    // and would spend a try on, so the login is renewed with the new one.
    if (gModule.login != Login::kUser) {
      QVCA_Logout();
    } else if (rc == 0 && QVCA_Login(1, reinterpret_cast<const char*>(next->bytes.data())) != 0) {
      EndLogin();
    }
    if (rc == ERR_CARD_COMMAND) return PinRefused();
    return InSession(FromLibrary(rc, CKR_DEVICE_ERROR));
  });
}

// ---- sessions -----------------------------------------------------------------------------

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void* /*application*/, CK_NOTIFY /*notify*/,
                  CK_SESSION_HANDLE* out) {
  return WithModule(Follow::kCard, [&] {
    if (slot != kSlot) return CKR_SLOT_ID_INVALID;
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if (gModule.login == Login::kSecurityOfficer && (flags & CKF_RW_SESSION) == 0) {
      return CKR_SESSION_READ_WRITE_SO_EXISTS;
    }
    if (const CK_RV rv = TokenState(); rv != CKR_OK) return rv;
    const CK_SESSION_HANDLE h = gModule.nextSession++;
    gModule.sessions[h].flags = flags & (CKF_SERIAL_SESSION | CKF_RW_SESSION);
    *out = h;
    return CKR_OK;
  });
}

CK_RV CloseSession(CK_SESSION_HANDLE h) {
  return WithSession(h, Follow::kNone, [&](Session& /*session*/) {
    CloseSessionLocked(h);
    return CKR_OK;
  });
}

CK_RV CloseAllSessions(CK_SLOT_ID slot) {
  return WithModule(Follow::kNone, [&] {
    if (slot != kSlot) return CKR_SLOT_ID_INVALID;
    while (!gModule.sessions.empty()) CloseSessionLocked(gModule.sessions.begin()->first);
    return CKR_OK;
  });
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO* info) {
  return WithSession(h, Follow::kCard, [&](Session& s) {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    const bool rw = (s.flags & CKF_RW_SESSION) != 0;
    info->slotID = kSlot;
    info->flags = s.flags;
    info->ulDeviceError = 0;
    switch (gModule.login) {
      case Login::kUser:
        info->state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
        break;
      case Login::kSecurityOfficer:
        info->state = CKS_RW_SO_FUNCTIONS;
        break;
      default:
        info->state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    }
    return CKR_OK;
  });
}

CK_RV Login_(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG length) {
  return WithSession(h, Follow::kCard, [&](Session& /*session*/) {
    if (user == CKU_CONTEXT_SPECIFIC) return CKR_OPERATION_NOT_INITIALIZED;
    if (user != CKU_USER && user != CKU_SO) return CKR_USER_TYPE_INVALID;
    const Login wanted = user == CKU_SO ? Login::kSecurityOfficer : Login::kUser;
    if (gModule.login == wanted) return CKR_USER_ALREADY_LOGGED_IN;
    if (gModule.login != Login::kPublic) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    if (user == CKU_SO) {
      for (const auto& [sh, s] : gModule.sessions) {
        if ((s.flags & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_ONLY_EXISTS;
      }
      if (pin == nullptr) return CKR_ARGUMENTS_BAD;
      if (!IsSoPin(pin, length)) return CKR_PIN_INCORRECT;
      gModule.login = Login::kSecurityOfficer;
      return CKR_OK;
    }
    // Without the protected path a login names its PIN; with it the PIN is asked for here,
    // never left to the library (which presents its default PIN where it cannot ask).
    qv::clients::Pin typed;
    if (pin == nullptr) {
      if (!ProtectedPath()) return CKR_ARGUMENTS_BAD;
      // Nobody is asked for a PIN the card cannot take any more.
      if (Probe().pin == qv::clients::PinState::kBlocked) return CKR_PIN_LOCKED;
      if (const CK_RV rv = AskUserPin(typed); rv != CKR_OK) return rv;
      pin = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(typed.c_str()));
      length = typed.size();
    }
    // Only the first six bytes would reach the card: any other length is never the PIN.
    const std::optional<SecretBytes> text = PinText(pin, length);
    if (!text) return CKR_PIN_INCORRECT;
    const std::int32_t rc = QVCA_Login(1, reinterpret_cast<const char*>(text->bytes.data()));
    ForgetPin();  // a try spent, or all of them back
    if (rc == 0) {
      gModule.login = Login::kUser;
      return CKR_OK;
    }
    QVCA_Logout();
    if (rc == ERR_PIN) return PinRefused();
    return InSession(FromLibrary(rc, CKR_DEVICE_ERROR));
  });
}

CK_RV Logout(CK_SESSION_HANDLE h) {
  return WithSession(h, Follow::kNone, [&](Session& /*session*/) {
    if (gModule.login == Login::kPublic) return CKR_USER_NOT_LOGGED_IN;
    EndLogin();
    return CKR_OK;
  });
}

// ---- objects ------------------------------------------------------------------------------

// Attributes a caller may give for a session object of its own, besides those the module sets.
CK_RV SessionObject(CK_SESSION_HANDLE h, const Template& t, CK_OBJECT_CLASS klass, ObjectPtr* out) {
  auto object = std::make_shared<Object>();
  object->origin = Origin::kSession;
  object->owner = h;
  if (klass == CKO_CERTIFICATE) {
    bool bad = false;
    const std::optional<CK_ULONG> type = t.GetUlong(CKA_CERTIFICATE_TYPE, &bad);
    const std::optional<Bytes> der = t.GetBytes(CKA_VALUE);
    if (bad || (type && *type != CKC_X_509)) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (!der) return CKR_TEMPLATE_INCOMPLETE;
    if (!CertificateObject(*der, object.get())) return CKR_ATTRIBUTE_VALUE_INVALID;
  } else {
    object->klass = CKO_DATA;
    object->SetUlong(CKA_CLASS, CKO_DATA);
    object->Set(CKA_VALUE, t.GetBytes(CKA_VALUE).value_or(Bytes{}));
    object->Set(CKA_APPLICATION, t.GetBytes(CKA_APPLICATION).value_or(Bytes{}));
    object->Set(CKA_OBJECT_ID, t.GetBytes(CKA_OBJECT_ID).value_or(Bytes{}));
  }
  bool bad = false;
  object->SetFlag(CKA_TOKEN, false);
  object->SetFlag(CKA_PRIVATE, t.GetBool(CKA_PRIVATE, &bad).value_or(false));
  object->SetFlag(CKA_MODIFIABLE, t.GetBool(CKA_MODIFIABLE, &bad).value_or(true));
  if (bad) return CKR_ATTRIBUTE_VALUE_INVALID;
  object->Set(CKA_LABEL, t.GetBytes(CKA_LABEL).value_or(Bytes{}));
  if (klass == CKO_CERTIFICATE) object->Set(CKA_ID, t.GetBytes(CKA_ID).value_or(Bytes{}));
  *out = std::move(object);
  return CKR_OK;
}

CK_RV CreateTokenObject(const Template& t, CK_OBJECT_CLASS klass, std::string* identity) {
  bool bad = false;
  if (t.GetBool(CKA_PRIVATE, &bad).value_or(false)) {
    // Files on the card are readable without the PIN: nothing here could keep one private.
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (bad) return CKR_ATTRIBUTE_VALUE_INVALID;
  const std::optional<Bytes> contents = t.GetBytes(CKA_VALUE);
  const std::string label = [&] {
    const std::optional<Bytes> l = t.GetBytes(CKA_LABEL);
    return l ? std::string(l->begin(), l->end()) : std::string();
  }();
  std::int32_t rc = 0;
  if (klass == CKO_CERTIFICATE) {
    const std::optional<CK_ULONG> type = t.GetUlong(CKA_CERTIFICATE_TYPE, &bad);
    if (bad || (type && *type != CKC_X_509)) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (!contents) return CKR_TEMPLATE_INCOMPLETE;
    Object parsed;
    if (!CertificateObject(*contents, &parsed)) return CKR_ATTRIBUTE_VALUE_INVALID;
    // The role: from the key pair's CKA_ID, or from a label naming the role.
    const std::optional<Bytes> id = t.GetBytes(CKA_ID);
    const CertRole* role = id && !id->empty() ? RoleById(*id) : nullptr;
    if (role == nullptr) role = RoleByLabel(label);
    if (role == nullptr)
      return id && !id->empty() ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_TEMPLATE_INCOMPLETE;
    ByteBlob cert{static_cast<std::uint32_t>(contents->size()),
                  const_cast<std::uint8_t*>(contents->data())};
    rc = QVCERT_ImportCert(gModule.storeName.c_str(), &cert, 1, role->kind, nullptr, role->usage);
    *identity = "file:1:" + std::string(role->label);
  } else {
    std::uint32_t kind = 0;
    if (const std::optional<Bytes> app = t.GetBytes(CKA_APPLICATION); app && !app->empty()) {
      const std::optional<std::uint32_t> k = KindOfApplication(*app);
      if (!k) return CKR_ATTRIBUTE_VALUE_INVALID;
      kind = *k;
    }
    if (label.empty() || label.size() > 31 || label.find('\0') != std::string::npos) {
      return label.empty() ? CKR_TEMPLATE_INCOMPLETE : CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // A data object never takes the place of a certificate or of the private-key file.
    if ((kind == 1 && RoleByLabel(label) != nullptr) || (kind == 2 && label == "LBL_KEY")) {
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    const Bytes data = contents.value_or(Bytes{});
    rc = QVCA_ImportFile(label.c_str(), kind, data.empty() ? nullptr : data.data(),
                         static_cast<std::uint32_t>(data.size()));
    *identity = "file:" + std::to_string(kind) + ":" + label;
  }
  if (rc == ERR_READER_CLOSE || rc == ERR_WRITE_STORE_EF) return CKR_DEVICE_MEMORY;
  return InSession(FromLibrary(rc, CKR_DEVICE_ERROR));
}

// The container's pair a new key goes to: named by CKA_ID (01 exchange, 02 signature), else
// the exchange pair for a key that decrypts and does not sign, the signature pair otherwise.
CK_RV CardPairFor(const Template& pub, const Template& priv, std::uint32_t* out) {
  std::optional<Bytes> id = priv.GetBytes(CKA_ID);
  if (!id || id->empty()) id = pub.GetBytes(CKA_ID);
  bool bad = false;
  std::uint32_t spec = AT_SIGNATURE;
  if (id && !id->empty()) {
    if (id->size() != 1 || ((*id)[0] != kExchangeId && (*id)[0] != kSignatureId)) {
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    *out = (*id)[0] == kExchangeId ? AT_KEYEXCHANGE : AT_SIGNATURE;
    return CKR_OK;
  }
  const bool signs = priv.GetBool(CKA_SIGN, &bad).value_or(true);
  const bool decrypts = priv.GetBool(CKA_DECRYPT, &bad).value_or(false);
  if (!signs && decrypts) spec = AT_KEYEXCHANGE;
  // A new key replaces the pair in its place: only a caller who names that pair by its CKA_ID
  // replaces one that is there. Asked of the card: another program may have made it.
  if (const CK_RV rv = Refresh({true, false, spec}); rv != CKR_OK) return InSession(rv);
  const auto there = gModule.tokenHandles.find("key:" + std::to_string(CKO_PUBLIC_KEY) + ":" +
                                               std::to_string(spec));
  if (there != gModule.tokenHandles.end() && gModule.objects.contains(there->second)) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  *out = spec;
  return bad ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_OK;
}

// A 1024-bit RSA private key given as values, installed as one of the container's pairs.
CK_RV ImportCardKey(Session& s, const Template& t, CK_OBJECT_HANDLE* out) {
  if ((s.flags & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_ONLY;
  if (gModule.login != Login::kUser) return CKR_USER_NOT_LOGGED_IN;
  bool bad = false;
  if (!t.GetBool(CKA_SENSITIVE, &bad).value_or(true) ||
      t.GetBool(CKA_EXTRACTABLE, &bad).value_or(false)) {
    return CKR_TEMPLATE_INCONSISTENT;  // the card gives no private key out
  }
  if (bad) return CKR_ATTRIBUTE_VALUE_INVALID;
  std::uint32_t spec = 0;
  if (const CK_RV rv = CardPairFor(Template{}, t, &spec); rv != CKR_OK) return rv;
  if (const CK_RV rv = CardImportKeyPair(gModule.storeName, spec, t); rv != CKR_OK) {
    return InSession(rv);
  }
  if (const CK_RV rv = Refresh(); rv != CKR_OK) return InSession(rv);
  auto it = gModule.tokenHandles.find("key:" + std::to_string(CKO_PRIVATE_KEY) + ":" +
                                      std::to_string(spec));
  if (it == gModule.tokenHandles.end() || !gModule.objects.contains(it->second)) {
    return CKR_DEVICE_ERROR;
  }
  *out = it->second;
  return CKR_OK;
}

CK_RV CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE* attrs, CK_ULONG n, CK_OBJECT_HANDLE* out) {
  return WithSession(h, Follow::kCard, [&](Session& s) {
    if ((attrs == nullptr && n > 0) || out == nullptr) return CKR_ARGUMENTS_BAD;
    const Template t{attrs, n};
    bool bad = false;
    const std::optional<CK_ULONG> klass = t.GetUlong(CKA_CLASS, &bad);
    const bool token = t.GetBool(CKA_TOKEN, &bad).value_or(false);
    if (bad) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (!klass) return CKR_TEMPLATE_INCOMPLETE;
    const bool key =
        *klass == CKO_PUBLIC_KEY || *klass == CKO_PRIVATE_KEY || *klass == CKO_SECRET_KEY;
    // Keys from outside are session keys, but for a private key the card can hold.
    if (*klass != CKO_CERTIFICATE && *klass != CKO_DATA && (!key || token)) {
      if (token && *klass == CKO_PRIVATE_KEY) return ImportCardKey(s, t, out);
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (!token) {
      ObjectPtr object;
      const CK_RV rv = *klass == CKO_SECRET_KEY ? CreateSecretKey(h, t, &object)
                       : key                    ? SessionRsaKey(h, t, *klass, &object)
                                                : SessionObject(h, t, *klass, &object);
      if (rv != CKR_OK) return rv;
      if (object->IsPrivate() && gModule.login != Login::kUser) return CKR_USER_NOT_LOGGED_IN;
      *out = AddObject(std::move(object));
      return CKR_OK;
    }
    if ((s.flags & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_ONLY;
    std::string identity;
    if (const CK_RV rv = CreateTokenObject(t, *klass, &identity); rv != CKR_OK) return rv;
    if (const CK_RV rv = Refresh(); rv != CKR_OK) return InSession(rv);
    auto it = gModule.tokenHandles.find(identity);
    if (it == gModule.tokenHandles.end() || !gModule.objects.contains(it->second)) {
      return CKR_DEVICE_ERROR;
    }
    *out = it->second;
    return CKR_OK;
  });
}

CK_RV DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE oh) {
  return WithSession(h, Follow::kCard, [&](Session& s) {
    const ObjectPtr object = FindObject(oh);
    if (!object) return CKR_OBJECT_HANDLE_INVALID;
    if (object->origin == Origin::kSession) {
      gModule.objects.erase(oh);
      return CKR_OK;
    }
    if ((s.flags & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_ONLY;
    // The container's key files stay until the card is formatted again.
    if (object->origin == Origin::kCardKey) return CKR_ACTION_PROHIBITED;
    const std::int32_t rc = QVCA_DeleteFile(object->fileLabel.c_str(), object->fileKind);
    Refresh();
    if (rc == ERR_READER_CLOSE) return CKR_OK;  // already gone from the card
    return InSession(FromLibrary(rc, CKR_DEVICE_ERROR));
  });
}

CK_RV GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE oh, CK_ULONG* size) {
  return WithSession(h, Follow::kNone, [&](Session& /*session*/) {
    if (size == nullptr) return CKR_ARGUMENTS_BAD;
    if (!FindObject(oh)) return CKR_OBJECT_HANDLE_INVALID;
    *size = CK_UNAVAILABLE_INFORMATION;
    return CKR_OK;
  });
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE oh, CK_ATTRIBUTE* attrs, CK_ULONG n) {
  return WithSession(h, Follow::kNone, [&](Session& /*session*/) {
    if (attrs == nullptr && n > 0) return CKR_ARGUMENTS_BAD;
    const ObjectPtr object = FindObject(oh);
    if (!object) return CKR_OBJECT_HANDLE_INVALID;
    return CopyAttributes(*object, attrs, n);
  });
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE* attrs, CK_ULONG n) {
  return WithSession(h, Follow::kCard, [&](Session& s) {
    if (attrs == nullptr && n > 0) return CKR_ARGUMENTS_BAD;
    if (s.finding) return CKR_OPERATION_ACTIVE;
    const Template t{attrs, n};
    if (const CK_RV rv = Refresh(KindsFor(t)); rv != CKR_OK) return InSession(rv);
    s.found.clear();
    s.foundAt = 0;
    for (const auto& [oh, object] : gModule.objects) {
      if (Visible(*object) && Matches(*object, t)) s.found.push_back(oh);
    }
    s.finding = true;
    return CKR_OK;
  });
}

CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* out, CK_ULONG room, CK_ULONG* n) {
  return WithSession(h, Follow::kNone, [&](Session& s) {
    if ((out == nullptr && room > 0) || n == nullptr) return CKR_ARGUMENTS_BAD;
    if (!s.finding) return CKR_OPERATION_NOT_INITIALIZED;
    CK_ULONG given = 0;
    while (given < room && s.foundAt < s.found.size()) out[given++] = s.found[s.foundAt++];
    *n = given;
    return CKR_OK;
  });
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE h) {
  return WithSession(h, Follow::kNone, [&](Session& s) {
    if (!s.finding) return CKR_OPERATION_NOT_INITIALIZED;
    s.finding = false;
    s.found.clear();
    return CKR_OK;
  });
}

// ---- cryptographic operations -------------------------------------------------------------

enum class Use { kSign, kVerify, kEncrypt, kDecrypt };

Operation& OperationOf(Session& s, Use use) {
  switch (use) {
    case Use::kSign:
      return s.sign;
    case Use::kVerify:
      return s.verify;
    case Use::kEncrypt:
      return s.encrypt;
    default:
      return s.decrypt;
  }
}

CK_RV OperationInit(CK_SESSION_HANDLE h, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, Use use) {
  return WithSession(h, Follow::kNone, [&](Session& s) {
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    Operation& op = OperationOf(s, use);
    if (op.active) return CKR_OPERATION_ACTIVE;
    const MechanismEntry* m = FindMechanism(mechanism->mechanism);
    const CK_FLAGS needed = use == Use::kSign      ? CKF_SIGN
                            : use == Use::kVerify  ? CKF_VERIFY
                            : use == Use::kEncrypt ? CKF_ENCRYPT
                                                   : CKF_DECRYPT;
    if (m == nullptr || (m->flags & needed) == 0) return CKR_MECHANISM_INVALID;
    const bool padded = IsPss(mechanism->mechanism) || IsOaep(mechanism->mechanism);
    const bool cipher = IsSecretCipher(mechanism->mechanism);
    if (!padded && !cipher &&
        (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0)) {
      return CKR_MECHANISM_PARAM_INVALID;
    }
    const ObjectPtr object = FindObject(key);
    if (!object) return CKR_KEY_HANDLE_INVALID;
    const bool wantsPrivate = use == Use::kSign || use == Use::kDecrypt;
    const bool mac = HmacLength(mechanism->mechanism) != 0;
    const CK_OBJECT_CLASS klass = mac || cipher  ? CKO_SECRET_KEY
                                  : wantsPrivate ? CKO_PRIVATE_KEY
                                                 : CKO_PUBLIC_KEY;
    if (object->klass != klass) return CKR_KEY_TYPE_INCONSISTENT;
    CipherState state;
    if (cipher) {
      if (object->Find(CKA_KEY_TYPE) == nullptr ||
          *object->Find(CKA_KEY_TYPE) != UlongBytes(CipherKeyType(mechanism->mechanism))) {
        return CKR_KEY_TYPE_INCONSISTENT;
      }
      if (const CK_RV rv = CipherStart(*mechanism, &state); rv != CKR_OK) return rv;
    }
    RsaPadding padding;
    if (padded) {
      const Bytes* modulus = object->Find(CKA_MODULUS);
      if (modulus == nullptr) return CKR_KEY_TYPE_INCONSISTENT;
      if (const CK_RV rv = ReadPadding(*mechanism, *modulus, &padding); rv != CKR_OK) return rv;
    }
    if (!mac && !cipher && !object->pkey && (object->origin != Origin::kCardKey || !wantsPrivate)) {
      const Bytes* n = object->Find(CKA_MODULUS);
      const Bytes* e = object->Find(CKA_PUBLIC_EXPONENT);
      if (n == nullptr || e == nullptr) return CKR_KEY_TYPE_INCONSISTENT;
      object->pkey = std::shared_ptr<EVP_PKEY>(PublicKeyFromValues(*n, *e).release(), PkeyFree{});
      if (!object->pkey) return CKR_FUNCTION_FAILED;
    }
    const CK_ATTRIBUTE_TYPE allowed = use == Use::kSign      ? CKA_SIGN
                                      : use == Use::kVerify  ? CKA_VERIFY
                                      : use == Use::kEncrypt ? CKA_ENCRYPT
                                                             : CKA_DECRYPT;
    if (!object->Flag(allowed)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (object->origin == Origin::kCardKey && wantsPrivate && gModule.login != Login::kUser) {
      return CKR_USER_NOT_LOGGED_IN;
    }
    op.Reset();
    op.active = true;
    op.mechanism = mechanism->mechanism;
    op.padding = std::move(padding);
    op.cipher = std::move(state);
    op.key = object;
    return CKR_OK;
  });
}

// The block a signature is made of, or compared with: PKCS #1 type 1 around the data or its
// DigestInfo, or the data itself right-aligned for the raw mechanism.
CK_RV SignatureBlock(const Operation& op, const Bytes& data, Bytes* block) {
  const std::size_t k = op.key->modulusBytes;
  if (IsPss(op.mechanism)) {
    return PssBlock(op.mechanism, op.padding, *op.key->Find(CKA_MODULUS), data, block);
  }
  if (op.mechanism == CKM_RSA_X_509) {
    if (data.size() > k) return CKR_DATA_LEN_RANGE;
    block->assign(k - data.size(), 0);
    block->insert(block->end(), data.begin(), data.end());
    return CKR_OK;
  }
  Bytes payload = data;
  if (const CK_MECHANISM_TYPE digest = DigestOf(op.mechanism); digest != 0) {
    Bytes hash;
    if (!Digest(digest, data.data(), data.size(), &hash)) return CKR_FUNCTION_FAILED;
    payload = DigestInfo(digest, hash);
  }
  return Pkcs1Type1(payload, k, block) ? CKR_OK : CKR_DATA_LEN_RANGE;
}

// x^d mod n with the operation's key: on the card for the container's keys, with libcrypto
// for session keys.
CK_RV PrivateTransform(const Operation& op, bool sign, const Bytes& block, Bytes* out) {
  if (op.key->origin == Origin::kCardKey) {
    // The library would ask for a PIN (or present its default one) when none is cached.
    if (gModule.login != Login::kUser || QV_IsPVKEnabeled(0) != 1) {
      return CKR_USER_NOT_LOGGED_IN;
    }
    return InSession(CardPrivate(*op.key, sign, block, out));
  }
  return RawPrivate(op.key->pkey.get(), block, out);
}

CK_RV SignFinish(Session& s, const Bytes& data, CK_BYTE* signature, CK_ULONG* length) {
  Operation& op = s.sign;
  if (const std::size_t macLength = HmacLength(op.mechanism); macLength != 0) {
    if (const auto rv = OutputNeeds(signature, length, macLength)) return *rv;
    Bytes mac;
    const CK_RV rv = Hmac(op.mechanism, *op.key, data, &mac);
    if (rv == CKR_OK) {
      std::memcpy(signature, mac.data(), mac.size());
      *length = mac.size();
    }
    op.Reset();
    return rv;
  }
  const std::size_t k = op.key->modulusBytes;
  if (const auto rv = OutputNeeds(signature, length, k)) return *rv;
  Bytes block, out;
  CK_RV rv = SignatureBlock(op, data, &block);
  if (rv == CKR_OK) rv = PrivateTransform(op, true, block, &out);
  if (rv == CKR_OK) {
    std::memcpy(signature, out.data(), k);
    *length = k;
  }
  if (rv == CKR_DATA_INVALID) rv = CKR_DATA_LEN_RANGE;
  op.Reset();
  return rv;
}

CK_RV VerifyFinish(Session& s, const Bytes& data, const CK_BYTE* signature, CK_ULONG length) {
  Operation& op = s.verify;
  const std::size_t macLength = HmacLength(op.mechanism);
  const std::size_t k = macLength != 0 ? macLength : op.key->modulusBytes;
  CK_RV rv = CKR_OK;
  Bytes expected, recovered;
  if (length != k) {
    rv = CKR_SIGNATURE_LEN_RANGE;
  } else if (macLength != 0) {
    rv = Hmac(op.mechanism, *op.key, data, &expected);
    if (rv == CKR_OK && CRYPTO_memcmp(expected.data(), signature, k) != 0) {
      rv = CKR_SIGNATURE_INVALID;
    }
  } else if (IsPss(op.mechanism)) {
    rv = PssVerify(op.mechanism, op.padding, op.key->pkey.get(), data,
                   Bytes(signature, signature + k));
  } else {
    rv = SignatureBlock(op, data, &expected);
    if (rv == CKR_OK) {
      rv = RawPublic(op.key->pkey.get(), Bytes(signature, signature + k), &recovered);
      if (rv == CKR_DATA_INVALID) rv = CKR_SIGNATURE_INVALID;
      if (rv == CKR_OK && recovered != expected) rv = CKR_SIGNATURE_INVALID;
    }
  }
  op.Reset();
  return rv;
}

CK_RV EncryptFinish(Session& s, const Bytes& data, CK_BYTE* out, CK_ULONG* length) {
  Operation& op = s.encrypt;
  if (IsSecretCipher(op.mechanism)) return CipherWhole(op, true, data, out, length);
  const std::size_t k = op.key->modulusBytes;
  if (const auto rv = OutputNeeds(out, length, k)) return *rv;
  Bytes block, result;
  CK_RV rv = CKR_OK;
  if (IsOaep(op.mechanism)) {
    rv = OaepEncrypt(op.padding, op.key->pkey.get(), data, &result);
    if (rv == CKR_OK) {
      std::memcpy(out, result.data(), k);
      *length = k;
    }
    op.Reset();
    return rv;
  }
  if (op.mechanism == CKM_RSA_X_509) {
    if (data.size() > k) {
      rv = CKR_DATA_LEN_RANGE;
    } else {
      block.assign(k - data.size(), 0);
      block.insert(block.end(), data.begin(), data.end());
    }
  } else if (!Pkcs1Type2(data, k, &block)) {
    rv = data.size() > k - 11 ? CKR_DATA_LEN_RANGE : CKR_FUNCTION_FAILED;
  }
  if (rv == CKR_OK) rv = RawPublic(op.key->pkey.get(), block, &result);
  if (rv == CKR_OK) {
    std::memcpy(out, result.data(), k);
    *length = k;
  }
  op.Reset();
  return rv;
}

CK_RV DecryptFinish(Session& s, const Bytes& data, CK_BYTE* out, CK_ULONG* length) {
  Operation& op = s.decrypt;
  if (IsSecretCipher(op.mechanism)) return CipherWhole(op, false, data, out, length);
  const std::size_t k = op.key->modulusBytes;
  if (out == nullptr && !op.haveResult) {
    *length = k;  // at most the modulus size
    return CKR_OK;
  }
  if (!op.haveResult) {
    if (data.size() != k) {
      op.Reset();
      return CKR_ENCRYPTED_DATA_LEN_RANGE;
    }
    SecretBytes block;
    CK_RV rv = PrivateTransform(op, false, data, &block.bytes);
    if (rv == CKR_DATA_INVALID) rv = CKR_ENCRYPTED_DATA_INVALID;
    if (rv == CKR_OK && op.mechanism == CKM_RSA_PKCS &&
        !Pkcs1Type2Unpad(block.bytes, &op.result.bytes)) {
      rv = CKR_ENCRYPTED_DATA_INVALID;
    }
    if (rv == CKR_OK && IsOaep(op.mechanism) &&
        !OaepDecode(op.padding, block.bytes, &op.result.bytes)) {
      rv = CKR_ENCRYPTED_DATA_INVALID;
    }
    if (rv != CKR_OK) {
      op.Reset();
      return rv;
    }
    if (op.mechanism == CKM_RSA_X_509) op.result.bytes = block.bytes;
    op.haveResult = true;
  }
  const std::size_t n = op.result.bytes.size();
  if (const auto rv = OutputNeeds(out, length, n)) return *rv;
  if (n > 0) std::memcpy(out, op.result.bytes.data(), n);
  *length = n;
  op.Reset();
  return CKR_OK;
}

using Finisher = CK_RV (*)(Session&, const Bytes&, CK_BYTE*, CK_ULONG*);

CK_RV OneShot(CK_SESSION_HANDLE h, Use use, const CK_BYTE* in, CK_ULONG inLength, CK_BYTE* out,
              CK_ULONG* outLength, Finisher finish) {
  // Signing and decrypting reach the card's private keys.
  const Follow follow = use == Use::kSign || use == Use::kDecrypt ? Follow::kCard : Follow::kNone;
  return WithSession(h, follow, [&](Session& s) {
    Operation& op = OperationOf(s, use);
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    if ((in == nullptr && inLength > 0) || outLength == nullptr) {
      op.Reset();
      return CKR_ARGUMENTS_BAD;
    }
    Bytes data = op.data;
    if (inLength > 0) data.insert(data.end(), in, in + inLength);
    return finish(s, data, out, outLength);
  });
}

CK_RV Update(CK_SESSION_HANDLE h, Use use, const CK_BYTE* in, CK_ULONG inLength) {
  return WithSession(h, Follow::kNone, [&](Session& s) {
    Operation& op = OperationOf(s, use);
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (in == nullptr && inLength > 0) {
      op.Reset();
      return CKR_ARGUMENTS_BAD;
    }
    if (inLength > 0) op.data.insert(op.data.end(), in, in + inLength);
    return CKR_OK;
  });
}

CK_RV SignInit(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE k) {
  return OperationInit(h, m, k, Use::kSign);
}
CK_RV Sign(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* outN) {
  return OneShot(h, Use::kSign, in, n, out, outN, SignFinish);
}
CK_RV SignUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n) {
  return Update(h, Use::kSign, in, n);
}
CK_RV SignFinal(CK_SESSION_HANDLE h, CK_BYTE* out, CK_ULONG* outN) {
  return OneShot(h, Use::kSign, nullptr, 0, out, outN, SignFinish);
}

CK_RV VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE k) {
  return OperationInit(h, m, k, Use::kVerify);
}
CK_RV VerifyWith(CK_SESSION_HANDLE h, const CK_BYTE* in, CK_ULONG n, CK_BYTE* sig, CK_ULONG sigN) {
  return WithSession(h, Follow::kNone, [&](Session& s) {
    if (!s.verify.active) return CKR_OPERATION_NOT_INITIALIZED;
    if ((in == nullptr && n > 0) || sig == nullptr) {
      s.verify.Reset();
      return CKR_ARGUMENTS_BAD;
    }
    Bytes data = s.verify.data;
    if (n > 0) data.insert(data.end(), in, in + n);
    return VerifyFinish(s, data, sig, sigN);
  });
}
CK_RV Verify(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n, CK_BYTE* sig, CK_ULONG sigN) {
  return VerifyWith(h, in, n, sig, sigN);
}
CK_RV VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n) {
  return Update(h, Use::kVerify, in, n);
}
CK_RV VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE* sig, CK_ULONG sigN) {
  return VerifyWith(h, nullptr, 0, sig, sigN);
}

CK_RV EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE k) {
  return OperationInit(h, m, k, Use::kEncrypt);
}
CK_RV Encrypt(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* outN) {
  return OneShot(h, Use::kEncrypt, in, n, out, outN, EncryptFinish);
}

CK_RV DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE k) {
  return OperationInit(h, m, k, Use::kDecrypt);
}
CK_RV Decrypt(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* outN) {
  return OneShot(h, Use::kDecrypt, in, n, out, outN, DecryptFinish);
}

// In parts: secret-key ciphers only (RSA encrypts and decrypts one block in one call).
CK_RV EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* outN) {
  return CipherPart(h, true, false, in, n, out, outN);
}
CK_RV EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE* out, CK_ULONG* outN) {
  return CipherPart(h, true, true, nullptr, 0, out, outN);
}
CK_RV DecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* outN) {
  return CipherPart(h, false, false, in, n, out, outN);
}
CK_RV DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE* out, CK_ULONG* outN) {
  return CipherPart(h, false, true, nullptr, 0, out, outN);
}

CK_RV DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM* m) {
  return WithSession(h, Follow::kNone, [&](Session& s) {
    if (m == nullptr) return CKR_ARGUMENTS_BAD;
    if (s.digest.active) return CKR_OPERATION_ACTIVE;
    const MechanismEntry* entry = FindMechanism(m->mechanism);
    if (entry == nullptr || (entry->flags & CKF_DIGEST) == 0) return CKR_MECHANISM_INVALID;
    if (m->pParameter != nullptr || m->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    s.digest.Reset();
    s.digest.active = true;
    s.digest.mechanism = m->mechanism;
    return CKR_OK;
  });
}

CK_RV DigestFinish(CK_SESSION_HANDLE h, const CK_BYTE* in, CK_ULONG n, CK_BYTE* out,
                   CK_ULONG* outN) {
  return WithSession(h, Follow::kNone, [&](Session& s) {
    Operation& op = s.digest;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    if ((in == nullptr && n > 0) || outN == nullptr) {
      op.Reset();
      return CKR_ARGUMENTS_BAD;
    }
    const std::size_t size = DigestLength(op.mechanism);
    if (const auto rv = OutputNeeds(out, outN, size)) return *rv;
    Bytes data = op.data;
    if (n > 0) data.insert(data.end(), in, in + n);
    Bytes hash;
    const bool ok = Digest(op.mechanism, data.data(), data.size(), &hash);
    op.Reset();
    if (!ok) return CKR_FUNCTION_FAILED;
    std::memcpy(out, hash.data(), size);
    *outN = size;
    return CKR_OK;
  });
}

CK_RV Digest_(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* outN) {
  return DigestFinish(h, in, n, out, outN);
}
CK_RV DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n) {
  return WithSession(h, Follow::kNone, [&](Session& s) {
    if (!s.digest.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (in == nullptr && n > 0) {
      s.digest.Reset();
      return CKR_ARGUMENTS_BAD;
    }
    if (n > 0) s.digest.data.insert(s.digest.data.end(), in, in + n);
    return CKR_OK;
  });
}
CK_RV DigestFinal(CK_SESSION_HANDLE h, CK_BYTE* out, CK_ULONG* outN) {
  return DigestFinish(h, nullptr, 0, out, outN);
}

// ---- key pairs ----------------------------------------------------------------------------

CK_RV GenerateSessionPair(CK_SESSION_HANDLE h, CK_ULONG bits, const Template& pub,
                          const Template& priv, CK_OBJECT_HANDLE* pubOut,
                          CK_OBJECT_HANDLE* privOut) {
  if (bits < kMinBits || bits > kMaxBits) return CKR_KEY_SIZE_RANGE;
  std::array<std::uint8_t, qv::clients::kRsaPublicRecordSize> pubRecord{};
  SecretBytes privRecord(Bytes(qv::clients::kRsaPrivateRecordSize, 0));
  ByteBlob pubBlob{static_cast<std::uint32_t>(pubRecord.size()), pubRecord.data()};
  ByteBlob privBlob{static_cast<std::uint32_t>(privRecord.bytes.size()), privRecord.bytes.data()};
  const std::int32_t rc = QVCA_GetKeyPairDer(static_cast<std::uint32_t>(bits), &pubBlob, &privBlob);
  if (rc == CRYPTO_ERR_MODULUS_LEN) return CKR_KEY_SIZE_RANGE;
  if (rc != 0) return rc == ERR_PARAM ? CKR_HOST_MEMORY : CKR_FUNCTION_FAILED;
  Bytes modulus, exponent;
  Pkey key =
      PrivateKeyFromRecord(privRecord.bytes.data(), privRecord.bytes.size(), &modulus, &exponent);
  if (!key) return CKR_FUNCTION_FAILED;
  std::shared_ptr<EVP_PKEY> shared(key.release(), PkeyFree{});
  bool bad = false;
  auto make = [&](CK_OBJECT_CLASS klass, const Template& t) {
    ObjectPtr object = SessionKeyObject(h, klass, modulus, exponent, shared, t, &bad);
    object->SetFlag(CKA_LOCAL, true);
    object->SetUlong(CKA_KEY_GEN_MECHANISM, CKM_RSA_PKCS_KEY_PAIR_GEN);
    return object;
  };
  ObjectPtr pubObject = make(CKO_PUBLIC_KEY, pub);
  ObjectPtr privObject = make(CKO_PRIVATE_KEY, priv);
  if (bad) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (const CK_RV rv = ProtectSessionKey(priv, false, privObject.get()); rv != CKR_OK) return rv;
  if ((pubObject->IsPrivate() || privObject->IsPrivate()) && gModule.login != Login::kUser) {
    return CKR_USER_NOT_LOGGED_IN;
  }
  *pubOut = AddObject(std::move(pubObject));
  *privOut = AddObject(std::move(privObject));
  return CKR_OK;
}

CK_RV GenerateCardPair(Session& s, CK_ULONG bits, const Template& pub, const Template& priv,
                       CK_OBJECT_HANDLE* pubOut, CK_OBJECT_HANDLE* privOut) {
  if ((s.flags & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_ONLY;
  if (gModule.login != Login::kUser) return CKR_USER_NOT_LOGGED_IN;
  if (bits != kCardBits) return CKR_KEY_SIZE_RANGE;
  // The card's private key never leaves it: a key asked to be readable cannot be made there.
  bool bad = false;
  if (!priv.GetBool(CKA_SENSITIVE, &bad).value_or(true) ||
      priv.GetBool(CKA_EXTRACTABLE, &bad).value_or(false)) {
    return CKR_TEMPLATE_INCONSISTENT;
  }
  if (bad) return CKR_ATTRIBUTE_VALUE_INVALID;
  std::uint32_t spec = 0;
  if (const CK_RV rv = CardPairFor(pub, priv, &spec); rv != CKR_OK) return rv;
  if (const CK_RV rv = CardGenerateKeyPair(gModule.storeName, spec); rv != CKR_OK) {
    return InSession(rv);
  }
  if (const CK_RV rv = Refresh(); rv != CKR_OK) return InSession(rv);
  const std::string suffix = ":" + std::to_string(spec);
  auto pubIt = gModule.tokenHandles.find("key:" + std::to_string(CKO_PUBLIC_KEY) + suffix);
  auto privIt = gModule.tokenHandles.find("key:" + std::to_string(CKO_PRIVATE_KEY) + suffix);
  if (pubIt == gModule.tokenHandles.end() || privIt == gModule.tokenHandles.end()) {
    return CKR_DEVICE_ERROR;
  }
  *pubOut = pubIt->second;
  *privOut = privIt->second;
  return CKR_OK;
}

CK_RV GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_ATTRIBUTE* pubAttrs, CK_ULONG pubN,
                      CK_ATTRIBUTE* privAttrs, CK_ULONG privN, CK_OBJECT_HANDLE* pubOut,
                      CK_OBJECT_HANDLE* privOut) {
  return WithSession(h, Follow::kCard, [&](Session& s) {
    if (m == nullptr || pubOut == nullptr || privOut == nullptr ||
        (pubAttrs == nullptr && pubN > 0) || (privAttrs == nullptr && privN > 0)) {
      return CKR_ARGUMENTS_BAD;
    }
    if (m->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
    if (m->pParameter != nullptr || m->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    const Template pub{pubAttrs, pubN}, priv{privAttrs, privN};
    bool bad = false;
    const std::optional<CK_ULONG> bits = pub.GetUlong(CKA_MODULUS_BITS, &bad);
    const bool pubToken = pub.GetBool(CKA_TOKEN, &bad).value_or(false);
    const bool privToken = priv.GetBool(CKA_TOKEN, &bad).value_or(false);
    if (bad) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (!bits) return CKR_TEMPLATE_INCOMPLETE;
    if (pubToken != privToken) return CKR_TEMPLATE_INCONSISTENT;
    // Both the card and the library's software generation use the exponent 65537.
    if (const std::optional<Bytes> e = pub.GetBytes(CKA_PUBLIC_EXPONENT); e) {
      if (StripZeros(e->data(), e->size()) != Bytes{0x01, 0x00, 0x01}) {
        return CKR_ATTRIBUTE_VALUE_INVALID;
      }
    }
    return pubToken ? GenerateCardPair(s, *bits, pub, priv, pubOut, privOut)
                    : GenerateSessionPair(h, *bits, pub, priv, pubOut, privOut);
  });
}

// ---- random -------------------------------------------------------------------------------

CK_RV GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE* out, CK_ULONG n) {
  return WithSession(h, Follow::kNone, [&](Session& /*session*/) {
    if (out == nullptr && n > 0) return CKR_ARGUMENTS_BAD;
    return RandomBytes(out, n) ? CKR_OK : CKR_FUNCTION_FAILED;
  });
}

// ---- not offered --------------------------------------------------------------------------

// A function the module does not offer, after the checks of a call on a session.
template <typename... Args>
CK_RV NotSupported(CK_SESSION_HANDLE h, Args...) {
  return WithSession(h, Follow::kNone,
                     [&](Session& /*session*/) { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV NotParallel(CK_SESSION_HANDLE h) {
  return WithSession(h, Follow::kNone,
                     [&](Session& /*session*/) { return CKR_FUNCTION_NOT_PARALLEL; });
}

// No exception leaves the module: running out of memory is CKR_HOST_MEMORY.
template <auto F>
struct Guarded;
template <typename... A, CK_RV (*F)(A...)>
struct Guarded<F> {
  static CK_RV Call(A... args) noexcept {
    try {
      return F(args...);
    } catch (const std::bad_alloc&) {
      return CKR_HOST_MEMORY;
    } catch (...) {
      return CKR_GENERAL_ERROR;
    }
  }
};

CK_RV GetFunctionList(CK_FUNCTION_LIST** list);

CK_FUNCTION_LIST gFunctions = {
    {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR},
    Guarded<Initialize>::Call,
    Guarded<Finalize>::Call,
    Guarded<GetInfo>::Call,
    GetFunctionList,
    Guarded<GetSlotList>::Call,
    Guarded<GetSlotInfo>::Call,
    Guarded<GetTokenInfo>::Call,
    Guarded<GetMechanismList>::Call,
    Guarded<GetMechanismInfo>::Call,
    Guarded<InitToken>::Call,
    Guarded<InitPin>::Call,
    Guarded<SetPin>::Call,
    Guarded<OpenSession>::Call,
    Guarded<CloseSession>::Call,
    Guarded<CloseAllSessions>::Call,
    Guarded<GetSessionInfo>::Call,
    Guarded<NotSupported<CK_BYTE*, CK_ULONG*>>::Call,  // C_GetOperationState
    Guarded<NotSupported<CK_BYTE*, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE>>::Call,
    Guarded<Login_>::Call,
    Guarded<Logout>::Call,
    Guarded<CreateObject>::Call,
    Guarded<CopyObject>::Call,
    Guarded<DestroyObject>::Call,
    Guarded<GetObjectSize>::Call,
    Guarded<GetAttributeValue>::Call,
    Guarded<SetAttributeValue>::Call,
    Guarded<FindObjectsInit>::Call,
    Guarded<FindObjects>::Call,
    Guarded<FindObjectsFinal>::Call,
    Guarded<EncryptInit>::Call,
    Guarded<Encrypt>::Call,
    Guarded<EncryptUpdate>::Call,
    Guarded<EncryptFinal>::Call,
    Guarded<DecryptInit>::Call,
    Guarded<Decrypt>::Call,
    Guarded<DecryptUpdate>::Call,
    Guarded<DecryptFinal>::Call,
    Guarded<DigestInit>::Call,
    Guarded<Digest_>::Call,
    Guarded<DigestUpdate>::Call,
    Guarded<DigestKey>::Call,
    Guarded<DigestFinal>::Call,
    Guarded<SignInit>::Call,
    Guarded<Sign>::Call,
    Guarded<SignUpdate>::Call,
    Guarded<SignFinal>::Call,
    Guarded<NotSupported<CK_MECHANISM*, CK_OBJECT_HANDLE>>::Call,  // C_SignRecoverInit
    Guarded<NotSupported<CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*>>::Call,
    Guarded<VerifyInit>::Call,
    Guarded<Verify>::Call,
    Guarded<VerifyUpdate>::Call,
    Guarded<VerifyFinal>::Call,
    Guarded<NotSupported<CK_MECHANISM*, CK_OBJECT_HANDLE>>::Call,  // C_VerifyRecoverInit
    Guarded<NotSupported<CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*>>::Call,
    Guarded<NotSupported<CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*>>::Call,
    Guarded<NotSupported<CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*>>::Call,
    Guarded<NotSupported<CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*>>::Call,
    Guarded<NotSupported<CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*>>::Call,
    Guarded<GenerateKey>::Call,
    Guarded<GenerateKeyPair>::Call,
    Guarded<NotSupported<CK_MECHANISM*, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE*,
                         CK_ULONG*>>::Call,  // C_WrapKey
    Guarded<NotSupported<CK_MECHANISM*, CK_OBJECT_HANDLE, CK_BYTE*, CK_ULONG, CK_ATTRIBUTE*,
                         CK_ULONG, CK_OBJECT_HANDLE*>>::Call,  // C_UnwrapKey
    Guarded<NotSupported<CK_MECHANISM*, CK_OBJECT_HANDLE, CK_ATTRIBUTE*, CK_ULONG,
                         CK_OBJECT_HANDLE*>>::Call,  // C_DeriveKey
    Guarded<SeedRandom>::Call,
    Guarded<GenerateRandom>::Call,
    Guarded<NotParallel>::Call,  // C_GetFunctionStatus
    Guarded<NotParallel>::Call,  // C_CancelFunction
    Guarded<WaitForSlotEvent>::Call,
};

CK_RV GetFunctionList(CK_FUNCTION_LIST** list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  *list = &gFunctions;
  return CKR_OK;
}

}  // namespace
}  // namespace qvp11

// The module's one export; every other function is reached through its table.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
  return qvp11::GetFunctionList(list);
}

// The slot and the token: C_GetSlotList, C_GetSlotInfo, C_GetTokenInfo, the mechanisms, the
// token's administration (C_InitToken, C_InitPIN, C_SetPIN), the slot's events, and what the
// module knows of the card in the reader (its view of the token and the probe beside it).
#include <chrono>
#include <condition_variable>

#include "clients/card_status.h"
#include "entry_points.h"
#include "module.h"
#include "pin_entry.h"

namespace qvp11 {

// ---- mechanisms ---------------------------------------------------------------------------

namespace {

const std::vector<MechanismEntry>& Mechanisms() {
  // Sizes in bits: the card's pairs are 1024 or 2048 bits, software session pairs 508 to 2048.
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
      {CKM_DES_KEY_GEN, 8, 8, CKF_GENERATE},
      {CKM_DES_ECB, 8, 8, CKF_ENCRYPT | CKF_DECRYPT},
      {CKM_DES_CBC, 8, 8, CKF_ENCRYPT | CKF_DECRYPT},
      {CKM_DES_CBC_PAD, 8, 8, CKF_ENCRYPT | CKF_DECRYPT},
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

}  // namespace

const MechanismEntry* FindMechanism(CK_MECHANISM_TYPE type) {
  for (const MechanismEntry& m : Mechanisms()) {
    if (m.type == type) return &m;
  }
  return nullptr;
}

// ---- the token's view ---------------------------------------------------------------------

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

}  // namespace

void ForgetPresence() {
  gView = {};
}

void ForgetPin() {
  gView.pinKnown = false;
}

namespace {

// The token's state after a probe: the store found, or the library's word on it.
CK_RV StoreFound(const qv::clients::CardStatus& card) {
  if (card.storeFound) return CKR_OK;
  std::int32_t rc = 0;
  std::string name = ReadStoreName(&rc);
  if (rc == 0) {
    gView.storeKnown = true;
    gView.storeSince = std::chrono::steady_clock::now();
    gModule.storeName = std::move(name);
    return CKR_OK;
  }
  if (rc != ERR_SELECT_STORE) return FromLibrary(rc, CKR_DEVICE_ERROR);
  return card.cardAnswered ? CKR_TOKEN_NOT_RECOGNIZED : CKR_TOKEN_NOT_PRESENT;
}

}  // namespace

// The card's status beside the library (card_status.h). Every caller holds the module's lock,
// as for its library calls, so the probe never comes between two commands of one of them. The
// probe's reader session also gives the store's name (the answer to its selection, as the
// library reads it) and, while none are kept for this card, the container's public keys: so
// a client that asks for the token and its keys costs one reader session, not one a question.
const qv::clients::CardStatus& Probe() {
  const bool keys = !gModule.keyPaths.probedSig || !gModule.keyPaths.probedExch;
  gView.probed = qv::clients::ProbeCard(keys ? qv::clients::ProbeScope::kStatusAndPublicKeys
                                             : qv::clients::ProbeScope::kStatus);
  const auto now = std::chrono::steady_clock::now();
  gView.pinKnown = gView.probed.storeFound;
  gView.pinSince = now;
  gView.storeKnown = gView.probed.storeFound;
  gView.storeSince = now;
  if (gView.probed.storeFound) {
    gModule.storeName = gView.probed.storeName;
    if (keys) {
      gModule.keyPaths.probedSig = gView.probed.signatureKey;
      gModule.keyPaths.probedExch = gView.probed.exchangeKey;
    }
  }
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

bool FollowCard() {
  CardIdentity now = ReadCardIdentity();
  if (!now.present) return false;
  if (gModule.card && *gModule.card == now) return false;
  const bool replaced = gModule.card.has_value();
  if (replaced) {
    gModule.Clear();
    QVCA_Logout();
    ForgetPresence();
  }
  gModule.card = std::move(now);
  return replaced;
}

// CKR_OK when the card in the reader has the key store. The probe finding it is enough (its
// selection is the library's); when it does not, the library is asked, and its answer decides
// as before: the library answers no card and a card without a key store alike, and the probe
// tells them apart: a card that answers without a store the library can select is a token not
// recognised (C_InitToken formats it), no reader or no card is no token.
CK_RV TokenState() {
  if (gView.storeKnown && Fresh(gView.storeSince)) return CKR_OK;
  return StoreFound(Probe());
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

Kinds KindsFor(const Template& t) {
  bool bad = false;
  Kinds kinds;
  if (const std::optional<CK_ULONG> klass = t.GetUlong(CKA_CLASS, &bad); klass) {
    kinds.keys = *klass == CKO_PUBLIC_KEY || *klass == CKO_PRIVATE_KEY;
    kinds.files = *klass == CKO_CERTIFICATE || *klass == CKO_DATA;
  }
  // A search takes the public keys kept for this card.
  kinds.fromCard = false;
  // The container's pairs carry CKA_ID 01 and 02: another CKA_ID matches neither.
  kinds.keyFiles = kinds.keys;
  if (const std::optional<Bytes> id = t.GetBytes(CKA_ID); id && kinds.keys) {
    if (*id == Bytes{kSignatureId}) {
      kinds.keySpec = AT_SIGNATURE;
      kinds.keyFiles = false;
    } else if (*id == Bytes{kExchangeId}) {
      kinds.keySpec = AT_KEYEXCHANGE;
      kinds.keyFiles = false;
    } else {
      kinds.keys = false;
    }
  }
  return kinds;
}

// Reads the token's objects of those kinds again: the files, since the card may have been
// changed by another program; the key pairs' public keys from the card only when asked to
// (fromCard) or when none are kept for this card, and then in the probe's reader session. Each
// card call opens the reader, so a search for keys does not read the files.
CK_RV Refresh(Kinds kinds) {
  CK_RV rv = CKR_OK;
  if (kinds.keys && kinds.fromCard) {
    gModule.keyPaths.probedSig.reset();
    gModule.keyPaths.probedExch.reset();
  }
  if (kinds.keys && (!gModule.keyPaths.probedSig || !gModule.keyPaths.probedExch)) {
    rv = StoreFound(Probe());
  } else if (gModule.storeName.empty() || (!kinds.keys && !kinds.files)) {
    // The store's name is read once a card: formatting writes the same one. A search that reads
    // nothing from the card still asks whether it is there.
    rv = TokenState();
  }
  std::vector<ObjectPtr> fresh;
  const bool keyFiles = kinds.files || (kinds.keyFiles && kinds.keySpec == 0);
  if (rv == CKR_OK && kinds.files) {
    rv = ReadFileObjects(&fresh);  // with the key files
  } else if (rv == CKR_OK && keyFiles) {
    rv = ReadFileObjects(&fresh, true);
  }
  if (rv == CKR_OK && kinds.keys) {
    rv = ReadCardKeys(gModule.storeName, kinds.keySpec, &gModule.keyPaths, &fresh);
  }
  for (auto it = gModule.objects.begin(); it != gModule.objects.end();) {
    const Object& object = *it->second;
    const bool keyRead = object.origin == Origin::kCardKey && kinds.keys &&
                         (kinds.keySpec == 0 || object.keySpec == kinds.keySpec);
    const bool fileRead =
        ((object.origin == Origin::kCertificate || object.origin == Origin::kDataFile) &&
         kinds.files) ||
        (object.origin == Origin::kKeyFile && keyFiles);
    // A card that could not be read shows none of its objects; a session's stay.
    const bool failed = rv != CKR_OK && object.origin != Origin::kSession;
    it = failed || keyRead || fileRead ? gModule.objects.erase(it) : std::next(it);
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

namespace {

// ---- slot events --------------------------------------------------------------------------

constexpr auto kEventPoll = std::chrono::milliseconds(200);

struct SlotEvents {
  std::optional<CardIdentity> seen;  // the card the last answer stood for
  std::uint64_t finalized = 0;       // counts the C_Finalize calls a waiter may miss
};
SlotEvents gEvents;
std::condition_variable_any gEventWake;

// True when the card in the reader is not the one last reported (the first look only notes it).
bool CardChanged() {
  CardIdentity now = ReadCardIdentity();
  if (!gEvents.seen) {
    gEvents.seen = std::move(now);
    return false;
  }
  if (*gEvents.seen == now) return false;
  gEvents.seen = std::move(now);
  return true;
}

}  // namespace

// ---- the slot and the token ---------------------------------------------------------------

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
    } else if (gModule.wrongPinUnsent) {
      info->flags |= CKF_USER_PIN_COUNT_LOW;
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
    if (rc == 0) gModule.wrongPinUnsent = false;  // the default PIN with all its tries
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
    if (rc == 0) gModule.wrongPinUnsent = false;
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
    if (!current) {
      gModule.wrongPinUnsent = true;
      return CKR_PIN_INCORRECT;
    }
    if (!next) return CKR_PIN_INVALID;
    ByteBlob currentBlob{static_cast<std::uint32_t>(current->bytes.size()), current->bytes.data()};
    ByteBlob nextBlob{static_cast<std::uint32_t>(next->bytes.size()), next->bytes.data()};
    const std::int32_t rc =
        QV_SetPVKEnabelData(gModule.storeName.c_str(), &currentBlob, &nextBlob, PIN_MODE_GIVEN);
    ForgetPin();
    if (rc == 0) gModule.wrongPinUnsent = false;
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

// ---- waiting for an event -----------------------------------------------------------------

// An event is another card in the reader than the one the last answer stood for, or a card
// taken out or put in: told by the reader driver (ICC_identity, no card command). Blocking,
// the reader is asked at an interval, and C_Finalize ends the wait.
CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved) {
  std::unique_lock<std::recursive_mutex> lock(gMutex);
  if (!gModule.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (slot == nullptr || reserved != nullptr) return CKR_ARGUMENTS_BAD;
  const std::uint64_t finalized = gEvents.finalized;
  while (!CardChanged()) {
    if ((flags & CKF_DONT_BLOCK) != 0) return CKR_NO_EVENT;
    gEventWake.wait_for(lock, kEventPoll, [&] { return gEvents.finalized != finalized; });
    if (gEvents.finalized != finalized || !gModule.initialized) {
      return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
  }
  *slot = 0;
  return CKR_OK;
}

void EndSlotWaits() {
  ++gEvents.finalized;
  gEvents.seen.reset();
  gEventWake.notify_all();
}

}  // namespace qvp11

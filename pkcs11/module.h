// The module's process-wide state: sessions, login, and the objects it hands out.
#pragma once

#include <optional>

#include "card.h"
#include "clients/card_identity.h"
#include "clients/card_status.h"
#include "pin_source.h"
#include "rsa_padding.h"
#include "secret_ciphers.h"

namespace qvp11 {

using qv::clients::CardIdentity;
using qv::clients::ReadCardIdentity;
using qv::clients::SerialText;

struct Operation {
  bool active = false;
  CK_MECHANISM_TYPE mechanism = 0;
  RsaPadding padding;  // PSS and OAEP: the mechanism's parameter
  CipherState cipher;  // secret-key ciphers: the state between parts
  ObjectPtr key;
  Bytes data;          // collected by the Update calls
  SecretBytes result;  // a decryption kept for the caller whose buffer was too small
  bool haveResult = false;
  void Reset() {
    active = false;
    mechanism = 0;
    padding.Reset();
    cipher.Reset();
    key.reset();
    Wipe(&data);
    Wipe(&result.bytes);
    haveResult = false;
  }
};

struct Session {
  CK_FLAGS flags = 0;
  bool finding = false;
  std::vector<CK_OBJECT_HANDLE> found;
  std::size_t foundAt = 0;
  Operation sign, verify, encrypt, decrypt, digest;
};

enum class Login { kPublic, kUser, kSecurityOfficer };

struct Module {
  bool initialized = false;
  std::map<CK_SESSION_HANDLE, Session> sessions;
  CK_SESSION_HANDLE nextSession = 1;
  Login login = Login::kPublic;
  // A user PIN this module refused itself (of another length than the card's) since the last
  // PIN the card took: it never reached the card and spent no try, yet the token says
  // CKF_USER_PIN_COUNT_LOW, which is "a wrong PIN since the last right one".
  bool wrongPinUnsent = false;
  std::map<CK_OBJECT_HANDLE, ObjectPtr> objects;
  std::map<std::string, CK_OBJECT_HANDLE> tokenHandles;  // a token object keeps its handle
  CK_OBJECT_HANDLE nextObject = 1;
  std::string storeName;  // read once a card: the card's layout fixes it
  KeyPaths keyPaths;      // and the public keys the probe read, kept for the card
  // The card the sessions, the login and the objects belong to; unset until first looked at.
  std::optional<CardIdentity> card;
  bool cardBound = false;  // the driver is bound to that card for the call under way

  void Clear();
};

// The module's state, and the lock each entry point holds while it uses the state or the
// library (module.cpp).
extern std::recursive_mutex gMutex;
extern Module gModule;
using Lock = std::lock_guard<std::recursive_mutex>;

bool Visible(const Object& object);  // CKA_PRIVATE objects only while the user is logged in
Session* FindSession(CK_SESSION_HANDLE h);
ObjectPtr FindObject(CK_OBJECT_HANDLE h);  // a visible object; nullptr for another handle
CK_OBJECT_HANDLE AddObject(ObjectPtr object);
// The handle of the container's key of that class and pair (keySpec) while the module shows
// it; 0 when it does not.
CK_OBJECT_HANDLE CardKeyHandle(CK_OBJECT_CLASS klass, std::uint32_t keySpec);
CK_RV InSession(CK_RV rv);  // inside a session a token that stopped answering was removed
// Ends everything of a card that is no longer in the reader; true when it found another there.
bool FollowCard();

// Whether an entry point looks at the card in the reader (FollowCard) before it finds its
// session: the calls that reach the card, or report the slot, the token or a session's login.
enum class Follow { kCard, kNone };

// The prologue of every entry point, in the standard's order: the module's lock, held for the
// whole call; the module initialised (CKR_CRYPTOKI_NOT_INITIALIZED); with Follow::kCard the
// card in the reader looked at; then body().
//
// With Follow::kCard the driver is bound to the card looked at for the whole call (the
// outermost one; clients/card_identity.h): a card put in while the call waits for the reader
// (another program's session) gets nothing from it, the PIN the library holds for the card the
// module follows above all. Such a call fails, and the module, finding the other card, answers
// CKR_DEVICE_REMOVED and ends everything of the old one as between two calls.
template <typename Body>
CK_RV WithModule(Follow follow, Body&& body) {
  Lock lock(gMutex);
  if (!gModule.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (follow != Follow::kCard) return body();
  FollowCard();
  if (gModule.cardBound || !gModule.card) return body();
  struct Unbound {
    ~Unbound() { gModule.cardBound = false; }
  } unbound;
  gModule.cardBound = true;
  const qv::clients::CardBinding binding(*gModule.card);
  const CK_RV rv = body();
  if (rv != CKR_OK && FollowCard()) return CKR_DEVICE_REMOVED;
  return rv;
}

// The prologue of a call on a session: WithModule's checks, then the session's handle
// (CKR_SESSION_HANDLE_INVALID), then body(session), all under the one lock.
template <typename Body>
CK_RV WithSession(CK_SESSION_HANDLE h, Follow follow, Body&& body) {
  return WithModule(follow, [&]() -> CK_RV {
    Session* s = FindSession(h);
    if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
    return body(*s);
  });
}

// ---- shared by the entry points' files ---------------------------------------------------

constexpr CK_SLOT_ID kSlot = 0;
constexpr std::size_t kPinLength = qv::clients::kUserPinLength;
// RSA sizes in bits: software session pairs 508 to 2048 (the card's, 1024 or 2048: card.h).
constexpr CK_ULONG kMinBits = 508;
constexpr CK_ULONG kMaxBits = 2048;

// Cryptoki's rule for every output (module.cpp): nothing when the output fits, else the code.
std::optional<CK_RV> OutputNeeds(const void* out, CK_ULONG* length, CK_ULONG needed);
void Pad(unsigned char* field, std::size_t size, std::string_view text);  // blank-padded text
bool IsSoPin(const CK_UTF8CHAR* pin, CK_ULONG length);  // the security officer's PIN
std::optional<SecretBytes> PinText(const CK_UTF8CHAR* pin, CK_ULONG length);  // a user PIN

// The mechanisms the slot offers (slot_token.cpp).
struct MechanismEntry {
  CK_MECHANISM_TYPE type;
  CK_ULONG minBits, maxBits;
  CK_FLAGS flags;
};
const MechanismEntry* FindMechanism(CK_MECHANISM_TYPE type);  // nullptr for one not offered

// What the module knows of the token in the reader (slot_token.cpp).
void ForgetPresence();  // the next call asks the card again
void ForgetPin();       // the PIN's state is asked again
// The card's status beside the library, with the public keys while none are kept for the card.
const qv::clients::CardStatus& Probe();
CK_RV TokenState();  // CKR_OK when the library reads the key store
CK_RV PinRefused();  // the code for a PIN the card refused
// Which of the token's objects a search can find: the container's keys, the store's files.
struct Kinds {
  bool keys = true;
  bool files = true;
  std::uint32_t keySpec = 0;  // keys: only this pair (a search naming its CKA_ID), 0 both
  // The key pairs in the store's files (key_files.h): read with the files, or alone for a
  // search of keys; never with a refresh of one card pair (keySpec), whose CKA_ID they lack.
  bool keyFiles = true;
  // keys: their public keys read from the card again (after the module changed a pair, or
  // before it makes one), not taken as kept for this card.
  bool fromCard = true;
};
Kinds KindsFor(const Template& t);
CK_RV Refresh(Kinds kinds = {});  // reads the token's objects of those kinds again
// Wakes a C_WaitForSlotEvent that blocks, for C_Finalize (called with the lock held).
void EndSlotWaits();

void EndLogin();  // the login ends, and the operations with its private keys (sessions.cpp)

// A private key given as values, installed as one of the card's pairs (key_calls.cpp).
CK_RV ImportCardKey(Session& s, const Template& t, CK_OBJECT_HANDLE* out);

}  // namespace qvp11

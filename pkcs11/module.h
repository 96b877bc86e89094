// The module's process-wide state: sessions, login, and the objects it hands out.
#pragma once

#include <optional>

#include "card.h"
#include "clients/card_identity.h"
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
  std::map<CK_OBJECT_HANDLE, ObjectPtr> objects;
  std::map<std::string, CK_OBJECT_HANDLE> tokenHandles;  // a token object keeps its handle
  CK_OBJECT_HANDLE nextObject = 1;
  std::string storeName;  // read once a C_Initialize: the card's layout fixes it
  KeyPaths keyPaths;
  // The card the sessions, the login and the objects belong to; unset until first looked at.
  std::optional<CardIdentity> card;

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
CK_RV InSession(CK_RV rv);  // inside a session a token that stopped answering was removed
void FollowCard();          // ends everything of a card that is no longer in the reader

// Whether an entry point looks at the card in the reader (FollowCard) before it finds its
// session: the calls that reach the card, or report the slot, the token or a session's login.
enum class Follow { kCard, kNone };

// The prologue of every entry point, in the standard's order: the module's lock, held for the
// whole call; the module initialised (CKR_CRYPTOKI_NOT_INITIALIZED); with Follow::kCard the
// card in the reader looked at; then body().
template <typename Body>
CK_RV WithModule(Follow follow, Body&& body) {
  Lock lock(gMutex);
  if (!gModule.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (follow == Follow::kCard) FollowCard();
  return body();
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

// The functions of the table that live beside module.cpp (module_more.cpp).
CK_RV CopyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE oh, CK_ATTRIBUTE* attrs, CK_ULONG n,
                 CK_OBJECT_HANDLE* out);
CK_RV SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE oh, CK_ATTRIBUTE* attrs, CK_ULONG n);
CK_RV DigestKey(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key);
CK_RV GenerateKey(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_ATTRIBUTE* attrs, CK_ULONG n,
                  CK_OBJECT_HANDLE* out);
CK_RV SeedRandom(CK_SESSION_HANDLE h, CK_BYTE* seed, CK_ULONG n);
// The parts of a secret-key encryption or decryption (module_more.cpp), and the whole of one
// in a call (C_Encrypt, C_Decrypt with a cipher's operation).
CK_RV CipherPart(CK_SESSION_HANDLE h, bool encrypt, bool last, const CK_BYTE* in, CK_ULONG n,
                 CK_BYTE* out, CK_ULONG* outN);
CK_RV CipherWhole(Operation& op, bool encrypt, const Bytes& data, CK_BYTE* out, CK_ULONG* outN);
CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved);
// Wakes a C_WaitForSlotEvent that blocks, for C_Finalize (called with the lock held).
void EndSlotWaits();

}  // namespace qvp11

// The module's process-wide state: sessions, login, and the objects it hands out.
#pragma once

#include <optional>

#include "card.h"
#include "card_identity.h"
#include "rsa_padding.h"

namespace qvp11 {

struct Operation {
  bool active = false;
  CK_MECHANISM_TYPE mechanism = 0;
  RsaPadding padding;  // PSS and OAEP: the mechanism's parameter
  ObjectPtr key;
  Bytes data;          // collected by the Update calls
  SecretBytes result;  // a decryption kept for the caller whose buffer was too small
  bool haveResult = false;
  void Reset() {
    active = false;
    mechanism = 0;
    padding.Reset();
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

}  // namespace qvp11

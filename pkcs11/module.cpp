// libquorvane-pkcs11: a Cryptoki 2.40 module over the library's public interface. One slot
// for the reader the driver opens; the token is the card's key store. Here: the module's
// state, C_Initialize, C_Finalize, C_GetInfo and the function table. The entry points live by
// subject beside it: slot_token, sessions, object_calls, key_calls and operations.
#include "module.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <new>
#include <optional>

#include "entry_points.h"
#include "pin_entry.h"

#ifndef QVP11_SO_PIN
#error "QVP11_SO_PIN must hold the configured unlock key (the build setting QV_UNLOCK_KEY)"
#endif

namespace qvp11 {

void Module::Clear() {
  sessions.clear();
  objects.clear();
  tokenHandles.clear();
  login = Login::kPublic;
  wrongPinUnsent = false;
  storeName.clear();
  keyPaths = {};
  card.reset();
}

std::recursive_mutex gMutex;
Module gModule;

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
std::string KeyIdentity(CK_OBJECT_CLASS klass, std::uint32_t keySpec) {
  return "key:" + std::to_string(klass) + ":" + std::to_string(keySpec);
}
std::string Identity(const Object& object) {
  if (object.origin == Origin::kCardKey) return KeyIdentity(object.klass, object.keySpec);
  return "file:" + std::to_string(object.fileKind) + ":" + object.fileLabel;
}
}  // namespace

CK_OBJECT_HANDLE CardKeyHandle(CK_OBJECT_CLASS klass, std::uint32_t keySpec) {
  const auto it = gModule.tokenHandles.find(KeyIdentity(klass, keySpec));
  return it != gModule.tokenHandles.end() && gModule.objects.contains(it->second) ? it->second : 0;
}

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

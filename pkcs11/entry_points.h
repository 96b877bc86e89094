// The entry points of the function table (module.cpp), each beside its subject. Each one takes
// the module's lock through WithModule or WithSession (module.h).
#pragma once

#include "module.h"

namespace qvp11 {

// slot_token.cpp
CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* list, CK_ULONG* n);
CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info);
CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info);
CK_RV GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE* list, CK_ULONG* n);
CK_RV GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);
CK_RV InitToken(CK_SLOT_ID slot, CK_UTF8CHAR* soPin, CK_ULONG soPinLength, CK_UTF8CHAR* label);
CK_RV InitPin(CK_SESSION_HANDLE h, CK_UTF8CHAR* pin, CK_ULONG length);
CK_RV SetPin(CK_SESSION_HANDLE h, CK_UTF8CHAR* oldPin, CK_ULONG oldLength, CK_UTF8CHAR* newPin,
             CK_ULONG newLength);
CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved);

// sessions.cpp
CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void* /*application*/, CK_NOTIFY /*notify*/,
                  CK_SESSION_HANDLE* out);
CK_RV CloseSession(CK_SESSION_HANDLE h);
CK_RV CloseAllSessions(CK_SLOT_ID slot);
CK_RV GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO* info);
CK_RV Login_(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG length);
CK_RV Logout(CK_SESSION_HANDLE h);

// object_calls.cpp
CK_RV CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE* attrs, CK_ULONG n, CK_OBJECT_HANDLE* out);
CK_RV DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE oh);
CK_RV GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE oh, CK_ULONG* size);
CK_RV GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE oh, CK_ATTRIBUTE* attrs, CK_ULONG n);
CK_RV FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE* attrs, CK_ULONG n);
CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* out, CK_ULONG room, CK_ULONG* n);
CK_RV FindObjectsFinal(CK_SESSION_HANDLE h);
CK_RV CopyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE oh, CK_ATTRIBUTE* attrs, CK_ULONG n,
                 CK_OBJECT_HANDLE* out);
CK_RV SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE oh, CK_ATTRIBUTE* attrs, CK_ULONG n);

// key_calls.cpp
CK_RV GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_ATTRIBUTE* pubAttrs, CK_ULONG pubN,
                      CK_ATTRIBUTE* privAttrs, CK_ULONG privN, CK_OBJECT_HANDLE* pubOut,
                      CK_OBJECT_HANDLE* privOut);
CK_RV GenerateKey(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_ATTRIBUTE* attrs, CK_ULONG n,
                  CK_OBJECT_HANDLE* out);

// operations.cpp
CK_RV SignInit(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE k);
CK_RV Sign(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* outN);
CK_RV SignUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n);
CK_RV SignFinal(CK_SESSION_HANDLE h, CK_BYTE* out, CK_ULONG* outN);
CK_RV VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE k);
CK_RV Verify(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n, CK_BYTE* sig, CK_ULONG sigN);
CK_RV VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n);
CK_RV VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE* sig, CK_ULONG sigN);
CK_RV EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE k);
CK_RV Encrypt(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* outN);
CK_RV DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE k);
CK_RV Decrypt(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* outN);
CK_RV EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* outN);
CK_RV EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE* out, CK_ULONG* outN);
CK_RV DecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* outN);
CK_RV DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE* out, CK_ULONG* outN);
CK_RV DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM* m);
CK_RV Digest_(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* outN);
CK_RV DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG n);
CK_RV DigestFinal(CK_SESSION_HANDLE h, CK_BYTE* out, CK_ULONG* outN);
CK_RV DigestKey(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key);
CK_RV GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE* out, CK_ULONG n);
CK_RV SeedRandom(CK_SESSION_HANDLE h, CK_BYTE* seed, CK_ULONG n);

}  // namespace qvp11

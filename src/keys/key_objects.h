// Key handles and the registry of generated and imported keys.
//
// A key handle is a caller-owned ByteBlob in one of three forms, told apart by its bytes: a
// card key handle (a key path "<container>\NN"), a software public key handle (an RSA public
// key record) or a symmetric key handle (the raw key bytes). The registry records the
// symmetric and software public key handles the library handed out until QV_DestroyKey
// forgets them; no cryptographic operation consults it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

#include "platform/immortal.h"
#include "platform/secret.h"
#include "quorvane.h"

namespace qv::keys {

// The key lengths the algorithms read: triple-DES and SSF33 read 16 bytes (triple-DES 24 for
// three independent keys), RC4 at least one byte.
inline constexpr std::uint32_t kTdesKeyLength = 24;
inline constexpr std::uint32_t kTdesMinKeyLength = 16;
inline constexpr std::uint32_t kSsf33KeyLength = 16;
inline constexpr std::uint32_t kRc4MinKeyLength = 1;
// The most bytes one random draw gives, and so the longest generated RC4 or SSF33 key.
inline constexpr std::uint32_t kMaxDrawLength = 16;

// Generated and imported key handles, oldest first, under a lock of their own so that
// concurrent generate, import and destroy calls never interleave their updates and searches.
//
// Each entry keeps the handle's data pointer and length and a copy of its key bytes, wiped
// when the entry goes. A handle is found again either by the same buffer or by a buffer
// holding the same key bytes; the registry never reads the caller's buffers after the
// handle was registered, so a caller may free a key buffer without destroying its handle.
class KeyRegistry {
 public:
  static KeyRegistry& Instance();

  // Appends the handle (its length bytes at data are copied). May throw std::bad_alloc, in
  // which case nothing is appended.
  void Append(const ByteBlob& key);

  // Removes the oldest entry that matches key and returns true, or returns false when none
  // does. With n = key.length, an entry matches when it recorded at least n bytes and either
  // holds the same data pointer or its first n bytes equal the first n bytes of key.data;
  // with n = 0 the oldest entry matches.
  bool Remove(const ByteBlob& key);

  [[nodiscard]] std::size_t Count() const;

  // Forgets every entry (library unload, and the test seam's reset).
  void Clear();

 private:
  struct Entry {
    const std::uint8_t* data;
    std::uint32_t length;
    Secret<std::uint8_t[]> bytes;
  };

  KeyRegistry() = default;
  friend class qv::Immortal<KeyRegistry>;

  mutable std::mutex lock_;
  std::list<Entry> entries_;
};

}  // namespace qv::keys

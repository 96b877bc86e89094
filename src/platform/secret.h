// Secret<T>: the one owner of memory that holds a secret or a working value derived from one
// (PINs, keys, challenges, RSA and generator intermediates, file contents in transit). The
// value is zero at construction and wiped on every way out of scope; it can be moved (the
// source is wiped) but never copied, so no stray copy outlives the owner.
//
//   Secret<std::uint8_t[8]> pin;         fixed size, in place (stack or static storage)
//   Secret<MpDigit[kDigits]> t;          a working array of the arithmetic
//   Secret<RandomState> state;           a whole record
//   Secret<std::uint8_t[]> bytes(n);     a size known only at run time (heap)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>

#include "platform/platform.h"

namespace qv {

template <class T>
class Secret {
  static_assert(std::is_trivially_copyable_v<T>, "a secret is plain bytes");

 public:
  Secret() = default;
  ~Secret() { SecureWipe(&value_, sizeof value_); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  // Byte copies, so that built-in arrays move as records do.
  Secret(Secret&& other) noexcept {
    std::memcpy(&value_, &other.value_, sizeof value_);
    other.Wipe();
  }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      std::memcpy(&value_, &other.value_, sizeof value_);
      other.Wipe();
    }
    return *this;
  }

  T& get() { return value_; }
  const T& get() const { return value_; }
  [[nodiscard]] std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(&value_); }
  [[nodiscard]] const std::uint8_t* data() const {
    return reinterpret_cast<const std::uint8_t*>(&value_);
  }
  [[nodiscard]] static constexpr std::size_t size() { return sizeof(T); }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {data(), size()}; }
  void Wipe() { SecureWipe(&value_, sizeof value_); }

 private:
  T value_{};
};

// Run-time size: the bytes live on the heap and are wiped before they are released.
template <>
class Secret<std::uint8_t[]> {
 public:
  Secret() = default;
  explicit Secret(std::size_t n) : bytes_(n == 0 ? nullptr : new std::uint8_t[n]()), size_(n) {}
  ~Secret() { Release(); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)), size_(other.size_) {
    other.size_ = 0;
  }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      Release();
      bytes_ = std::move(other.bytes_);
      size_ = other.size_;
      other.size_ = 0;
    }
    return *this;
  }

  [[nodiscard]] std::uint8_t* data() { return bytes_.get(); }
  [[nodiscard]] const std::uint8_t* data() const { return bytes_.get(); }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {data(), size()}; }
  void Wipe() {
    if (bytes_) SecureWipe(bytes_.get(), size_);
  }

 private:
  void Release() {
    Wipe();
    bytes_.reset();
    size_ = 0;
  }

  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace qv

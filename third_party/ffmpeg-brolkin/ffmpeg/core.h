// Core types of the FFmpeg binding: typed handles, error values for library
// return codes, NUL-terminated strings with an interned-constant cache, index
// views over arrays inside library structures, and rationals.
//
// A handle never owns its structure: structures are made and released only by
// the library's own functions, called explicitly through the wrappers in
// functions.h. An absent handle and NULL are the same thing in both directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

extern "C" {
#include <libavutil/rational.h>
}

#include "base/error.h"
#include "ffmpeg/version_check.h"

namespace ffmpeg {

// ---------------------------------------------------------------------------
// Errors

// A negative library return code. Two values are equal when their codes are.
struct AVError {
  int64_t Code = 0;

  // "averror <code>: <the library's description of the code>".
  std::string Error() const;

  // True when target is, or carries, an AVError with the same code.
  bool Is(const murmel::Error& target) const;

  // The error value carrying this code; it matches any other error value
  // carrying the same code.
  operator murmel::Error() const;  // NOLINT(google-explicit-constructor)

  friend constexpr bool operator==(AVError a, AVError b) noexcept { return a.Code == b.Code; }
};

// The library's try-again code (EAGAIN): more input needed, or no output yet.
inline constexpr AVError AVErrorEAgain{-11};
// The library's end-of-file code, FFERRTAG('E','O','F',' ') negated.
inline constexpr AVError AVErrorEOF{-541478725};
// The library's invalid-data code, FFERRTAG('I','N','D','A') negated: what a
// decoder returns for a damaged packet.
inline constexpr AVError AVErrorInvalidData{-1094995529};
// The library's out-of-memory code, ENOMEM negated.
inline constexpr AVError AVErrorENOMEM{-12};

// No error for a code of zero or more, an AVError for a negative one.
murmel::Error WrapErr(int64_t code);

// True when err, or any cause it wraps, carries target's code. Allocates
// nothing, so it is cheap enough for per-frame loops.
bool Is(const murmel::Error& err, AVError target) noexcept;

// The first AVError in err's chain, if any.
bool AsAVError(const murmel::Error& err, AVError* out) noexcept;

// The integer a library function returned, widened to 64 bits, or for a
// negative one WrapErr of it (the code stays readable through AsAVError).
using IntErr = std::expected<int64_t, murmel::Error>;

// ---------------------------------------------------------------------------
// Handles

// The shape every structure handle shares: one field, the structure's address.
template <typename C>
class Handle {
 public:
  using CType = C;

  constexpr Handle() noexcept = default;
  constexpr explicit Handle(C* ptr) noexcept : ptr_(ptr) {}
  constexpr explicit Handle(const C* ptr) noexcept : ptr_(const_cast<C*>(ptr)) {}

  // The structure's address (NULL for an absent handle).
  constexpr C* RawPtr() const noexcept { return ptr_; }

  constexpr explicit operator bool() const noexcept { return ptr_ != nullptr; }

  // Handles are compared by address.
  friend constexpr bool operator==(const Handle& a, const Handle& b) noexcept { return a.ptr_ == b.ptr_; }

 protected:
  C* ptr_ = nullptr;
};

// A rational held by value; every accessor returns an independent copy.
class AVRational {
 public:
  constexpr AVRational() noexcept = default;
  constexpr explicit AVRational(::AVRational value) noexcept : value_(value) {}

  constexpr int64_t Num() const noexcept { return value_.num; }
  constexpr int64_t Den() const noexcept { return value_.den; }
  constexpr void SetNum(int64_t num) noexcept { value_.num = static_cast<int>(num); }
  constexpr void SetDen(int64_t den) noexcept { value_.den = static_cast<int>(den); }

  // "num/den (quotient)", the quotient truncated toward zero; "num/0
  // (undefined)" for a zero denominator.
  std::string String() const;

  constexpr ::AVRational Value() const noexcept { return value_; }

 private:
  ::AVRational value_{0, 1};
};

// The library's AV_TIME_BASE_Q (1/1000000).
extern const AVRational AVTimeBaseQ;

// ---------------------------------------------------------------------------
// Strings

// A NUL-terminated byte string handed to or received from the library.
class CStr {
 public:
  constexpr CStr() noexcept = default;

  // The bytes up to the first NUL; empty when absent.
  std::string String() const;

  constexpr char* RawPtr() const noexcept { return ptr_; }
  constexpr explicit operator bool() const noexcept { return ptr_ != nullptr; }

  // Releases the bytes (with av_free or free, as they were allocated) unless
  // the string is marked not to be freed; a second Free releases nothing.
  void Free() noexcept;

  // A copy made by av_strdup; absent when the library returns NULL.
  CStr Dup() const;

 private:
  friend CStr ToCStr(std::string_view text);
  friend CStr AllocCStr(size_t n);
  friend CStr wrapCStr(const char* address) noexcept;
  friend CStr wrapStaticCStr(const char* address) noexcept;
  friend const CStr& GlobalCStr(std::string_view text);

  char* ptr_ = nullptr;
  bool dontFree_ = false;
  bool avFree_ = false;
};

// A malloc'd copy of text with a terminating NUL; the caller Frees it.
CStr ToCStr(std::string_view text);

// A ToCStr copy released when the owner goes out of scope, for the texts
// that live only as long as one call (paths, graph texts, arguments).
class OwnedCStr {
 public:
  explicit OwnedCStr(std::string_view text) : s_(ToCStr(text)) {}
  OwnedCStr(const OwnedCStr&) = delete;
  OwnedCStr& operator=(const OwnedCStr&) = delete;
  ~OwnedCStr() { s_.Free(); }

  const CStr& get() const { return s_; }

 private:
  CStr s_;
};
// A zeroed malloc'd buffer of n bytes for the library to write text into.
CStr AllocCStr(size_t n);
// A view of a string the library owns; absent for NULL, never released.
CStr wrapCStr(const char* address) noexcept;
// As wrapCStr, marked so that Free does nothing.
CStr wrapStaticCStr(const char* address) noexcept;
// The interned string for a constant text: the same object for the same text
// for the life of the process, never released. Safe from any thread; a hit
// takes only a read lock and allocates nothing.
const CStr& GlobalCStr(std::string_view text);

// ---------------------------------------------------------------------------
// Array views

// An index view over elements inside library memory. It keeps no length: the
// caller bounds the index by the structure's count field.
template <typename T>
class Array {
 public:
  using LoadFn = T (*)(const void* element);
  using StoreFn = void (*)(void* element, T value);

  constexpr Array() noexcept = default;
  constexpr Array(void* ptr, size_t elemSize, LoadFn load, StoreFn store) noexcept
      : ptr_(ptr), elemSize_(elemSize), loadPtr_(load), storePtr_(store) {}

  T Get(size_t i) const { return loadPtr_(static_cast<const char*>(ptr_) + (i * elemSize_)); }
  void Set(size_t i, T value) const { storePtr_(static_cast<char*>(ptr_) + (i * elemSize_), value); }

  constexpr void* RawPtr() const noexcept { return ptr_; }
  constexpr explicit operator bool() const noexcept { return ptr_ != nullptr; }

  // Releases an array the library allocated as a block of its own (never a
  // view into a structure) and clears the view.
  void Free() noexcept;

 private:
  void* ptr_ = nullptr;
  size_t elemSize_ = 0;
  LoadFn loadPtr_ = nullptr;
  StoreFn storePtr_ = nullptr;
};

void avFreeAddress(void* address) noexcept;

template <typename T>
void Array<T>::Free() noexcept {
  avFreeAddress(ptr_);
  ptr_ = nullptr;
}

template <typename T>
constexpr Array<T> newArray(void* ptr, size_t elemSize, typename Array<T>::LoadFn load,
                            typename Array<T>::StoreFn store) noexcept {
  return Array<T>(ptr, elemSize, load, store);
}

namespace detail {

template <typename Lib, typename T>
T loadScalar(const void* element) {
  return static_cast<T>(*static_cast<const Lib*>(element));
}

template <typename Lib, typename T>
void storeScalar(void* element, T value) {
  *static_cast<Lib*>(element) = static_cast<Lib>(value);
}

template <typename H>
H loadHandle(const void* element) {
  return H(*static_cast<typename H::CType* const*>(element));
}

template <typename H>
void storeHandle(void* element, H value) {
  *static_cast<typename H::CType**>(element) = value.RawPtr();
}

constexpr void* mutableAddress(const void* address) { return const_cast<void*>(address); }

}  // namespace detail

// 32-bit int elements, read widened to 64 bits and stored narrowed.
constexpr Array<int64_t> ToIntArray(const void* ptr) noexcept {
  return newArray<int64_t>(detail::mutableAddress(ptr), 4, detail::loadScalar<int, int64_t>,
                           detail::storeScalar<int, int64_t>);
}

constexpr Array<uint16_t> ToUint16Array(const void* ptr) noexcept {
  return newArray<uint16_t>(detail::mutableAddress(ptr), 2, detail::loadScalar<uint16_t, uint16_t>,
                            detail::storeScalar<uint16_t, uint16_t>);
}

constexpr Array<uint64_t> ToUint64Array(const void* ptr) noexcept {
  return newArray<uint64_t>(detail::mutableAddress(ptr), 8, detail::loadScalar<uint64_t, uint64_t>,
                            detail::storeScalar<uint64_t, uint64_t>);
}

// Byte-pointer elements (plane addresses), read and stored as raw addresses.
constexpr Array<uint8_t*> ToUint8PtrArray(const void* ptr) noexcept {
  return newArray<uint8_t*>(detail::mutableAddress(ptr), sizeof(uint8_t*), detail::loadScalar<uint8_t*, uint8_t*>,
                            detail::storeScalar<uint8_t*, uint8_t*>);
}

// 32-bit enumeration elements.
template <typename E>
constexpr Array<E> toEnumArray(const void* ptr) noexcept {
  return newArray<E>(detail::mutableAddress(ptr), 4, detail::loadScalar<int32_t, E>, detail::storeScalar<int32_t, E>);
}

// Pointer-to-structure elements: a new handle per element, absent for NULL.
template <typename H>
constexpr Array<H> toHandleArray(const void* ptr) noexcept {
  return newArray<H>(detail::mutableAddress(ptr), sizeof(void*), detail::loadHandle<H>, detail::storeHandle<H>);
}

}  // namespace ffmpeg

/*
 * Turns negative library codes into error values and back, and implements the binding's strings.
 * An AVError becomes a murmel::Error tagged with a private domain address, and the lookups match
 * on that tag together with the code, not on the text. Strings carry flags that decide how Free
 * treats them, and interned ones live in a process-wide cache behind a reader-writer lock.
 */
#include "ffmpeg/core.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace ffmpeg {

namespace {

// The address that marks an error value as carrying a library return code.
constexpr char kAVErrorDomain = 0;

// Formats the text when the value is made, so each call pays for a library lookup and string
// allocations.
murmel::Error makeAVErrorValue(AVError e) { return murmel::Error::WithCode(e.Error(), &kAVErrorDomain, e.Code); }

}  // namespace

std::string AVError::Error() const {
  // The buffer starts zeroed, and av_strerror writes at most 64 bytes including the NUL. For
  // AVErrorEOF the result reads "averror -541478725: End of file".
  CStr buffer = AllocCStr(64);
  av_strerror(static_cast<int>(Code), buffer.RawPtr(), 64);
  std::string text = fmt::format("averror {}: {}", Code, buffer.String());
  buffer.Free();
  return text;
}

// Looks at target itself, not at its causes; the free function Is walks the chain. The domain must
// match too, since another domain may use the same number.
bool AVError::Is(const murmel::Error& target) const {
  return target.Domain() == &kAVErrorDomain && target.Code() == Code;
}

// core.h writes these codes as plain numbers. On a platform where EAGAIN is not 11 the build stops
// here, instead of the comparisons failing at run time.
static_assert(AVErrorEAgain.Code == AVERROR(EAGAIN));
static_assert(AVErrorEOF.Code == AVERROR_EOF);
static_assert(AVErrorInvalidData.Code == AVERROR_INVALIDDATA);

AVError::operator murmel::Error() const {
  // The two codes every pump loop meets once per frame share one value each,
  // so that returning them allocates nothing; so does the code of a damaged
  // packet, which a decoding loop skips and goes on.
  static const murmel::Error eagain = makeAVErrorValue(AVErrorEAgain);
  static const murmel::Error eof = makeAVErrorValue(AVErrorEOF);
  static const murmel::Error invalidData = makeAVErrorValue(AVErrorInvalidData);
  if (Code == AVErrorEAgain.Code) {
    return eagain;
  }
  if (Code == AVErrorEOF.Code) {
    return eof;
  }
  if (Code == AVErrorInvalidData.Code) {
    return invalidData;
  }
  return makeAVErrorValue(*this);
}

murmel::Error WrapErr(int64_t code) {
  if (code >= 0) {
    return {};
  }
  // Converts through AVError's conversion operator, so the shared values are used here too.
  return AVError{code};
}

bool Is(const murmel::Error& err, AVError target) noexcept {
  for (murmel::Error e = err; e; e = e.Unwrap()) {
    if (e.Domain() == &kAVErrorDomain && e.Code() == target.Code) {
      return true;
    }
  }
  return false;
}

bool AsAVError(const murmel::Error& err, AVError* out) noexcept {
  const murmel::Error found = err.FindDomain(&kAVErrorDomain);
  if (!found) {
    return false;
  }
  // A null out just asks whether there is such an error; when none is found, out is left
  // untouched.
  if (out != nullptr) {
    out->Code = found.Code();
  }
  return true;
}

// ---------------------------------------------------------------------------

const AVRational AVTimeBaseQ{::AVRational{1, AV_TIME_BASE}};

std::string AVRational::String() const {
  // Must come before the division below, which is undefined for a zero denominator.
  if (value_.den == 0) {
    return fmt::format("{}/{} (undefined)", value_.num, 0);
  }
  return fmt::format("{}/{} ({})", value_.num, value_.den, value_.num / value_.den);
}

// ---------------------------------------------------------------------------

std::string CStr::String() const { return ptr_ == nullptr ? std::string() : std::string(ptr_); }

void CStr::Free() noexcept {
  if (dontFree_) {
    // The pointer is kept, so a marked string can still be read after Free.
    return;
  }
  if (avFree_) {
    av_free(ptr_);
  } else {
    std::free(ptr_);  // NOLINT(cppcoreguidelines-no-malloc)
  }
  // A second Free then passes null, which both release functions accept.
  ptr_ = nullptr;
}

CStr CStr::Dup() const { return wrapCStr(av_strdup(ptr_)); }

CStr ToCStr(std::string_view text) {
  CStr s;
  s.ptr_ = static_cast<char*>(std::malloc(text.size() + 1));  // NOLINT(cppcoreguidelines-no-malloc)
  // When malloc fails the result is an absent string, which callers can test for.
  if (s.ptr_ != nullptr) {
    std::memcpy(s.ptr_, text.data(), text.size());
    s.ptr_[text.size()] = '\0';
  }
  return s;
}

CStr AllocCStr(size_t n) {
  CStr s;
  s.ptr_ = static_cast<char*>(std::calloc(n, 1));  // NOLINT(cppcoreguidelines-no-malloc)
  return s;
}

CStr wrapCStr(const char* address) noexcept {
  CStr s;
  s.ptr_ = const_cast<char*>(address);
  return s;
}

CStr wrapStaticCStr(const char* address) noexcept {
  CStr s = wrapCStr(address);
  s.dontFree_ = true;
  return s;
}

namespace {

// Transparent, so a string_view can be looked up without building a std::string first.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

struct InternCache {
  std::shared_mutex lock;
  // Node-based, so the address of an entry never changes once inserted.
  std::unordered_map<std::string, std::unique_ptr<CStr>, TextHash, std::equal_to<>> entries;
};

InternCache& internCache() {
  // Never destroyed: interned strings outlive every static that may use them.
  static auto* cache = new InternCache();
  return *cache;
}

}  // namespace

const CStr& GlobalCStr(std::string_view text) {
  InternCache& cache = internCache();
  {
    std::shared_lock read(cache.lock);
    if (auto it = cache.entries.find(text); it != cache.entries.end()) {
      return *it->second;
    }
  }
  std::unique_lock write(cache.lock);
  // Looked up again, because another thread may have added the text between the two locks.
  if (auto it = cache.entries.find(text); it != cache.entries.end()) {
    return *it->second;
  }
  auto entry = std::make_unique<CStr>(ToCStr(text));
  // Set before the entry is published, so that Free on any copy of it does nothing.
  entry->dontFree_ = true;
  // Taken before the move, which empties entry. The CStr itself stays put on the heap, so the
  // reference remains valid.
  const CStr& result = *entry;
  cache.entries.emplace(std::string(text), std::move(entry));
  return result;
}

void avFreeAddress(void* address) noexcept { av_free(address); }

}  // namespace ffmpeg

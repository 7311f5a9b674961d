/*
 * Connects library callbacks, which carry only a C pointer, to registered C++ functions. I/O and
 * buffer-release registrations are stored under number tokens, pixel-format choosers under the
 * address of their codec context. The mbx bridges take a shared pointer to the registration under
 * the lock and call it after unlocking, so a callback may itself use the registry. The log sink is
 * a single atomic shared pointer instead. An I/O token lives until ReleaseCallbackToken, while a
 * buffer token is used up by its one release call.
 */
#include "ffmpeg/callbacks.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

namespace ffmpeg {

namespace {

constexpr int kEOF = AVERROR_EOF;
// The bridges return kEOF while C++ code compares with AVErrorEOF, so the build stops if the two
// ever differ.
static_assert(kEOF == AVErrorEOF.Code);

// ---------------------------------------------------------------------------
// Callback tokens

using Registration = std::variant<avioCallbacks, avBufferFreeReg>;

// One lock guards both the counter and the map: shared for lookups, exclusive for changes.
struct TokenRegistry {
  std::shared_mutex lock;
  uintptr_t next = 1;  // 0 would be the NULL opaque
  // Entries are shared so that a bridge can call a registration after
  // releasing the lock, while the token is released concurrently.
  std::unordered_map<uintptr_t, std::shared_ptr<const Registration>> entries;
};

TokenRegistry& tokenRegistry() {
  // Never destroyed: the library may call back while statics are torn down.
  static auto* registry = new TokenRegistry();
  return *registry;
}

void* addToken(Registration registration) {
  // Built before locking, to keep this allocation and the move of the caller's functions out of
  // the locked section.
  auto entry = std::make_shared<const Registration>(std::move(registration));
  TokenRegistry& registry = tokenRegistry();
  std::unique_lock write(registry.lock);
  // The counter only goes up, so a stale token finds nothing rather than a newer registration.
  const uintptr_t token = registry.next++;
  registry.entries.emplace(token, std::move(entry));
  // The pointer is a number in disguise and must never be dereferenced: the first token is the
  // address 1.
  return reinterpret_cast<void*>(token);  // NOLINT(performance-no-int-to-ptr)
}

// The registration of kind T behind token; null for an unknown token or one
// of the other kind.
template <typename T>
std::shared_ptr<const T> resolveToken(void* token) {
  TokenRegistry& registry = tokenRegistry();
  std::shared_lock read(registry.lock);
  auto it = registry.entries.find(reinterpret_cast<uintptr_t>(token));
  if (it == registry.entries.end()) {
    return nullptr;
  }
  const T* registration = std::get_if<T>(it->second.get());
  if (registration == nullptr) {
    return nullptr;
  }
  // Points at the T inside the variant but shares ownership of the whole entry, so the functions
  // survive a release of the token during the call.
  return std::shared_ptr<const T>(it->second, registration);
}

// As resolveToken, removing the token in the same step, so that only one
// caller can ever take it.
template <typename T>
std::shared_ptr<const T> takeToken(void* token) {
  TokenRegistry& registry = tokenRegistry();
  std::unique_lock write(registry.lock);
  auto it = registry.entries.find(reinterpret_cast<uintptr_t>(token));
  // The kind is checked before anything is removed, so a token of the other kind stays registered.
  if (it == registry.entries.end() || !std::holds_alternative<T>(*it->second)) {
    return nullptr;
  }
  // Moved out before the erase destroys the map's own pointer; the registration then lives on in
  // the result, beyond the lock.
  std::shared_ptr<const Registration> entry = std::move(it->second);
  registry.entries.erase(it);
  // Fetched before entry is moved from in the return below.
  const T* registration = std::get_if<T>(entry.get());
  return std::shared_ptr<const T>(std::move(entry), registration);
}

// ---------------------------------------------------------------------------
// Pixel-format choosers

struct getFormatReg {
  AVCodecContext ctx;
  GetFormatFunc fn;
};

struct ChooserRegistry {
  std::shared_mutex lock;
  // Keyed by address; an entry stays until ClearGetFormat erases it or another SetGetFormat on
  // that address replaces it.
  std::unordered_map<const ::AVCodecContext*, std::shared_ptr<const getFormatReg>> entries;
};

ChooserRegistry& chooserRegistry() {
  // Never destroyed, for the same reason as the token registry.
  static auto* registry = new ChooserRegistry();
  return *registry;
}

// ---------------------------------------------------------------------------
// Log sink

std::atomic<std::shared_ptr<const LogSinkFunc>>& logSink() {
  // Never destroyed: library code may log during exit.
  static auto* sink = new std::atomic<std::shared_ptr<const LogSinkFunc>>();
  return *sink;
}

}  // namespace

void* RegisterAVIOCallbacks(avioCallbacks callbacks) { return addToken(std::move(callbacks)); }

void* RegisterAVBufferFree(avBufferFreeReg registration) { return addToken(std::move(registration)); }

void ReleaseCallbackToken(void* token) {
  TokenRegistry& registry = tokenRegistry();
  std::unique_lock write(registry.lock);
  registry.entries.erase(reinterpret_cast<uintptr_t>(token));
}

size_t CallbackTokenCount() {
  TokenRegistry& registry = tokenRegistry();
  std::shared_lock read(registry.lock);
  return registry.entries.size();
}

void AVCodecContext::SetGetFormat(GetFormatFunc chooser) const {
  if (ptr_ == nullptr || !chooser) {
    return;
  }
  auto registration = std::make_shared<const getFormatReg>(getFormatReg{*this, std::move(chooser)});
  {
    ChooserRegistry& registry = chooserRegistry();
    std::unique_lock write(registry.lock);
    // A second chooser for the same context replaces the first; a call already running keeps the
    // old one alive until it returns.
    registry.entries.insert_or_assign(ptr_, std::move(registration));
  }
  // Hooked up only after the entry is in the map, so that the first call already finds the
  // chooser.
  mbx_set_get_format(ptr_);
}

void AVCodecContext::ClearGetFormat() const {
  if (ptr_ == nullptr) {
    return;
  }
  {
    ChooserRegistry& registry = chooserRegistry();
    std::unique_lock write(registry.lock);
    // Until the hook is reset below, a call finds no entry and gets the first offered format.
    registry.entries.erase(ptr_);
  }
  mbx_clear_get_format(ptr_);
}

AVClass LogCtx::Class() const {
  if (ptr_ == nullptr) {
    return AVClass();
  }
  // Every object the library logs about starts with its class pointer.
  return AVClass(*static_cast<const ::AVClass* const*>(ptr_));
}

void SetLogSink(LogSinkFunc sink) {
  std::shared_ptr<const LogSinkFunc> next;
  if (sink) {
    // An empty function is stored as a null pointer instead, so the one null test in
    // mbxLogCallback covers both "never set" and "removed".
    next = std::make_shared<const LogSinkFunc>(std::move(sink));
  }
  logSink().store(std::move(next));
}

void InstallLogCallback() { mbx_install_log_callback(); }

ItemNameFunc AVClass::ItemName() const {
  if (ptr_ == nullptr || ptr_->item_name == nullptr) {
    return {};
  }
  // Captures the function pointer itself and not this, so the result does not depend on the
  // AVClass wrapper staying alive.
  return [fn = ptr_->item_name](void* object) { return wrapStaticCStr(invokeItemNameFunc(fn, object)); };
}

}  // namespace ffmpeg

// ---------------------------------------------------------------------------
// Exported bridges

using ffmpeg::avBufferFreeReg;
using ffmpeg::avioCallbacks;

int mbxAVIOReadPacket(void* opaque, uint8_t* buf, int size) noexcept {
  const auto callbacks = ffmpeg::resolveToken<avioCallbacks>(opaque);
  if (callbacks == nullptr || !callbacks->read) {
    return ffmpeg::kEOF;
  }
  // A negative size is raised to 0; cast directly to size_t it would become a huge length.
  const int64_t n = callbacks->read(std::span<uint8_t>(buf, static_cast<size_t>(std::max(size, 0))));
  // The library expects an end-of-file code rather than 0 from a read. So 512 stays 512, 0 becomes
  // AVERROR_EOF, and a negative code passes through.
  return n == 0 ? ffmpeg::kEOF : static_cast<int>(n);
}

int mbxAVIOWritePacket(void* opaque, const uint8_t* buf, int size) noexcept {
  const auto callbacks = ffmpeg::resolveToken<avioCallbacks>(opaque);
  if (callbacks == nullptr || !callbacks->write) {
    return ffmpeg::kEOF;
  }
  // Unlike a read, a result of 0 is passed on, since it does not mean end of file here.
  return static_cast<int>(callbacks->write(std::span<const uint8_t>(buf, static_cast<size_t>(std::max(size, 0)))));
}

int64_t mbxAVIOSeek(void* opaque, int64_t offset, int whence) noexcept {
  const auto callbacks = ffmpeg::resolveToken<avioCallbacks>(opaque);
  if (callbacks == nullptr || !callbacks->seek) {
    return ffmpeg::kEOF;
  }
  return callbacks->seek(offset, whence);
}

void mbxAVBufferFree(void* opaque, uint8_t* data) noexcept {
  // Taking the token also removes it, so a second call with the same value finds nothing and
  // releases nothing.
  const auto registration = ffmpeg::takeToken<avBufferFreeReg>(opaque);
  if (registration != nullptr && registration->free) {
    // The function receives the opaque value given at registration, not the token the library
    // carried.
    registration->free(registration->opaque, data);
  }
}

AVPixelFormat mbxGetFormat(AVCodecContext* ctx, const AVPixelFormat* fmts) noexcept {
  std::shared_ptr<const ffmpeg::getFormatReg> registration;
  {
    ffmpeg::ChooserRegistry& registry = ffmpeg::chooserRegistry();
    std::shared_lock read(registry.lock);
    if (auto it = registry.entries.find(ctx); it != registry.entries.end()) {
      // Copying the shared pointer lets the chooser run unlocked, so it can call SetGetFormat or
      // ClearGetFormat on its own context without deadlock.
      registration = it->second;
    }
  }
  if (registration == nullptr || !registration->fn) {
    return fmts[0];
  }
  std::vector<ffmpeg::AVPixelFormat> offered;
  for (const AVPixelFormat* f = fmts; *f != AV_PIX_FMT_NONE; ++f) {
    offered.push_back(static_cast<ffmpeg::AVPixelFormat>(*f));
  }
  // The chooser's answer goes back to the decoder as it is, without being compared with the
  // offered list.
  return static_cast<AVPixelFormat>(registration->fn(registration->ctx, offered));
}

void mbxLogCallback(void* obj, int level, const char* text) noexcept {
  // Holds its own reference, so a SetLogSink during delivery cannot destroy the sink while it is
  // running.
  const std::shared_ptr<const ffmpeg::LogSinkFunc> sink = ffmpeg::logSink().load();
  if (sink == nullptr) {
    return;
  }
  (*sink)(ffmpeg::LogCtx(obj), level, text == nullptr ? std::string() : std::string(text));
}

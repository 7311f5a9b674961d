/*
 * Exercises the bridges between C++ callables and the C function pointers the library calls: byte
 * I/O, buffer release, pixel-format choice and logging. Most tests register a callable, drive it
 * through an mbx function or the library itself, and compare what the callable saw and what came
 * back. Token, IOContext and CodecContext free their resource at scope end, so a failed assertion
 * that leaves a test early still cleans up. The token registry and the library's log settings are
 * process-wide, so token tests compare counts with a starting value and LogTest restores what it
 * changes.
 */
#include "ffmpeg/callbacks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace ffmpeg {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The same number as AVErrorEOF in core.h, which core.cpp checks against AVERROR_EOF at compile
// time.
constexpr int kEOF = -541478725;

// Division truncates toward zero, so 7/-2 shows -3 and not the floor, -4. A zero denominator has
// to be caught before any division takes place.
TEST(AVRationalTest, TextShowsTheTruncatedQuotientOrUndefined) {
  struct Case {
    int num;
    int den;
    const char* text;
  };
  const Case cases[] = {
      {3, 0, "3/0 (undefined)"}, {-7, 2, "-7/2 (-3)"},          {7, -2, "7/-2 (-3)"},
      {1, 25, "1/25 (0)"},       {48000, 1, "48000/1 (48000)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AVRational(::AVRational{c.num, c.den}).String(), c.text) << c.num << "/" << c.den;
  }
}

// ---------------------------------------------------------------------------
// Custom byte I/O

// Owns a registration token for the length of a test.
class Token {
 public:
  explicit Token(void* token) : token_(token) {}
  ~Token() { ReleaseCallbackToken(token_); }
  // A copy would release the same token a second time.
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  void* get() const { return token_; }

 private:
  void* token_;
};

// A callback result of 0 must become end of file, because the library expects that code and not a
// zero count. Positive counts and negative codes pass as they are.
TEST(AVIOBridgeTest, ReadResultsReachTheLibraryWithZeroAsEndOfFile) {
  struct Case {
    int64_t result;
    int expected;
  };
  const Case cases[] = {{5, 5}, {0, kEOF}, {AVERROR(EIO), AVERROR(EIO)}, {kEOF, kEOF}};
  for (const Case& c : cases) {
    // Declared before the token, so the variable the callback writes to outlives the registration.
    std::span<uint8_t> seen;
    Token token(RegisterAVIOCallbacks({.read = [&](std::span<uint8_t> buf) {
      seen = buf;
      return c.result;
    }}));
    std::array<uint8_t, 32> buf{};
    // The length passed is 7 although the array holds 32, so the span's size has to come from the
    // argument.
    EXPECT_EQ(mbxAVIOReadPacket(token.get(), buf.data(), 7), c.expected) << c.result;
    EXPECT_EQ(seen.data(), buf.data());
    EXPECT_EQ(seen.size(), 7U);
  }
}

// Unlike a read, a write that returns 0 stays 0 and is not turned into end of file.
TEST(AVIOBridgeTest, WriteResultsPassUnchanged) {
  const int64_t results[] = {0, 7, AVERROR(ENOSPC)};
  for (int64_t result : results) {
    std::vector<uint8_t> seen;
    Token token(RegisterAVIOCallbacks({.write = [&](std::span<const uint8_t> buf) {
      // Copies the bytes, since the span is just a view of the caller's memory.
      seen.assign(buf.begin(), buf.end());
      return result;
    }}));
    const std::array<uint8_t, 3> bytes = {1, 2, 3};
    EXPECT_EQ(mbxAVIOWritePacket(token.get(), bytes.data(), 3), result);
    EXPECT_THAT(seen, ElementsAre(1, 2, 3));
  }
}

// The offset 1 << 40 does not fit in 32 bits, so narrowing anywhere on the way would show. The
// whence values include the AVSEEK_SIZE and AVSEEK_FORCE flags, which must reach the callback
// intact.
TEST(AVIOBridgeTest, SeekPassesOffsetAndWhenceThroughUnchanged) {
  struct Case {
    int64_t offset;
    int whence;
    int64_t result;
  };
  const Case cases[] = {
      {int64_t{1} << 40, SEEK_SET, int64_t{1} << 40},
      {-2, SEEK_END, 98},
      {0, AVSEEK_SIZE, 100},
      {0, AVSEEK_SIZE | AVSEEK_FORCE, 100},
      {5, SEEK_CUR, AVERROR(EINVAL)},
  };
  for (const Case& c : cases) {
    int64_t seenOffset = 0;
    int64_t seenWhence = 0;
    Token token(RegisterAVIOCallbacks({.seek = [&](int64_t offset, int64_t whence) {
      seenOffset = offset;
      seenWhence = whence;
      return c.result;
    }}));
    EXPECT_EQ(mbxAVIOSeek(token.get(), c.offset, c.whence), c.result);
    EXPECT_EQ(seenOffset, c.offset);
    EXPECT_EQ(seenWhence, c.whence);
  }
}

// Covers four tokens: one registered with no functions, one of another kind, an address that no
// registration here returned, and null. Each must answer end of file for read, write, seek and
// size query alike.
TEST(AVIOBridgeTest, MissingFunctionOrUnknownTokenAnswersEndOfFile) {
  Token none(RegisterAVIOCallbacks({}));
  // A buffer-release token is not an I/O registration.
  Token other(RegisterAVBufferFree({}));
  void* const unknown = reinterpret_cast<void*>(~uintptr_t{0});  // NOLINT(performance-no-int-to-ptr)
  for (void* token : {none.get(), other.get(), unknown, static_cast<void*>(nullptr)}) {
    std::array<uint8_t, 4> buf{};
    EXPECT_EQ(mbxAVIOReadPacket(token, buf.data(), 4), kEOF);
    EXPECT_EQ(mbxAVIOWritePacket(token, buf.data(), 4), kEOF);
    EXPECT_EQ(mbxAVIOSeek(token, 0, SEEK_SET), kEOF);
    EXPECT_EQ(mbxAVIOSeek(token, 0, AVSEEK_SIZE), kEOF);
  }
}

// An in-memory file behind a custom I/O context; each read returns at most
// three bytes, so the library has to call back many times.
struct MemoryFile {
  std::string data{};
  // Stays between 0 and data.size(): reads advance it by no more than what is left, and seeks
  // outside that range are refused.
  size_t pos = 0;
  // Whence values in call order, so a test can tell which seeks the library really passed on.
  std::vector<int64_t> whences{};

  // The lambdas capture this, so the MemoryFile must outlive the registration and stay at the same
  // address.
  avioCallbacks Callbacks() {
    return {
        .read =
            [this](std::span<uint8_t> buf) {
              // The subtraction cannot wrap, because pos never exceeds the size. At the end n is
              // 0, which the read bridge reports as end of file.
              const size_t n = std::min({buf.size(), data.size() - pos, size_t{3}});
              std::memcpy(buf.data(), data.data() + pos, n);
              pos += n;
              return static_cast<int64_t>(n);
            },
        .write =
            [this](std::span<const uint8_t> buf) {
              // Appends whatever pos is, so writes do not follow seeks.
              data.append(reinterpret_cast<const char*>(buf.data()), buf.size());
              return static_cast<int64_t>(buf.size());
            },
        .seek = [this](int64_t offset, int64_t whence) -> int64_t {
          whences.push_back(whence);
          // Tested as a bit, before the position checks, so a size query combined with
          // AVSEEK_FORCE is answered too. It leaves pos alone.
          if ((whence & AVSEEK_SIZE) != 0) {
            return static_cast<int64_t>(data.size());
          }
          // An offset equal to the size is accepted; the next read then returns 0.
          if (whence != SEEK_SET || offset < 0 || offset > static_cast<int64_t>(data.size())) {
            return AVERROR(EINVAL);
          }
          pos = static_cast<size_t>(offset);
          return offset;
        },
    };
  }
};

// Owns a library I/O context and its buffer, but not the token. Declare the Token first, so that
// the context is freed before its registration goes.
struct IOContext {
  IOContext(void* token, bool write, bool hasRead, bool hasWrite, bool hasSeek) {
    constexpr int kSize = 64;
    // The buffer must come from av_malloc, since the library may free it and put another in its
    // place.
    auto* buffer = static_cast<unsigned char*>(av_malloc(kSize));
    ctx =
        mbx_avio_alloc_context(buffer, kSize, write ? 1 : 0, token, hasRead ? 1 : 0, hasWrite ? 1 : 0, hasSeek ? 1 : 0);
  }
  ~IOContext() { mbx_avio_context_free(&ctx); }
  IOContext(const IOContext&) = delete;
  IOContext& operator=(const IOContext&) = delete;

  ::AVIOContext* ctx = nullptr;
};

// Reads the whole file, asks its size, then seeks back, checking after the size query and the
// final seek which whence values reached the callback.
TEST(AVIOContextTest, LibraryReadsSizesAndSeeksThroughTheBridges) {
  MemoryFile file{.data = "The quick brown fox jumps over the lazy dog"};
  Token token(RegisterAVIOCallbacks(file.Callbacks()));
  IOContext io(token.get(), false, true, false, true);
  ASSERT_NE(io.ctx, nullptr);
  io.ctx->seekable = AVIO_SEEKABLE_NORMAL;

  // Asks for more than the 43 bytes there are. The callback serves fourteen reads of three bytes
  // and one of a single byte, then 0, and avio_read returns the short count.
  std::string got(100, '\0');
  const int n = avio_read(io.ctx, reinterpret_cast<unsigned char*>(got.data()), 100);
  ASSERT_EQ(n, static_cast<int>(file.data.size()));
  got.resize(static_cast<size_t>(n));
  EXPECT_EQ(got, file.data);
  EXPECT_TRUE(avio_feof(io.ctx));
  unsigned char extra = 0;
  EXPECT_EQ(avio_read(io.ctx, &extra, 1), kEOF);

  EXPECT_EQ(avio_size(io.ctx), static_cast<int64_t>(file.data.size()));
  // A single entry shows that reading caused no seek and that the size came from AVSEEK_SIZE,
  // without a fallback to seeking to the end.
  EXPECT_THAT(file.whences, ElementsAre(AVSEEK_SIZE));

  // Offset 4 is the 'q' of "quick".
  EXPECT_EQ(avio_seek(io.ctx, 4, SEEK_SET), 4);
  EXPECT_EQ(avio_r8(io.ctx), 'q');
  EXPECT_EQ(file.whences.back(), SEEK_SET);
}

TEST(AVIOContextTest, LibraryWritesThroughTheBridge) {
  MemoryFile file;
  Token token(RegisterAVIOCallbacks(file.Callbacks()));
  IOContext io(token.get(), true, false, true, false);
  ASSERT_NE(io.ctx, nullptr);
  // Several times the context's buffer, so it is flushed on the way.
  std::string payload;
  for (int i = 0; i < 300; ++i) {
    // The pattern repeats every 26 bytes, which does not divide the 64-byte buffer, so a lost or
    // swapped block would change the text.
    payload += static_cast<char>('a' + (i % 26));
  }
  avio_write(io.ctx, reinterpret_cast<const unsigned char*>(payload.data()), static_cast<int>(payload.size()));
  // 300 bytes fill the 64-byte buffer four times; the remaining 44 reach the callback through this
  // flush.
  avio_flush(io.ctx);
  EXPECT_EQ(io.ctx->error, 0);
  EXPECT_EQ(file.data, payload);
}

// The token carries all three functions in each case, so the flags given at allocation alone
// decide which pointers are set.
TEST(AVIOContextTest, OnlyPresentFunctionsGetAThunk) {
  struct Case {
    bool read, write, seek;
  };
  const Case cases[] = {{true, false, false}, {false, true, false}, {false, false, true}, {true, true, true}};
  MemoryFile file;
  Token token(RegisterAVIOCallbacks(file.Callbacks()));
  for (const Case& c : cases) {
    IOContext io(token.get(), c.write, c.read, c.write, c.seek);
    ASSERT_NE(io.ctx, nullptr);
    EXPECT_EQ(io.ctx->read_packet != nullptr, c.read);
    EXPECT_EQ(io.ctx->write_packet != nullptr, c.write);
    EXPECT_EQ(io.ctx->seek != nullptr, c.seek);
  }
}

TEST(AVIOContextTest, FreeReleasesContextAndBufferOnceAndClearsTheVariable) {
  MemoryFile file{.data = "0123456789"};
  Token token(RegisterAVIOCallbacks(file.Callbacks()));
  ::AVIOContext* ctx = mbx_avio_alloc_context(static_cast<unsigned char*>(av_malloc(16)), 16, 0, token.get(), 1, 0, 0);
  ASSERT_NE(ctx, nullptr);
  std::array<unsigned char, 4> head{};
  // The callback gives at most three bytes a time, so four bytes take two calls and the buffer is
  // in use before the free.
  ASSERT_EQ(avio_read(ctx, head.data(), 4), 4);
  mbx_avio_context_free(&ctx);  // leaks or double frees show under ASan
  EXPECT_EQ(ctx, nullptr);
  // The variable is already null here, and the next call passes no variable at all; both must do
  // nothing.
  mbx_avio_context_free(&ctx);
  mbx_avio_context_free(nullptr);
}

// ---------------------------------------------------------------------------
// Buffer release

struct Release {
  void* opaque;
  uint8_t* data;
};

TEST(AVBufferBridgeTest, ReleaseRunsOnceWhenTheLastReferenceGoesAndDropsTheToken) {
  // Other tests share the registry, so counts are compared with this start and not with zero.
  const size_t before = CallbackTokenCount();
  int marker = 0;
  std::vector<Release> releases;
  auto* data = static_cast<uint8_t*>(av_malloc(64));
  void* token = RegisterAVBufferFree({.free =
                                          [&](void* opaque, uint8_t* d) {
                                            releases.push_back({opaque, d});
                                            // The callable owns the release: data came from
                                            // av_malloc, so it goes back through av_free.
                                            av_free(d);
                                          },
                                      .opaque = &marker});
  EXPECT_EQ(CallbackTokenCount(), before + 1);

  ::AVBufferRef* first = mbx_av_buffer_create(data, 64, token, 0);
  ASSERT_NE(first, nullptr);
  ::AVBufferRef* second = av_buffer_ref(first);
  // One reference is left, so nothing may be released yet.
  av_buffer_unref(&first);
  EXPECT_TRUE(releases.empty());
  av_buffer_unref(&second);
  ASSERT_EQ(releases.size(), 1U);
  EXPECT_EQ(releases[0].opaque, &marker);
  EXPECT_EQ(releases[0].data, data);
  EXPECT_EQ(CallbackTokenCount(), before);
}

TEST(AVBufferBridgeTest, RegistrationWithoutReleaseFunctionStillDropsItsToken) {
  const size_t before = CallbackTokenCount();
  // Storage on the stack: with no release function registered, dropping the buffer must not try to
  // free it.
  std::array<uint8_t, 16> storage{};
  ::AVBufferRef* ref = mbx_av_buffer_create(storage.data(), storage.size(), RegisterAVBufferFree({}), 0);
  ASSERT_NE(ref, nullptr);
  av_buffer_unref(&ref);
  EXPECT_EQ(CallbackTokenCount(), before);
}

// Calls the bridge directly, twice with one token. The first call removes the registration, so the
// second finds nothing to run and the count is back where it began.
TEST(AVBufferBridgeTest, EachRegistrationServesOneRelease) {
  const size_t before = CallbackTokenCount();
  int calls = 0;
  void* token = RegisterAVBufferFree({.free = [&](void*, uint8_t*) { ++calls; }});
  uint8_t byte = 0;
  mbxAVBufferFree(token, &byte);
  mbxAVBufferFree(token, &byte);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(CallbackTokenCount(), before);
}

TEST(CallbackTokensTest, ConcurrentRegistrationsKeepTheirOwnFunctions) {
  const size_t before = CallbackTokenCount();
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int i = 0; i < 500; ++i) {
        // Unique across threads, as i stays below 500: thread 2 with i = 4 gives 2005. The + 1
        // keeps the first id from being 0, which the read bridge would turn into end of file.
        const int64_t id = (int64_t{t} * 1000) + i + 1;
        void* token = RegisterAVIOCallbacks({.read = [id](std::span<uint8_t>) { return id; }});
        uint8_t byte = 0;
        if (mbxAVIOReadPacket(token, &byte, 1) != id) {
          ++mismatches;
        }
        ReleaseCallbackToken(token);
      }
    });
  }
  for (std::thread& thread : threads) {
    // The threads write to mismatches by reference, so all must have ended before it is read or
    // goes out of scope.
    thread.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(CallbackTokenCount(), before);
}

// ---------------------------------------------------------------------------
// Pixel-format choice

// A codec context for the length of a test.
struct CodecContext {
  CodecContext() : ctx(avcodec_alloc_context3(nullptr)) {}
  ~CodecContext() {
    // Choosers are keyed by context, so this one is dropped while the context still exists; a
    // later context at the same address must not inherit it.
    ctx.ClearGetFormat();
    ::AVCodecContext* raw = ctx.RawPtr();
    // Clears just the local raw pointer; the handle keeps the old address and must not be used
    // afterwards.
    avcodec_free_context(&raw);
  }
  CodecContext(const CodecContext&) = delete;
  CodecContext& operator=(const CodecContext&) = delete;

  // The binding's handle, not the library's ::AVCodecContext structure. It does not own the
  // structure, hence the explicit free in the destructor.
  AVCodecContext ctx;
};

// Plain integers let the lists be compared directly with the library's AV_PIX_FMT constants.
std::vector<int> toInts(const std::vector<AVPixelFormat>& formats) {
  std::vector<int> ints;
  for (AVPixelFormat f : formats) {
    ints.push_back(static_cast<int>(f));
  }
  return ints;
}

TEST(GetFormatTest, WithoutChooserTheFirstOfferedFormatIsTaken) {
  const std::vector<std::vector<::AVPixelFormat>> lists = {
      {AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE},
      {AV_PIX_FMT_NONE},
  };
  CodecContext c;
  ASSERT_TRUE(c.ctx);
  for (const auto& list : lists) {
    // For the list that holds just the terminator, the first entry is AV_PIX_FMT_NONE itself.
    EXPECT_EQ(mbxGetFormat(c.ctx.RawPtr(), list.data()), list.front());
  }
}

TEST(GetFormatTest, ChooserGetsItsContextAndTheListWithoutTerminator) {
  CodecContext c;
  ASSERT_TRUE(c.ctx);
  std::vector<int> seen;
  AVCodecContext seenCtx;
  c.ctx.SetGetFormat([&](AVCodecContext ctx, const std::vector<AVPixelFormat>& formats) {
    seenCtx = ctx;
    seen = toInts(formats);
    // The last format differs from the default choice, the first, so the result proves that the
    // chooser decided.
    return formats.back();
  });
  ::AVCodecContext* raw = c.ctx.RawPtr();
  ASSERT_NE(raw->get_format, avcodec_default_get_format);

  const std::array<::AVPixelFormat, 4> offered = {AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P, AV_PIX_FMT_GRAY8,
                                                  AV_PIX_FMT_NONE};
  // Called the way a decoder calls it.
  EXPECT_EQ(raw->get_format(raw, offered.data()), AV_PIX_FMT_GRAY8);
  EXPECT_THAT(seen, ElementsAreArray({AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P, AV_PIX_FMT_GRAY8}));
  EXPECT_EQ(seenCtx, c.ctx);

  // An empty offer reaches the chooser as an empty list.
  const std::array<::AVPixelFormat, 1> empty = {AV_PIX_FMT_NONE};
  // Replaces the first chooser, whose back() would be undefined on an empty list. RGB24 is not on
  // offer, so it can come from this chooser alone.
  c.ctx.SetGetFormat([&](AVCodecContext, const std::vector<AVPixelFormat>& formats) {
    seen = toInts(formats);
    return static_cast<AVPixelFormat>(AV_PIX_FMT_RGB24);
  });
  EXPECT_EQ(raw->get_format(raw, empty.data()), AV_PIX_FMT_RGB24);
  EXPECT_TRUE(seen.empty());
}

TEST(GetFormatTest, ChooserIsKeyedByContextAndReplacedByTheLatest) {
  CodecContext a;
  CodecContext b;
  ASSERT_TRUE(a.ctx && b.ctx);
  const std::array<::AVPixelFormat, 3> offered = {AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
  // GRAY8 is not on offer, so it would show at once if this first chooser were still in place
  // after the second call.
  a.ctx.SetGetFormat(
      [](AVCodecContext, const std::vector<AVPixelFormat>&) { return static_cast<AVPixelFormat>(AV_PIX_FMT_GRAY8); });
  a.ctx.SetGetFormat([](AVCodecContext, const std::vector<AVPixelFormat>& formats) { return formats[1]; });
  EXPECT_EQ(mbxGetFormat(a.ctx.RawPtr(), offered.data()), AV_PIX_FMT_YUV420P);
  EXPECT_EQ(mbxGetFormat(b.ctx.RawPtr(), offered.data()), AV_PIX_FMT_NV12);
}

// The chooser would have picked the last format, YUV420P, so getting NV12 shows that it is gone.
// The structure's own pointer must be back at the default as well.
TEST(GetFormatTest, ClearedContextFallsBackToTheLibraryDefault) {
  CodecContext c;
  ASSERT_TRUE(c.ctx);
  c.ctx.SetGetFormat([](AVCodecContext, const std::vector<AVPixelFormat>& formats) { return formats.back(); });
  c.ctx.ClearGetFormat();
  EXPECT_EQ(c.ctx.RawPtr()->get_format, avcodec_default_get_format);
  const std::array<::AVPixelFormat, 3> offered = {AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
  EXPECT_EQ(mbxGetFormat(c.ctx.RawPtr(), offered.data()), AV_PIX_FMT_NV12);
}

// An empty function must leave the library's default in place, and a null handle must be accepted
// by both calls without being followed.
TEST(GetFormatTest, AbsentContextOrChooserChangesNothing) {
  CodecContext c;
  ASSERT_TRUE(c.ctx);
  c.ctx.SetGetFormat(GetFormatFunc());
  EXPECT_EQ(c.ctx.RawPtr()->get_format, avcodec_default_get_format);
  AVCodecContext absent;
  absent.SetGetFormat([](AVCodecContext, const std::vector<AVPixelFormat>& formats) { return formats[0]; });
  absent.ClearGetFormat();
}

// ---------------------------------------------------------------------------
// Log

struct LogLine {
  void* object;
  int64_t level;
  std::string text;
};

// Routes the library's log to a recorder and puts the default back after the
// test: every test in this binary shares the library's global log state.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedLevel_ = av_log_get_level();
    av_log_set_level(AV_LOG_INFO);
    // The sink captures this fixture, so TearDown has to remove it before the fixture is
    // destroyed.
    SetLogSink([this](LogCtx ctx, int64_t level, const std::string& text) {
      lines.push_back({ctx.RawPtr(), level, text});
    });
    InstallLogCallback();
  }
  void TearDown() override {
    // The library's own callback goes back first, so no line is on its way to the sink when the
    // sink is removed.
    av_log_set_callback(av_log_default_callback);
    SetLogSink({});
    av_log_set_level(savedLevel_);
  }

  std::vector<LogLine> lines;

 private:
  int savedLevel_ = AV_LOG_INFO;
};

TEST_F(LogTest, OnlyLinesUpToTheCurrentLevelReachTheSinkWithoutColourBits) {
  struct Case {
    int level;
    bool delivered;
    int64_t seenLevel;
  };
  // The fixture sets the level to AV_LOG_INFO, 32. AV_LOG_ERROR with colour bits is 16 + 768 =
  // 784, yet it counts as 16 and is delivered; AV_LOG_VERBOSE with them counts as 40 and is
  // dropped.
  const Case cases[] = {
      {AV_LOG_ERROR, true, AV_LOG_ERROR},
      {AV_LOG_INFO, true, AV_LOG_INFO},
      {AV_LOG_ERROR | (3 << 8), true, AV_LOG_ERROR},  // colour bits above the level
      {AV_LOG_QUIET, true, AV_LOG_QUIET},             // negative: kept as it came
      {AV_LOG_VERBOSE, false, 0},
      {AV_LOG_DEBUG, false, 0},
      {AV_LOG_VERBOSE | (3 << 8), false, 0},
  };
  for (const Case& c : cases) {
    lines.clear();
    av_log(nullptr, c.level, "line at %d\n", c.level);
    if (!c.delivered) {
      EXPECT_TRUE(lines.empty()) << c.level;
      continue;
    }
    ASSERT_EQ(lines.size(), 1U) << c.level;
    EXPECT_EQ(lines[0].level, c.seenLevel);
    // The text shows the level as it was passed, 784 for the coloured line, while the recorded
    // level is 16.
    EXPECT_EQ(lines[0].text, "line at " + std::to_string(c.level) + "\n");
    EXPECT_EQ(lines[0].object, nullptr);
  }
}

TEST_F(LogTest, LineAboutAnObjectCarriesItAndItsClass) {
  const ::AVCodec* flac = avcodec_find_decoder(AV_CODEC_ID_FLAC);
  ASSERT_NE(flac, nullptr);
  ::AVCodecContext* codec = avcodec_alloc_context3(flac);
  ASSERT_NE(codec, nullptr);
  std::vector<std::string> names;
  // Takes the place of the fixture's sink, so nothing is added to lines in this test.
  SetLogSink([&](LogCtx ctx, int64_t, const std::string&) {
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx.RawPtr(), codec);
    EXPECT_EQ(ctx.Class().RawPtr(), avcodec_get_class());
    names.push_back(ctx.Class().ItemName()(ctx.RawPtr()).String());
  });
  av_log(codec, AV_LOG_ERROR, "broken\n");
  EXPECT_THAT(names, ElementsAre("flac"));
  avcodec_free_context(&codec);
  EXPECT_FALSE(LogCtx().Class());
}

TEST_F(LogTest, NoSinkMeansNoDelivery) {
  SetLogSink({});
  av_log(nullptr, AV_LOG_ERROR, "nobody listens\n");
  // Calls the bridge itself, past the library's level check, so the absence of a sink is tested on
  // its own.
  mbxLogCallback(nullptr, AV_LOG_ERROR, "nobody listens");
  EXPECT_TRUE(lines.empty());
}

TEST_F(LogTest, MissingTextArrivesEmpty) {
  mbxLogCallback(nullptr, AV_LOG_WARNING, nullptr);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].text, "");
  EXPECT_EQ(lines[0].level, AV_LOG_WARNING);
}

TEST_F(LogTest, LoggedTextIsNeverReadAsAFormat) {
  // If this were read as a format, %s and %n would use arguments that were not passed.
  mbx_av_log(nullptr, AV_LOG_ERROR, "%s %n %d 100%");
  // Above the fixture's level, so it is dropped and just one line is expected.
  mbx_av_log(nullptr, AV_LOG_DEBUG, "too verbose %s");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].text, "%s %n %d 100%");
}

// ---------------------------------------------------------------------------
// Item names and native helpers

TEST(ItemNameTest, ClassItemNameNamesTheObject) {
  const ::AVCodec* flac = avcodec_find_decoder(AV_CODEC_ID_FLAC);
  ASSERT_NE(flac, nullptr);
  ::AVCodecContext* withCodec = avcodec_alloc_context3(flac);
  ::AVFilterGraph* graph = avfilter_graph_alloc();
  ASSERT_TRUE(withCodec != nullptr && graph != nullptr);
  struct Case {
    void* object;
    const char* name;
  };
  // The codec context's name comes from the object (its codec), the graph's
  // from its class.
  const Case cases[] = {{withCodec, "flac"}, {graph, "AVFilterGraph"}};
  for (const Case& c : cases) {
    // The object's class is found through the object itself: the library's loggable structures
    // begin with a pointer to their AVClass.
    const ItemNameFunc itemName = LogCtx(c.object).Class().ItemName();
    ASSERT_TRUE(itemName) << c.name;
    CStr name = itemName(c.object);
    EXPECT_EQ(name.String(), c.name);
    name.Free();  // the library's own string: never released
    EXPECT_EQ(name.String(), c.name);
  }
  avfilter_graph_free(&graph);
  avcodec_free_context(&withCodec);
  EXPECT_FALSE(AVClass().ItemName());
}

TEST(NativeTextTest, CallerTextIsNeverReadAsAFormat) {
  const std::string texts[] = {"%s %n %d", "100%", "", std::string(3000, '%')};
  for (const std::string& text : texts) {
    char* copy = mbx_av_asprintf(text.c_str());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::string(copy), text);
    av_free(copy);

    // Twice, and past the block's own storage, so the text moves to the heap
    // and mbx_bprint_free has to release it.
    AVBPrint* buf = mbx_bprint_alloc();
    ASSERT_NE(buf, nullptr);
    av_bprint_init(buf, 0, AV_BPRINT_SIZE_UNLIMITED);
    mbx_av_bprintf(buf, text.c_str());
    mbx_av_bprintf(buf, text.c_str());
    // Fails if an allocation failure cut the text short.
    EXPECT_TRUE(av_bprint_is_complete(buf));
    EXPECT_EQ(std::string(buf->str, buf->len), text + text);
    mbx_bprint_free(buf);
  }
  mbx_bprint_free(nullptr);
}

TEST(NativeTextTest, StrlcatfAppendsLiterallyAndReportsTheFullLength) {
  struct Case {
    size_t size;
    const char* result;
  };
  // The return value is the length wanted, 2 + 8 = 10, whatever the size. Size 8 leaves room for
  // seven characters and the NUL, giving "ab%s %n"; size 3 is already full with "ab".
  const Case cases[] = {{32, "ab%s %n %d"}, {8, "ab%s %n"}, {3, "ab"}};
  for (const Case& c : cases) {
    std::array<char, 32> dst{'a', 'b'};
    EXPECT_EQ(mbx_av_strlcatf(dst.data(), c.size, "%s %n %d"), 10U) << c.size;
    EXPECT_STREQ(dst.data(), c.result);
  }
}

TEST(NativeCallTest, InvokesWithFourArgumentsInOrder) {
  // Static because the lambda has to convert to a plain function pointer and so cannot capture. It
  // is cleared next in case the test runs more than once in the process.
  static std::vector<void*> seen;
  seen.clear();
  int a = 0, b = 0, c = 0, d = 0;
  mbx_invoke4([](void* w, void* x, void* y, void* z) { seen = {w, x, y, z}; }, &a, &b, &c, &d);
  EXPECT_THAT(seen, ElementsAre(&a, &b, &c, &d));
}

}  // namespace
}  // namespace ffmpeg

/*
 * Checks the value types under the FFmpeg wrappers: library error codes, C strings, array views
 * and rationals. Error tests pass a code through WrapErr, sometimes nest it with murmel::Errorf,
 * then look for it again with Is or AsAVError. String tests contrast copies that the caller frees
 * with interned strings shared by the whole process. The view and rational tests write 64-bit
 * values into 32-bit fields to pin down the narrowing.
 */
#include "ffmpeg/core.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "ffmpeg/functions.h"

namespace ffmpeg {
namespace {

TEST(WrapErrTest, NegativeCodesBecomeAVErrors) {
  const struct {
    int64_t code;
    bool isError;
  } cases[] = {{0, false}, {7, false}, {-1, true}, {AVErrorEOF.Code, true}};
  for (const auto& c : cases) {
    // Zero and positive codes give an empty error, so a byte count or score such as 7 is not taken
    // for a failure.
    const murmel::Error err = WrapErr(c.code);
    EXPECT_EQ(static_cast<bool>(err), c.isError) << c.code;
    AVError av;
    EXPECT_EQ(AsAVError(err, &av), c.isError);
    // The code is compared only for failures, because AsAVError returns false otherwise and gives
    // av nothing to check.
    if (c.isError) {
      EXPECT_EQ(av.Code, c.code);
    }
  }
}

TEST(AVErrorTest, TextHasTheCodeAndTheLibrarysDescription) {
  EXPECT_EQ(AVErrorEOF.Error(), "averror -541478725: End of file");
  EXPECT_EQ(AVErrorEAgain.Error(), "averror -11: Resource temporarily unavailable");
  EXPECT_EQ(murmel::Error(AVError{-22}).Message(), "averror -22: Invalid argument");
  // A code the library does not know still gets its fallback text.
  EXPECT_EQ(AVError{-123456}.Error().rfind("averror -123456: ", 0), 0U);
}

TEST(AVErrorTest, WrappedCodesMatchOnlyTheirOwnValue) {
  const murmel::Error eof = murmel::Errorf("failed to read frame: {}", WrapErr(AVErrorEOF.Code));
  // Two layers of wrapping show that the search goes down the whole chain, not just one level.
  const murmel::Error again = murmel::Errorf("x: {}", murmel::Errorf("y: {}", WrapErr(-11)));
  const murmel::Error other = murmel::Errorf("failed to open: {}", WrapErr(-2));
  // Same text as the library's description but no code inside, which proves that matching does not
  // go by message.
  const murmel::Error plain = murmel::Error::New("End of file");

  EXPECT_TRUE(Is(eof, AVErrorEOF));
  EXPECT_FALSE(Is(eof, AVErrorEAgain));
  EXPECT_TRUE(eof.Is(AVErrorEOF));  // the generic test agrees
  EXPECT_TRUE(Is(again, AVErrorEAgain));
  EXPECT_FALSE(Is(again, AVErrorEOF));
  EXPECT_FALSE(Is(other, AVErrorEOF));
  EXPECT_FALSE(Is(other, AVErrorEAgain));
  EXPECT_FALSE(Is(plain, AVErrorEOF));
  EXPECT_TRUE(AVError{-2}.Is(WrapErr(-2)));
  EXPECT_FALSE(AVError{-2}.Is(other));  // Is of a value looks at the target itself
  EXPECT_EQ(eof.Message(), "failed to read frame: averror -541478725: End of file");
}

TEST(CStrTest, CopiesFreeOnceAndAbsentReadsEmpty) {
  CStr s = ToCStr("loudnorm");
  ASSERT_TRUE(s);
  EXPECT_EQ(s.String(), "loudnorm");
  s.Free();
  EXPECT_FALSE(s);
  s.Free();  // releases NULL: harmless
  EXPECT_EQ(CStr().String(), "");
  EXPECT_EQ(wrapCStr(nullptr).String(), "");

  CStr buf = AllocCStr(64);
  EXPECT_EQ(buf.String(), "");
  buf.Free();

  // The explicit length 3 keeps the embedded NUL in the std::string; a plain literal would already
  // stop at "a".
  CStr text = ToCStr(std::string("a\0b", 3));
  EXPECT_EQ(text.String(), "a");  // up to the first NUL
  CStr dup = text.Dup();
  EXPECT_EQ(dup.String(), "a");
  EXPECT_NE(dup.RawPtr(), text.RawPtr());
  dup.Free();
  text.Free();
}

TEST(GlobalCStrTest, OneStringPerTextFromAnyThread) {
  const CStr& a = GlobalCStr("lavfi.r128.M");
  const CStr& b = GlobalCStr(std::string("lavfi.r128.") + "M");
  EXPECT_EQ(&a, &b);
  // The copy holds the same pointer as the interned entry, so a Free that really released it would
  // break the read of a below.
  CStr copy = a;
  copy.Free();  // interned strings are never released
  EXPECT_EQ(a.String(), "lavfi.r128.M");

  std::vector<const CStr*> seen(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own element of the presized vector, so the test itself needs no
    // lock.
    threads.emplace_back([&seen, i] { seen[i] = &GlobalCStr("interned-from-many-threads"); });
  }
  for (auto& t : threads) {
    t.join();
  }
  // Equal addresses collapse in the set, so size 1 means all 16 threads got the same entry.
  EXPECT_EQ(std::set<const CStr*>(seen.begin(), seen.end()).size(), 1U);
}

TEST(ArrayTest, ElementKindsReadAndWriteInPlace) {
  int ints[3] = {-1, 7, 0};
  Array<int64_t> iv = ToIntArray(ints);
  EXPECT_EQ(iv.Get(0), -1);
  iv.Set(2, (int64_t{1} << 32) + 5);  // narrowed to 32 bits
  EXPECT_EQ(ints[2], 5);

  uint16_t words[2] = {65535, 1};
  EXPECT_EQ(ToUint16Array(words).Get(0), 65535);

  uint8_t byte = 0;
  uint8_t* planes[2] = {nullptr, &byte};
  Array<uint8_t*> pv = ToUint8PtrArray(planes);
  EXPECT_EQ(pv.Get(1), &byte);
  pv.Set(0, &byte);
  EXPECT_EQ(planes[0], &byte);

  EXPECT_FALSE(ToIntArray(nullptr));
}

TEST(RationalTest, PartsAreWidenedAndNarrowed) {
  AVRational r(::AVRational{1, 25});
  EXPECT_EQ(r.Num(), 1);
  EXPECT_EQ(r.Den(), 25);
  // 2^32 + 48000 keeps its low 32 bits, which leaves 48000.
  r.SetDen((int64_t{1} << 32) + 48000);
  EXPECT_EQ(r.Den(), 48000);
  EXPECT_EQ(AVTimeBaseQ.Den(), 1000000);
}

}  // namespace
}  // namespace ffmpeg

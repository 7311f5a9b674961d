/*
 * These tests pin down how errors match through wrapping, by shared identity or by domain and
 * code, and how Quote escapes text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace murmel {
namespace {

TEST(ErrorTest, EmptyErrorIsNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Message(), "");
  EXPECT_FALSE(none.Unwrap());
}

TEST(ErrorTest, ErrorfEmbedsAndWrapsTheCause) {
  const Error cause = Error::New("disk full");
  // The inner Errorf result is a temporary; the outer error keeps it alive as its cause, so the
  // chain is two wraps above "disk full".
  const Error wrapped = Errorf("pass 2 failed: {}", Errorf("failed to write frame: {}", cause));
  EXPECT_EQ(wrapped.Message(), "pass 2 failed: failed to write frame: disk full");
  EXPECT_TRUE(wrapped.Is(cause));
  EXPECT_TRUE(Is(wrapped.Unwrap().Unwrap(), cause));
}

TEST(ErrorTest, DistinctErrorsWithEqualTextDoNotMatch) {
  const Error a = Error::New("cancelled");
  const Error b = Error::New("cancelled");
  EXPECT_FALSE(a.Is(b));
  EXPECT_TRUE(a.Is(a));
  const Error copy = a;  // a copy is the same error
  EXPECT_TRUE(Errorf("x: {}", copy).Is(a));
}

TEST(ErrorTest, CodedErrorsMatchByDomainAndCode) {
  // Only the addresses matter: two distinct objects have different addresses although both hold 0.
  static const char domainA = 0;
  static const char domainB = 0;
  const Error eof = Error::WithCode("end", &domainA, -541478725);
  // The text differs from eof's on purpose, to show that the message plays no part in matching.
  const Error wrapped = Errorf("failed to read frame: {}", Error::WithCode("other text", &domainA, -541478725));
  EXPECT_TRUE(wrapped.Is(eof));
  EXPECT_FALSE(wrapped.Is(Error::WithCode("end", &domainA, -11)));
  EXPECT_FALSE(wrapped.Is(Error::WithCode("end", &domainB, -541478725)));
  EXPECT_EQ(wrapped.FindDomain(&domainA).Code(), -541478725);
  EXPECT_FALSE(wrapped.FindDomain(&domainB));
}

TEST(ErrorTest, ErrorfWithoutAnErrorArgumentHasNoCause) {
  const Error e = Errorf("no audio stream found in file: {}", "/x/y.wav");
  EXPECT_EQ(e.Message(), "no audio stream found in file: /x/y.wav");
  // The path is a string, not an Error, so Errorf finds no cause and builds a plain error.
  EXPECT_FALSE(e.Unwrap());
}

// The embedded NUL case passes an explicit length of 5, since a plain literal would stop at the
// NUL; the accented and Japanese text must come through unescaped.
TEST(QuoteTest, EscapesLikeAQuotedLiteral) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain.wav", "\"plain.wav\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\x7f", "\"\\x7f\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace murmel

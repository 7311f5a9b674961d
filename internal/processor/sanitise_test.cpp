/*
 * Pins the exact text that records, numbers, strings and documents produce, so a change in key
 * order, escaping or number form shows up as a failed comparison. Most tests build a value, run it
 * through sanitiseValue where conversion matters, and compare the EncodeCompact output.
 * JsonDocumentWriter is tested apart, since it writes indented text in call order and formats
 * floats differently. The Inner and Outer records supply the field kinds that the conversion has
 * to tell apart.
 */
#include "processor/sanitise.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>

namespace murmel::processor {
namespace {

struct Inner {
  double Level = 0;
  int64_t Count = 0;
  template <typename V>
  void jsonFields(V& v) const {
    v.Field("Level", "level_db", Level);
    v.FieldUnlessEmpty("Count", "count", Count);
  }
};

// Mixes plain, embedded, skipped, optional and unnamed fields. Embedded is described before
// EmbeddedRef, and both write the same keys, so the order in jsonFields decides which value
// survives.
struct Outer {
  double Zeta = 1;
  Inner Embedded;
  const Inner* EmbeddedRef = nullptr;
  double Alpha = 2;
  bool Hidden = true;
  std::string Name;
  std::vector<double> Values;
  std::optional<Inner> Maybe;
  std::chrono::nanoseconds Span{0};
  double Untagged = 3;
  template <typename V>
  void jsonFields(V& v) const {
    v.Field("Zeta", "zeta", Zeta);
    v.Embed(Embedded);
    v.EmbedPtr(EmbeddedRef);
    v.Field("Alpha", "alpha", Alpha);
    v.Field("Hidden", "-", Hidden);
    v.FieldUnlessEmpty("Name", "name", Name);
    v.Field("Values", "values", Values);
    v.FieldUnlessEmpty("Maybe", "maybe", Maybe);
    v.Field("Span", "span", Span);
    v.Field("Untagged", "", Untagged);
  }
};

// Its keys are deliberately unsorted, which shows that the text is parsed into a tree and encoded
// again, not copied through.
struct OwnForm {
  std::string MarshalJSON() const { return R"({"b":2,"a":[1,2.5]})"; }
};

struct BrokenForm {
  std::string MarshalJSON() const { return "{not json"; }
};

// Keys come out in byte order, so the capital in Untagged sorts ahead of the lower-case names. The
// zero count, empty name and unset optional vanish, while 250 ms becomes 250000000 nanoseconds.
TEST(SanitiseTest, RecordsBecomeSortedObjectsWithNullForNonFinite) {
  Outer o;
  o.Embedded.Level = std::numeric_limits<double>::infinity();
  o.Values = {1, std::nan(""), -std::numeric_limits<double>::infinity()};
  o.Span = std::chrono::milliseconds(250);
  EXPECT_EQ(EncodeCompact(sanitiseValue(o)),
            R"({"Untagged":3,"alpha":2,"level_db":null,"span":250000000,"values":[1,null,null],"zeta":1})");
}

TEST(SanitiseTest, EmbeddedReferencesAndOmitEmpty) {
  Inner ref;
  ref.Level = -20;
  ref.Count = 5;
  Outer o;
  o.EmbeddedRef = &ref;  // a later field with the same key replaces an earlier one
  o.Name = "<&>";
  // An optional that holds a value is not empty, even when the record inside has only defaults. So
  // maybe is written, with its own zero count left out.
  o.Maybe = Inner{};
  EXPECT_EQ(EncodeCompact(sanitiseValue(o)),
            R"({"Untagged":3,"alpha":2,"count":5,"level_db":-20,"maybe":{"level_db":0},)"
            R"("name":"\u003c\u0026\u003e","span":0,"values":[],"zeta":1})");
}

// Text that fails to parse and a null pointer both end as null, and a NaN inside a map nulls just
// its own entry.
TEST(SanitiseTest, OwnFormsAndReferences) {
  EXPECT_EQ(EncodeCompact(sanitiseValue(OwnForm{})), R"({"a":[1,2.5],"b":2})");
  EXPECT_EQ(EncodeCompact(sanitiseValue(BrokenForm{})), "null");
  const std::unique_ptr<Inner> none;
  EXPECT_EQ(EncodeCompact(sanitiseValue(none)), "null");
  const std::map<std::string, double> m = {{"z", 1}, {"a", std::nan("")}};
  EXPECT_EQ(EncodeCompact(sanitiseValue(m)), R"({"a":null,"z":1})");
}

TEST(SanitiseTest, EmptinessFollowsTheValueKind) {
  EXPECT_TRUE(isEmptyValue(0.0));
  EXPECT_TRUE(isEmptyValue(-0.0));
  EXPECT_FALSE(isEmptyValue(std::nan("")));
  EXPECT_TRUE(isEmptyValue(false));
  EXPECT_TRUE(isEmptyValue(std::string()));
  EXPECT_TRUE(isEmptyValue(std::vector<int>()));
  EXPECT_FALSE(isEmptyValue(Inner{}));  // records never are
}

// Exponents are used below 1e-6 and from 1e21 upwards, so the cases sit on both sides of each
// limit. The integer 9007199254740993 is 2^53 + 1, which a double cannot hold; a detour through
// one would change its last digit.
TEST(JsonNumberTest, TwoFormsAroundTheExponentLimits) {
  const struct {
    JsonValue v;
    const char* want;
  } cases[] = {
      {JsonValue(1e-7), "1e-7"},
      {JsonValue(1e-6), "0.000001"},
      {JsonValue(1.5e21), "1.5e+21"},
      {JsonValue(1e21), "1e+21"},
      {JsonValue(9.99e20), "999000000000000000000"},
      {JsonValue(1.25e-10), "1.25e-10"},
      {JsonValue(-0.0), "-0"},
      {JsonValue(0.1), "0.1"},
      {JsonValue(-23.0), "-23"},
      {JsonValue(int64_t{9007199254740993}), "9007199254740993"},  // exact, not via a float
      {JsonValue(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {JsonValue(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeCompact(c.v), c.want);
  }
}

// Unlike EncodeCompact, the document writer keeps keys in call order and never switches to
// exponents here: 1e-7 is written as 0.0000001. Empty objects and lists stay on one line.
TEST(JsonDocumentTest, IndentedInCallOrderWithPlainFloats) {
  JsonDocumentWriter w;
  w.BeginObject();
  w.Key("schema_version");
  w.Int(1);
  w.Key("zeta");
  w.Float(1e-7);
  w.Key("big");
  w.Float(1e21);
  w.Key("nan");
  w.Float(std::nan(""));
  w.Key("neg");
  w.Float(-0.0);
  w.Key("empty");
  w.BeginObject();
  w.EndObject();
  w.Key("none");
  w.BeginArray();
  w.EndArray();
  w.Key("list");
  w.BeginArray();
  w.String("a&b");
  w.Bool(true);
  w.Null();
  w.EndArray();
  w.Key("x");
  w.Float(-16);
  w.EndObject();
  EXPECT_EQ(w.Text(),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"zeta\": 0.0000001,\n"
            "  \"big\": 1000000000000000000000,\n"
            "  \"nan\": null,\n"
            "  \"neg\": -0,\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"list\": [\n"
            "    \"a\\u0026b\",\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"x\": -16\n"
            "}");
}

// Valid UTF-8 passes through unescaped, but a stray byte becomes the replacement character, and
// U+2028 is escaped although JSON itself allows it.
TEST(JsonStringTest, EscapesControlsHtmlAndBadBytes) {
  EXPECT_EQ(EncodeCompact(JsonValue("a\"b\\c\n\x01")), R"("a\"b\\c\n\u0001")");
  EXPECT_EQ(EncodeCompact(JsonValue("caf\xc3\xa9")), "\"caf\xc3\xa9\"");
  EXPECT_EQ(EncodeCompact(JsonValue("bad\xff")), R"("bad\ufffd")");
  EXPECT_EQ(EncodeCompact(JsonValue("\xe2\x80\xa8")), R"("\u2028")");
}

}  // namespace
}  // namespace murmel::processor

// Reading the run record's profile and normalisation objects back into their
// wrappers. The program itself never reads a document; these keep the schema
// readable from both sides. A missing key reads as zero (false, empty), and a
// null number as NaN, the writer's form of a non-finite value.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "processor/json_tree.h"
#include "processor/runrecord.h"
#include "processor/runrecord_fields.h"

namespace murmel::processor {

namespace {

using json = nlohmann::json;

// Reads typed values from one JSON object. The first wrong type is kept as
// the error and later reads give zero values, so a reader runs straight
// through and checks once at the end.
class objectReader {
 public:
  objectReader(const json& object, std::string path = {}) : object_(object), path_(std::move(path)) {}

  bool has(std::string_view key) const { return object_.contains(key); }

  double number(std::string_view key) {
    const json* v = find(key);
    if (v == nullptr) {
      return 0;
    }
    if (v->is_null()) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    if (!v->is_number()) {
      fail(key, "is not a number");
      return 0;
    }
    return v->get<double>();
  }

  bool boolean(std::string_view key) {
    const json* v = find(key);
    if (v == nullptr) {
      return false;
    }
    if (!v->is_boolean()) {
      fail(key, "is not a boolean");
      return false;
    }
    return v->get<bool>();
  }

  std::string text(std::string_view key) {
    const json* v = find(key);
    if (v == nullptr) {
      return {};
    }
    if (!v->is_string()) {
      fail(key, "is not a text");
      return {};
    }
    return v->get<std::string>();
  }

  // Seconds as nanoseconds, multiplied by 10^9 and truncated; a time that
  // does not fit the span (or is null) is refused rather than cast.
  Nanoseconds seconds(std::string_view key) {
    if (find(key) == nullptr) {
      return Nanoseconds(0);
    }
    const double ns = number(key) * 1e9;
    if (!(ns >= -0x1p63 && ns < 0x1p63)) {
      fail(key, "is not a time in range");
      return Nanoseconds(0);
    }
    return Nanoseconds(static_cast<int64_t>(ns));
  }

  int64_t integer(std::string_view key) { return wholeNumber(key, "is not a whole number"); }

  Nanoseconds nanoseconds(std::string_view key) {
    return Nanoseconds(wholeNumber(key, "is not a whole number of nanoseconds"));
  }

  std::vector<double> numbers(std::string_view key) {
    const json* v = find(key);
    if (v == nullptr || v->is_null()) {
      return {};
    }
    if (!v->is_array()) {
      fail(key, "is not a list");
      return {};
    }
    std::vector<double> out;
    for (const json& item : *v) {
      if (item.is_null()) {
        out.push_back(std::numeric_limits<double>::quiet_NaN());
      } else if (item.is_number()) {
        out.push_back(item.get<double>());
      } else {
        fail(key, "is not a list of numbers");
        return {};
      }
    }
    return out;
  }

  // A nested object, read on with the key added to the path; an empty
  // object for a missing or null key.
  objectReader object(std::string_view key) {
    const json* v = find(key);
    if (v != nullptr && !v->is_null() && !v->is_object()) {
      fail(key, "is not an object");
      v = nullptr;
    }
    objectReader nested(v != nullptr && v->is_object() ? *v : emptyObject(), keyPath(key) + ".");
    nested.parent_ = this;
    return nested;
  }

  Error err() const { return err_; }

 private:
  static const json& emptyObject() {
    static const json empty = json::object();
    return empty;
  }

  // A whole number that fits 64 bits; 0 when missing or refused.
  int64_t wholeNumber(std::string_view key, std::string_view problem) {
    const json* v = find(key);
    if (v == nullptr) {
      return 0;
    }
    if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
      fail(key, problem);
      return 0;
    }
    return v->get<int64_t>();
  }

  const json* find(std::string_view key) const {
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  std::string keyPath(std::string_view key) const { return path_ + std::string(key); }

  void fail(std::string_view key, std::string_view problem) {
    objectReader* root = this;
    while (root->parent_ != nullptr) {
      root = root->parent_;
    }
    if (!root->err_) {
      root->err_ = Error::New(Quote(keyPath(key)) + " " + std::string(problem));
    }
  }

  const json& object_;
  std::string path_;
  objectReader* parent_ = nullptr;
  Error err_;
};

// The object of text, or null; any other value is an error.
struct parsedObject {
  json value;
  Error err;
};

parsedObject parseObject(std::string_view text) {
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    return {json(), Error::New("not valid JSON")};
  }
  if (!value.is_null() && !value.is_object()) {
    return {json(), Error::New("not a JSON object")};
  }
  return {std::move(value), Error()};
}

// The fields of a block's or a record's table; a span from seconds under
// its key with "_s" added.
template <typename Record, typename Table>
void readFields(objectReader& r, Record& record, const Table& fields) {
  for (const auto& f : fields) {
    std::visit(
        [&](auto member) {
          auto& value = record.*member;
          using T = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<T, bool>) {
            value = r.boolean(f.jsonKey);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            value = r.integer(f.jsonKey);
          } else if constexpr (std::is_same_v<T, double>) {
            value = r.number(f.jsonKey);
          } else if constexpr (std::is_same_v<T, std::string>) {
            value = r.text(f.jsonKey);
          } else {
            value = r.seconds(std::string(f.jsonKey) + "_s");
          }
        },
        f.field);
  }
}

SpectralMetrics readSpectral(objectReader& r, std::string_view prefix) {
  SpectralMetrics m;
  for (const spectralMetricDef& k : spectralMetricDefs()) {
    m.*k.field = r.number(std::string(prefix) + std::string(k.jsonKey));
  }
  m.Found = true;
  return m;
}

// The room-tone keys; the two times are read by the caller, since the run
// record gives them in seconds and the profile's own form in nanoseconds.
void readNoiseProfileFields(objectReader& r, NoiseProfile& p) {
  readFields(r, p, kNoiseProfileLevelFields);
  p.ExtractionWarning = r.text("extraction_warning");
  p.Spectral = readSpectral(r, "spectral_");
  p.BandNoise = r.numbers("band_noise_dbfs");
  p.BandsMeasured = r.boolean("band_noise_measured");
}

void readRegionSampleFields(objectReader& r, RegionSample& s) {
  readFields(r, s, kRegionSampleLevelFields);
  objectReader spectral = r.object("spectral");
  s.Spectral = readSpectral(spectral, "");
  readFields(r, s, kRegionSampleLoudnessFields);
}

SpeechCandidateMetrics readSpeechProfile(objectReader& r) {
  SpeechCandidateMetrics p;
  objectReader region = r.object("region");
  readFields(region, p.Region, kSpeechRegionFields);
  readRegionSampleFields(r, p);
  readFields(r, p, kSpeechCandidateBandFields);
  readFields(r, p, kSpeechCandidateScoreFields);
  return p;
}

// The statistics text of a read value: the plain decimal the record writes,
// "nan" for the null of a non-finite one, so that parsing the text again
// gives the same value and flag.
std::string statsText(const LoudnormValue& v) {
  if (!v.OK) {
    return {};
  }
  if (!std::isfinite(v.Value)) {
    return "nan";
  }
  std::string out;
  AppendPlainJsonFloat(out, v.Value);
  return out;
}

void readLoudnorm(objectReader& r, double effectiveTarget, NormalisationResult& result) {
  auto value = [&r](std::string_view key) { return r.has(key) ? LoudnormValue{r.number(key), true} : LoudnormValue{}; };
  LoudnormMeasured m;
  for (const loudnormFieldDef& f : kLoudnormMeasuredFields) {
    m.*f.value = value(f.jsonKey);
  }
  m.TargetOffset = value("target_offset_db");
  m.NormalizationType = r.text("normalization_type");
  if (m.OutputI.OK) {
    m.TargetDeviation = LoudnormValue{m.OutputI.Value - effectiveTarget, true};
  }

  LoudnormStats s;
  for (const loudnormStatsField& f : kLoudnormStatsFields) {
    s.*f.text = f.value != nullptr ? statsText(m.*f.value) : m.NormalizationType;
  }

  result.LoudnormParsed = m;
  result.LoudnormStats = s;
}

NormalisationResult readNormalisation(objectReader& r, const json& object) {
  NormalisationResult n;
  readFields(r, n, kNormalisationLevelFields);
  readFields(r, n, kNormalisationTargetFields);
  readFields(r, static_cast<LimiterDiagnostics&>(n), kLimiterFields);
  readFields(r, n, kNormalisationPassFields);
  // Null or missing: the result had no loudnorm statistics.
  if (const auto it = object.find("loudnorm_measured"); it != object.end() && !it->is_null()) {
    objectReader loudnorm = r.object("loudnorm_measured");
    readLoudnorm(loudnorm, n.EffectiveTargetI, n);
  }
  return n;
}

// Parses text and hands the object to read; null leaves out empty. out is
// set only when the whole object reads.
template <typename T, typename Read>
Error readWrapped(std::string_view text, std::string_view what, std::optional<T>& out, Read read) {
  parsedObject parsed = parseObject(text);
  if (parsed.err) {
    return Errorf("invalid {}: {}", what, parsed.err);
  }
  if (parsed.value.is_null()) {
    out.reset();
    return Error();
  }
  objectReader r(parsed.value);
  T value = read(r, parsed.value);
  if (Error err = r.err()) {
    return Errorf("invalid {}: {}", what, err);
  }
  out = std::move(value);
  return Error();
}

void appendKey(std::string& out, std::string_view key) {
  if (out.size() > 1) {
    out.push_back(',');
  }
  AppendJsonString(out, key);
  out.push_back(':');
}

void appendFloatKey(std::string& out, std::string_view key, double value) {
  appendKey(out, key);
  AppendPlainJsonFloat(out, value);
}

}  // namespace

Error UnmarshalNoiseProfileRecord(std::string_view text, noiseProfileRecord& record) {
  return readWrapped(text, "room-tone profile", record.src, [](objectReader& r, const json&) {
    NoiseProfile p;
    readFields(r, p, kNoiseProfileSpanFields);
    readNoiseProfileFields(r, p);
    return p;
  });
}

Error UnmarshalSpeechProfileRecord(std::string_view text, speechProfileRecord& record) {
  return readWrapped(text, "speech profile", record.src,
                     [](objectReader& r, const json&) { return readSpeechProfile(r); });
}

Error UnmarshalNormalisationRecord(std::string_view text, normalisationRecord& record) {
  return readWrapped(text, "normalisation", record.src, &readNormalisation);
}

std::string MarshalNoiseProfileJSON(const NoiseProfile& p) {
  std::string out = "{";
  for (const auto& f : kNoiseProfileSpanFields) {
    appendKey(out, f.jsonKey);
    out += std::to_string((p.*std::get<Nanoseconds NoiseProfile::*>(f.field)).count());
  }
  for (const auto& f : kNoiseProfileLevelFields) {
    appendFloatKey(out, f.jsonKey, p.*std::get<double NoiseProfile::*>(f.field));
  }
  if (!p.ExtractionWarning.empty()) {
    appendKey(out, "extraction_warning");
    AppendJsonString(out, p.ExtractionWarning);
  }
  for (const spectralMetricDef& k : spectralMetricDefs()) {
    appendFloatKey(out, "spectral_" + std::string(k.jsonKey), p.Spectral.*k.field);
  }
  if (!p.BandNoise.empty()) {
    appendKey(out, "band_noise_dbfs");
    out.push_back('[');
    for (size_t i = 0; i < p.BandNoise.size(); ++i) {
      if (i > 0) {
        out.push_back(',');
      }
      AppendPlainJsonFloat(out, p.BandNoise[i]);
    }
    out.push_back(']');
  }
  if (p.BandsMeasured) {
    appendKey(out, "band_noise_measured");
    out += "true";
  }
  out.push_back('}');
  return out;
}

Error UnmarshalNoiseProfileJSON(std::string_view text, NoiseProfile& profile) {
  std::optional<NoiseProfile> read;
  if (Error err = readWrapped(text, "noise profile", read, [](objectReader& r, const json&) {
        NoiseProfile p;
        for (const auto& f : kNoiseProfileSpanFields) {
          p.*std::get<Nanoseconds NoiseProfile::*>(f.field) = r.nanoseconds(f.jsonKey);
        }
        readNoiseProfileFields(r, p);
        return p;
      })) {
    return err;
  }
  if (!read) {
    return Error::New("invalid noise profile: not a JSON object");
  }
  profile = std::move(*read);
  return Error();
}

}  // namespace murmel::processor

/*
 * Checks that the profile and normalisation parts of a run record can be read back from the JSON
 * they are written to. Fixture functions fill the structures, document() writes a whole record,
 * objectAt() cuts out the text of one part, and the Unmarshal functions read that text into a
 * wrapper whose pointer accessor is then inspected. Round trips are judged mainly by comparing
 * written text, because a NaN field is unequal to itself. The other tests feed hand-written JSON
 * to pin down null, missing keys, time truncation and error messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

#include "processor/json_tree.h"
#include "processor/runrecord.h"

namespace murmel::processor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Distinct values per field, so that a value read into the wrong field shows.
SpectralMetrics spectral(double base) {
  SpectralMetrics m;
  // The running value grows before each store, so Mean gets base + 0.5 and Rolloff, the thirteenth
  // field, gets base + 6.5. With base 100 that is the 106.5 the round-trip test expects. Steps of
  // one half are exact in binary, so plain equality holds. Reordering the pointers shifts the
  // numbers in the expected texts below.
  double v = base;
  for (double* f : {&m.Mean, &m.Variance, &m.Centroid, &m.Spread, &m.Skewness, &m.Kurtosis, &m.Entropy, &m.Flatness,
                    &m.Crest, &m.Flux, &m.Slope, &m.Decrease, &m.Rolloff}) {
    *f = v += 0.5;
  }
  // The expected text of the profile's own form has no key for this flag; the readers set it
  // themselves.
  m.Found = true;
  return m;
}

// Holds values that are awkward in JSON: a NaN, numbers as small as 1e-7, and a warning with <, >
// and &. The record carries times in seconds, so 12'250'000'000 ns travels as 12.25.
NoiseProfile roomTone() {
  NoiseProfile p;
  p.Start = Nanoseconds(12'250'000'000);
  p.Duration = Nanoseconds(10'000'000'000);
  p.MeasuredNoiseFloor = -62.125;
  p.PeakLevel = kNaN;  // written as null
  p.CrestFactor = 0.0000001;
  p.Entropy = 0.75;
  p.ExtractionWarning = "short <region> & more";
  p.Spectral = spectral(100);
  p.BandNoise = {-70.5, -68.25, -1e-7};
  p.BandsMeasured = true;
  return p;
}

SpeechCandidateMetrics speechProfile() {
  SpeechCandidateMetrics p;
  // Start, end and duration are stored side by side, so keep them in step: 33.5 s - 3.5 s = 30 s.
  // The original span set further down has other numbers, so mixing the two would show.
  p.Region = SpeechRegion{Nanoseconds(3'500'000'000), Nanoseconds(33'500'000'000), Nanoseconds(30'000'000'000)};
  p.RMSLevel = -21.5;
  p.PeakLevel = -3.25;
  p.CrestFactor = 18.25;
  p.Spectral = spectral(200);
  p.MomentaryLUFS = -19.75;
  p.ShortTermLUFS = -20.5;
  p.TruePeak = -2.75;
  p.SamplePeak = -3.125;
  p.VoicingDensity = 0.625;
  p.BodyBandRMS = -24.5;
  p.SibBandRMS = -38.5;
  p.BandsMeasured = true;
  p.Score = 0.875;
  p.OriginalStart = Nanoseconds(1'250'000'000);
  p.OriginalDuration = Nanoseconds(45'000'000'000);
  p.WasRefined = true;
  return p;
}

NormalisationResult normalisation() {
  NormalisationResult r;
  r.InputLUFS = -24.5;
  r.InputTP = -6.25;
  r.OutputLUFS = -16.125;
  r.OutputTP = -1.5;
  r.GainApplied = 8.5;
  r.WithinTarget = true;
  r.RequestedTargetI = -16;
  r.EffectiveTargetI = -16;
  r.LinearModeForced = true;
  r.ActualNormDynamic = true;
  r.LimiterEnabled = true;
  r.LimiterCeiling = -9.5;
  r.LimiterGain = 7.75;
  r.LimiterFilteredTP = -4.5;
  r.PreGainDB = 1.25;
  r.LimiterClamped = true;
  r.Pass3FilterPrefix = "volume=1.25dB,alimiter=limit=0.33:level=false";
  r.RegionMeasurementTime = Nanoseconds(1'500'000'000);
  // "input_lra" missing and "input_thresh" at minus infinity, as loudnorm
  // writes it for silence.
  r.LoudnormStats = LoudnormStats{"-24.50", "-6.25", "", "-inf", "-16.13", "-1.50", "3.10", "-26.40", "linear", "0.13"};
  // Has to follow the statistics and EffectiveTargetI, because parsing reads both: the deviation
  // is the output loudness minus the target.
  r.LoudnormParsed = parseLoudnormMeasured(&*r.LoudnormStats, r.EffectiveTargetI);
  return r;
}

// Fills just the three parts whose readers are tested. The rest keeps its defaults, so a second
// record with the same three parts gives an identical document.
RunRecord recordWithBlocks() {
  RunRecord rec;
  rec.Regions.emplace();
  rec.Regions->RoomTone.Elected = noiseProfileRecord(roomTone());
  rec.Regions->Speech.Elected = speechProfileRecord(speechProfile());
  rec.Normalisation = normalisationRecord(normalisation());
  return rec;
}

std::string document(const RunRecord& rec) {
  // A failed write is recorded as a test failure but does not stop the caller, which goes on with
  // an empty string.
  std::expected<std::string, Error> doc = MarshalRunRecord(&rec);
  EXPECT_TRUE(doc);
  return doc.value_or("");
}

// The compact text of the value at path in a document.
std::string objectAt(const std::string& doc, std::initializer_list<std::string_view> path) {
  const auto parsed = ParseJsonAsFloats(doc);
  EXPECT_TRUE(parsed);
  // Used when the document does not parse, so that v points at a real value and the loop can run
  // without dereferencing an empty result.
  const JsonValue fallback;
  const JsonValue* v = parsed ? &*parsed : &fallback;
  for (std::string_view key : path) {
    const JsonValue::Object* o = v->As<JsonValue::Object>();
    // The default iterator merely gives the expression a value when o is null. The condition below
    // tests o first, so that iterator is never compared.
    const auto it = o == nullptr ? JsonValue::Object::const_iterator() : o->find(key);
    if (o == nullptr || it == o->end()) {
      ADD_FAILURE() << "no key " << key;
      return "null";
    }
    // The pointer leads into parsed, which lives until the function returns, so no subtree is
    // copied on the way down.
    v = &it->second;
  }
  return EncodeCompact(*v);
}

TEST(RunRecordRead, RoundTripGivesTheSameDocument) {
  const RunRecord rec = recordWithBlocks();
  const std::string doc = document(rec);

  RunRecord back;
  // The readers fill an existing wrapper by reference, so each optional must hold one before it is
  // dereferenced below.
  back.Regions.emplace();
  back.Regions->RoomTone.Elected.emplace();
  back.Regions->Speech.Elected.emplace();
  back.Normalisation.emplace();
  ASSERT_FALSE(
      UnmarshalNoiseProfileRecord(objectAt(doc, {"regions", "room_tone", "elected"}), *back.Regions->RoomTone.Elected));
  ASSERT_FALSE(
      UnmarshalSpeechProfileRecord(objectAt(doc, {"regions", "speech", "elected"}), *back.Regions->Speech.Elected));
  ASSERT_FALSE(UnmarshalNormalisationRecord(objectAt(doc, {"normalisation"}), *back.Normalisation));
  // Comparing whole documents covers the fields not checked one by one. It also works for the NaN
  // peak level, which both sides write as null.
  EXPECT_EQ(document(back), doc);

  const NoiseProfile* room = back.Regions->RoomTone.ElectedProfile();
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room->Start, Nanoseconds(12'250'000'000));
  EXPECT_EQ(room->Duration, Nanoseconds(10'000'000'000));
  EXPECT_TRUE(std::isnan(room->PeakLevel));
  EXPECT_EQ(room->ExtractionWarning, "short <region> & more");
  EXPECT_EQ(room->Spectral.Rolloff, 106.5);
  EXPECT_TRUE(room->Spectral.Found);

  const SpeechCandidateMetrics* speech = back.Regions->Speech.ElectedProfile();
  ASSERT_NE(speech, nullptr);
  EXPECT_EQ(speech->Region.End, Nanoseconds(33'500'000'000));
  EXPECT_EQ(speech->OriginalDuration, Nanoseconds(45'000'000'000));
  EXPECT_EQ(speech->Spectral.Mean, 200.5);
  EXPECT_TRUE(speech->Spectral.Found);
  EXPECT_TRUE(speech->WasRefined);

  const NormalisationResult* norm = back.Normalisation->Result();
  ASSERT_NE(norm, nullptr);
  EXPECT_EQ(norm->RegionMeasurementTime, Nanoseconds(1'500'000'000));
  EXPECT_FALSE(norm->FinalMeasurements);
  ASSERT_TRUE(norm->LoudnormParsed && norm->LoudnormStats);
  const LoudnormMeasured& m = *norm->LoudnormParsed;
  EXPECT_FALSE(m.InputLRA.OK);  // its key was left out
  EXPECT_EQ(m.InputLRA.Value, 0);
  EXPECT_TRUE(m.InputThresh.OK);  // written as null, read as NaN
  EXPECT_TRUE(std::isnan(m.InputThresh.Value));
  EXPECT_TRUE(m.OutputI.OK);
  EXPECT_EQ(m.OutputI.Value, -16.13);
  EXPECT_TRUE(m.TargetDeviation.OK);
  // The deviation is worked out as output minus target, about -0.13, and is not the offset text
  // "0.13". The expected value is written as the same sum because floating point does not give
  // exactly -0.13.
  EXPECT_EQ(m.TargetDeviation.Value, -16.13 + 16);
  EXPECT_EQ(m.NormalizationType, "linear");

  // The texts come from the numbers, so "-24.50" reads back as "-24.5".
  const LoudnormStats& s = *norm->LoudnormStats;
  EXPECT_EQ(s.InputI, "-24.5");
  EXPECT_EQ(s.InputLRA, "");
  // JSON has no number for infinity, so "-inf" was written as null, came back as NaN and is now
  // spelled "nan".
  EXPECT_EQ(s.InputThresh, "nan");
  EXPECT_EQ(s.OutputI, "-16.13");
  EXPECT_EQ(s.TargetOffset, "0.13");
  EXPECT_EQ(s.NormalizationType, "linear");
  // Parsing the rebuilt texts agrees with the values read.
  const std::optional<LoudnormMeasured> again = parseLoudnormMeasured(&s, norm->EffectiveTargetI);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->InputLRA.OK, m.InputLRA.OK);
  // The flags alone are compared, since the value is NaN and NaN is unequal to itself.
  EXPECT_EQ(again->InputThresh.OK, m.InputThresh.OK);
  EXPECT_EQ(again->OutputI.Value, m.OutputI.Value);
}

// Each measured loudnorm value read back becomes the statistics text of its
// own key: parsing the rebuilt statistics gives every value again.
TEST(RunRecordRead, StatisticsTextsKeepEachValueInItsOwnKey) {
  NormalisationResult r;
  r.EffectiveTargetI = -16;
  // Nine different numbers, each exact in binary: a text rebuilt from the wrong key gives a wrong
  // value, and no tolerance is needed.
  r.LoudnormStats =
      LoudnormStats{"-24.5", "-6.25", "3.5", "-34.75", "-16.5", "-1.75", "2.25", "-26.5", "linear", "0.125"};
  r.LoudnormParsed = parseLoudnormMeasured(&*r.LoudnormStats, r.EffectiveTargetI);
  ASSERT_TRUE(r.LoudnormParsed);
  RunRecord rec;
  rec.Normalisation = normalisationRecord(r);

  normalisationRecord back;
  ASSERT_FALSE(UnmarshalNormalisationRecord(objectAt(document(rec), {"normalisation"}), back));
  const NormalisationResult* read = back.Result();
  ASSERT_TRUE(read != nullptr && read->LoudnormStats);
  const std::optional<LoudnormMeasured> again = parseLoudnormMeasured(&*read->LoudnormStats, r.EffectiveTargetI);
  ASSERT_TRUE(again);
  // Pointers to members let the same two checks run on the nine numeric values. A new numeric
  // field must be added to this list to be covered. TargetDeviation is left out because it is
  // derived and has no text of its own.
  for (LoudnormValue LoudnormMeasured::*v :
       {&LoudnormMeasured::InputI, &LoudnormMeasured::InputTP, &LoudnormMeasured::InputLRA,
        &LoudnormMeasured::InputThresh, &LoudnormMeasured::OutputI, &LoudnormMeasured::OutputTP,
        &LoudnormMeasured::OutputLRA, &LoudnormMeasured::OutputThresh, &LoudnormMeasured::TargetOffset}) {
    EXPECT_TRUE((*again.*v).OK);
    EXPECT_EQ((*again.*v).Value, (*r.LoudnormParsed.*v).Value);
  }
  EXPECT_EQ(again->NormalizationType, "linear");
}

TEST(RunRecordRead, NullGivesAnEmptyWrapper) {
  // The wrappers start out filled, so the null pointers at the end show that reading null clears
  // earlier content.
  noiseProfileRecord room(roomTone());
  speechProfileRecord speech(speechProfile());
  normalisationRecord norm(normalisation());
  // Blanks around the word are accepted.
  ASSERT_FALSE(UnmarshalNoiseProfileRecord(" null ", room));
  ASSERT_FALSE(UnmarshalSpeechProfileRecord("null", speech));
  ASSERT_FALSE(UnmarshalNormalisationRecord("null", norm));
  EXPECT_EQ(room.Profile(), nullptr);
  EXPECT_EQ(speech.Profile(), nullptr);
  EXPECT_EQ(norm.Result(), nullptr);
}

TEST(RunRecordRead, MissingKeysReadAsZero) {
  noiseProfileRecord room;
  // An empty object is not the same as null: it yields a profile that is present and zeroed, while
  // null leaves no profile.
  ASSERT_FALSE(UnmarshalNoiseProfileRecord("{}", room));
  ASSERT_NE(room.Profile(), nullptr);
  EXPECT_EQ(room.Profile()->Start, Nanoseconds(0));
  EXPECT_EQ(room.Profile()->MeasuredNoiseFloor, 0);
  EXPECT_TRUE(room.Profile()->BandNoise.empty());
  EXPECT_FALSE(room.Profile()->BandsMeasured);
  // The reader sets this even though the text has no spectral keys, so after a read it does not
  // tell whether the numbers were in the document.
  EXPECT_TRUE(room.Profile()->Spectral.Found);

  speechProfileRecord speech;
  ASSERT_FALSE(UnmarshalSpeechProfileRecord(R"({"score":0.5})", speech));
  ASSERT_NE(speech.Profile(), nullptr);
  EXPECT_EQ(speech.Profile()->Score, 0.5);
  EXPECT_EQ(speech.Profile()->Region.Duration, Nanoseconds(0));
  EXPECT_EQ(speech.Profile()->VoicingDensity, 0);
  EXPECT_TRUE(speech.Profile()->Spectral.Found);

  struct Case {
    std::string_view name;
    std::string_view text;
    bool hasLoudnorm;
    bool outputOK;
    double deviation;
  };
  // A missing key and a null both leave the statistics empty, whereas {} fills them with values
  // that are not OK. With target -16, an output of -16.5 gives a deviation of -0.5. With no target
  // key the target reads as 0, so -15.25 comes out unchanged.
  const Case cases[] = {
      {"no loudnorm key", R"({"effective_target_lufs":-16})", false, false, 0},
      {"loudnorm null", R"({"effective_target_lufs":-16,"loudnorm_measured":null})", false, false, 0},
      {"loudnorm empty", R"({"effective_target_lufs":-16,"loudnorm_measured":{}})", true, false, 0},
      {"output only", R"({"effective_target_lufs":-16,"loudnorm_measured":{"output_integrated_lufs":-16.5}})", true,
       true, -0.5},
      {"no target", R"({"loudnorm_measured":{"output_integrated_lufs":-15.25}})", true, true, -15.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    normalisationRecord norm;
    ASSERT_FALSE(UnmarshalNormalisationRecord(c.text, norm));
    ASSERT_NE(norm.Result(), nullptr);
    const NormalisationResult& r = *norm.Result();
    EXPECT_EQ(r.LoudnormParsed.has_value(), c.hasLoudnorm);
    EXPECT_EQ(r.LoudnormStats.has_value(), c.hasLoudnorm);
    if (!c.hasLoudnorm) {
      // Both optionals are empty in these rows, so the checks below must not dereference them.
      continue;
    }
    EXPECT_FALSE(r.LoudnormParsed->InputI.OK);
    EXPECT_EQ(r.LoudnormStats->InputI, "");
    EXPECT_EQ(r.LoudnormParsed->OutputI.OK, c.outputOK);
    // The deviation shares the flag of the output loudness it is made from.
    EXPECT_EQ(r.LoudnormParsed->TargetDeviation.OK, c.outputOK);
    EXPECT_EQ(r.LoudnormParsed->TargetDeviation.Value, c.deviation);
  }
}

TEST(RunRecordRead, SecondsAreTruncatedToNanoseconds) {
  struct Case {
    std::string_view text;
    Nanoseconds start;
  };
  // Truncation goes toward zero: 1.9 ns becomes 1, and -1.9 ns becomes -1 where rounding down
  // would give -2. The last row, 9e18 ns, is close to the largest signed 64-bit count, about
  // 9.22e18.
  const Case cases[] = {
      {R"({"start_s":1.9999999999})", Nanoseconds(1'999'999'999)},
      {R"({"start_s":0.0000000019})", Nanoseconds(1)},
      {R"({"start_s":-0.0000000019})", Nanoseconds(-1)},
      {R"({"start_s":9000000000})", Nanoseconds(9'000'000'000'000'000'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    noiseProfileRecord room;
    ASSERT_FALSE(UnmarshalNoiseProfileRecord(c.text, room));
    EXPECT_EQ(room.Profile()->Start, c.start);
  }
}

TEST(RunRecordRead, MalformedInputIsAnErrorAndLeavesTheWrapper) {
  enum Which { kRoom, kSpeech, kNorm };
  struct Case {
    Which which;
    std::string_view text;
    std::string_view message;
  };
  // The rows also fix how a bad value is located: nested keys are reported with their path, as in
  // "region.end_s". A null is refused for a time although it is accepted for a level such as
  // peak_level_dbfs, and 1e300 s is refused because it does not fit a nanosecond count.
  const Case cases[] = {
      {kRoom, R"({"start_s":1.5,)", "invalid room-tone profile: not valid JSON"},
      {kRoom, "", "invalid room-tone profile: not valid JSON"},
      {kRoom, "[1,2]", "invalid room-tone profile: not a JSON object"},
      {kRoom, R"({"peak_level_dbfs":"-3"})", R"(invalid room-tone profile: "peak_level_dbfs" is not a number)"},
      {kRoom, R"({"start_s":null})", R"(invalid room-tone profile: "start_s" is not a time in range)"},
      {kRoom, R"({"duration_s":1e300})", R"(invalid room-tone profile: "duration_s" is not a time in range)"},
      {kRoom, R"({"band_noise_dbfs":-70})", R"(invalid room-tone profile: "band_noise_dbfs" is not a list)"},
      {kRoom, R"({"band_noise_dbfs":[-70,"x"]})",
       R"(invalid room-tone profile: "band_noise_dbfs" is not a list of numbers)"},
      {kRoom, R"({"band_noise_measured":1})", R"(invalid room-tone profile: "band_noise_measured" is not a boolean)"},
      {kSpeech, R"({"region":[0,1]})", R"(invalid speech profile: "region" is not an object)"},
      {kSpeech, R"({"region":{"end_s":"9"}})", R"(invalid speech profile: "region.end_s" is not a number)"},
      {kSpeech, R"({"spectral":{"flux":true}})", R"(invalid speech profile: "spectral.flux" is not a number)"},
      {kNorm, R"({"pass3_filter_prefix":3})", R"(invalid normalisation: "pass3_filter_prefix" is not a text)"},
      {kNorm, R"({"loudnorm_measured":{"input_integrated_lufs":"-23.5"}})",
       R"(invalid normalisation: "loudnorm_measured.input_integrated_lufs" is not a number)"},
      {kNorm, R"({"loudnorm_measured":"none"})", R"(invalid normalisation: "loudnorm_measured" is not an object)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The three wrappers are filled anew for each row, though just one goes to a reader, so the
    // checks at the end are the same whatever c.which is.
    noiseProfileRecord room(roomTone());
    speechProfileRecord speech(speechProfile());
    normalisationRecord norm(normalisation());
    Error err;
    switch (c.which) {
      case kRoom:
        err = UnmarshalNoiseProfileRecord(c.text, room);
        break;
      case kSpeech:
        err = UnmarshalSpeechProfileRecord(c.text, speech);
        break;
      case kNorm:
        err = UnmarshalNormalisationRecord(c.text, norm);
        break;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    ASSERT_NE(room.Profile(), nullptr);
    // These are the fixture's values. To keep them, a reader has to accept the whole text before
    // it stores anything in the wrapper.
    EXPECT_EQ(room.Profile()->MeasuredNoiseFloor, -62.125);
    ASSERT_NE(speech.Profile(), nullptr);
    EXPECT_EQ(speech.Profile()->Score, 0.875);
    ASSERT_NE(norm.Result(), nullptr);
    EXPECT_EQ(norm.Result()->GainApplied, 8.5);
  }
}

TEST(NoiseProfileJSON, OwnFormHasNanosecondTimes) {
  NoiseProfile p;
  // The profile's own form holds whole nanoseconds under start and duration, where the record
  // holds seconds under start_s and duration_s.
  p.Start = Nanoseconds(1'234'567'891);
  p.Duration = Nanoseconds(10'000'000'000);
  p.MeasuredNoiseFloor = -62.5;
  p.PeakLevel = -std::numeric_limits<double>::infinity();
  p.Spectral = spectral(0);
  p.BandNoise = {-70.5};
  // The comparison is by character, so key order is fixed too. Minus infinity becomes null,
  // spectral(0) appears as 0.5 up to 6.5, and the empty warning and the unset BandsMeasured have
  // no key.
  EXPECT_EQ(MarshalNoiseProfileJSON(p),
            R"({"start":1234567891,"duration":10000000000,"measured_floor_dbfs":-62.5,"peak_level_dbfs":null,)"
            R"("crest_factor_db":0,"entropy":0,"spectral_mean":0.5,"spectral_variance":1,"spectral_centroid_hz":1.5,)"
            R"("spectral_spread_hz":2,"spectral_skewness":2.5,"spectral_kurtosis":3,"spectral_entropy":3.5,)"
            R"("spectral_flatness":4,"spectral_crest":4.5,"spectral_flux":5,"spectral_slope":5.5,)"
            R"("spectral_decrease":6,"spectral_rolloff_hz":6.5,"band_noise_dbfs":[-70.5]})");

  const NoiseProfile full = roomTone();
  NoiseProfile back;
  ASSERT_FALSE(UnmarshalNoiseProfileJSON(MarshalNoiseProfileJSON(full), back));
  // Texts are compared because the peak level is NaN in both profiles.
  EXPECT_EQ(MarshalNoiseProfileJSON(back), MarshalNoiseProfileJSON(full));
  EXPECT_EQ(back.Start, full.Start);
  EXPECT_TRUE(back.Spectral.Found);

  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // A fraction of a nanosecond is refused here, while seconds in the record are truncated.
  // 9223372036854775808 is 2^63, one more than a signed 64-bit count holds. A null is an error
  // here, though the record wrappers read it as empty.
  const Case bad[] = {
      {R"({"start":1.5})", R"(invalid noise profile: "start" is not a whole number of nanoseconds)"},
      {R"({"duration":9223372036854775808})",
       R"(invalid noise profile: "duration" is not a whole number of nanoseconds)"},
      {"null", "invalid noise profile: not a JSON object"},
      {"{", "invalid noise profile: not valid JSON"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.text);
    // Starts out filled, so that a partial write by a failing read would show.
    NoiseProfile kept = roomTone();
    const Error err = UnmarshalNoiseProfileJSON(c.text, kept);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(kept.MeasuredNoiseFloor, -62.125);
  }
}

}  // namespace
}  // namespace murmel::processor

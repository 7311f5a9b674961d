// The run record's JSON document. Keys are written in the order of the
// calls below, which is the order of the document's schema; absent blocks
// leave their keys out, and non-finite numbers become null.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

#include "base/files.h"
#include "processor/file_write.h"
#include "processor/json_tree.h"
#include "processor/runrecord.h"
#include "processor/runrecord_fields.h"
#include "processor/sanitise.h"

namespace murmel::processor {

namespace {

using Writer = JsonDocumentWriter;

// A span as seconds: whole seconds plus the fraction, as a float.
double seconds(Nanoseconds d) {
  // Whole seconds and remainder are converted apart, because a count beyond 2^53 ns would already
  // be rounded as one double before the division. 1'500'000'000 ns gives 1 + 0.5 = 1.5. Division
  // truncates toward zero and the remainder keeps the sign, so -1'500'000'000 ns gives -1 - 0.5 =
  // -1.5.
  const int64_t ns = d.count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

void floatKey(Writer& w, std::string_view key, double value) {
  w.Key(key);
  w.Float(value);
}

void boolKey(Writer& w, std::string_view key, bool value) {
  w.Key(key);
  w.Bool(value);
}

void stringKey(Writer& w, std::string_view key, std::string_view value) {
  w.Key(key);
  w.String(value);
}

void intKey(Writer& w, std::string_view key, int64_t value) {
  w.Key(key);
  w.Int(value);
}

// The keys left out when the value is false (or empty).
void boolKeyUnlessFalse(Writer& w, std::string_view key, bool value) {
  if (value) {
    boolKey(w, key, value);
  }
}

// For texts where an absent key and an empty one mean the same to a reader. Where the key itself
// has to be present, stringKey is the one to use.
void stringKeyUnlessEmpty(Writer& w, std::string_view key, std::string_view value) {
  if (!value.empty()) {
    stringKey(w, key, value);
  }
}

// The fields of a block's or a record's table, in its order; a field the
// table marks is left out when empty, and a span is given in seconds under
// its key with "_s" added.
template <typename Record, typename Table>
void writeFields(Writer& w, const Record& record, const Table& fields) {
  for (const auto& f : fields) {
    bool omit = false;
    // Only tables whose rows have omitWhenEmpty can leave a field out. The rows of blockFieldDef
    // have no such member, so the filter and limiter fields are written even when false, zero or
    // empty.
    if constexpr (requires { f.omitWhenEmpty; }) {
      omit = f.omitWhenEmpty;
    }
    // The variant holds a typed pointer to member, and the lambda is compiled once for each
    // alternative. The field's own type therefore picks the JSON form, with no type tag in the
    // table.
    std::visit(
        [&](auto member) {
          const auto& value = record.*member;
          // In the run block "output_file" is marked this way: an analysis-only run has an empty
          // OutputFile, so its document lacks the key instead of holding "".
          if (omit && isEmptyValue(value)) {
            return;
          }
          using T = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<T, bool>) {
            boolKey(w, f.jsonKey, value);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            intKey(w, f.jsonKey, value);
          } else if constexpr (std::is_same_v<T, double>) {
            floatKey(w, f.jsonKey, value);
          } else if constexpr (std::is_same_v<T, std::string>) {
            stringKey(w, f.jsonKey, value);
          } else {
            // Each type not named above ends here and must be a span; a new kind of field needs
            // its own branch. The table's key carries no unit: a key "x" with 2'500'000'000 ns is
            // written as "x_s": 2.5, and a key already ending in "_s" would get the suffix twice.
            floatKey(w, std::string(f.jsonKey) + "_s", seconds(value));
          }
        },
        f.field);
  }
}

// The thirteen spectral values; with a prefix ("spectral_") they are
// flattened into the enclosing object.
void writeSpectralFields(Writer& w, const SpectralMetrics& m, std::string_view prefix = {}) {
  // The keys and their order come from the shared metric table, so the nested and the flattened
  // form differ only in the prefix.
  for (const spectralMetricDef& k : spectralMetricDefs()) {
    w.Key(prefix.empty() ? std::string(k.jsonKey) : std::string(prefix) + std::string(k.jsonKey));
    w.Float(m.*k.field);
  }
}

void writeSpectralMetrics(Writer& w, const SpectralMetrics& m) {
  w.BeginObject();
  writeSpectralFields(w, m);
  w.EndObject();
}

// The eight loudness values of one stage; integrated is the input's or the
// output's column of the integrated-loudness table.
template <typename M>
void writeLoudnessFlat(Writer& w, const M& m, double M::*integratedLoudnessField::*column) {
  // The same kLoudnessFields table serves both metric types, so its members must be reachable from
  // either. The integrated values are held in different members in the two types, which is why
  // they go through a column of their own table.
  w.BeginObject();
  writeFields(w, m, kLoudnessFields);
  for (const integratedLoudnessField& f : kIntegratedLoudnessFields) {
    // Two steps: f.*column reads from the table row which member of M to use, then m.* reads that
    // member. M is deduced from both the metrics and the column, so pairing the input's metrics
    // with the output's column does not compile.
    floatKey(w, f.jsonKey, m.*(f.*column));
  }
  w.EndObject();
}

void writeInputLoudness(Writer& w, const InputLoudnessMetrics& m) {
  writeLoudnessFlat(w, m, &integratedLoudnessField::input);
}

void writeOutputLoudness(Writer& w, const OutputLoudnessMetrics& m) {
  writeLoudnessFlat(w, m, &integratedLoudnessField::output);
}

// "input", "filtered" and "final", each left out when absent.
template <typename T, typename F>
void writeStages(Writer& w, const std::optional<T>& input, const std::optional<F>& filtered,
                 const std::optional<F>& final, void (*writeInput)(Writer&, const T&),
                 void (*writeOutput)(Writer&, const F&)) {
  // The "stages" object is written even when no stage is present, as {}, so a reader can rely on
  // the key. Input has a type of its own because the input's loudness metrics differ from the
  // later stages'.
  w.Key("stages");
  w.BeginObject();
  if (input) {
    w.Key("input");
    writeInput(w, *input);
  }
  if (filtered) {
    w.Key("filtered");
    writeOutput(w, *filtered);
  }
  if (final) {
    w.Key("final");
    writeOutput(w, *final);
  }
  w.EndObject();
}

void writeRunProvenance(Writer& w, const RunProvenance& run) {
  w.BeginObject();
  writeFields(w, run, kRunProvenanceFields);
  // The missing seconds decide for both keys. FirstGapS cannot, since 0 is also a real position: a
  // gap at the very start gives "first_gap_s": 0 beside a positive "missing_audio_s".
  if (run.MissingAudioS > 0) {
    writeFields(w, run, kRunMissingAudioFields);
  }
  w.EndObject();
}

void writeLoudnessDomain(Writer& w, const LoudnessDomain& d) {
  w.BeginObject();
  // The target is written whether or not any stage was measured.
  floatKey(w, "target_i_lufs", d.TargetILUFS);
  writeStages(w, d.Stages.Input, d.Stages.Filtered, d.Stages.Final, &writeInputLoudness, &writeOutputLoudness);
  w.EndObject();
}

void writeDynamicsMetrics(Writer& w, const DynamicsMetrics& m) {
  w.BeginObject();
  for (const dynamicsMetricDef& k : dynamicsMetricDefs()) {
    floatKey(w, k.jsonKey, m.*k.field);
  }
  w.EndObject();
}

void writeDynamicsDomain(Writer& w, const DynamicsDomain& d) {
  w.BeginObject();
  writeStages(w, d.Stages.Input, d.Stages.Filtered, d.Stages.Final, &writeDynamicsMetrics, &writeDynamicsMetrics);
  w.EndObject();
}

void writeSpectralDomain(Writer& w, const SpectralDomain& d) {
  w.BeginObject();
  writeStages(w, d.Stages.Input, d.Stages.Filtered, d.Stages.Final, &writeSpectralMetrics, &writeSpectralMetrics);
  w.EndObject();
}

void writeNoiseMetrics(Writer& w, const NoiseMetrics& m) {
  w.BeginObject();
  writeFields(w, m, kNoiseMetricsFields);
  w.EndObject();
}

// The region-sample keys, written into the object that is open.
void writeRegionSampleFields(Writer& w, const RegionSample& s) {
  // Opens no object of its own, so that a speech candidate can put these keys beside its others.
  // The spectral values stay nested here, unlike in the room-tone object.
  writeFields(w, s, kRegionSampleLevelFields);
  w.Key("spectral");
  writeSpectralMetrics(w, s.Spectral);
  writeFields(w, s, kRegionSampleLoudnessFields);
}

void writeRegionSample(Writer& w, const RegionSample& s) {
  w.BeginObject();
  writeRegionSampleFields(w, s);
  w.EndObject();
}

void writeRegionSamples(Writer& w, const RegionSamples& samples) {
  // Writes {} when the region was sampled at no stage; the caller has already written the
  // "samples" key, which needs a value.
  w.BeginObject();
  if (samples.Input) {
    w.Key("input");
    writeRegionSample(w, *samples.Input);
  }
  if (samples.Filtered) {
    w.Key("filtered");
    writeRegionSample(w, *samples.Filtered);
  }
  if (samples.Final) {
    w.Key("final");
    writeRegionSample(w, *samples.Final);
  }
  w.EndObject();
}

void writeNoiseProfileSeconds(Writer& w, const NoiseProfile& p) {
  w.BeginObject();
  writeFields(w, p, kNoiseProfileSpanFields);
  writeFields(w, p, kNoiseProfileLevelFields);
  stringKeyUnlessEmpty(w, "extraction_warning", p.ExtractionWarning);
  // The prefix keeps the spectral keys apart from the profile's own, as both stand in the same
  // object.
  writeSpectralFields(w, p.Spectral, "spectral_");
  if (!p.BandNoise.empty()) {
    w.Key("band_noise_dbfs");
    w.BeginArray();
    // The bands carry no labels: a value is known only by its position, so the order of BandNoise
    // is part of the document.
    for (double v : p.BandNoise) {
      w.Float(v);
    }
    w.EndArray();
  }
  // Independent of the array above: the levels can be present without this key, which then reads
  // as false.
  boolKeyUnlessFalse(w, "band_noise_measured", p.BandsMeasured);
  w.EndObject();
}

void writeSpeechRegionSeconds(Writer& w, const SpeechRegion& r) {
  w.BeginObject();
  writeFields(w, r, kSpeechRegionFields);
  w.EndObject();
}

void writeSpeechProfile(Writer& w, const SpeechCandidateMetrics& p) {
  w.BeginObject();
  w.Key("region");
  writeSpeechRegionSeconds(w, p.Region);
  // The candidate is passed as its RegionSample part, so the sample keys stand directly in the
  // profile, after "region" and before the band and score keys.
  writeRegionSampleFields(w, p);
  writeFields(w, p, kSpeechCandidateBandFields);
  writeFields(w, p, kSpeechCandidateScoreFields);
  w.EndObject();
}

void writeCandidatesSummary(Writer& w, const CandidatesSummary& s) {
  w.BeginObject();
  intKey(w, "evaluated_count", s.EvaluatedCount);
  // Tests for presence, not for the value: an elected candidate with a score of 0 still gets its
  // key.
  if (s.ElectedScore) {
    floatKey(w, "elected_score", *s.ElectedScore);
  }
  w.EndObject();
}

// A region record: the wrapper writes null when it holds nothing.
template <typename Record, typename Profile>
void writeRegionRecord(Writer& w, const Record& r, void (*writeProfile)(Writer&, const Profile&)) {
  w.BeginObject();
  // Three cases: no Elected leaves the key out, an empty wrapper gives "elected": null, and a
  // filled one gives the object. Profile() must be checked before use, as it is null in the second
  // case.
  if (r.Elected) {
    w.Key("elected");
    if (const Profile* p = r.Elected->Profile()) {
      writeProfile(w, *p);
    } else {
      w.Null();
    }
  }
  // Decided at compile time: the room-tone record has this member and the speech record does not,
  // so one template serves both.
  if constexpr (requires { r.NotElectedReason; }) {
    stringKeyUnlessEmpty(w, "not_elected_reason", r.NotElectedReason);
  }
  if (r.CandidatesSummary) {
    w.Key("candidates_summary");
    writeCandidatesSummary(w, *r.CandidatesSummary);
  }
  w.Key("samples");
  writeRegionSamples(w, r.Samples);
  w.EndObject();
}

void writeRegionsBlock(Writer& w, const RegionsBlock& b) {
  w.BeginObject();
  w.Key("room_tone");
  writeRegionRecord(w, b.RoomTone, &writeNoiseProfileSeconds);
  w.Key("speech");
  writeRegionRecord(w, b.Speech, &writeSpeechProfile);
  if (b.GateStatistics) {
    w.Key("gate_statistics");
    w.BeginObject();
    writeFields(w, *b.GateStatistics, kRegionGateStatisticsFields);
    w.EndObject();
  }
  w.EndObject();
}

void writeBiquadConfig(Writer& w, const BiquadFilterConfig& c) {
  w.BeginObject();
  writeFields(w, c, kBiquadFields);
  w.EndObject();
}

void writeNoiseReductionConfig(Writer& w, const NoiseReductionConfig& c) {
  w.BeginObject();
  writeFields(w, c, kNoiseReductionFields);
  // These keys stay outside the table because the report orders them differently. The noise floor
  // has no condition here: its key is present even when the floor is not set.
  stringKey(w, "afftdn_noise_type", c.AfftdnNoiseType);
  boolKey(w, "afftdn_track_noise", c.AfftdnTrackNoise);
  floatKey(w, "afftdn_noise_floor_db", c.AfftdnNoiseFloor);
  stringKeyUnlessEmpty(w, "afftdn_band_noise", c.AfftdnBandNoise);
  w.EndObject();
}

void writeSpeechGateConfig(Writer& w, const SpeechGateConfig& c) {
  w.BeginObject();
  // No conversion happens here. The block must already hold Threshold and Range in dB, as
  // FiltersBlock does; an engine configuration with a linear threshold of 0.01 would be written as
  // "threshold_db": 0.01.
  writeFields(w, c, kSpeechGateFields);
  w.EndObject();
}

void writeCompressorConfig(Writer& w, const LevellingCompressorConfig& c) {
  w.BeginObject();
  writeFields(w, c, kLevellingCompressorFields);
  w.EndObject();
}

void writeDeesserConfig(Writer& w, const DeesserConfig& c) {
  w.BeginObject();
  writeFields(w, c, kDeesserFields);
  w.EndObject();
}

void writeAdaptiveDiagnostics(Writer& w, const AdaptiveDiagnostics& d) {
  w.BeginObject();
  writeFields(w, d, kAdaptiveDiagnosticsFields);
  w.EndObject();
}

// Each stage's block under its stage id. The resampler, the click remover,
// loudnorm's settings and the filter order are not part of the document.
void writeFiltersBlock(Writer& w, const FiltersBlock& f) {
  w.BeginObject();
  // The stage ids double as document keys, so changing one of these constants changes the schema.
  w.Key(FilterRumbleHighpass);
  writeBiquadConfig(w, f.RumbleHighPass);
  w.Key(FilterBandlimitLowpass);
  writeBiquadConfig(w, f.BandlimitLowPass);
  w.Key(FilterNoiseReduction);
  writeNoiseReductionConfig(w, f.NoiseReduction);
  w.Key(FilterSpeechGate);
  writeSpeechGateConfig(w, f.SpeechGate);
  w.Key(FilterLevellingCompressor);
  writeCompressorConfig(w, f.LevellingCompressor);
  w.Key(FilterDeesser);
  writeDeesserConfig(w, f.Deesser);
  if (f.Diagnostics) {
    w.Key("diagnostics");
    writeAdaptiveDiagnostics(w, *f.Diagnostics);
  }
  w.EndObject();
}

void loudnormValueKey(Writer& w, std::string_view key, const LoudnormValue& v) {
  // A value that did not parse loses its key instead of appearing as 0, since 0 can be a real
  // measurement and the reader takes presence as proof of one.
  if (v.OK) {
    floatKey(w, key, v.Value);
  }
}

// The parsed values, or those parsed now from the statistics; null when the
// result carries neither.
void writeLoudnormMeasured(Writer& w, const NormalisationResult& r) {
  // A local copy, so parsing on demand leaves the record unchanged.
  std::optional<LoudnormMeasured> parsed = r.LoudnormParsed;
  if (!parsed) {
    // Needed for a result that carries only the statistics texts; cloneNormalisationResult has
    // already parsed those of the results it copies. The effective target goes along for the
    // target deviation.
    parsed = parseLoudnormMeasured(r.LoudnormStats ? &*r.LoudnormStats : nullptr, r.EffectiveTargetI);
  }
  if (!parsed) {
    w.Null();
    return;
  }
  const LoudnormMeasured& m = *parsed;
  w.BeginObject();
  for (const loudnormFieldDef& f : kLoudnormMeasuredFields) {
    loudnormValueKey(w, f.jsonKey, m.*f.value);
  }
  loudnormValueKey(w, "target_offset_db", m.TargetOffset);
  stringKeyUnlessEmpty(w, "normalization_type", m.NormalizationType);
  w.EndObject();
}

void writeNormalisation(Writer& w, const NormalisationResult& r) {
  w.BeginObject();
  writeFields(w, r, kNormalisationLevelFields);
  // The key is always written, and writeLoudnormMeasured must follow it with exactly one value, be
  // it an object or null.
  w.Key("loudnorm_measured");
  writeLoudnormMeasured(w, r);
  writeFields(w, r, kNormalisationTargetFields);
  // The limiter's values are flattened into the normalisation object instead of getting one of
  // their own. The cast is to a reference, so nothing is copied.
  writeFields(w, static_cast<const LimiterDiagnostics&>(r), kLimiterFields);
  writeFields(w, r, kNormalisationPassFields);
  w.EndObject();
}

void writeIntervalSummary(Writer& w, const IntervalSummary& s) {
  w.BeginObject();
  // Counts all intervals, including those the distribution ignores. With 40 intervals of which 8
  // lie above -120 dBFS, the object is just {"count": 40}, as fewer than 10 levels give neither a
  // distribution nor a gap.
  intKey(w, "count", s.Count);
  if (s.RMS) {
    w.Key("rms_distribution");
    w.BeginObject();
    floatKey(w, "min_dbfs", s.RMS->Min);
    floatKey(w, "p10_dbfs", s.RMS->P10);
    floatKey(w, "p25_dbfs", s.RMS->P25);
    floatKey(w, "p50_dbfs", s.RMS->P50);
    floatKey(w, "p75_dbfs", s.RMS->P75);
    floatKey(w, "p90_dbfs", s.RMS->P90);
    floatKey(w, "max_dbfs", s.RMS->Max);
    w.EndObject();
  }
  if (s.LargestGapDB) {
    floatKey(w, "largest_gap_db", *s.LargestGapDB);
  }
  w.EndObject();
}

void writeSpectrograms(Writer& w, const std::vector<SpectrogramImage>& images) {
  w.BeginArray();
  for (const SpectrogramImage& image : images) {
    w.BeginObject();
    stringKey(w, "kind", image.Kind);
    stringKey(w, "stage", image.Stage);
    stringKey(w, "path", image.Path);
    w.EndObject();
  }
  w.EndArray();
}

void writeRunRecord(Writer& w, const RunRecord& rec) {
  w.BeginObject();
  // The version and the run, loudness, dynamics and spectral blocks are in every document; the
  // blocks after them depend on what the record holds.
  intKey(w, "schema_version", rec.SchemaVersion);
  w.Key("run");
  writeRunProvenance(w, rec.Run);
  w.Key("loudness");
  writeLoudnessDomain(w, rec.Loudness);
  w.Key("dynamics");
  writeDynamicsDomain(w, rec.Dynamics);
  w.Key("spectral");
  writeSpectralDomain(w, rec.Spectral);
  if (rec.Noise) {
    w.Key("noise");
    writeNoiseMetrics(w, *rec.Noise);
  }
  if (rec.Regions) {
    w.Key("regions");
    writeRegionsBlock(w, *rec.Regions);
  }
  if (rec.Filters) {
    w.Key("filters");
    writeFiltersBlock(w, *rec.Filters);
  }
  if (rec.Normalisation) {
    w.Key("normalisation");
    // As with an elected region, an empty wrapper is kept apart from an absent one: it gives null,
    // while an absent one leaves the key out.
    if (const NormalisationResult* r = rec.Normalisation->Result()) {
      writeNormalisation(w, *r);
    } else {
      w.Null();
    }
  }
  if (rec.IntervalSummary) {
    w.Key("interval_summary");
    writeIntervalSummary(w, *rec.IntervalSummary);
  }
  if (!rec.Spectrograms.empty()) {
    w.Key("spectrograms");
    writeSpectrograms(w, rec.Spectrograms);
  }
  w.EndObject();
}

}  // namespace

std::expected<std::string, Error> MarshalRunRecord(const RunRecord* record) {
  if (record == nullptr) {
    // The JSON literal null, not a quoted string, so the result is still a valid document.
    return "null";
  }
  Writer w;
  writeRunRecord(w, *record);
  return w.Text();
}

Error WriteRunRecord(const RunRecord* record, const std::string& path) {
  // The whole text is built in memory before the file is touched, so a marshalling error leaves
  // whatever is at path as it was. A null record is not an error: the file then holds null.
  const std::expected<std::string, Error> doc = MarshalRunRecord(record);
  if (!doc) {
    return Errorf("failed to marshal run record: {}", doc.error());
  }
  // The callback has to write to the path it is handed, not to the path captured from outside. The
  // error below names the caller's path.
  if (Error err = WriteArtefact(path, 0644, [&doc](const std::string& tmp) { return WriteWholeFile(tmp, *doc); })) {
    return Errorf("failed to write run record to {}: {}", path, err);
  }
  return Error();
}

}  // namespace murmel::processor

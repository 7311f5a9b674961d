// The sections that show the run's provenance, timings and measurements.
#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "report/format.h"
#include "report/sections.h"

namespace murmel::report {

using processor::InputLoudnessMetrics;
using processor::NoiseProfile;
using processor::OutputLoudnessMetrics;
using processor::RegionSample;
using processor::RunRecord;
using processor::SpectralMetrics;
using processor::SpeechCandidateMetrics;

namespace {

using regionSampleField = double RegionSample::*;

// Stands for "no measurement" in rows that exist but have nothing to show: the target offset of a
// run without output, the measured floor without an input sample, and the voiced gate figures
// without elected speech. A plain 0 would read as a real level there.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The seven level rows of the region-sample list read these fields.
regionSampleField regionSampleLevelField(metricKey key) {
  // The array size is spelled out, so an added pair needs the 7 raised too; a size larger than the
  // list would leave entries with an empty key and a null field. The keys must match the levels
  // array in the catalogue constructor. Only the key matters, so the crest factor matches there
  // although that list carries it with another number of decimals.
  static constexpr std::array<std::pair<metricKey, regionSampleField>, 7> kFields{{
      {metricRMSLevelDBFS.key, &RegionSample::RMSLevel},
      {metricPeakLevelDBFS.key, &RegionSample::PeakLevel},
      {metricCrestFactorDB.key, &RegionSample::CrestFactor},
      {metricMomentaryLUFS.key, &RegionSample::MomentaryLUFS},
      {metricShortTermLUFS.key, &RegionSample::ShortTermLUFS},
      {metricTruePeakDBTP.key, &RegionSample::TruePeak},
      {metricSamplePeakDBFS.key, &RegionSample::SamplePeak},
  }};
  for (const auto& [k, field] : kFields) {
    if (k == key) {
      return field;
    }
  }
  // Null is a normal answer here and not yet a fault: renderRegionSamples takes it to mean that
  // the key belongs to the spectral part of the sample, and reportTableFaults objects only if the
  // spectral lookup misses as well.
  return nullptr;
}

// One row of a stage table whose input record differs in type from the
// filtered and final records.
template <typename In, typename Out, typename InField, typename OutField>
metricRow stageRow(const metricDescriptor& d, const std::optional<In>& input, InField inField,
                   const std::optional<Out>& filtered, const std::optional<Out>& final, OutField outField) {
  // The input needs its own field because the two record types name the same quantity differently,
  // such as InputI against OutputI. The filtered and final stages share outField. Swapping the two
  // field arguments does not compile when the record types are unrelated.
  return {d, stageGetter(input, inField), stageGetter(filtered, outField), stageGetter(final, outField)};
}

// Chosen by its five arguments against six above, for tables whose three stages share one record
// type. Field may be a pointer to member, as the dynamics rows pass, or a callable taking the
// record, as the spectral rows pass.
template <typename Stage, typename Field>
metricRow stageRow(const metricDescriptor& d, const std::optional<Stage>& input, const std::optional<Stage>& filtered,
                   const std::optional<Stage>& final, Field field) {
  return {d, stageGetter(input, field), stageGetter(filtered, field), stageGetter(final, field)};
}

// Expects the heading without line ends and adds the blank line itself, whereas the headings
// handed to renderValueTable bring their own.
std::string metricSection(std::string_view heading, const std::vector<metricRow>& rows) {
  std::string out(heading);
  out += "\n\n";
  out += renderMetricTable(rows);
  return out;
}

}  // namespace

// Resolves a key against the processor's spectral definitions, comparing text and taking the first
// match. The entropy key sits in both the spectral and the dynamics group, so the same key leads
// to a different record field depending on which of the two lookups is asked.
spectralField spectralMetricField(metricKey key) {
  for (const processor::spectralMetricDef& def : processor::spectralMetricDefs()) {
    if (def.jsonKey == key) {
      return def.field;
    }
  }
  return nullptr;
}

// The dynamics counterpart, which also leaves the unknown key to its caller: renderDynamics stops
// the program on null, while reportTableFaults records it.
dynamicsField dynamicsMetricField(metricKey key) {
  for (const processor::dynamicsMetricDef& def : processor::dynamicsMetricDefs()) {
    if (def.jsonKey == key) {
      return def.field;
    }
  }
  return nullptr;
}

// Reads one spectral value by way of the descriptor's key. Both the spectral table and the
// spectral rows of the region samples go through here, so an unrouted key is handled alike in
// both.
double spectralMetricValue(const SpectralMetrics& spectral, const metricDescriptor& descriptor) {
  const spectralField field = spectralMetricField(descriptor.key);
  // The test has to come before the read, since applying a null pointer to member is undefined
  // behaviour. reportTableFault does not return, so the line after this block runs only with a
  // real field.
  if (field == nullptr) {
    reportTableFault("report: unrouted spectral metric " + std::string(descriptor.key));
  }
  return spectral.*field;
}

// Checks the same routes that the render functions follow, but collects messages instead of
// stopping at the first, so one call can list several unrouted keys. An empty result means that
// nothing was found.
std::vector<std::string> reportTableFaults() {
  std::vector<std::string> faults;
  if (std::string fault = definitionsByKey(allMetricDescriptors()).fault; !fault.empty()) {
    faults.push_back(std::move(fault));
  }
  for (const metricDescriptor& d : spectralMetricGroup()) {
    if (spectralMetricField(d.key) == nullptr) {
      faults.push_back("report: unrouted spectral metric " + std::string(d.key));
    }
  }
  // Guards renderDynamics, which walks this same list and would stop the program at the first
  // descriptor without a field.
  for (const metricDescriptor& d : dynamicsMetricGroup()) {
    if (dynamicsMetricField(d.key) == nullptr) {
      faults.push_back("report: unrouted dynamics metric " + std::string(d.key));
    }
  }
  // A key counts as unrouted here only when both lookups miss, because the list mixes level rows
  // with spectral rows. This is the same order of attempts as in renderRegionSamples.
  for (const metricDescriptor& d : regionSampleMetrics()) {
    if (regionSampleLevelField(d.key) == nullptr && spectralMetricField(d.key) == nullptr) {
      faults.push_back("report: unrouted spectral metric " + std::string(d.key));
    }
  }
  for (const metricDescriptor& d : allMetricDescriptors()) {
    if (!DefinitionFor(d.key).second) {
      faults.push_back("report: metricLabel: no definition for key " + std::string(d.key));
    }
  }
  return faults;
}

namespace {

// The duration heard, and the one the container states beside it when the
// two differ.
std::string durationCell(const processor::RunProvenance& run) {
  std::string cell = formatDuration(durationFromSeconds(run.DurationS));
  // The two durations are not compared here: any stated duration above zero adds the bracket, so
  // zero has to mean that there is nothing to add.
  if (run.StatedDurationS > 0) {
    cell += " (stated " + formatDuration(durationFromSeconds(run.StatedDurationS)) + ")";
  }
  return cell;
}

// What a damaged input lost, as a sentence; empty when it lost nothing.
std::string damageSentence(const processor::RunProvenance& run) {
  const int64_t skipped = run.SkippedPackets;
  const bool missing = run.MissingAudioS > 0;
  // Two independent signs of loss give four cases. With no skipped packets and no missing time the
  // text is empty, which renderHeader takes as the sign to leave the whole paragraph out. Zero and
  // negative values both count as no loss.
  if (skipped <= 0 && !missing) {
    return "";
  }
  // Past the first test, no skipped packets implies missing time, so the gap text stands alone
  // here.
  if (skipped <= 0) {
    return processor::MissingAudioText(run.MissingAudioS, run.FirstGapS);
  }
  // Singular and plural differ in the verb too. One skipped packet without missing time gives "1
  // packet could not be decoded and was skipped; the audio it held is missing"; three packets with
  // missing time give the plural clause, a semicolon and the gap text. No full stop is added,
  // because renderHeader supplies it.
  std::string out = skipped == 1 ? "1 packet could not be decoded and was skipped"
                                 : fmt::format("{} packets could not be decoded and were skipped", skipped);
  if (missing) {
    return out + "; " + processor::MissingAudioText(run.MissingAudioS, run.FirstGapS);
  }
  return out + (skipped == 1 ? "; the audio it held is missing" : "; the audio they held is missing");
}

}  // namespace

// An empty OutputFile marks a run that only analysed its input, and it drops the output path, rate
// and channel rows together. The row order is the order of the pushes, so the output path stands
// right after the input path and the other two output rows come last.
std::string renderHeader(const RunRecord& record) {
  const processor::RunProvenance& run = record.Run;
  std::vector<tableRow> rows{{"Input file", escapeMarkdownText(run.InputFile)}};
  // Only a processed file has an output of its own.
  if (!run.OutputFile.empty()) {
    rows.push_back({"Output file", escapeMarkdownText(run.OutputFile)});
  }
  // Paths may hold characters that Markdown would read as markup or as a column border, so the
  // executable is escaped like the two file names above. The other cells are inserted without that
  // step.
  rows.insert(rows.end(), {
                              {"Version", stringCell(run.Version)},
                              {"Executable", escapeMarkdownText(stringCell(run.Executable))},
                              {"Processed at", run.ProcessedAt},
                              {"Duration", durationCell(run)},
                              {"Input sample rate", formatSampleRate(run.SampleRateHz)},
                              {"Input channels", channelName(run.Channels)},
                          });
  if (!run.OutputFile.empty()) {
    // The published file is written at the configured rate, always mono.
    const bool known = record.Filters.has_value();
    // The output rate comes from the filter settings and not from a measurement of the file, so a
    // record without Filters can only show the non-finite token. Testing known first also keeps
    // the empty optional from being dereferenced.
    rows.push_back({"Output sample rate",
                    known ? formatSampleRate(record.Filters->Resample.SampleRate) : std::string(nonFiniteToken)});
    rows.push_back({"Output channels", known ? channelName(1) : std::string(nonFiniteToken)});
  }
  std::string out = "# Audio Processing Report\n\n## Run\n\n";
  out += mdTable({"Field", "Value"}, rows);
  // A Markdown table runs on until a blank line, so the text added here begins with a line break
  // to stand as its own paragraph.
  if (const std::string damage = damageSentence(run); !damage.empty()) {
    // Right under the run table, where a damaged recording is noticed.
    out += "\n**Damaged input:** " + damage + ".\n";
  }
  return out;
}

// Gives an empty string when no timing was recorded, so no heading appears above an empty table.
std::string renderProcessingSummary(const Timings& t) {
  using std::chrono::nanoseconds;
  const nanoseconds zero{0};
  // The real-time factor is part of the test, so a record with only that figure still gets a table
  // with one row.
  if (t.Pass1 == zero && t.Pass2 == zero && t.Pass3 == zero && t.Pass4 == zero && t.Analysis == zero &&
      t.Adaptation == zero && t.RealTimeFactor == 0) {
    return "";
  }
  const std::pair<const char*, nanoseconds> passes[] = {
      {"Pass 1 (analysis)", t.Pass1},       {"Pass 2 (filter chain)", t.Pass2}, {"Pass 3 (loudnorm measure)", t.Pass3},
      {"Pass 4 (loudnorm apply)", t.Pass4}, {"Analysis", t.Analysis},           {"Adaptation", t.Adaptation},
  };
  std::vector<tableRow> rows;
  for (const auto& [label, d] : passes) {
    // Stages that took no time are left out instead of being shown as zero. If only passes 1 and 2
    // ran, the table has no rows for passes 3 and 4.
    if (d > zero) {
      rows.push_back({label, formatDuration(d)});
    }
  }
  if (t.RealTimeFactor > 0) {
    rows.push_back({"Real-time factor", formatFloat(1, t.RealTimeFactor) + "x"});
  }
  std::string out = "## Processing Summary\n\n";
  out += mdTable({"Stage", "Duration"}, rows);
  return out;
}

// The rows are written out by hand and not taken from the loudness group, because each needs a
// pair of field pointers that the descriptor does not hold. A metric added to the group therefore
// needs a row here as well.
std::string renderLoudness(const RunRecord& record) {
  const processor::LoudnessStages& s = record.Loudness.Stages;
  using In = InputLoudnessMetrics;
  using Out = OutputLoudnessMetrics;
  std::vector<metricRow> rows{
      stageRow(metricIntegratedLUFS, s.Input, &In::InputI, s.Filtered, s.Final, &Out::OutputI),
      stageRow(metricTruePeakDBTP, s.Input, &In::InputTP, s.Filtered, s.Final, &Out::OutputTP),
      stageRow(metricLRALU, s.Input, &In::InputLRA, s.Filtered, s.Final, &Out::OutputLRA),
      stageRow(metricThreshLUFS, s.Input, &In::InputThresh, s.Filtered, s.Final, &Out::OutputThresh),
      stageRow(metricMomentaryLUFS, s.Input, &In::MomentaryLoudness, s.Filtered, s.Final, &Out::MomentaryLoudness),
      stageRow(metricShortTermLUFS, s.Input, &In::ShortTermLoudness, s.Filtered, s.Final, &Out::ShortTermLoudness),
      stageRow(metricSamplePeakDBFS, s.Input, &In::SamplePeak, s.Filtered, s.Final, &Out::SamplePeak),
      stageRow(metricTargetOffsetDB, s.Input, &In::TargetOffset, s.Filtered, s.Final, &Out::TargetOffset),
  };
  // rows.back() is the target offset only because that row is last in the list above; a row
  // appended after it would be blanked in its place. Only the input column is replaced, and the
  // getter ignores the record it is given.
  if (record.Run.OutputFile.empty()) {
    // Nothing was output, so nothing has a gap to the target.
    rows.back().input = stageGetter(s.Input, [](const In&) { return kNaN; });
  }
  return metricSection("## Loudness", rows);
}

std::string renderDynamics(const RunRecord& record) {
  const processor::DynamicsStages& s = record.Dynamics.Stages;
  std::vector<metricRow> rows;
  // The catalogue's list decides which rows appear and in what order, so a new descriptor there
  // needs a matching processor definition under the same key.
  for (const metricDescriptor& d : dynamicsMetricGroup()) {
    const dynamicsField field = dynamicsMetricField(d.key);
    if (field == nullptr) {
      reportTableFault("report: unrouted dynamics metric " + std::string(d.key));
    }
    rows.push_back(stageRow(d, s.Input, s.Filtered, s.Final, field));
  }
  return metricSection("## Dynamics", rows);
}

// Passes a callable instead of a field pointer, which leaves the check for an unrouted key to
// spectralMetricValue.
std::string renderSpectral(const RunRecord& record) {
  const processor::SpectralStages& s = record.Spectral.Stages;
  std::vector<metricRow> rows;
  for (const metricDescriptor& d : spectralMetricGroup()) {
    // The descriptor is captured by reference, while the rows are rendered only after the loop.
    // That holds because the list belongs to the catalogue, which lives as long as the program; a
    // group returned by value would leave the captures dangling.
    auto value = [&d](const SpectralMetrics& m) { return spectralMetricValue(m, d); };
    rows.push_back(stageRow(d, s.Input, s.Filtered, s.Final, value));
  }
  return metricSection("## Spectral", rows);
}

// A record without noise metrics gives an empty string, heading included.
std::string renderNoiseFloor(const RunRecord& record) {
  if (!record.Noise) {
    return "";
  }
  const processor::NoiseMetrics& n = *record.Noise;
  // Two of the metrics are a word and a yes/no value, so their cells arrive as finished text. The
  // number rule and decimals in their descriptors play no part on this path; only the key is used,
  // for the label and the definition.
  auto textRow = [](const metricDescriptor& d, std::string value) -> tableRow {
    return {std::string(metricLabel(d.key)), definitionCell(d.key), std::move(value)};
  };
  return renderValueTable("## Noise Floor\n\n",
                          {
                              metricValueRow(n.Floor, metricFloorDBFS),
                              textRow(metricFloorSource, stringCell(n.FloorSource)),
                              metricValueRow(n.FloorPrescan, metricFloorPrescanDBFS),
                              metricValueRow(n.FloorAstats, metricFloorAstatsDBFS),
                              metricValueRow(n.RoomToneDetectLevel, metricRoomToneDetectLevelDBFS),
                              textRow(metricVoiceActivated, boolCell(n.VoiceActivated)),
                              metricValueRow(n.FlooredFraction, metricFlooredFraction),
                              metricValueRow(n.ReductionHeadroom, metricReductionHeadroomDB),
                          });
}

// Without a profile a single italic line replaces the table, with the reason when one is given,
// and inputSample is not looked at. With a profile the sample may still be null; then only the
// measured floor is unknown.
std::string renderRoomToneElected(const NoiseProfile* p, const RegionSample* inputSample,
                                  std::string_view notElectedReason) {
  if (p == nullptr) {
    if (!notElectedReason.empty()) {
      return fmt::format("_No room-tone profile elected: {}._\n\n", notElectedReason);
    }
    return "_No room-tone profile elected._\n\n";
  }
  // The profile's own floor field holds the voice-activity floor, which is on
  // another axis and can sit above the region's RMS and even its peak; the
  // row shows the region's measured RMS, as its definition says.
  const double measuredFloor = inputSample != nullptr ? inputSample->RMSLevel : kNaN;
  // The spectral rows use the descriptors with the spectral_ prefix, whose glosses speak of the
  // elected region, not those of the Spectral table. The centroid has two decimals here against
  // four there. The entropy row does use the shared descriptor.
  return renderValueTable("**Elected profile**\n\n", {
                                                         metricValueRow(durationSeconds(p->Start), metricStartS),
                                                         metricValueRow(durationSeconds(p->Duration), metricDurationS),
                                                         metricValueRow(measuredFloor, metricMeasuredFloorDBFS),
                                                         metricValueRow(p->PeakLevel, metricPeakLevelDBFS),
                                                         metricValueRow(p->CrestFactor, metricCrestFactorDB),
                                                         metricValueRow(p->Entropy, metricEntropy),
                                                         metricValueRow(p->Spectral.Centroid, metricSpectralCentroidHz),
                                                         metricValueRow(p->Spectral.Flatness, metricSpectralFlatness),
                                                         metricValueRow(p->Spectral.Kurtosis, metricSpectralKurtosis),
                                                     });
}

// Unlike the room-tone table, this one takes its levels from the candidate itself, so it needs no
// input sample. It shows the region's length but not its start.
std::string renderSpeechElected(const SpeechCandidateMetrics* p) {
  if (p == nullptr) {
    return "_No speech profile elected._\n\n";
  }
  return renderValueTable("**Elected profile**\n\n",
                          {
                              metricValueRow(durationSeconds(p->Region.Duration), metricDurationS),
                              metricValueRow(p->RMSLevel, metricRMSLevelDBFS),
                              metricValueRow(p->PeakLevel, metricPeakLevelDBFS),
                              metricValueRow(p->CrestFactor, metricCrestFactorDB),
                              metricValueRow(p->MomentaryLUFS, metricMomentaryLUFS),
                              metricValueRow(p->ShortTermLUFS, metricShortTermLUFS),
                              metricValueRow(p->TruePeak, metricTruePeakDBTP),
                              metricValueRow(p->SamplePeak, metricSamplePeakDBFS),
                              metricValueRow(p->BodyBandRMS, metricSpeechBandBodyRMSDBFS),
                              metricValueRow(p->SibBandRMS, metricSpeechBandSibRMSDBFS),
                              metricValueRow(p->VoicingDensity, metricVoicingDensity),
                              metricValueRow(p->Score, metricScore),
                          });
}

std::string renderCandidatesSummary(const processor::CandidatesSummary& summary) {
  // The evaluated count has no descriptor in the catalogue, so its label and definition are
  // written out here.
  std::vector<tableRow> rows{
      {"Evaluated count", "Number of region candidates evaluated.", formatInt(summary.EvaluatedCount)},
  };
  // The score row appears only when there is an elected score; a score of 0 still counts, because
  // the test asks whether the optional holds a value.
  if (summary.ElectedScore) {
    rows.push_back({std::string(metricLabel(metricScore.key)), definitionCell(metricScore.key),
                    formatMetric(4, *summary.ElectedScore)});
  }
  std::string out = "**Candidates**\n\n";
  out += mdTable({"Metric", "Definition", "Value"}, rows);
  // The extra line break leaves a blank line, without which the next block could be read as part
  // of the table.
  out += "\n";
  return out;
}

// Builds one table out of two kinds of rows. The samples are passed on as optionals and not tested
// here, so the heading and the row labels appear even when a stage has no sample.
std::string renderRegionSamples(const processor::RegionSamples& samples) {
  std::vector<metricRow> rows;
  for (const metricDescriptor& d : regionSampleMetrics()) {
    // Level fields are tried first. The continue matters: without it a level key would go on to
    // the spectral route, where a key unknown to the spectral definitions stops the program.
    if (const regionSampleField field = regionSampleLevelField(d.key); field != nullptr) {
      rows.push_back(stageRow(d, samples.Input, samples.Filtered, samples.Final, field));
      continue;
    }
    // Reaches through the sample to its Spectral part, so these rows share the routing of the
    // Spectral table.
    auto value = [&d](const RegionSample& s) { return spectralMetricValue(s.Spectral, d); };
    rows.push_back(stageRow(d, samples.Input, samples.Filtered, samples.Final, value));
  }
  std::string out = "**Samples**\n\n";
  out += renderMetricTable(rows);
  out += "\n";
  return out;
}

// The noise percentile is shown either way, as it does not depend on speech. With a noise
// percentile of -55 and a voiced level left at 0, the difference would read as a separation of 55
// dB, though no speech was measured.
std::string renderGateStatistics(const processor::GateStatistics& g, bool speechElected) {
  // Without an elected speech region there are no voiced levels: the engine's
  // 0 and the separation computed from it are no measurement.
  return renderValueTable(
      "### Gate Statistics\n\n",
      {
          metricValueRow(speechElected ? g.VoicedLowPercentile : kNaN, metricVoicedLowPercentileDBFS),
          metricValueRow(g.NoiseHighPercentile, metricNoiseHighPercentileDBFS),
          metricValueRow(speechElected ? g.SeparationDB : kNaN, metricGateSeparationDB),
      });
}

// Puts the room-tone blocks first, then speech, then the gate figures that compare the two. A
// record without regions gives an empty string; within the block, the candidates and the gate
// statistics are optional, while both sample tables are written regardless.
std::string renderRegions(const RunRecord& record) {
  if (!record.Regions) {
    return "";
  }
  const processor::RegionsBlock& r = *record.Regions;
  std::string out = "## Regions\n\n### Room Tone\n\n";
  // The room-tone input sample is used twice: here as the source of the measured floor, and again
  // in the sample table below. The pointer refers into the record, so nothing is copied and the
  // record must outlive the call.
  out += renderRoomToneElected(r.RoomTone.ElectedProfile(),
                               r.RoomTone.Samples.Input ? &*r.RoomTone.Samples.Input : nullptr,
                               r.RoomTone.NotElectedReason);
  out += renderRegionSamples(r.RoomTone.Samples);
  out += "### Speech\n\n";
  out += renderSpeechElected(r.Speech.ElectedProfile());
  if (r.Speech.CandidatesSummary) {
    out += renderCandidatesSummary(*r.Speech.CandidatesSummary);
  }
  out += renderRegionSamples(r.Speech.Samples);
  // The flag asks the same question that chose between table and "not elected" line in the speech
  // part, so the two parts of the report cannot disagree about whether speech was elected.
  if (r.GateStatistics) {
    out += renderGateStatistics(*r.GateStatistics, r.Speech.ElectedProfile() != nullptr);
  }
  return out;
}

// The count row appears whenever there is a summary; the distribution and the largest gap depend
// on separate optionals, so either can be shown without the other.
std::string renderIntervalSummary(const RunRecord& record) {
  if (!record.IntervalSummary) {
    return "";
  }
  const processor::IntervalSummary& s = *record.IntervalSummary;
  std::vector<tableRow> rows{
      {std::string(metricLabel(metricIntervalCount.key)), definitionCell(metricIntervalCount.key), formatInt(s.Count)},
  };
  // The seven distribution rows stand or fall together and run from lowest to highest.
  if (s.RMS) {
    const processor::RMSDistribution& d = *s.RMS;
    rows.push_back(metricValueRow(d.Min, metricRMSDistMinDBFS));
    rows.push_back(metricValueRow(d.P10, metricRMSDistP10DBFS));
    rows.push_back(metricValueRow(d.P25, metricRMSDistP25DBFS));
    rows.push_back(metricValueRow(d.P50, metricRMSDistP50DBFS));
    rows.push_back(metricValueRow(d.P75, metricRMSDistP75DBFS));
    rows.push_back(metricValueRow(d.P90, metricRMSDistP90DBFS));
    rows.push_back(metricValueRow(d.Max, metricRMSDistMaxDBFS));
  }
  // The gap comes last here, although the catalogue's interval list names it second: the order of
  // these pushes decides the table, not that list.
  if (s.LargestGapDB) {
    rows.push_back(metricValueRow(*s.LargestGapDB, metricLargestGapDB));
  }
  return renderValueTable("## Interval Summary\n\n", rows);
}

}  // namespace murmel::report

// The sections of the Markdown report, each rendered on its own; RenderMarkdown
// joins them. A section returns empty text when it is skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "processor/runrecord.h"
#include "report/metrics.h"
#include "report/report.h"
#include "report/table.h"

namespace murmel::report {

// Measurements, in the order RenderMarkdown joins them.
std::string renderHeader(const processor::RunRecord& record);
std::string renderProcessingSummary(const Timings& timings);
std::string renderLoudness(const processor::RunRecord& record);
std::string renderDynamics(const processor::RunRecord& record);
std::string renderSpectral(const processor::RunRecord& record);
std::string renderNoiseFloor(const processor::RunRecord& record);
std::string renderRegions(const processor::RunRecord& record);
std::string renderIntervalSummary(const processor::RunRecord& record);

// Parts of the regions section.
// inputSample is the region's own input sample, whose RMS is the measured
// floor ("-" without one).
// Without a profile: the "not elected" line, with its reason when one is given.
std::string renderRoomToneElected(const processor::NoiseProfile* profile, const processor::RegionSample* inputSample,
                                  std::string_view notElectedReason = {});
std::string renderSpeechElected(const processor::SpeechCandidateMetrics* profile);
std::string renderCandidatesSummary(const processor::CandidatesSummary& summary);
std::string renderRegionSamples(const processor::RegionSamples& samples);
// The voiced percentile and the separation show "-" unless speech was elected.
std::string renderGateStatistics(const processor::GateStatistics& statistics, bool speechElected);

using spectralField = double processor::SpectralMetrics::*;
using dynamicsField = double processor::DynamicsMetrics::*;

// The SpectralMetrics field of a spectral key (its key in the run record),
// or null for a key without a route.
spectralField spectralMetricField(metricKey key);
// The DynamicsMetrics field of a dynamics key, likewise.
dynamicsField dynamicsMetricField(metricKey key);
// The value of one spectral key; a key without a route stops the program.
double spectralMetricValue(const processor::SpectralMetrics& spectral, const metricDescriptor& descriptor);

// Spectrograms, filter chain and normalisation.
std::string renderSpectrograms(const processor::RunRecord& record);
std::string renderFilters(const processor::RunRecord& record);
std::string renderFilterDiagnostics(const processor::AdaptiveDiagnostics* diagnostics);
std::string renderNormalisation(const processor::RunRecord& record);
void renderFilterBlock(std::string& builder, std::string_view heading, std::string_view description,
                       const std::vector<paramRow>& rows);

std::string spectrogramCell(std::string_view kind, std::string_view stage, std::string_view path);
std::string escapeSpectrogramAlt(std::string_view text);
// The image's file name percent-encoded as a relative link ("./" first when
// it holds ":"); empty for an empty path.
std::string escapeSpectrogramDestination(std::string_view path);

std::string afftdnNoiseFloorCell(double value);
std::string loudnormValueCell(const processor::LoudnormValue& value, metricFormat rule);
std::string targetDeviationCell(const std::optional<processor::LoudnormMeasured>& parsed);

// Every fault of the report's own tables: a key with two definitions, a
// spectral or dynamics key without a route. Empty for a sound catalogue; the program
// stops on the first one at start-up.
std::vector<std::string> reportTableFaults();

}  // namespace murmel::report

// The JSON-lines sidecars written beside a run record with --diagnostics: one
// line per 250 ms interval and one per speech candidate.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "processor/records.h"

namespace murmel::processor {

// One candidates-sidecar line: {"kind":"speech", then the candidate's keys}.
struct candidateSidecarLine {
  std::string Kind = "speech";
  const SpeechCandidateMetrics* Speech = nullptr;

  std::string MarshalJSON() const;
};

// The sidecar paths of a run record: one trailing ".json" is replaced.
std::string IntervalsSidecarPath(std::string_view recordPath);
std::string CandidatesSidecarPath(std::string_view recordPath);

// Writes both sidecars (empty ones too); measurements may be null. Errors:
// "failed to create <kind> sidecar <path>: <cause>", "failed to write <kind>
// sidecar <path>: <cause>", "failed to close <kind> sidecar <path>: <cause>".
// The candidates sidecar is not tried when the intervals one fails.
Error WriteRunRecordSidecars(const AudioMeasurements* measurements, const std::string& recordPath);

Error WriteIntervalsSidecar(const std::vector<IntervalSample>& intervals, const std::string& path);
Error WriteCandidatesSidecar(const std::vector<SpeechCandidateMetrics>& candidates, const std::string& path);

}  // namespace murmel::processor

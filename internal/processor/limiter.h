// The limiter that sits in front of loudnorm in the normalising passes: when
// the gain normalisation will apply would lift the true peak over the target,
// a transparent limiter (and, for very quiet recordings, a pre-gain) makes the
// headroom first, so that loudnorm can stay in its linear mode.
#pragma once

#include <string>

#include "processor/filters.h"
#include "processor/measurements.h"
#include "processor/records.h"

namespace murmel::processor {

// The limiter plan as the normalisation result reports it.
struct LimiterDiagnostics {
  bool LimiterEnabled = false;
  double LimiterCeiling = 0;     // dBTP
  double LimiterGain = 0;        // dB: target minus the pass-2 loudness
  double LimiterFilteredTP = 0;  // dBTP of the pass-2 output
  double PreGainDB = 0;          // dB
  bool LimiterClamped = false;
};

// What deriveLimiterAndPreGain decides.
struct limiterDerivation {
  bool enabled = false;
  bool clamped = false;
  double ceiling = 0;         // dBTP, before clamping
  double preGain = 0;         // dB, above 0 only when clamped
  double clampedCeiling = 0;  // dBTP, meaningful when clamped
};

// The lowest ceiling the limiter is set to; quieter recordings are raised by
// a pre-gain instead.
inline constexpr double kMinLimiterCeilingDB = -24;

// Decides whether normalising a recording of loudness measuredI and true peak
// measuredTP to targetI would push the peak over targetTP, and if so the
// ceiling that the gain lifts exactly to targetTP. A non-finite input plans no
// limiter, since no valid limiter could be built from it.
limiterDerivation deriveLimiterAndPreGain(double measuredI, double measuredTP, double targetI, double targetTP);

struct limiterPlan {
  double preGain = 0;  // dB
  double ceiling = 0;  // dBTP, the limiter's limit
  bool enabled = false;
  bool clamped = false;
  double gain = 0;     // dB: TargetI - the pass-2 OutputI, before any pre-gain
  std::string prefix;  // put in front of loudnorm; empty when not enabled
  double filteredTP = 0;

  LimiterDiagnostics diagnostics() const;
  LimiterProgress progress() const { return LimiterProgress{enabled, ceiling}; }
};

// The plan for a pass-2 output (its OutputI and OutputTP) and the
// configuration's loudnorm targets.
limiterPlan planLimiterForLoudnorm(const OutputMeasurements& measurements, const EffectiveFilterConfig& config);

// "volume=<pre-gain>dB," (only for a pre-gain above 0) and the transparent
// limiter at the ceiling; empty when not enabled.
std::string buildPreLimiterPrefix(bool enabled, double preGain, double ceiling);

// The final brick-wall limiter at the ceiling.
std::string buildBrickwallLimiter(double ceiling);

// alimiter's limit for a ceiling in dBTP, kept within the range alimiter
// accepts (0.0625 to 1): a graph with a limit outside it does not configure.
double alimiterLimit(double ceilingDB);

}  // namespace murmel::processor

/*
 * Plans the limiting around loudnorm and formats it as filter text, keeping no state between
 * calls. planLimiterForLoudnorm passes the measured output and the targets to
 * deriveLimiterAndPreGain, then turns the decision into a prefix. Both string builders convert
 * their ceiling through alimiterLimit.
 */
#include "processor/limiter.h"

#include <cmath>

#include <fmt/format.h>

namespace murmel::processor {

namespace {

constexpr double kAlimiterMinLimit = 0.0625;
constexpr double kAlimiterMaxLimit = 1;

}  // namespace

limiterDerivation deriveLimiterAndPreGain(double measuredI, double measuredTP, double targetI, double targetTP) {
  limiterDerivation d;
  if (!std::isfinite(measuredI) || !std::isfinite(measuredTP) || !std::isfinite(targetI) || !std::isfinite(targetTP)) {
    return d;
  }
  const double gain = targetI - measuredI;
  // A peak landing exactly on the target needs no limiter. From -30 to -16 the gain is 14, so a
  // peak of -5 would reach 9; with a target of -1 the ceiling becomes -15.
  if (targetTP >= measuredTP + gain) {
    return d;
  }
  d.enabled = true;
  d.ceiling = targetTP - gain;
  if (d.ceiling < kMinLimiterCeilingDB) {
    d.clamped = true;
    // With a gain of 29 and a peak target of -1 the ceiling would be -30, so the pre-gain is 6.
    // The remaining gain of 23 then gives a clamped ceiling of -24.
    d.preGain = kMinLimiterCeilingDB - d.ceiling;
    d.clampedCeiling = targetTP - (targetI - (measuredI + d.preGain));
  }
  return d;
}

LimiterDiagnostics limiterPlan::diagnostics() const {
  // Filled by position, so the order must match the fields of LimiterDiagnostics.
  return LimiterDiagnostics{enabled, ceiling, gain, filteredTP, preGain, clamped};
}

limiterPlan planLimiterForLoudnorm(const OutputMeasurements& measurements, const EffectiveFilterConfig& config) {
  const double outputI = measurements.Loudness.OutputI;
  const double outputTP = measurements.Loudness.OutputTP;
  const limiterDerivation d =
      deriveLimiterAndPreGain(outputI, outputTP, config.Loudnorm.TargetI, config.Loudnorm.TargetTP);
  limiterPlan plan;
  plan.preGain = d.preGain;
  plan.ceiling = d.clamped ? d.clampedCeiling : d.ceiling;
  plan.enabled = d.enabled;
  plan.clamped = d.clamped;
  plan.gain = config.Loudnorm.TargetI - outputI;
  plan.prefix = buildPreLimiterPrefix(plan.enabled, plan.preGain, plan.ceiling);
  plan.filteredTP = outputTP;
  return plan;
}

double alimiterLimit(double ceilingDB) {
  // fmax before fmin also maps a NaN to a valid limit.
  return std::fmin(std::fmax(DbToLinear(ceilingDB), kAlimiterMinLimit), kAlimiterMaxLimit);
}

std::string buildPreLimiterPrefix(bool enabled, double preGain, double ceiling) {
  if (!enabled) {
    return "";
  }
  std::string prefix;
  if (preGain > 0) {
    // The trailing comma chains this into the limiter, which must come second because its ceiling
    // assumes the raised level.
    prefix = fmt::format("volume={:.1f}dB,", preGain);
  }
  prefix += fmt::format(
      "alimiter=limit={:.6f}:attack=5:release=100:level_in=1:level_out=1:level=0:latency=1:asc=1:asc_level=0.8",
      alimiterLimit(ceiling));
  return prefix;
}

std::string buildBrickwallLimiter(double ceiling) {
  return fmt::format(
      "alimiter=limit={:.6f}:attack=1:release=50:level_in=1:level_out=1:level=0:latency=1:asc=1:asc_level=0.8",
      alimiterLimit(ceiling));
}

}  // namespace murmel::processor

/*
 * Checks how a limiter plan is derived from the loudness and true peak measured after pass 2, and
 * the alimiter text built from it. The table test drives planLimiterForLoudnorm from measurements
 * to the finished prefix, and checks that diagnostics and progress repeat the plan's values. The
 * other tests call the steps beneath it directly: the ceiling and pre-gain derivation, the dB to
 * linear limit conversion and the two text builders.
 */
#include "processor/limiter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace murmel::processor {
namespace {

constexpr const char* kTransparentTail =
    ":attack=5:release=100:level_in=1:level_out=1:level=0:latency=1:asc=1:asc_level=0.8";

OutputMeasurements pass2Output(double outputI, double outputTP) {
  OutputMeasurements m;
  m.Loudness.OutputI = outputI;
  m.Loudness.OutputTP = outputTP;
  return m;
}

TEST(LimiterPlanTest, FollowsTheTargetsOfTheConfiguration) {
  struct Case {
    const char* name;
    double outputI, outputTP;
    bool enabled, clamped;
    double ceiling, preGain, gain;
    std::string prefix;
  };
  // Traced for "limiter needed": the gain is -16 - -30 = 14 dB, so peaks may reach -1 - 14 = -15
  // dB before it. The measured -6 lies above that, so the limiter is on with a limit of
  // 10^(-15/20) = 0.177828.
  const Case cases[] = {
      {"headroom enough", -20, -8, false, false, 0, 0, 4, ""},
      {"predicted peak exactly at the target", -20, -5, false, false, 0, 0, 4, ""},
      {"limiter needed", -30, -6, true, false, -15, 0, 14, std::string("alimiter=limit=0.177828") + kTransparentTail},
      {"ceiling exactly -24 is not clamped", -39, -10, true, false, -24, 0, 23,
       std::string("alimiter=limit=0.063096") + kTransparentTail},
      {"ceiling just below -24", -39.1, -10, true, true, -24, 0.1, -16 - -39.1,
       std::string("volume=0.1dB,alimiter=limit=0.063096") + kTransparentTail},
      {"very quiet recording", -45, -20, true, true, -24, 6, 29,
       std::string("volume=6.0dB,alimiter=limit=0.063096") + kTransparentTail},
      {"louder than the target", -10, -0.5, false, false, 0, 0, -6, ""},
      // A true peak over full scale and a negative gain: the ceiling lies
      // above 0 dBTP, beyond alimiter's range, so the limit is held at 1.
      {"ceiling above full scale", -14, 1.5, true, false, 1, 0, -2,
       std::string("alimiter=limit=1.000000") + kTransparentTail},
      {"no loudness value", -std::numeric_limits<double>::infinity(), -30, false, false, 0, 0,
       std::numeric_limits<double>::infinity(), ""},
      {"not a number", std::nan(""), -6, false, false, 0, 0, std::nan(""), ""},
  };
  const EffectiveFilterConfig config(DefaultFilterConfig());  // -16 LUFS, -1 dBTP
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const limiterPlan plan = planLimiterForLoudnorm(pass2Output(c.outputI, c.outputTP), config);
    EXPECT_EQ(plan.enabled, c.enabled);
    EXPECT_EQ(plan.clamped, c.clamped);
    // A plan without a limiter reports ceiling 0, not the derived one: the first case derives -5
    // and still expects 0.
    EXPECT_NEAR(plan.ceiling, c.ceiling, 1e-9);
    EXPECT_NEAR(plan.preGain, c.preGain, 1e-9);
    // NaN compares unequal to itself, so EXPECT_EQ could not pass for it.
    if (std::isnan(c.gain)) {
      EXPECT_TRUE(std::isnan(plan.gain));
    } else {
      EXPECT_EQ(plan.gain, c.gain);
    }
    EXPECT_EQ(plan.prefix, c.prefix);
    EXPECT_EQ(plan.filteredTP, c.outputTP);

    const LimiterDiagnostics d = plan.diagnostics();
    EXPECT_EQ(d.LimiterEnabled, plan.enabled);
    EXPECT_EQ(d.LimiterCeiling, plan.ceiling);
    EXPECT_EQ(d.PreGainDB, plan.preGain);
    EXPECT_EQ(d.LimiterClamped, plan.clamped);
    const LimiterProgress p = plan.progress();
    EXPECT_EQ(p.Enabled, plan.enabled);
    EXPECT_EQ(p.Ceiling, plan.ceiling);
  }
}

TEST(LimiterPlanTest, ClampedCeilingIsTheFloor) {
  // The pre-gain lowers the gain loudnorm needs by exactly the amount the
  // ceiling fell short, so the clamped ceiling is the floor itself.
  for (double outputI : {-41.0, -50.0, -63.7}) {
    SCOPED_TRACE(outputI);
    // For -41 the gain is 25 dB and the ceiling -26, so the pre-gain is 2 dB. The field ceiling
    // keeps the unclamped -26, which is why adding the pre-gain to it gives the floor.
    const limiterDerivation d = deriveLimiterAndPreGain(outputI, -12, -16, -1);
    ASSERT_TRUE(d.clamped);
    EXPECT_NEAR(d.clampedCeiling, kMinLimiterCeilingDB, 1e-9);
    EXPECT_NEAR(d.ceiling + d.preGain, kMinLimiterCeilingDB, 1e-9);
  }
}

TEST(LimiterPlanTest, BrickwallLimiterText) {
  EXPECT_EQ(buildBrickwallLimiter(-1.9),
            "alimiter=limit=0.803526:attack=1:release=50:level_in=1:level_out=1:level=0:latency=1:asc=1:asc_level=0.8");
}

TEST(LimiterPlanTest, LimitStaysWithinTheRangeAlimiterAccepts) {
  struct Case {
    double ceiling;
    double limit;
  };
  // The bounds are 0.0625 and 1: -30 dB would be 0.0316 and is raised to 0.0625, and NaN also ends
  // at the lower bound.
  const Case cases[] = {{-1.9, 0.803526}, {0, 1}, {0.5, 1}, {-24, 0.063096}, {-30, 0.0625}, {std::nan(""), 0.0625}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ceiling);
    EXPECT_NEAR(alimiterLimit(c.ceiling), c.limit, 5e-7);
  }
  // Disabled wins over a non-zero pre-gain, and a pre-gain of 0 adds no volume stage.
  EXPECT_EQ(buildPreLimiterPrefix(false, 3, -10), "");
  EXPECT_EQ(buildPreLimiterPrefix(true, 0, -6), std::string("alimiter=limit=0.501187") + kTransparentTail);
}

}  // namespace
}  // namespace murmel::processor

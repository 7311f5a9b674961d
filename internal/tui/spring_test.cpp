#include "tui/spring.h"

#include <gtest/gtest.h>

#include <cmath>

namespace murmel::tui {
namespace {

TEST(SpringTest, SixtyFramesPerSecondStep) {
  EXPECT_EQ(FPS(60), 0.016666666);
  EXPECT_EQ(FPS(1), 1.0);
}

// Position and velocity after time t of an oscillator x'' + 2 z w x' + w^2 x
// = 0 that started at x0 with velocity v0, written out independently of the
// spring's coefficient form.
std::pair<double, double> oscillator(double w, double z, double x0, double v0, double t) {
  if (z < 1) {
    const double a = w * std::sqrt(1 - z * z);
    const double k = (v0 + z * w * x0) / a;
    const double e = std::exp(-z * w * t);
    const double x = e * (x0 * std::cos(a * t) + k * std::sin(a * t));
    const double v = -z * w * x + e * (-x0 * a * std::sin(a * t) + k * a * std::cos(a * t));
    return {x, v};
  }
  if (z == 1) {
    const double e = std::exp(-w * t);
    const double b = v0 + w * x0;
    return {(x0 + b * t) * e, b * e - w * (x0 + b * t) * e};
  }
  const double r = w * std::sqrt(z * z - 1);
  const double z1 = -z * w - r;
  const double z2 = -z * w + r;
  const double c1 = (v0 - z2 * x0) / (z1 - z2);
  const double c2 = x0 - c1;
  return {c1 * std::exp(z1 * t) + c2 * std::exp(z2 * t), c1 * z1 * std::exp(z1 * t) + c2 * z2 * std::exp(z2 * t)};
}

TEST(SpringTest, StepsFollowTheDampedOscillator) {
  const double dt = FPS(60);
  const struct {
    double w, z, from, vel, target;
  } cases[] = {
      {6.0, 0.7, -70, 0, -20},  // the level meter: under-damped
      {10.0, 1.0, 0, 0, 1},     // the progress bar: critical
      {8.0, 1.0, -70, 0, -3},   // the peak marker: critical
      {5.0, 2.5, 1, 4, -2},     // over-damped
  };
  for (const auto& c : cases) {
    const Spring spring(dt, c.w, c.z);
    double pos = c.from;
    double vel = c.vel;
    for (int n = 1; n <= 120; ++n) {
      std::tie(pos, vel) = spring.Update(pos, vel, c.target);
      const auto [x, v] = oscillator(c.w, c.z, c.from - c.target, c.vel, n * dt);
      ASSERT_NEAR(pos, c.target + x, 1e-9) << "w " << c.w << " z " << c.z << " step " << n;
      ASSERT_NEAR(vel, v, 1e-9) << "w " << c.w << " z " << c.z << " step " << n;
    }
  }
}

TEST(SpringTest, FirstStepsOfTheViewSprings) {
  // The same inputs give the same bits every time: a view test can compare
  // animated values exactly.
  const Spring level(FPS(60), 6.0, 0.7);
  const auto [p1, v1] = level.Update(-70, 0, -20);
  EXPECT_EQ(p1, level.Update(-70, 0, -20).first);
  EXPECT_DOUBLE_EQ(p1, -69.7614665227012);
  EXPECT_DOUBLE_EQ(v1, 27.94804357915935);

  const Spring progress(FPS(60), 10.0, 1.0);
  const auto [q1, u1] = progress.Update(0, 0, 1);
  EXPECT_DOUBLE_EQ(q1, 1 - (1 + 10 * 0.016666666) * std::exp(-10 * 0.016666666));
  EXPECT_DOUBLE_EQ(u1, 100 * 0.016666666 * std::exp(-10 * 0.016666666));
}

TEST(SpringTest, SettlesOnTheTargetWithoutOvershootWhenCritical) {
  const Spring spring(FPS(60), 10.0, 1.0);
  double pos = 0;
  double vel = 0;
  for (int i = 0; i < 600; ++i) {
    std::tie(pos, vel) = spring.Update(pos, vel, 1);
    ASSERT_LE(pos, 1.0);
  }
  EXPECT_NEAR(pos, 1.0, 1e-12);
  EXPECT_NEAR(vel, 0.0, 1e-12);
}

TEST(SpringTest, WithoutFrequencyNothingMoves) {
  for (const Spring& spring : {Spring(), Spring(FPS(60), 0, 1)}) {
    const auto [pos, vel] = spring.Update(3, 2, 10);
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(vel, 2);
  }
}

}  // namespace
}  // namespace murmel::tui

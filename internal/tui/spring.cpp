#include "tui/spring.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace murmel::tui {
namespace {

// Ratios this close to 1 take the critically damped solution, whose
// neighbours divide by a vanishing root difference.
constexpr double kCriticalBand = 1e-4;
constexpr double kStillFrequency = 1e-4;

}  // namespace

double FPS(int framesPerSecond) {
  using std::chrono::nanoseconds;
  const nanoseconds step = nanoseconds(std::chrono::seconds(1)) / framesPerSecond;
  return std::chrono::duration<double>(step).count();
}

Spring::Spring(double deltaTime, double angularFrequency, double dampingRatio) {
  const double w = std::max(angularFrequency, 0.0);
  const double zeta = std::max(dampingRatio, 0.0);
  const double t = deltaTime;
  if (w < kStillFrequency) {
    return;  // no pull: position and velocity stay
  }
  if (zeta > 1 + kCriticalBand) {
    // x(t) = c1 e^(z1 t) + c2 e^(z2 t) with the two real roots.
    const double root = w * std::sqrt(zeta * zeta - 1);
    const double z1 = -w * zeta - root;
    const double z2 = -w * zeta + root;
    const double e1 = std::exp(z1 * t);
    const double e2 = std::exp(z2 * t);
    const double inv = 1 / (z2 - z1);
    posPos_ = (z2 * e1 - z1 * e2) * inv;
    posVel_ = (e2 - e1) * inv;
    velPos_ = z1 * z2 * (e1 - e2) * inv;
    velVel_ = (z2 * e2 - z1 * e1) * inv;
  } else if (zeta < 1 - kCriticalBand) {
    // x(t) = e^(-zeta w t) (x0 cos(a t) + (v0 + zeta w x0) / a sin(a t)).
    const double a = w * std::sqrt(1 - zeta * zeta);
    const double e = std::exp(-zeta * w * t);
    const double c = std::cos(a * t);
    const double s = std::sin(a * t);
    posPos_ = e * (c + zeta * w / a * s);
    posVel_ = e * s / a;
    velPos_ = -e * w * w / a * s;
    velVel_ = e * (c - zeta * w / a * s);
  } else {
    // x(t) = (x0 + (v0 + w x0) t) e^(-w t).
    const double e = std::exp(-w * t);
    posPos_ = (1 + w * t) * e;
    posVel_ = t * e;
    velPos_ = -w * w * t * e;
    velVel_ = (1 - w * t) * e;
  }
}

std::pair<double, double> Spring::Update(double position, double velocity, double target) const {
  const double x = position - target;
  return {target + posPos_ * x + posVel_ * velocity, velPos_ * x + velVel_ * velocity};
}

}  // namespace murmel::tui

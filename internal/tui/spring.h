// A damped spring for animating a value toward a target, stepped by a fixed
// time step with the closed-form solution of the damped harmonic oscillator.
#pragma once

#include <utility>

namespace murmel::tui {

// The time step of one frame at the given rate, cut to whole nanoseconds, in
// seconds: FPS(60) is 0.016666666.
double FPS(int framesPerSecond);

class Spring {
 public:
  // A spring that leaves position and velocity as they are.
  Spring() = default;

  // Angular frequency in radians per second and damping ratio (1 critical,
  // below 1 overshooting, above 1 creeping); negative values count as 0. The
  // coefficients of one step are computed here once.
  Spring(double deltaTime, double angularFrequency, double dampingRatio);

  // One step toward the target: the new position and velocity.
  std::pair<double, double> Update(double position, double velocity, double target) const;

 private:
  double posPos_ = 1, posVel_ = 0, velPos_ = 0, velVel_ = 1;
};

}  // namespace murmel::tui

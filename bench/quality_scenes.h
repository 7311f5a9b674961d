// The scenes of the quality benchmark: voice recordings made as podcasters
// make them, with their ground truth. Clean phrases (espeak-ng voices, or the
// voice clips Debian's alsa-utils ships) are placed at known times with
// natural pauses, given known levels and mixed with known noise at a known
// signal-to-noise ratio. Everything but the clean phrase clips is
// synthesised here from fixed seeds, so a scene is the same on every run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quality_audio.h"

namespace murmel::bench {

// The rate every processed file is published at, and so the rate the outputs
// are compared at.
inline constexpr int kOutputRate = 44100;

struct Voice {
  std::string name;  // an espeak-ng voice, e.g. "en-gb+f3"
  int speed = 160;   // words per minute
  int pitch = 50;    // 0 to 99
};

enum class NoiseKind { Pink, Brown, Fan, Hum50, Hum60 };

// One layer of the noise bed, at a level relative to the other layers.
struct NoiseLayer {
  NoiseKind kind = NoiseKind::Pink;
  double levelDb = 0;
};

struct SceneRecipe {
  std::string name;
  int rate = 44100;
  int channels = 1;
  int bits = 16;
  double seconds = 45;          // the length aimed at
  std::vector<Voice> voices{};  // one per phrase in turn; empty: the alsa-utils voice clips
  double peakDbfs = -6;         // the clean speech's sample peak
  std::vector<NoiseLayer> noise{};
  double snrDb = 30;            // speech RMS over the phrases against the noise bed's RMS
  double levelStepDb = 0;       // the speaker moves: blocks of phrases at 0, +step, 0, -step dB
  bool voiceActivated = false;  // digital silence between phrases (the recorder stops)
  double minPause = 0.2;        // seconds between phrases
  double maxPause = 2.0;
  uint64_t seed = 1;
};

// A phrase's place in the scene, in seconds from the start.
struct Phrase {
  double start = 0;
  double end = 0;
  double gainDb = 0;  // its level against the scene's base level
};

struct Scene {
  SceneRecipe recipe;
  std::vector<Phrase> phrases;
  double duration = 0;  // seconds
  Audio input;          // exactly the samples of the WAV file written
  // The clean speech on the scale of the input's mean of channels, at the
  // scene's rate and at the output rate.
  std::vector<double> clean;
  std::vector<double> cleanAtOutputRate;
  std::vector<double> noiseMono;  // the noise bed's mean of channels, on the input's scale
  double snrMeasuredDb = 0;       // speech over noise in the mean of channels
};

// Every scene, in the order the tables show them.
const std::vector<SceneRecipe>& AllScenes();

// A one-line description of a scene's recording conditions.
std::string Describe(const SceneRecipe& recipe);

// Makes the scene's phrase clips in workDir (espeak-ng, then sox to resample
// them), synthesises the scene and writes it to wavPath. alsaDir is where the
// alsa-utils clips are. Absent on failure with the reason in *err.
std::optional<Scene> BuildScene(const SceneRecipe& recipe, const std::string& workDir, const std::string& alsaDir,
                                const std::string& wavPath, std::string* err);

}  // namespace murmel::bench

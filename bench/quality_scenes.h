// The scenes of the quality benchmark: voice recordings made as podcasters
// make them, with their ground truth. Clean phrases (espeak-ng voices, or
// recorded human speech that Debian packages ship: alsa-utils' voice clips,
// a game's voice-acted dialogue lines, a telephone system's prompts) are
// placed at known times with natural pauses, given known levels and mixed
// with known noise at a known signal-to-noise ratio, then written as the
// recorder or an encoder would leave them. Everything but the clean phrase
// clips is synthesised here from fixed seeds, so a scene is the same on
// every run.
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

// Where a scene's phrases come from.
enum class SpeechSource {
  Espeak,     // espeak-ng voices (SceneRecipe::voices)
  AlsaClips,  // alsa-utils' voice clips, three to a phrase
  Dialogue,   // voice-acted dialogue lines, two speakers taking turns
  Prompts,    // a telephone system's recorded prompts, two to a phrase
};

// The directories of the recorded speech, and the Debian package of each.
struct SpeechSources {
  std::string alsaDir = "/usr/share/sounds/alsa";                         // alsa-utils
  std::string dialogueDir = "/usr/share/games/fillets-ng/sound";          // fillets-ng-data-nl
  std::string promptsDir = "/usr/share/asterisk/sounds/en_US_f_Allison";  // asterisk-core-sounds-en-wav
};

enum class NoiseKind { Pink, Brown, Fan, Hum50, Hum60, White };

// One layer of the noise bed, at a level relative to the other layers.
struct NoiseLayer {
  NoiseKind kind = NoiseKind::Pink;
  double levelDb = 0;
};

struct SceneRecipe {
  std::string name;
  SpeechSource source = SpeechSource::Espeak;
  int rate = 44100;
  int channels = 1;
  int bits = 16;
  double seconds = 45;          // the length aimed at
  std::vector<Voice> voices{};  // espeak-ng: one per phrase in turn
  double peakDbfs = -6;         // the clean speech's sample peak; above 0 the recording clips flat
  std::vector<NoiseLayer> noise{};
  double snrDb = 30;            // speech RMS over the phrases against the noise bed's RMS
  double levelStepDb = 0;       // the speaker moves: blocks of phrases at 0, +step, 0, -step dB
  bool voiceActivated = false;  // digital silence between phrases (the recorder stops)
  double minPause = 0.2;        // seconds between phrases
  double maxPause = 2.0;
  bool phoneBand = false;  // the phrases through a 300-3400 Hz telephone band
  bool interview = false;  // two speakers taking turns, each nearer one channel of the pair
  std::string encode{};    // "mp3" or "opus": the program is given that encode of the scene
  int encodeKbps = 0;
  uint64_t seed = 1;
};

// SNR at or above which a scene counts as a clean recording, and at or above
// which its speech is held to the cut target.
inline constexpr double kCleanSnrDb = 40;
inline constexpr double kCutTargetSnrDb = 15;

// A phrase's place in the scene, in seconds from the start.
struct Phrase {
  double start = 0;
  double end = 0;
  double gainDb = 0;  // its level against the scene's base level
};

struct Scene {
  SceneRecipe recipe;
  std::vector<Phrase> phrases;
  double duration = 0;    // seconds
  Audio input;            // exactly the samples of the file the program is given (decoded, for an encode)
  std::string inputPath;  // that file: the WAV written or its encode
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

// Makes the scene's phrase clips in workDir (espeak-ng or the recorded
// clips, then sox to resample them), synthesises the scene and writes it to
// wavPath, and for an encode the encoded file beside it (with the ffmpeg
// program given). Absent on failure with the reason in *err; a missing
// recording names the Debian package that ships it.
std::optional<Scene> BuildScene(const SceneRecipe& recipe, const std::string& workDir, const SpeechSources& sources,
                                const std::string& ffmpegProgram, const std::string& wavPath, std::string* err);

}  // namespace murmel::bench

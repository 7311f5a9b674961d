/*
 * Builds repeatable speech recordings with known ground truth. A recipe from the fixed table gives
 * seed, level, noise and format. BuildScene gets one clip per phrase, lays the clips on a timeline
 * and mixes them several times with different gains: for the peak, for the clean reference and for
 * each channel. Noise is scaled to the speech level inside the phrases, and the sum is quantised,
 * written and, if asked, encoded and read back. Random values come from generators seeded by the
 * recipe, so the order of draws is part of the result.
 */
#include "quality_scenes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <numbers>

#include <fmt/format.h>

namespace murmel::bench {

namespace {

// What the speakers say: podcast talk, one sentence per phrase.
constexpr std::array<const char*, 30> kSentences = {
    "Welcome back to the show. Today we are talking about recording at home.",
    "So the first thing I always tell people is to find a quiet room.",
    "Soft furnishings help a lot, like curtains, a sofa, or a big rug.",
    "You do not need an expensive microphone to get a good result.",
    "What matters more is how far you sit from it, and how steady you are.",
    "Let me tell you about the time our fridge ruined a whole episode.",
    "We had recorded for an hour before anyone noticed the hum.",
    "After that, we started checking the levels before every session.",
    "Aim for peaks around minus twelve, and leave yourself some headroom.",
    "If you speak up for a moment, the recording should still be clean.",
    "Our guest today has been making radio documentaries for twenty years.",
    "She says the secret is listening back with good headphones.",
    "Honestly, most problems are easier to fix before you press record.",
    "Turn off the air conditioning, close the window, and silence your phone.",
    "Then take a breath, relax your shoulders, and just talk to one person.",
    "People can hear a smile, so it really does change the sound of your voice.",
    "When you make a mistake, pause, and say the whole sentence again.",
    "That makes editing much faster, because the cut points are obvious.",
    "Some of our listeners asked about noise reduction software.",
    "It can help, but too much of it makes voices sound thin and watery.",
    "A little bit of room noise is fine. Listeners expect it.",
    "What they do not like is sudden changes in level or tone.",
    "That is why we normalise every episode to the same loudness.",
    "Next week we will look at interviews over the internet.",
    "Until then, thanks for listening, and see you soon.",
    "Right, where were we? Oh yes, the microphone stands.",
    "A cheap boom arm keeps the microphone still and out of your way.",
    "And please, do not tap the desk while you are talking.",
    "Plosives are the popping sounds you get from words like paper and baby.",
    "A simple foam cover, or turning the microphone slightly, usually fixes them.",
};

// The alsa-utils voice clips (a real voice saying the speaker positions).
constexpr std::array<const char*, 8> kAlsaClips = {
    "Front_Center.wav", "Front_Left.wav", "Front_Right.wav", "Rear_Center.wav",
    "Rear_Left.wav",    "Rear_Right.wav", "Side_Left.wav",   "Side_Right.wav",
};

constexpr double kAlsaWordGap = 0.12;  // seconds between the clips of one phrase
constexpr int kAlsaClipsPerPhrase = 3;

// Built once, on the first call, and handed out by reference for the rest of the program.
// Initialisers have to follow the field order of SceneRecipe, and a field left out takes its
// default there. The seed sets the timeline, the choice of speech and the noise, so changing it
// makes a different recording.
const std::vector<SceneRecipe>& buildSceneTable() {
  using enum NoiseKind;
  using enum SpeechSource;
  static const std::vector<SceneRecipe> scenes = [] {
    std::vector<SceneRecipe> s;
    auto add = [&s](SceneRecipe recipe) { s.push_back(std::move(recipe)); };
    add({.name = "pink-44k-mono",
         .seconds = 60,
         .voices = {{"en-us", 160, 50}},
         .peakDbfs = -6,
         .noise = {{Pink, 0}},
         .snrDb = 30,
         .seed = 101});
    // Layer levels only set the balance inside the noise: pink lies 12 dB under brown here, and
    // the mix as a whole is then scaled to 25 dB SNR.
    add({.name = "brown-48k-mono24",
         .rate = 48000,
         .bits = 24,
         .seconds = 50,
         .voices = {{"en-gb+f3", 150, 60}},
         .peakDbfs = -10,
         .noise = {{Brown, 0}, {Pink, -12}},
         .snrDb = 25,
         .seed = 102});
    add({.name = "fan-48k-stereo",
         .rate = 48000,
         .channels = 2,
         .seconds = 50,
         .voices = {{"en-us+m3", 170, 40}},
         .peakDbfs = -8,
         .noise = {{Fan, 0}},
         .snrDb = 20,
         .seed = 103});
    add({.name = "hum50-44k-mono",
         .seconds = 45,
         .voices = {{"en-gb-scotland", 155, 45}},
         .peakDbfs = -12,
         .noise = {{Hum50, 0}, {Pink, -10}},
         .snrDb = 35,
         .seed = 104});
    add({.name = "hum60-48k-stereo24",
         .rate = 48000,
         .channels = 2,
         .bits = 24,
         .seconds = 45,
         .voices = {{"en-us+f2", 165, 65}},
         .peakDbfs = -9,
         .noise = {{Hum60, 0}, {Brown, -6}},
         .snrDb = 30,
         .seed = 105});
    add({.name = "pink-snr12",
         .seconds = 60,
         .voices = {{"en-us", 160, 50}},
         .peakDbfs = -6,
         .noise = {{Pink, 0}},
         .snrDb = 12,
         .seed = 106});
    add({.name = "fan-snr10",
         .rate = 48000,
         .seconds = 45,
         .voices = {{"en-gb+m3", 140, 35}},
         .peakDbfs = -5,
         .noise = {{Fan, 0}},
         .snrDb = 10,
         .seed = 107});
    add({.name = "clean-snr45-hot",
         .rate = 48000,
         .bits = 24,
         .seconds = 40,
         .voices = {{"en-us+f3", 175, 70}},
         .peakDbfs = -3,
         .noise = {{Pink, 0}},
         .snrDb = 45,
         .seed = 108});
    add({.name = "hot-stereo-44k",
         .channels = 2,
         .seconds = 40,
         .voices = {{"en-gb", 150, 50}},
         .peakDbfs = -3,
         .noise = {{Pink, 0}, {Hum50, -10}},
         .snrDb = 35,
         .seed = 109});
    // A peak of -45 dBFS is 0.0056 of full scale: about 184 steps of a 16-bit file, but some
    // 47,000 of a 24-bit one.
    add({.name = "quiet-24bit-45dbfs",
         .rate = 48000,
         .bits = 24,
         .seconds = 60,
         .voices = {{"en-us", 155, 50}},
         .peakDbfs = -45,
         .noise = {{Pink, 0}},
         .snrDb = 30,
         .seed = 110});
    add({.name = "low-16bit-30dbfs",
         .seconds = 45,
         .voices = {{"en-gb-x-rp", 150, 45}},
         .peakDbfs = -30,
         .noise = {{Brown, 0}, {Pink, -6}},
         .snrDb = 25,
         .seed = 111});
    add({.name = "quiet-stereo24-38dbfs",
         .channels = 2,
         .bits = 24,
         .seconds = 45,
         .voices = {{"en-us+m3", 150, 45}},
         .peakDbfs = -38,
         .noise = {{Hum50, 0}, {Pink, -4}},
         .snrDb = 28,
         .seed = 112});
    // The two voices alternate by phrase while the level moves in groups of three phrases, so a
    // change of voice does not always bring a change of level.
    add({.name = "level-steps-6db",
         .rate = 48000,
         .seconds = 60,
         .voices = {{"en-us", 160, 50}, {"en-gb+f3", 150, 60}},
         .peakDbfs = -6,
         .noise = {{Pink, 0}},
         .snrDb = 30,
         .levelStepDb = 6,
         .seed = 113});
    add({.name = "voice-activated",
         .seconds = 50,
         .voices = {{"en-us+m3", 160, 45}},
         .peakDbfs = -8,
         .noise = {{Pink, 0}},
         .snrDb = 35,
         .voiceActivated = true,
         .minPause = 1.0,
         .maxPause = 2.0,
         .seed = 114});
    // Recipes that play recorded clips give no voices. Only the Espeak branches read that list,
    // and BuildScene needs at least one entry in it there.
    add({.name = "alsa-voice-48k",
         .source = AlsaClips,
         .rate = 48000,
         .seconds = 45,
         .peakDbfs = -10,
         .noise = {{Pink, 0}},
         .snrDb = 30,
         .seed = 115});
    add({.name = "alsa-voice-hum-stereo",
         .source = AlsaClips,
         .channels = 2,
         .seconds = 40,
         .peakDbfs = -14,
         .noise = {{Hum60, 0}, {Brown, -3}},
         .snrDb = 25,
         .seed = 116});
    add({.name = "fast-talker",
         .bits = 24,
         .seconds = 45,
         .voices = {{"en-us+f4", 195, 75}},
         .peakDbfs = -7,
         .noise = {{Pink, 0}, {Hum60, -8}},
         .snrDb = 20,
         .minPause = 0.2,
         .maxPause = 0.8,
         .seed = 117});
    add({.name = "slow-deep-voice",
         .rate = 48000,
         .seconds = 55,
         .voices = {{"en-gb+m5", 125, 25}},
         .peakDbfs = -12,
         .noise = {{Brown, 0}},
         .snrDb = 22,
         .minPause = 0.8,
         .maxPause = 2.0,
         .seed = 118});

    // Recorded human speech: voice-acted dialogue (two speakers, 22 kHz
    // lines, band-limited to 11 kHz, some already clipped at the source),
    // a telephone system's prompts (8 kHz) and alsa-utils' clips.
    add({.name = "dialogue-clean",
         .source = Dialogue,
         .seconds = 50,
         .peakDbfs = -3,
         .noise = {{White, 0}},
         .snrDb = 60,
         .minPause = 0.3,
         .seed = 201});
    add({.name = "prompts-studio-48k24",
         .source = Prompts,
         .rate = 48000,
         .bits = 24,
         .seconds = 45,
         .peakDbfs = -6,
         .noise = {{White, 0}},
         .snrDb = 70,
         .minPause = 0.4,
         .seed = 202});
    add({.name = "alsa-studio-clean",
         .source = AlsaClips,
         .rate = 48000,
         .seconds = 40,
         .peakDbfs = -4,
         .noise = {{White, 0}},
         .snrDb = 65,
         .seed = 203});
    add({.name = "phone-band-8k",
         .source = Prompts,
         .rate = 8000,
         .seconds = 45,
         .peakDbfs = -6,
         .noise = {{Pink, 0}},
         .snrDb = 35,
         .minPause = 0.4,
         .phoneBand = true,
         .seed = 204});
    add({.name = "dialogue-hum50",
         .source = Dialogue,
         .rate = 48000,
         .seconds = 50,
         .peakDbfs = -8,
         .noise = {{Hum50, 0}, {Pink, -12}},
         .snrDb = 30,
         .seed = 205});
    add({.name = "dialogue-fan-snr20",
         .source = Dialogue,
         .seconds = 50,
         .peakDbfs = -6,
         .noise = {{Fan, 0}},
         .snrDb = 20,
         .seed = 206});
    add({.name = "dialogue-pink-snr18",
         .source = Dialogue,
         .rate = 48000,
         .bits = 24,
         .seconds = 50,
         .peakDbfs = -9,
         .noise = {{Pink, 0}},
         .snrDb = 18,
         .seed = 207});
    add({.name = "dialogue-mp3-noisy",
         .source = Dialogue,
         .seconds = 50,
         .peakDbfs = -4,
         .noise = {{Pink, 0}, {Fan, -6}},
         .snrDb = 22,
         .encode = "mp3",
         .encodeKbps = 96,
         .seed = 208});
    // The rate has to be 48000: Opus normally decodes at 48 kHz, and BuildScene refuses an encoded
    // file that comes back at another rate than the recipe's.
    add({.name = "dialogue-opus-noisy",
         .source = Dialogue,
         .rate = 48000,
         .seconds = 50,
         .peakDbfs = -5,
         .noise = {{Brown, 0}, {Pink, -6}},
         .snrDb = 22,
         .encode = "opus",
         .encodeKbps = 48,
         .seed = 209});
    // A peak of +5 dBFS is 1.78 times full scale, so the loudest speech goes past what the format
    // can hold.
    add({.name = "dialogue-clipped-hot",
         .source = Dialogue,
         .seconds = 50,
         .peakDbfs = 5,
         .noise = {{Pink, 0}},
         .snrDb = 35,
         .seed = 210});
    add({.name = "dialogue-fast",
         .source = Dialogue,
         .bits = 24,
         .seconds = 50,
         .peakDbfs = -6,
         .noise = {{Pink, 0}, {Hum60, -8}},
         .snrDb = 24,
         .minPause = 0.1,
         .maxPause = 0.5,
         .seed = 211});
    // Interview mode ties the turns to the channels: even phrases belong to the first speaker and
    // favour channel 0, odd ones to the second and channel 1.
    add({.name = "interview-stereo",
         .source = Dialogue,
         .rate = 48000,
         .channels = 2,
         .seconds = 55,
         .peakDbfs = -7,
         .noise = {{Brown, 0}, {Pink, -8}},
         .snrDb = 28,
         .minPause = 0.3,
         .maxPause = 1.5,
         .interview = true,
         .seed = 212});
    // A scene this long may use up a speaker's lines; ClipSupply::Take then starts that list
    // again.
    add({.name = "dialogue-20min",
         .source = Dialogue,
         .seconds = 1200,
         .peakDbfs = -5,
         .noise = {{Pink, 0}},
         .snrDb = 30,
         .maxPause = 2.5,
         .seed = 213});
    return s;
  }();
  return scenes;
}

const char* noiseName(NoiseKind kind) {
  switch (kind) {
    case NoiseKind::Pink:
      return "pink";
    case NoiseKind::Brown:
      return "brown";
    case NoiseKind::Fan:
      return "fan";
    case NoiseKind::Hum50:
      return "50 Hz hum";
    case NoiseKind::Hum60:
      return "60 Hz hum";
    case NoiseKind::White:
      return "white";
  }
  return "?";
}

double rms(const std::vector<double>& x) {
  double sum = 0;
  for (double v : x) {
    sum += v * v;
  }
  return x.empty() ? 0 : std::sqrt(sum / static_cast<double>(x.size()));
}

// Removes the mean before scaling, since an offset would count towards the RMS: 1 and 3 become -1
// and 1. A constant input ends as zeros and is not divided, and an empty one passes through.
void normaliseRms(std::vector<double>& x) {
  double mean = 0;
  for (double v : x) {
    mean += v;
  }
  mean /= std::max<double>(1, static_cast<double>(x.size()));
  for (double& v : x) {
    v -= mean;
  }
  const double r = rms(x);
  if (r > 0) {
    for (double& v : x) {
      v /= r;
    }
  }
}

// Pink noise by Paul Kellet's filter bank over white noise.
std::vector<double> pinkNoise(size_t n, Random& rng) {
  std::vector<double> out(n);
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  for (double& o : out) {
    const double w = rng.Gaussian();
    b0 = 0.99886 * b0 + w * 0.0555179;
    b1 = 0.99332 * b1 + w * 0.0750759;
    b2 = 0.96900 * b2 + w * 0.1538520;
    b3 = 0.86650 * b3 + w * 0.3104856;
    b4 = 0.55000 * b4 + w * 0.5329522;
    b5 = -0.7616 * b5 - w * 0.0168980;
    // b6 is updated after the output is formed, so it adds the white value of the previous sample;
    // moving its line up would change the filter.
    o = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
    b6 = w * 0.115926;
  }
  normaliseRms(out);
  return out;
}

// Feedback factor of a one-pole low-pass: 20 Hz at 48 kHz gives exp(-0.00262), about 0.9974. The
// closer to 1, the slower the filter follows its input.
double onePoleCoefficient(double cornerHz, int rate) { return std::exp(-2 * std::numbers::pi * cornerHz / rate); }

// Brown (red) noise: white noise through a leaky integrator with its corner
// at 20 Hz, so it has no DC drift.
std::vector<double> brownNoise(size_t n, int rate, Random& rng) {
  std::vector<double> out(n);
  const double a = onePoleCoefficient(20, rate);
  double y = 0;
  for (double& o : out) {
    // The (1 - a) factor gives the filter unit gain at 0 Hz. The output level is settled by
    // normaliseRms afterwards.
    y = a * y + (1 - a) * rng.Gaussian();
    o = y;
  }
  normaliseRms(out);
  return out;
}

// A desk or ceiling fan: broadband air noise falling above about 1.2 kHz,
// slowly breathing, with the blade-pass tone at 87 Hz and its harmonics.
std::vector<double> fanNoise(size_t n, int rate, Random& rng) {
  std::vector<double> air(n);
  const double a = onePoleCoefficient(1200, rate);
  double y1 = 0, y2 = 0;
  for (double& v : air) {
    // Two equal poles in a row make the noise fall by about 12 dB per octave above the corner,
    // where one would give 6.
    y1 = a * y1 + (1 - a) * rng.Gaussian();
    y2 = a * y2 + (1 - a) * y1;
    v = y2;
  }
  normaliseRms(air);
  // The generator serves the air noise first, then the hiss, then the phases. Reordering these
  // changes the noise a seed gives.
  std::vector<double> hiss = pinkNoise(n, rng);
  constexpr double blade = 87;
  constexpr std::array<double, 4> harmonics = {1, 0.5, 0.3, 0.2};
  std::array<double, 4> phase{};
  for (double& p : phase) {
    p = rng.Uniform(0, 2 * std::numbers::pi);
  }
  const double toneLevel = std::pow(10.0, -8.0 / 20);
  std::vector<double> out(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    double tone = 0;
    for (size_t k = 0; k < harmonics.size(); ++k) {
      tone += harmonics[k] * std::sin(2 * std::numbers::pi * blade * static_cast<double>(k + 1) * t + phase[k]);
    }
    const double breathe = 1 + 0.15 * std::sin(2 * std::numbers::pi * 0.6 * t);
    // Only the air noise and hiss are modulated, by 15% about every 1.7 seconds; the blade tone
    // keeps a steady level, its fundamental at an amplitude of 0.398 against air noise of unit
    // RMS.
    out[i] = breathe * (air[i] + 0.3 * hiss[i]) + toneLevel * tone;
  }
  normaliseRms(out);
  return out;
}

// Mains hum: the fundamental and nine harmonics, the odd ones stronger, as a
// ground loop gives it.
std::vector<double> humNoise(size_t n, int rate, double mains, Random& rng) {
  constexpr std::array<double, 10> harmonics = {1, 0.35, 0.55, 0.2, 0.3, 0.1, 0.15, 0.05, 0.08, 0.04};
  // Random start phases change the shape of the wave but not the strength of its harmonics. They
  // come from the caller's generator, so two channels given the same seed get the same hum.
  std::array<double, 10> phase{};
  for (double& p : phase) {
    p = rng.Uniform(0, 2 * std::numbers::pi);
  }
  std::vector<double> out(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    double v = 0;
    for (size_t k = 0; k < harmonics.size(); ++k) {
      v += harmonics[k] * std::sin(2 * std::numbers::pi * mains * static_cast<double>(k + 1) * t + phase[k]);
    }
    out[i] = v;
  }
  normaliseRms(out);
  return out;
}

// The noise bed of one channel at unit RMS. Hum is the same in every channel
// (it comes in on the cable); the acoustic noises are independent.
std::vector<double> noiseBed(const SceneRecipe& recipe, size_t n, int channel) {
  std::vector<double> bed(n, 0.0);
  for (size_t layer = 0; layer < recipe.noise.size(); ++layer) {
    const NoiseLayer& l = recipe.noise[layer];
    const bool shared = l.kind == NoiseKind::Hum50 || l.kind == NoiseKind::Hum60;
    // Each layer gets its own random stream. Hum adds nothing for the channel, so the channels
    // repeat it; other kinds add channel + 1, which keeps channel 0 apart from the shared case. A
    // pink second layer adds 101 + 7919 = 8020 to the seed term in channel 0 and 101 + 15838 =
    // 15939 in channel 1.
    Random rng(recipe.seed * 1000003 + layer * 101 + (shared ? 0 : static_cast<uint64_t>(channel) + 1) * 7919);
    std::vector<double> x;
    switch (l.kind) {
      case NoiseKind::Pink:
        x = pinkNoise(n, rng);
        break;
      case NoiseKind::Brown:
        x = brownNoise(n, recipe.rate, rng);
        break;
      case NoiseKind::Fan:
        x = fanNoise(n, recipe.rate, rng);
        break;
      case NoiseKind::Hum50:
        x = humNoise(n, recipe.rate, 50, rng);
        break;
      case NoiseKind::Hum60:
        x = humNoise(n, recipe.rate, 60, rng);
        break;
      case NoiseKind::White:
        x.resize(n);
        for (double& v : x) {
          v = rng.Gaussian();
        }
        normaliseRms(x);
        break;
    }
    const double g = std::pow(10.0, l.levelDb / 20);
    for (size_t i = 0; i < n; ++i) {
      bed[i] += g * x[i];
    }
  }
  // Several layers add up to another level than one, so the sum is brought back to unit RMS.
  // BuildScene multiplies the bed by the wanted noise RMS and relies on this.
  normaliseRms(bed);
  return bed;
}

// One phrase's clean audio at each rate the scene needs; the same span of
// time at every rate.
struct PhraseClip {
  // Length of the trimmed span, worked out at the source's rate. The arrays below are rounded to
  // whole samples, so the timeline is built from this value and not from their sizes.
  double seconds = 0;
  std::map<int, std::vector<double>> at;  // by rate
};

// Half-open range. The default is empty, and activeSpan returns it for audio shorter than one
// block.
struct SampleSpan {
  size_t begin = 0;
  size_t end = 0;
};

// The span from the first to the last 5 ms block within 40 dB of the loudest
// block: the clip without its leading and trailing silence.
SampleSpan activeSpan(const std::vector<double>& x, int rate) {
  // Integer division: 44100 / 200 gives 220 samples. The lower bound of 1 keeps the loop moving at
  // rates under 200. A partial block at the end is not measured and so falls outside the span.
  const size_t block = std::max<size_t>(1, static_cast<size_t>(rate / 200));
  std::vector<double> energy;
  for (size_t i = 0; i + block <= x.size(); i += block) {
    double e = 0;
    for (size_t j = i; j < i + block; ++j) {
      e += x[j] * x[j];
    }
    energy.push_back(e);
  }
  if (energy.empty()) {
    return {};
  }
  // Energies are compared, so 40 dB is a factor of 10,000, and equal block lengths make averaging
  // unnecessary. All-zero audio gives a limit of 0, which no block is below, so its whole blocks
  // are all kept.
  const double limit = *std::max_element(energy.begin(), energy.end()) * 1e-4;
  size_t first = 0;
  while (first < energy.size() && energy[first] < limit) {
    ++first;
  }
  size_t last = energy.size() - 1;
  while (last > first && energy[last] < limit) {
    --last;
  }
  return {first * block, (last + 1) * block};
}

// Both ends are pulled into the vector, so a range reaching past a resampled file that came out
// slightly short gives a shorter clip, not a read beyond the end.
std::vector<double> slice(const std::vector<double>& x, size_t begin, size_t end) {
  begin = std::min(begin, x.size());
  end = std::clamp(end, begin, x.size());
  return {x.begin() + static_cast<std::ptrdiff_t>(begin), x.begin() + static_cast<std::ptrdiff_t>(end)};
}

// Marks the one error a dialogue scene can pass over. clipFromFile puts it at the front of the
// message and BuildScene tests for it there, so adding text before it would turn a skipped line
// into a failed scene.
constexpr const char* kEmptyClip = "empty clip ";

// A clip cut out of a recording starts and ends on whatever the signal held
// there: a step that is a click. Its ends are faded over 5 ms, as an editor
// cuts.
std::vector<double> faded(std::vector<double> x, int rate) {
  // Half the clip is the longest fade, so the two ramps cannot overlap. A clip of 0 or 1 samples
  // gets n = 0 and comes back unchanged.
  const size_t n = std::min(x.size() / 2, static_cast<size_t>(rate / 200));
  for (size_t i = 0; i < n; ++i) {
    const double g = 0.5 - 0.5 * std::cos(std::numbers::pi * (static_cast<double>(i) + 0.5) / static_cast<double>(n));
    x[i] *= g;
    x[x.size() - 1 - i] *= g;
  }
  return x;
}

// A second-order section (RBJ's cookbook high- and low-pass), run forward.
struct Biquad {
  // Coefficients are stored already divided by a0, and the defaults pass the signal through
  // unchanged.
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;

  static Biquad Make(bool high, double cornerHz, int rate) {
    const double w = 2 * std::numbers::pi * cornerHz / rate;
    const double alpha = std::sin(w) / std::numbers::sqrt2;  // Q = 1/sqrt(2): sin(w) / (2 Q)
    const double c = std::cos(w);
    const double a0 = 1 + alpha;
    Biquad q;
    // High-pass and low-pass share their poles and differ in the numerator: b1 is -2 * b0 for the
    // high-pass, so a constant cancels out, and 2 * b0 for the low-pass.
    q.b1 = (high ? -(1 + c) : (1 - c)) / a0;
    q.b0 = q.b2 = (high ? (1 + c) : (1 - c)) / 2 / a0;
    q.a1 = -2 * c / a0;
    q.a2 = (1 - alpha) / a0;
    return q;
  }

  // Filters in place, from a silent start on each call. The older delay has to move before the
  // newer one is overwritten, or both would hold the same sample.
  void Run(std::vector<double>& x) const {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& v : x) {
      const double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = v;
      y2 = y1;
      y1 = y;
      v = y;
    }
  }
};

// A telephone line's band, 300-3400 Hz, fourth order at each edge.
void phoneBand(std::vector<double>& x, int rate) {
  // Each section is 3 dB down at its corner, so two passes leave 300 and 3400 Hz about 6 dB down.
  // The rate must be above 6800 Hz, so that the upper corner lies under half of it.
  for (int k = 0; k < 2; ++k) {
    Biquad::Make(true, 300, rate).Run(x);
    Biquad::Make(false, 3400, rate).Run(x);
  }
}

// A source recording trimmed to its speech, at each rate, resampled by sox
// where the rate differs from the source's. With band, the source goes
// through the telephone band at its own rate first, so that every rate holds
// the same band.
std::optional<PhraseClip> clipFromFile(const std::string& given, const std::vector<int>& rates, const std::string& stem,
                                       bool band, std::string* err) {
  std::optional<Audio> src = ReadAudio(given, err);
  // The reader calls a file without a decoded sample an error of its own.
  if ((!src && err->find("no audio samples in file") != std::string::npos) || (src && src->Frames() == 0)) {
    *err = kEmptyClip + given;
    return std::nullopt;
  }
  if (!src) {
    return std::nullopt;
  }
  std::string source = given;
  std::vector<double> mono = src->Mono();
  if (band) {
    phoneBand(mono, src->rate);
    Audio banded;
    banded.rate = src->rate;
    banded.channels.push_back(mono);
    // sox reads its input from a file, so the filtered audio is written out and takes the place of
    // the given path in the resampling below.
    source = stem + "-band.wav";
    if (!WriteWav(source, banded, 24, err)) {
      return std::nullopt;
    }
  }
  // Silence is judged after the band filter. The span is then turned into seconds, so that each
  // rate cuts the same stretch of time.
  const SampleSpan span = activeSpan(mono, src->rate);
  const double t0 = static_cast<double>(span.begin) / src->rate;
  const double t1 = static_cast<double>(span.end) / src->rate;
  PhraseClip clip;
  clip.seconds = t1 - t0;
  for (int rate : rates) {
    if (clip.at.contains(rate)) {
      continue;
    }
    if (rate == src->rate) {
      clip.at[rate] = faded(slice(mono, span.begin, span.end), rate);
      continue;
    }
    const std::string resampled = fmt::format("{}-{}.wav", stem, rate);
    // The whole source is resampled and cut afterwards, so the resampler sees the real signal on
    // both sides of the cut. -D turns dither off, and the 32-bit float output keeps the result
    // from being rounded to a coarse integer format.
    const RunOutcome sox = RunCommand({"sox", "-D", "-q", source, "-e", "floating-point", "-b", "32", "-c", "1",
                                       resampled, "rate", "-v", std::to_string(rate)},
                                      stem + ".sox.log", 60);
    if (!sox.err.empty() || sox.status != 0) {
      *err = fmt::format("sox failed on {}: {}{}", source, sox.err, FileHead(stem + ".sox.log"));
      return std::nullopt;
    }
    std::optional<Audio> r = ReadAudio(resampled, err);
    if (!r) {
      return std::nullopt;
    }
    const std::vector<double> m = r->Mono();
    // Start and length are rounded from the times at the new rate. A span starting at sample 1100
    // of a 22050 Hz source starts at 0.04989 s, which is sample 2200 at 44.1 kHz and 2395 at 48
    // kHz.
    const auto b = static_cast<size_t>(std::llround(t0 * rate));
    const auto n = static_cast<size_t>(std::llround(clip.seconds * rate));
    clip.at[rate] = faded(slice(m, b, b + n), rate);
  }
  return clip;
}

// The recorded clips of one kind in a deterministic order for the seed: the
// files sorted by path, then shuffled.
std::vector<std::string> shuffled(std::vector<std::string> files, uint64_t seed) {
  // The order in which a directory lists its files is not fixed, so sorting comes first; without
  // it the same seed could pick different clips on another machine.
  std::sort(files.begin(), files.end());
  Random rng(seed * 7919 + 17);
  for (size_t i = files.size(); i > 1; --i) {
    // Fisher-Yates from the end of the list. The index is held to i - 1 below in case the product
    // comes out as i.
    const auto j = static_cast<size_t>(rng.Uniform() * static_cast<double>(i));
    std::swap(files[i - 1], files[std::min(j, i - 1)]);
  }
  return files;
}

// The dialogue lines of one speaker: the Dutch voice-over of Fish Fillets,
// whose file names give the speaker as the second field ("m" the small fish,
// a woman's voice; "v" the big fish, a man's).
std::vector<std::string> dialogueLines(const std::string& dir, char speaker) {
  // A missing directory puts its error in ec and ends the loop at once, so the result is an empty
  // list, which ClipSupply::Load reports.
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& level : std::filesystem::directory_iterator(dir, ec)) {
    const std::filesystem::path nl = level.path() / "nl";
    if (!std::filesystem::is_directory(nl, ec)) {
      continue;
    }
    for (const auto& f : std::filesystem::directory_iterator(nl, ec)) {
      const std::string name = f.path().filename().string();
      const auto dash = name.find('-');
      // The speaker is the single letter between the first two dashes: in a-v-b.ogg the first dash
      // is at 1, name[2] is 'v' and name[3] is a dash. The size test comes first so that both
      // reads stay inside the name.
      if (f.path().extension() == ".ogg" && dash != std::string::npos && dash + 2 < name.size() &&
          name[dash + 1] == speaker && name[dash + 2] == '-') {
        out.push_back(f.path().string());
      }
    }
  }
  return out;
}

// The telephone prompts: every spoken file of the directory (not its tones).
std::vector<std::string> promptFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = f.path().filename().string();
    // Matched anywhere in the name, so a file with either word inside a longer one is left out as
    // well.
    const bool tone = name.find("tone") != std::string::npos || name.find("beep") != std::string::npos;
    if (f.is_regular_file(ec) && f.path().extension() == ".wav" && !tone) {
      out.push_back(f.path().string());
    }
  }
  return out;
}

std::optional<PhraseClip> espeakClip(const std::string& text, const Voice& voice, const std::vector<int>& rates,
                                     const std::string& stem, std::string* err) {
  const std::string wav = stem + ".wav";
  // -w writes the speech to a WAV file in place of playing it, and -s takes words per minute. The
  // output and any message go to files named after stem.
  const RunOutcome speak = RunCommand({"espeak-ng", "-v", voice.name, "-s", std::to_string(voice.speed), "-p",
                                       std::to_string(voice.pitch), "-w", wav, text},
                                      stem + ".espeak.log", 60);
  if (!speak.err.empty() || speak.status != 0) {
    *err = fmt::format("espeak-ng failed for voice {}: {}{}", voice.name, speak.err, FileHead(stem + ".espeak.log"));
    return std::nullopt;
  }
  // From here synthetic speech takes the same path as a recording: trimmed, resampled and faded.
  return clipFromFile(wav, rates, stem, false, err);
}

// Several clips in a row with short gaps between them, as one phrase.
PhraseClip joinClips(const std::vector<PhraseClip>& parts, double gap, const std::vector<int>& rates) {
  PhraseClip out;
  for (int rate : rates) {
    std::vector<double>& dst = out.at[rate];
    double t = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) {
        t += gap;
      }
      // The start comes from the running time in seconds, not from array sizes, so rounding does
      // not build up and the rates stay in step. With parts of 0.8 and 0.6 s and a gap of 0.12 s,
      // the second begins at 0.92 s, sample 44160 at 48 kHz, and the phrase lasts 1.52 s.
      const auto at = static_cast<size_t>(std::llround(t * rate));
      // The lookup throws if a part was made without this rate, so the parts must have been built
      // from the same list of rates.
      const std::vector<double>& src = parts[i].at.at(rate);
      dst.resize(std::max(dst.size(), at + src.size()), 0.0);
      std::copy(src.begin(), src.end(), dst.begin() + static_cast<std::ptrdiff_t>(at));
      t += parts[i].seconds;
    }
    out.seconds = t;
  }
  return out;
}

double phraseGainDb(const SceneRecipe& recipe, size_t index, Random& rng) {
  // Drawn before the early return, so scenes with and without level steps use the generator
  // equally.
  const double natural = rng.Uniform(-1.5, 1.5);  // no one says two sentences alike
  if (recipe.levelStepDb == 0) {
    return natural;
  }
  constexpr std::array<double, 4> pattern = {0, 1, 0, -1};
  // The step changes every three phrases: 0 to 2 at the base level, 3 to 5 up, 6 to 8 back, 9 to
  // 11 down, then over again. With 6 dB, phrase 4 lies between +4.5 and +7.5 dB.
  return natural + recipe.levelStepDb * pattern[(index / 3) % pattern.size()];
}

// Adds to what is there instead of replacing it, and drops whatever runs past the end of dst.
void addAt(std::vector<double>& dst, const std::vector<double>& src, size_t at, double gain) {
  for (size_t i = 0; i < src.size() && at + i < dst.size(); ++i) {
    dst[at + i] += gain * src[i];
  }
}

// One RMS over the samples of all phrases together, so long phrases weigh more than short ones and
// pauses do not count. Without a phrase sample it returns 0.
double rmsOver(const std::vector<double>& x, const std::vector<Phrase>& phrases, int rate) {
  double sum = 0;
  size_t n = 0;
  for (const Phrase& p : phrases) {
    const auto b = static_cast<size_t>(p.start * rate);
    const auto e = std::min(x.size(), static_cast<size_t>(p.end * rate));
    for (size_t i = b; i < e; ++i) {
      sum += x[i] * x[i];
      ++n;
    }
  }
  return n == 0 ? 0 : std::sqrt(sum / static_cast<double>(n));
}

}  // namespace

const std::vector<SceneRecipe>& AllScenes() { return buildSceneTable(); }

// The brown-48k-mono24 recipe, for one, begins "48.0 kHz mono 24-bit, peak -10 dBFS, brown + pink
// (-12 dB) at 25 dB SNR". A layer at 0 dB is listed without its level.
std::string Describe(const SceneRecipe& recipe) {
  std::string noise;
  for (const NoiseLayer& l : recipe.noise) {
    if (!noise.empty()) {
      noise += " + ";
    }
    noise += noiseName(l.kind);
    if (l.levelDb != 0) {
      noise += fmt::format(" ({:+.0f} dB)", l.levelDb);
    }
  }
  std::string voices;
  switch (recipe.source) {
    case SpeechSource::Espeak:
      for (const Voice& v : recipe.voices) {
        if (!voices.empty()) {
          voices += ", ";
        }
        voices += fmt::format("{} {} wpm p{}", v.name, v.speed, v.pitch);
      }
      break;
    case SpeechSource::AlsaClips:
      voices = "alsa-utils voice clips";
      break;
    case SpeechSource::Dialogue:
      voices = "voice-acted dialogue, two speakers";
      break;
    case SpeechSource::Prompts:
      voices = "telephone prompts (8 kHz)";
      break;
  }
  std::string extra;
  if (recipe.levelStepDb != 0) {
    extra += fmt::format(", level steps +-{:.0f} dB", recipe.levelStepDb);
  }
  if (recipe.voiceActivated) {
    extra += ", voice-activated (digital silence between phrases)";
  }
  if (recipe.phoneBand) {
    extra += ", 300-3400 Hz phone band";
  }
  if (recipe.interview) {
    extra += ", interview (each speaker nearer one channel)";
  }
  if (recipe.peakDbfs > 0) {
    extra += ", clipped flat";
  }
  if (!recipe.encode.empty()) {
    extra += fmt::format(", {} {} kb/s", recipe.encode, recipe.encodeKbps);
  }
  return fmt::format("{:.1f} kHz {} {}-bit, peak {:+.0f} dBFS, {} at {:.0f} dB SNR, pauses {:.1f}-{:.1f} s, {}{}",
                     recipe.rate / 1000.0, recipe.channels == 1 ? "mono" : "stereo", recipe.bits, recipe.peakDbfs,
                     noise, recipe.snrDb, recipe.minPause, recipe.maxPause, voices, extra);
}

namespace {

// The recorded clips a scene draws from, in the order it takes them, or the
// reason there are none.
struct ClipSupply {
  std::vector<std::vector<std::string>> bySpeaker;  // one list per speaker taking turns
  // Running count of clips taken per speaker, parallel to bySpeaker; Take reduces it to the length
  // of the list.
  std::vector<size_t> next;

  // Fills the lists for dialogue and prompts only. Synthetic speech and the alsa clips leave
  // bySpeaker empty, and Take must not be called then, as its remainder would divide by zero.
  bool Load(const SceneRecipe& recipe, const SpeechSources& sources, std::string* err) {
    if (recipe.source == SpeechSource::Dialogue) {
      // The order matters: index 0 is 'v', which BuildScene gives the even phrases. Adding the
      // letter to the seed makes the two shuffles use different seeds.
      for (char speaker : {'v', 'm'}) {
        bySpeaker.push_back(shuffled(dialogueLines(sources.dialogueDir, speaker), recipe.seed + speaker));
      }
      if (bySpeaker[0].empty() || bySpeaker[1].empty()) {
        *err =
            fmt::format("no Dutch dialogue lines in {}: install Debian's fillets-ng-data-nl (or give --dialogue-dir)",
                        sources.dialogueDir);
        return false;
      }
    } else if (recipe.source == SpeechSource::Prompts) {
      bySpeaker.push_back(shuffled(promptFiles(sources.promptsDir), recipe.seed));
      if (bySpeaker[0].empty()) {
        *err = fmt::format(
            "no telephone prompts in {}: install Debian's asterisk-core-sounds-en-wav (or give --prompts-dir)",
            sources.promptsDir);
        return false;
      }
    }
    next.assign(bySpeaker.size(), 0);
    return true;
  }

  const std::string& Take(size_t speaker) {
    const std::vector<std::string>& list = bySpeaker[speaker % bySpeaker.size()];
    size_t& i = next[speaker % bySpeaker.size()];
    // Wraps round: with 3 files the fourth call returns the first again. The position moves on
    // even when the caller then rejects the clip.
    return list[i++ % list.size()];
  }
};

// Dialogue lines kept for phrases: long enough to be a sentence, short
// enough to leave room for turns.
constexpr double kMinLineSeconds = 1.2;
constexpr double kMaxLineSeconds = 8;
constexpr double kPromptGap = 0.15;  // seconds between the prompts of one phrase
constexpr int kPromptsPerPhrase = 2;

// The channel gains of a phrase's speaker: one speaker a little off-centre,
// or in an interview each speaker nearer their own microphone.
double channelGain(const SceneRecipe& recipe, size_t phrase, int channel) {
  if (recipe.channels == 1) {
    return 1;
  }
  if (recipe.interview) {
    return static_cast<int>(phrase % 2) == channel ? 1.0 : 0.45;
  }
  return channel == 0 ? 1.0 : 0.8;
}

// The gain the speech has once the channels are averaged: 0.9 for plain stereo, 0.725 for an
// interview. BuildScene mixes the clean reference with it so that its level matches a mono mix of
// the input.
double meanChannelGain(const SceneRecipe& recipe, size_t phrase) {
  double sum = 0;
  for (int ch = 0; ch < recipe.channels; ++ch) {
    sum += channelGain(recipe, phrase, ch);
  }
  return sum / recipe.channels;
}

// Encodes the written WAV as the recipe asks, with the ffmpeg program.
std::optional<std::string> encodeScene(const SceneRecipe& recipe, const std::string& ffmpegProgram,
                                       const std::string& wavPath, std::string* err) {
  std::vector<std::string> codec;
  std::string extension;
  if (recipe.encode == "mp3") {
    codec = {"-c:a", "libmp3lame"};
    extension = ".mp3";
  } else if (recipe.encode == "opus") {
    // FFmpeg's own Opus encoder loses several dB of the speech: libopus,
    // through opus-tools, encodes as a recorder or a call does.
    const std::string out = std::filesystem::path(wavPath).replace_extension(".opus").string();
    const std::string log = out + ".log";
    const RunOutcome r =
        RunCommand({"opusenc", "--quiet", "--bitrate", std::to_string(recipe.encodeKbps), wavPath, out}, log, 120);
    if (!r.err.empty() || r.status != 0) {
      *err = fmt::format("opusenc failed ({}{}): install Debian's opus-tools", r.err, FileHead(log));
      return std::nullopt;
    }
    return out;
  } else {
    *err = "unknown encode " + recipe.encode;
    return std::nullopt;
  }
  // Tested only at this point because the Opus branch has already returned and runs without
  // ffmpeg.
  if (ffmpegProgram.empty()) {
    *err = "no ffmpeg program to encode with";
    return std::nullopt;
  }
  // The encoded file sits beside the WAV with only the extension changed. -y replaces one left by
  // an earlier run, and -nostdin keeps ffmpeg from reading the terminal.
  const std::string out = std::filesystem::path(wavPath).replace_extension(extension).string();
  std::vector<std::string> argv = {ffmpegProgram, "-hide_banner", "-loglevel", "error",
                                   "-nostdin",    "-y",           "-i",        wavPath};
  argv.insert(argv.end(), codec.begin(), codec.end());
  argv.insert(argv.end(), {"-b:a", fmt::format("{}k", recipe.encodeKbps), out});
  const std::string log = out + ".log";
  const RunOutcome r = RunCommand(argv, log, 120);
  if (!r.err.empty() || r.status != 0) {
    *err = fmt::format("encoding {} failed: {}{}", out, r.err, FileHead(log));
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<Scene> BuildScene(const SceneRecipe& recipe, const std::string& workDir, const SpeechSources& sources,
                                const std::string& ffmpegProgram, const std::string& wavPath, std::string* err) {
  // Clips are prepared at the scene's rate and at the output rate; when the two agree, one copy
  // serves both.
  std::vector<int> rates = {recipe.rate};
  if (recipe.rate != kOutputRate) {
    rates.push_back(kOutputRate);
  }
  // Drives the timeline only: the lead-in, then a gain and a pause for each phrase, then the tail.
  // An extra draw anywhere shifts all that follows.
  Random rng(recipe.seed);
  // Lets scenes start at different sentences: seed 101 starts at 101 % 30 = 11.
  const size_t firstSentence = recipe.seed % kSentences.size();
  ClipSupply supply;
  if (!supply.Load(recipe, sources, err)) {
    return std::nullopt;
  }

  // Loads the files in order and joins them into one phrase. The first failure ends it with an
  // empty result, the reason being left in err.
  auto joined = [&](const std::vector<std::string>& paths, double gap, const std::string& stem) {
    std::vector<PhraseClip> parts;
    for (size_t k = 0; k < paths.size(); ++k) {
      std::optional<PhraseClip> part =
          clipFromFile(paths[k], rates, fmt::format("{}-{}", stem, k), recipe.phoneBand, err);
      if (!part) {
        return std::optional<PhraseClip>();
      }
      parts.push_back(std::move(*part));
    }
    return std::optional<PhraseClip>(joinClips(parts, gap, rates));
  };
  auto makeClip = [&](size_t index) -> std::optional<PhraseClip> {
    // The phrase index is part of the file names, so the clips of one scene do not overwrite one
    // another in workDir.
    const std::string stem = fmt::format("{}/clip{:02}", workDir, index);
    switch (recipe.source) {
      case SpeechSource::Espeak:
        // Sentence and voice both follow the phrase index: the text runs on in order and wraps
        // after the last sentence, and several voices take turns.
        return espeakClip(kSentences[(firstSentence + index) % kSentences.size()],
                          recipe.voices[index % recipe.voices.size()], rates, stem, err);
      case SpeechSource::AlsaClips: {
        std::vector<std::string> paths;
        for (int k = 0; k < kAlsaClipsPerPhrase; ++k) {
          // Consecutive phrases take consecutive clips from a start that depends on the seed. With
          // seed 115, phrase 1 begins at (3 + 0 + 115) % 8 = 6, which is Side_Left.wav.
          const size_t which = (index * kAlsaClipsPerPhrase + static_cast<size_t>(k) + recipe.seed) % kAlsaClips.size();
          paths.push_back((std::filesystem::path(sources.alsaDir) / kAlsaClips[which]).string());
        }
        return joined(paths, kAlsaWordGap, stem);
      }
      case SpeechSource::Prompts: {
        std::vector<std::string> paths;
        for (int k = 0; k < kPromptsPerPhrase; ++k) {
          paths.push_back(supply.Take(0));
        }
        return joined(paths, kPromptGap, stem);
      }
      case SpeechSource::Dialogue:
        // The speakers take turns; a line too short or too long for a turn,
        // or one that holds no audio, is passed over.
        for (int tries = 0; tries < 50; ++tries) {
          err->clear();
          std::optional<PhraseClip> line =
              clipFromFile(supply.Take(index % 2), rates, fmt::format("{}-{}", stem, tries), recipe.phoneBand, err);
          // Any failure but an empty clip ends the scene with its own message. err is cleared at
          // the top of each try, so the message of a skipped line does not outlive it.
          if (!line && err->starts_with(kEmptyClip)) {
            continue;
          }
          if (!line) {
            return std::nullopt;
          }
          if (line->seconds >= kMinLineSeconds && line->seconds <= kMaxLineSeconds) {
            return line;
          }
        }
        *err = "no dialogue line of a usable length";
        return std::nullopt;
    }
    return std::nullopt;
  };

  // The timeline: a lead-in, phrases with pauses between them, a tail.
  Scene scene;
  scene.recipe = recipe;
  std::vector<PhraseClip> clips;
  double t = rng.Uniform(1.0, 2.0);
  for (size_t i = 0;; ++i) {
    std::optional<PhraseClip> clip = makeClip(i);
    if (!clip) {
      return std::nullopt;
    }
    // Stops once the clip and the shortest tail of 1 s no longer fit: a 3 s clip at 56.5 s would
    // need 60.5 of 60 s. The first clip is taken whatever its length, which is why phrases.back()
    // is valid after the loop. A tail can last up to 2 s, so the scene may run slightly past
    // recipe.seconds.
    if (i > 0 && t + clip->seconds + 1.0 > recipe.seconds) {
      break;
    }
    const double gain = phraseGainDb(recipe, i, rng);
    // phrases and clips grow together, one entry each per turn, because mix pairs them by index.
    scene.phrases.push_back({t, t + clip->seconds, gain});
    t += clip->seconds + rng.Uniform(recipe.minPause, recipe.maxPause);
    clips.push_back(std::move(*clip));
  }
  scene.duration = scene.phrases.back().end + rng.Uniform(1.0, 2.0);

  // The speech at both rates with every channel gain applied (the mean of
  // the channels), and at the scene's rate as one speaker at unit gain, for
  // the peak and the SNR; the peak at the scene's level.
  auto mix = [&](int rate, const std::function<double(size_t)>& phraseGain) {
    // Sums the clips at their start times, each at its phrase gain times the factor asked for.
    // Positions come from the same times in seconds at either rate, which keeps the mixes in line
    // with each other.
    std::vector<double> c(static_cast<size_t>(std::llround(scene.duration * rate)), 0.0);
    for (size_t i = 0; i < clips.size(); ++i) {
      addAt(c, clips[i].at.at(rate), static_cast<size_t>(std::llround(scene.phrases[i].start * rate)),
            std::pow(10.0, scene.phrases[i].gainDb / 20) * phraseGain(i));
    }
    return c;
  };
  // The phrase gains are already in this mix, so the loudest sample after them sets the scale for
  // the whole scene.
  const std::vector<double> unit = mix(recipe.rate, [](size_t) { return 1.0; });
  double peak = 0;
  for (double v : unit) {
    peak = std::max(peak, std::fabs(v));
  }
  // For a target of -6 dBFS and a measured peak of 0.8, scale is 0.501 / 0.8 = 0.626. It applies
  // to the speech alone; the noise comes on top.
  const double scale = std::pow(10.0, recipe.peakDbfs / 20) / peak;
  const auto meanGain = [&](size_t i) { return scale * meanChannelGain(recipe, i); };
  scene.clean = mix(recipe.rate, meanGain);
  // At a different output rate the reference is mixed again from clips made at that rate, not
  // resampled from the finished mix.
  scene.cleanAtOutputRate = recipe.rate == kOutputRate ? scene.clean : mix(kOutputRate, meanGain);

  // The channels, each with its noise bed at the scene's SNR (against the
  // speech of one speaker at unit gain).
  const size_t n = unit.size();
  double unitRms = 0;
  {
    std::vector<double> scaled = unit;
    for (double& v : scaled) {
      v *= scale;
    }
    // Only samples inside phrases count. Pauses would lower the speech level, and the noise
    // derived from it would drop with it.
    unitRms = rmsOver(scaled, scene.phrases, recipe.rate);
  }
  // An SNR of 20 dB makes the noise RMS one tenth of the speech RMS.
  const double noiseRms = unitRms * std::pow(10.0, -recipe.snrDb / 20);
  std::vector<double> mask(n, 1.0);
  if (recipe.voiceActivated) {
    // The recorder runs while the speaker speaks and writes digital silence
    // between the phrases.
    std::fill(mask.begin(), mask.end(), 0.0);
    for (const Phrase& p : scene.phrases) {
      // Truncated in the same way as the bounds in rmsOver, so the SNR is measured over exactly
      // the samples where noise is let through.
      const auto b = static_cast<size_t>(p.start * recipe.rate);
      const auto e = std::min(n, static_cast<size_t>(p.end * recipe.rate));
      std::fill(mask.begin() + static_cast<std::ptrdiff_t>(b), mask.begin() + static_cast<std::ptrdiff_t>(e), 1.0);
    }
  }
  Audio input;
  input.rate = recipe.rate;
  scene.noiseMono.assign(n, 0.0);
  for (int ch = 0; ch < recipe.channels; ++ch) {
    const std::vector<double> speech = mix(recipe.rate, [&](size_t i) { return scale * channelGain(recipe, i, ch); });
    // The noise has the same overall RMS in each channel while the speech does not: with steady
    // noise, a channel at gain 0.8 ends about 1.9 dB under the recipe's SNR.
    const std::vector<double> bed = noiseBed(recipe, n, ch);
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i) {
      const double noise = noiseRms * bed[i] * mask[i];
      x[i] = speech[i] + noise;
      scene.noiseMono[i] += noise / recipe.channels;
    }
    input.channels.push_back(std::move(x));
  }
  // Measured on the mean of the channels, so it can differ from recipe.snrDb. In plain stereo,
  // independent noise averages down by about 3 dB and the speech by 0.9 dB, so a recipe at 20 dB
  // comes out near 22. Quantising and encoding come later and are not in it.
  scene.snrMeasuredDb = 20 * std::log10(rmsOver(scene.clean, scene.phrases, recipe.rate) /
                                        rmsOver(scene.noiseMono, scene.phrases, recipe.rate));

  // What the recorder writes: the format's steps, and flat tops where the
  // speech goes past full scale.
  Quantise(input, recipe.bits);
  // The samples are moved into the scene just below, so the file has to be written first.
  if (!WriteWav(wavPath, input, recipe.bits, err)) {
    return std::nullopt;
  }
  scene.input = std::move(input);
  scene.inputPath = wavPath;
  if (!recipe.encode.empty()) {
    const std::optional<std::string> encoded = encodeScene(recipe, ffmpegProgram, wavPath, err);
    if (!encoded) {
      return std::nullopt;
    }
    // The input becomes what the encoded file decodes to, with any delay the codec adds, while the
    // clean speech and noiseMono stay as mixed. Measure can look for such an offset with its align
    // argument.
    std::optional<Audio> decoded = ReadAudio(*encoded, err);
    if (!decoded) {
      return std::nullopt;
    }
    // The clean reference is laid out in samples at recipe.rate, so audio at another rate would
    // drift against it.
    if (decoded->rate != recipe.rate) {
      *err = fmt::format("{} decodes at {} Hz, not the scene's {} Hz", *encoded, decoded->rate, recipe.rate);
      return std::nullopt;
    }
    scene.input = std::move(*decoded);
    scene.inputPath = *encoded;
  }
  return scene;
}

}  // namespace murmel::bench

// The spectrogram grid, the filter chain with the tuning's reasons, and the
// peak limiter and loudnorm blocks.
#include <map>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "processor/runrecord_fields.h"
#include "report/format.h"
#include "report/sections.h"

namespace murmel::report {

using processor::RunRecord;

namespace {

// One picture slot of a region. The stage is matched exactly against an image's Stage; the header
// is only the bold text above the picture.
struct spectrogramColumn {
  std::string_view stage;
  std::string_view header;
};

// The order here is the order of the pictures under a region. An image whose stage is not listed
// is never drawn.
constexpr spectrogramColumn kSpectrogramColumns[] = {{"before", "Before"}, {"after", "After"}, {"input", "Input"}};

// Pairs of an image's Kind and the heading it is shown under, in the order of the page. A kind
// without a row here gets no heading and no picture.
constexpr std::pair<std::string_view, std::string_view> kSpectrogramRows[] = {
    {"whole", "Whole file"}, {"roomtone", "Room tone"}, {"speech", "Speech"}};

// The index of the grid's image lookup: kind and stage.
using key = std::pair<std::string, std::string>;

using processor::numberStyle;

// Turns a field's style into the format rule for its numbers. plain leaves the switch and shares
// the scalar return, which also catches a value outside the enumerators.
metricFormat numberRule(numberStyle style) {
  switch (style) {
    case numberStyle::level:
      return metricFormatDBFS;
    case numberStyle::loudness:
      return metricFormatLUFS;
    case numberStyle::plain:
      break;
  }
  return metricFormatScalar;
}

// The rows of a block's table, in its order.
template <typename Block, size_t N>
std::vector<paramRow> fieldRows(const Block& block, const std::array<processor::blockFieldDef<Block>, N>& fields) {
  // Rows follow the order of the fields array, so reordering that table reorders the report, and
  // deesserRows relies on which field comes first.
  std::vector<paramRow> rows;
  rows.reserve(N);
  for (const processor::blockFieldDef<Block>& f : fields) {
    // Each field holds a variant of member pointers. The visitor is compiled once per pointer
    // type, so the branch for a cell is picked by the member's declared type and not by its value
    // at run time.
    std::string cell = std::visit(
        [&](auto member) {
          const auto& value = block.*member;
          using T = std::remove_cvref_t<decltype(value)>;
          // The types are compared exactly. A member that is neither bool, int64_t nor double goes
          // to stringCell, so adding a field of another type, a plain 32-bit int for instance,
          // needs a branch of its own here or an argument that stringCell accepts.
          if constexpr (std::is_same_v<T, bool>) {
            return boolCell(value);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return formatInt(value);
          } else if constexpr (std::is_same_v<T, double>) {
            // Only doubles use the field's style and decimals; on the other types those two
            // settings have no effect.
            return formatByRule(numberRule(f.style), f.decimals, value);
          } else {
            return stringCell(value);
          }
        },
        f.field);
    rows.push_back({std::string(f.label), std::move(cell)});
  }
  return rows;
}

// The four afftdn rows are added by hand after the table's fields because the noise floor needs
// its own cell rule: a value of 0 is no level and must not be printed as one.
std::vector<paramRow> noiseReductionRows(const processor::NoiseReductionConfig& c) {
  std::vector<paramRow> rows = fieldRows(c, processor::kNoiseReductionFields);
  rows.insert(rows.end(), {
                              {"afftdn noise floor (dB)", afftdnNoiseFloorCell(c.AfftdnNoiseFloor)},
                              {"afftdn noise type", stringCell(c.AfftdnNoiseType)},
                              {"afftdn band noise", stringCell(c.AfftdnBandNoise)},
                              {"afftdn track noise", boolCell(c.AfftdnTrackNoise)},
                          });
  return rows;
}

std::vector<paramRow> deesserRows(const processor::DeesserConfig& c) {
  // The first row's value is overwritten by position below, so kDeesserFields must not be empty
  // and must keep its on/off field first; another field moved there would show a yes/no in place
  // of its own value.
  std::vector<paramRow> rows = fieldRows(c, processor::kDeesserFields);
  // At intensity 0 the chain leaves the de-esser out.
  rows.front().value = boolCell(c.Active());
  return rows;
}

std::vector<paramRow> limiterRows(const processor::LimiterDiagnostics& l) {
  std::vector<paramRow> rows = fieldRows(l, processor::kLimiterFields);
  if (!l.LimiterEnabled) {
    // A limiter that does not run has no ceiling.
    for (paramRow& row : rows) {
      // The row is found by its label text, which has to stay identical to the label in
      // kLimiterFields. If only one of the two is changed, the ceiling of a limiter that did not
      // run appears as a number again.
      if (row.label == "Ceiling (dBTP)") {
        row.value = std::string(nonFiniteToken);
      }
    }
  }
  return rows;
}

// Mono and more than two channels are settled first, so the last sentence is the stereo one. An
// input of 6 channels reads "6-channel-to-mono downmix".
std::string downmixDescription(int64_t channels) {
  if (channels == 1) {
    return "The input is mono: there is nothing to downmix.";
  }
  if (channels > 2) {
    return fmt::format("{}-channel-to-mono downmix using FFmpeg's standard downmix matrix.", channels);
  }
  return "Stereo-to-mono downmix using FFmpeg's standard downmix matrix.";
}

// Builds the table in three parts: the rows from the result itself, the rows measured by loudnorm
// if its output was parsed, and the deviation as the last row in either case.
std::vector<paramRow> loudnormRows(const processor::NormalisationResult& r) {
  std::vector<paramRow> rows{
      {"Requested target (LUFS)", formatMetricLUFS(2, r.RequestedTargetI)},
      {"Effective target (LUFS)", formatMetricLUFS(2, r.EffectiveTargetI)},
      {"Gain applied (dB)", formatMetric(2, r.GainApplied)},
      {"Linear mode forced", boolCell(r.LinearModeForced)},
      {"Input loudness (LUFS)", formatMetricLUFS(2, r.InputLUFS)},
      {"Input true peak (dBTP)", formatMetricDB(2, r.InputTP)},
      {"Output loudness (LUFS)", formatMetricLUFS(2, r.OutputLUFS)},
      {"Output true peak (dBTP)", formatMetricDB(2, r.OutputTP)},
  };
  // Without parsed output the measured rows are left out altogether, rather than shown as a run of
  // empty values.
  if (r.LoudnormParsed) {
    const processor::LoudnormMeasured& m = *r.LoudnormParsed;
    for (const processor::loudnormFieldDef& f : processor::kLoudnormMeasuredFields) {
      rows.push_back({std::string(f.label), loudnormValueCell(m.*f.value, numberRule(f.style))});
    }
    // The statistics are a separate optional from the parsed values, so they are tested on their
    // own before being dereferenced.
    rows.push_back({"Normalisation type",
                    r.LoudnormStats ? stringCell(r.LoudnormStats->NormalizationType) : std::string(nonFiniteToken)});
  }
  // This stays outside the block above because targetDeviationCell accepts an empty optional and
  // gives the placeholder for it.
  rows.push_back({"Deviation from target (LU)", targetDeviationCell(r.LoudnormParsed)});
  return rows;
}

// Whether pass 4 ran the click remover and why, then its settings.
std::vector<paramRow> clickRemoverRows(const processor::NormalisationResult& r, const processor::FiltersBlock& f) {
  // Enabled alone does not mean the filter ran: when normalisation was skipped, the first row says
  // no even for an enabled click remover. The settings are listed in both cases.
  const processor::AdeclickConfig& c = f.Adeclick;
  std::vector<paramRow> rows{
      {"Ran in pass 4", boolCell(!r.Skipped && c.Enabled)},
      {"Reason", f.Diagnostics ? stringCell(f.Diagnostics->DeclickerReason) : std::string(nonFiniteToken)},
  };
  std::vector<paramRow> settings = fieldRows(c, processor::kAdeclickFields);
  rows.insert(rows.end(), settings.begin(), settings.end());
  return rows;
}

}  // namespace

// A bracket could close or nest the alt text early, and a backslash would start an escape.
std::string escapeSpectrogramAlt(std::string_view text) { return escapeOnOneLine(text, "\\[]"); }

// Expects a file name without directories, since "/" is not kept and would come out as %2F. For
// example "talk (1).png" becomes "talk%20%281%29.png".
std::string escapeSpectrogramDestination(std::string_view path) {
  // The bare file name as one RFC 3986 path segment: unreserved characters
  // and the sub-delimiters, ":" and "@" stay, every other byte is
  // percent-encoded. "(", ")" and "&" are encoded as well, since Markdown
  // would end the destination at an unbalanced parenthesis and decode an
  // entity reference inside it; "%", "#" and "?" never reach a reader as
  // the start of an escape, a fragment or a query.
  static constexpr std::string_view kKept = "-._~!$'*+,;=:@";
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  // The 8 extra bytes leave room for the "./" prefix and three escapes, at two added bytes each; a
  // name that needs more only makes the string grow.
  out.reserve(path.size() + 8);
  // A first segment holding ":" would read as a scheme ("we:ird.png").
  if (path.find(':') != std::string_view::npos) {
    out += "./";
  }
  for (char c : path) {
    // char may be signed. Without this cast a byte of 0x80 or more could be negative, and the
    // shift below would index kHex out of range.
    const auto byte = static_cast<unsigned char>(c);
    // The ranges are spelled out because isalnum depends on the locale and could let bytes beyond
    // ASCII through unencoded.
    const bool alnum = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
    if (alnum || kKept.find(c) != std::string_view::npos) {
      out += c;
      continue;
    }
    out += '%';
    // High half first: a space, 0x20, gives "2" and then "0", so "%20".
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

// Makes an image wrapped in a link to the same file. The alt text is built from the raw kind and
// stage, such as "whole before", not from the headings of the grid.
std::string spectrogramCell(std::string_view kind, std::string_view stage, std::string_view path) {
  std::string alt(kind);
  alt += ' ';
  alt += stage;
  const std::string destination = escapeSpectrogramDestination(path);
  // The picture at its own size is a click away.
  return "[![" + escapeSpectrogramAlt(alt) + "](" + destination + ")](" + destination + ")";
}

std::string renderSpectrograms(const RunRecord& record) {
  if (record.Spectrograms.empty()) {
    return "";
  }
  // The map holds pointers into the record's images and the set below holds views of their stage
  // names, so the record must stay unchanged until the function returns.
  std::map<key, const processor::SpectrogramImage*> images;
  std::set<std::string_view> stages;
  for (const processor::SpectrogramImage& image : record.Spectrograms) {
    // If two images share a kind and stage, the later one in the record is shown.
    images[{image.Kind, image.Stage}] = &image;
    stages.insert(image.Stage);
  }
  std::vector<spectrogramColumn> columns;
  for (const spectrogramColumn& c : kSpectrogramColumns) {
    // Only stages that occur in the record become columns, so an analysis with nothing but input
    // pictures does not list empty Before and After slots.
    if (stages.contains(c.stage)) {
      columns.push_back(c);
    }
  }
  // One picture per paragraph under its region and stage: a picture is
  // about as wide as a window, so two side by side would not fit one.
  std::string out = "## Spectrograms\n\n";
  for (const auto& [kind, label] : kSpectrogramRows) {
    // The region is collected apart from the output, because whether its heading is wanted is
    // known only after all its columns have been looked up.
    std::string region;
    bool any = false;
    for (const spectrogramColumn& c : columns) {
      region += fmt::format("**{}**\n\n", c.header);
      auto it = images.find({std::string(kind), std::string(c.stage)});
      // A gap within a region is marked, not dropped. If room tone has a before picture but no
      // after, the placeholder stands under After.
      if (it == images.end()) {
        region += std::string(nonFiniteToken) + "\n\n";
        continue;
      }
      // An entry counts even if its picture is pending or could not be made, so the reader sees
      // the region with that message.
      any = true;
      const processor::SpectrogramImage& image = *it->second;
      switch (image.File) {
        case processor::SpectrogramFile::Written:
          region += spectrogramCell(kind, c.stage, image.Path);
          break;
        case processor::SpectrogramFile::Pending:
          region += "_Not made yet._";
          break;
        case processor::SpectrogramFile::NotMade:
          region += "_The picture could not be made._";
          break;
      }
      region += "\n\n";
    }
    if (any) {
      out += fmt::format("### {}\n\n", label);
      out += region;
    }
  }
  return out;
}

// Only a negative value is a level. At 0 afftdn keeps its own floor, so the placeholder is shown;
// NaN fails the comparison and ends there too.
std::string afftdnNoiseFloorCell(double value) {
  return value < 0 ? formatMetric(2, value) : std::string(nonFiniteToken);
}

// Value is read only when OK is set; otherwise the placeholder stands in, so a stale or default
// number never reaches the table.
std::string loudnormValueCell(const processor::LoudnormValue& value, metricFormat rule) {
  return value.OK ? formatByRule(rule, 2, value.Value) : std::string(nonFiniteToken);
}

// Two things can be absent, the whole measurement or just its deviation, and both give the
// placeholder. The number is signed so that too loud and too quiet can be told apart.
std::string targetDeviationCell(const std::optional<processor::LoudnormMeasured>& parsed) {
  if (parsed && parsed->TargetDeviation.OK) {
    return formatMetricSigned(2, parsed->TargetDeviation.Value);
  }
  return std::string(nonFiniteToken);
}

// Appends to builder and leaves what is already there. The heading brings its own "#" marks, so
// the caller sets the level: "###" for filters within the chain, "##" for sections of their own.
void renderFilterBlock(std::string& builder, std::string_view heading, std::string_view description,
                       const std::vector<paramRow>& rows) {
  builder += heading;
  builder += "\n\n";
  builder += description;
  builder += "\n\n";
  builder += renderParamTable(rows);
  builder += "\n";
}

// Null means that the record has no diagnostics and yields an empty string, which the caller can
// append without a test.
std::string renderFilterDiagnostics(const processor::AdaptiveDiagnostics* d) {
  if (d == nullptr) {
    return "";
  }
  std::string out = "### Adaptation diagnostics\n\n";
  out += renderParamTable({
      {"Low-pass reason", stringCell(d->BandlimitLPReason)},
      {"Gate dynamic range (dB)", formatMetric(2, d->DynamicRangeDB)},
      {"Quiet-speech estimate (dBFS)", formatMetricDB(2, d->SpeechGateQuietSpeechEstimate)},
      {"Speech separation (dB)", formatMetric(2, d->SpeechGateSpeechSeparation)},
      {"Speech headroom (dB)", formatMetric(2, d->SpeechGateSpeechHeadroom)},
      {"Gate threshold unclamped (dB)", formatMetric(2, d->SpeechGateThresholdUnclamped)},
      {"Clamp reason", stringCell(d->SpeechGateClampReason)},
      {"Gate depth (dB)", formatMetric(2, d->SpeechGateDepthDB)},
      {"afftdn enabled", boolCell(d->AfftdnEnabled)},
      {"afftdn noise floor (dB)", afftdnNoiseFloorCell(d->AfftdnNoiseFloorDB)},
      {"afftdn noise type", stringCell(d->AfftdnNoiseType)},
      {"afftdn disable reason", stringCell(d->AfftdnDisableReason)},
  });
  return out;
}

std::string renderFilters(const RunRecord& record) {
  if (!record.Filters) {
    return "";
  }
  const processor::FiltersBlock& f = *record.Filters;
  std::string out = "## Filter Chain\n\n### Downmix\n\n";
  // The downmix has no settings table; its sentence comes from the run's channel count and not
  // from the filters block.
  out += downmixDescription(record.Run.Channels);
  out += "\n\n";
  renderFilterBlock(out, "### Rumble high-pass",
                    "Removes subsonic rumble before the gate. Fixed corner, 2-pole Butterworth (12 dB/oct), "
                    "non-adaptive.",
                    fieldRows(f.RumbleHighPass, processor::kBiquadFields));
  renderFilterBlock(out, "### Band-limit low-pass",
                    "Unconditional 20.5 kHz band-limit (2-pole, 12 dB/oct), giving the encoder a consistent "
                    "bandwidth. Non-adaptive.",
                    fieldRows(f.BandlimitLowPass, processor::kBiquadFields));
  renderFilterBlock(out, "### Noise removal",
                    "anlmdn Non-Local Means denoiser at the source rate, followed by an afftdn FFT spectral "
                    "denoise tail.",
                    noiseReductionRows(f.NoiseReduction));
  renderFilterBlock(out, "### Speech gate",
                    "Soft expander for inter-speech cleanup. Threshold and range are adapted per file; the "
                    "threshold and range values below are in dB.",
                    fieldRows(f.SpeechGate, processor::kSpeechGateFields));
  renderFilterBlock(out, "### Levelling compressor",
                    "Gentle levelling. Threshold is speech-RMS-relative (adapted per file); ratio, attack, "
                    "release, knee are fixed.",
                    fieldRows(f.LevellingCompressor, processor::kLevellingCompressorFields));
  renderFilterBlock(out, "### De-esser",
                    "Sibilance reduction. Intensity is adapted from the speech-region sibilant-band excess; "
                    "amount and frequency are fixed (FFmpeg deesser 0-1 normalised params).",
                    deesserRows(f.Deesser));
  // The optional becomes a pointer into the record, null if empty, and is valid for the length of
  // this call.
  out += renderFilterDiagnostics(f.Diagnostics ? &*f.Diagnostics : nullptr);
  return out;
}

std::string renderNormalisation(const RunRecord& record) {
  // Normalisation can be missing in two ways: no block in the record, or a block whose Result() is
  // null. Both leave out all three sections.
  const processor::NormalisationResult* r = record.Normalisation ? record.Normalisation->Result() : nullptr;
  if (r == nullptr) {
    return "";
  }
  std::string out;
  renderFilterBlock(out, "## Peak Limiter",
                    "Transparent limiter that creates true-peak headroom so loudnorm reaches the target in "
                    "linear mode. Pre-gain raises very quiet recordings before limiting.",
                    limiterRows(*r));
  renderFilterBlock(out, "## Loudnorm",
                    "EBU R128 loudness normalisation in linear mode using the Pass-3 measured input statistics.",
                    loudnormRows(*r));
  // The click remover's settings and reason are kept with the filters, so its section needs that
  // block as well; the limiter and loudnorm sections appear without it.
  if (record.Filters) {
    renderFilterBlock(out, "## Click Remover",
                      "adeclick after the resampler in pass 4, only where pass 1 found clicks in the pauses; at "
                      "its threshold it also rewrites click-free speech. Fixed settings.",
                      clickRemoverRows(*r, *record.Filters));
  }
  return out;
}

}  // namespace murmel::report

/*
 * Sorts out which of the listed files a run should take and settles what its outputs are called.
 * leaveOutEarlierArtefacts looks for a run record beside a file and sets the file aside when the
 * record shows that an earlier run made it; renderSkippedInputs prints those with their reasons.
 * runOutputs gives the inputs distinct stems within their folder on construction, and its later
 * calls read those tables. Folders are compared through folderKey, so two spellings of one folder
 * count as the same.
 */
#include "outputs.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/files.h"
#include "processor/json_tree.h"
#include "report/report.h"
#include "term/text.h"
#include "ui/view_util.h"
#include "ui/views.h"

namespace murmel::cmd {

namespace {

constexpr std::string_view kAnalysisSuffix = "-analysis.md";

// The usual name of an input's artefacts in the mode.
std::string usualStem(const std::string& file, outputMode mode) {
  // For analysis the stem is cut out of the report's own path, so it already carries the
  // extension: take.wav gives take-wav. For processing it is the bare name, take, so take.wav and
  // take.mp3 clash there. The cut relies on the report path ending in kAnalysisSuffix.
  if (mode == outputMode::analysis) {
    const std::string name = BaseName(report::AnalysisReportPath(file));
    return name.substr(0, name.size() - kAnalysisSuffix.size());
  }
  std::string base = BaseName(CleanPath(file));
  if (const size_t dot = base.rfind('.'); dot != std::string::npos) {
    base.erase(dot);
  }
  return base;
}

// The input's extension without its dot; empty when it has none.
std::string extensionOf(const std::string& file) {
  const std::string base = BaseName(CleanPath(file));
  const size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot + 1);
}

}  // namespace

namespace {

constexpr std::string_view kRecordExtension = ".json";
constexpr std::string_view kSpectrogramMark = ".spectrogram-";
// A run record is small; a larger file of that name is something else.
constexpr std::uintmax_t kMaxRecordBytes = 16 << 20;

// The stem of the run record an artefact of that name would belong to.
std::string recordStemOf(const std::string& name) {
  // The name has to be longer than the suffix, so a file called just ".json" has no stem.
  // "take.intervals.jsonl" gives "take".
  for (std::string_view suffix : {".intervals.jsonl", ".candidates.jsonl", ".json", ".md", ".flac"}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      return name.substr(0, name.size() - suffix.size());
    }
  }
  if (const size_t at = name.rfind(kSpectrogramMark); at != std::string::npos && at > 0 && name.ends_with(".png")) {
    return name.substr(0, at);
  }
  return "";
}

// The text of a regular file no larger than a run record can be.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
  std::error_code ec;
  // On failure file_size returns the largest value of its type, which exceeds the limit, so a file
  // that vanishes in between is refused as well.
  if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) > kMaxRecordBytes || ec) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    return std::nullopt;
  }
  return text;
}

const std::string* stringAt(const processor::JsonValue::Object& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : it->second.As<std::string>();
}

// A plain file name: what the record's names must be to stand beside it.
bool plainName(const std::string& name) { return !name.empty() && name.find('/') == std::string::npos; }

}  // namespace

// An empty result means that the file is an ordinary input. A record that is absent, unreadable or
// of another shape leads there too, so a file is left out on positive evidence alone.
std::string earlierArtefactReason(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path input = fs::path(CleanPath(path));
  const std::string name = input.filename().string();
  const std::string stem = recordStemOf(name);
  if (stem.empty()) {
    return "";
  }
  const fs::path dir = input.parent_path();
  const std::string recordName = stem + std::string(kRecordExtension);
  const std::optional<std::string> text = readSmallFile(dir / recordName);
  if (!text) {
    return "";
  }
  const std::expected<processor::JsonValue, Error> parsed = processor::ParseJsonAsFloats(*text);
  const auto* root = parsed ? parsed->As<processor::JsonValue::Object>() : nullptr;
  if (root == nullptr || !root->contains("schema_version")) {
    return "";
  }
  const auto run = root->find("run");
  const auto* runBlock = run == root->end() ? nullptr : run->second.As<processor::JsonValue::Object>();
  const std::string* source = runBlock == nullptr ? nullptr : stringAt(*runBlock, "input_file");
  if (source == nullptr || !plainName(*source) || stringAt(*runBlock, "version") == nullptr) {
    return "";
  }
  const std::string* output = stringAt(*runBlock, "output_file");
  const std::string reason = fmt::format("an output of an earlier run for {} (run record {})", *source, recordName);
  if (output != nullptr && *output == name) {
    return name.ends_with(".flac") ? reason : "";
  }
  // A FLAC file that shares the stem but is not the output named in the record is treated as a
  // recording of its own.
  if (name.ends_with(".flac")) {
    return "";
  }
  // The record's own files count while the audio they are about is there.
  const std::string audio = output != nullptr && plainName(*output) ? *output : *source;
  // Example: take-LUFS-16-processed.md counts as an output while the FLAC file named in its record
  // is there. An analysis record without an output file depends on its source, such as take.wav.
  std::error_code ec;
  return fs::exists(dir / audio, ec) ? reason : "";
}

sortedInputs leaveOutEarlierArtefacts(const std::vector<std::string>& files) {
  sortedInputs out;
  for (const std::string& file : files) {
    if (std::string reason = earlierArtefactReason(file); !reason.empty()) {
      out.skipped.push_back({file, std::move(reason)});
    } else {
      out.run.push_back(file);
    }
  }
  return out;
}

std::string renderSkippedInputs(const std::vector<skippedInput>& skipped, int width) {
  std::string out;
  for (const skippedInput& s : skipped) {
    out += fmt::format(" {} {}\n", ui::mutedStyle.Render("⊘"), ui::fittedName(BaseName(s.path), width, 3));
    out += term::WrapHanging("   Skipped: ", s.reason, width) + "\n";
  }
  return out;
}

// Device and inode identify the folder, so "take.wav", "./take.wav" and a way through a symbolic
// link give one key. If stat fails, the path stands in; the prefixes "id " and "path " keep the
// two kinds apart.
std::string folderKey(const std::string& path) {
  std::string dir = std::filesystem::path(CleanPath(path)).parent_path().string();
  if (dir.empty()) {
    dir = ".";
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return fmt::format("id {}:{}", st.st_dev, st.st_ino);
  }
  return "path " + dir;
}

runOutputs::runOutputs(const std::vector<std::string>& files, outputMode mode) : files_(files) {
  using key = std::pair<std::string, std::string>;
  std::vector<key> usual;
  usual.reserve(files.size());
  std::set<key> taken;
  stems_.reserve(files.size());
  std::vector<bool> keeps;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string folder = folderKey(files[i]);
    // emplace keeps the first entry, so a file listed twice stays under its first index.
    inputs_.emplace(key{folder, BaseName(CleanPath(files[i]))}, i);
    usual.emplace_back(folder, usualStem(files[i], mode));
    keeps.push_back(taken.insert(usual.back()).second);
    stems_.push_back(usual.back().second);
  }
  // Every usual name of a first-listed input is taken before any new name is
  // chosen, so a new name never lands on one of them.
  for (size_t i = 0; i < files.size(); ++i) {
    if (keeps[i]) {
      continue;
    }
    const std::string& folder = usual[i].first;
    std::string base = usual[i].second;
    // With take.wav, take.flac and another take.flac from the same folder, processing gives take,
    // take-flac and take-flac-2: the extension stays in the base for the numbering. Analysis stems
    // contain it already and go straight to the number.
    if (const std::string ext = extensionOf(files[i]); mode == outputMode::processing && !ext.empty()) {
      base += "-" + ext;
      if (taken.insert(key{folder, base}).second) {
        stems_[i] = base;
        continue;
      }
    }
    // Ends because taken is finite. Inserting is both the test and the claim, so later inputs see
    // the name as used.
    for (int n = 2;; ++n) {
      std::string numbered = fmt::format("{}-{}", base, n);
      if (taken.insert(key{folder, numbered}).second) {
        stems_[i] = std::move(numbered);
        break;
      }
    }
  }
}

std::string runOutputs::AnalysisReportPath(size_t index) const {
  const std::string usual = report::AnalysisReportPath(files_.at(index));
  const size_t slash = usual.rfind('/');
  // Keeps the folder part with its slash and replaces the name; without a slash the kept part is
  // empty.
  return usual.substr(0, slash == std::string::npos ? 0 : slash + 1) + stems_.at(index) + std::string(kAnalysisSuffix);
}

Error runOutputs::Check(const std::string& path) const {
  // Compares folder identity and file name, so an output path spelled differently from the input
  // is still caught.
  const auto it = inputs_.find({folderKey(path), BaseName(CleanPath(path))});
  if (it == inputs_.end()) {
    return Error();
  }
  return Error::New(fmt::format("{} would replace the input file {}", path, files_[it->second]));
}

}  // namespace murmel::cmd

#include "outputs.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/files.h"
#include "report/report.h"

namespace murmel::cmd {

namespace {

constexpr std::string_view kAnalysisSuffix = "-analysis.md";

std::string normalPath(const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); }

// The usual name of an input's artefacts in the mode.
std::string usualStem(const std::string& file, outputMode mode) {
  if (mode == outputMode::analysis) {
    const std::string name = BaseName(report::AnalysisReportPath(file));
    return name.substr(0, name.size() - kAnalysisSuffix.size());
  }
  std::string base = BaseName(normalPath(file));
  if (const size_t dot = base.rfind('.'); dot != std::string::npos) {
    base.erase(dot);
  }
  return base;
}

// The input's extension without its dot; empty when it has none.
std::string extensionOf(const std::string& file) {
  const std::string base = BaseName(normalPath(file));
  const size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot + 1);
}

}  // namespace

std::string folderKey(const std::string& path) {
  std::string dir = std::filesystem::path(normalPath(path)).parent_path().string();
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
    inputs_.emplace(key{folderKey(files[i]), BaseName(normalPath(files[i]))}, i);
    usual.emplace_back(folderKey(files[i]), usualStem(files[i], mode));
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
    if (const std::string ext = extensionOf(files[i]); mode == outputMode::processing && !ext.empty()) {
      base += "-" + ext;
      if (taken.insert(key{folder, base}).second) {
        stems_[i] = base;
        continue;
      }
    }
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
  return usual.substr(0, slash == std::string::npos ? 0 : slash + 1) + stems_.at(index) + std::string(kAnalysisSuffix);
}

Error runOutputs::Check(const std::string& path) const {
  const auto it = inputs_.find({folderKey(path), BaseName(normalPath(path))});
  if (it == inputs_.end()) {
    return Error();
  }
  return Error::New(fmt::format("{} would replace the input file {}", path, files_[it->second]));
}

}  // namespace murmel::cmd

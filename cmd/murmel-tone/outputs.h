// The names a run gives its artefacts, decided before any worker starts, and
// the guard that keeps every artefact off the run's own inputs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace murmel::cmd {

// What the artefact names of a mode are made from.
enum class outputMode {
  processing,  // "<stem>-LUFS-<n>-processed.flac" and its siblings
  analysis,    // "<stem>-<ext>-analysis.md" and its siblings
};

class runOutputs {
 public:
  // Names every input's artefacts. An input keeps its usual name unless an
  // input listed before it in the same folder has that name already; it then
  // takes its name with its extension ("voice-mp3" for voice.mp3 after
  // voice.wav, processing mode only), or failing that the first free of that
  // name with "-2", "-3", ... The usual names of the inputs listed first are
  // never taken by another input's new name.
  runOutputs(const std::vector<std::string>& files, outputMode mode);

  // Processing mode: the published file's stem; analysis-only mode: the
  // report's name before "-analysis.md".
  const std::string& Stem(size_t index) const { return stems_.at(index); }

  // The analysis report's path of the input (analysis-only mode).
  std::string AnalysisReportPath(size_t index) const;

  // An error naming both paths when a file written at path would replace one
  // of the run's inputs.
  Error Check(const std::string& path) const;

 private:
  std::vector<std::string> files_;
  std::vector<std::string> stems_;
  // The inputs by folder and name, the folder known by its identity so that
  // two spellings of one folder meet.
  std::map<std::pair<std::string, std::string>, size_t> inputs_;
};

// The folder part of a path, as a key that is the same for every spelling of
// one existing folder.
std::string folderKey(const std::string& path);

// Why the input is an artefact an earlier run of this program wrote beside
// its audio, so that it is not taken as a new input: the processed FLAC that
// the run record beside it names as its output, or that record, its report,
// its sidecars or its spectrograms while the audio the record is about is
// beside them. The reason reads "an output of an earlier run for <input>
// (run record <record name>)"; empty when the input is none of these.
std::string earlierArtefactReason(const std::string& path);

// An input left out of the run, and why.
struct skippedInput {
  std::string path;
  std::string reason;
};

// The inputs to run, in order, and those left out as earlier artefacts.
struct sortedInputs {
  std::vector<std::string> run;
  std::vector<skippedInput> skipped;
};
sortedInputs leaveOutEarlierArtefacts(const std::vector<std::string>& files);

// " ⊘ <name>" and "   Skipped: <reason>" for each, each line ending in "\n";
// the name cut with an ellipsis and the reason wrapped within width (0: no
// limit).
std::string renderSkippedInputs(const std::vector<skippedInput>& skipped, int width);

}  // namespace murmel::cmd

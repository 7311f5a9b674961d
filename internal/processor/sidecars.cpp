#include "processor/sidecars.h"

#include "base/files.h"

#include <cerrno>
#include <cstring>
#include <functional>

#include "processor/file_write.h"
#include "processor/sanitise.h"

namespace murmel::processor {

namespace {

// Writes lines to an open file through a 4096-byte buffer.
class lineWriter {
 public:
  lineWriter(FILE* f, const std::string& path) : f_(f), path_(path) { std::setvbuf(f_, nullptr, _IOFBF, 4096); }

  Error Write(std::string_view line) {
    if (std::fwrite(line.data(), 1, line.size(), f_) != line.size() || std::fputc('\n', f_) == EOF) {
      return OSError("write", path_, errno);
    }
    return Error();
  }

  Error Flush() { return std::fflush(f_) == 0 ? Error() : OSError("write", path_, errno); }

 private:
  FILE* f_;
  const std::string& path_;
};

// Streams the lines into the temporary the artefact writer gives; errors
// carry the sidecar's own path.
Error fillSidecar(std::string_view label, const std::string& path, const std::string& tmpPath,
                  const std::function<Error(lineWriter&)>& writer) {
  // "w+": reading and writing; the temporary keeps its private mode until
  // it is published.
  FILE* f = std::fopen(tmpPath.c_str(), "w+");
  if (f == nullptr) {
    return Errorf("failed to create {} sidecar {}: {}", label, path, OSError("open", tmpPath, errno));
  }
  lineWriter out(f, tmpPath);
  Error writeErr = writer(out);
  if (!writeErr) {
    writeErr = out.Flush();
  }
  const bool closeFailed = std::fclose(f) != 0;
  if (writeErr) {
    return Errorf("failed to write {} sidecar {}: {}", label, path, writeErr);
  }
  if (closeFailed) {
    return Errorf("failed to close {} sidecar {}: {}", label, path, OSError("close", tmpPath, errno));
  }
  return Error();
}

// Whole or absent, like every artefact: a sidecar that fails part-way
// leaves the earlier one, if any, in place.
Error writeSidecarFile(std::string_view label, const std::string& path,
                       const std::function<Error(lineWriter&)>& writer) {
  bool filled = false;
  Error fillErr;
  const Error err = WriteArtefact(path, 0666, [&](const std::string& tmpPath) {
    filled = true;
    fillErr = fillSidecar(label, path, tmpPath, writer);
    return fillErr;
  });
  if (!err || fillErr) {
    return err;
  }
  if (!filled) {
    return Errorf("failed to create {} sidecar {}: {}", label, path, err);
  }
  return Errorf("failed to write {} sidecar {}: {}", label, path, err);
}

std::string sidecarBase(std::string_view recordPath) {
  constexpr std::string_view kJson = ".json";
  if (recordPath.size() >= kJson.size() && recordPath.substr(recordPath.size() - kJson.size()) == kJson) {
    recordPath.remove_suffix(kJson.size());
  }
  return std::string(recordPath);
}

}  // namespace

std::string candidateSidecarLine::MarshalJSON() const {
  const std::string candidate = Speech == nullptr ? "null" : EncodeCompact(sanitiseValue(*Speech));
  std::string line = "{\"kind\":";
  AppendJsonString(line, Kind);
  if (candidate.size() > 1 && candidate.front() == '{') {
    line += ",";
    line.append(candidate, 1);
    return line;
  }
  line += ",\"metrics\":" + candidate + "}";
  return line;
}

std::string IntervalsSidecarPath(std::string_view recordPath) { return sidecarBase(recordPath) + ".intervals.jsonl"; }

std::string CandidatesSidecarPath(std::string_view recordPath) { return sidecarBase(recordPath) + ".candidates.jsonl"; }

Error WriteIntervalsSidecar(const std::vector<IntervalSample>& intervals, const std::string& path) {
  return writeSidecarFile("intervals", path, [&](lineWriter& out) {
    for (const IntervalSample& s : intervals) {
      if (Error err = out.Write(s.MarshalJSON())) {
        return err;
      }
    }
    return Error();
  });
}

Error WriteCandidatesSidecar(const std::vector<SpeechCandidateMetrics>& candidates, const std::string& path) {
  return writeSidecarFile("candidates", path, [&](lineWriter& out) {
    for (const SpeechCandidateMetrics& c : candidates) {
      if (Error err = out.Write(candidateSidecarLine{"speech", &c}.MarshalJSON())) {
        return err;
      }
    }
    return Error();
  });
}

Error WriteRunRecordSidecars(const AudioMeasurements* measurements, const std::string& recordPath) {
  static const std::vector<IntervalSample> noIntervals;
  static const std::vector<SpeechCandidateMetrics> noCandidates;
  const auto& intervals = measurements != nullptr ? measurements->Regions.IntervalSamples : noIntervals;
  const auto& candidates = measurements != nullptr ? measurements->Regions.SpeechCandidates : noCandidates;
  if (Error err = WriteIntervalsSidecar(intervals, IntervalsSidecarPath(recordPath))) {
    return err;
  }
  return WriteCandidatesSidecar(candidates, CandidatesSidecarPath(recordPath));
}

}  // namespace murmel::processor

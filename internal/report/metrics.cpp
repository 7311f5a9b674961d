/*
 * Builds the grouped lists of metric descriptors and a map from key to label, unit and gloss, and
 * answers lookups against them. The constants of the header are copied into the group lists,
 * joined into one list and folded by definitionsByKey into the map. One function-local static owns
 * all of this, so the first call of an accessor or key lookup triggers the build and later calls
 * only read. Two differing definitions under one key abort the program during that build.
 */
#include "report/metrics.h"

#include <cstdio>
#include <cstdlib>

namespace murmel::report {

namespace {

// Built in one step so that the lists and the key map come into being
// together, on first use, from any thread.
struct catalogue {
  metricDescriptorList loudness{
      metricIntegratedLUFS, metricTruePeakDBTP,  metricLRALU,          metricThreshLUFS,
      metricMomentaryLUFS,  metricShortTermLUFS, metricSamplePeakDBFS, metricTargetOffsetDB,
  };
  metricDescriptorList dynamics{
      metricRMSLevelDBFS, metricPeakLevelDBFS, metricCrestFactorAstatsDB, metricDynamicRangeDB,
      metricMinLevelDBFS, metricMaxLevelDBFS,  metricRMSPeakDBFS,         metricRMSTroughDBFS,
      metricFlatFactor,   metricDCOffset,      metricZeroCrossingsRate,   metricBitDepth,
      metricEntropy,
  };
  metricDescriptorList spectral{
      metricMean,     metricVariance, metricCentroidHz, metricSpreadHz, metricSkewness, metricKurtosis,  metricEntropy,
      metricFlatness, metricCrest,    metricFlux,       metricSlope,    metricDecrease, metricRolloffHz,
  };
  metricDescriptorList noise{
      metricFloorDBFS,
      metricFloorSource,
      metricFloorPrescanDBFS,
      metricFloorAstatsDBFS,
      metricRoomToneDetectLevelDBFS,
      metricVoiceActivated,
      metricFlooredFraction,
      metricReductionHeadroomDB,
  };
  metricDescriptorList gate{metricVoicedLowPercentileDBFS, metricNoiseHighPercentileDBFS, metricGateSeparationDB};
  metricDescriptorList roomToneElected{
      metricStartS,  metricDurationS,          metricMeasuredFloorDBFS, metricPeakLevelDBFS,    metricCrestFactorDB,
      metricEntropy, metricSpectralCentroidHz, metricSpectralFlatness,  metricSpectralKurtosis,
  };
  metricDescriptorList speechElected{
      metricDurationS,
      metricRMSLevelDBFS,
      metricPeakLevelDBFS,
      metricCrestFactorDB,
      metricMomentaryLUFS,
      metricShortTermLUFS,
      metricTruePeakDBTP,
      metricSamplePeakDBFS,
      metricSpeechBandBodyRMSDBFS,
      metricSpeechBandSibRMSDBFS,
      metricVoicingDensity,
      metricScore,
  };
  metricDescriptorList interval{
      metricIntervalCount,  metricLargestGapDB,   metricRMSDistMinDBFS, metricRMSDistP10DBFS, metricRMSDistP25DBFS,
      metricRMSDistP50DBFS, metricRMSDistP75DBFS, metricRMSDistP90DBFS, metricRMSDistMaxDBFS,
  };
  // The last three members are derived from the lists above, which are already filled when the
  // constructor body runs.
  metricDescriptorList regionSample;
  metricDescriptorList all;
  metricDefinitionMap definitions;

  catalogue() {
    // The crest factor is copied with four decimals in place of two. Its key and definition stay
    // the same, so it folds into the existing map entry without a conflict.
    const metricDescriptor levels[] = {
        metricRMSLevelDBFS,   metricPeakLevelDBFS, metricCrestFactorDB.withFormat(metricFormatScalar, 4),
        metricMomentaryLUFS,  metricShortTermLUFS, metricTruePeakDBTP,
        metricSamplePeakDBFS,
    };
    regionSample = appendMetricDescriptors({levels, spectral});
    // regionSample has to be filled before this step, or its 20 entries would be missing from the
    // joined list.
    all = appendMetricDescriptors(
        {loudness, dynamics, spectral, noise, gate, roomToneElected, speechElected, regionSample, interval});
    // Works on the member directly. Calling allMetricDescriptors or metricLabel from here would
    // enter theCatalogue again while its static is still being initialised, which is undefined
    // behaviour.
    definitionsByKeyResult folded = definitionsByKey(all);
    if (!folded.fault.empty()) {
      reportTableFault(folded.fault);
    }
    definitions = std::move(folded.definitions);
  }
};

const catalogue& theCatalogue() {
  // The language lets one thread initialise a local static while others wait, so no lock is
  // needed. The references handed out below stay valid until the program ends.
  static const catalogue c;
  return c;
}

}  // namespace

const metricDescriptorList& loudnessMetricGroup() { return theCatalogue().loudness; }
const metricDescriptorList& dynamicsMetricGroup() { return theCatalogue().dynamics; }
const metricDescriptorList& spectralMetricGroup() { return theCatalogue().spectral; }
const metricDescriptorList& noiseMetricGroup() { return theCatalogue().noise; }
const metricDescriptorList& gateMetricGroup() { return theCatalogue().gate; }
const metricDescriptorList& roomToneElectedMetricGroup() { return theCatalogue().roomToneElected; }
const metricDescriptorList& speechElectedMetricGroup() { return theCatalogue().speechElected; }
const metricDescriptorList& intervalMetricGroup() { return theCatalogue().interval; }
const metricDescriptorList& regionSampleMetrics() { return theCatalogue().regionSample; }
const metricDescriptorList& allMetricDescriptors() { return theCatalogue().all; }
const metricDefinitionMap& metricDefinitions() { return theCatalogue().definitions; }

// The spans only view their lists, while the result owns copies. Duplicates are kept; folding them
// is left to definitionsByKey.
metricDescriptorList appendMetricDescriptors(std::initializer_list<std::span<const metricDescriptor>> lists) {
  size_t total = 0;
  for (const auto& list : lists) {
    total += list.size();
  }
  metricDescriptorList out;
  out.reserve(total);
  for (const auto& list : lists) {
    out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

definitionsByKeyResult definitionsByKey(const metricDescriptorList& descriptors) {
  definitionsByKeyResult result;
  result.definitions.reserve(descriptors.size());
  for (const metricDescriptor& d : descriptors) {
    // try_emplace leaves an existing entry alone, so the first definition wins and later ones are
    // only compared with it. The entropy descriptor, for example, arrives four times and ends as
    // one entry.
    auto [it, inserted] = result.definitions.try_emplace(d.key, d.definition);
    if (!inserted && it->second != d.definition) {
      // Stops at the first conflict, so the map returned with a fault holds only the keys met so
      // far.
      result.fault = "report: conflicting definition for key " + std::string(d.key);
      return result;
    }
  }
  return result;
}

void reportTableFault(std::string_view message) {
  // Written by length, as a string_view need not end in a null character.
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  // abort need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

std::pair<Definition, bool> DefinitionFor(metricKey key) {
  const metricDefinitionMap& defs = metricDefinitions();
  auto it = defs.find(key);
  if (it == defs.end()) {
    return {Definition{}, false};
  }
  return {it->second, true};
}

std::string_view metricLabel(metricKey key) {
  auto [def, ok] = DefinitionFor(key);
  if (!ok) {
    reportTableFault("report: metricLabel: no definition for key " + std::string(key));
  }
  // The view outlives the local copy of the definition, because it points at the text of the
  // constants and not into that copy.
  return def.Label;
}

Definition metricDefinition(metricKey key) { return DefinitionFor(key).first; }

// An unknown key gives empty text here, whereas metricLabel stops the program. For rolloff_hz the
// result is "Frequency below which 85% of the cumulative magnitude lies. (Hz)".
std::string definitionText(metricKey key) {
  const Definition def = metricDefinition(key);
  std::string text(def.Gloss);
  if (!def.Unit.empty()) {
    text += " (";
    text += def.Unit;
    text += ")";
  }
  return text;
}

}  // namespace murmel::report

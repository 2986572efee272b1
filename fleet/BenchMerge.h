#pragma once
// brzmqtt bench merge FILE...: adds the summaries of the shards of one run (each file is a shard's
// standard output: its bench lines are skipped, its benchsummary lines taken) and prints one merged
// benchsummary line. Counts add, histograms merge exactly, the start is the earliest, the end the
// latest, the duration the longest.

#include <ostream>
#include <string>
#include <vector>

#include "fleet/BenchLines.h"

namespace brz {

// Texts of the merge: its usage, and its diagnostics (each after "bench merge: ").
namespace BenchMergeMessage {
inline constexpr const char* kNoFiles = "no files given (usage: brzmqtt bench merge FILE...)";
inline constexpr const char* kCannotRead = "cannot read ";      // + file name + ": " + reason
inline constexpr const char* kNoSummary = " holds no benchsummary line (did its run finish?)";  // file name +
inline constexpr const char* kTwice = " is in the merge twice";  // "shard " + shard +
inline constexpr const char* kDiffers = " differs between the summaries; the merged line keeps the first";  // name +
inline constexpr const char* kUnknownOption = "unknown option ";  // + option + " (usage: ...)"
inline constexpr const char* kUsage =
    "Usage: brzmqtt bench merge FILE...\n"
    "Adds the benchsummary lines of the shards' outputs (FILE: a shard's standard output as saved) and\n"
    "prints one merged benchsummary line: counts add, histograms merge exactly.\n";
}  // namespace BenchMergeMessage

// Adds aNext into aInto. A default-constructed aInto becomes aNext in merged form (merged 1, its
// shard listed). Returns the names of parameters (qos, size, url, topic, version) whose values
// differ; aInto keeps its own. Throws EBenchFormatError when a shard would be counted twice.
std::vector<std::string> MergeBenchSummary(TbrzBenchSummary& aInto, const TbrzBenchSummary& aNext);

// The whole command: the merged line on aOut, diagnostics on aErr. Returns the exit status: 0, or
// 1 when no file was given, a file cannot be read, holds no benchsummary line or a malformed one.
// "--help" (or "-h") prints the usage on aOut instead; any other argument starting with '-' is refused.
// A differing parameter (qos, size, url, topic, version) is reported on aErr; the first is kept.
int RunBenchMerge(const std::vector<std::string>& aFiles, std::ostream& aOut, std::ostream& aErr);

}  // namespace brz

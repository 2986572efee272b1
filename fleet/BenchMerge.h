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

// Adds aNext into aInto (aInto empty with Merged 0 and no shard takes aNext as it is).
// Throws EBenchFormatError when both hold the same shard of the same run.
void MergeBenchSummary(TbrzBenchSummary& aInto, const TbrzBenchSummary& aNext);

// The whole command: the merged line on aOut, diagnostics on aErr. Returns the exit status: 0, or
// 1 when no file was given, a file cannot be read, holds no benchsummary line or a malformed one.
// A differing parameter (qos, size, url, topic, version) is reported on aErr; the first is kept.
int RunBenchMerge(const std::vector<std::string>& aFiles, std::ostream& aOut, std::ostream& aErr);

}  // namespace brz

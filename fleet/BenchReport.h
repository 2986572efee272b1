#pragma once
// --report FILE.html: one self-contained page (inline CSS and script, nothing fetched) with the
// rates over time, the latency percentiles over time and a table of the summary. Every text taken
// from the run is escaped for where it lands (HTML text, or JSON inside the script element).

#include <string>
#include <vector>

#include "fleet/BenchLines.h"

namespace brz {

// The page as text.
std::string RenderBenchReport(const std::vector<TbrzBenchTick>& aTicks, const TbrzBenchSummary& aSummary);

// Writes the page to aPath (replacing it). Throws EInOutError naming the path when it cannot.
void WriteBenchReport(const std::string& aPath, const std::vector<TbrzBenchTick>& aTicks,
                      const TbrzBenchSummary& aSummary);

}  // namespace brz

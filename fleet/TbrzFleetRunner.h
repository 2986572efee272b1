#pragma once
// brzmqtt bench conn | pub | sub: the whole run. Raises the open-file limit, resolves the broker once,
// spreads the clients over one loop per core, prints a bench line per second and the summary, and
// ends cleanly at the end of -d, when the work is done, or on SIGINT / SIGTERM.

#include <ostream>
#include <string>
#include <vector>

#include "fleet/BenchOptions.h"

namespace brz {

// Exit statuses of brzmqtt bench.
inline constexpr int kBenchExitOK = 0;
inline constexpr int kBenchExitUsage = 1;
inline constexpr int kBenchExitNoneConnected = 2;

// Runs the bench; the lines go to aOut, diagnostics and progress to aErr (progress only when
// aProgress). SIGINT and SIGTERM must be blocked in every thread (the runner takes them with
// sigtimedwait). Returns the exit status.
int RunFleet(const TbrzBenchOptions& aOptions, std::ostream& aOut, std::ostream& aErr, bool aProgress);

// The whole command: brzmqtt bench ARGS (mode first; merge included).
int RunBench(const std::vector<std::string>& aArgs);

}  // namespace brz

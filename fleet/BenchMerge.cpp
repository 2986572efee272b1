#include "fleet/BenchMerge.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace brz {

namespace {

constexpr const char* kWhole = "whole";  // the shard label of an unsharded run

std::vector<std::string> ShardLabels(const TbrzBenchSummary& aSummary) {
  if (aSummary.Merged > 0) return aSummary.Shards;
  return {aSummary.Shard.Sharded() ? aSummary.Shard.Text() : std::string(kWhole)};
}

std::vector<std::string> SplitModes(const std::string& aMode) {
  std::vector<std::string> modes;
  size_t start = 0;
  while (start <= aMode.size()) {
    const size_t plus = std::min(aMode.find('+', start), aMode.size());
    modes.push_back(aMode.substr(start, plus - start));
    start = plus + 1;
  }
  return modes;
}

void AddClients(TbrzBenchClients& aInto, const TbrzBenchClients& aNext) {
  aInto.Target += aNext.Target;
  aInto.Up += aNext.Up;
  aInto.Connecting += aNext.Connecting;
  aInto.Refused += aNext.Refused;
  aInto.Lost += aNext.Lost;
}

void AddTotals(TbrzBenchTotals& aInto, const TbrzBenchTotals& aNext) {
  aInto.Connected += aNext.Connected;
  aInto.Published += aNext.Published;
  aInto.Acked += aNext.Acked;
  aInto.Received += aNext.Received;
  aInto.Errors += aNext.Errors;
}

}  // namespace

std::vector<std::string> MergeBenchSummary(TbrzBenchSummary& aInto, const TbrzBenchSummary& aNext) {
  const std::vector<std::string> labels = ShardLabels(aNext);
  if (aInto.Merged == 0) {
    aInto = aNext;
    aInto.Merged = static_cast<int>(labels.size());
    aInto.Shards = labels;
    aInto.Shard = {};
    return {};
  }
  for (const std::string& label : labels) {
    if (label == kWhole) continue;
    if (std::find(aInto.Shards.begin(), aInto.Shards.end(), label) != aInto.Shards.end()) {
      throw EBenchFormatError("shard " + label + BenchMergeMessage::kTwice);
    }
  }
  std::vector<std::string> differing;
  const auto compare = [&](const char* aName, bool aSame) {
    if (!aSame) differing.emplace_back(aName);
  };
  compare("qos", aInto.Params.Qos == aNext.Params.Qos);
  compare("size", aInto.Params.Size == aNext.Params.Size);
  compare("url", aInto.Params.Url == aNext.Params.Url);
  compare("topic", aInto.Params.Topic == aNext.Params.Topic);
  compare("version", aInto.Params.Version == aNext.Params.Version);

  // A publishing and a subscribing fleet measured together: "pub+sub".
  std::vector<std::string> modes = SplitModes(aInto.Params.Mode);
  for (const std::string& mode : SplitModes(aNext.Params.Mode)) {
    if (std::find(modes.begin(), modes.end(), mode) == modes.end()) {
      modes.push_back(mode);
      aInto.Params.Mode += "+" + mode;
    }
  }
  aInto.Params.Clients += aNext.Params.Clients;
  aInto.Merged += static_cast<int>(labels.size());
  aInto.Shards.insert(aInto.Shards.end(), labels.begin(), labels.end());
  aInto.StartMs = std::min(aInto.StartMs, aNext.StartMs);
  aInto.EndMs = std::max(aInto.EndMs, aNext.EndMs);
  aInto.DurationMs = std::max(aInto.DurationMs, aNext.DurationMs);
  AddClients(aInto.Clients, aNext.Clients);
  AddTotals(aInto.Total, aNext.Total);
  aInto.ConnectTime.Merge(aNext.ConnectTime);
  aInto.Latency.Merge(aNext.Latency);
  aInto.AckLatency.Merge(aNext.AckLatency);
  return differing;
}

int RunBenchMerge(const std::vector<std::string>& aFiles, std::ostream& aOut, std::ostream& aErr) {
  constexpr const char* kPrefix = "bench merge: ";
  for (const std::string& argument : aFiles) {
    if (argument == "--help" || argument == "-h") {
      aOut << BenchMergeMessage::kUsage;
      return 0;
    }
    if (argument.size() > 1 && argument.front() == '-') {
      aErr << kPrefix << BenchMergeMessage::kUnknownOption << argument << " (usage: brzmqtt bench merge FILE...)\n";
      return 1;
    }
  }
  if (aFiles.empty()) {
    aErr << kPrefix << BenchMergeMessage::kNoFiles << '\n';
    return 1;
  }
  // Summaries are large (three histograms); one merged result and one line at a time.
  auto merged = std::make_unique<TbrzBenchSummary>();
  std::vector<std::string> reported;
  for (const std::string& file : aFiles) {
    std::ifstream in;
    int openError = 0;
    std::error_code ignored;
    // A directory opens as a stream and reads as empty; say what it is.
    if (std::filesystem::is_directory(file, ignored)) {
      openError = EISDIR;
    } else {
      errno = 0;
      in.open(file, std::ios::binary);
      if (!in.is_open()) openError = errno != 0 ? errno : EIO;
    }
    if (openError != 0) {
      aErr << kPrefix << BenchMergeMessage::kCannotRead << file << ": " << std::strerror(openError) << '\n';
      return 1;
    }
    std::string line;
    size_t lineNumber = 0;
    int summaries = 0;
    while (std::getline(in, line)) {
      ++lineNumber;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (BenchLineEvent(line) != "benchsummary") continue;
      try {
        const auto summary = std::make_unique<TbrzBenchSummary>(TbrzBenchSummary::FromJSON(line));
        for (const std::string& name : MergeBenchSummary(*merged, *summary)) {
          if (std::find(reported.begin(), reported.end(), name) != reported.end()) continue;
          reported.push_back(name);
          aErr << kPrefix << name << BenchMergeMessage::kDiffers << '\n';
        }
      } catch (const EBenchFormatError& error) {
        aErr << kPrefix << file << " line " << lineNumber << ": " << error.Message() << '\n';
        return 1;
      }
      ++summaries;
    }
    if (in.bad()) {
      aErr << kPrefix << BenchMergeMessage::kCannotRead << file << ": " << std::strerror(errno) << '\n';
      return 1;
    }
    if (summaries == 0) {
      aErr << kPrefix << file << BenchMergeMessage::kNoSummary << '\n';
      return 1;
    }
  }
  aOut << merged->ToJSON() << '\n';
  return aOut.good() ? 0 : 1;
}

}  // namespace brz

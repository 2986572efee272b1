// brzmqtt bench merge over files: counts add, histograms merge exactly, errors end with status 1.

#include "fleet/BenchMerge.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "tests/support/TestSupport.h"

namespace brz {
namespace {

using test::TempDir;

struct ShardedRun {
  std::vector<TbrzBenchSummary> Shards;
  TbrzHistogram WholeLatency;
  TbrzHistogram WholeConnect;
};

// Three shards of one run with made-up but different counts, and the histograms of all samples.
ShardedRun ThreeShards() {
  ShardedRun run;
  // The fixed seed makes the samples, and so the expected histograms and the p99 text checked
  // later, the same on every run.
  std::mt19937_64 generator(7);
  // The log of 2000 as the mean of the underlying normal puts the median sample near 2000, with a
  // long upper tail, so the histograms hold many distinct values.
  std::lognormal_distribution<double> latency(std::log(2000.0), 1.1);
  for (int shard = 1; shard <= 3; ++shard) {
    TbrzBenchSummary summary;
    summary.Params = {"pub", 100, 1, 32, "mqtt://127.0.0.1:1883", "bench/%i", 5};
    summary.Shard = {shard, 3};
    // Starts are 7 ms apart per shard and ends grow by 100 ms per shard, so the merged line must
    // take shard 1's start and shard 3's end.
    summary.StartMs = 1'797'201'900'000 + shard * 7;
    summary.EndMs = summary.StartMs + 20'000 + shard * 100;
    // Durations come out as 20090, 20180 and 20270 ms; the merged duration is expected to be shard
    // 3's, the largest, not their sum.
    summary.DurationMs = 20'000 + static_cast<uint64_t>(shard) * 90;
    // The second field is 100 minus the shard number and the fourth is the shard number, so over
    // shards 1 to 3 they sum to 294 and 6, as the test expects.
    summary.Clients = {100, 100 - static_cast<uint64_t>(shard), 0, static_cast<uint64_t>(shard), 0};
    // Everything but the first field scales with the shard number, so the sums use 1+2+3 = 6:
    // 12000, 11940, 11880 and 6, while the first field gives 3 × 100 = 300.
    summary.Total = {100, 2000u * shard, 1990u * shard, 1980u * shard, static_cast<uint64_t>(shard)};
    // Shard k records 3000·k latency samples; only its first 100 also go into ConnectTime, at half
    // the value, so each histogram has its own expected whole.
    for (int i = 0; i < 3000 * shard; ++i) {
      const auto value = static_cast<uint64_t>(latency(generator));
      summary.Latency.Record(value);
      run.WholeLatency.Record(value);
      if (i < 100) {
        summary.ConnectTime.Record(value / 2);
        run.WholeConnect.Record(value / 2);
      }
    }
    run.Shards.push_back(summary);
  }
  return run;
}

// A shard's standard output: bench lines, then its summary.
std::string ShardOutput(const TbrzBenchSummary& aSummary) {
  std::string out;
  for (uint64_t second = 1; second <= 3; ++second) {
    TbrzBenchTick tick;
    tick.Mode = aSummary.Params.Mode;
    tick.Elapsed = second;
    tick.Shard = aSummary.Shard;
    out += tick.ToJSON() + "\n";
  }
  // The summary line ends in "\r\n" rather than "\n", so a merge that reads these files must
  // accept a carriage return before the newline.
  return out + aSummary.ToJSON() + "\r\n";
}

struct Result {
  int Status;
  std::string Out;
  std::string Err;
};

// RunBenchMerge writes to in-memory streams, so status, stdout and stderr are all checked without
// starting a process.
Result Merge(const std::vector<std::string>& aFiles) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = RunBenchMerge(aFiles, out, err);
  return {status, out.str(), err.str()};
}

TEST(BenchMerge, ThreeShardFilesAddUpToTheWholeRun) {
  const ShardedRun run = ThreeShards();
  TempDir dir;
  std::vector<std::string> files;
  for (size_t i = 0; i < run.Shards.size(); ++i) {
    dir.Write("shard" + std::to_string(i), ShardOutput(run.Shards[i]));
    files.push_back(dir.File("shard" + std::to_string(i)));
  }
  const Result result = Merge(files);
  ASSERT_EQ(result.Status, 0) << result.Err;
  EXPECT_EQ(result.Err, "");
  ASSERT_EQ(result.Out.back(), '\n');
  // The first newline being the last character proves the output is exactly one line.
  ASSERT_EQ(result.Out.find('\n'), result.Out.size() - 1) << "one line";
  const TbrzBenchSummary merged = TbrzBenchSummary::FromJSON(result.Out);

  EXPECT_EQ(merged.Merged, 3);
  EXPECT_EQ(merged.Shards, (std::vector<std::string>{"1/3", "2/3", "3/3"}));
  // The merged line lists its inputs in file order and is not itself a shard.
  EXPECT_FALSE(merged.Shard.Sharded());
  EXPECT_EQ(merged.Params.Mode, "pub");
  // Clients add up over the shards: 100 each gives 300.
  EXPECT_EQ(merged.Params.Clients, 300u);
  EXPECT_EQ(merged.Params.Qos, 1);
  EXPECT_EQ(merged.StartMs, run.Shards[0].StartMs);
  EXPECT_EQ(merged.EndMs, run.Shards[2].EndMs);
  EXPECT_EQ(merged.DurationMs, run.Shards[2].DurationMs);
  EXPECT_EQ(merged.Clients, (TbrzBenchClients{300, 294, 0, 6, 0}));
  EXPECT_EQ(merged.Total, (TbrzBenchTotals{300, 12000, 11940, 11880, 6}));
  // The merged histograms are those of all samples, bucket for bucket.
  EXPECT_EQ(merged.Latency, run.WholeLatency);
  EXPECT_EQ(merged.ConnectTime, run.WholeConnect);
  EXPECT_EQ(merged.AckLatency.Count(), 0u);
  // The p99 printed in the merged JSON must be computed from the merged histogram, which equals
  // the one of all samples.
  EXPECT_NE(result.Out.find("\"p99\": " + std::to_string(run.WholeLatency.ValueAtPercentile(99))), std::string::npos);

  // A merged summary merges again: with a fourth, unsharded run.
  dir.Write("merged", result.Out);
  TbrzBenchSummary extra = run.Shards[0];
  // Clearing the shard makes this summary unsharded, which the merge labels "whole"; the changed
  // mode shows up as "pub+sub".
  extra.Shard = {};
  extra.Params.Mode = "sub";
  dir.Write("extra", extra.ToJSON() + "\n");
  // The merged file holds only a summary line and no tick lines, and merging it again keeps its
  // three shard labels.
  const Result again = Merge({dir.File("merged"), dir.File("extra")});
  ASSERT_EQ(again.Status, 0) << again.Err;
  const TbrzBenchSummary twice = TbrzBenchSummary::FromJSON(again.Out);
  EXPECT_EQ(twice.Merged, 4);
  EXPECT_EQ(twice.Shards, (std::vector<std::string>{"1/3", "2/3", "3/3", "whole"}));
  EXPECT_EQ(twice.Params.Mode, "pub+sub");
  // 12000 from the earlier merge plus shard 1's 2000 gives 14000.
  EXPECT_EQ(twice.Total.Published, 14000u);
  // The extra summary is a copy of shard 1, so its latency samples count twice in the expected
  // histogram.
  TbrzHistogram all = run.WholeLatency;
  all.Merge(run.Shards[0].Latency);
  EXPECT_EQ(twice.Latency, all);
}

TEST(BenchMerge, RefusalsEndWithStatusOne) {
  const ShardedRun run = ThreeShards();
  TempDir dir;
  dir.Write("one", ShardOutput(run.Shards[0]));
  dir.Write("two", ShardOutput(run.Shards[1]));
  TbrzBenchTick tick;
  tick.Mode = "pub";
  dir.Write("unfinished", tick.ToJSON() + "\n" + tick.ToJSON() + "\n");
  dir.Write("empty", "");
  std::string broken = run.Shards[1].ToJSON();
  broken.replace(broken.find("\"received\": "), 12, "\"received\": -");
  dir.Write("broken", "started\n" + tick.ToJSON() + "\n" + broken + "\n");

  const struct {
    std::vector<std::string> Files;
    std::string Err;
  } cases[] = {
      {{}, "bench merge: no files given (usage: brzmqtt bench merge FILE...)\n"},
      {{dir.File("one"), dir.File("missing")},
       "bench merge: cannot read " + dir.File("missing") + ": No such file or directory\n"},
      {{dir.File("one"), dir.File("unfinished")},
       "bench merge: " + dir.File("unfinished") + " holds no benchsummary line (did its run finish?)\n"},
      {{dir.File("empty")}, "bench merge: " + dir.File("empty") + " holds no benchsummary line (did its run finish?)\n"},
      {{dir.File("one"), dir.File("broken")},
       "bench merge: " + dir.File("broken") +
           " line 3: member 'total.received': expected a whole number from 0, found '-3960'\n"},
      {{dir.File("one"), dir.File("two"), dir.File("one")},
       "bench merge: " + dir.File("one") + " line 4: shard 1/3 is in the merge twice\n"},
      {{dir.Path()}, "bench merge: cannot read " + dir.Path() + ": Is a directory\n"},
      {{dir.File("one"), "--shards"}, "bench merge: unknown option --shards (usage: brzmqtt bench merge FILE...)\n"},
  };
  // Each refusal must leave stdout empty and end with status 1 and exactly the given message.
  for (const auto& item : cases) {
    const Result result = Merge(item.Files);
    EXPECT_EQ(result.Status, 1) << item.Err;
    EXPECT_EQ(result.Out, "") << item.Err;
    EXPECT_EQ(result.Err, item.Err);
  }
}

TEST(BenchMerge, HelpPrintsTheUsage) {
  // --help wins even after a file name: usage goes to stdout with status 0.
  const Result result = Merge({"a-file", "--help"});
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(result.Out, BenchMergeMessage::kUsage);
  EXPECT_EQ(result.Err, "");
}

TEST(BenchMerge, DifferingParametersAreReportedOnceAndTheFirstKept) {
  const ShardedRun run = ThreeShards();
  TempDir dir;
  TbrzBenchSummary other = run.Shards[1];
  other.Params.Qos = 0;
  other.Params.Size = 64;
  TbrzBenchSummary third = run.Shards[2];
  third.Params.Qos = 2;
  dir.Write("one", ShardOutput(run.Shards[0]));
  dir.Write("two", ShardOutput(other));
  dir.Write("three", ShardOutput(third));
  const Result result = Merge({dir.File("one"), dir.File("two"), dir.File("three")});
  ASSERT_EQ(result.Status, 0);
  // qos differs in both the second and the third file yet is reported once, and each parameter is
  // named once.
  EXPECT_EQ(result.Err,
            "bench merge: qos differs between the summaries; the merged line keeps the first\n"
            "bench merge: size differs between the summaries; the merged line keeps the first\n");
  const TbrzBenchSummary merged = TbrzBenchSummary::FromJSON(result.Out);
  // The first file's values stay: qos 1 and size 32, not 0, 2 or 64.
  EXPECT_EQ(merged.Params.Qos, 1);
  EXPECT_EQ(merged.Params.Size, 32u);
}

}  // namespace
}  // namespace brz

// fleet_report_sample FILE.html: writes the report of a made-up minute of load (ramp-up, steady
// publishing, a second without receipts, a latency spike), with texts that need escaping.

#include <cmath>
#include <iostream>
#include <random>

#include "common/Exception.h"
#include "fleet/BenchReport.h"

int main(int argc, char** argv) {
  using namespace brz;
  if (argc != 2) {
    std::cerr << "usage: fleet_report_sample FILE.html\n";
    return 2;
  }
  std::mt19937_64 generator(42);
  TbrzBenchSummary summary;
  summary.Params = {"pub", 1000, 1, 32, "mqtt://bench:secret@127.0.0.1:1883/<b>", "bench/%i</script><script>window.benchErrors.push('injected')</script>", 5};
  summary.Shard = {1, 2};
  summary.StartMs = 1'797'201'900'000;
  std::vector<TbrzBenchTick> ticks;
  TbrzBenchTotals total;
  for (uint64_t second = 1; second <= 60; ++second) {
    TbrzBenchTick tick;
    tick.Mode = "pub";
    tick.Elapsed = second;
    tick.Shard = summary.Shard;
    tick.Rate.Connect = second <= 20 ? 50 : 0;
    total.Connected += tick.Rate.Connect;
    const uint64_t up = total.Connected;
    tick.Rate.Publish = second < 3 ? 0 : up + generator() % 20;
    // Second 30: the subscriber side stalled, nothing received, no latency samples.
    tick.Rate.Receive = second == 30 ? 0 : tick.Rate.Publish - std::min<uint64_t>(tick.Rate.Publish, generator() % 5);
    total.Published += tick.Rate.Publish;
    total.Acked += tick.Rate.Publish;
    total.Received += tick.Rate.Receive;
    tick.Clients = {1000, up, second <= 20 ? 50u : 0u, 0, 0};
    tick.Total = total;
    TbrzHistogram latency;
    TbrzHistogram ack;
    const double centre = 600.0 + 10.0 * static_cast<double>(second) + (second >= 40 && second <= 42 ? 20000.0 : 0.0);
    std::lognormal_distribution<double> spread(std::log(centre), 0.5);
    for (uint64_t i = 0; i < tick.Rate.Receive; ++i) latency.Record(static_cast<uint64_t>(spread(generator)));
    for (uint64_t i = 0; i < tick.Rate.Publish; ++i) ack.Record(static_cast<uint64_t>(spread(generator) * 0.8));
    for (int i = 0; i < static_cast<int>(tick.Rate.Connect); ++i) {
      summary.ConnectTime.Record(1500 + generator() % 3000);
    }
    tick.Latency = TbrzBenchLatency::Of(latency);
    tick.AckLatency = TbrzBenchLatency::Of(ack);
    summary.Latency.Merge(latency);
    summary.AckLatency.Merge(ack);
    ticks.push_back(tick);
  }
  summary.EndMs = summary.StartMs + 60'012;
  summary.DurationMs = 60'012;
  summary.Clients = {1000, 1000, 0, 0, 0};
  summary.Total = total;
  try {
    WriteBenchReport(argv[1], ticks, summary);
  } catch (const Exception& error) {
    std::cerr << error.ClassName() << ": " << error.Message() << '\n';
    return 1;
  }
  return 0;
}

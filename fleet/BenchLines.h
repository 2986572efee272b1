#pragma once
// The JSON lines of the load-test mode, written and read back:
//  - a bench line per second on standard output (what happened in that second, and totals so far);
//  - one benchsummary line at the end, whose encoded histograms let summaries of shards merge to
//    exactly the summary of the whole run.
// Member names are lower case without separators, as the program's event lines. Every text is
// JSON-escaped. FromJSON is strict: a line that is not one JSON object of the members below, with
// the right kinds, throws EBenchFormatError naming the member.
//
// A bench line (latency members only when the second had samples; shard only when sharded):
// {"event": "bench", "mode": "pub", "elapsed": 3, "shard": "1/2",
//  "clients": {"target": 1000, "up": 998, "connecting": 2, "refused": 0, "lost": 0},
//  "rate": {"connect": 0, "publish": 1000, "receive": 998},
//  "total": {"connected": 1000, "published": 3000, "acked": 2990, "received": 2994, "errors": 0},
//  "latency": {"p50": 410, "p90": 650, "p99": 1200, "p999": 2100, "max": 2300},
//  "acklatency": {"p50": 380, "p90": 600, "p99": 1100, "p999": 1900, "max": 2000}}

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/Histogram.h"

namespace brz {

// --shard I/N: this process is shard Index (1..Count) of Count. Count 0: not sharded.
struct TbrzBenchShard {
  int Index = 0;
  int Count = 0;
  bool Sharded() const { return Count > 0; }
  // "I/N"
  std::string Text() const;
  // Reads "I/N" with 1 <= I <= N; throws EBenchFormatError otherwise.
  static TbrzBenchShard Parse(std::string_view aText);
  bool operator==(const TbrzBenchShard&) const = default;
};

// Session states at the moment of the line (gauges, not counts of the second).
struct TbrzBenchClients {
  uint64_t Target = 0;      // sessions this process is to hold
  uint64_t Up = 0;          // connected now
  uint64_t Connecting = 0;  // connect sent, no answer yet
  uint64_t Refused = 0;     // the broker refused (CONNACK with an error) or the socket failed
  uint64_t Lost = 0;        // were up, then ended without being asked to
  bool operator==(const TbrzBenchClients&) const = default;
};

// Events in the one second the line covers.
struct TbrzBenchRates {
  uint64_t Connect = 0;
  uint64_t Publish = 0;
  uint64_t Receive = 0;
  bool operator==(const TbrzBenchRates&) const = default;
};

// Counts since the start of the run.
struct TbrzBenchTotals {
  uint64_t Connected = 0;
  uint64_t Published = 0;
  uint64_t Acked = 0;  // QoS 1/2 publications the broker completed (PUBACK / PUBCOMP)
  uint64_t Received = 0;
  uint64_t Errors = 0;
  bool operator==(const TbrzBenchTotals&) const = default;
};

// Percentiles in microseconds.
struct TbrzBenchLatency {
  uint64_t P50 = 0;
  uint64_t P90 = 0;
  uint64_t P99 = 0;
  uint64_t P999 = 0;
  uint64_t Max = 0;
  // The percentiles of a histogram; none when it is empty (the member is then left out).
  static std::optional<TbrzBenchLatency> Of(const TbrzHistogram& aHistogram);
  bool operator==(const TbrzBenchLatency&) const = default;
};

struct TbrzBenchTick {
  std::string Mode;      // "conn", "pub" or "sub"
  uint64_t Elapsed = 0;  // whole seconds since the run started
  TbrzBenchShard Shard;
  TbrzBenchClients Clients;
  TbrzBenchRates Rate;
  TbrzBenchTotals Total;
  std::optional<TbrzBenchLatency> Latency;     // publish to receipt
  std::optional<TbrzBenchLatency> AckLatency;  // publish to PUBACK / PUBCOMP (QoS 1/2)

  std::string ToJSON() const;
  static TbrzBenchTick FromJSON(std::string_view aLine);
  bool operator==(const TbrzBenchTick&) const = default;
};

// What the run was asked to do. Url carries no user name or password (StripUrlCredentials).
struct TbrzBenchParams {
  std::string Mode;       // "conn", "pub", "sub"; a merge of different modes joins them: "pub+sub"
  uint64_t Clients = 0;   // sessions asked for (a merge adds them)
  int Qos = 0;
  uint64_t Size = 0;      // payload bytes
  std::string Url;
  std::string Topic;      // the topic template as given (%i, %c unexpanded); empty for conn
  int Version = 5;        // 5 or 311 (3.1.1)
  bool operator==(const TbrzBenchParams&) const = default;
};

// The whole run. Derived members (rate, the percentile objects) are written from the counts and
// histograms and ignored when read: the histograms are the record.
//
// {"event": "benchsummary", "mode": "pub", "shard": "1/2",
//  "params": {"clients": 1000, "qos": 1, "size": 32, "url": "mqtt://127.0.0.1:1883",
//             "topic": "bench/%i", "version": 5},
//  "start": "2026-12-13T22:45:00.000Z", "end": "2026-12-13T22:45:20.004Z", "duration": 20.004,
//  "clients": {...as in bench...}, "total": {...as in bench...},
//  "rate": {"connect": 50.0, "publish": 998.8, "receive": 998.5},
//  "connecttime": {"count": 1000, "min": 800, "mean": 1200.5, "p50": .., "p90": .., "p99": .., "p999": .., "max": ..},
//  "latency": {...same shape...}, "acklatency": {...same shape...},
//  "histograms": {"connecttime": {...}, "latency": {...}, "acklatency": {...}}}
//
// A merged summary has no "shard" member but "merged": N (summaries merged) and
// "shards": ["1/3", "2/3", "3/3"] (an unsharded input is listed as "whole").
struct TbrzBenchSummary {
  TbrzBenchParams Params;
  TbrzBenchShard Shard;
  int Merged = 0;                   // 0: the line of one process
  std::vector<std::string> Shards;  // with Merged: the inputs' shards
  int64_t StartMs = 0;              // Unix time in milliseconds (written as UTC ISO 8601)
  int64_t EndMs = 0;
  uint64_t DurationMs = 0;          // measured run time (a merge keeps the longest)
  TbrzBenchClients Clients;         // states at the end
  TbrzBenchTotals Total;
  TbrzHistogram ConnectTime;        // connect sent to CONNACK, µs
  TbrzHistogram Latency;            // publish to receipt, µs
  TbrzHistogram AckLatency;         // publish to PUBACK / PUBCOMP, µs

  std::string ToJSON() const;
  static TbrzBenchSummary FromJSON(std::string_view aLine);
  bool operator==(const TbrzBenchSummary&) const = default;
};

// The event of a line whose first member is "event" (as every line of the program has it), or empty
// for any other line: a cheap test for readers that pick lines of one kind out of a stream.
std::string BenchLineEvent(std::string_view aLine);

// "mqtt://user:pass@host:1883/x" -> "mqtt://host:1883/x"; a URL without credentials is unchanged.
std::string StripUrlCredentials(std::string_view aUrl);

// UTC ISO 8601 with milliseconds ("2026-12-13T22:45:00.123Z") and back (throws EBenchFormatError).
std::string FormatBenchTime(int64_t aUnixMs);
int64_t ParseBenchTime(std::string_view aText);

}  // namespace brz

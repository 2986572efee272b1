#pragma once
// The options of brzmqtt bench conn | pub | sub, read into one value type, and the pure rules that
// follow from them: which client numbers this shard runs, client ids and topics from templates,
// each client's share of -L, the start time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/TLSSwitches.h"
#include "fleet/BenchLines.h"

namespace brz {

enum class TbrzBenchMode : uint8_t { Conn, Pub, Sub };
const char* BenchModeName(TbrzBenchMode aMode);

// Where the clients connect, from -h/-p or a URL.
struct TbrzBenchTarget {
  std::string Scheme = "mqtt";  // mqtt, mqtts, ws, wss
  std::string Host = "localhost";
  int Port = 1883;
  std::string Path = "/mqtt";   // ws and wss only
  // mqtt://user:pass@host: read from the URL, moved into the options (never printed).
  std::string UserName, Password;
  bool HasUserName = false, HasPassword = false;
  bool TLS() const { return Scheme == "mqtts" || Scheme == "wss"; }
  bool WebSocket() const { return Scheme == "ws" || Scheme == "wss"; }
  // mqtt://host:port, ws://host:port/path; IPv6 hosts in brackets.
  std::string Url() const;
};

// The TLS switches (TbrzTLSSwitches) are the base.
struct TbrzBenchOptions : TbrzTLSSwitches {
  TbrzBenchMode Mode = TbrzBenchMode::Conn;
  TbrzBenchTarget Target;
  // Clients.
  uint64_t Clients = 200;        // -c: clients of the whole run (every shard together)
  uint64_t StartNumber = 1;      // -n: number of the first client of the run
  double ConnectIntervalMs = 10; // -i, or 1000 / -R
  std::string Prefix;            // --prefix (default: the host name)
  std::string IdTemplate;        // --id (default "<prefix>_bench_<mode>_%i")
  int Version = 5;               // -V: 5 or 4 (3.1.1)
  int KeepAlive = 300;           // -k seconds
  int ConnectTimeoutS = 10;      // --connect-timeout: TCP, TLS, WebSocket and CONNACK together
  bool Clean = true;             // --clean
  int64_t SessionExpiry = 3600;  // -x seconds (MQTT 5, with --clean false)
  std::string UserName, Password;
  bool HasUserName = false, HasPassword = false;
  std::vector<std::string> IfAddrs;  // --ifaddr
  // Messages.
  int QoS = 0;
  bool Retain = false;
  uint64_t Size = 256;           // -s payload bytes
  uint64_t PublishIntervalMs = 1000;  // -I
  uint64_t Limit = 0;            // -L: messages of the whole run (0: no limit)
  std::vector<std::string> Topics;    // -t (templates)
  // Run.
  uint64_t DurationS = 0;        // -d (0: until the work is done or a signal)
  int Loops = 0;                 // --loops (0: the cores this process may use)
  TbrzBenchShard Shard;          // --shard / --shards
  std::optional<int64_t> StartAtMs;   // --start-at, unix milliseconds
  std::string Report;            // --report FILE.html
  bool Quiet = false;

  // The first client number of this process and how many it runs.
  uint64_t FirstNumber() const;
  uint64_t LocalClients() const;
  // -L share of the client with number aNumber (spread evenly over the run's clients).
  uint64_t LimitShare(uint64_t aNumber) const;
  // The sum of the shares of this process's clients.
  uint64_t LocalLimit() const;
  TbrzBenchParams Params() const;
};

struct TbrzBenchParse {
  TbrzBenchOptions Options;
  int Exit = -1;  // >= 0: end now with this status (help printed, or the usage error written)
  bool Merge = false;
  std::vector<std::string> MergeFiles;
};

// aArgs excludes the program name and the word "bench". Usage errors are written to aErr.
TbrzBenchParse ParseBench(const std::vector<std::string>& aArgs, std::ostream& aOut, std::ostream& aErr);
std::string BenchHelp();

// Expands %i (client number), %c (client id) and %% in a template.
std::string ExpandBenchTemplate(std::string_view aTemplate, uint64_t aNumber, std::string_view aClientId);
// True when every % is followed by i, c or %.
bool ValidBenchTemplate(std::string_view aTemplate);

// The clients of shard I of N when the run has aClients: the 0-based index of the first and the count.
// The first (aClients % N) shards hold one client more.
void BenchShardRange(uint64_t aClients, const TbrzBenchShard& aShard, uint64_t& aFirst, uint64_t& aCount);

// --start-at: RFC 3339 ("2026-12-13T23:00:00Z", "...+01:00", fractions) or unix seconds; nothing when
// the text is neither.
std::optional<int64_t> ParseBenchStartAt(std::string_view aText);

// "mqtt://[user[:pass]@]host[:port][/path]" and friends; nothing when it does not read.
std::optional<TbrzBenchTarget> ParseBenchURL(std::string_view aText);

}  // namespace brz

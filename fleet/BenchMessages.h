#pragma once
// Texts of brzmqtt bench (conn, pub, sub): usage errors and diagnostics on standard error.

namespace brz::msg {

inline constexpr const char* kBenchPrefix = "brzmqtt bench: ";
inline constexpr const char* kBenchUsageHint = "Use 'brzmqtt bench --help' to see usage.";
inline constexpr const char* kBenchNoMode = "give a mode: conn, pub, sub or merge";
inline constexpr const char* kBenchUnknownMode = "unknown mode '%s': give conn, pub, sub or merge";
inline constexpr const char* kBenchBadURL = "invalid URL '%s': give mqtt://, mqtts://, ws:// or wss://host[:port][/path]";
inline constexpr const char* kBenchBadPort = "invalid port %d: give 1 to 65535";
inline constexpr const char* kBenchBadVersion = "invalid protocol version '%s': give 5 or 311";
inline constexpr const char* kBenchBadTemplate = "invalid template '%s': only %%i (client number), %%c (client id) and %%%% may follow %%";
inline constexpr const char* kBenchIdTemplate = "the client id template '%s' may not use %%c";
inline constexpr const char* kBenchNoTopic = "%s needs a topic: give -t";
inline constexpr const char* kBenchOneTopic = "pub publishes to one topic: give -t once";
inline constexpr const char* kBenchWildcardTopic = "pub topic '%s' holds a wildcard (+ or #)";
inline constexpr const char* kBenchIntervalAndRate = "give -i or -R, not both";
inline constexpr const char* kBenchBadShard = "invalid shard '%s': give I/N with 1 <= I <= N";
inline constexpr const char* kBenchShardTwice = "give --shard or --shards, not both";
inline constexpr const char* kBenchShardsNoIndex =
    "--shards %d: neither JOB_COMPLETION_INDEX nor SLURM_PROCID is set, so this process cannot tell its shard";
inline constexpr const char* kBenchShardsBadIndex = "--shards %d: %s=%s is not an index from 0 to %d";
inline constexpr const char* kBenchShardsTasks = "--shards %d: SLURM_NTASKS=%s says otherwise";
inline constexpr const char* kBenchShardEmpty = "shard %s of %llu clients holds no client";
inline constexpr const char* kBenchBadStartAt = "invalid --start-at '%s': give RFC 3339 (2026-12-13T23:00:00Z) or unix seconds";
inline constexpr const char* kBenchBadIfAddr = "invalid --ifaddr '%s': give local IPv4 or IPv6 addresses separated by commas";
inline constexpr const char* kBenchCleanValue = "invalid --clean '%s': give true or false";
inline constexpr const char* kBenchTLSOnPlain = "TLS options given for a plain connection: use mqtts:// or wss://";
inline constexpr const char* kBenchLimitPubOnly = "-L needs pub or sub";
inline constexpr const char* kBenchFileLimit =
    "open files are limited to %llu (hard limit): %llu clients need about %llu; raise the hard limit (ulimit -Hn) or use fewer clients";
inline constexpr const char* kBenchInterrupted = "interrupted before the start time";
inline constexpr const char* kBenchNoneConnected = "no client connected";
inline constexpr const char* kBenchReportFailed = "the report could not be written: %s";
inline constexpr const char* kBenchWaiting = "waiting until %s to start";

}  // namespace brz::msg

namespace brz::msg {

inline constexpr const char* kBenchPorts =
    "%llu clients from %llu source address(es) to one broker address need more than the ~28k local ports each "
    "address holds: give more --ifaddr addresses";
inline constexpr const char* kBenchResolve = "cannot resolve '%s': %s";
inline constexpr const char* kBenchTLSContext = "TLS: %s";
inline constexpr const char* kBenchTooLong = "%s would be longer than the 65535 bytes MQTT allows";
inline constexpr const char* kBenchNoConnack = "no CONNACK within the connect time-out";
inline constexpr const char* kBenchNoPingResponse = "no PINGRESP within the keep-alive";
inline constexpr const char* kBenchConnackRefused = "CONNACK %d %s";
inline constexpr const char* kBenchFirstError = "first failure: %s";

}  // namespace brz::msg

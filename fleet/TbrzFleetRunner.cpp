/*
 * Drives one bench run. It raises the file limit, resolves the broker once and builds the shared
 * stream, TLS and session options. It can wait for --start-at, then deals the local clients
 * round-robin over the loops and starts them. The main thread wakes at most every 100 ms and sums
 * every loop's atomic counters. Once per full second it takes the histograms and prints a JSON
 * tick and the progress line, until a signal, a closed output or the done test ends the run. Then
 * every client says goodbye, the connections get up to kDrain to close, the last samples are
 * taken, the loops shut down and the summary and report are written.
 */
#include "fleet/TbrzFleetRunner.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>

#include "common/Exception.h"
#include "fleet/BenchMerge.h"
#include "fleet/BenchMessages.h"
#include "fleet/BenchReport.h"
#include "fleet/TbrzFleetLoop.h"
#include "transport/TbrzSocketErrors.h"

namespace brz {

namespace {

using TClock = std::chrono::steady_clock;

// The longest the main thread sleeps between counter checks, so the done test and signals are seen
// within about 100 ms, even between ticks.
constexpr std::chrono::milliseconds kWake{100};
// How long the clients get, after DISCONNECT, for the broker to close their connections.
constexpr std::chrono::milliseconds kDrain{3000};
// Descriptors besides the clients': loops, standard streams, the resolver, the report.
constexpr uint64_t kFileMargin = 64;
// Local ports one source address has for one broker address (the default ephemeral range).
constexpr uint64_t kPortsPerAddress = 28000;

// Wall-clock milliseconds, used only for --start-at and the summary's start and end stamps; all
// durations use the steady clock.
int64_t UnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The cores this process may run on, the default loop count; 1 when the mask cannot be read.
int AffinityCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// The soft limit is raised to the hard limit and read back, since setrlimit may not take. Falling
// short only warns. With 10000 clients and 8 loops the need is 10000 + 64 + 32 = 10096.
void RaiseFileLimit(uint64_t aClients, int aLoops, std::ostream& aErr) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  const uint64_t need = aClients + kFileMargin + 4 * static_cast<uint64_t>(aLoops);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < need)
    aErr << msg::kBenchPrefix
         << FormatMsg(msg::kBenchFileLimit, static_cast<unsigned long long>(limit.rlim_cur),
                      static_cast<unsigned long long>(aClients), static_cast<unsigned long long>(need))
         << "\n";
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Waits up to aWait for SIGINT / SIGTERM; true when one came.
bool WaitForSignal(std::chrono::milliseconds aWait) {
  const sigset_t set = StopSignals();
  // A negative wait becomes zero, a plain poll. A 1500 ms wait becomes {1 s, 500000000 ns}.
  if (aWait.count() < 0) aWait = std::chrono::milliseconds(0);
  timespec timeout{static_cast<time_t>(aWait.count() / 1000), static_cast<long>((aWait.count() % 1000) * 1000000)};
  for (;;) {
    const int got = ::sigtimedwait(&set, nullptr, &timeout);
    // A positive result is the number of the signal taken. EINTR waits again with the full
    // timeout, and a timeout returns false.
    if (got > 0) return true;
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

struct TTotals {
  TbrzBenchClients Clients;
  TbrzBenchTotals Total;
  uint64_t Finished = 0, Closing = 0, Started = 0;
};

// Each counter is a separate relaxed load, so the sum is not one snapshot across counters or
// loops; each value is only as fresh as its own load.
TTotals Sum(const std::vector<std::unique_ptr<TbrzFleetLoop>>& aLoops, uint64_t aTarget) {
  TTotals t;
  t.Clients.Target = aTarget;
  for (const auto& loop : aLoops) {
    const TbrzFleetCounters& c = loop->Counters();
    const auto get = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
    t.Clients.Up += get(c.Up);
    t.Clients.Connecting += get(c.Connecting);
    t.Clients.Refused += get(c.Refused);
    t.Clients.Lost += get(c.Lost);
    t.Total.Connected += get(c.Connected);
    t.Total.Published += get(c.Published);
    t.Total.Acked += get(c.Acked);
    t.Total.Received += get(c.Received);
    t.Total.Errors += get(c.Errors);
    t.Finished += get(c.Finished);
    t.Closing += get(c.Closing);
    t.Started += get(c.Started);
  }
  return t;
}

// Picks the unit by size: 999 gives "999us", 1234 gives "1.2ms" and 2500000 gives "2.50s".
std::string Micros(uint64_t aValue) {
  char text[32];
  if (aValue >= 1000000) std::snprintf(text, sizeof text, "%.2fs", static_cast<double>(aValue) / 1e6);
  else if (aValue >= 1000) std::snprintf(text, sizeof text, "%.1fms", static_cast<double>(aValue) / 1e3);
  else std::snprintf(text, sizeof text, "%lluus", static_cast<unsigned long long>(aValue));
  return text;
}

// The leading carriage return rewrites the same terminal line, and the trailing erase-to-end
// clears what a longer earlier line left behind.
void Progress(std::ostream& aErr, const TbrzBenchTick& aTick) {
  std::string line = "\r[" + std::to_string(aTick.Elapsed) + "s] up " + std::to_string(aTick.Clients.Up) + "/" +
                     std::to_string(aTick.Clients.Target);
  if (aTick.Clients.Connecting) line += " connecting " + std::to_string(aTick.Clients.Connecting);
  if (aTick.Clients.Refused) line += " refused " + std::to_string(aTick.Clients.Refused);
  if (aTick.Clients.Lost) line += " lost " + std::to_string(aTick.Clients.Lost);
  line += "  conn/s " + std::to_string(aTick.Rate.Connect);
  if (aTick.Mode == "pub") line += "  pub/s " + std::to_string(aTick.Rate.Publish);
  if (aTick.Mode == "sub") line += "  recv/s " + std::to_string(aTick.Rate.Receive);
  if (aTick.Latency) line += "  p99 " + Micros(aTick.Latency->P99);
  if (aTick.AckLatency) line += "  ack p99 " + Micros(aTick.AckLatency->P99);
  line += "\x1b[K";
  aErr << line << std::flush;
}

}  // namespace

int RunFleet(const TbrzBenchOptions& o, std::ostream& aOut, std::ostream& aErr, bool aProgress) {
  TbrzFleetConfig config;
  config.Options = o;
  config.FirstNumber = o.FirstNumber();
  config.LocalClients = o.LocalClients();
  // Takes --loops or the core count, capped at the client count, so 8 cores and 3 clients give 3
  // loops. The max keeps at least one loop when there are no clients.
  config.LoopCount = static_cast<int>(
      std::min<uint64_t>(static_cast<uint64_t>(o.Loops > 0 ? o.Loops : AffinityCores()), config.LocalClients));
  config.LoopCount = std::max(config.LoopCount, 1);

  RaiseFileLimit(config.LocalClients, config.LoopCount, aErr);
  const uint64_t sources = std::max<uint64_t>(1, o.IfAddrs.size());
  // Only a warning: past 28000 clients per source address the local ports of the default range run
  // out.
  if (config.LocalClients > kPortsPerAddress * sources)
    aErr << msg::kBenchPrefix
         << FormatMsg(msg::kBenchPorts, static_cast<unsigned long long>(config.LocalClients),
                      static_cast<unsigned long long>(sources))
         << "\n";

  // A report that cannot be written is said now, not after the run.
  if (!o.Report.empty() && !std::ofstream(o.Report, std::ios::app)) {
    // Opening in append mode creates a missing file but leaves an existing one intact.
    aErr << msg::kBenchPrefix << FormatMsg(msg::kBenchReportFailed, (o.Report + ": " + SystemErrorText(errno)).c_str())
         << "\n";
    return kBenchExitUsage;
  }
  // The broker's address once, for every client.
  std::string error;
  // Every client uses only the first resolved address.
  const std::vector<TbrzStreamAddress> addresses = ResolveStreamAddresses(o.Target.Host, o.Target.Port, error);
  if (addresses.empty()) {
    aErr << msg::kBenchPrefix << FormatMsg(msg::kBenchResolve, o.Target.Host.c_str(), error.c_str()) << "\n";
    return kBenchExitNoneConnected;
  }
  TbrzLoopStreamOptions stream;
  // Any scheme other than mqtts, ws or wss connects over plain TCP.
  stream.Kind = o.Target.Scheme == "mqtts" ? TbrzStreamKind::skTLS
                : o.Target.Scheme == "ws"  ? TbrzStreamKind::skWS
                : o.Target.Scheme == "wss" ? TbrzStreamKind::skWSS
                                           : TbrzStreamKind::skTCP;
  stream.Host = o.Target.Host;
  stream.Port = o.Target.Port;
  stream.Address = addresses.front();
  stream.WSPath = o.Target.Path;
  stream.ConnectTimeoutMs = static_cast<uint32_t>(o.ConnectTimeoutS) * 1000;
  TbrzLoopTLSOptions tls;
  if (o.Target.TLS()) {
    tls.Verify = !o.Insecure;
    tls.CAFile = o.CAFile;
    tls.CAPath = o.CAPath;
    tls.CertFile = o.CertFile;
    tls.KeyFile = o.KeyFile;
    // "tlsv1.2" and "tlsv1.3" become "1.2" and "1.3"; any other value passes through unchanged.
    tls.Version = o.TLSVersion == "tlsv1.2" ? "1.2" : o.TLSVersion == "tlsv1.3" ? "1.3" : o.TLSVersion;
    tls.ALPN = o.ALPN;
    tls.Ciphers = o.Ciphers;
    stream.TLS = TbrzLoopTLSContext::Create(tls, error);
    if (!stream.TLS) {
      aErr << msg::kBenchPrefix << FormatMsg(msg::kBenchTLSContext, error.c_str()) << "\n";
      return kBenchExitUsage;
    }
  }
  config.MessageTransport = o.Target.WebSocket();
  // Without --ifaddr there is one stream option with no bind address; otherwise there is one per
  // address, each a copy of the base.
  if (o.IfAddrs.empty()) config.Streams.push_back(stream);
  for (const std::string& address : o.IfAddrs) {
    config.Streams.push_back(stream);
    config.Streams.back().BindAddress = address;
  }

  TbrzMQTTSessionOptions& session = config.Session;
  session.Version = o.Version == 5 ? TwsMQTTVersion::mqtt5 : TwsMQTTVersion::mqtt311;
  session.CleanSession = o.Clean;
  session.KeepAlive.Enabled = o.KeepAlive > 0;
  session.KeepAlive.Interval = o.KeepAlive;
  session.KeepAlive.Timeout = o.KeepAlive;  // no PINGRESP within one more period: the client is lost
  session.Authentication.Enabled = o.HasUserName || o.HasPassword;
  session.Authentication.UserName = o.UserName;
  session.Authentication.Password = o.Password;
  // The session expiry is sent only for MQTT 5 sessions that are not clean, and only those enable
  // the CONNECT properties.
  if (o.Version == 5 && !o.Clean) {
    session.ConnectProperties.SetEnabled(true);
    session.ConnectProperties.SetSessionExpiryInterval(static_cast<int32_t>(o.SessionExpiry));
  }
  config.Payload.assign(o.Size, 'x');

  // --start-at: nothing connects before that time.
  if (o.StartAtMs) {
    if (*o.StartAtMs > UnixMs() && aProgress)
      aErr << msg::kBenchPrefix << FormatMsg(msg::kBenchWaiting, FormatBenchTime(*o.StartAtMs).c_str()) << "\n";
    // Waits in slices of at most 1 s, recomputing what is left from the wall clock each time. A
    // signal during the wait ends the run before any client starts.
    for (int64_t left = *o.StartAtMs - UnixMs(); left > 0; left = *o.StartAtMs - UnixMs()) {
      if (WaitForSignal(std::chrono::milliseconds(std::min<int64_t>(left, 1000)))) {
        aErr << msg::kBenchPrefix << msg::kBenchInterrupted << "\n";
        return kBenchExitNoneConnected;
      }
    }
  }

  // Each loop gets a TLS context of its own: certificate checks cache values inside the context's
  // store, and contexts shared between loop threads would have them race there.
  std::deque<TbrzFleetConfig> loopConfigs;
  std::vector<std::unique_ptr<TbrzFleetLoop>> loops;
  // Loop 0 uses config and its context. Each later TLS loop gets a copy in a deque, whose elements
  // keep their addresses as more are pushed; this matters because the loop holds its config by
  // reference. Both config and the copies must outlive the loops.
  for (int i = 0; i < config.LoopCount; ++i) {
    const TbrzFleetConfig* loopConfig = &config;
    if (i > 0 && o.Target.TLS()) {
      loopConfigs.push_back(config);
      const std::shared_ptr<TbrzLoopTLSContext> context = TbrzLoopTLSContext::Create(tls, error);
      if (!context) {
        aErr << msg::kBenchPrefix << FormatMsg(msg::kBenchTLSContext, error.c_str()) << "\n";
        return kBenchExitUsage;
      }
      for (TbrzLoopStreamOptions& each : loopConfigs.back().Streams) each.TLS = context;
      loopConfig = &loopConfigs.back();
    }
    loops.push_back(std::make_unique<TbrzFleetLoop>(*loopConfig, i));
  }
  // Deals round-robin. With 3 loops, clients FirstNumber+0, +1 and +2 go to loops 0, 1 and 2, and
  // +3 goes back to loop 0. Together with Pace's slots, this starts the clients in number order.
  for (uint64_t j = 0; j < config.LocalClients; ++j)
    loops[j % loops.size()]->AddClient(config.FirstNumber + j);

  const TClock::time_point start = TClock::now();
  const int64_t startUnix = UnixMs();
  for (auto& loop : loops) loop->Start();

  std::vector<TbrzBenchTick> ticks;
  TbrzFleetSample whole;
  // Starting from the sum before the first tick makes the first tick's rates cover one second.
  TTotals last = Sum(loops, config.LocalClients);
  uint64_t elapsed = 0;
  const uint64_t localLimit = o.LocalLimit();
  // Pub with -L ends once every local client has finished its share. Sub with a limit ends once
  // this process has received its local limit.
  const auto done = [&](const TTotals& t) {
    if (o.DurationS > 0 && TClock::now() - start >= std::chrono::seconds(o.DurationS)) return true;
    if (o.Mode == TbrzBenchMode::Pub && o.Limit > 0 && t.Finished >= config.LocalClients) return true;
    if (o.Mode == TbrzBenchMode::Sub && o.Limit > 0 && t.Total.Received >= localLimit) return true;
    // Every client started and none is up or on its way: nothing is left to measure.
    return t.Started >= config.LocalClients && t.Clients.Up == 0 && t.Clients.Connecting == 0;
  };
  // Each second's histograms are printed, then merged into the run's whole. A line is kept only
  // when a report is asked for.
  const auto tick = [&](const TTotals& t) {
    TbrzFleetSample second;
    for (auto& loop : loops) loop->TakeSample(second);
    TbrzBenchTick line;
    line.Mode = BenchModeName(o.Mode);
    line.Elapsed = elapsed;
    line.Shard = o.Shard;
    line.Clients = t.Clients;
    line.Total = t.Total;
    // The rates are the differences between this tick's totals and the last tick's, one second
    // apart.
    line.Rate.Connect = t.Total.Connected - last.Total.Connected;
    line.Rate.Publish = t.Total.Published - last.Total.Published;
    line.Rate.Receive = t.Total.Received - last.Total.Received;
    line.Latency = TbrzBenchLatency::Of(second.Latency);
    line.AckLatency = TbrzBenchLatency::Of(second.AckLatency);
    whole.ConnectTime.Merge(second.ConnectTime);
    whole.Latency.Merge(second.Latency);
    whole.AckLatency.Merge(second.AckLatency);
    if (whole.FirstError.empty()) whole.FirstError = second.FirstError;
    last = t;
    aOut << line.ToJSON() << "\n" << std::flush;
    if (aProgress) Progress(aErr, line);
    if (!o.Report.empty()) ticks.push_back(std::move(line));
  };

  for (;;) {
    const TClock::time_point nextTick = start + std::chrono::seconds(elapsed + 1);
    // Waits until 1 ms past the next tick, but never more than kWake. With 350 ms left it waits
    // 100, 100 and 100, then 51. A late wake gives a negative wait, which WaitForSignal turns into
    // a poll, so missed ticks are caught up one per pass.
    const auto wait = std::min<std::chrono::milliseconds>(
        kWake, std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - TClock::now()) +
                   std::chrono::milliseconds(1));
    if (WaitForSignal(wait)) break;
    const TTotals t = Sum(loops, config.LocalClients);
    if (TClock::now() >= nextTick) {
      ++elapsed;
      tick(t);
      // Nobody reads the lines any more (| head -1): the run ends as on a signal.
      if (!aOut) break;
    }
    if (done(t)) break;
  }

  // The states at the end of the run, before the goodbyes.
  const TTotals atEnd = Sum(loops, config.LocalClients);
  const TClock::time_point stop = TClock::now();
  const int64_t stopUnix = UnixMs();
  for (auto& loop : loops) loop->StopAll();
  // The broker closes each connection after DISCONNECT; a second signal stops waiting for it.
  for (const TClock::time_point until = TClock::now() + kDrain; TClock::now() < until;) {
    if (WaitForSignal(std::chrono::milliseconds(20))) break;
    const TTotals t = Sum(loops, config.LocalClients);
    if (t.Closing == 0 && t.Clients.Connecting == 0 && t.Clients.Up == 0) break;
  }
  TbrzFleetSample rest;
  // Collects what the loops measured during the drain, after the last tick.
  for (auto& loop : loops) loop->TakeSample(rest);
  whole.ConnectTime.Merge(rest.ConnectTime);
  whole.Latency.Merge(rest.Latency);
  whole.AckLatency.Merge(rest.AckLatency);
  const TTotals final = Sum(loops, config.LocalClients);
  // Destroys every client on its own loop's thread, then stops that thread.
  for (auto& loop : loops) loop->Shutdown();
  if (aProgress) aErr << "\n" << std::flush;

  TbrzBenchSummary summary;
  summary.Params = o.Params();
  summary.Shard = o.Shard;
  summary.StartMs = startUnix;
  summary.EndMs = stopUnix;
  summary.DurationMs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(stop - start).count());
  summary.Clients = atEnd.Clients;
  // Up, connecting and lost are as of the run's end, while refused and the totals come from the
  // final sum, so what the drain counted is included.
  summary.Clients.Refused = final.Clients.Refused;
  summary.Total = final.Total;
  summary.ConnectTime = whole.ConnectTime;
  summary.Latency = whole.Latency;
  summary.AckLatency = whole.AckLatency;
  aOut << summary.ToJSON() << "\n" << std::flush;

  // Prefers the error seen during the run; otherwise reports the one from the drain.
  if (!rest.FirstError.empty() || !whole.FirstError.empty())
    aErr << msg::kBenchPrefix << FormatMsg(msg::kBenchFirstError, (whole.FirstError.empty() ? rest : whole).FirstError.c_str())
         << "\n";
  int status = kBenchExitOK;
  if (!o.Report.empty()) {
    try {
      WriteBenchReport(o.Report, ticks, summary);
    } catch (const Exception& e) {
      aErr << msg::kBenchPrefix << FormatMsg(msg::kBenchReportFailed, e.what()) << "\n";
      status = kBenchExitUsage;
    }
  }
  // Having no client connected overrides a report failure as the exit status.
  if (final.Total.Connected == 0) {
    aErr << msg::kBenchPrefix << msg::kBenchNoneConnected << "\n";
    status = kBenchExitNoneConnected;
  }
  return status;
}

namespace {

int RunBenchCommand(const std::vector<std::string>& aArgs) {
  TbrzBenchParse parse = ParseBench(aArgs, std::cout, std::cerr);
  // A non-negative Exit means the parse already answered the command, for help or bad arguments.
  if (parse.Exit >= 0) return parse.Exit;
  if (parse.Merge) return RunBenchMerge(parse.MergeFiles, std::cout, std::cerr);
  // Taken by sigtimedwait on this thread; every loop thread inherits the mask.
  const sigset_t stops = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // The progress line is shown only when stderr is a terminal and --quiet is off.
  const bool progress = !parse.Options.Quiet && ::isatty(2) == 1;
  return RunFleet(parse.Options, std::cout, std::cerr, progress);
}

}  // namespace

int RunBench(const std::vector<std::string>& aArgs) {
  const int status = RunBenchCommand(aArgs);
  // The caller ends the process without running destructors: what is buffered goes out now.
  std::cout.flush();
  std::cerr.flush();
  return status;
}

}  // namespace brz

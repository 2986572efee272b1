// brzmqtt bench against mosquitto on loopback: exact counts in the summary, clean goodbyes seen by
// the broker, signals, usage errors, shards started by GNU parallel and merged, and (FleetLoad) 10,000
// sessions from one process.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "fleet/BenchLines.h"
#include "fleet/BenchMessages.h"
#include "tests/support/TestCerts.h"
#include "tests/support/TestSupport.h"

namespace brz {
namespace {

using namespace std::chrono_literals;
using test::Process;
using test::TestCerts;

// mosquitto on free loopback ports (TCP and WebSocket) with no connection cap, started through
// prlimit so its open-file limit holds 10,000 sessions; its log goes to a file the tests read.
class FleetBroker {
 public:
  // aPasswords: "user:password" lines; then only those may connect.
  explicit FleetBroker(bool aLogAll = true, bool aTLS = false, const std::string& aPasswords = "") {
    FPort = test::FreeTcpPort();
    FWsPort = test::FreeTcpPort();
    std::string config = "user root\npersistence false\n";
    if (aPasswords.empty()) {
      config += "allow_anonymous true\n";
    } else {
      FDir.Write("passwords", aPasswords);
      Process hash({"mosquitto_passwd", "-U", FDir.File("passwords")}, true);
      if (hash.Wait(10s) != 0) throw std::runtime_error("mosquitto_passwd failed");
      config += "allow_anonymous false\npassword_file " + FDir.File("passwords") + "\n";
    }
    config += "log_dest file " + FDir.File("broker.log") + "\n";
    config += aLogAll ? "log_type all\n" : "log_type error\n";
    config += "listener " + std::to_string(FPort) + " 127.0.0.1\nmax_connections -1\n";
    config += "listener " + std::to_string(FWsPort) + "\nprotocol websockets\nbind_interface lo\nmax_connections -1\n";
    if (aTLS) {
      const TestCerts& c = TestCerts::Get();
      const std::string files = "cafile " + c.CAFile + "\ncertfile " + c.ServerCert + "\nkeyfile " + c.ServerKey + "\n";
      FTLSPort = test::FreeTcpPort();
      FWssPort = test::FreeTcpPort();
      config += "listener " + std::to_string(FTLSPort) + " 127.0.0.1\n" + files;
      config += "listener " + std::to_string(FWssPort) + "\nprotocol websockets\nbind_interface lo\n" + files;
    }
    FDir.Write("mosquitto.conf", config);
    // Its soft limit raised to the hard one (raising the hard one needs a privilege the tests lack).
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const std::string hard = limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max);
    FProcess = std::make_unique<Process>(
        std::vector<std::string>{"prlimit", "--nofile=" + hard + ":" + hard, "mosquitto", "-c", FDir.File("mosquitto.conf")},
        true);
    for (const int port : {FPort, FWsPort, FTLSPort, FWssPort})
      if (port && !test::WaitForListening("127.0.0.1", port, 10s))
        throw std::runtime_error("mosquitto did not start: " + FProcess->ReadAll(200ms));
  }
  ~FleetBroker() {
    FProcess->Kill(SIGTERM);
    if (FProcess->Wait(5s) < 0) FProcess->Kill(SIGKILL);
  }
  // Ends the broker at once, as a crash would.
  void Crash() {
    FProcess->Kill(SIGKILL);
    FProcess->Wait(5s);
  }
  std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(FPort); }
  std::string WsUrl() const { return "ws://127.0.0.1:" + std::to_string(FWsPort) + "/mqtt"; }
  std::string TLSUrl() const { return "mqtts://127.0.0.1:" + std::to_string(FTLSPort); }
  std::string WssUrl() const { return "wss://127.0.0.1:" + std::to_string(FWssPort) + "/mqtt"; }
  std::vector<std::string> LogLines() const {
    std::ifstream in(FDir.File("broker.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Log lines holding every one of aNeedles.
  size_t Count(std::initializer_list<std::string> aNeedles) const {
    size_t count = 0;
    for (const std::string& line : LogLines()) {
      bool all = true;
      for (const std::string& needle : aNeedles) all = all && line.find(needle) != std::string::npos;
      count += all;
    }
    return count;
  }
  // Waits (bounded) until Count reaches aCount; returns the count reached.
  size_t WaitCount(std::initializer_list<std::string> aNeedles, size_t aCount) const {
    const auto until = std::chrono::steady_clock::now() + 15s;
    size_t count = Count(aNeedles);
    while (count < aCount && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      count = Count(aNeedles);
    }
    return count;
  }

 private:
  test::TempDir FDir;
  int FPort = 0, FWsPort = 0, FTLSPort = 0, FWssPort = 0;
  std::unique_ptr<Process> FProcess;
};

struct BenchRun {
  int Status = -1;
  std::string Err;
  std::vector<TbrzBenchTick> Ticks;
  std::vector<TbrzBenchSummary> Summaries;
  const TbrzBenchSummary& Summary() const { return Summaries.front(); }
};

// The bench's lines are not the console's event lines (they have a reader of their own, FromJSON,
// which is strict): the program runs under env, so the console event-line log does not take them.
std::vector<std::string> BenchArgs(const std::vector<std::string>& aArgs) {
  std::vector<std::string> argv{"env", test::BrzmqttPath(), "bench"};
  argv.insert(argv.end(), aArgs.begin(), aArgs.end());
  return argv;
}

void ReadLines(const std::string& aOut, BenchRun& aRun) {
  std::istringstream in(aOut);
  for (std::string line; std::getline(in, line);) {
    const std::string event = BenchLineEvent(line);
    if (event == "bench") aRun.Ticks.push_back(TbrzBenchTick::FromJSON(line));
    else if (event == "benchsummary") aRun.Summaries.push_back(TbrzBenchSummary::FromJSON(line));
    else ADD_FAILURE() << "not a bench line: " << line;
  }
}

BenchRun Bench(const std::vector<std::string>& aArgs, std::chrono::milliseconds aTimeout = 60s) {
  Process program(BenchArgs(aArgs));
  BenchRun run;
  const std::string out = program.ReadAll(aTimeout);
  run.Status = program.Wait(10s);
  run.Err = program.ReadStderr();
  ReadLines(out, run);
  return run;
}

// Every run ends with exactly one summary line after its per-second lines.
void ExpectOneSummary(const BenchRun& aRun) {
  ASSERT_EQ(aRun.Summaries.size(), 1u) << aRun.Err;
  for (size_t i = 0; i < aRun.Ticks.size(); ++i) EXPECT_EQ(aRun.Ticks[i].Elapsed, i + 1);
}

TEST(FleetRun, ConnHoldsTheSessionsAndSaysGoodbyeToEach) {
  FleetBroker broker;
  test::TempDir dir;
  const BenchRun run = Bench({"conn", broker.Url(), "-c", "40", "-R", "2000", "-d", "3", "--prefix", "cg", "--loops",
                              "2", "--report", dir.File("run.html")});
  EXPECT_EQ(run.Status, 0) << run.Err;
  ExpectOneSummary(run);
  ASSERT_FALSE(run.Ticks.empty());
  EXPECT_EQ(run.Ticks.back().Clients.Up, 40u);
  const TbrzBenchSummary& s = run.Summary();
  EXPECT_EQ(s.Params.Mode, "conn");
  EXPECT_EQ(s.Params.Clients, 40u);
  EXPECT_EQ(s.Clients.Target, 40u);
  EXPECT_EQ(s.Clients.Up, 40u);
  EXPECT_EQ(s.Clients.Refused, 0u);
  EXPECT_EQ(s.Clients.Lost, 0u);
  EXPECT_EQ(s.Total.Connected, 40u);
  EXPECT_EQ(s.Total.Errors, 0u);
  EXPECT_EQ(s.ConnectTime.Count(), 40u);
  EXPECT_GE(s.DurationMs, 3000u);
  // Each session ended with DISCONNECT: the broker says "disconnected", never "closed its connection".
  EXPECT_EQ(broker.WaitCount({"Client cg_bench_conn_", " disconnected."}, 40), 40u);
  EXPECT_EQ(broker.Count({"cg_bench_conn_", "closed its connection"}), 0u);
  std::ifstream report(dir.File("run.html"));
  const std::string page((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
  EXPECT_NE(page.find("<html"), std::string::npos);
}

TEST(FleetRun, ConnOverTLSAndWSSVerifiesTheBroker) {
  FleetBroker broker(true, true);
  const std::string ca = TestCerts::Get().CAFile;
  for (const std::string& url : {broker.TLSUrl(), broker.WssUrl()}) {
    SCOPED_TRACE(url);
    const std::string prefix = url.substr(0, url.find(':'));
    const BenchRun run = Bench({"conn", url, "--cafile", ca, "-c", "10", "-R", "1000", "-d", "2", "--prefix", prefix});
    EXPECT_EQ(run.Status, 0) << run.Err;
    ExpectOneSummary(run);
    EXPECT_EQ(run.Summary().Total.Connected, 10u);
    EXPECT_EQ(run.Summary().Params.Url, url);
    EXPECT_EQ(broker.WaitCount({"Client " + prefix + "_bench_conn_", " disconnected."}, 10), 10u);
  }
  // Without the test CA the broker's certificate does not verify: every client is refused.
  const BenchRun refused = Bench({"conn", broker.TLSUrl(), "-c", "3", "-R", "1000", "-d", "20"});
  EXPECT_EQ(refused.Status, 2);
  ASSERT_EQ(refused.Summaries.size(), 1u);
  EXPECT_EQ(refused.Summary().Clients.Refused, 3u);
}

TEST(FleetRun, SourceAddressesAreTakenInTurn) {
  FleetBroker broker;
  const BenchRun run =
      Bench({"conn", broker.Url(), "--ifaddr", "127.0.0.2,127.0.0.3", "-c", "4", "-R", "1000", "-d", "2", "--prefix", "if"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  ExpectOneSummary(run);
  EXPECT_EQ(run.Summary().Total.Connected, 4u);
  EXPECT_EQ(broker.Count({"New client connected from 127.0.0.2:", " as if_bench_conn_"}), 2u);
  EXPECT_EQ(broker.Count({"New client connected from 127.0.0.3:", " as if_bench_conn_"}), 2u);
}

TEST(FleetRun, PubToSubCountsExactlyAtEveryQoS) {
  FleetBroker broker;
  for (const int qos : {0, 1, 2}) {
    SCOPED_TRACE("qos " + std::to_string(qos));
    const std::string q = std::to_string(qos);
    // The subscribers of QoS 1 come over WebSocket: the same counts on the other transport.
    const std::string subUrl = qos == 1 ? broker.WsUrl() : broker.Url();
    Process sub(BenchArgs({"sub", subUrl, "-c", "10", "-R", "1000", "-t", "q" + q + "/%i", "-q", q, "-L", "100",
                           "-d", "30", "--prefix", "s" + q}));
    // The publishers start once every subscription is in place.
    ASSERT_EQ(broker.WaitCount({"Sending SUBACK to s" + q + "_bench_sub_"}, 10), 10u);
    const BenchRun pub = Bench({"pub", broker.Url(), "-c", "10", "-R", "1000", "-t", "q" + q + "/%i", "-q", q, "-I",
                                "5", "-L", "100", "-s", "64", "-d", "30", "--prefix", "p" + q});
    BenchRun received;
    const std::string out = sub.ReadAll(40s);
    received.Status = sub.Wait(10s);
    received.Err = sub.ReadStderr();
    ReadLines(out, received);

    EXPECT_EQ(pub.Status, 0) << pub.Err;
    ExpectOneSummary(pub);
    EXPECT_EQ(pub.Summary().Total.Published, 100u);
    EXPECT_EQ(pub.Summary().Total.Acked, qos == 0 ? 0u : 100u);
    EXPECT_EQ(pub.Summary().AckLatency.Count(), qos == 0 ? 0u : 100u);
    EXPECT_EQ(pub.Summary().Total.Errors, 0u);
    EXPECT_EQ(pub.Summary().Params.Size, 64u);

    EXPECT_EQ(received.Status, 0) << received.Err;
    ExpectOneSummary(received);
    EXPECT_EQ(received.Summary().Total.Received, 100u);
    // Every payload carried its send time.
    EXPECT_EQ(received.Summary().Latency.Count(), 100u);
    EXPECT_EQ(received.Summary().Total.Errors, 0u);
    // Each subscriber got its own topic's messages: ten each.
    for (int i = 1; i <= 10; ++i)
      EXPECT_EQ(broker.Count({"Sending PUBLISH to s" + q + "_bench_sub_" + std::to_string(i) + " ",
                              "'q" + q + "/" + std::to_string(i) + "'"}),
                10u)
          << i;
  }
}

// --clean false: the broker keeps each session while its client is away and hands over what came
// meanwhile; under 3.1.1 as under 5 (where the session expiry keeps it).
TEST(FleetRun, PersistentSessionsReceiveWhatCameWhileAway) {
  FleetBroker broker;
  for (const std::string version : {"5", "311"}) {
    SCOPED_TRACE("version " + version);
    const std::string topic = "away" + version + "/%i", prefix = "pc" + version;
    const std::vector<std::string> sub{"sub", broker.Url(), "-V", version, "-c", "5", "-R", "1000", "-t", topic,
                                       "-q", "1", "--clean", "false", "--prefix", prefix};
    {
      // Subscribed, then away (a signal ends the run: DISCONNECT, and the broker keeps the sessions).
      Process first(BenchArgs(sub));
      ASSERT_EQ(broker.WaitCount({"Sending SUBACK to " + prefix + "_bench_sub_"}, 5), 5u);
      first.Kill(SIGINT);
      const std::string out = first.ReadAll(20s);
      EXPECT_EQ(first.Wait(10s), 0);
      EXPECT_NE(out.find("\"connected\": 5,"), std::string::npos) << out;
    }

    const BenchRun pub = Bench({"pub", broker.Url(), "-V", version, "-c", "5", "-R", "1000", "-t", topic, "-q", "1",
                                "-I", "5", "-L", "10", "-d", "20", "--prefix", "pp" + version});
    ASSERT_EQ(pub.Summaries.size(), 1u);
    EXPECT_EQ(pub.Summary().Total.Acked, 10u);

    std::vector<std::string> again = sub;
    again.insert(again.end(), {"-L", "10", "-d", "20"});
    const BenchRun back = Bench(again);
    EXPECT_EQ(back.Status, 0) << back.Err;
    ASSERT_EQ(back.Summaries.size(), 1u);
    EXPECT_EQ(back.Summary().Total.Received, 10u);
    EXPECT_EQ(back.Summary().Params.Version, version == "5" ? 5 : 311);
  }
}

TEST(FleetRun, ASignalEndsTheRunWithTheSummaryAndStatusZero) {
  FleetBroker broker;
  for (const int signal : {SIGINT, SIGTERM}) {
    const std::string prefix = "sig" + std::to_string(signal);
    Process program(BenchArgs({"conn", broker.Url(), "-c", "20", "-R", "2000", "--prefix", prefix}));
    ASSERT_TRUE(program.ReadLineContaining("\"up\": 20", 20s).has_value());
    program.Kill(signal);
    BenchRun run;
    const std::string out = program.ReadAll(20s);
    run.Status = program.Wait(10s);
    run.Err = program.ReadStderr();
    ReadLines(out, run);
    EXPECT_EQ(run.Status, 0) << run.Err;
    ASSERT_EQ(run.Summaries.size(), 1u);
    EXPECT_EQ(run.Summary().Total.Connected, 20u);
    EXPECT_EQ(run.Summary().Clients.Up, 20u);
    EXPECT_EQ(broker.WaitCount({"Client " + prefix + "_bench_conn_", " disconnected."}, 20), 20u);
  }
}

TEST(FleetRun, ABrokerThatGoesAwayLeavesLostClientsAndTheRunEnds) {
  FleetBroker broker;
  Process program(BenchArgs({"conn", broker.Url(), "-c", "5", "-R", "1000", "--prefix", "lost"}));
  ASSERT_TRUE(program.ReadLineContaining("\"up\": 5", 20s).has_value());
  broker.Crash();
  // Nothing is left to measure: the run ends by itself, without -d or a signal.
  BenchRun run;
  const std::string out = program.ReadAll(20s);
  run.Status = program.Wait(10s);
  run.Err = program.ReadStderr();
  ReadLines(out, run);
  EXPECT_EQ(run.Status, 0) << run.Err;
  ASSERT_EQ(run.Summaries.size(), 1u);
  EXPECT_EQ(run.Summary().Total.Connected, 5u);
  EXPECT_EQ(run.Summary().Clients.Lost, 5u);
  EXPECT_EQ(run.Summary().Clients.Up, 0u);
  EXPECT_EQ(run.Summary().Total.Errors, 5u);
}

TEST(FleetRun, NoBrokerEndsWithStatusTwoAndCountsTheRefusals) {
  const int port = test::FreeTcpPort();  // nothing listens there
  const BenchRun run = Bench({"conn", "-h", "127.0.0.1", "-p", std::to_string(port), "-c", "3", "-R", "1000", "-d", "30"});
  EXPECT_EQ(run.Status, 2);
  EXPECT_NE(run.Err.find(msg::kBenchNoneConnected), std::string::npos) << run.Err;
  ASSERT_EQ(run.Summaries.size(), 1u);
  EXPECT_EQ(run.Summary().Total.Connected, 0u);
  EXPECT_EQ(run.Summary().Clients.Refused, 3u);
  // Every client ended: the run does not wait out -d.
  EXPECT_LT(run.Summary().DurationMs, 30000u);
}

TEST(FleetRun, CredentialsAreSentAndARefusalIsCountedAndNamed) {
  FleetBroker broker(true, false, "who:secret\n");
  const BenchRun good = Bench({"conn", broker.Url(), "-u", "who", "-P", "secret", "-c", "3", "-R", "1000", "-d", "2"});
  EXPECT_EQ(good.Status, 0) << good.Err;
  ASSERT_EQ(good.Summaries.size(), 1u);
  EXPECT_EQ(good.Summary().Total.Connected, 3u);
  // The same from the URL; the summary's URL does not carry them.
  const BenchRun url = Bench({"conn", "mqtt://who:secret@" + broker.Url().substr(7), "-c", "3", "-R", "1000", "-d", "2"});
  EXPECT_EQ(url.Status, 0) << url.Err;
  ASSERT_EQ(url.Summaries.size(), 1u);
  EXPECT_EQ(url.Summary().Total.Connected, 3u);
  EXPECT_EQ(url.Summary().Params.Url, broker.Url());

  const BenchRun bad = Bench({"conn", broker.Url(), "-u", "who", "-P", "wrong", "-c", "3", "-R", "1000", "-d", "30"});
  EXPECT_EQ(bad.Status, 2);
  ASSERT_EQ(bad.Summaries.size(), 1u);
  EXPECT_EQ(bad.Summary().Clients.Refused, 3u);
  EXPECT_EQ(bad.Summary().Total.Connected, 0u);
  EXPECT_EQ(bad.Summary().ConnectTime.Count(), 0u);
  EXPECT_NE(bad.Err.find("first failure: client "), std::string::npos) << bad.Err;
  EXPECT_NE(bad.Err.find(": CONNACK 135 "), std::string::npos) << bad.Err;  // not authorized
}

TEST(FleetRun, ABrokerThatNeverAnswersTimesOut) {
  test::TestListener silent;  // takes connections (the kernel's backlog) and never answers
  const BenchRun run = Bench({"conn", "-h", "127.0.0.1", "-p", std::to_string(silent.Port()), "-c", "2", "-R", "1000",
                              "--connect-timeout", "1", "-d", "30"});
  EXPECT_EQ(run.Status, 2);
  ASSERT_EQ(run.Summaries.size(), 1u);
  EXPECT_EQ(run.Summary().Clients.Refused, 2u);
  EXPECT_EQ(run.Summary().Clients.Connecting, 0u);
  EXPECT_NE(run.Err.find(msg::kBenchNoConnack), std::string::npos) << run.Err;
}

TEST(FleetRun, UsageErrorsAndHelp) {
  const BenchRun report = Bench({"conn", "-c", "1", "--report", "/nonexistent-dir/run.html"});
  EXPECT_EQ(report.Status, 1);
  EXPECT_TRUE(report.Summaries.empty());
  EXPECT_NE(report.Err.find("/nonexistent-dir/run.html"), std::string::npos) << report.Err;

  const BenchRun bad = Bench({"pub", "-c", "5"});
  EXPECT_EQ(bad.Status, 1);
  EXPECT_TRUE(bad.Ticks.empty() && bad.Summaries.empty());
  EXPECT_NE(bad.Err.find("pub needs a topic"), std::string::npos) << bad.Err;

  Process help(BenchArgs({"--help"}));
  const std::string text = help.ReadAll(10s);
  EXPECT_EQ(help.Wait(10s), 0);
  EXPECT_NE(text.find("--shard"), std::string::npos);
  EXPECT_NE(text.find("brzmqtt bench merge"), std::string::npos);
}

TEST(FleetRun, ShardsStartedByParallelMergeToTheWholeRun) {
  if (::system("command -v parallel >/dev/null 2>&1") != 0) GTEST_FAIL() << "GNU parallel is missing (scripts/deps.sh)";
  FleetBroker broker;
  test::TempDir dir;
  // All three wait for the same moment, two seconds ahead.
  const int64_t startAt =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 2;
  const std::string command = test::BrzmqttPath() + " bench pub " + broker.Url() +
                              " -c 30 -R 1000 -t 'sh/%i' -q 1 -I 10 -L 90 -d 30 --quiet --prefix s{} --shard {}/3" +
                              " --start-at " + std::to_string(startAt) + " > " + dir.Path() + "/shard-{}.jsonl";
  Process parallel({"parallel", "-j3", command, ":::", "1", "2", "3"}, true);
  EXPECT_EQ(parallel.Wait(60s), 0) << parallel.ReadAll(100ms);

  std::vector<std::string> files;
  uint64_t published = 0;
  for (int i = 1; i <= 3; ++i) {
    files.push_back(dir.File("shard-" + std::to_string(i) + ".jsonl"));
    std::ifstream in(files.back());
    const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    BenchRun shard;
    ReadLines(out, shard);
    ASSERT_EQ(shard.Summaries.size(), 1u) << "shard " << i;
    EXPECT_EQ(shard.Summary().Shard, (TbrzBenchShard{i, 3}));
    EXPECT_EQ(shard.Summary().Clients.Target, 10u);
    EXPECT_EQ(shard.Summary().Total.Published, 30u);
    EXPECT_GE(shard.Summary().StartMs, startAt * 1000);
    published += shard.Summary().Total.Published;
  }
  // The client numbers of the shards are disjoint and cover 1..30: read from the broker's log.
  std::set<int> all;
  for (int i = 1; i <= 3; ++i) {
    const std::string id = " as s" + std::to_string(i) + "_bench_pub_";
    std::set<int> mine;
    for (const std::string& line : broker.LogLines())
      if (const size_t at = line.find(id); at != std::string::npos && line.find("New client connected") != std::string::npos)
        mine.insert(std::stoi(line.substr(at + id.size())));
    EXPECT_EQ(mine.size(), 10u) << "shard " << i;
    for (const int n : mine) EXPECT_TRUE(all.insert(n).second) << n << " in two shards";
  }
  EXPECT_EQ(all.size(), 30u);
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), 30);

  std::vector<std::string> merge{"merge"};
  merge.insert(merge.end(), files.begin(), files.end());
  const BenchRun merged = Bench(merge);
  EXPECT_EQ(merged.Status, 0) << merged.Err;
  ASSERT_EQ(merged.Summaries.size(), 1u);
  const TbrzBenchSummary& m = merged.Summary();
  EXPECT_EQ(m.Merged, 3);
  EXPECT_EQ(m.Params.Clients, 30u);
  EXPECT_EQ(m.Total.Published, published);
  EXPECT_EQ(m.Total.Published, 90u);
  EXPECT_EQ(m.Total.Acked, 90u);
  EXPECT_EQ(m.Total.Connected, 30u);
  EXPECT_EQ(m.AckLatency.Count(), 90u);
}

// 10,000 sessions from one process, each receiving its own message: the publishers leave a retained
// message on each of 10,000 topics, then 10,000 subscribers come and take one each.
TEST(FleetLoad, TenThousandSessionsEachReceiveTheirMessage) {
  FleetBroker broker(false);
  // Paced below what the broker accepts on a busy machine; a connect may wait out SYN retransmissions
  // when the broker's accept queue overflows anyway.
  const BenchRun pub = Bench({"pub", broker.Url(), "-c", "10000", "-R", "2000", "--connect-timeout", "60", "-t",
                              "load/%i", "-q", "1", "-r", "-L", "10000", "-d", "120", "--quiet", "--prefix", "lp"},
                             150s);
  EXPECT_EQ(pub.Status, 0) << pub.Err;
  ExpectOneSummary(pub);
  EXPECT_EQ(pub.Summary().Total.Connected, 10000u) << pub.Err;
  EXPECT_EQ(pub.Summary().Total.Published, 10000u);
  EXPECT_EQ(pub.Summary().Total.Acked, 10000u);

  const BenchRun sub = Bench({"sub", broker.Url(), "-c", "10000", "-R", "2000", "--connect-timeout", "60", "-t",
                              "load/%i", "-q", "1", "-L", "10000", "-d", "120", "--quiet", "--prefix", "ls"},
                             150s);
  EXPECT_EQ(sub.Status, 0) << sub.Err;
  ExpectOneSummary(sub);
  const TbrzBenchSummary& s = sub.Summary();
  EXPECT_EQ(s.Total.Connected, 10000u) << sub.Err;
  EXPECT_EQ(s.Clients.Up, 10000u);
  EXPECT_EQ(s.Clients.Refused + s.Clients.Lost, 0u);
  EXPECT_EQ(s.Total.Received, 10000u);
  EXPECT_EQ(s.Latency.Count(), 10000u);
}

}  // namespace
}  // namespace brz

// The option rules of brzmqtt bench: usage errors, shards, -L shares, templates, start times, URLs,
// and the send-time stamp of the payload.

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "fleet/BenchOptions.h"
#include "fleet/BenchStamp.h"

namespace brz {
namespace {

// Exit -1 means the arguments parsed and the run would go on; 0 and 1 end the program. The error
// text is handed back only when aErr is given.
TbrzBenchParse Parse(const std::vector<std::string>& aArgs, std::string* aErr = nullptr) {
  std::ostringstream out, err;
  TbrzBenchParse parse = ParseBench(aArgs, out, err);
  if (aErr) *aErr = err.str();
  return parse;
}

TEST(FleetOptions, UsageErrorsEndWithOneAndSayWhy) {
  struct Case {
    std::vector<std::string> Args;
    std::string Says;
  };
  // The two last cases check lengths after expansion. The 65530-byte prefix plus "_bench_conn_"
  // and a number passes 65535 bytes, and so do 65534 bytes plus "/" and a client number up to 10.
  const Case cases[] = {
      {{}, "give a mode"},
      {{"flood"}, "unknown mode 'flood'"},
      {{"pub", "-c", "10"}, "pub needs a topic"},
      {{"sub"}, "sub needs a topic"},
      {{"pub", "-t", "a/+"}, "holds a wildcard"},
      {{"pub", "-t", "a", "-t", "b"}, "give -t once"},
      {{"pub", "-t", "a/%x"}, "invalid template 'a/%x'"},
      {{"conn", "--id", "c-%c"}, "may not use %c"},
      {{"conn", "-c", "0"}, "-c"},
      {{"conn", "-c", "abc"}, "-c"},
      {{"conn", "-q", "1"}, "-q"},  // no QoS for conn
      {{"pub", "-t", "a", "-q", "3"}, "-q"},
      {{"conn", "-V", "3"}, "invalid protocol version '3'"},
      {{"conn", "-i", "5", "-R", "100"}, "give -i or -R"},
      {{"conn", "--shard", "3/2"}, "invalid shard '3/2'"},
      {{"conn", "--shard", "0/2"}, "invalid shard '0/2'"},
      {{"conn", "--shard", "x"}, "invalid shard 'x'"},
      {{"conn", "--shard", "1/2", "--shards", "2"}, "not both"},
      {{"conn", "-c", "2", "--shard", "3/3"}, "holds no client"},
      {{"conn", "--start-at", "tomorrow"}, "invalid --start-at 'tomorrow'"},
      {{"conn", "--ifaddr", "127.0.0.1,,127.0.0.2"}, "invalid --ifaddr"},
      {{"conn", "--ifaddr", "localhost"}, "invalid --ifaddr"},
      {{"conn", "--url", "http://x"}, "invalid URL 'http://x'"},
      {{"conn", "mqtt://:1883"}, "invalid URL"},
      {{"conn", "-p", "70000"}, "invalid port 70000"},
      {{"conn", "--clean", "maybe", "x"}, "x"},
      {{"conn", "mqtt://h", "--cafile", "ca.pem"}, "TLS options given for a plain connection"},
      {{"conn", "--loops", "0"}, "--loops"},
      {{"conn", "--bogus"}, "--bogus"},
      {{"conn", "--prefix", std::string(65530, 'p')}, "a client id would be longer than the 65535 bytes"},
      {{"pub", "-t", std::string(65534, 't') + "/%i", "-c", "10"}, "a topic would be longer"},
  };
  for (const Case& c : cases) {
    std::string err;
    const TbrzBenchParse parse = Parse(c.Args, &err);
    EXPECT_EQ(parse.Exit, 1) << testing::PrintToString(c.Args);
    // Each failure must say why and also point to the help.
    EXPECT_NE(err.find(c.Says), std::string::npos) << testing::PrintToString(c.Args) << " said: " << err;
    EXPECT_NE(err.find("brzmqtt bench --help"), std::string::npos) << err;
  }
}

TEST(FleetOptions, ReadsWhatWasGiven) {
  std::string err;
  // This holds a bracketed IPv6 host, credentials in the URL, two templates, a 3.1.1 version and
  // two source addresses, so every field below is checked against a value that was given.
  const TbrzBenchParse parse =
      Parse({"sub", "mqtts://bob:pw@[::1]:8884", "-c", "30", "-n", "100", "-R", "250", "-t", "a/%i", "-t", "b/%c",
             "-q", "2", "-V", "311", "-k", "30", "--clean", "false", "--prefix", "lab", "--insecure", "-L", "90",
             "--ifaddr", "127.0.0.2,::1", "--loops", "3", "--quiet"},
            &err);
  ASSERT_EQ(parse.Exit, -1) << err;
  const TbrzBenchOptions& o = parse.Options;
  EXPECT_EQ(o.Mode, TbrzBenchMode::Sub);
  EXPECT_EQ(o.Target.Scheme, "mqtts");
  EXPECT_EQ(o.Target.Host, "::1");
  EXPECT_EQ(o.Target.Port, 8884);
  EXPECT_EQ(o.UserName, "bob");
  EXPECT_EQ(o.Password, "pw");
  EXPECT_EQ(o.Params().Url, "mqtts://[::1]:8884");  // credentials are never printed
  EXPECT_EQ(o.Clients, 30u);
  EXPECT_EQ(o.StartNumber, 100u);
  // -R 250 connections per second become one connect every 1000 / 250 = 4 ms.
  EXPECT_DOUBLE_EQ(o.ConnectIntervalMs, 4.0);
  EXPECT_EQ(o.Topics, (std::vector<std::string>{"a/%i", "b/%c"}));
  EXPECT_EQ(o.QoS, 2);
  EXPECT_EQ(o.Version, 4);
  // -V 311 is kept as given for the summary but stored as protocol level 4.
  EXPECT_EQ(o.Params().Version, 311);
  EXPECT_EQ(o.KeepAlive, 30);
  EXPECT_FALSE(o.Clean);
  // --prefix lab and the mode make the id template, whose %i later takes the client number.
  EXPECT_EQ(o.IdTemplate, "lab_bench_sub_%i");
  EXPECT_TRUE(o.Insecure);
  EXPECT_EQ(o.IfAddrs, (std::vector<std::string>{"127.0.0.2", "::1"}));
  EXPECT_EQ(o.Loops, 3);
  EXPECT_TRUE(o.Quiet);

  // --clean alone is true; -h may hold a URL; ws gets its default path.
  const TbrzBenchParse ws = Parse({"conn", "--clean", "-h", "ws://broker:9001"});
  ASSERT_EQ(ws.Exit, -1);
  EXPECT_TRUE(ws.Options.Clean);
  EXPECT_EQ(ws.Options.Target.Url(), "ws://broker:9001/mqtt");
  // -p overrides the URL's port; TLS options alone choose mqtts and its port.
  const TbrzBenchParse tls = Parse({"conn", "-h", "127.0.0.1", "--cafile", "ca.pem"});
  ASSERT_EQ(tls.Exit, -1);
  // --cafile alone switches to mqtts and its default port 8883.
  EXPECT_EQ(tls.Options.Target.Url(), "mqtts://127.0.0.1:8883");
}

TEST(FleetOptions, HelpNamesEveryOption) {
  std::ostringstream out, err;
  const TbrzBenchParse parse = ParseBench({"--help"}, out, err);
  EXPECT_EQ(parse.Exit, 0);
  // "merge" is checked as well, so the help must also name the merge subcommand.
  for (const char* option :
       {"--host", "--port", "--url", "--count", "--interval", "--connrate", "--startnumber", "--prefix", "--id",
        "--qos", "--retain", "--size", "--interval_of_msg", "--limit", "--topic", "--duration", "--version",
        "--keepalive", "--connect-timeout", "--clean", "--session-expiry", "--username", "--password", "--ifaddr", "--cafile", "--capath",
        "--cert", "--key", "--insecure", "--tls-version", "--tls-alpn", "--ciphers", "--loops", "--shard", "--shards",
        "--start-at", "--report", "--quiet", "merge"})
    EXPECT_NE(out.str().find(option), std::string::npos) << option;
}

// For every mix of clients and shards, the shards' client numbers must be disjoint and cover
// StartNumber to StartNumber + clients − 1. The per-client limit shares must add up to each
// shard's local limit, and the local limits to the whole -L.
TEST(FleetOptions, ShardsCoverTheRunOnceAndSplitTheLimitExactly) {
  for (const uint64_t clients : {1u, 2u, 7u, 10u, 1000u, 2000u}) {
    for (const int shards : {1, 2, 3, 7}) {
      // More shards than clients would leave a shard holding no client, which parsing refuses.
      if (static_cast<uint64_t>(shards) > clients) continue;
      std::set<uint64_t> numbers;
      uint64_t limitSum = 0;
      for (int i = 1; i <= shards; ++i) {
        TbrzBenchOptions o;
        o.Clients = clients;
        o.StartNumber = 5;
        // With 7 clients the limit is 23, so the shares cannot all be equal but must still sum to
        // exactly 23.
        o.Limit = 3 * clients + 2;  // not a multiple of the clients
        o.Shard = {i, shards};
        uint64_t shareSum = 0;
        for (uint64_t n = o.FirstNumber(); n < o.FirstNumber() + o.LocalClients(); ++n) {
          // A false second member means the number was already taken by this or another shard.
          EXPECT_TRUE(numbers.insert(n).second) << "number " << n << " twice";
          shareSum += o.LimitShare(n);
        }
        EXPECT_EQ(shareSum, o.LocalLimit());
        limitSum += o.LocalLimit();
        // Shards differ by one client at most.
        EXPECT_LE(o.LocalClients(), clients / static_cast<uint64_t>(shards) + 1);
      }
      EXPECT_EQ(numbers.size(), clients);
      EXPECT_EQ(*numbers.begin(), 5u);
      EXPECT_EQ(*numbers.rbegin(), 5 + clients - 1);
      EXPECT_EQ(limitSum, 3 * clients + 2);
    }
  }
  // The example of the user guide: -c 2000 --shard 1/2 runs 1..1000, 2/2 runs 1001..2000.
  TbrzBenchOptions o;
  o.Clients = 2000;
  o.Shard = {2, 2};
  // With StartNumber left as it is, shard 2/2 of 2000 begins at 1001.
  EXPECT_EQ(o.FirstNumber(), 1001u);
  EXPECT_EQ(o.LocalClients(), 1000u);
}

// The variables are cleared first so that a value left by the caller cannot choose a shard, and
// cleared again at the end so later tests are not affected.
TEST(FleetOptions, ShardsFromTheSchedulersEnvironment) {
  ::unsetenv("JOB_COMPLETION_INDEX");
  ::unsetenv("SLURM_PROCID");
  ::unsetenv("SLURM_NTASKS");
  std::string err;
  // --shards with no scheduler variable set fails, and the error names JOB_COMPLETION_INDEX.
  EXPECT_EQ(Parse({"conn", "--shards", "4"}, &err).Exit, 1);
  EXPECT_NE(err.find("JOB_COMPLETION_INDEX"), std::string::npos);
  ::setenv("JOB_COMPLETION_INDEX", "3", 1);
  TbrzBenchParse parse = Parse({"conn", "--shards", "4"});
  EXPECT_EQ(parse.Exit, -1);
  // The index counts from zero: 3 selects shard 4 of 4.
  EXPECT_EQ(parse.Options.Shard, (TbrzBenchShard{4, 4}));
  ::setenv("JOB_COMPLETION_INDEX", "4", 1);
  // Index 4 is one past the last of four shards, and the message quotes the offending variable.
  EXPECT_EQ(Parse({"conn", "--shards", "4"}, &err).Exit, 1);
  EXPECT_NE(err.find("JOB_COMPLETION_INDEX=4"), std::string::npos) << err;
  ::unsetenv("JOB_COMPLETION_INDEX");
  ::setenv("SLURM_PROCID", "0", 1);
  ::setenv("SLURM_NTASKS", "4", 1);
  parse = Parse({"conn", "--shards", "4"});
  EXPECT_EQ(parse.Exit, -1);
  // SLURM_PROCID also counts from zero: 0 selects shard 1.
  EXPECT_EQ(parse.Options.Shard, (TbrzBenchShard{1, 4}));
  // SLURM_NTASKS=4 disagrees with --shards 3, and the message quotes it.
  EXPECT_EQ(Parse({"conn", "--shards", "3"}, &err).Exit, 1);
  EXPECT_NE(err.find("SLURM_NTASKS=4"), std::string::npos) << err;
  ::unsetenv("SLURM_PROCID");
  ::unsetenv("SLURM_NTASKS");
}

TEST(FleetOptions, Templates) {
  EXPECT_EQ(ExpandBenchTemplate("bench/%i", 42, "c"), "bench/42");
  // %c takes the given id, %i the number, and %% stays as one literal percent sign, so "%%i"
  // becomes "%i".
  EXPECT_EQ(ExpandBenchTemplate("%c/%i/%%i", 7, "lab_7"), "lab_7/7/%i");
  EXPECT_EQ(ExpandBenchTemplate("plain", 1, ""), "plain");
  EXPECT_TRUE(ValidBenchTemplate("a/%i/%c/%%"));
  // A trailing lone % and an unknown letter after % both make a template invalid.
  EXPECT_FALSE(ValidBenchTemplate("a/%"));
  EXPECT_FALSE(ValidBenchTemplate("a/%d"));
}

TEST(FleetOptions, StartTimes) {
  EXPECT_EQ(ParseBenchStartAt("0"), 0);
  EXPECT_EQ(ParseBenchStartAt("1797202536"), int64_t{1797202536} * 1000);
  // Fractional seconds are allowed: .25 adds 250 ms.
  EXPECT_EQ(ParseBenchStartAt("1797202536.25"), int64_t{1797202536250});
  EXPECT_EQ(ParseBenchStartAt("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(ParseBenchStartAt("2026-12-13T23:00:00Z"), int64_t{1797202800} * 1000);
  // The +01:00 offset is subtracted, so local midnight plus half a second lands 500 ms after the
  // 23:00 UTC case.
  EXPECT_EQ(ParseBenchStartAt("2026-12-14T00:00:00.5+01:00"), int64_t{1797202800} * 1000 + 500);
  // A lowercase t is accepted, and -01:00 is added back: 22:00 at -01:00 is the same instant as
  // 23:00 UTC.
  EXPECT_EQ(ParseBenchStartAt("2026-12-13t22:00:00-01:00"), int64_t{1797202800} * 1000);
  // Refused inputs include a missing zone, month 13, trailing text, a one-digit offset and a
  // negative number.
  for (const char* bad : {"", "now", "2026-12-13", "2026-12-13T23:00:00", "2026-13-01T00:00:00Z",
                          "2026-12-13T23:00:00Zx", "2026-12-13T23:00:00+1", "1.2.3", "-5"})
    EXPECT_FALSE(ParseBenchStartAt(bad).has_value()) << bad;
}

TEST(FleetOptions, URLs) {
  struct Case {
    const char* Text;
    const char* Url;  // nullptr: refused
  };
  // tcp is read as mqtt, the scheme is case-insensitive, user info is dropped, and ws gets the
  // path /mqtt and port 80. Port 0, an empty or non-numeric port, a path on mqtt, an unclosed
  // bracket, http and a missing scheme are all refused.
  const Case cases[] = {
      {"mqtt://h", "mqtt://h:1883"},
      {"tcp://h:1", "mqtt://h:1"},
      {"mqtts://h", "mqtts://h:8883"},
      {"ws://h", "ws://h:80/mqtt"},
      {"wss://h:8443/ws/x", "wss://h:8443/ws/x"},
      {"mqtt://[::1]:1884", "mqtt://[::1]:1884"},
      {"MQTT://u@h", "mqtt://h:1883"},
      {"mqtt://h:0", nullptr},
      {"mqtt://h:", nullptr},
      {"mqtt://h:x", nullptr},
      {"mqtt://h/topic", nullptr},
      {"mqtt://[::1", nullptr},
      {"http://h", nullptr},
      {"h:1883", nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<TbrzBenchTarget> target = ParseBenchURL(c.Text);
    if (!c.Url) {
      EXPECT_FALSE(target.has_value()) << c.Text;
      continue;
    }
    ASSERT_TRUE(target.has_value()) << c.Text;
    EXPECT_EQ(target->Url(), c.Url);
  }
}

TEST(FleetOptions, PayloadStamp) {
  std::string payload(32, 'x');
  // The first eight bytes become the "brzbench" marker and the next eight carry the value. Bytes
  // from 16 on stay as they were.
  WriteBenchStamp(payload, 0x0102030405060708u);
  EXPECT_EQ(payload.substr(0, 8), "brzbench");
  EXPECT_EQ(ReadBenchStamp(payload), 0x0102030405060708u);
  EXPECT_EQ(payload.substr(16), std::string(16, 'x'));
  std::string small(15, 'x');
  // A payload under 16 bytes has no room for marker and value together, so nothing is written.
  WriteBenchStamp(small, 5);
  EXPECT_EQ(small, std::string(15, 'x'));  // too short to carry one
  // Without the marker ReadBenchStamp returns 0.
  EXPECT_EQ(ReadBenchStamp(small), 0u);
  EXPECT_EQ(ReadBenchStamp(std::string(16, 'x')), 0u);  // another publisher's payload
}

}  // namespace
}  // namespace brz

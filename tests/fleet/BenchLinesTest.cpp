// The bench and benchsummary lines: exact text, round trips, and the errors of malformed lines.

#include "fleet/BenchLines.h"

#include <gtest/gtest.h>

namespace brz {
namespace {

TbrzBenchTick SampleTick() {
  TbrzBenchTick tick;
  tick.Mode = "pub";
  tick.Elapsed = 3;
  tick.Shard = {1, 2};
  tick.Clients = {1000, 998, 2, 0, 0};
  tick.Rate = {0, 1000, 998};
  tick.Total = {1000, 3000, 2990, 2994, 0};
  tick.Latency = TbrzBenchLatency{410, 650, 1200, 2100, 2300};
  tick.AckLatency = TbrzBenchLatency{380, 600, 1100, 1900, 2000};
  return tick;
}

const char* const kSampleTickLine =
    "{\"event\": \"bench\", \"mode\": \"pub\", \"elapsed\": 3, \"shard\": \"1/2\", "
    "\"clients\": {\"target\": 1000, \"up\": 998, \"connecting\": 2, \"refused\": 0, \"lost\": 0}, "
    "\"rate\": {\"connect\": 0, \"publish\": 1000, \"receive\": 998}, "
    "\"total\": {\"connected\": 1000, \"published\": 3000, \"acked\": 2990, \"received\": 2994, \"errors\": 0}, "
    "\"latency\": {\"p50\": 410, \"p90\": 650, \"p99\": 1200, \"p999\": 2100, \"max\": 2300}, "
    "\"acklatency\": {\"p50\": 380, \"p90\": 600, \"p99\": 1100, \"p999\": 1900, \"max\": 2000}}";

TbrzBenchSummary SampleSummary() {
  TbrzBenchSummary summary;
  summary.Params = {"pub", 10, 1, 32, "mqtt://127.0.0.1:1883", "bench/%i", 5};
  summary.Shard = {2, 3};
  summary.StartMs = 1'797'201'900'000;  // 2026-12-13T22:45:00.000Z
  summary.EndMs = summary.StartMs + 2'004;
  summary.DurationMs = 2'004;
  summary.Clients = {10, 10, 0, 0, 0};
  summary.Total = {10, 20, 20, 19, 1};
  summary.ConnectTime.Record(800);
  summary.Latency.Record(5);
  summary.Latency.Record(1000, 2);
  return summary;
}

TEST(BenchLines, TickTextAndRoundTrip) {
  const TbrzBenchTick tick = SampleTick();
  EXPECT_EQ(tick.ToJSON(), kSampleTickLine);
  EXPECT_EQ(TbrzBenchTick::FromJSON(kSampleTickLine), tick);

  // Without samples in the second and without sharding, those members are left out.
  TbrzBenchTick quiet = tick;
  quiet.Shard = {};
  quiet.Latency.reset();
  quiet.AckLatency.reset();
  const std::string line = quiet.ToJSON();
  EXPECT_EQ(line.find("shard"), std::string::npos);
  EXPECT_EQ(line.find("latency"), std::string::npos);
  EXPECT_EQ(TbrzBenchTick::FromJSON(line), quiet);
}

TEST(BenchLines, LatencyOfAHistogram) {
  TbrzHistogram histogram;
  EXPECT_FALSE(TbrzBenchLatency::Of(histogram).has_value());
  for (uint64_t v = 1; v <= 1000; ++v) histogram.Record(v);
  const auto latency = TbrzBenchLatency::Of(histogram);
  ASSERT_TRUE(latency.has_value());
  EXPECT_EQ(latency->P50, histogram.ValueAtPercentile(50));
  EXPECT_EQ(latency->P999, histogram.ValueAtPercentile(99.9));
  EXPECT_EQ(latency->Max, 1000u);
}

TEST(BenchLines, SummaryTextAndRoundTrip) {
  const TbrzBenchSummary summary = SampleSummary();
  EXPECT_EQ(summary.ToJSON(),
            "{\"event\": \"benchsummary\", \"mode\": \"pub\", \"shard\": \"2/3\", "
            "\"params\": {\"clients\": 10, \"qos\": 1, \"size\": 32, \"url\": \"mqtt://127.0.0.1:1883\", "
            "\"topic\": \"bench/%i\", \"version\": 5}, "
            "\"start\": \"2026-12-13T22:45:00.000Z\", \"end\": \"2026-12-13T22:45:02.004Z\", \"duration\": 2.004, "
            "\"clients\": {\"target\": 10, \"up\": 10, \"connecting\": 0, \"refused\": 0, \"lost\": 0}, "
            "\"total\": {\"connected\": 10, \"published\": 20, \"acked\": 20, \"received\": 19, \"errors\": 1}, "
            "\"rate\": {\"connect\": 5.0, \"publish\": 10.0, \"receive\": 9.5}, "
            "\"connecttime\": {\"count\": 1, \"min\": 800, \"mean\": 800.0, \"p50\": 800, \"p90\": 800, \"p99\": 800, "
            "\"p999\": 800, \"max\": 800}, "
            "\"latency\": {\"count\": 3, \"min\": 5, \"mean\": 668.3, \"p50\": 1000, \"p90\": 1000, \"p99\": 1000, "
            "\"p999\": 1000, \"max\": 1000}, "
            "\"histograms\": {"
            "\"connecttime\": {\"subbucketbits\": 7, \"topbits\": 32, \"count\": 1, \"min\": 800, \"max\": 800, "
            "\"sum\": 800, \"buckets\": [[456, 1]]}, "
            "\"latency\": {\"subbucketbits\": 7, \"topbits\": 32, \"count\": 3, \"min\": 5, \"max\": 1000, "
            "\"sum\": 2005, \"buckets\": [[5, 1], [506, 2]]}, "
            "\"acklatency\": {\"subbucketbits\": 7, \"topbits\": 32, \"count\": 0, \"min\": 0, \"max\": 0, "
            "\"sum\": 0, \"buckets\": []}}}");
  EXPECT_EQ(TbrzBenchSummary::FromJSON(summary.ToJSON()), summary);

  // Texts are escaped and come back whole; credentials never reach the line.
  TbrzBenchSummary texts = summary;
  texts.Params.Topic = "a\"b\\c</script>\x01\xC3\xA9";
  texts.Params.Url = "mqtts://user:secret@broker.local:8883/";
  const std::string line = texts.ToJSON();
  EXPECT_NE(line.find("\"topic\": \"a\\\"b\\\\c</script>\\u0001\xC3\xA9\""), std::string::npos) << line;
  EXPECT_EQ(line.find("secret"), std::string::npos);
  const TbrzBenchSummary back = TbrzBenchSummary::FromJSON(line);
  EXPECT_EQ(back.Params.Topic, texts.Params.Topic);
  EXPECT_EQ(back.Params.Url, "mqtts://broker.local:8883/");

  // A merged summary lists its shards instead of naming one.
  TbrzBenchSummary merged = summary;
  merged.Shard = {};
  merged.Merged = 2;
  merged.Shards = {"1/2", "2/2"};
  merged.Params.Mode = "pub+sub";
  const std::string mergedLine = merged.ToJSON();
  EXPECT_NE(mergedLine.find("\"mode\": \"pub+sub\", \"merged\": 2, \"shards\": [\"1/2\", \"2/2\"], \"params\""),
            std::string::npos);
  EXPECT_EQ(TbrzBenchSummary::FromJSON(mergedLine), merged);
}

// Replaces the first occurrence of aFrom in aLine.
std::string Edit(std::string aLine, const std::string& aFrom, const std::string& aTo) {
  const size_t at = aLine.find(aFrom);
  EXPECT_NE(at, std::string::npos) << aFrom;
  if (at != std::string::npos) aLine.replace(at, aFrom.size(), aTo);
  return aLine;
}

TEST(BenchLines, MalformedLinesNameTheMember) {
  const std::string tick = kSampleTickLine;
  const std::string summary = SampleSummary().ToJSON();
  const struct {
    bool Summary;
    std::string Line;
    std::string Error;
  } cases[] = {
      {false, "{\"event\": \"bench\",}", "not valid JSON at column 19: a member name in double quotes expected"},
      {false, "",
       "not valid JSON at column 1: a value (string, number, object, list, true, false or null) expected, the line ended"},
      {false, Edit(tick, "\"bench\"", "\"benchsummary\""), "member 'event': expected \"bench\", found \"benchsummary\""},
      {false, Edit(tick, "\"mode\": \"pub\"", "\"mode\": \"flood\""), "member 'mode': \"flood\" is not conn, pub or sub"},
      {false, Edit(tick, "\"mode\": \"pub\"", "\"mode\": \"pub+sub\""), "member 'mode': \"pub+sub\" is not conn, pub or sub"},
      {false, Edit(tick, "\"elapsed\": 3", "\"elapsed\": \"3\""), "member 'elapsed': expected a whole number, found a string"},
      {false, Edit(tick, "\"shard\": \"1/2\"", "\"shard\": \"3/2\""), "member 'shard': \"3/2\" is not a shard I/N with 1 <= I <= N"},
      {false, Edit(tick, "\"shard\": \"1/2\"", "\"shard\": \"0/2\""), "member 'shard': \"0/2\" is not a shard I/N with 1 <= I <= N"},
      {false, Edit(tick, "\"up\": 998", "\"up\": -1"), "member 'clients.up': expected a whole number from 0, found '-1'"},
      {false, Edit(tick, "\"rate\": {", "\"rates\": {"), "member 'rate': missing"},
      {false, Edit(tick, ", \"acked\": 2990", ""), "member 'total.acked': missing"},
      {false, Edit(tick, "\"p90\": 650", "\"p90\": 65"), "member 'latency': percentiles do not rise"},
      {false, Edit(tick, "\"acklatency\": {", "\"acklatency\": ["), "not valid JSON at column 396: ',' or ']' expected"},
      {true, tick, "member 'event': expected \"benchsummary\", found \"bench\""},
      {true, Edit(summary, "\"shard\": \"2/3\"", "\"shard\": \"2/3\", \"merged\": 1, \"shards\": [\"2/3\"]"),
       "member 'shard': a merged summary has shards, not a shard"},
      {true, Edit(summary, "\"shard\": \"2/3\"", "\"merged\": 3, \"shards\": [\"2/3\"]"), "member 'merged': is 3 but shards lists 1"},
      {true, Edit(summary, "\"shard\": \"2/3\"", "\"merged\": 1, \"shards\": [2]"), "member 'shards[0]': expected a string, found a number"},
      {true, Edit(summary, "\"shard\": \"2/3\"", "\"shards\": [\"2/3\"]"), "member 'shards': only a merged summary lists shards"},
      {true, Edit(summary, "\"qos\": 1", "\"qos\": 3"), "member 'params.qos': 3 is not 0, 1 or 2"},
      {true, Edit(summary, "\"version\": 5", "\"version\": 4"), "member 'params.version': 4 is not 5 or 311"},
      {true, Edit(summary, "\"url\": \"mqtt://127.0.0.1:1883\", ", ""), "member 'params.url': missing"},
      {true, Edit(summary, "22:45:00.000Z", "22:45:00Z"),
       "member 'start': \"2026-12-13T22:45:00Z\" is not a UTC time such as 2026-12-13T22:45:00.000Z"},
      {true, Edit(summary, "2026-12-13T22:45:02.004Z", "2026-02-30T22:45:02.004Z"),
       "member 'end': \"2026-02-30T22:45:02.004Z\" is not a UTC time such as 2026-12-13T22:45:00.000Z"},
      {true, Edit(summary, "2026-12-13T22:45:02.004Z", "2026-12-13T22:44:02.004Z"), "member 'end': is before start"},
      {true, Edit(summary, "\"duration\": 2.004", "\"duration\": -1"), "member 'duration': is out of range"},
      {true, Edit(summary, "\"duration\": 2.004", "\"duration\": null"), "member 'duration': expected a number, found null"},
      {true, Edit(summary, "\"count\": 3, \"min\": 5, \"max\"", "\"count\": 4, \"min\": 5, \"max\""),
       "member 'histograms.latency.count': is 4 but the buckets hold 3"},
      {true, Edit(summary, ", \"acklatency\": {\"subbucketbits\"", ", \"ack\": {\"subbucketbits\""),
       "member 'histograms.acklatency': missing"},
  };
  for (const auto& item : cases) {
    try {
      if (item.Summary) (void)TbrzBenchSummary::FromJSON(item.Line);
      else (void)TbrzBenchTick::FromJSON(item.Line);
      ADD_FAILURE() << "accepted: " << item.Line;
    } catch (const EBenchFormatError& error) {
      EXPECT_EQ(error.Message(), item.Error) << item.Line;
    }
  }
}

TEST(BenchLines, Helpers) {
  const struct {
    const char* Url;
    const char* Stripped;
  } urls[] = {
      {"mqtt://127.0.0.1:1883", "mqtt://127.0.0.1:1883"},
      {"mqtt://user:pa@ss@host:1883/x", "mqtt://host:1883/x"},
      {"wss://u@[::1]:8443/mqtt?a=b@c", "wss://[::1]:8443/mqtt?a=b@c"},
      {"user:pw@host", "host"},
      {"ws://host/path@x", "ws://host/path@x"},
  };
  for (const auto& item : urls) EXPECT_EQ(StripUrlCredentials(item.Url), item.Stripped) << item.Url;

  for (const int64_t ms : {int64_t{0}, int64_t{1'797'201'900'123}, int64_t{-1}, int64_t{951'782'400'000}}) {
    EXPECT_EQ(ParseBenchTime(FormatBenchTime(ms)), ms) << FormatBenchTime(ms);
  }
  EXPECT_EQ(FormatBenchTime(1'797'201'900'123), "2026-12-13T22:45:00.123Z");
  EXPECT_EQ(FormatBenchTime(-1), "1969-12-31T23:59:59.999Z");
  for (const char* bad : {"2026-12-13 22:45:00.000Z", "2026-12-13T24:00:00.000Z", "2026-12-13T22:45:00.000+", "",
                          "2026-12-13T22:45:0-.000Z"}) {
    EXPECT_THROW(ParseBenchTime(bad), EBenchFormatError) << bad;
  }

  const struct {
    const char* Line;
    const char* Event;
  } events[] = {
      {kSampleTickLine, "bench"},
      {"  {\"event\":\"benchsummary\"}", "benchsummary"},
      {"{\"mode\": \"pub\", \"event\": \"bench\"}", ""},
      {"{\"event\": \"be\\\"nch\"}", ""},
      {"brzmqtt 2023.1 started", ""},
      {"{\"event\": 3}", ""},
      {"{\"event\": \"bench", ""},
  };
  for (const auto& item : events) EXPECT_EQ(BenchLineEvent(item.Line), item.Event) << item.Line;

  EXPECT_EQ(TbrzBenchShard::Parse("3/8"), (TbrzBenchShard{3, 8}));
  EXPECT_EQ((TbrzBenchShard{3, 8}).Text(), "3/8");
  for (const char* bad : {"", "3", "/8", "3/", "-1/8", "9/8", "0/0", "1/2/3", "a/b", "1 /2"}) {
    EXPECT_THROW(TbrzBenchShard::Parse(bad), EBenchFormatError) << bad;
  }
}

}  // namespace
}  // namespace brz

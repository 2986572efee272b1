// The log-linear histogram: its bucket layout, percentile accuracy, exact merge and its encoding.

#include "fleet/Histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace brz {
namespace {

using H = TbrzHistogram;

// Latency-like samples: log-normal around 1 ms with a long tail, a fixed seed, some spikes.
std::vector<uint64_t> Samples(size_t aCount) {
  std::mt19937_64 generator(20261213);
  std::lognormal_distribution<double> latency(std::log(1000.0), 0.9);
  std::vector<uint64_t> samples;
  samples.reserve(aCount);
  for (size_t i = 0; i < aCount; ++i) {
    samples.push_back(i % 997 == 0 ? 2'000'000 + i : static_cast<uint64_t>(latency(generator)));
  }
  return samples;
}

H Of(const std::vector<uint64_t>& aSamples, size_t aFrom = 0, size_t aTo = SIZE_MAX) {
  H histogram;
  for (size_t i = aFrom; i < std::min(aTo, aSamples.size()); ++i) histogram.Record(aSamples[i]);
  return histogram;
}

// The exact value of the same rank the histogram uses (nearest rank, at least 1).
uint64_t ExactPercentile(std::vector<uint64_t> aSorted, double aPercent) {
  std::sort(aSorted.begin(), aSorted.end());
  const double wanted = aPercent / 100.0 * static_cast<double>(aSorted.size()) + 0.5;
  const size_t rank = std::clamp<size_t>(static_cast<size_t>(wanted), 1, aSorted.size());
  return aSorted[rank - 1];
}

TEST(Histogram, LayoutIsContiguousExactLowAndWithinRelativeError) {
  EXPECT_EQ(H::BucketLowest(0), 0u);
  EXPECT_EQ(H::BucketHighest(H::kBucketCount - 1), H::kTopValue);
  for (int i = 0; i + 1 < H::kBucketCount; ++i) {
    ASSERT_EQ(H::BucketLowest(i + 1), H::BucketHighest(i) + 1) << "gap or overlap after bucket " << i;
  }
  // One value per bucket up to 2^(k+1): exact.
  for (uint64_t v = 0; v < 2 * H::kSubBucketCount; ++v) {
    ASSERT_EQ(H::BucketIndex(v), static_cast<int>(v));
    ASSERT_EQ(H::BucketHighest(H::BucketIndex(v)), v);
  }
  // Around every power of two: the value lies in its bucket, whose width is at most 1/2^k of it.
  for (int power = 1; power <= H::kTopBits; ++power) {
    const uint64_t base = uint64_t{1} << power;
    for (const uint64_t v : {base - 1, base, base + 1, base + base / 3}) {
      if (v > H::kTopValue) continue;
      const int index = H::BucketIndex(v);
      ASSERT_LE(H::BucketLowest(index), v);
      ASSERT_GE(H::BucketHighest(index), v);
      // Buckets one value wide are exact; wider ones hold at most 1/2^k of their lowest value.
      const double width = static_cast<double>(H::BucketHighest(index) - H::BucketLowest(index) + 1);
      if (width > 1) {
        ASSERT_LE(width / static_cast<double>(H::BucketLowest(index)), 1.0 / 128) << v;
      }
    }
  }
  // Above the top: the top bucket.
  EXPECT_EQ(H::BucketIndex(H::kTopValue + 1), H::kBucketCount - 1);
  EXPECT_EQ(H::BucketIndex(UINT64_MAX), H::kBucketCount - 1);
}

TEST(Histogram, PercentilesWithinRelativeErrorOfTheExactValues) {
  const std::vector<uint64_t> samples = Samples(50'000);
  const H histogram = Of(samples);
  ASSERT_EQ(histogram.Count(), samples.size());
  EXPECT_EQ(histogram.Min(), *std::min_element(samples.begin(), samples.end()));
  EXPECT_EQ(histogram.Max(), *std::max_element(samples.begin(), samples.end()));
  long double sum = 0;
  for (const uint64_t v : samples) sum += static_cast<long double>(v);
  EXPECT_DOUBLE_EQ(histogram.Mean(), static_cast<double>(sum / samples.size()));
  for (const double percent : {0.0, 1.0, 25.0, 50.0, 90.0, 99.0, 99.9, 99.99, 100.0}) {
    const uint64_t exact = ExactPercentile(samples, percent);
    const uint64_t got = histogram.ValueAtPercentile(percent);
    EXPECT_GE(got, exact) << "p" << percent;
    EXPECT_LE(static_cast<double>(got), static_cast<double>(exact) * (1.0 + 1.0 / 128)) << "p" << percent;
  }
  EXPECT_EQ(histogram.ValueAtPercentile(100), histogram.Max());
  // Out-of-range asks are clamped.
  EXPECT_EQ(histogram.ValueAtPercentile(250), histogram.Max());
  EXPECT_EQ(histogram.ValueAtPercentile(-3), histogram.ValueAtPercentile(0));
}

TEST(Histogram, SmallValuesAreExact) {
  H histogram;
  for (uint64_t v = 1; v <= 200; ++v) histogram.Record(v);
  EXPECT_EQ(histogram.ValueAtPercentile(50), 100u);
  EXPECT_EQ(histogram.ValueAtPercentile(90), 180u);
  EXPECT_EQ(histogram.ValueAtPercentile(99), 198u);
  EXPECT_EQ(histogram.ValueAtPercentile(0), 1u);
  EXPECT_EQ(histogram.Min(), 1u);
  EXPECT_EQ(histogram.Max(), 200u);
}

TEST(Histogram, EmptyCountedAndClampedValues) {
  H histogram;
  EXPECT_EQ(histogram.Count(), 0u);
  EXPECT_EQ(histogram.Min(), 0u);
  EXPECT_EQ(histogram.Max(), 0u);
  EXPECT_EQ(histogram.Mean(), 0.0);
  EXPECT_EQ(histogram.ValueAtPercentile(50), 0u);

  // Record with a count is that many single records; a count of 0 records nothing.
  H repeated;
  H single;
  repeated.Record(777, 5);
  repeated.Record(9, 0);
  for (int i = 0; i < 5; ++i) single.Record(777);
  EXPECT_EQ(repeated, single);
  EXPECT_EQ(repeated.Min(), 777u);

  // Ten hours: counted in the top bucket, max exact; the middle of {100, 10 h, 10 h} is the top.
  const uint64_t tenHours = 36'000'000'000;
  histogram.Record(100);
  histogram.Record(tenHours, 2);
  EXPECT_EQ(histogram.Count(), 3u);
  EXPECT_EQ(histogram.Max(), tenHours);
  EXPECT_EQ(histogram.BucketCount(H::kBucketCount - 1), 2u);
  EXPECT_EQ(histogram.ValueAtPercentile(50), H::kTopValue);
  EXPECT_EQ(histogram.ValueAtPercentile(100), tenHours);
  EXPECT_EQ(histogram.Sum(), 100 + 2 * tenHours);

  histogram.Reset();
  EXPECT_EQ(histogram, H());
}

// Shards of a run merge to exactly the histogram of the whole run.
TEST(Histogram, MergeOfThreePartsEqualsTheWholeBucketForBucket) {
  const std::vector<uint64_t> samples = Samples(30'000);
  const H whole = Of(samples);
  // Uneven parts, each with its own extremes.
  const H a = Of(samples, 0, 4'000);
  const H b = Of(samples, 4'000, 21'000);
  const H c = Of(samples, 21'000);
  H merged;
  merged.Merge(a);
  merged.Merge(H());  // an empty shard changes nothing
  merged.Merge(b);
  merged.Merge(c);
  for (int i = 0; i < H::kBucketCount; ++i) {
    ASSERT_EQ(merged.BucketCount(i), whole.BucketCount(i)) << "bucket " << i;
  }
  EXPECT_EQ(merged.Count(), whole.Count());
  EXPECT_EQ(merged.Sum(), whole.Sum());
  EXPECT_EQ(merged.Min(), whole.Min());
  EXPECT_EQ(merged.Max(), whole.Max());
  EXPECT_EQ(merged, whole);
  for (const double percent : {50.0, 90.0, 99.0, 99.9}) {
    EXPECT_EQ(merged.ValueAtPercentile(percent), whole.ValueAtPercentile(percent));
  }
}

TEST(Histogram, EncodingRoundTrips) {
  H clamped;
  clamped.Record(3);
  clamped.Record(36'000'000'000);
  for (const H& histogram : {Of(Samples(5'000)), H(), clamped}) {
    const std::string text = histogram.ToJSON();
    EXPECT_EQ(H::FromJSON(text), histogram) << text.substr(0, 200);
  }
  H small;
  small.Record(5);
  small.Record(10);
  small.Record(900, 2);
  EXPECT_EQ(small.ToJSON(),
            "{\"subbucketbits\": 7, \"topbits\": 32, \"count\": 4, \"min\": 5, \"max\": 900, \"sum\": 1815, "
            "\"buckets\": [[5, 1], [10, 1], [481, 2]]}");
}

TEST(Histogram, DecodeRefusesMalformedInput) {
  const auto with = [](const std::string& aMembers, const std::string& aBuckets) {
    return "{\"subbucketbits\": 7, \"topbits\": 32, " + aMembers + ", \"buckets\": " + aBuckets + "}";
  };
  const std::string ok = "\"count\": 2, \"min\": 5, \"max\": 10, \"sum\": 15";
  const struct {
    std::string Text;
    std::string Error;
  } cases[] = {
      {"not json", "not valid JSON at column 1: a value (string, number, object, list, true, false or null) expected"},
      {"[1, 2]", "not a JSON object"},
      {"{\"topbits\": 32}", "member 'subbucketbits': missing"},
      {"{\"subbucketbits\": 6, \"topbits\": 32}", "member 'subbucketbits': is 6, this program's histograms use 7"},
      {"{\"subbucketbits\": 7, \"topbits\": 40}", "member 'topbits': is 40, this program's histograms use 32"},
      {with("\"count\": \"2\", \"min\": 5, \"max\": 10, \"sum\": 15", "[]"),
       "member 'count': expected a whole number, found a string"},
      {with("\"count\": -2, \"min\": 5, \"max\": 10, \"sum\": 15", "[]"),
       "member 'count': expected a whole number from 0, found '-2'"},
      {with("\"count\": 2.5, \"min\": 5, \"max\": 10, \"sum\": 15", "[]"),
       "member 'count': expected a whole number from 0, found '2.5'"},
      {with("\"count\": 2, \"min\": 5, \"max\": 10, \"sum\": 123456789012345678901", "[]"),
       "member 'sum': '123456789012345678901' is too large"},
      {with("\"count\": 2, \"min\": 5, \"max\": 10", "[]"), "member 'sum': missing"},
      {with(ok, "{}"), "member 'buckets': expected a list, found an object"},
      {with(ok, "[[5, 1, 1]]"), "member 'buckets[0]': expected [index, count], found 3 items"},
      {with(ok, "[5]"), "member 'buckets[0]': expected a list, found a number"},
      {with(ok, "[[3328, 2]]"), "member 'buckets[0]': index 3328 is out of range (below 3328)"},
      {with(ok, "[[10, 1], [5, 1]]"), "member 'buckets[1]': index 5 is not above the one before"},
      {with(ok, "[[5, 1], [5, 1]]"), "member 'buckets[1]': index 5 is not above the one before"},
      {with(ok, "[[5, 0], [10, 2]]"), "member 'buckets[0]': a listed bucket has a count of 0"},
      {with(ok, "[[5, 1], [10, 18446744073709551615]]"), "member 'buckets[1]': the counts overflow"},
      {with(ok, "[[5, 1], [10, 2]]"), "member 'count': is 2 but the buckets hold 3"},
      {with("\"count\": 2, \"min\": 6, \"max\": 10, \"sum\": 16", "[[5, 1], [10, 1]]"),
       "member 'min': 6 is not in the lowest bucket"},
      {with("\"count\": 2, \"min\": 5, \"max\": 11, \"sum\": 16", "[[5, 1], [10, 1]]"),
       "member 'max': 11 is not in the highest bucket"},
      // 1000..1003 share a bucket: min and max may both lie in it, but not the wrong way round.
      {with("\"count\": 2, \"min\": 1003, \"max\": 1000, \"sum\": 2003", "[[506, 2]]"), "member 'min': is above max"},
      {with("\"count\": 0, \"min\": 0, \"max\": 7, \"sum\": 0", "[]"), "member 'count': is 0 but min, max or sum is not"},
  };
  ASSERT_EQ(H::BucketIndex(1000), 506);
  ASSERT_EQ(H::BucketHighest(506), 1003u);
  for (const auto& item : cases) {
    try {
      (void)H::FromJSON(item.Text);
      ADD_FAILURE() << "accepted: " << item.Text;
    } catch (const EBenchFormatError& error) {
      EXPECT_EQ(error.Message(), item.Error) << item.Text;
    }
  }
}

}  // namespace
}  // namespace brz

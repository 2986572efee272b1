#pragma once
// A log-linear histogram of microsecond values, mergeable without loss: values below 2^k are
// counted exactly; above, each power of two [2^p, 2^(p+1)) is split into 2^k equal sub-buckets, so
// a bucket's width is at most 1/2^k of its values (k = 7: under 0.8 %). Buckets reach 2^32 µs
// (about 71 minutes); a larger value counts into the top bucket and still sets Max exactly.
// Two histograms merge by adding bucket counts, so shards of a run merge to exactly the
// histogram of the whole run. Fixed size (no allocation after construction); not thread-safe:
// one recorder (a loop) owns it, and others merge a copy.

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/Exception.h"
#include "json/TbrzJSON.h"

namespace brz {

// A histogram encoding or bench line that does not read: the message names the member and why.
class EBenchFormatError : public Exception {
 public:
  using Exception::Exception;
  std::string ClassName() const override { return "EBenchFormatError"; }
};

class TbrzHistogram {
 public:
  static constexpr int kSubBucketBits = 7;                                  // k
  static constexpr int kTopBits = 32;                                       // buckets end at 2^32 µs
  static constexpr uint64_t kSubBucketCount = uint64_t{1} << kSubBucketBits;
  static constexpr int kBucketCount = (kTopBits - kSubBucketBits + 1) << kSubBucketBits;  // 3328
  static constexpr uint64_t kTopValue = (uint64_t{1} << kTopBits) - 1;     // highest value a bucket holds

  // The hot path of a loop that measures every message: no branch beyond min, max and the sum's
  // saturation (which compile to conditional moves).
  void Record(uint64_t aMicroseconds) {
    ++FBuckets[static_cast<size_t>(BucketIndex(aMicroseconds))];
    ++FCount;
    FSum = FSum > UINT64_MAX - aMicroseconds ? UINT64_MAX : FSum + aMicroseconds;
    FMin = aMicroseconds < FMin ? aMicroseconds : FMin;
    FMax = aMicroseconds > FMax ? aMicroseconds : FMax;
  }
  void Record(uint64_t aMicroseconds, uint64_t aCount);
  // Adds every count of aOther: bucket-wise sums; count, sum, min and max exact.
  void Merge(const TbrzHistogram& aOther);
  void Reset();

  uint64_t Count() const { return FCount; }
  // 0 when empty.
  uint64_t Min() const { return FCount ? FMin : 0; }
  uint64_t Max() const { return FMax; }
  // Exact mean of the recorded values (their sum is kept); 0 when empty.
  double Mean() const;
  uint64_t Sum() const { return FSum; }
  // The value below or at which aPercent (0..100, clamped) of the recorded values lie: the highest
  // value of the bucket that holds that rank, clamped to Max; 0 when empty.
  uint64_t ValueAtPercentile(double aPercent) const;

  // Bucket layout, for tests and encoders.
  static int BucketIndex(uint64_t aMicroseconds) {
    const uint64_t value = aMicroseconds < kTopValue ? aMicroseconds : kTopValue;
    if (value < kSubBucketCount) return static_cast<int>(value);
    // value lies in [2^power, 2^(power+1)), split into 2^k sub-buckets of 2^(power-k) each.
    const int shift = std::bit_width(value) - 1 - kSubBucketBits;
    return ((shift + 1) << kSubBucketBits) + static_cast<int>((value >> shift) & (kSubBucketCount - 1));
  }
  static uint64_t BucketLowest(int aIndex);
  static uint64_t BucketHighest(int aIndex);
  uint64_t BucketCount(int aIndex) const { return FBuckets[static_cast<size_t>(aIndex)]; }

  // Compact JSON object: the layout parameters, count, min, max, sum and a sparse list of
  // [bucketIndex, count] pairs in rising index order, e.g.
  // {"subbucketbits": 7, "topbits": 32, "count": 3, "min": 5, "max": 900, "sum": 915,
  //  "buckets": [[5, 1], [10, 1], [440, 1]]}
  std::string ToJSON() const;
  void AppendJSON(std::string& aOut) const;
  // Reads what ToJSON wrote; throws EBenchFormatError naming the member on anything else (other
  // layout parameters, an index out of range or out of order, counts that do not add up, min or
  // max outside their buckets).
  static TbrzHistogram FromJSON(std::string_view aText);
  // The same from a parsed object; errors name members below aPath ("histograms.latency").
  static TbrzHistogram FromDocument(const IbrzJSON& aObject, const std::string& aPath);

  bool operator==(const TbrzHistogram& aOther) const;

 private:
  std::array<uint64_t, kBucketCount> FBuckets{};
  uint64_t FCount = 0;
  uint64_t FSum = 0;
  uint64_t FMin = UINT64_MAX;
  uint64_t FMax = 0;
};

// Strict reading of the fleet lines over the lenient document: the text must be valid JSON, and
// every reader throws EBenchFormatError whose message starts with the member's path ("total.acked").
namespace BenchJSON {
// One JSON object (the whole text; white space around it allowed).
IbrzJSON ParseObject(std::string_view aText);
// A required member; aPath names it in the error.
IbrzObjectJSON Member(const IbrzJSON& aObject, const std::string& aName, const std::string& aPath);
IbrzJSON Object(const IbrzObjectJSON& aNode, const std::string& aPath);
IbrzJSON List(const IbrzObjectJSON& aNode, const std::string& aPath);
// A whole number from 0 (no sign, fraction or exponent) that fits 64 bits.
uint64_t Unsigned(const IbrzObjectJSON& aNode, const std::string& aPath);
// Any JSON number, as a finite double.
double Number(const IbrzObjectJSON& aNode, const std::string& aPath);
// A string, its escapes decoded.
std::string Text(const IbrzObjectJSON& aNode, const std::string& aPath);
// "a.b" from "a" and "b" ("b" alone when aParent is empty).
std::string Path(const std::string& aParent, const std::string& aName);
}  // namespace BenchJSON

}  // namespace brz

/*
 * Implements the strict readers that turn a parsed JSON document into typed values or an
 * EBenchFormatError, and the histogram's bucket arithmetic, recording, merging, percentile lookup
 * and JSON round trip. Counts and sums saturate at UINT64_MAX instead of wrapping. AppendJSON
 * writes only non-empty buckets in rising index order, and FromDocument, reached directly or
 * through FromJSON and ParseObject, demands exactly that shape. It rebuilds the histogram only
 * after every cross-check between count, buckets, min and max holds.
 */
#include "fleet/Histogram.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/Convert.h"
#include "json/JSONEscape.h"
#include "json/JSONValidate.h"

namespace brz {

namespace {

// If a exceeds UINT64_MAX - b the sum would wrap, so it pins at UINT64_MAX; e.g. a = UINT64_MAX -
// 1, b = 5 gives UINT64_MAX.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t SaturatingProduct(uint64_t a, uint64_t b) {
  // Checking a != 0 first avoids dividing by zero; b > UINT64_MAX / a is exactly the case where a
  // * b would wrap.
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

// Words for the kind found, used in "expected X, found Y" messages; brzJSONUndefined and any other
// value read as "nothing".
const char* KindName(TbrzJSONtype aKind) {
  switch (aKind) {
    case TbrzJSONtype::brzJSONObject: return "an object";
    case TbrzJSONtype::brzJSONList: return "a list";
    case TbrzJSONtype::brzJSONString: return "a string";
    case TbrzJSONtype::brzJSONNumber: return "a number";
    case TbrzJSONtype::brzJSONBoolean: return "a boolean";
    case TbrzJSONtype::brzJSONNull: return "null";
    case TbrzJSONtype::brzJSONUndefined: break;
  }
  return "nothing";
}

// Always throws; an empty path leaves the message unprefixed, as for whole-document errors.
[[noreturn]] void Refuse(const std::string& aPath, const std::string& aWhy) {
  throw EBenchFormatError(aPath.empty() ? aWhy : "member '" + aPath + "': " + aWhy);
}

void ExpectKind(const IbrzObjectJSON& aNode, TbrzJSONtype aKind, const std::string& aPath, const char* aWanted) {
  if (aNode->JSONType() != aKind) Refuse(aPath, std::string("expected ") + aWanted + ", found " + KindName(aNode->JSONType()));
}

}  // namespace

// --- strict readers ---------------------------------------------------------------------------

namespace BenchJSON {

// Validates before reading so a malformed text is refused with a column, then requires '{' as the
// first non-blank character so a top-level list or scalar is refused even when it is valid JSON.
IbrzJSON ParseObject(std::string_view aText) {
  TbrzJSONProblem problem;
  if (!ValidateJSON(aText, problem)) {
    throw EBenchFormatError("not valid JSON at column " + std::to_string(problem.Column) + ": " + problem.What);
  }
  const size_t first = aText.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || aText[first] != '{') throw EBenchFormatError("not a JSON object");
  IbrzJSON document = NewJSONDocument();
  document->Read(std::string(aText));
  return document;
}

std::string Path(const std::string& aParent, const std::string& aName) {
  return aParent.empty() ? aName : aParent + "." + aName;
}

// A null node means the member is absent.
IbrzObjectJSON Member(const IbrzJSON& aObject, const std::string& aName, const std::string& aPath) {
  IbrzObjectJSON node = aObject->Node(aName);
  if (!node) Refuse(aPath, "missing");
  return node;
}

IbrzJSON Object(const IbrzObjectJSON& aNode, const std::string& aPath) {
  ExpectKind(aNode, TbrzJSONtype::brzJSONObject, aPath, "an object");
  return aNode->JSONObject();
}

IbrzJSON List(const IbrzObjectJSON& aNode, const std::string& aPath) {
  ExpectKind(aNode, TbrzJSONtype::brzJSONList, aPath, "a list");
  return aNode->JSONObject();
}

// from_chars into an unsigned type accepts no sign; the end-pointer check refuses "1.5" or "1e3",
// which stop parsing early. "18446744073709551616" gets the "too large" message instead.
uint64_t Unsigned(const IbrzObjectJSON& aNode, const std::string& aPath) {
  ExpectKind(aNode, TbrzJSONtype::brzJSONNumber, aPath, "a whole number");
  const std::string text = aNode->Value();
  uint64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec == std::errc::result_out_of_range) Refuse(aPath, "'" + text + "' is too large");
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
    Refuse(aPath, "expected a whole number from 0, found '" + text + "'");
  }
  return value;
}

double Number(const IbrzObjectJSON& aNode, const std::string& aPath) {
  ExpectKind(aNode, TbrzJSONtype::brzJSONNumber, aPath, "a number");
  const std::string text = aNode->Value();
  double value = 0;
  // Out-of-range text such as "1e999" fails through ec; isfinite refuses any non-finite value that
  // still parses.
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() || !std::isfinite(value)) {
    Refuse(aPath, "'" + text + "' is not a usable number");
  }
  return value;
}

std::string Text(const IbrzObjectJSON& aNode, const std::string& aPath) {
  ExpectKind(aNode, TbrzJSONtype::brzJSONString, aPath, "a string");
  return JSONUnescape(aNode->Value());
}

}  // namespace BenchJSON

// --- histogram --------------------------------------------------------------------------------

uint64_t TbrzHistogram::BucketLowest(int aIndex) {
  // Group 0 (indices 0..127) holds one value each. Otherwise the low 7 bits pick a sub-bucket of
  // width 2^(group-1); e.g. index 300 is group 2, sub 44, lowest (128 + 44) << 1 = 344, and
  // BucketIndex(344) gives 300 back.
  const int group = aIndex >> kSubBucketBits;
  if (group == 0) return static_cast<uint64_t>(aIndex);
  const uint64_t sub = static_cast<uint64_t>(aIndex) & (kSubBucketCount - 1);
  return (kSubBucketCount + sub) << (group - 1);
}

uint64_t TbrzHistogram::BucketHighest(int aIndex) {
  const int group = aIndex >> kSubBucketBits;
  if (group == 0) return static_cast<uint64_t>(aIndex);
  // Adds the width less one: index 300 spans 344..345.
  return BucketLowest(aIndex) + (uint64_t{1} << (group - 1)) - 1;
}

void TbrzHistogram::Record(uint64_t aMicroseconds, uint64_t aCount) {
  // A zero count returns before min and max, so an empty record cannot move them.
  if (aCount == 0) return;
  uint64_t& bucket = FBuckets[static_cast<size_t>(BucketIndex(aMicroseconds))];
  bucket = SaturatingAdd(bucket, aCount);
  FCount = SaturatingAdd(FCount, aCount);
  FSum = SaturatingAdd(FSum, SaturatingProduct(aMicroseconds, aCount));
  FMin = std::min(FMin, aMicroseconds);
  FMax = std::max(FMax, aMicroseconds);
}

void TbrzHistogram::Merge(const TbrzHistogram& aOther) {
  // An empty histogram would change nothing, so the 3328-bucket loop is skipped.
  if (aOther.FCount == 0) return;
  for (size_t i = 0; i < FBuckets.size(); ++i) FBuckets[i] = SaturatingAdd(FBuckets[i], aOther.FBuckets[i]);
  FCount = SaturatingAdd(FCount, aOther.FCount);
  FSum = SaturatingAdd(FSum, aOther.FSum);
  FMin = std::min(FMin, aOther.FMin);
  FMax = std::max(FMax, aOther.FMax);
}

// Assigning a fresh object restores FMin's UINT64_MAX sentinel as well as zeroing the counts.
void TbrzHistogram::Reset() { *this = TbrzHistogram(); }

double TbrzHistogram::Mean() const {
  return FCount ? static_cast<double>(FSum) / static_cast<double>(FCount) : 0.0;
}

// Walks the cumulative bucket counts up to the wanted rank. For the header's example (buckets 5,
// 10 and 440, count 3, max 900): 50 % gives rank 3 * 0.5 + 0.5 = 2, reached at bucket 10, so 10. 0
// % gives rank 0, raised to 1, so 5. 100 % gives 3.5, capped at 3, so the exact max 900.
uint64_t TbrzHistogram::ValueAtPercentile(double aPercent) const {
  if (FCount == 0) return 0;
  const double percent = std::isnan(aPercent) ? 0.0 : std::clamp(aPercent, 0.0, 100.0);
  // The rank of the value asked for, rounded to the nearest as the HDR histograms do, at least 1.
  const double wanted = percent / 100.0 * static_cast<double>(FCount) + 0.5;
  // Capping at FCount before the cast keeps a large double from converting out of range.
  uint64_t rank = wanted >= static_cast<double>(FCount) ? FCount : static_cast<uint64_t>(wanted);
  rank = std::max<uint64_t>(rank, 1);
  if (rank == FCount) return FMax;
  uint64_t seen = 0;
  for (int i = 0; i < kBucketCount; ++i) {
    seen += FBuckets[static_cast<size_t>(i)];
    // A bucket's upper bound can lie above the largest value recorded, so it is lowered to FMax.
    if (seen >= rank) return std::min(BucketHighest(i), FMax);
  }
  return FMax;
}

bool TbrzHistogram::operator==(const TbrzHistogram& aOther) const {
  // Min() rather than FMin, so emptiness compares by the reported 0.
  return FCount == aOther.FCount && FSum == aOther.FSum && Min() == aOther.Min() && FMax == aOther.FMax &&
         FBuckets == aOther.FBuckets;
}

std::string TbrzHistogram::ToJSON() const {
  std::string out;
  AppendJSON(out);
  return out;
}

// The layout parameters let a reader with another layout refuse the text. Zero buckets are skipped
// and indices rise, which FromDocument requires. Min() writes 0 for an empty histogram, matching
// the reader's count-0 rule.
void TbrzHistogram::AppendJSON(std::string& aOut) const {
  aOut += "{\"subbucketbits\": ";
  AppendDecimal(aOut, kSubBucketBits);
  aOut += ", \"topbits\": ";
  AppendDecimal(aOut, kTopBits);
  aOut += ", \"count\": ";
  AppendDecimal(aOut, FCount);
  aOut += ", \"min\": ";
  AppendDecimal(aOut, Min());
  aOut += ", \"max\": ";
  AppendDecimal(aOut, FMax);
  aOut += ", \"sum\": ";
  AppendDecimal(aOut, FSum);
  aOut += ", \"buckets\": [";
  bool first = true;
  for (int i = 0; i < kBucketCount; ++i) {
    const uint64_t count = FBuckets[static_cast<size_t>(i)];
    if (count == 0) continue;
    if (!first) aOut += ", ";
    first = false;
    aOut += '[';
    AppendDecimal(aOut, static_cast<uint64_t>(i));
    aOut += ", ";
    AppendDecimal(aOut, count);
    aOut += ']';
  }
  aOut += "]}";
}

TbrzHistogram TbrzHistogram::FromJSON(std::string_view aText) {
  return FromDocument(BenchJSON::ParseObject(aText), "");
}

TbrzHistogram TbrzHistogram::FromDocument(const IbrzJSON& aObject, const std::string& aPath) {
  using namespace BenchJSON;
  const auto at = [&](const std::string& aName) { return Path(aPath, aName); };
  const auto unsignedMember = [&](const char* aName) { return Unsigned(Member(aObject, aName, at(aName)), at(aName)); };
  // Another sub-bucket or top size would map the same index to other values, so both must match
  // exactly.
  const uint64_t bits = unsignedMember("subbucketbits");
  if (bits != kSubBucketBits) {
    Refuse(at("subbucketbits"), "is " + std::to_string(bits) + ", this program's histograms use " +
                                std::to_string(kSubBucketBits));
  }
  const uint64_t top = unsignedMember("topbits");
  if (top != kTopBits) {
    Refuse(at("topbits"), "is " + std::to_string(top) + ", this program's histograms use " + std::to_string(kTopBits));
  }
  TbrzHistogram histogram;
  const uint64_t count = unsignedMember("count");
  const uint64_t min = unsignedMember("min");
  const uint64_t max = unsignedMember("max");
  const uint64_t sum = unsignedMember("sum");
  const IbrzJSON buckets = List(Member(aObject, "buckets", at("buckets")), at("buckets"));
  uint64_t total = 0;
  // previous ends as the highest listed index and lowest holds the first, for the min and max
  // checks below.
  int previous = -1;
  int lowest = -1;
  for (int i = 0; i < buckets->Count(); ++i) {
    const std::string path = at("buckets[" + std::to_string(i) + "]");
    const IbrzJSON pair = List(buckets->Item(i), path);
    if (pair->Count() != 2) Refuse(path, "expected [index, count], found " + std::to_string(pair->Count()) + " items");
    const uint64_t index = Unsigned(pair->Item(0), path + "[0]");
    const uint64_t bucketCount = Unsigned(pair->Item(1), path + "[1]");
    // Checked while still 64-bit, before the cast to int, so a huge index cannot wrap into range.
    if (index >= static_cast<uint64_t>(kBucketCount)) {
      Refuse(path, "index " + std::to_string(index) + " is out of range (below " + std::to_string(kBucketCount) + ")");
    }
    if (static_cast<int>(index) <= previous) Refuse(path, "index " + std::to_string(index) + " is not above the one before");
    // The writer never lists empty buckets, so a listed 0 is refused.
    if (bucketCount == 0) Refuse(path, "a listed bucket has a count of 0");
    // Refused before total += would wrap.
    if (bucketCount > UINT64_MAX - total) Refuse(path, "the counts overflow");
    previous = static_cast<int>(index);
    if (lowest < 0) lowest = previous;
    histogram.FBuckets[index] = bucketCount;
    total += bucketCount;
  }
  if (total != count) {
    Refuse(at("count"), "is " + std::to_string(count) + " but the buckets hold " + std::to_string(total));
  }
  // An empty histogram is returned as default-built, keeping the FMin sentinel, which matters for
  // later Record and Merge calls.
  if (count == 0) {
    if (min != 0 || max != 0 || sum != 0) Refuse(at("count"), "is 0 but min, max or sum is not");
    return histogram;
  }
  // Min and max are exact values; they must lie in the lowest and highest listed buckets.
  if (BucketIndex(min) != lowest) Refuse(at("min"), std::to_string(min) + " is not in the lowest bucket");
  // The same check for max against the highest listed index.
  if (BucketIndex(max) != previous) Refuse(at("max"), std::to_string(max) + " is not in the highest bucket");
  // With min and max in the lowest and highest buckets, this can only trip when both share one
  // bucket, e.g. min 345 and max 344 both in bucket 300.
  if (min > max) Refuse(at("min"), "is above max");
  histogram.FCount = count;
  histogram.FMin = min;
  histogram.FMax = max;
  histogram.FSum = sum;
  return histogram;
}

}  // namespace brz

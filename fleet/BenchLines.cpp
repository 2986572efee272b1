/*
 * Writes and reads the JSON lines of a benchmark run: the periodic "bench" tick and the final
 * "benchsummary". Writers append everything into one string, and AppendName decides from the last
 * character whether a comma is needed. Readers parse the line, check its event, and read each
 * member through helpers whose path names the member in any EBenchFormatError. The counter tables
 * of member pointers give both the names and the write order for writing and reading, so a field
 * added to a table is written and required alike. Times are UTC text with milliseconds, checked on
 * reading by formatting them back.
 */
#include "fleet/BenchLines.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <utility>

#include "common/Convert.h"
#include "json/JSONEscape.h"

namespace brz {

namespace {

using namespace BenchJSON;

// These are the modes ReadMode accepts; a merged summary may join several of them with '+'.
constexpr std::string_view kModes[] = {"conn", "pub", "sub"};

// A rate with one decimal ("998.5").
void AppendRate(std::string& aOut, double aValue) {
  char buffer[40];
  // Fixed notation with one decimal rounds, so 998.46 is written as "998.5".
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, aValue, std::chars_format::fixed, 1);
  aOut.append(buffer, result.ptr);
}

// Appends ", "name": " (or without the comma at an object's start).
void AppendName(std::string& aOut, std::string_view aName) {
  // aOut must not be empty. Every writer starts it with "{\"event\"", so back() is defined, and
  // after a '{' no comma is written.
  if (aOut.back() != '{') aOut += ", ";
  aOut += '"';
  aOut += aName;
  aOut += "\": ";
}

void AppendMember(std::string& aOut, std::string_view aName, uint64_t aValue) {
  AppendName(aOut, aName);
  AppendDecimal(aOut, aValue);
}

void AppendText(std::string& aOut, std::string_view aName, std::string_view aText) {
  AppendName(aOut, aName);
  aOut += '"';
  AppendJSONEscapeUTF8(aOut, aText);
  aOut += '"';
}

// The counter objects of the lines: each member's name and field, in the order they are written.
template <typename T>
struct TCounter {
  const char* Name;
  // A pointer to the member, so a single table serves both aValue.*Field when writing and
  // value.*Field when reading.
  uint64_t T::*Field;
};

// The member order of each table is the order in which the members are written.
constexpr TCounter<TbrzBenchClients> kClientCounters[] = {
    {"target", &TbrzBenchClients::Target},         {"up", &TbrzBenchClients::Up},
    {"connecting", &TbrzBenchClients::Connecting}, {"refused", &TbrzBenchClients::Refused},
    {"lost", &TbrzBenchClients::Lost},
};
constexpr TCounter<TbrzBenchRates> kRateCounters[] = {
    {"connect", &TbrzBenchRates::Connect},
    {"publish", &TbrzBenchRates::Publish},
    {"receive", &TbrzBenchRates::Receive},
};
constexpr TCounter<TbrzBenchTotals> kTotalCounters[] = {
    {"connected", &TbrzBenchTotals::Connected}, {"published", &TbrzBenchTotals::Published},
    {"acked", &TbrzBenchTotals::Acked},         {"received", &TbrzBenchTotals::Received},
    {"errors", &TbrzBenchTotals::Errors},
};
constexpr TCounter<TbrzBenchLatency> kLatencyCounters[] = {
    {"p50", &TbrzBenchLatency::P50},   {"p90", &TbrzBenchLatency::P90}, {"p99", &TbrzBenchLatency::P99},
    {"p999", &TbrzBenchLatency::P999}, {"max", &TbrzBenchLatency::Max},
};

// Writes "name": {m1: v, m2: v}; the first member gets no comma because the last character is then
// '{'.
template <typename T, size_t N>
void AppendCounters(std::string& aOut, std::string_view aName, const TCounter<T> (&aCounters)[N], const T& aValue) {
  AppendName(aOut, aName);
  aOut += '{';
  for (const TCounter<T>& counter : aCounters) AppendMember(aOut, counter.Name, aValue.*counter.Field);
  aOut += '}';
}

void AppendLatency(std::string& aOut, std::string_view aName, const std::optional<TbrzBenchLatency>& aLatency) {
  // An absent latency writes no member at all, and ReadLatency reads a missing member back as
  // nullopt.
  if (aLatency) AppendCounters(aOut, aName, kLatencyCounters, *aLatency);
}

// The summary's view of a histogram: count, min, mean, the percentiles and max; absent when empty.
void AppendDistribution(std::string& aOut, std::string_view aName, const TbrzHistogram& aHistogram) {
  // An empty histogram gets no summary member here, but its raw form is still written under
  // "histograms".
  if (aHistogram.Count() == 0) return;
  AppendName(aOut, aName);
  aOut += '{';
  AppendMember(aOut, "count", aHistogram.Count());
  AppendMember(aOut, "min", aHistogram.Min());
  AppendName(aOut, "mean");
  AppendRate(aOut, aHistogram.Mean());
  // Of returns nullopt only for an empty histogram, which was excluded above, so the dereference
  // has a value.
  const TbrzBenchLatency percentiles = *TbrzBenchLatency::Of(aHistogram);
  for (const TCounter<TbrzBenchLatency>& counter : kLatencyCounters)
    AppendMember(aOut, counter.Name, percentiles.*counter.Field);
  aOut += '}';
}

// --- reading ----------------------------------------------------------------------------------

[[noreturn]] void Refuse(const std::string& aPath, const std::string& aWhy) {
  // For example, "member 'params.qos': 3 is not 0, 1 or 2".
  throw EBenchFormatError("member '" + aPath + "': " + aWhy);
}

uint64_t ReadUnsigned(const IbrzJSON& aObject, const std::string& aName, const std::string& aParent) {
  // The path names the member in any error raised while it is read.
  const std::string path = Path(aParent, aName);
  return Unsigned(Member(aObject, aName, path), path);
}

std::string ReadText(const IbrzJSON& aObject, const std::string& aName, const std::string& aParent) {
  const std::string path = Path(aParent, aName);
  return Text(Member(aObject, aName, path), path);
}

IbrzJSON ReadObject(const IbrzJSON& aObject, const std::string& aName, const std::string& aParent) {
  const std::string path = Path(aParent, aName);
  return Object(Member(aObject, aName, path), path);
}

// The line as one JSON object whose event is aEvent.
IbrzJSON ParseLine(std::string_view aLine, std::string_view aEvent) {
  const IbrzJSON line = ParseObject(aLine);
  const std::string event = ReadText(line, "event", "");
  // A summary line given to the tick reader, or the reverse, is refused here before any other
  // member is read.
  if (event != aEvent) Refuse("event", "expected \"" + std::string(aEvent) + "\", found \"" + event + "\"");
  return line;
}

bool KnownMode(std::string_view aMode) {
  for (const std::string_view mode : kModes) {
    if (aMode == mode) return true;
  }
  return false;
}

// One mode, or (aJoined) modes joined by '+' as a merge of different modes writes them.
std::string ReadMode(const IbrzJSON& aObject, bool aJoined) {
  const std::string mode = ReadText(aObject, "mode", "");
  std::string_view rest = mode;
  // An empty mode counts as unknown and is refused.
  bool known = !rest.empty();
  // Each piece before a '+' must be known, and a second piece is allowed only when aJoined.
  // "pub+sub" is refused for a tick but accepted for a summary, and "pub+" is refused because its
  // last piece is empty.
  while (known) {
    const size_t plus = rest.find('+');
    known = KnownMode(rest.substr(0, plus));
    if (plus == std::string_view::npos) break;
    known = known && aJoined;
    rest.remove_prefix(plus + 1);
  }
  if (!known) Refuse("mode", "\"" + mode + "\" is not conn, pub or sub");
  return mode;
}

TbrzBenchShard ReadShard(const IbrzJSON& aObject) {
  // The shard member is optional; without it the shard is default-constructed.
  const IbrzObjectJSON node = aObject->Node("shard");
  if (!node) return {};
  const std::string text = Text(node, "shard");
  try {
    return TbrzBenchShard::Parse(text);
  } catch (const EBenchFormatError& error) {
    // Refuse never returns, so no path falls off the end of the function.
    Refuse("shard", error.Message());
  }
}

template <typename T, size_t N>
T ReadCounters(const IbrzJSON& aLine, const std::string& aName, const TCounter<T> (&aCounters)[N]) {
  const IbrzJSON object = ReadObject(aLine, aName, "");
  T value;
  // Each field of the table is read by its name, and the object's member path is aName.
  for (const TCounter<T>& counter : aCounters) value.*counter.Field = ReadUnsigned(object, counter.Name, aName);
  return value;
}

std::optional<TbrzBenchLatency> ReadLatency(const IbrzJSON& aLine, const std::string& aName) {
  // A missing member means no latency; a present one must hold all five values.
  if (!aLine->Node(aName)) return std::nullopt;
  const TbrzBenchLatency latency = ReadCounters(aLine, aName, kLatencyCounters);
  // For example, p90 20 with p99 15 is refused.
  if (!(latency.P50 <= latency.P90 && latency.P90 <= latency.P99 && latency.P99 <= latency.P999 &&
        latency.P999 <= latency.Max)) {
    Refuse(aName, "percentiles do not rise");
  }
  return latency;
}

TbrzHistogram ReadHistogram(const IbrzJSON& aHistograms, const std::string& aName) {
  const std::string path = Path("histograms", aName);
  return TbrzHistogram::FromDocument(Object(Member(aHistograms, aName, path), path), path);
}

// A whole number of milliseconds written as seconds with three decimals ("20.004").
void AppendSeconds(std::string& aOut, uint64_t aMilliseconds) {
  // 20004 ms gives "20" and then ".004": 4/100 = 0, 4/10%10 = 0 and 4%10 = 4.
  AppendDecimal(aOut, aMilliseconds / 1000);
  const uint64_t rest = aMilliseconds % 1000;
  aOut += '.';
  aOut += static_cast<char>('0' + rest / 100);
  aOut += static_cast<char>('0' + rest / 10 % 10);
  aOut += static_cast<char>('0' + rest % 10);
}

}  // namespace

// --- shard and helpers ------------------------------------------------------------------------

std::string TbrzBenchShard::Text() const { return std::to_string(Index) + "/" + std::to_string(Count); }

// "2/4" gives index 2 of 4.
TbrzBenchShard TbrzBenchShard::Parse(std::string_view aText) {
  const size_t slash = aText.find('/');
  int index = 0;
  int count = 0;
  const auto whole = [](std::string_view aPart, int& aValue) {
    const auto result = std::from_chars(aPart.data(), aPart.data() + aPart.size(), aValue);
    // from_chars accepts a leading '-', so it is refused here. The ptr check refuses trailing
    // characters such as "2x", and an empty part is refused as well.
    return !aPart.empty() && aPart.front() != '-' && result.ec == std::errc() && result.ptr == aPart.data() + aPart.size();
  };
  if (slash == std::string_view::npos || !whole(aText.substr(0, slash), index) || !whole(aText.substr(slash + 1), count) ||
      count < 1 || index < 1 || index > count) {
    throw EBenchFormatError("\"" + std::string(aText) + "\" is not a shard I/N with 1 <= I <= N");
  }
  return {index, count};
}

std::optional<TbrzBenchLatency> TbrzBenchLatency::Of(const TbrzHistogram& aHistogram) {
  if (aHistogram.Count() == 0) return std::nullopt;
  TbrzBenchLatency latency;
  latency.P50 = aHistogram.ValueAtPercentile(50);
  latency.P90 = aHistogram.ValueAtPercentile(90);
  latency.P99 = aHistogram.ValueAtPercentile(99);
  latency.P999 = aHistogram.ValueAtPercentile(99.9);
  latency.Max = aHistogram.Max();
  return latency;
}

// Reads the event without parsing the whole line, and only when "event" is the first member: `{
// "event": "bench", ...` gives "bench". Any other layout gives an empty text.
std::string BenchLineEvent(std::string_view aLine) {
  constexpr std::string_view kBlank = " \t\r\n";
  const auto skip = [&](size_t aAt) {
    const size_t next = aLine.find_first_not_of(kBlank, aAt);
    return next == std::string_view::npos ? aLine.size() : next;
  };
  size_t at = skip(0);
  if (at >= aLine.size() || aLine[at] != '{') return {};
  at = skip(at + 1);
  constexpr std::string_view kEvent = "\"event\"";
  if (aLine.substr(at, kEvent.size()) != kEvent) return {};
  at = skip(at + kEvent.size());
  if (at >= aLine.size() || aLine[at] != ':') return {};
  at = skip(at + 1);
  if (at >= aLine.size() || aLine[at] != '"') return {};
  const size_t end = aLine.find_first_of("\"\\", at + 1);
  // A backslash before the closing quote gives an empty result, so escaped event names are never
  // decoded.
  if (end == std::string_view::npos || aLine[end] != '"') return {};
  return std::string(aLine.substr(at + 1, end - at - 1));
}

std::string StripUrlCredentials(std::string_view aUrl) {
  const size_t scheme = aUrl.find("://");
  const size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t authorityEnd = std::min(aUrl.find_first_of("/?#", authority), aUrl.size());
  // Only the authority is searched, so an '@' in the path or query stays.
  const size_t at = aUrl.substr(authority, authorityEnd - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(aUrl);
  return std::string(aUrl.substr(0, authority)) + std::string(aUrl.substr(authority + at + 1));
}

std::string FormatBenchTime(int64_t aUnixMs) {
  int64_t seconds = aUnixMs / 1000;
  int64_t millis = aUnixMs % 1000;
  // Division truncates toward zero, so -1 ms first gives seconds 0 and millis -1. The correction
  // makes that second -1 and millis 999, which formats as 1969-12-31T23:59:59.999Z.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char buffer[48];
  const size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &parts);
  std::string text(buffer, length);
  text += '.';
  text += static_cast<char>('0' + millis / 100);
  text += static_cast<char>('0' + millis / 10 % 10);
  text += static_cast<char>('0' + millis % 10);
  text += 'Z';
  return text;
}

int64_t ParseBenchTime(std::string_view aText) {
  // YYYY-MM-DDTHH:MM:SS.mmmZ, read by position; writing it back must give the same text, which
  // refuses days, hours and the like out of range.
  const auto refuse = [&]() -> int64_t {
    throw EBenchFormatError("\"" + std::string(aText) + "\" is not a UTC time such as 2026-12-13T22:45:00.000Z");
  };
  // "2026-12-13T22:45:00.000Z" is 24 characters long.
  if (aText.size() != 24) return refuse();
  const auto field = [&](size_t aAt, size_t aLength) {
    int value = 0;
    const std::string_view part = aText.substr(aAt, aLength);
    const auto result = std::from_chars(part.data(), part.data() + part.size(), value);
    // Every field is at least two characters long, so front() is defined; "-1" is refused.
    if (result.ec != std::errc() || result.ptr != part.data() + part.size() || part.front() == '-') refuse();
    return value;
  };
  std::tm parts{};
  parts.tm_year = field(0, 4) - 1900;
  parts.tm_mon = field(5, 2) - 1;
  parts.tm_mday = field(8, 2);
  parts.tm_hour = field(11, 2);
  parts.tm_min = field(14, 2);
  parts.tm_sec = field(17, 2);
  const int millis = field(20, 3);
  // timegm normalizes out-of-range fields, so a day of 32 rolls into the next month. The round
  // trip then differs and the text is refused.
  const int64_t unixMs = static_cast<int64_t>(timegm(&parts)) * 1000 + millis;
  // The round trip also catches wrong separators, such as a space instead of 'T', which field
  // never reads.
  if (FormatBenchTime(unixMs) != aText) return refuse();
  return unixMs;
}

// --- bench line -------------------------------------------------------------------------------

std::string TbrzBenchTick::ToJSON() const {
  // The event is written first so that BenchLineEvent finds it.
  std::string out = "{\"event\": \"bench\"";
  AppendText(out, "mode", Mode);
  AppendMember(out, "elapsed", Elapsed);
  if (Shard.Sharded()) AppendText(out, "shard", Shard.Text());
  AppendCounters(out, "clients", kClientCounters, Clients);
  AppendCounters(out, "rate", kRateCounters, Rate);
  AppendCounters(out, "total", kTotalCounters, Total);
  AppendLatency(out, "latency", Latency);
  AppendLatency(out, "acklatency", AckLatency);
  out += '}';
  return out;
}

TbrzBenchTick TbrzBenchTick::FromJSON(std::string_view aLine) {
  const IbrzJSON line = ParseLine(aLine, "bench");
  TbrzBenchTick tick;
  tick.Mode = ReadMode(line, false);
  tick.Elapsed = ReadUnsigned(line, "elapsed", "");
  tick.Shard = ReadShard(line);
  tick.Clients = ReadCounters(line, "clients", kClientCounters);
  tick.Rate = ReadCounters(line, "rate", kRateCounters);
  tick.Total = ReadCounters(line, "total", kTotalCounters);
  tick.Latency = ReadLatency(line, "latency");
  tick.AckLatency = ReadLatency(line, "acklatency");
  return tick;
}

// --- summary line -----------------------------------------------------------------------------

std::string TbrzBenchSummary::ToJSON() const {
  std::string out = "{\"event\": \"benchsummary\"";
  AppendText(out, "mode", Params.Mode);
  // A merged summary writes its count and shard list instead of a single shard, and FromJSON
  // refuses a line that has both.
  if (Merged > 0) {
    AppendMember(out, "merged", static_cast<uint64_t>(Merged));
    AppendName(out, "shards");
    out += '[';
    for (size_t i = 0; i < Shards.size(); ++i) {
      if (i > 0) out += ", ";
      out += '"';
      AppendJSONEscapeUTF8(out, Shards[i]);
      out += '"';
    }
    out += ']';
  } else if (Shard.Sharded()) {
    AppendText(out, "shard", Shard.Text());
  }
  AppendName(out, "params");
  out += '{';
  AppendMember(out, "clients", Params.Clients);
  AppendMember(out, "qos", static_cast<uint64_t>(Params.Qos));
  AppendMember(out, "size", Params.Size);
  // Credentials in the URL are never written.
  AppendText(out, "url", StripUrlCredentials(Params.Url));
  AppendText(out, "topic", Params.Topic);
  AppendMember(out, "version", static_cast<uint64_t>(Params.Version));
  out += '}';
  AppendText(out, "start", FormatBenchTime(StartMs));
  AppendText(out, "end", FormatBenchTime(EndMs));
  AppendName(out, "duration");
  AppendSeconds(out, DurationMs);
  AppendCounters(out, "clients", kClientCounters, Clients);
  AppendCounters(out, "total", kTotalCounters, Total);
  // Mean rates over the run; a run shorter than a millisecond has none to speak of.
  const double seconds = DurationMs > 0 ? static_cast<double>(DurationMs) / 1000.0 : 1.0;
  const std::pair<const char*, uint64_t> counts[] = {
      {"connect", Total.Connected}, {"publish", Total.Published}, {"receive", Total.Received}};
  AppendName(out, "rate");
  out += '{';
  for (const auto& [name, count] : counts) {
    AppendName(out, name);
    AppendRate(out, static_cast<double>(count) / seconds);
  }
  out += '}';
  const std::pair<const char*, const TbrzHistogram*> histograms[] = {
      {"connecttime", &ConnectTime}, {"latency", &Latency}, {"acklatency", &AckLatency}};
  for (const auto& [name, histogram] : histograms) AppendDistribution(out, name, *histogram);
  AppendName(out, "histograms");
  out += '{';
  for (const auto& [name, histogram] : histograms) {
    AppendName(out, name);
    histogram->AppendJSON(out);
  }
  // Closes both the histograms object and the whole line.
  out += "}}";
  return out;
}

TbrzBenchSummary TbrzBenchSummary::FromJSON(std::string_view aLine) {
  const IbrzJSON line = ParseLine(aLine, "benchsummary");
  TbrzBenchSummary summary;
  summary.Params.Mode = ReadMode(line, true);
  // The presence of "merged" alone decides which shard layout is read.
  if (line->Node("merged")) {
    if (line->Node("shard")) Refuse("shard", "a merged summary has shards, not a shard");
    const uint64_t merged = ReadUnsigned(line, "merged", "");
    const IbrzJSON shards = List(Member(line, "shards", "shards"), "shards");
    // The count must match the list, so merged 2 with three shards is refused, as is merged 0.
    if (merged < 1 || merged != static_cast<uint64_t>(shards->Count())) {
      Refuse("merged", "is " + std::to_string(merged) + " but shards lists " + std::to_string(shards->Count()));
    }
    summary.Merged = static_cast<int>(merged);
    for (int i = 0; i < shards->Count(); ++i) {
      summary.Shards.push_back(Text(shards->Item(i), "shards[" + std::to_string(i) + "]"));
    }
  } else {
    if (line->Node("shards")) Refuse("shards", "only a merged summary lists shards");
    summary.Shard = ReadShard(line);
  }
  const IbrzJSON params = ReadObject(line, "params", "");
  summary.Params.Clients = ReadUnsigned(params, "clients", "params");
  const uint64_t qos = ReadUnsigned(params, "qos", "params");
  if (qos > 2) Refuse("params.qos", std::to_string(qos) + " is not 0, 1 or 2");
  summary.Params.Qos = static_cast<int>(qos);
  summary.Params.Size = ReadUnsigned(params, "size", "params");
  summary.Params.Url = ReadText(params, "url", "params");
  summary.Params.Topic = ReadText(params, "topic", "params");
  const uint64_t version = ReadUnsigned(params, "version", "params");
  if (version != 5 && version != 311) Refuse("params.version", std::to_string(version) + " is not 5 or 311");
  summary.Params.Version = static_cast<int>(version);
  // Time errors are rethrown under the member's name.
  const auto readTime = [&](const char* aName) {
    const std::string text = ReadText(line, aName, "");
    try {
      return ParseBenchTime(text);
    } catch (const EBenchFormatError& error) {
      Refuse(aName, error.Message());
    }
  };
  summary.StartMs = readTime("start");
  summary.EndMs = readTime("end");
  // An end equal to the start is allowed.
  if (summary.EndMs < summary.StartMs) Refuse("end", "is before start");
  const double duration = Number(Member(line, "duration", "duration"), "duration");
  // The bound keeps duration * 1000 within what llround can return.
  if (duration < 0 || duration > 1e12) Refuse("duration", "is out of range");
  // llround turns 20.004 * 1000, which is slightly below 20004, into 20004 ms.
  summary.DurationMs = static_cast<uint64_t>(std::llround(duration * 1000.0));
  summary.Clients = ReadCounters(line, "clients", kClientCounters);
  summary.Total = ReadCounters(line, "total", kTotalCounters);
  const IbrzJSON histograms = ReadObject(line, "histograms", "");
  // The rate and distribution members are not read back, since they follow from the totals, the
  // duration and these histograms.
  for (const auto& [name, histogram] : {std::pair{"connecttime", &summary.ConnectTime},
                                         std::pair{"latency", &summary.Latency},
                                         std::pair{"acklatency", &summary.AckLatency}}) {
    *histogram = ReadHistogram(histograms, name);
  }
  return summary;
}

}  // namespace brz

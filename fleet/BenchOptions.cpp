#include "fleet/BenchOptions.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "common/Exception.h"
#include "common/TLSSwitches.h"
#include "fleet/BenchMessages.h"
#include "transport/TbrzSocketErrors.h"

namespace brz {

namespace {

constexpr size_t kMaxMQTTString = 65535;

struct TRawOptions {
  std::string Host = "localhost";
  int Port = 0;
  std::string URL;
  std::string Positional;  // URL given without --url
  std::string Version = "5";
  std::string Clean = "true";
  std::string IfAddr;
  double Interval = -1;
  double Rate = 0;
  std::string Shard;
  int Shards = 0;
  std::string StartAt;
};

void AddOptions(CLI::App& app, TbrzBenchMode aMode, TbrzBenchOptions& o, TRawOptions& r) {
  const bool pub = aMode == TbrzBenchMode::Pub, sub = aMode == TbrzBenchMode::Sub;
  app.set_help_flag("--help", "print this text and end");
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Connection.
  app.add_option("-h,--host", r.Host, "broker host, or a URL as --url (default localhost)")->group("Connection");
  app.add_option("-p,--port", r.Port, "broker port (default 1883, 8883 with TLS, 80/443 for ws/wss)")
      ->group("Connection");
  app.add_option("--url", r.URL, "mqtt://, mqtts://, ws:// or wss://host[:port][/path] (ws path default /mqtt)")
      ->group("Connection");
  app.add_option("url", r.Positional, "the broker as a URL (as --url)")->group("Connection");
  app.add_option("-V,--version,--protocol-version", r.Version, "MQTT version: 5 (default) or 311")->group("Connection");
  app.add_option("-k,--keepalive", o.KeepAlive, "keep-alive seconds (default 300, 0 off)")
      ->check(CLI::Range(0, 65535))
      ->group("Connection");
  app.add_option("--connect-timeout", o.ConnectTimeoutS,
                 "seconds a client may take to connect (TCP, TLS, WebSocket) and get its CONNACK (default 10)")
      ->check(CLI::Range(1, 3600))
      ->group("Connection");
  app.add_option("-C,--clean", r.Clean, "clean session / clean start: true (default; also --clean alone) or false (persistent sessions)")
      ->group("Connection");
  app.add_option("-x,--session-expiry", o.SessionExpiry, "session expiry seconds with --clean false (MQTT 5; default 3600)")
      ->check(CLI::Range(int64_t{0}, int64_t{2147483647}))
      ->group("Connection");
  app.add_option("-u,--username", o.UserName, "user name")->group("Connection");
  app.add_option("-P,--password", o.Password, "password")->group("Connection");
  app.add_option("--ifaddr", r.IfAddr, "local source addresses a,b,... taken in turn (each holds ~28k ports)")
      ->group("Connection");
  // TLS.
  AddTLSSwitches(app, o);
  // Clients.
  app.add_option("-c,--count", o.Clients, "clients of the whole run, all shards together (default 200)")
      ->check(CLI::PositiveNumber)
      ->group("Clients");
  app.add_option("-n,--startnumber", o.StartNumber, "number of the run's first client (default 1)")->group("Clients");
  app.add_option("-i,--interval", r.Interval, "milliseconds between two connects of this process (default 10, 0: at once)")
      ->check(CLI::NonNegativeNumber)
      ->group("Clients");
  app.add_option("-R,--connrate", r.Rate, "connects per second of this process (instead of -i)")
      ->check(CLI::PositiveNumber)
      ->group("Clients");
  app.add_option("--prefix", o.Prefix, "client id prefix (default: the host name)")->group("Clients");
  app.add_option("--id", o.IdTemplate, "client id template (%i client number; default <prefix>_bench_<mode>_%i)")
      ->group("Clients");
  // Messages.
  if (pub) {
    app.add_option("-t,--topic", o.Topics, "topic template to publish to (%i client number, %c client id)")
        ->group("Messages");
    app.add_option("-q,--qos", o.QoS, "QoS 0, 1 or 2 (QoS 1/2: publish-to-ack latency)")->check(CLI::Range(0, 2))
        ->group("Messages");
    app.add_flag("-r,--retain", o.Retain, "retain the messages")->group("Messages");
    app.add_option("-s,--size", o.Size,
                   "payload bytes (default 256); from 16 bytes the payload carries its send time")
        ->check(CLI::Range(uint64_t{0}, uint64_t{268435455 - 65535 - 32}))  // room for the topic in one packet
        ->group("Messages");
    app.add_option("-I,--interval_of_msg", o.PublishIntervalMs,
                   "milliseconds between two publishes of a client (default 1000, 0: back to back)")
        ->group("Messages");
    app.add_option("-L,--limit", o.Limit, "messages of the whole run, spread evenly over its clients; end when sent")
        ->group("Messages");
  }
  if (sub) {
    app.add_option("-t,--topic", o.Topics, "topic filter template to subscribe to (repeatable; %i, %c)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->group("Messages");
    app.add_option("-q,--qos", o.QoS, "subscription QoS 0, 1 or 2")->check(CLI::Range(0, 2))->group("Messages");
    app.add_option("-L,--limit", o.Limit,
                   "messages the run's clients expect, spread as pub spreads them; end when received")
        ->group("Messages");
  }
  // Run.
  app.add_option("-d,--duration", o.DurationS, "end after SECONDS (default: when the work is done, or a signal)")
      ->group("Run");
  app.add_option("--loops", o.Loops, "event loops (threads; default: the cores this process may use)")
      ->check(CLI::Range(1, 1024))
      ->group("Run");
  app.add_option("--shard", r.Shard, "run shard I of N: the I-th of N equal parts of the clients")->group("Run");
  app.add_option("--shards", r.Shards,
                 "run one of N shards, the index read from JOB_COMPLETION_INDEX or SLURM_PROCID (0-based)")
      ->check(CLI::Range(1, 1000000))
      ->group("Run");
  app.add_option("--start-at", r.StartAt, "wait until TIME (RFC 3339 or unix seconds) before connecting")->group("Run");
  app.add_option("--report", o.Report, "write an HTML report to FILE at the end")->group("Run");
  app.add_flag("--quiet", o.Quiet, "no progress line on standard error")->group("Run");
}

bool ParseIfAddrs(const std::string& aText, std::vector<std::string>& aOut) {
  size_t start = 0;
  while (start <= aText.size()) {
    const size_t comma = std::min(aText.find(',', start), aText.size());
    const std::string one = aText.substr(start, comma - start);
    in_addr a4;
    in6_addr a6;
    if (one.empty() || (::inet_pton(AF_INET, one.c_str(), &a4) != 1 && ::inet_pton(AF_INET6, one.c_str(), &a6) != 1))
      return false;
    aOut.push_back(one);
    start = comma + 1;
  }
  return !aOut.empty();
}

std::string HostName() {
  char name[256] = {0};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "brzmqtt";
  return name;
}

// Reads a decimal number of at most aDigits digits at aText[aPos].
bool ReadDigits(std::string_view aText, size_t& aPos, size_t aDigits, int& aValue) {
  if (aPos + aDigits > aText.size()) return false;
  aValue = 0;
  for (size_t i = 0; i < aDigits; ++i) {
    const char c = aText[aPos + i];
    if (c < '0' || c > '9') return false;
    aValue = aValue * 10 + (c - '0');
  }
  aPos += aDigits;
  return true;
}

bool Expect(std::string_view aText, size_t& aPos, char aWhat) {
  if (aPos >= aText.size() || aText[aPos] != aWhat) return false;
  ++aPos;
  return true;
}

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string Format(const char* aFormat, const std::string& a) { return FormatMsg(aFormat, a.c_str()); }

}  // namespace

const char* BenchModeName(TbrzBenchMode aMode) {
  switch (aMode) {
    case TbrzBenchMode::Conn: return "conn";
    case TbrzBenchMode::Pub: return "pub";
    case TbrzBenchMode::Sub: return "sub";
  }
  return "";
}

std::string TbrzBenchTarget::Url() const {
  const std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  std::string url = Scheme + "://" + host + ":" + std::to_string(Port);
  if (WebSocket()) url += Path;
  return url;
}

std::optional<TbrzBenchTarget> ParseBenchURL(std::string_view aText) {
  TbrzBenchTarget t;
  const size_t schemeEnd = aText.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  t.Scheme = std::string(aText.substr(0, schemeEnd));
  for (char& c : t.Scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t.Scheme == "tcp") t.Scheme = "mqtt";
  if (t.Scheme == "ssl" || t.Scheme == "tls" || t.Scheme == "tcps") t.Scheme = "mqtts";
  if (t.Scheme != "mqtt" && t.Scheme != "mqtts" && t.Scheme != "ws" && t.Scheme != "wss") return std::nullopt;
  std::string_view rest = aText.substr(schemeEnd + 3);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) t.Path = std::string(rest.substr(slash));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const size_t colon = credentials.find(':');
    t.UserName = std::string(credentials.substr(0, colon));
    t.HasUserName = true;
    if (colon != std::string_view::npos) {
      t.Password = std::string(credentials.substr(colon + 1));
      t.HasPassword = true;
    }
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.Host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const size_t colon = authority.find(':');
    t.Host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (t.Host.empty()) return std::nullopt;
  t.Port = t.Scheme == "mqtt" ? 1883 : t.Scheme == "mqtts" ? 8883 : t.Scheme == "ws" ? 80 : 443;
  if (!port.empty() || authority.back() == ':') {
    if (port.empty() || port.size() > 5) return std::nullopt;
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    t.Port = value;
  }
  if (!t.WebSocket() && slash != std::string_view::npos && rest.size() > slash + 1) return std::nullopt;
  if (t.WebSocket() && (slash == std::string_view::npos)) t.Path = "/mqtt";
  return t;
}

bool ValidBenchTemplate(std::string_view aTemplate) {
  for (size_t i = 0; i < aTemplate.size(); ++i) {
    if (aTemplate[i] != '%') continue;
    if (i + 1 >= aTemplate.size()) return false;
    const char next = aTemplate[++i];
    if (next != 'i' && next != 'c' && next != '%') return false;
  }
  return true;
}

std::string ExpandBenchTemplate(std::string_view aTemplate, uint64_t aNumber, std::string_view aClientId) {
  std::string out;
  out.reserve(aTemplate.size() + 16);
  for (size_t i = 0; i < aTemplate.size(); ++i) {
    if (aTemplate[i] != '%' || i + 1 >= aTemplate.size()) {
      out += aTemplate[i];
      continue;
    }
    const char next = aTemplate[++i];
    if (next == 'i') out += std::to_string(aNumber);
    else if (next == 'c') out += aClientId;
    else if (next == '%') out += '%';
    else {
      out += '%';
      out += next;
    }
  }
  return out;
}

void BenchShardRange(uint64_t aClients, const TbrzBenchShard& aShard, uint64_t& aFirst, uint64_t& aCount) {
  if (!aShard.Sharded()) {
    aFirst = 0;
    aCount = aClients;
    return;
  }
  const uint64_t n = static_cast<uint64_t>(aShard.Count), i = static_cast<uint64_t>(aShard.Index - 1);
  const uint64_t base = aClients / n, extra = aClients % n;
  aFirst = i * base + std::min(i, extra);
  aCount = base + (i < extra ? 1 : 0);
}

std::optional<int64_t> ParseBenchStartAt(std::string_view aText) {
  if (aText.empty()) return std::nullopt;
  // Unix seconds, with an optional fraction.
  if (aText.find_first_not_of("0123456789.") == std::string_view::npos) {
    const std::string text(aText);
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(seconds) || seconds > 1e13)
      return std::nullopt;
    return static_cast<int64_t>(std::llround(seconds * 1000));
  }
  size_t p = 0;
  int year, month, day, hour, minute, second;
  if (!ReadDigits(aText, p, 4, year) || !Expect(aText, p, '-') || !ReadDigits(aText, p, 2, month) ||
      !Expect(aText, p, '-') || !ReadDigits(aText, p, 2, day))
    return std::nullopt;
  if (p >= aText.size() || (aText[p] != 'T' && aText[p] != 't' && aText[p] != ' ')) return std::nullopt;
  ++p;
  if (!ReadDigits(aText, p, 2, hour) || !Expect(aText, p, ':') || !ReadDigits(aText, p, 2, minute) ||
      !Expect(aText, p, ':') || !ReadDigits(aText, p, 2, second))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  int64_t millis = 0;
  if (p < aText.size() && aText[p] == '.') {
    ++p;
    int64_t scale = 100;
    size_t digits = 0;
    while (p < aText.size() && aText[p] >= '0' && aText[p] <= '9') {
      millis += (aText[p] - '0') * scale;
      scale /= 10;
      ++p;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
  }
  if (p >= aText.size()) return std::nullopt;  // RFC 3339 needs an offset
  int64_t offsetMinutes = 0;
  if (aText[p] == 'Z' || aText[p] == 'z') {
    ++p;
  } else if (aText[p] == '+' || aText[p] == '-') {
    const int sign = aText[p] == '-' ? -1 : 1;
    ++p;
    int oh, om;
    if (!ReadDigits(aText, p, 2, oh) || !Expect(aText, p, ':') || !ReadDigits(aText, p, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offsetMinutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (p != aText.size()) return std::nullopt;
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetMinutes * 60;
  return seconds * 1000 + millis;
}

uint64_t TbrzBenchOptions::FirstNumber() const {
  uint64_t first = 0, count = 0;
  BenchShardRange(Clients, Shard, first, count);
  return StartNumber + first;
}

uint64_t TbrzBenchOptions::LocalClients() const {
  uint64_t first = 0, count = 0;
  BenchShardRange(Clients, Shard, first, count);
  return count;
}

uint64_t TbrzBenchOptions::LimitShare(uint64_t aNumber) const {
  if (Limit == 0 || Clients == 0) return 0;
  const uint64_t index = aNumber - StartNumber;
  return Limit / Clients + (index < Limit % Clients ? 1 : 0);
}

uint64_t TbrzBenchOptions::LocalLimit() const {
  uint64_t first = 0, count = 0;
  BenchShardRange(Clients, Shard, first, count);
  if (Limit == 0) return 0;
  // The first (Limit % Clients) clients of the run send one more.
  const uint64_t extra = Limit % Clients;
  const uint64_t withExtra = first >= extra ? 0 : std::min(count, extra - first);
  return count * (Limit / Clients) + withExtra;
}

TbrzBenchParams TbrzBenchOptions::Params() const {
  TbrzBenchParams p;
  p.Mode = BenchModeName(Mode);
  p.Clients = LocalClients();  // this process's share: a merge of the shards adds up to -c
  p.Qos = QoS;
  p.Size = Mode == TbrzBenchMode::Pub ? Size : 0;
  p.Url = Target.Url();
  for (size_t i = 0; i < Topics.size(); ++i) p.Topic += (i ? "," : "") + Topics[i];
  p.Version = Version == 4 ? 311 : 5;
  return p;
}

namespace {

std::string ModeHelp(TbrzBenchMode aMode) {
  TbrzBenchOptions scratch;
  TRawOptions raw;
  const char* title = aMode == TbrzBenchMode::Conn  ? "conn: connect the clients and hold the sessions"
                      : aMode == TbrzBenchMode::Pub ? "pub: every client publishes to its topic every -I ms"
                                                    : "sub: every client subscribes to its topics and counts what arrives";
  CLI::App app(title, std::string("brzmqtt bench ") + BenchModeName(aMode));
  AddOptions(app, aMode, scratch, raw);
  return app.help();
}

}  // namespace

std::string BenchHelp() {
  std::string text =
      "brzmqtt bench: thousands of MQTT sessions from one process, one event loop per core.\n"
      "Usage: brzmqtt bench conn|pub|sub [URL] [OPTIONS]\n"
      "       brzmqtt bench merge FILE...   (adds the benchsummary lines of shards into one)\n\n"
      "Standard output: one {\"event\": \"bench\", ...} line per second and a final {\"event\": \"benchsummary\", ...}\n"
      "line; a progress line on standard error when it is a terminal (not with --quiet).\n"
      "Latency: a payload of 16 bytes or more starts with the marker \"brzbench\" and the send time (8 bytes,\n"
      "microseconds of CLOCK_MONOTONIC, big-endian), so publisher and subscriber must run on one machine for\n"
      "publish-to-receipt latency; QoS 1/2 publishers measure publish-to-ack on their own.\n"
      "Client numbers run from -n; --shard I/N runs the I-th of N equal parts of -c; topics and client ids\n"
      "follow the client numbers (%i), so shards never share a client id.\n"
      "SIGINT or SIGTERM (or the end of -d) disconnects every client, prints the summary and ends with 0;\n"
      "the status is 2 when no client ever connected, 1 on a usage error. A second signal ends at once.\n\n";
  text += ModeHelp(TbrzBenchMode::Conn) + "\n" + ModeHelp(TbrzBenchMode::Pub) + "\n" + ModeHelp(TbrzBenchMode::Sub);
  return text;
}

TbrzBenchParse ParseBench(const std::vector<std::string>& aArgs, std::ostream& aOut, std::ostream& aErr) {
  TbrzBenchParse result;
  const auto fail = [&](const std::string& aLine) {
    aErr << msg::kBenchPrefix << aLine << "\n" << msg::kBenchUsageHint << "\n";
    result.Exit = 1;
    return result;
  };
  if (aArgs.empty()) return fail(msg::kBenchNoMode);
  const std::string& word = aArgs.front();
  if (word == "--help" || word == "-help" || word == "help") {
    aOut << BenchHelp();
    result.Exit = 0;
    return result;
  }
  if (word == "merge") {
    result.Merge = true;
    // RunBenchMerge reads its own arguments (--help, the files).
    result.MergeFiles.assign(aArgs.begin() + 1, aArgs.end());
    return result;
  }
  TbrzBenchOptions& o = result.Options;
  if (word == "conn") o.Mode = TbrzBenchMode::Conn;
  else if (word == "pub") o.Mode = TbrzBenchMode::Pub;
  else if (word == "sub") o.Mode = TbrzBenchMode::Sub;
  else return fail(Format(msg::kBenchUnknownMode, word));

  TRawOptions raw;
  CLI::App app("brzmqtt bench", std::string("brzmqtt bench ") + word);
  AddOptions(app, o.Mode, o, raw);
  // --clean alone means true; a value follows only when it is one.
  std::vector<std::string> args(aArgs.begin() + 1, aArgs.end());
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "-C" && args[i] != "--clean") continue;
    const bool value = i + 1 < args.size() && (args[i + 1] == "true" || args[i + 1] == "false" ||
                                               args[i + 1] == "1" || args[i + 1] == "0");
    if (!value) args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, "true");
  }
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    aOut << ModeHelp(o.Mode);
    result.Exit = 0;
    return result;
  } catch (const CLI::ParseError& e) {
    return fail(e.what());
  }
  const auto given = [&app](const char* aName) {
    const CLI::Option* option = app.get_option_no_throw(aName);
    return option && option->count() > 0;
  };
  o.HasUserName = given("-u");
  o.HasPassword = given("-P");

  // Where to connect: --url, or -h holding a URL, or -h and -p.
  std::string url = raw.URL.empty() ? raw.Positional : raw.URL;
  if (url.empty() && raw.Host.find("://") != std::string::npos) url = raw.Host;
  if (!url.empty()) {
    const std::optional<TbrzBenchTarget> target = ParseBenchURL(url);
    if (!target) return fail(Format(msg::kBenchBadURL, url));
    o.Target = *target;
    // Credentials of the URL, unless -u / -P say otherwise; the URL printed never carries them.
    if (target->HasUserName && !o.HasUserName) {
      o.UserName = target->UserName;
      o.HasUserName = true;
    }
    if (target->HasPassword && !o.HasPassword) {
      o.Password = target->Password;
      o.HasPassword = true;
    }
    o.Target.UserName.clear();
    o.Target.Password.clear();
  } else {
    o.Target.Host = raw.Host;
    if (!raw.Host.empty() && raw.Host.front() == '[' && raw.Host.back() == ']')
      o.Target.Host = raw.Host.substr(1, raw.Host.size() - 2);
    if (o.Target.Host.empty()) return fail(Format(msg::kBenchBadURL, raw.Host));
    const bool tls = !o.CAFile.empty() || !o.CAPath.empty() || !o.CertFile.empty() || o.Insecure;
    o.Target.Scheme = tls ? "mqtts" : "mqtt";
    o.Target.Port = tls ? 8883 : 1883;
  }
  if (given("-p")) {
    if (raw.Port < 1 || raw.Port > 65535) return fail(FormatMsg(msg::kBenchBadPort, raw.Port));
    o.Target.Port = raw.Port;
  }
  if (!o.Target.TLS() && (!o.CAFile.empty() || !o.CAPath.empty() || !o.CertFile.empty() || !o.KeyFile.empty() ||
                          o.Insecure || !o.TLSVersion.empty() || !o.ALPN.empty() || !o.Ciphers.empty()))
    return fail(msg::kBenchTLSOnPlain);

  if (raw.Version == "5" || raw.Version == "mqttv5") o.Version = 5;
  else if (raw.Version == "311" || raw.Version == "4" || raw.Version == "mqttv311") o.Version = 4;
  else return fail(Format(msg::kBenchBadVersion, raw.Version));

  if (raw.Clean == "true" || raw.Clean == "1") o.Clean = true;
  else if (raw.Clean == "false" || raw.Clean == "0") o.Clean = false;
  else return fail(Format(msg::kBenchCleanValue, raw.Clean));

  if (given("--ifaddr") && !ParseIfAddrs(raw.IfAddr, o.IfAddrs)) return fail(Format(msg::kBenchBadIfAddr, raw.IfAddr));

  if (given("-i") && given("-R")) return fail(msg::kBenchIntervalAndRate);
  if (given("-R")) o.ConnectIntervalMs = 1000.0 / raw.Rate;
  else if (given("-i")) o.ConnectIntervalMs = raw.Interval;

  if (o.Prefix.empty()) o.Prefix = HostName();
  if (o.IdTemplate.empty()) o.IdTemplate = o.Prefix + "_bench_" + BenchModeName(o.Mode) + "_%i";
  if (!ValidBenchTemplate(o.IdTemplate)) return fail(Format(msg::kBenchBadTemplate, o.IdTemplate));
  if (o.IdTemplate.find("%c") != std::string::npos) return fail(Format(msg::kBenchIdTemplate, o.IdTemplate));

  // MQTT strings hold at most 65535 bytes: the longest client id and topic are those of the last client.
  const std::string lastId = ExpandBenchTemplate(o.IdTemplate, o.StartNumber + o.Clients - 1, {});
  if (lastId.size() > kMaxMQTTString) return fail(FormatMsg(msg::kBenchTooLong, "a client id"));
  if (o.UserName.size() > kMaxMQTTString) return fail(FormatMsg(msg::kBenchTooLong, "the user name"));
  if (o.Password.size() > kMaxMQTTString) return fail(FormatMsg(msg::kBenchTooLong, "the password"));
  for (const std::string& topic : o.Topics)
    if (ExpandBenchTemplate(topic, o.StartNumber + o.Clients - 1, lastId).size() > kMaxMQTTString)
      return fail(FormatMsg(msg::kBenchTooLong, "a topic"));
  if (o.Mode != TbrzBenchMode::Conn) {
    if (o.Topics.empty()) return fail(Format(msg::kBenchNoTopic, BenchModeName(o.Mode)));
    // A publisher has one topic: a second one would be ignored while the summary named both.
    if (o.Mode == TbrzBenchMode::Pub && o.Topics.size() > 1) return fail(msg::kBenchOneTopic);
    for (const std::string& topic : o.Topics) {
      if (!ValidBenchTemplate(topic) || topic.empty()) return fail(Format(msg::kBenchBadTemplate, topic));
      if (o.Mode == TbrzBenchMode::Pub && topic.find_first_of("+#") != std::string::npos)
        return fail(Format(msg::kBenchWildcardTopic, topic));
    }
  }

  if (given("--shard") && given("--shards")) return fail(msg::kBenchShardTwice);
  if (given("--shard")) {
    try {
      o.Shard = TbrzBenchShard::Parse(raw.Shard);
    } catch (const Exception&) {
      return fail(Format(msg::kBenchBadShard, raw.Shard));
    }
  }
  if (given("--shards")) {
    const char* name = "JOB_COMPLETION_INDEX";
    const char* index = std::getenv(name);
    if (!index || !*index) {
      name = "SLURM_PROCID";
      index = std::getenv(name);
    }
    if (!index || !*index) return fail(FormatMsg(msg::kBenchShardsNoIndex, raw.Shards));
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(index, &end, 10);
    if (errno != 0 || *end != 0 || value < 0 || value >= raw.Shards)
      return fail(FormatMsg(msg::kBenchShardsBadIndex, raw.Shards, name, index, raw.Shards - 1));
    if (std::string(name) == "SLURM_PROCID") {
      if (const char* tasks = std::getenv("SLURM_NTASKS"); tasks && *tasks && std::to_string(raw.Shards) != tasks)
        return fail(FormatMsg(msg::kBenchShardsTasks, raw.Shards, tasks));
    }
    o.Shard.Index = static_cast<int>(value) + 1;
    o.Shard.Count = raw.Shards;
  }
  if (o.Shard.Sharded() && o.LocalClients() == 0)
    return fail(FormatMsg(msg::kBenchShardEmpty, o.Shard.Text().c_str(), static_cast<unsigned long long>(o.Clients)));

  if (given("--start-at")) {
    o.StartAtMs = ParseBenchStartAt(raw.StartAt);
    if (!o.StartAtMs) return fail(Format(msg::kBenchBadStartAt, raw.StartAt));
  }
  return result;
}

}  // namespace brz

#include "fleet/BenchReport.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

namespace brz {

namespace {

// Text for HTML element content and attribute values.
void AppendHTML(std::string& aOut, std::string_view aText) {
  for (const char c : aText) {
    switch (c) {
      case '&': aOut += "&amp;"; break;
      case '<': aOut += "&lt;"; break;
      case '>': aOut += "&gt;"; break;
      case '"': aOut += "&quot;"; break;
      case '\'': aOut += "&#39;"; break;
      default: aOut += c;
    }
  }
}

// A JSON document made safe inside a <script> element: no '<', '>' or '&' (so no "</script>" or
// "<!--"), and no U+2028/U+2029, which older script parsers take for line ends.
void AppendScriptJSON(std::string& aOut, std::string_view aJSON) {
  for (size_t i = 0; i < aJSON.size(); ++i) {
    const char c = aJSON[i];
    if (c == '<') aOut += "\\u003c";
    else if (c == '>') aOut += "\\u003e";
    else if (c == '&') aOut += "\\u0026";
    else if (c == '\xE2' && i + 2 < aJSON.size() && aJSON[i + 1] == '\x80' && (aJSON[i + 2] == '\xA8' || aJSON[i + 2] == '\xA9')) {
      aOut += aJSON[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      aOut += c;
    }
  }
}

std::string Number(uint64_t aValue) { return std::to_string(aValue); }

std::string Decimal(double aValue) {
  char buffer[40];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, aValue, std::chars_format::fixed, 1);
  return std::string(buffer, result.ptr);
}

// Microseconds as people read them: "850 µs", "12.3 ms", "2.50 s".
std::string Duration(uint64_t aMicroseconds) {
  char buffer[48];
  if (aMicroseconds < 1000) return std::to_string(aMicroseconds) + " \xC2\xB5s";
  if (aMicroseconds < 1000000) {
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(aMicroseconds) / 1000.0,
                                      std::chars_format::fixed, 1);
    return std::string(buffer, result.ptr) + " ms";
  }
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(aMicroseconds) / 1e6,
                                    std::chars_format::fixed, 2);
  return std::string(buffer, result.ptr) + " s";
}

void AppendRow(std::string& aOut, std::string_view aName, std::string_view aValue) {
  aOut += "<tr><th>";
  AppendHTML(aOut, aName);
  aOut += "</th><td>";
  AppendHTML(aOut, aValue);
  aOut += "</td></tr>\n";
}

void AppendDistributionRow(std::string& aOut, std::string_view aName, const TbrzHistogram& aHistogram) {
  aOut += "<tr><th>";
  AppendHTML(aOut, aName);
  aOut += "</th>";
  const auto cell = [&](const std::string& aText) {
    aOut += "<td>";
    AppendHTML(aOut, aText);
    aOut += "</td>";
  };
  cell(Number(aHistogram.Count()));
  if (aHistogram.Count() == 0) {
    aOut += "<td colspan=\"7\">no samples</td></tr>\n";
    return;
  }
  cell(Duration(aHistogram.Min()));
  cell(Duration(static_cast<uint64_t>(aHistogram.Mean() + 0.5)));
  cell(Duration(aHistogram.ValueAtPercentile(50)));
  cell(Duration(aHistogram.ValueAtPercentile(90)));
  cell(Duration(aHistogram.ValueAtPercentile(99)));
  cell(Duration(aHistogram.ValueAtPercentile(99.9)));
  cell(Duration(aHistogram.Max()));
  aOut += "</tr>\n";
}

// The series the charts draw: one array per series, null where a second had no latency samples.
std::string ChartData(const std::vector<TbrzBenchTick>& aTicks) {
  std::string elapsed, connect, publish, receive;
  std::string p50, p90, p99, p999, max;
  const auto add = [](std::string& aSeries, const std::string& aValue) {
    if (!aSeries.empty()) aSeries += ',';
    aSeries += aValue;
  };
  // Publish to receipt where the run measured it (pub with receipts, sub), else publish to ack.
  const bool ack = std::none_of(aTicks.begin(), aTicks.end(), [](const TbrzBenchTick& aTick) {
    return aTick.Latency.has_value();
  }) && std::any_of(aTicks.begin(), aTicks.end(), [](const TbrzBenchTick& aTick) {
    return aTick.AckLatency.has_value();
  });
  for (const TbrzBenchTick& tick : aTicks) {
    add(elapsed, Number(tick.Elapsed));
    add(connect, Number(tick.Rate.Connect));
    add(publish, Number(tick.Rate.Publish));
    add(receive, Number(tick.Rate.Receive));
    const auto& latency = ack ? tick.AckLatency : tick.Latency;
    add(p50, latency ? Number(latency->P50) : "null");
    add(p90, latency ? Number(latency->P90) : "null");
    add(p99, latency ? Number(latency->P99) : "null");
    add(p999, latency ? Number(latency->P999) : "null");
    add(max, latency ? Number(latency->Max) : "null");
  }
  return "{\"elapsed\":[" + elapsed + "],\"connect\":[" + connect + "],\"publish\":[" + publish + "],\"receive\":[" +
         receive + "],\"latencykind\":\"" + (ack ? "publish to ack" : "publish to receipt") + "\",\"p50\":[" + p50 +
         "],\"p90\":[" + p90 + "],\"p99\":[" + p99 + "],\"p999\":[" + p999 + "],\"max\":[" + max + "]}";
}

constexpr const char* kStyle = R"CSS(
body { font: 14px/1.4 system-ui, sans-serif; margin: 24px; color: #1d232a; background: #fff; }
h1 { font-size: 20px; margin: 0 0 4px; }
h2 { font-size: 16px; margin: 24px 0 8px; }
.sub { color: #5a6570; margin-bottom: 16px; }
.chart { border: 1px solid #d5dbe1; border-radius: 4px; padding: 8px; max-width: 980px; }
.chart svg { width: 100%; height: auto; display: block; }
.legend span { display: inline-block; margin-right: 16px; }
.legend i { display: inline-block; width: 14px; height: 3px; margin-right: 6px; vertical-align: middle; }
table { border-collapse: collapse; margin-bottom: 8px; }
th, td { border: 1px solid #d5dbe1; padding: 3px 10px; text-align: left; font-variant-numeric: tabular-nums; }
th { background: #f2f5f8; font-weight: 600; }
.tables { display: flex; flex-wrap: wrap; gap: 24px; align-items: flex-start; }
)CSS";

// Draws both charts from the data element; each series is one <path> whose d is empty when the
// series has no point. Errors are kept in window.benchErrors for whoever looks (tests do).
constexpr const char* kScript = R"JS(
"use strict";
window.benchErrors = [];
window.addEventListener("error", function (e) { window.benchErrors.push(String(e.message)); });
(function () {
  var NS = "http://www.w3.org/2000/svg";
  var W = 960, H = 320, L = 70, R = 16, T = 12, B = 40;
  var data = JSON.parse(document.getElementById("benchdata").textContent);

  function el(name, attrs, parent, text) {
    var node = document.createElementNS(NS, name);
    for (var k in attrs) node.setAttribute(k, attrs[k]);
    if (text !== undefined) node.textContent = text;
    if (parent) parent.appendChild(node);
    return node;
  }
  function rateLabel(v) {
    if (v >= 1e6) return (v / 1e6).toFixed(v % 1e6 ? 1 : 0) + "M";
    if (v >= 1e3) return (v / 1e3).toFixed(v % 1e3 ? 1 : 0) + "k";
    return String(v);
  }
  function timeLabel(us) {
    if (us >= 1e6) return (us / 1e6) + " s";
    if (us >= 1e3) return (us / 1e3) + " ms";
    return us + " \u00b5s";
  }
  function niceStep(span, count) {
    var raw = span / count, mag = Math.pow(10, Math.floor(Math.log10(raw))), f = raw / mag;
    return (f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10) * mag;
  }

  // series: [{name, color, values}]; log: logarithmic y axis.
  function chart(id, series, log, yLabel) {
    var svg = document.getElementById(id);
    var xs = data.elapsed;
    var xMin = xs.length ? xs[0] : 0, xMax = xs.length ? xs[xs.length - 1] : 1;
    if (xMax <= xMin) xMax = xMin + 1;
    var yMax = 0, yMin = Infinity;
    series.forEach(function (s) {
      s.values.forEach(function (v) {
        if (v === null) return;
        yMax = Math.max(yMax, v);
        if (v > 0) yMin = Math.min(yMin, v);
      });
    });
    var ticks = [], y0, y1;
    if (log) {
      y0 = Math.pow(10, Math.floor(Math.log10(isFinite(yMin) ? yMin : 1)));
      y1 = Math.pow(10, Math.ceil(Math.log10(Math.max(yMax, y0 * 10))));
      for (var t = y0; t <= y1 * 1.0001; t *= 10) ticks.push(t);
    } else {
      y0 = 0;
      var step = niceStep(Math.max(yMax, 1), 5);
      y1 = Math.ceil(Math.max(yMax, 1) / step) * step;
      for (var u = 0; u <= y1 + step / 2; u += step) ticks.push(u);
    }
    function px(x) { return L + (x - xMin) / (xMax - xMin) * (W - L - R); }
    function py(v) {
      var f = log ? (Math.log10(Math.max(v, y0)) - Math.log10(y0)) / (Math.log10(y1) - Math.log10(y0))
                  : (v - y0) / (y1 - y0);
      return H - B - f * (H - T - B);
    }
    var grid = el("g", {"class": "grid"}, svg);
    ticks.forEach(function (v) {
      var y = py(v).toFixed(1);
      el("line", {x1: L, x2: W - R, y1: y, y2: y, stroke: "#e3e8ed"}, grid);
      el("text", {x: L - 6, y: Number(y) + 4, "text-anchor": "end", "font-size": 11, fill: "#5a6570"}, grid,
         log ? timeLabel(v) : rateLabel(v));
    });
    var xStep = niceStep(xMax - xMin, 8);
    if (xStep < 1) xStep = 1;
    for (var x = Math.ceil(xMin / xStep) * xStep; x <= xMax; x += xStep) {
      el("line", {x1: px(x), x2: px(x), y1: H - B, y2: H - B + 4, stroke: "#5a6570"}, grid);
      el("text", {x: px(x), y: H - B + 16, "text-anchor": "middle", "font-size": 11, fill: "#5a6570"}, grid, x + " s");
    }
    el("line", {x1: L, x2: W - R, y1: H - B, y2: H - B, stroke: "#5a6570"}, grid);
    el("line", {x1: L, x2: L, y1: T, y2: H - B, stroke: "#5a6570"}, grid);
    el("text", {x: (L + W - R) / 2, y: H - 6, "text-anchor": "middle", "font-size": 12, fill: "#1d232a"}, grid,
       "elapsed");
    el("text", {x: 14, y: (T + H - B) / 2, "text-anchor": "middle", "font-size": 12, fill: "#1d232a",
                transform: "rotate(-90 14 " + (T + H - B) / 2 + ")"}, grid, yLabel);
    var legend = document.getElementById(id + "-legend");
    series.forEach(function (s) {
      // A run of one point (a second between gaps) gets a short stroke, so it shows as a dot.
      var d = "", run = 0;
      s.values.forEach(function (v, i) {
        if (v === null || (log && v <= 0)) {
          if (run === 1) d += "h0.01 ";
          run = 0;
          return;
        }
        d += (run ? "L" : "M") + px(xs[i]).toFixed(1) + " " + py(v).toFixed(1) + " ";
        run++;
      });
      if (run === 1) d += "h0.01";
      el("path", {"class": "series", "data-series": s.name, d: d.trim(), fill: "none", stroke: s.color,
                  "stroke-width": 2, "stroke-linejoin": "round", "stroke-linecap": "round"}, svg);
      var item = document.createElement("span");
      var swatch = document.createElement("i");
      swatch.style.background = s.color;
      item.appendChild(swatch);
      item.appendChild(document.createTextNode(s.name));
      legend.appendChild(item);
    });
    if (!xs.length) {
      el("text", {x: W / 2, y: H / 2, "text-anchor": "middle", fill: "#5a6570"}, svg, "no per-second lines");
    }
  }

  chart("rates", [
    {name: "connect/s", color: "#2b7bb9", values: data.connect},
    {name: "publish/s", color: "#d9822b", values: data.publish},
    {name: "receive/s", color: "#3a9d5d", values: data.receive}
  ], false, "per second");
  document.getElementById("latency-kind").textContent = data.latencykind;
  chart("latency", [
    {name: "p50", color: "#3a9d5d", values: data.p50},
    {name: "p90", color: "#2b7bb9", values: data.p90},
    {name: "p99", color: "#d9822b", values: data.p99},
    {name: "p99.9", color: "#b33a3a", values: data.p999},
    {name: "max", color: "#6b4c9a", values: data.max}
  ], true, "latency");
})();
)JS";

}  // namespace

std::string RenderBenchReport(const std::vector<TbrzBenchTick>& aTicks, const TbrzBenchSummary& aSummary) {
  const TbrzBenchParams& params = aSummary.Params;
  std::string shard;
  if (aSummary.Merged > 0) {
    shard = "merged " + std::to_string(aSummary.Merged) + ":";
    for (const std::string& one : aSummary.Shards) shard += " " + one;
  } else {
    shard = aSummary.Shard.Sharded() ? aSummary.Shard.Text() : "none";
  }
  const std::string url = StripUrlCredentials(params.Url);

  std::string page;
  page.reserve(16384 + aTicks.size() * 96);
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  // Nothing may be fetched: scripts and styles are inline, images and connections are refused.
  page += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
          "style-src 'unsafe-inline'; script-src 'unsafe-inline'\">\n";
  page += "<title>brzmqtt bench ";
  AppendHTML(page, params.Mode);
  page += " \xE2\x80\x94 ";
  AppendHTML(page, url);
  page += "</title>\n<style>";
  page += kStyle;
  page += "</style>\n</head>\n<body>\n<h1>brzmqtt bench ";
  AppendHTML(page, params.Mode);
  page += "</h1>\n<div class=\"sub\">";
  AppendHTML(page, url);
  page += " \xC2\xB7 ";
  AppendHTML(page, FormatBenchTime(aSummary.StartMs));
  page += " \xC2\xB7 ";
  page += Decimal(static_cast<double>(aSummary.DurationMs) / 1000.0);
  page += " s</div>\n";

  page += "<h2>Rates</h2>\n<div class=\"chart\"><svg id=\"rates\" viewBox=\"0 0 960 320\" role=\"img\" "
          "aria-label=\"connections, publications and receipts per second\"></svg>"
          "<div class=\"legend\" id=\"rates-legend\"></div></div>\n";
  page += "<h2>Latency (<span id=\"latency-kind\"></span>)</h2>\n<div class=\"chart\"><svg id=\"latency\" "
          "viewBox=\"0 0 960 320\" role=\"img\" aria-label=\"latency percentiles per second\"></svg>"
          "<div class=\"legend\" id=\"latency-legend\"></div></div>\n";

  page += "<h2>Summary</h2>\n<div class=\"tables\">\n<table id=\"params\">\n";
  AppendRow(page, "mode", params.Mode);
  AppendRow(page, "shard", shard);
  AppendRow(page, "url", url);
  AppendRow(page, "topic", params.Topic);
  AppendRow(page, "clients", Number(params.Clients));
  AppendRow(page, "qos", Number(static_cast<uint64_t>(params.Qos)));
  AppendRow(page, "payload size", Number(params.Size) + " bytes");
  AppendRow(page, "protocol version", params.Version == 311 ? "3.1.1" : std::to_string(params.Version));
  AppendRow(page, "start", FormatBenchTime(aSummary.StartMs));
  AppendRow(page, "end", FormatBenchTime(aSummary.EndMs));
  AppendRow(page, "duration", Decimal(static_cast<double>(aSummary.DurationMs) / 1000.0) + " s");
  page += "</table>\n<table id=\"totals\">\n";
  const double seconds = aSummary.DurationMs > 0 ? static_cast<double>(aSummary.DurationMs) / 1000.0 : 1.0;
  const auto perSecond = [&](uint64_t aCount) {
    return Number(aCount) + " (" + Decimal(static_cast<double>(aCount) / seconds) + "/s)";
  };
  AppendRow(page, "connected", perSecond(aSummary.Total.Connected));
  AppendRow(page, "published", perSecond(aSummary.Total.Published));
  AppendRow(page, "acked", perSecond(aSummary.Total.Acked));
  AppendRow(page, "received", perSecond(aSummary.Total.Received));
  AppendRow(page, "errors", Number(aSummary.Total.Errors));
  AppendRow(page, "clients up at the end", Number(aSummary.Clients.Up) + " of " + Number(aSummary.Clients.Target));
  AppendRow(page, "refused", Number(aSummary.Clients.Refused));
  AppendRow(page, "lost", Number(aSummary.Clients.Lost));
  page += "</table>\n</div>\n<table id=\"percentiles\">\n<tr><th></th><th>count</th><th>min</th><th>mean</th>"
          "<th>p50</th><th>p90</th><th>p99</th><th>p99.9</th><th>max</th></tr>\n";
  AppendDistributionRow(page, "connect time", aSummary.ConnectTime);
  AppendDistributionRow(page, "latency (publish to receipt)", aSummary.Latency);
  AppendDistributionRow(page, "ack latency (publish to ack)", aSummary.AckLatency);
  page += "</table>\n";

  page += "<script type=\"application/json\" id=\"benchdata\">";
  AppendScriptJSON(page, ChartData(aTicks));
  page += "</script>\n<script>";
  page += kScript;
  page += "</script>\n</body>\n</html>\n";
  return page;
}

void WriteBenchReport(const std::string& aPath, const std::vector<TbrzBenchTick>& aTicks,
                      const TbrzBenchSummary& aSummary) {
  const std::string page = RenderBenchReport(aTicks, aSummary);
  std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
  if (out) out.write(page.data(), static_cast<std::streamsize>(page.size()));
  if (out) out.flush();
  if (!out) throw EInOutError("cannot write the report " + aPath + ": " + std::strerror(errno));
}

}  // namespace brz

#!/usr/bin/python3
"""The bench report in a real browser: headless Chromium (the web console test's set-up) opens the
page fleet_report_sample writes, from a file and with no network, and checks that both charts are
drawn (every series a visible path), the summary tables are filled, the texts that held markup came
out as text, and no script failed.

Usage: FleetReportBrowser.py FLEET_REPORT_SAMPLE [--screenshot FILE]
Exit status 0 when every check passed; the failing one is printed otherwise. Every wait is bounded.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from WebConsoleBrowser import browser  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

RATE_SERIES = ["connect/s", "publish/s", "receive/s"]
LATENCY_SERIES = ["p50", "p90", "p99", "p99.9", "max"]

# For each series of a chart: its path's command count and drawn size (bounding box).
PATHS = """
var out = {};
document.querySelectorAll('#' + arguments[0] + ' path.series').forEach(function (p) {
  var box = p.getBBox();
  out[p.getAttribute('data-series')] = {
    commands: (p.getAttribute('d').match(/[ML]/g) || []).length,
    moves: (p.getAttribute('d').match(/M/g) || []).length,
    width: box.width, height: box.height,
    stroke: getComputedStyle(p).stroke
  };
});
return out;
"""


def check_chart(driver, chart, names, min_points):
    paths = driver.execute_script(PATHS, chart)
    assert sorted(paths) == sorted(names), "%s: series %s" % (chart, sorted(paths))
    for name in names:
        p = paths[name]
        assert p["commands"] >= min_points, "%s %s: %d points" % (chart, name, p["commands"])
        assert p["width"] > 100 and p["height"] > 0, "%s %s: drawn %sx%s" % (chart, name, p["width"], p["height"])
        assert p["stroke"] not in ("", "none"), "%s %s: no stroke" % (chart, name)
    return paths


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("sample")
    ap.add_argument("--screenshot")
    args = ap.parse_args()
    workdir = tempfile.mkdtemp(prefix="brz-fleet-report-")
    page = os.path.join(workdir, "report.html")
    subprocess.run([args.sample, page], check=True, timeout=60)
    driver = None
    try:
        driver = browser(size="1100,1400")
        driver.set_page_load_timeout(30)
        driver.get("file://" + page)
        WebDriverWait(driver, 20).until(
            lambda d: d.execute_script("return document.readyState") == "complete")
        errors = driver.execute_script("return window.benchErrors")
        assert errors == [], "script errors (or the script did not run): %r" % (errors,)
        severe = [e for e in driver.get_log("browser") if e.get("level") == "SEVERE"]
        assert not severe, "console errors: %r" % severe
        fetched = driver.execute_script(
            "return performance.getEntriesByType('resource').map(function (e) { return e.name; })")
        assert fetched == [], "the page fetched %r" % fetched

        # 60 seconds per series; latency has none in seconds 1-2 (nothing published yet) and 30
        # (nothing received), where its line breaks.
        check_chart(driver, "rates", RATE_SERIES, 60)
        latency = check_chart(driver, "latency", LATENCY_SERIES, 57)
        assert latency["p50"]["moves"] == 2, "the gap at second 30: %r" % latency["p50"]
        kind = driver.find_element(By.ID, "latency-kind").text
        assert kind == "publish to receipt", kind
        legend = driver.find_element(By.ID, "rates-legend").text
        assert all(name in legend for name in RATE_SERIES), legend

        params = driver.find_element(By.ID, "params").text
        assert "bench/%i</script><script>window.benchErrors.push('injected')</script>" in params, params
        assert "mqtt://127.0.0.1:1883/<b>" in params and "secret" not in params, params
        assert len(driver.find_elements(By.TAG_NAME, "script")) == 2
        totals = driver.find_element(By.ID, "totals").text
        assert "connected 1000" in totals, totals
        percentiles = driver.find_element(By.ID, "percentiles").text
        assert "connect time 1000" in percentiles, percentiles

        if args.screenshot:
            driver.save_screenshot(args.screenshot)
        print("fleet report in the browser: passed")
        return 0
    except Exception:
        traceback.print_exc()
        if driver and args.screenshot:
            try:
                driver.save_screenshot(args.screenshot)
            except Exception as error:  # the screenshot of a failure is only a help
                print("no screenshot: %s" % error)
        return 1
    finally:
        if driver:
            driver.quit()


if __name__ == "__main__":
    sys.exit(main())

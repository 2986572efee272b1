#!/usr/bin/python3
"""The web console as an MQTT workbench, in headless Chromium against a real mosquitto: connect
through the form, subscribe through the panel, messages from mosquitto_pub in the topic tree (counts,
last values, retained flag), the payload viewer (pretty JSON, exact hex), the chart, a diagnostic,
saved connections across a reload, a second window with the same tree, and a flood of 50,000
messages after which the page still answers a command quickly with its DOM bounded.

Usage: WebConsoleWorkbench.py BRZMQTT [--screenshots DIR]
Exit status 0 when every step passed; the failing step is printed otherwise. Every wait is bounded.
"""
import argparse
import math
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import traceback

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from WebConsoleBrowser import Program, browser, free_port  # noqa: E402

FLOOD = 50000
BINARY = bytes([0x00, 0x01, 0xFE, 0xFF, 0x80, 0x7F]) + b"bin"
BINARY_HEX = " ".join("%02x" % b for b in BINARY)
JSON_PAYLOAD = '{"temp":21.5,"unit":"C","ok":true}'
JSON_PRETTY = '{\n  "temp": 21.5,\n  "unit": "C",\n  "ok": true\n}'


class Broker:
    """mosquitto on a free loopback port."""

    def __init__(self):
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="brz-wb-")
        conf = os.path.join(self.dir, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("user root\nallow_anonymous true\npersistence false\nmax_queued_messages 0\n"
                    "listener %d 127.0.0.1\n" % self.port)
        self.proc = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.5).close()
                return
            except OSError:
                if time.monotonic() > end or self.proc.poll() is not None:
                    raise AssertionError("mosquitto did not start")
                time.sleep(0.05)

    def pub(self, topic, *args, data=None):
        cmd = ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.port), "-t", topic] + list(args)
        subprocess.run(cmd, input=data, check=True, timeout=60, stdout=subprocess.DEVNULL)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


ROW = """const r = [...document.querySelectorAll('#tree .vrow')]
           .find(r => r.dataset.topic === arguments[0] && r.style.display !== 'none');
         if (!r) return null;
         return {count: r.querySelector('.tc').textContent, value: r.querySelector('.tv').textContent,
                 retained: r.querySelector('.tr').style.display !== 'none'};"""


def row(driver, topic):
    return driver.execute_script(ROW, topic)


def click_topic(driver, topic):
    driver.execute_script("""[...document.querySelectorAll('#tree .vrow')]
        .find(r => r.dataset.topic === arguments[0] && r.style.display !== 'none').click();""", topic)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("brzmqtt")
    ap.add_argument("--screenshots", help="folder for the README's pictures of the tree and the chart")
    args = ap.parse_args()
    broker = Broker()
    program = Program(args.brzmqtt, token=None)
    driver = None
    try:
        program.wait_line("Server Listening on")
        driver = browser("1280,800")
        driver.set_page_load_timeout(30)
        wait = WebDriverWait(driver, 20, poll_frequency=0.05)
        page = "http://127.0.0.1:%d/" % program.port
        driver.get(page)
        status = driver.find_element(By.ID, "status")
        wait.until(lambda d: status.text == "connected")
        # The page turned on details and diagnostics for its operator.
        program.wait_line('"output": {"details": true, "timestamps": false, "errors": true}')

        # A second window on the same -server: it sees the same session and the same tree.
        first = driver.current_window_handle
        driver.switch_to.new_window("window")
        driver.get(page)
        wait.until(lambda d: d.find_element(By.ID, "status").text == "connected")
        second = driver.current_window_handle
        driver.switch_to.window(first)

        # A retained message waits on the broker before anyone subscribes.
        broker.pub("lab/state", "-r", "-m", "online")

        # A refused connection: the broker state says so, the error is in the diagnostics.
        command = driver.find_element(By.ID, "command")
        command.send_keys('{"message":"open", "params":{"url":"tcp://127.0.0.1:%d"}}' % free_port() + Keys.ENTER)
        brokertext = driver.find_element(By.ID, "brokertext")
        wait.until(lambda d: brokertext.text.startswith("failed: "))
        assert "refused" in driver.find_element(By.ID, "diags").text

        # Connect through the form, saving it under a name.
        form = driver.find_element(By.ID, "form-open")
        url = "tcp://127.0.0.1:%d" % broker.port
        field = form.find_element(By.NAME, "url")
        field.clear()
        field.send_keys(url)
        Select(form.find_element(By.NAME, "version")).select_by_visible_text("5.0")
        form.find_element(By.NAME, "clientid").send_keys("workbench-1")
        form.find_element(By.NAME, "clean").click()
        expiry = form.find_element(By.NAME, "expiry")
        expiry.clear()
        expiry.send_keys("60")
        keepalive = form.find_element(By.NAME, "keepalive")
        keepalive.clear()
        keepalive.send_keys("30")
        form.find_element(By.NAME, "user").send_keys("alice")
        form.find_element(By.NAME, "password").send_keys("s3cret")
        form.find_element(By.NAME, "will").click()
        form.find_element(By.NAME, "willtopic").send_keys("lab/will")
        form.find_element(By.NAME, "willtext").send_keys("gone")
        Select(form.find_element(By.NAME, "willqos")).select_by_visible_text("1")
        driver.find_element(By.ID, "savename").send_keys("lab broker")
        driver.find_element(By.ID, "save").click()
        form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        wait.until(lambda d: brokertext.text.startswith("connected " + url))
        assert brokertext.text.endswith("MQTT 5.0 · new session"), brokertext.text
        # The form's commands, as the program took them, and not one diagnostic.
        program.wait_line('"session": {"clientid": "workbench-1", "cleansession": false, "sessionexpiry": 60,')
        program.wait_line('{"event": "heartbeat", "protocol": "mqtt", "params":{"enabled": true, "interval": 30}}')
        program.wait_line('"will": {"enabled": true, "topic": "lab/will", "text": "gone", "qos": 1, "retain": false}}')
        program.wait_line('"params": {"enabled": true, "username": "alice", "password": "s3cret"}}')
        assert driver.find_element(By.ID, "diagcount").text == "1"
        # The password is neither shown nor stored by the page.
        assert "s3cret" not in driver.execute_script(
            "return document.getElementById('events').textContent + JSON.stringify(localStorage)")

        # Subscribe through the panel: the granted QoS shows.
        sub = driver.find_element(By.ID, "form-subscribe")
        topic = sub.find_element(By.NAME, "topic")
        topic.clear()
        topic.send_keys("lab/#")
        Select(sub.find_element(By.NAME, "qos")).select_by_visible_text("1")
        sub.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        subs = driver.find_element(By.ID, "subs")
        wait.until(lambda d: subs.text.split("\n")[0].split()[:3] == ["lab/#", "1", "1"])

        for value in ("21.5", "22", "23.25", "22.75"):
            broker.pub("lab/temp", "-m", value)
        broker.pub("lab/json", "-m", JSON_PAYLOAD)
        with tempfile.NamedTemporaryFile(suffix=".bin") as f:
            f.write(BINARY)
            f.flush()
            broker.pub("lab/bin", "-f", f.name)
        with tempfile.NamedTemporaryFile(suffix=".txt") as f:
            f.write(b"x" * 300000)
            f.flush()
            broker.pub("lab/big", "-f", f.name)
        wait.until(lambda d: (row(d, "lab/temp") or {}).get("count") == "4")
        temp = row(driver, "lab/temp")
        assert temp["value"] == "22.75" and not temp["retained"], temp
        state = row(driver, "lab/state")
        assert state["retained"] and state["value"] == "online", state
        wait.until(lambda d: row(d, "lab/big") is not None)  # the last one published
        assert row(driver, "lab/json")["count"] == "1"
        lab = row(driver, "lab")
        assert lab["count"] == "(8)", lab

        # A JSON payload is pretty-printed; a binary one shows its exact bytes.
        viewer = driver.find_element(By.ID, "viewer")
        click_topic(driver, "lab/json")
        wait.until(lambda d: viewer.text == JSON_PRETTY)
        # A big payload: whole in the viewer, its event line shortened in the list.
        wait.until(lambda d: row(d, "lab/big") is not None)
        click_topic(driver, "lab/big")
        wait.until(lambda d: d.find_element(By.ID, "meta").text.startswith("300000 bytes"))
        assert driver.execute_script("return document.getElementById('viewer').textContent.length") == 300000
        logfilter = driver.find_element(By.ID, "filter")
        logfilter.send_keys('"topic": "lab/big"')
        shortened = "more characters)"
        wait.until(lambda d: shortened in d.find_element(By.ID, "events").text)
        longest_row = driver.execute_script(
            "return Math.max(...[...document.querySelectorAll('#events .vrow')].map(r => r.textContent.length))")
        assert longest_row < 4200, longest_row
        logfilter.clear()
        logfilter.send_keys(" ")
        click_topic(driver, "lab/bin")
        wait.until(lambda d: BINARY_HEX in viewer.text)
        assert "|......bin|" in viewer.text, viewer.text
        # The chart of a numeric topic draws a point per value.
        click_topic(driver, "lab/temp")
        chart = driver.find_element(By.ID, "chart")
        wait.until(lambda d: chart.get_attribute("data-points") == "4")
        inked = driver.execute_script("""const c = document.getElementById('chart');
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data; let n = 0;
            for (let i = 0; i < d.length; i += 4) if (d[i + 2] > 150 && d[i] < 100) n++; return n;""")
        assert inked > 50, "the chart drew %d blue pixels" % inked
        # The history of the topic, newest first.
        history = driver.find_element(By.ID, "history").text.split("\n")
        assert len(history) == 4 and history[0].endswith("22.75") and history[3].endswith("21.5"), history

        driver.switch_to.window(second)
        wait.until(lambda d: (row(d, "lab/temp") or {}).get("count") == "4" and row(d, "lab/big") is not None)
        assert row(driver, "lab")["count"] == "(8)", row(driver, "lab")
        assert row(driver, "lab/state")["retained"]
        # It did not send the open itself, so it knows the state but not the URL.
        assert driver.find_element(By.ID, "brokertext").text == "connected · MQTT 5.0 · new session"
        # Its subscriptions panel lists the subscription another operator made, with the granted QoS.
        assert driver.find_element(By.ID, "subs").text.split("\n")[0].split()[-2:] == ["1", "Remove"]
        driver.close()
        driver.switch_to.window(first)

        # The publish form: hex payload, QoS 1, MQTT 5 properties.
        pub = driver.find_element(By.ID, "form-publish")
        pub.find_element(By.NAME, "topic").send_keys("lab/form")
        pub.find_element(By.NAME, "payload").send_keys("de ad be ef 00")
        Select(pub.find_element(By.NAME, "format")).select_by_visible_text("hex")
        Select(pub.find_element(By.NAME, "qos")).select_by_visible_text("1")
        pub.find_element(By.NAME, "contenttype").send_keys("application/x-raw")
        pub.find_element(By.NAME, "userprops").send_keys("site=lab")
        pub.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        wait.until(lambda d: row(d, "lab/form") is not None)
        click_topic(driver, "lab/form")
        wait.until(lambda d: "de ad be ef 00" in viewer.text)
        meta = driver.find_element(By.ID, "meta").text
        assert "5 bytes · QoS 1" in meta and "application/x-raw" in meta and '["site","lab"]' in meta, meta
        assert driver.find_element(By.ID, "diagcount").text == "1"

        # A diagnostic reaches the page.
        command.send_keys('{"message":"subscribe", "protocol":"mqtt", "params":{"topic":"x", "qos":7}}' + Keys.ENTER)
        diags = driver.find_element(By.ID, "diags")
        wait.until(lambda d: "qos must be 0, 1 or 2 (got 7)" in diags.text)

        # A subscription typed on the command line gets its row too; its button unsubscribes.
        command.send_keys('{"message":"subscribe", "protocol":"mqtt", "params":{"topic":"tmp/+"}}' + Keys.ENTER)
        wait.until(lambda d: "tmp/+ 0 0" in subs.text)
        [r for r in subs.find_elements(By.TAG_NAME, "tr") if r.text.startswith("tmp/+")][0] \
            .find_element(By.TAG_NAME, "button").click()
        wait.until(lambda d: "tmp/+" not in subs.text)
        program.wait_line('{"event": "unsubscribe", "protocol": "mqtt"')

        if args.screenshots:
            shots(driver, broker, args.screenshots, wait)

        # 50,000 messages at full speed; the page keeps answering.
        flood = "\n".join(str(i % 1000) for i in range(FLOOD)).encode() + b"\n"
        # The page's own view of its busy spells: the longest task while the flood runs.
        driver.execute_script("""window.longest = 0; new PerformanceObserver((l) => { for (const e of l.getEntries())
            window.longest = Math.max(window.longest, e.duration); }).observe({type: 'longtask', buffered: false});""")
        started = time.monotonic()
        pub = subprocess.Popen(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", "lab/flood", "-l"],
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        pub.stdin.write(flood)
        pub.stdin.close()
        slowest = 0.0
        while True:
            t = time.monotonic()
            now = row(driver, "lab/flood")
            slowest = max(slowest, time.monotonic() - t)
            if now and now["count"] == str(FLOOD):
                break
            if time.monotonic() - started > 60:
                raise AssertionError("the flood did not arrive: %s, %d publish lines printed"
                                     % (now, program.count('"topic": "lab/flood"')))
            time.sleep(0.1)
        pub.wait(10)
        arrived = time.monotonic() - started
        # A command sent now gets its answer on the page at once.
        answer = '{"event": "heartbeat", "protocol": "mqtt", "params":{"enabled": true, "interval": 77}}'
        log = driver.find_element(By.ID, "events")
        t = time.monotonic()
        command.send_keys('{"message":"heartbeat", "protocol":"mqtt", "params":{"enabled":true, "interval":77}}' + Keys.ENTER)
        WebDriverWait(driver, 10, poll_frequency=0.02).until(lambda d: answer in log.text)
        answered = time.monotonic() - t
        nodes = driver.execute_script("return document.getElementsByTagName('*').length")
        longest = driver.execute_script("return window.longest")
        heap = driver.execute_script("return performance.memory ? performance.memory.usedJSHeapSize : 0")
        print("flood: %d messages on the page in %.2f s; slowest page call during it %.3f s; "
              "longest task on the page %.0f ms; a command answered in %.3f s afterwards; %d DOM nodes; JS heap %.1f MB"
              % (FLOOD, arrived, slowest, longest, answered, nodes, heap / 1e6))
        # Generous bounds for a loaded machine; the numbers above are the measurement.
        assert answered < 3, "the command took %.2f s" % answered
        assert nodes < 3000, "%d DOM nodes" % nodes
        assert heap < 250e6, "JS heap %d" % heap

        # Clearing the output box gives the session its base lines back; the box follows the session.
        outputon = driver.find_element(By.ID, "outputon")
        outputon.click()
        program.wait_line('"output": {"details": false, "timestamps": false, "errors": false}')
        program.proc.stdin.write(b'{"message":"output", "params":{"details":true, "errors":true}}\n')
        program.proc.stdin.flush()
        wait.until(lambda d: outputon.is_selected())

        # Saved connections survive a reload.
        driver.refresh()
        wait.until(lambda d: d.find_element(By.ID, "status").text == "connected")
        saved = driver.find_element(By.ID, "saved")
        assert "lab broker" in saved.text, saved.text
        form = driver.find_element(By.ID, "form-open")
        assert form.find_element(By.NAME, "url").get_attribute("value") == url
        assert form.find_element(By.NAME, "clientid").get_attribute("value") == "workbench-1"
        print("web console workbench: form, subscriptions, tree, viewer, chart, diagnostics, saved connections work")
        return 0
    except Exception as e:  # the step that failed, for the test log
        traceback.print_exc()
        print("FAILED: %s: %s" % (type(e).__name__, e))
        return 1
    finally:
        if driver:
            driver.quit()
        program.stop()
        broker.stop()


def shots(driver, broker, folder, wait):
    """The README's pictures: a few sensors with history, the tree and a chart."""
    command = driver.find_element(By.ID, "command")
    command.send_keys('{"message":"subscribe", "protocol":"mqtt", "params":{"topic":"plant/#", "qos":1}}' + Keys.ENTER)
    wait.until(lambda d: "plant/#" in d.find_element(By.ID, "subs").text)
    for i in range(40):
        broker.pub("plant/line1/temperature", "-m", "%.1f" % (21 + 3 * math.sin(i / 5)))
        time.sleep(0.05)  # a steady sensor, for the picture
    for i in range(12):
        broker.pub("plant/line1/press", "-m", '{"pressure":%d,"rpm":%d}' % (980 + i * 3, 1200 + (i % 4) * 30))
    broker.pub("plant/line2/status", "-r", "-m", "running")
    broker.pub("plant/line2/power", "-m", "3.4")
    driver.find_element(By.ID, "expandall").click()
    wait.until(lambda d: (row(d, "plant/line1/temperature") or {}).get("count") == "40")
    click_topic(driver, "plant/line1/temperature")
    wait.until(lambda d: d.find_element(By.ID, "chart").get_attribute("data-points") == "40")
    driver.execute_script("""[...document.querySelectorAll('#tree .vrow')].find(r => r.dataset.topic === 'lab')
                               .querySelector('.tw').click();
        const filter = document.getElementById('filter');
        filter.value = ''; filter.dispatchEvent(new Event('input'));""")
    wait.until(lambda d: row(d, "lab/temp") is None)
    driver.execute_script("document.querySelector('aside').scrollTop = 0")
    os.makedirs(folder, exist_ok=True)
    driver.save_screenshot(os.path.join(folder, "webconsole.png"))
    driver.find_element(By.ID, "treepanel").screenshot(os.path.join(folder, "webconsole-tree.png"))
    driver.find_element(By.ID, "chartbox").screenshot(os.path.join(folder, "webconsole-chart.png"))
    driver.execute_script("""[...document.querySelectorAll('#tree .vrow')].find(r => r.dataset.topic === 'lab')
                               .querySelector('.tw').click();""")
    wait.until(lambda d: row(d, "lab/temp") is not None)


if __name__ == "__main__":
    sys.exit(main())

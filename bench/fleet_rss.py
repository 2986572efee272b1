#!/usr/bin/python3
"""brzmqtt bench against one local mosquitto: memory per idle session, connect rate, publish rate.

Memory: `brzmqtt bench conn -c N` holds N idle sessions; once the bench line says all N are up, the
script reads the bench process's VmRSS and VmHWM (peak) from /proc and the broker's VmRSS. Ours per
session is (RSS_N - RSS_1) / (N - 1), the 1-session run being the empty process; the broker's is its
growth from idle to N connections, (RSS_N - RSS_idle) / N, in the same run. A fresh broker per N.

Connect rate: the same runs, connects unpaced (-i 0): the bench lines' rate.connect per second
(peak) and the seconds until all were up. Then 10,000 sessions paced at -R rates: the last client
starts at (N-1)/R and is up within the longest connect time after, so N / ((N-1)/R + max) is a rate
the broker at least sustained.

TLS: the same for mqtts:// sessions (TLS 1.3, a CA and server certificate made by openssl for the
run), paced at 1,000 connects per second (each handshake costs the broker a signature).

Publish rate: `bench pub` with 100 clients publishing back to back (-I 0) for a few seconds at QoS 0
and QoS 1, 64-byte payloads, no subscriber; the broker's CPU share over the run (utime + stime from
/proc/PID/stat) shows it is the limit, and ours is given beside it.

All sockets are on 127.0.0.1; every wait is bounded; every process started is stopped.
"""

import argparse
import datetime
import json
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from whole_program import BenchError, build_facts, free_port, loadavg, wait_listening  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def make_certs(workdir):
    """A CA and a server certificate for 127.0.0.1 signed by it (openssl); returns the paths."""
    def run(*args):
        subprocess.run(["openssl"] + list(args), cwd=workdir, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=fleet bench CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(workdir, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
        "server.pem", "-days", "2", "-extfile", "san.ext")
    return {k: os.path.join(workdir, v) for k, v in (("ca", "ca.pem"), ("cert", "server.pem"), ("key", "server.key"))}


class Broker:
    """mosquitto on a free loopback port, no connection cap, its open-file limit at the hard limit;
    with certs, the listener speaks TLS."""

    def __init__(self, workdir, certs=None):
        self.port = free_port()
        self.tls = certs is not None
        path = os.path.join(workdir, "mosquitto-%d.conf" % self.port)
        with open(path, "w") as f:
            f.write("user root\nallow_anonymous true\npersistence false\nlog_dest none\n"
                    "listener %d 127.0.0.1\nmax_connections -1\n" % self.port)
            if certs:
                f.write("cafile %s\ncertfile %s\nkeyfile %s\n" % (certs["ca"], certs["cert"], certs["key"]))
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        self.proc = subprocess.Popen(["prlimit", "--nofile=%d:%d" % (hard, hard), "mosquitto", "-c", path],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        if not wait_listening(self.port, 10):
            self.stop()
            raise BenchError("mosquitto did not start")
        time.sleep(0.3)

    def url(self):
        return "%s://127.0.0.1:%d" % ("mqtts" if self.tls else "mqtt", self.port)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def read_lines(proc, until, timeout):
    """Bench lines until until(line) holds; raises on time-out or end of output."""
    deadline = time.monotonic() + timeout
    lines = []
    while time.monotonic() < deadline:
        raw = proc.stdout.readline()
        if not raw:
            raise BenchError("bench ended early: %s" % lines[-1:])
        line = json.loads(raw)
        lines.append(line)
        if until(line):
            return lines
    raise BenchError("bench did not get there in %ds" % timeout)


def finish(proc):
    proc.send_signal(signal.SIGINT)
    out, _ = proc.communicate(timeout=60)
    summary = [json.loads(l) for l in out.splitlines() if '"benchsummary"' in l]
    if proc.returncode != 0 or not summary:
        raise BenchError("bench ended with %s" % proc.returncode)
    return summary[0]


def hold(brzmqtt, workdir, n, rate=None, certs=None):
    broker = Broker(workdir, certs)
    try:
        idle = status_kb(broker.proc.pid, "VmRSS")
        pacing = ["-R", str(rate)] if rate else ["-i", "0"]
        if certs:
            pacing += ["--cafile", certs["ca"]]
        proc = subprocess.Popen([brzmqtt, "bench", "conn", broker.url(), "-c", str(n)] + pacing +
                                ["--quiet", "--prefix", "rss%d" % n], stdout=subprocess.PIPE, text=True)
        try:
            ticks = read_lines(proc, lambda l: l["event"] == "bench" and l["clients"]["up"] == n, 120)
            time.sleep(1)  # settled: what the connect phase left behind is in the numbers
            ours_rss, ours_hwm = status_kb(proc.pid, "VmRSS"), status_kb(proc.pid, "VmHWM")
            broker_rss = status_kb(broker.proc.pid, "VmRSS")
            summary = finish(proc)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        if summary["total"]["connected"] != n:
            raise BenchError("%d of %d connected" % (summary["total"]["connected"], n))
        rates = [t["rate"]["connect"] for t in ticks]
        return {"n": n, "rss": ours_rss, "hwm": ours_hwm, "broker_idle": idle, "broker": broker_rss,
                "peak_rate": max(rates), "seconds": len(ticks), "connecttime": summary["connecttime"]}
    finally:
        broker.stop()


def publish(brzmqtt, workdir, qos, seconds):
    broker = Broker(workdir)
    try:
        before = cpu_seconds(broker.proc.pid)
        start = time.monotonic()
        proc = subprocess.run([brzmqtt, "bench", "pub", broker.url(), "-c", "100", "-R", "10000", "-t", "rate/%i",
                               "-q", str(qos), "-I", "0", "-s", "64", "-d", str(seconds), "--quiet",
                               "--prefix", "rate"], stdout=subprocess.PIPE, text=True, timeout=seconds + 60)
        wall = time.monotonic() - start
        broker_cpu = (cpu_seconds(broker.proc.pid) - before) / wall
        summary = [json.loads(l) for l in proc.stdout.splitlines() if '"benchsummary"' in l][0]
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        return {"qos": qos, "rate": summary["rate"]["publish"], "published": summary["total"]["published"],
                "acked": summary["total"]["acked"], "broker_cpu": broker_cpu, "usage": usage,
                "wall": wall, "acklatency": summary.get("acklatency")}
    finally:
        broker.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--brzmqtt", default="build/brzmqtt")
    parser.add_argument("--sessions", default="1000,5000,10000")
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--plain-only", action="store_true", help="only the plain memory table")
    args = parser.parse_args()
    print("# Fleet (bench/fleet_rss.py, %s)" % datetime.datetime.now().strftime("%Y-%m-%d %H:%M"))
    print("%s; %d cores; load %s" % (build_facts(args.brzmqtt), os.cpu_count(), loadavg()))
    with tempfile.TemporaryDirectory() as workdir:
        base = hold(args.brzmqtt, workdir, 1)
        print("\n| sessions | ours RSS MiB | ours peak MiB | ours KiB/session | mosquitto KiB/connection | "
              "ratio | connects/s (peak second) | seconds to all up |")
        print("|---:|---:|---:|---:|---:|---:|---:|---:|")
        for n in [int(x) for x in args.sessions.split(",")]:
            r = hold(args.brzmqtt, workdir, n)
            ours = (r["rss"] - base["rss"]) / (n - 1)
            theirs = (r["broker"] - r["broker_idle"]) / n
            print("| %d | %.1f | %.1f | %.2f | %.2f | %.2f | %d | %d |" % (
                n, r["rss"] / 1024, r["hwm"] / 1024, ours, theirs, ours / theirs if theirs else 0,
                r["peak_rate"], r["seconds"]))
        if args.plain_only:
            return 0
        certs = make_certs(workdir)
        tls_base = hold(args.brzmqtt, workdir, 1, 1000, certs)
        print("\n| TLS sessions | ours RSS MiB | ours peak MiB | ours KiB/session | mosquitto KiB/connection | ratio |")
        print("|---:|---:|---:|---:|---:|---:|")
        for n in (1000, 5000):
            r = hold(args.brzmqtt, workdir, n, 1000, certs)
            ours = (r["rss"] - tls_base["rss"]) / (n - 1)
            theirs = (r["broker"] - r["broker_idle"]) / n
            print("| %d | %.1f | %.1f | %.2f | %.2f | %.2f |" % (
                n, r["rss"] / 1024, r["hwm"] / 1024, ours, theirs, ours / theirs if theirs else 0))
        print("\n| sessions | paced at /s | connect p50 / p99 / max µs | all up within s | connects/s (at least) |")
        print("|---:|---:|---|---:|---:|")
        for rate in (2000, 5000, 10000, 20000):
            n = 10000
            r = hold(args.brzmqtt, workdir, n, rate)
            ct = r["connecttime"]
            within = (n - 1) / rate + ct["max"] / 1e6
            print("| %d | %d | %d / %d / %d | %.2f | %.0f |" % (n, rate, ct["p50"], ct["p99"], ct["max"], within,
                                                                n / within))
        print("\n| QoS | publishes/s | published | acked | mosquitto CPU | ack p50 / p99 µs |")
        print("|---:|---:|---:|---:|---:|---|")
        for qos in (0, 1):
            r = publish(args.brzmqtt, workdir, qos, args.seconds)
            lat = r["acklatency"]
            print("| %d | %.0f | %d | %d | %.0f %% | %s |" % (
                qos, r["rate"], r["published"], r["acked"], 100 * r["broker_cpu"],
                "%d / %d" % (lat["p50"], lat["p99"]) if lat else "-"))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as e:
        print("fleet_rss: %s" % e, file=sys.stderr)
        sys.exit(1)

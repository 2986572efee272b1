#!/usr/bin/python3
"""Big payloads: brzmqtt against mosquitto_pub and mosquitto_sub, through one local mosquitto broker.

Publish: each client publishes one retained message of N MiB read from standard input (brzmqtt: one
JSON command line holding the payload; mosquitto_pub -s: the payload bytes) and ends. Receive: each
client subscribes to that retained message, prints it and ends. Every run is timed from the start of
the program to its end; its peak memory is the maximum resident set size /usr/bin/time reports for
it. Text payloads are printable ASCII; binary payloads are random bytes (brzmqtt publishes them as
"base64" and prints them as lossy text plus "base64", as its event line does). A publish is checked
by reading the retained message's length back; a receive by the bytes printed.

The console reader is also timed alone on one long line (a command line of L MiB that is no command),
for lengths doubling: linear reading shows as a constant time per MiB.

All sockets are on 127.0.0.1; every wait is bounded; every process started is stopped.
"""

import argparse
import base64
import datetime
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from whole_program import BenchError, Broker, build_facts, loadavg  # noqa: E402

MIB = 1 << 20
TIME = "/usr/bin/time"
TOPIC = "bench/big"
RUN_TIMEOUT = 300


def run_timed(argv, stdin_path, workdir):
    """Runs argv under /usr/bin/time with standard input from stdin_path; returns (wall s, peak
    RSS KiB, bytes printed, exit code). Standard output is counted, not kept."""
    stats = os.path.join(workdir, "time.out")
    with open(stdin_path, "rb") as stdin:
        t0 = time.monotonic()
        proc = subprocess.Popen([TIME, "-f", "%M", "-o", stats] + argv, stdin=stdin, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
    counted = [0]

    def drain():
        while True:
            chunk = proc.stdout.read(MIB)
            if not chunk:
                return
            counted[0] += len(chunk)

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    try:
        code = proc.wait(RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise BenchError("%s timed out" % os.path.basename(argv[0]))
    wall = time.monotonic() - t0
    reader.join(30)
    with open(stats) as f:
        peak = int(f.read().split()[-1])
    return wall, peak, counted[0], code


class Bench:
    def __init__(self, args, workdir):
        self.brz = args.brzmqtt
        self.dir = workdir
        # One packet up to the MQTT maximum (256 MiB).
        self.broker = Broker(ws=False, settings=["max_packet_size 268435455"])
        self.url = "tcp://127.0.0.1:%d" % self.broker.port

    def path(self, name):
        return os.path.join(self.dir, name)

    def mosquitto(self, tool, *extra):
        return [tool, "-h", "127.0.0.1", "-p", str(self.broker.port), "-t", TOPIC] + list(extra)

    def retained_length(self):
        """The length of the retained message (mosquitto_sub prints it)."""
        r = subprocess.run(self.mosquitto("mosquitto_sub", "-C", "1", "-W", "60", "-F", "%l"),
                           capture_output=True, timeout=90)
        return int(r.stdout.strip() or -1)

    def clear_retained(self):
        subprocess.run(self.mosquitto("mosquitto_pub", "-r", "-n"), check=True, timeout=30)

    def write_inputs(self, mib, binary):
        """The payload file, and brzmqtt's publish and receive scripts."""
        size = mib * MIB
        payload = self.path("payload")
        with open(payload, "wb") as f:
            if binary:
                left = size
                while left:
                    n = min(left, 16 * MIB)
                    f.write(os.urandom(n))
                    left -= n
            else:
                f.write((b"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ" * (size // 62 + 1))[:size])
        head = (b'{"message":"open", "params":{"url":"%s"}}\n' % self.url.encode() +
                b'{"message":"wait", "params":{"event":"connect", "count":1, "timeout":30}}\n')
        with open(self.path("publish.jsonl"), "wb") as f:
            f.write(head)
            f.write(b'{"message":"publish", "protocol":"mqtt", "params":{"topic":"%s", "retain":true, "%s":"' %
                    (TOPIC.encode(), b"base64" if binary else b"text"))
            with open(payload, "rb") as p:
                while True:
                    block = p.read(48 * MIB)  # a multiple of 3: base64 blocks join without padding
                    if not block:
                        break
                    if binary:
                        block = base64.b64encode(block)
                    f.write(block)
            f.write(b'"}}\n')
        with open(self.path("receive.jsonl"), "wb") as f:
            f.write(head)
            f.write(b'{"message":"subscribe", "protocol":"mqtt", "params":{"topic":"%s"}}\n' % TOPIC.encode())
            f.write(b'{"message":"wait", "params":{"event":"publish", "count":1, "timeout":%d}}\n' % RUN_TIMEOUT)
        with open(self.path("empty"), "wb"):
            pass

    def publish(self, who, mib):
        self.clear_retained()
        if who == "o":
            got = run_timed([self.brz], self.path("publish.jsonl"), self.dir)
        else:
            got = run_timed(self.mosquitto("mosquitto_pub", "-r", "-s"), self.path("payload"), self.dir)
        wall, peak, _, code = got
        if code != 0:
            raise BenchError("%s publish exited with %d" % (who, code))
        length = self.retained_length()
        if length != mib * MIB:
            raise BenchError("%s published %d bytes, not %d" % (who, length, mib * MIB))
        return wall, peak

    def receive(self, who, mib):
        if who == "o":
            got = run_timed([self.brz], self.path("receive.jsonl"), self.dir)
        else:
            got = run_timed(self.mosquitto("mosquitto_sub", "-C", "1"), self.path("empty"), self.dir)
        wall, peak, printed, code = got
        if code != 0:
            raise BenchError("%s receive exited with %d" % (who, code))
        if printed <= mib * MIB:
            raise BenchError("%s printed %d bytes for a payload of %d" % (who, printed, mib * MIB))
        return wall, peak

    def read_line(self, mib):
        """brzmqtt reading one line of mib MiB that is no command: the reader's time alone."""
        path = self.path("line")
        with open(path, "wb") as f:
            f.write(b"x" * (mib * MIB) + b"\n")
        wall, peak, _, code = run_timed([self.brz], path, self.dir)
        if code != 0:
            raise BenchError("brzmqtt reading a line exited with %d" % code)
        return wall, peak


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--brzmqtt", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                                                      "brzmqtt"))
    ap.add_argument("--repeat", type=int, default=3, help="runs per client and case (default 3)")
    ap.add_argument("--sizes", default="100,250", help="payload sizes in MiB (default 100,250)")
    ap.add_argument("--lines", default="25,50,100,200",
                    help="line lengths in MiB for the reader (default 25,50,100,200)")
    ap.add_argument("--smoke", action="store_true", help="one run of a 4 MiB payload; asserts nothing about time")
    args = ap.parse_args()
    for tool in (TIME, args.brzmqtt):
        if not os.access(tool, os.X_OK):
            sys.exit("%s not found" % tool)
    for tool in ("mosquitto", "mosquitto_pub", "mosquitto_sub"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit("%s is missing (Debian package mosquitto / mosquitto-clients)" % tool)
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin"
    sizes = [4] if args.smoke else [int(x) for x in args.sizes.split(",") if x]
    lines = [4, 8] if args.smoke else [int(x) for x in args.lines.split(",") if x]
    repeat = 1 if args.smoke else args.repeat

    started = time.monotonic()
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    load_start = loadavg()
    rows, verdicts, failures = [], [], []
    workdir = tempfile.mkdtemp(prefix="brzbig-")
    bench = None
    try:
        bench = Bench(args, workdir)
        for binary in (False, True):
            kind = "binary" if binary else "text"
            for mib in sizes:
                bench.write_inputs(mib, binary)
                for action, fn, peer in (("publish", bench.publish, "mosquitto_pub"),
                                         ("receive", bench.receive, "mosquitto_sub")):
                    if action == "receive":
                        # The message to receive: retained, published once by the peer.
                        bench.clear_retained()
                        subprocess.run(bench.mosquitto("mosquitto_pub", "-r", "-f", bench.path("payload")),
                                       check=True, timeout=RUN_TIMEOUT)
                    got = {"o": [], "p": []}
                    for r in range(repeat):
                        for who in (("o", "p") if r % 2 == 0 else ("p", "o")):
                            try:
                                got[who].append(fn(who, mib))
                            except BenchError as e:
                                failures.append("%s %s %d MiB %s run %d: %s" % (
                                    action, kind, mib, "brzmqtt" if who == "o" else peer, r + 1, e))
                    case = "%s %s %d MiB" % (action, kind, mib)
                    if not got["o"] or not got["p"]:
                        verdicts.append("%s: no complete pair, not judged" % case)
                        continue
                    wall = {w: median([x[0] for x in got[w]]) for w in got}
                    peak = {w: max(x[1] for x in got[w]) for w in got}
                    time_ratio = wall["o"] / wall["p"]
                    rss_ratio = peak["o"] / peak["p"]
                    rows.append((case, "brzmqtt", wall["o"], peak["o"], time_ratio, rss_ratio))
                    rows.append((case, peer, wall["p"], peak["p"], None, None))
                    judged = ""
                    if binary:
                        judged = (" (memory judged; time informational: the event line carries the payload twice, "
                                  "as lossy text and base64, about 3.7 times its size)" if action == "receive"
                                  else " (informational: base64 in the command line)")
                    verdicts.append("%s: peak memory %.2f x %s's (target <= 1.5), %s; time %.2f x (target <= 2), "
                                    "%s%s" % (case, rss_ratio, peer, "met" if rss_ratio <= 1.5 else "NOT met",
                                              time_ratio, "met" if time_ratio <= 2 else "NOT met", judged))
        bench.clear_retained()
        line_rows = []
        for mib in lines:
            runs = []
            for _ in range(repeat):
                try:
                    runs.append(bench.read_line(mib))
                except BenchError as e:
                    failures.append("line of %d MiB: %s" % (mib, e))
            if runs:
                wall = median([x[0] for x in runs])
                line_rows.append((mib, wall, max(x[1] for x in runs)))
    finally:
        if bench:
            bench.broker.stop()
        shutil.rmtree(workdir, ignore_errors=True)

    took = time.monotonic() - started
    out = ["Measured %s with `bench/big_payload.sh%s` (%d run%s per client and case, alternating order), %s. "
           "Machine: nproc %d, kernel %s; load average (1, 5, 15 min) %s at the start, %s at the end. The run "
           "took %.1f min." % (when, " --smoke" if args.smoke else "", repeat, "" if repeat == 1 else "s",
                               build_facts(args.brzmqtt), len(os.sched_getaffinity(0)), platform.release(),
                               load_start, loadavg(), took / 60.0)]
    if args.smoke:
        out += ["", "Smoke run: small sizes, one run each. The figures below are no measurement."]
    out += ["", "| case | client | median wall s | peak RSS MiB | time ours/peer | memory ours/peer |",
            "|---|---|---:|---:|---:|---:|"]
    for case, client, wall, peak, tr, rr in rows:
        out.append("| %s | %s | %.2f | %.0f | %s | %s |" % (case, client, wall, peak / 1024.0,
                                                           "%.2f" % tr if tr is not None else "",
                                                           "%.2f" % rr if rr is not None else ""))
    out += ["", "Console reader, one line that is no command (whole program, start to end):", "",
            "| line MiB | median wall s | s per MiB | peak RSS MiB |", "|---:|---:|---:|---:|"]
    for mib, wall, peak in line_rows:
        out.append("| %d | %.2f | %.4f | %.0f |" % (mib, wall, wall / mib, peak / 1024.0))
    out += ["", "Targets (text payloads, and the memory of binary receives; other binary figures shown for what "
            "they cost):", ""]
    out += ["- " + v for v in verdicts]
    print("\n".join(out))
    if failures:
        print("\nFailures:")
        for f in failures:
            print("- " + f)
        sys.exit(1)


if __name__ == "__main__":
    main()

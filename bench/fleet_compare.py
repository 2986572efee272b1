#!/usr/bin/python3
"""The fleet mode against two other ways of making MQTT load, on the same load and the same broker.

One local mosquitto on a free loopback port. Each client in turn makes the same load: C sessions,
each publishing QoS 0 messages of S bytes every I seconds for D seconds, to its own topics:
  - brzmqtt bench pub (one process, its sessions on its event loops);
  - Locust, headless, with paho-mqtt users (bench/fleet_locustfile.py; one process);
  - C mosquitto_pub processes, each publishing D/I messages with --repeat and --repeat-delay.
A counting mosquitto_sub on the broker counts the messages that arrived for that client. The client's
CPU time is the user plus system time of its process tree (getrusage of each child as it is reaped:
brzmqtt and Locust are one process each, mosquitto_pub C of them); its peak memory is the sum of the
peak resident sizes (each process counts the shared libraries it maps again). The table gives messages delivered per CPU-second and the ratio of each client to
brzmqtt's.

A brzmqtt without the bench mode (or one that fails at once) gets a row saying so; the others still run.
Every wait is bounded (each run D + 60 s), every load is bounded in count, only 127.0.0.1 is used, and
every process started is stopped.
"""

import argparse
import datetime
import os
import platform
import shlex
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from whole_program import BenchError, Broker, build_facts, loadavg  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
MAX_CLIENTS = 2000


class Counter:
    """mosquitto_sub on PREFIX/#, printing one short line per message; the lines are counted."""

    def __init__(self, port, prefix):
        self.proc = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", prefix + "/#",
                                      "-q", "0", "-F", "x"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.count = 0
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                return
            with self.lock:
                self.count += chunk.count(b"\n")

    def value(self):
        with self.lock:
            return self.count

    def settle(self, timeout=5.0):
        """Waits until the count stops growing (the broker's queue drained), at most timeout."""
        deadline = time.monotonic() + timeout
        last = -1
        while time.monotonic() < deadline:
            now = self.value()
            if now == last:
                break
            last = now
            time.sleep(0.3)
        return self.value()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.thread.join(5)


class Tree:
    """Child processes started together and reaped with their resource use (os.wait4)."""

    def __init__(self):
        self.procs = []
        self.cpu = 0.0
        self.rss_kib = 0
        self.statuses = []

    def start(self, argv, env=None, log=None):
        self.procs.append(subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log or subprocess.DEVNULL,
                                           stderr=subprocess.STDOUT if log else subprocess.DEVNULL, env=env,
                                           start_new_session=True))

    def wait(self, timeout):
        """Reaps every child by the deadline; the late ones are killed (and counted as such)."""
        deadline = time.monotonic() + timeout
        pending = {p.pid: p for p in self.procs}
        killed = False
        while pending:
            if time.monotonic() > deadline and not killed:
                for p in pending.values():
                    try:
                        os.killpg(p.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                killed = True
            for pid in list(pending):
                got, status, usage = os.wait4(pid, os.WNOHANG)
                if got == 0:
                    continue
                self.cpu += usage.ru_utime + usage.ru_stime
                self.rss_kib += usage.ru_maxrss
                self.statuses.append(os.waitstatus_to_exitcode(status))
                pending[pid].returncode = self.statuses[-1]
                del pending[pid]
            if pending:
                time.sleep(0.05)
        return not killed


def run_client(name, port, args, start):
    """Starts one client's processes with start(tree, prefix), waits for them, counts the arrivals."""
    prefix = "fleetcmp/%s/%d" % (name, os.getpid())
    counter = Counter(port, prefix)
    time.sleep(0.5)  # the counter's subscription is in place before the first publish
    tree = Tree()
    log_path = os.path.join(args.workdir, name + ".log")
    started = time.monotonic()
    with open(log_path, "wb") as log:
        start(tree, prefix, log)
        finished = tree.wait(args.duration + 60)
    wall = time.monotonic() - started
    delivered = counter.settle()
    counter.stop()
    with open(log_path, "rb") as f:
        tail = f.read()[-2000:].decode("utf-8", "replace").strip().splitlines()
    failed = [s for s in tree.statuses if s != 0]
    return {"name": name, "delivered": delivered, "cpu": tree.cpu, "rss_mib": tree.rss_kib / 1024.0,
            "wall": wall, "finished": finished, "failed": len(failed), "processes": len(tree.statuses),
            "last": tail[-1] if tail else "", "log": log_path}


def per_session(args):
    """Messages each session publishes: one every interval for the duration."""
    return max(1, int(round(args.duration / args.interval)))


def brzmqtt_start(args, port):
    def start(tree, prefix, log):
        values = {"brzmqtt": args.brzmqtt, "port": port, "clients": args.clients, "size": args.size,
                  "interval_ms": int(round(args.interval * 1000)), "duration": args.duration, "topic": prefix}
        argv = [part.format(**values) for part in shlex.split(args.brzmqtt_args)]
        tree.start(argv, log=log)
    return start


def locust_start(args, port):
    def start(tree, prefix, log):
        env = dict(os.environ, FLEET_HOST="127.0.0.1", FLEET_PORT=str(port), FLEET_TOPIC=prefix,
                   FLEET_SIZE=str(args.size), FLEET_INTERVAL=str(args.interval), FLEET_COUNT=str(per_session(args)))
        # All users spawned within about a second, as the other clients connect; the run lasts that
        # second longer, and each user stops publishing after its share.
        tree.start(["locust", "-f", os.path.join(HERE, "fleet_locustfile.py"), "--headless", "--only-summary",
                    "-u", str(args.clients), "-r", str(max(args.clients, 1)), "-t", "%ds" % (args.duration + 2),
                    "--stop-timeout", "5", "--loglevel", "WARNING", "--exit-code-on-error", "0"], env=env, log=log)
    return start


def mosquitto_pub_start(args, port):
    count = per_session(args)

    def start(tree, prefix, log):
        payload = "x" * args.size
        for i in range(1, args.clients + 1):
            tree.start(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-t", "%s/%d" % (prefix, i), "-q", "0",
                        "-m", payload, "--repeat", str(count), "--repeat-delay", str(args.interval)], log=log)
    return start


def available(argv):
    """Whether argv[0] runs; the reason when it does not."""
    try:
        subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        return None
    except (OSError, subprocess.TimeoutExpired) as error:
        return str(error)


def brzmqtt_has_bench(binary):
    """None when `brzmqtt bench pub --help` shows the bench mode's usage, else why not. (A program
    without the mode prints its general usage, which names no bench command.)"""
    try:
        r = subprocess.run([binary, "bench", "pub", "--help"], stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=30)
    except (OSError, subprocess.TimeoutExpired) as error:
        return str(error)
    said = [line for line in (r.stdout + r.stderr).decode("utf-8", "replace").splitlines() if line.strip()]
    if r.returncode == 0 and any(line.startswith("Usage: brzmqtt bench") for line in said):
        return None
    return "no bench mode (exit %d: %s)" % (r.returncode, said[0] if said else "nothing printed")


def table(args, rows):
    expected = args.clients * per_session(args)
    ours = next((r for r in rows if r["name"] == "brzmqtt" and r.get("delivered") and r["cpu"] > 0), None)
    lines = ["| client | processes | delivered / expected | CPU s | msgs per CPU-second | ratio to brzmqtt (this ÷ brzmqtt) "
             "| peak RSS (sum) | wall s |",
             "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        if "skipped" in r:
            lines.append("| %s | - | not run: %s | | | | | |" % (r["name"], r["skipped"].replace("|", "/")))
            continue
        per_cpu = r["delivered"] / r["cpu"] if r["cpu"] > 0 else 0.0
        ratio = "%.2f" % (per_cpu / (ours["delivered"] / ours["cpu"])) if ours and per_cpu else "-"
        note = "" if r["finished"] and not r["failed"] else " (%s)" % (
            "killed at the deadline" if not r["finished"] else "%d exited with an error" % r["failed"])
        lines.append("| %s | %d | %d / %d%s | %.2f | %.0f | %s | %.1f MiB | %.1f |" % (
            r["name"], r["processes"], r["delivered"], expected, note, r["cpu"], per_cpu, ratio, r["rss_mib"],
            r["wall"]))
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--brzmqtt", required=True, help="the brzmqtt binary")
    ap.add_argument("--clients", type=int, default=200)
    ap.add_argument("--interval", type=float, default=0.2, help="seconds between one session's publishes")
    ap.add_argument("--duration", type=int, default=20, help="seconds of publishing")
    ap.add_argument("--size", type=int, default=32, help="payload bytes")
    ap.add_argument("--only", action="append", choices=["brzmqtt", "locust", "mosquitto_pub"],
                    help="run only these clients (repeatable)")
    ap.add_argument("--brzmqtt-args", default="{brzmqtt} bench pub mqtt://127.0.0.1:{port} -c {clients} "
                    "-R 2000 -I {interval_ms} -s {size} -q 0 -t {topic}/%i -d {duration}",
                    help="the brzmqtt command line; {brzmqtt} {port} {clients} {interval_ms} {size} {duration} "
                    "{topic} are filled in")
    ap.add_argument("--smoke", action="store_true", help="20 clients for 3 s: checks the harness, measures nothing")
    args = ap.parse_args()
    if args.smoke:
        args.clients, args.duration = 20, 3
    if not 1 <= args.clients <= MAX_CLIENTS:
        ap.error("--clients must be 1..%d" % MAX_CLIENTS)
    if not 0.01 <= args.interval <= 60 or not 1 <= args.duration <= 600 or not 0 <= args.size <= 65536:
        ap.error("--interval 0.01..60, --duration 1..600 and --size 0..65536")
    args.workdir = os.path.join(os.path.dirname(os.path.abspath(args.brzmqtt)), "fleet-compare")
    os.makedirs(args.workdir, exist_ok=True)

    broker = Broker()
    rows = []
    try:
        clients = [("brzmqtt", brzmqtt_has_bench(args.brzmqtt), brzmqtt_start),
                   ("locust", available(["locust", "--version"]), locust_start),
                   ("mosquitto_pub", available(["mosquitto_pub", "--help"]), mosquitto_pub_start)]
        for name, missing, make in clients:
            if args.only and name not in args.only:
                continue
            if missing:
                rows.append({"name": name, "skipped": missing})
                continue
            print("running %s ..." % name, file=sys.stderr, flush=True)
            rows.append(run_client(name, broker.port, args, make(args, broker.port)))
    finally:
        broker.stop()

    print("## Fleet comparison, %s\n" % datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"))
    print("%d sessions, each publishing QoS 0 messages of %d bytes every %.3g s for %d s, to one local "
          "mosquitto over 127.0.0.1; delivered = counted by a mosquitto_sub on the broker." %
          (args.clients, args.size, args.interval, args.duration))
    print("Machine: %s, %d cores, load average %s; brzmqtt: %s.\n" % (
        platform.machine(), os.cpu_count() or 0, loadavg(), build_facts(args.brzmqtt)))
    print(table(args, rows))
    print("\nLogs of each client: %s" % args.workdir)
    for r in rows:
        if "skipped" not in r and (r["failed"] or not r["finished"]):
            print("- %s: %s" % (r["name"], r["last"]))
    return 0 if all("skipped" not in r and r["finished"] and not r["failed"] for r in rows) else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as error:
        print("fleet_compare: %s" % error, file=sys.stderr)
        sys.exit(1)

#!/usr/bin/python3
"""Whole-program benchmarks: brzmqtt against the peer clients, through one local mosquitto broker.

Every scenario runs brzmqtt, its peer and (where there is one) the floor, a raw-socket client doing
the same job (bench/raw_mqtt_client.cpp), in rotating order, R times each. At the end it prints a
markdown block: machine facts, a table of median wall time, messages per second, peak RSS and the
median of the per-run ratios ours/peer, the per-run ratios, and a verdict per target.
All sockets are on 127.0.0.1; every wait is bounded in time and every load loop in count; every
process started is stopped, on errors and signals too.

--targets loop adds the verdicts of the event-loop engine (against the floor, paho, a thread count and
a recorded baseline); --save-baseline FILE writes this run's figures as JSON, --baseline FILE compares
with such a file.
"""

import argparse
import datetime
import json
import os
import platform
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"  # Debian's interpreter: the one with python3-paho-mqtt
PAYLOAD_FILL = b"abcdefghijklmnopqrstuvwx"  # 8 digits + 24 = 32-byte payloads


class BenchError(Exception):
    pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def payload(i):
    return b"%08d" % i + PAYLOAD_FILL


class Broker:
    """mosquitto on free loopback ports, one plain TCP and (with ws) one WebSocket listener; settings
    are further lines of its configuration."""

    def __init__(self, ws=True, settings=()):
        self.dir = tempfile.mkdtemp(prefix="brzbench-")
        self.port = free_port()
        self.ws_port = free_port() if ws else None
        conf = [
            "allow_anonymous true",
            "persistence false",
            "log_dest none",
            # No queue limits: a burst of QoS 0 messages to a slower subscriber must not be dropped.
            "max_queued_messages 0",
            "max_queued_bytes 0",
        ] + list(settings) + ["listener %d 127.0.0.1" % self.port]
        if ws:
            conf += [
                "listener %d" % self.ws_port,
                "protocol websockets",
                # Without it the websockets listener binds every address.
                "bind_interface lo",
            ]
        if os.geteuid() == 0:
            conf.insert(0, "user root")
        path = os.path.join(self.dir, "mosquitto.conf")
        with open(path, "w") as f:
            f.write("\n".join(conf) + "\n")
        self.proc = subprocess.Popen(["mosquitto", "-c", path], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_listening(self.port, 10) or (ws and not wait_listening(self.ws_port, 10)):
            self.stop()
            raise BenchError("mosquitto did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Watcher:
    """Reads a child's stdout on a thread in large chunks and counts patterns in whole lines.

    wait(pattern, count, timeout) returns the monotonic time at which the count was first reached.
    """

    def __init__(self, stream, patterns):
        self.fd = stream.fileno()
        self.counts = {p: 0 for p in patterns}
        self.reached = {}  # (pattern, count) -> time
        self.targets = []
        self.head = []  # the first lines, for error messages
        self.cond = threading.Condition()
        self.eof = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        partial = b""
        while True:
            try:
                data = os.read(self.fd, 1 << 20)
            except OSError:
                data = b""
            now = time.monotonic()
            if not data:
                with self.cond:
                    self.eof = True
                    self.cond.notify_all()
                return
            buf = partial + data
            cut = buf.rfind(b"\n") + 1
            whole, partial = buf[:cut], buf[cut:]
            if not whole:
                continue
            with self.cond:
                if len(self.head) < 20:
                    self.head.extend(whole.split(b"\n")[: 20 - len(self.head)])
                for p in self.counts:
                    self.counts[p] += whole.count(p)
                for (p, n) in self.targets:
                    if (p, n) not in self.reached and self.counts[p] >= n:
                        self.reached[(p, n)] = now
                self.cond.notify_all()

    def wait(self, pattern, count, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            key = (pattern, count)
            if key not in self.targets:
                self.targets.append(key)
                if self.counts[pattern] >= count:
                    self.reached[key] = time.monotonic()
            while key not in self.reached:
                left = deadline - time.monotonic()
                if left <= 0 or self.eof:
                    raise BenchError("waited for %d x %r, saw %d; output began %r" %
                                     (count, pattern, self.counts[pattern], b"\n".join(self.head[:8])))
                self.cond.wait(min(left, 0.5))
            return self.reached[key]


class Child:
    """A started program with pipes; finish() closes its input and collects its peak RSS.

    Every child is in LIVE until it has been reaped, so main() can stop whatever is left.
    keep_stderr keeps its standard error for check()'s message.
    """

    LIVE = set()

    def __init__(self, argv, patterns=(), stdin=True, keep_stderr=False):
        self.argv = argv
        self.stderr = tempfile.TemporaryFile() if keep_stderr else None
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.stderr or subprocess.DEVNULL, bufsize=0)
        Child.LIVE.add(self)
        self.watch = Watcher(self.proc.stdout, patterns) if patterns is not None else None
        self.writer = None
        # ru_maxrss of a child started from this interpreter counts the interpreter's own pages at
        # exec, so the peak is VmHWM, sampled until the child ends and once more before its input ends.
        self.maxrss_kib = 0
        self.sampler = threading.Thread(target=self._sample, daemon=True)
        self.sampler.start()

    def _sample(self):
        while self.proc.returncode is None:
            self.sample_hwm()
            time.sleep(0.02)

    def sample_hwm(self):
        try:
            with open("/proc/%d/status" % self.proc.pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        self.maxrss_kib = max(self.maxrss_kib, int(line.split()[1]))
        except OSError:
            pass

    def feed(self, data, close=False):
        """Writes data to the child's stdin on a thread (the child may block on its own output);
        close ends its input after the data."""
        def run():
            try:
                view = memoryview(data)
                while view:
                    n = os.write(self.proc.stdin.fileno(), view[: 1 << 16])
                    view = view[n:]
                if close:
                    self.proc.stdin.close()
            except (OSError, ValueError):
                pass
        self.writer = threading.Thread(target=run, daemon=True)
        self.writer.start()

    def finish(self, timeout=10.0, close_input=True, sig=None):
        if self.writer:
            self.writer.join(timeout)
        self.sample_hwm()
        if close_input and self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
        if sig is not None and self.proc.returncode is None:
            self.proc.send_signal(sig)
        deadline = time.monotonic() + timeout
        while True:
            pid, status, usage = os.wait4(self.proc.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                self.proc.kill()
                pid, status, usage = os.wait4(self.proc.pid, 0)
                break
            time.sleep(0.005)
        self.proc.returncode = os.waitstatus_to_exitcode(status)
        Child.LIVE.discard(self)
        return self.maxrss_kib

    def check(self):
        """After finish(): a failure with the child's own words if it did not exit with 0."""
        if self.proc.returncode == 0:
            return
        said = b""
        if self.stderr:
            self.stderr.seek(0)
            said = self.stderr.read(2000).strip()
        raise BenchError("%s exited with %s: %s" % (os.path.basename(self.argv[0]), self.proc.returncode,
                                                      said.decode(errors="replace") or "no message"))

    def failed(self):
        """Whether the child ended with a failure (given a second to end: its output may close first)."""
        try:
            return self.proc.wait(1) != 0
        except subprocess.TimeoutExpired:
            return False

    def kill(self):
        if self.proc.returncode is None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        Child.LIVE.discard(self)


class Bench:
    def __init__(self, args):
        self.args = args
        self.broker = Broker()
        self.brz = args.brzmqtt
        self.raw = args.raw
        self.seq = 0
        self.probe_topic = "bench/probe"
        # A retained probe: a counting subscriber sees it right after its subscription is active.
        try:
            subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.port), "-t",
                            self.probe_topic, "-r", "-m", "ready"], check=True, timeout=10)
        except BaseException:
            self.broker.stop()
            raise

    def topic(self):
        self.seq += 1
        return "bench/%d/%d" % (os.getpid(), self.seq)

    def url(self, ws=False):
        return ("ws://127.0.0.1:%d" % self.broker.ws_port) if ws else ("tcp://127.0.0.1:%d" % self.broker.port)

    # --- helpers ---------------------------------------------------------------------------------

    def counter(self, topic, n, timeout=10):
        """mosquitto_sub counting n messages of topic; returns once it is subscribed."""
        c = Child(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.broker.port), "-t", topic, "-t",
                   self.probe_topic, "-C", str(n + 1), "-F", "%t"], patterns=[b"\n"], stdin=False)
        try:
            c.watch.wait(b"\n", 1, timeout)
        except BenchError:
            c.kill()
            raise
        return c

    def ours(self, url=None):
        c = Child([self.brz], patterns=[b'"event": "connect"', b'"event": "puback"', b'"event": "publish"',
                                       b'"event": "subscribe"', b'"event": "error"'])
        if url:
            c.feed(b'{"message":"open", "params":{"url":"%s"}}\n' % url.encode())
        return c

    @staticmethod
    def publish_lines(topic, n, qos):
        head = b'{"message":"publish", "protocol":"mqtt", "params":{"topic":"%s", "text":"' % topic.encode()
        tail = b'", "qos":%d}}\n' % qos
        return b"".join(head + payload(i) + tail for i in range(n))

    @staticmethod
    def payload_lines(n):
        return b"".join(payload(i) + b"\n" for i in range(n))

    def load_timeout(self, n):
        return 30 + n / 2000.0

    # --- P1, P2, P4: publishing --------------------------------------------------------------------

    def run_publish_ours(self, n, qos, ws):
        topic = self.topic()
        data = self.publish_lines(topic, n, qos)
        sub = self.counter(topic, n)
        t0 = time.monotonic()
        brz = self.ours(self.url(ws))
        try:
            brz.watch.wait(b'"event": "connect"', 1, 10)
            brz.feed(data)
            t1 = sub.watch.wait(b"\n", n + 1, self.load_timeout(n))
            if qos > 0:
                t1 = max(t1, brz.watch.wait(b'"event": "puback"', n, self.load_timeout(n)))
            # Input ends only once everything is out: end of input ends the program at once.
            rss = brz.finish()
            return t1 - t0, rss
        finally:
            brz.kill()
            sub.kill()

    def run_publish_mosquitto(self, n, qos):
        topic = self.topic()
        data = self.payload_lines(n)
        sub = self.counter(topic, n)
        t0 = time.monotonic()
        pub = Child(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.port), "-t", topic, "-q",
                     str(qos), "-l"], patterns=[])
        try:
            pub.feed(data)
            t1 = sub.watch.wait(b"\n", n + 1, self.load_timeout(n))
            rss = pub.finish()
            return t1 - t0, rss
        finally:
            pub.kill()
            sub.kill()

    def raw_client(self, mode, topics, timeout, *extra, patterns=(), stdin=True):
        argv = [self.raw, mode, "--port", str(self.broker.port), "--timeout", str(int(timeout) + 1)]
        for t in topics:
            argv += ["--topic", t]
        return Child(argv + [str(x) for x in extra], patterns=patterns, stdin=stdin, keep_stderr=True)

    def run_publish_raw(self, n, qos):
        """The floor: timed as ours is (all arrived; at QoS 1 also all acknowledged)."""
        topic = self.topic()
        data = self.payload_lines(n)
        sub = self.counter(topic, n)
        t0 = time.monotonic()
        pub = self.raw_client("pub", [topic], self.load_timeout(n), "--qos", qos, patterns=[b"done "])
        try:
            # End of input is its last message, as for mosquitto_pub -l.
            pub.feed(data, close=True)
            t1 = sub.watch.wait(b"\n", n + 1, self.load_timeout(n))
            if qos > 0:
                t1 = max(t1, pub.watch.wait(b"done ", 1, self.load_timeout(n)))
            rss = pub.finish()
            pub.check()
            return t1 - t0, rss
        except BenchError:
            if pub.failed():  # it failed first: its own words say more
                pub.check()
            raise
        finally:
            pub.kill()
            sub.kill()

    def run_publish_paho_ws(self, n):
        topic = self.topic()
        data = self.payload_lines(n)
        sub = self.counter(topic, n)
        t0 = time.monotonic()
        pub = Child([PYTHON, os.path.join(HERE, "paho_pub.py"), "--port", str(self.broker.ws_port),
                     "--transport", "websockets", "--topic", topic], patterns=[b"ready\n"])
        try:
            pub.watch.wait(b"ready\n", 1, 10)
            pub.feed(data)
            t1 = sub.watch.wait(b"\n", n + 1, self.load_timeout(n))
            rss = pub.finish()
            return t1 - t0, rss
        finally:
            pub.kill()
            sub.kill()

    # --- P3: receiving -----------------------------------------------------------------------------

    def start_publisher(self, topic, n):
        """A publisher faster than the broker (packets encoded ahead): the receivers set the pace."""
        pub = Child([PYTHON, os.path.join(HERE, "fast_pub.py"), "--port", str(self.broker.port), "--topic", topic,
                     "--count", str(n)], patterns=[b"ready\n"])
        try:
            pub.watch.wait(b"ready\n", 1, 30)
        except BenchError:
            pub.kill()
            raise
        return pub

    def run_receive_ours(self, n):
        topic = self.topic()
        brz = self.ours(self.url())
        pub = None
        try:
            brz.watch.wait(b'"event": "connect"', 1, 10)
            brz.feed(b'{"message":"subscribe", "protocol":"mqtt", "params":{"topic":"%s"}}\n' % topic.encode())
            brz.watch.wait(b'"event": "subscribe"', 1, 10)
            pub = self.start_publisher(topic, n)
            t0 = time.monotonic()
            pub.feed(b"go\n")
            t1 = brz.watch.wait(b'"event": "publish"', n, self.load_timeout(n))
            pub.finish()
            rss = brz.finish()
            return t1 - t0, rss
        finally:
            if pub:
                pub.kill()
            brz.kill()

    def time_receive(self, sub, topic, n, check=False):
        """Times n messages from the publisher's go until sub has printed its probe line and n more;
        with check, a sub that failed is reported in its own words."""
        pub = None
        try:
            sub.watch.wait(b"\n", 1, 10)
            pub = self.start_publisher(topic, n)
            t0 = time.monotonic()
            pub.feed(b"go\n")
            t1 = sub.watch.wait(b"\n", n + 1, self.load_timeout(n))
            pub.finish()
            rss = sub.finish(close_input=False)
            if check:
                sub.check()
            return t1 - t0, rss
        except BenchError:
            if check and sub.failed():
                sub.check()
            raise
        finally:
            if pub:
                pub.kill()
            sub.kill()

    def run_receive_mosquitto(self, n):
        topic = self.topic()
        # The retained probe (counted by -C) shows when the subscription is active.
        sub = Child(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.broker.port), "-t", topic, "-t",
                     self.probe_topic, "-v", "-C", str(n + 1)], patterns=[b"\n"], stdin=False)
        return self.time_receive(sub, topic, n)

    def run_receive_raw(self, n):
        """The floor: subscribes to the topic and the retained probe, prints "topic payload" lines
        (the length class of mosquitto_sub -v) and exits after n + 1 messages."""
        topic = self.topic()
        sub = self.raw_client("sub", [topic, self.probe_topic], self.load_timeout(n) + 30, "--count", n + 1,
                              patterns=[b"\n"], stdin=False)
        return self.time_receive(sub, topic, n, check=True)

    # --- P5: round-trip latency --------------------------------------------------------------------

    @staticmethod
    def round_trips(proc, lines, match, timeout):
        """Writes one line at a time and waits for the next output line containing match."""
        out = proc.stdout
        fd_in = proc.stdin.fileno()
        rtts = []
        deadline = time.monotonic() + timeout
        buf = b""
        for line in lines:
            t0 = time.perf_counter()
            os.write(fd_in, line)
            while True:
                cut = buf.find(b"\n")
                if cut >= 0:
                    got, buf = buf[:cut], buf[cut + 1:]
                    if match in got:
                        break
                    continue
                if time.monotonic() > deadline:
                    raise BenchError("round trip timed out")
                chunk = os.read(out.fileno(), 65536)
                if not chunk:
                    raise BenchError("output ended during round trips")
                buf += chunk
            rtts.append(time.perf_counter() - t0)
        return rtts

    def pipe_floor(self, m):
        cat = Child(["cat"], patterns=None)
        try:
            lines = [b"%08d\n" % i for i in range(m)]
            return self.round_trips(cat.proc, lines, b"", 60)
        finally:
            cat.finish(5)
            cat.kill()

    def run_latency_ours(self, m):
        topic = self.topic()
        brz = Child([self.brz], patterns=None)
        try:
            fd = brz.proc.stdin.fileno()
            os.write(fd, b'{"message":"open", "params":{"url":"%s"}}\n' % self.url().encode())
            self.round_trips(brz.proc, [b""], b'"event": "connect"', 10)
            os.write(fd, b'{"message":"subscribe", "protocol":"mqtt", "params":{"topic":"%s"}}\n' % topic.encode())
            self.round_trips(brz.proc, [b""], b'"event": "subscribe"', 10)
            head = b'{"message":"publish", "protocol":"mqtt", "params":{"topic":"%s", "text":"' % topic.encode()
            lines = [head + payload(i) + b'", "qos":0}}\n' for i in range(m)]
            t0 = time.monotonic()
            rtts = self.round_trips(brz.proc, lines, b'"event": "publish"', 30 + m / 100.0)
            wall = time.monotonic() - t0
            rss = brz.finish()
            return rtts, wall, rss
        finally:
            brz.kill()

    def run_latency_raw(self, m):
        """The floor of what a script sees: the same lines through pipes, a raw socket in between."""
        topic = self.topic()
        raw = self.raw_client("rtt", [topic], 40 + m / 100.0, patterns=None)
        try:
            self.round_trips(raw.proc, [b""], b"ready", 10)
            lines = [payload(i) + b"\n" for i in range(m)]
            t0 = time.monotonic()
            rtts = self.round_trips(raw.proc, lines, b"", 30 + m / 100.0)
            wall = time.monotonic() - t0
            rss = raw.finish()
            raw.check()
            return rtts, wall, rss
        except BenchError:
            if raw.failed():
                raw.check()
            raise
        finally:
            raw.kill()

    def run_latency_raw_inprocess(self, m):
        """The network's share alone: the same round trips timed inside the raw client, no pipes."""
        raw = self.raw_client("rtt", [self.topic()], 40 + m / 100.0, "--count", m, patterns=None, stdin=False)
        try:
            out, _ = raw.proc.communicate(timeout=30 + m / 100.0)
        except subprocess.TimeoutExpired:
            raw.kill()
            raise BenchError("raw in-process round trips timed out")
        raw.proc.wait()
        Child.LIVE.discard(raw)
        raw.check()
        fields = out.decode().split()
        if len(fields) != m + 1:
            raise BenchError("raw in-process round trips printed %r" % out[:200])
        return [float(x) for x in fields[1:]], float(fields[0]), None

    def run_latency_paho(self, m):
        topic = self.topic()
        c = Child([PYTHON, os.path.join(HERE, "paho_latency.py"), "--port", str(self.broker.port), "--topic", topic,
                   "--count", str(m)], patterns=None, stdin=False)
        try:
            out, _ = c.proc.communicate(timeout=30 + m / 100.0)
        except subprocess.TimeoutExpired:
            c.kill()
            raise BenchError("paho latency script timed out")
        fields = out.decode().split()
        if len(fields) != m + 1:
            raise BenchError("paho latency script printed %r" % out[:200])
        wall = float(fields[0])
        Child.LIVE.discard(c)
        return [float(x) for x in fields[1:]], wall, None

    # --- P6: idle -----------------------------------------------------------------------------------

    @staticmethod
    def cpu_seconds(pid):
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        tick = os.sysconf("SC_CLK_TCK")
        return (int(fields[11]) + int(fields[12])) / tick  # utime + stime

    @staticmethod
    def thread_cpu(pid):
        """{thread id: nanoseconds on a CPU}, from schedstat: clock ticks (10 ms) are too coarse for
        an idle program's few milliseconds a minute."""
        times = {}
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                    times[tid] = int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                pass
        return times

    @classmethod
    def idle_cpu(cls, pid, before, seconds):
        """CPU seconds per minute since before (a thread_cpu result). A thread that ended in between
        took its time with it, so then the process's clock ticks count instead."""
        after = cls.thread_cpu(pid)
        if set(after) >= set(before["threads"]) and after:
            spent = (sum(after.values()) - sum(before["threads"].values())) / 1e9
            return spent * 60.0 / seconds, False
        return (cls.cpu_seconds(pid) - before["ticks"]) * 60.0 / seconds, True

    @classmethod
    def idle_start(cls, pid):
        return {"threads": cls.thread_cpu(pid), "ticks": cls.cpu_seconds(pid)}

    @staticmethod
    def thread_count(pid):
        return len(os.listdir("/proc/%d/task" % pid))

    @staticmethod
    def rss_kib(pid):
        values = {}
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(("VmRSS:", "VmHWM:")):
                    k, v = line.split(":")
                    values[k] = int(v.split()[0])
        return values.get("VmRSS", 0), values.get("VmHWM", 0)

    def run_idle(self, pairs, seconds):
        """All pairs idle at the same time: idle programs do not disturb each other."""
        ours, peers = [], []
        try:
            for _ in range(pairs):
                topic = self.topic()
                brz = self.ours(self.url())
                ours.append(brz)
                peers.append(Child(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.broker.port), "-t", topic,
                                    "-t", self.probe_topic], patterns=[b"\n"], stdin=False))
                brz.watch.wait(b'"event": "connect"', 1, 10)
                brz.feed(b'{"message":"subscribe", "protocol":"mqtt", "params":{"topic":"%s"}}\n' % topic.encode())
                brz.watch.wait(b'"event": "subscribe"', 1, 10)
                peers[-1].watch.wait(b"\n", 1, 10)
            time.sleep(1.0)  # let start-up work settle
            threads = [self.thread_count(c.proc.pid) for c in ours]
            start = [(self.idle_start(c.proc.pid), self.idle_start(p.proc.pid)) for c, p in zip(ours, peers)]
            t0 = time.monotonic()
            time.sleep(seconds)
            seconds = time.monotonic() - t0
            results = []
            for (c, p), (c0, p0), n in zip(zip(ours, peers), start, threads):
                for x in (c, p):
                    if x.proc.poll() is not None:
                        raise BenchError("%s ended while idle" % os.path.basename(x.argv[0]))
                cpu_c, coarse_c = self.idle_cpu(c.proc.pid, c0, seconds)
                cpu_p, coarse_p = self.idle_cpu(p.proc.pid, p0, seconds)
                # The most threads seen: connected and subscribed, and at the end of the window.
                n = max(n, self.thread_count(c.proc.pid))
                results.append((self.rss_kib(c.proc.pid), cpu_c, self.rss_kib(p.proc.pid), cpu_p,
                                coarse_c or coarse_p, n))
            return results
        finally:
            for c in ours + peers:
                c.kill()


def median(xs):
    return statistics.median(xs) if xs else float("nan")


# How far a figure may exceed the baseline's and still count as no worse: idle CPU by 2 ms a minute
# (schedstat counts nanoseconds; an idle program that sleeps spends none); the idle peak RSS by 5% (one
# binary moved 5.8-6.0 MiB over six run sets); the median run's peak RSS under load by 10% (it grows with
# what the broker leaves queued, which follows the machine's load).
CPU_SLACK_S_PER_MIN = 0.002
RSS_SLACK = {"P6": 1.05}
RSS_SLACK_UNDER_LOAD = 1.10


def baseline_verdicts(summary, baseline):
    """The event-loop engine's verdicts against a recorded run: idle CPU and ours' peak RSS per scenario."""
    if baseline is None:
        return ["idle CPU and peak RSS no worse than the baseline: no --baseline given, not judged"]
    then = baseline.get("figures", {})
    out = []
    now_cpu = summary.get("P6", {}).get("ours_cpu_s_per_min")
    old_cpu = then.get("P6", {}).get("ours_cpu_s_per_min")
    if now_cpu is None or old_cpu is None:
        out.append("P6 idle CPU no worse than the baseline: no P6 in %s, not judged" %
                   ("this run" if now_cpu is None else "the baseline"))
    else:
        out.append("P6 idle CPU <= the baseline's + %.3f s/min: %.4f s/min against %.4f, %s" % (
            CPU_SLACK_S_PER_MIN, now_cpu, old_cpu, "met" if now_cpu <= old_cpu + CPU_SLACK_S_PER_MIN else "NOT met"))
    parts, worse = [], False
    for key in sorted(set(summary) & set(then)):
        a, b = summary[key].get("ours_peak_rss_mib"), then[key].get("ours_peak_rss_mib")
        if a is None or b is None:
            continue
        slack = RSS_SLACK.get(key, RSS_SLACK_UNDER_LOAD)
        parts.append("%s %.1f against %.1f (x %.2f)" % (key, a, b, slack))
        worse = worse or a > b * slack
    if parts:
        out.append("peak RSS of ours (median run) no worse than the baseline's, per scenario (MiB): %s; %s" % (
            ", ".join(parts), "NOT met" if worse else "met"))
    else:
        out.append("peak RSS no worse than the baseline: no scenario in both, not judged")
    return out


def rounded(value):
    """Figures for the baseline file: four significant digits are more than a run repeats."""
    if isinstance(value, float):
        return float("%.4g" % value) if value == value else None
    if isinstance(value, dict):
        return {k: rounded(v) for k, v in value.items()}
    return value


def percentile(xs, q):
    return sorted(xs)[int(q * (len(xs) - 1))]


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def ratio_list(xs):
    return " ".join("%.2f" % x for x in xs) if xs else "none"


def build_facts(binary):
    """Build type, extra flags and the commit of the tree the binary was built from (from the
    build folder's CMake cache)."""
    cache = {}
    try:
        with open(os.path.join(os.path.dirname(os.path.abspath(binary)), "CMakeCache.txt")) as f:
            for line in f:
                if "=" in line and ":" in line.split("=", 1)[0]:
                    key, value = line.rstrip("\n").split("=", 1)
                    cache[key.split(":")[0]] = value
    except OSError:
        return "build folder unknown (no CMakeCache.txt beside %s)" % binary
    facts = "%s build" % (cache.get("CMAKE_BUILD_TYPE") or "no build type")
    if cache.get("CMAKE_CXX_FLAGS"):
        facts += " with CMAKE_CXX_FLAGS %r" % cache["CMAKE_CXX_FLAGS"]
    source = cache.get("CMAKE_HOME_DIRECTORY")
    if source:
        def git(*argv):
            r = subprocess.run(["git", "-C", source] + list(argv), capture_output=True, text=True, timeout=10)
            return r.stdout.strip() if r.returncode == 0 else None
        commit = git("rev-parse", "--short", "HEAD")
        if commit:
            facts += " of commit %s" % commit
            # bench/ is not part of the program: its changes do not count here.
            program = [".", ":(exclude)bench"]
            if git("status", "--porcelain", "--untracked-files=no", "--", *program):
                facts += " plus uncommitted changes"
    # The build tool knows whether the binary is older than any of its inputs.
    if cache.get("CMAKE_GENERATOR") == "Ninja":
        r = subprocess.run(["ninja", "-n", "-C", os.path.dirname(os.path.abspath(binary)), os.path.basename(binary)],
                           capture_output=True, text=True, timeout=60)
        if r.returncode == 0 and "no work to do" not in r.stdout:
            facts += " (the binary is older than its sources: rebuild)"
    return facts


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--brzmqtt", default=os.environ.get("BRZMQTT", os.path.join(HERE, "..", "build", "brzmqtt")))
    ap.add_argument("--raw", default=None, help="the floor client (default: raw_mqtt_client beside brzmqtt)")
    ap.add_argument("--repeat", type=int, default=5, help="runs per client and scenario (default 5)")
    ap.add_argument("--smoke", action="store_true", help="small counts, one run each; asserts nothing about time")
    ap.add_argument("--quick", action="store_true", help="shorter idle window for P6")
    ap.add_argument("--only", default="", help="comma-separated scenarios, e.g. P1,P3")
    ap.add_argument("--targets", choices=("base", "loop", "all"), default="all",
                    help="verdicts: the program's targets (base), the event-loop engine's (loop), or both")
    ap.add_argument("--baseline", default=None, help="JSON of an earlier run (--save-baseline) to compare with")
    ap.add_argument("--save-baseline", default=None, help="write this run's figures as JSON to this file")
    args = ap.parse_args()
    baseline = None
    if args.baseline:
        try:
            with open(args.baseline) as f:
                baseline = json.load(f)
        except (OSError, ValueError) as e:
            sys.exit("baseline %s: %s" % (args.baseline, e))
    if args.raw is None:
        args.raw = os.path.join(os.path.dirname(args.brzmqtt), "raw_mqtt_client")
    for path in (args.brzmqtt, args.raw):
        if not os.access(path, os.X_OK):
            sys.exit("%s not found (build it first)" % path)
    for tool in ("mosquitto", "mosquitto_pub", "mosquitto_sub"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit("%s is missing (Debian package mosquitto / mosquitto-clients)" % tool)
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin"

    if args.smoke:
        repeat, n1, n2, n3, n4, m5, idle = 1, 2000, 500, 2000, 1000, 50, 2.0
    else:
        repeat, n1, n2, n3, n4, m5 = args.repeat, 100000, 20000, 100000, 100000, 2000
        idle = 10.0 if args.quick else 60.0
    only = set(s.strip().upper() for s in args.only.split(",") if s.strip())

    def wanted(name):
        return not only or name in only

    # A terminated harness still runs its finally blocks, which stop the broker and the clients.
    def stop(signum, frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)

    started = time.monotonic()
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    load_start = loadavg()
    print("brzmqtt whole-program benchmarks, %s; load average %s; runs per client and scenario: %d" %
          (when, load_start, repeat), file=sys.stderr)

    rows = []  # (client, scenario, n, wall, rate, rss_kib, ratio, note)
    ratio_lines = []
    verdicts = []
    loop_verdicts = []
    failures = []
    summary = {}  # scenario key -> figures; what --save-baseline writes and --baseline compares
    bench = None
    base_targets = args.targets in ("base", "all")
    loop_targets = args.targets in ("loop", "all")

    def met(ok):
        return "met" if ok else "NOT met"

    # The event-loop engine's bounds on ours/floor (median of the per-run ratios).
    loop_floor = {"P2": 1.1, "P3": 1.2}

    def throughput(key, name, n, target, contestants):
        """contestants: (who, client, fn) with who "o" (ours), "p" (the peer) or "f" (the floor);
        fn returns (wall seconds, peak RSS KiB). The order rotates from run to run."""
        walls = {c[0]: [] for c in contestants}
        rss = {c[0]: [] for c in contestants}
        busy = {c[0]: [] for c in contestants}
        ratios = {"o/p": [], "f/p": [], "o/f": []}
        for r in range(repeat):
            k = r % len(contestants)
            got = {}
            for who, client, fn in contestants[k:] + contestants[:k]:
                try:
                    # The broker's share of one core during the run shows when it sets the pace.
                    c0, t0 = bench.cpu_seconds(bench.broker.proc.pid), time.monotonic()
                    got[who] = fn()
                    busy[who].append((bench.cpu_seconds(bench.broker.proc.pid) - c0) / (time.monotonic() - t0))
                except BenchError as e:
                    failures.append("%s %s run %d: %s" % (name, client, r + 1, e))
            for who, (wall, peak) in got.items():
                walls[who].append(wall)
                rss[who].append(peak)
            for pair in ratios:
                a, b = pair.split("/")
                if a in got and b in got:
                    ratios[pair].append(got[a][0] / got[b][0])
        names = {who: client for who, client, _ in contestants}
        has_floor = "f" in names
        for who, client, _ in contestants:
            w = median(walls[who]) if walls[who] else None
            note = "broker busy %.0f%%" % (100 * median(busy[who])) if busy[who] else ""
            if who == "o" and has_floor and ratios["o/f"]:
                note += "; ours/floor %.2f" % median(ratios["o/f"])
            if who == "f" and ratios["f/p"]:
                note = "floor/peer %.2f; %s" % (median(ratios["f/p"]), note)
            rows.append((client, name, n, w, n / w if w else None, max(rss[who]) if rss[who] else None,
                         median(ratios["o/p"]) if who == "o" and ratios["o/p"] else None, note))
        summary[key] = {
            "ours_wall_s": median(walls["o"]) if walls["o"] else None,
            "peer_wall_s": median(walls["p"]) if walls["p"] else None,
            "floor_wall_s": median(walls["f"]) if has_floor and walls["f"] else None,
            "ours_peer": median(ratios["o/p"]) if ratios["o/p"] else None,
            "floor_peer": median(ratios["f/p"]) if ratios["f/p"] else None,
            "ours_floor": median(ratios["o/f"]) if ratios["o/f"] else None,
            # The median run's peak: the largest one follows how far the broker fell behind in one run.
            "ours_peak_rss_mib": median(rss["o"]) / 1024.0 if rss["o"] else None,
        }
        if loop_targets and key in loop_floor:
            bound = loop_floor[key]
            if ratios["o/f"]:
                got = median(ratios["o/f"])
                loop_verdicts.append("%s ours <= %.2f x the plain-socket floor: %.2f, %s" % (
                    key, bound, got, met(got <= bound)))
            else:
                loop_verdicts.append("%s ours <= %.2f x the plain-socket floor: no complete pair, not judged" % (
                    key, bound))
        line = "%s, per run: ours/%s %s" % (name, names["p"], ratio_list(ratios["o/p"]))
        if has_floor:
            line += "; floor/%s %s; ours/floor %s" % (names["p"], ratio_list(ratios["f/p"]),
                                                       ratio_list(ratios["o/f"]))
        ratio_lines.append(line)
        print("  " + line, file=sys.stderr)
        if not ratios["o/p"]:
            verdicts.append("%s <= %.2f x %s: no complete pair, not judged" % (key, target, names["p"]))
            return
        got = median(ratios["o/p"])
        verdict = "%s <= %.2f x %s: %.2f, %s" % (key, target, names["p"], got,
                                                  "met" if got <= target else "NOT met")
        if has_floor and ratios["f/p"]:
            floor = median(ratios["f/p"])
            verdict += "; the floor is at %.2f of the peer" % floor
            if floor > target:
                verdict += " (the target lies beyond what the plain-socket floor reached in this run)"
        verdicts.append(verdict)

    def round_trip(name, m):
        """P5: the whole trip as a script sees it, per run against paho's; the floors beside it."""
        who_names = {"o": "brzmqtt", "p": "paho script", "f": "raw socket through pipes (floor)",
                     "i": "raw socket in-process", "c": "pipe floor (cat)"}
        fns = {"c": lambda: (bench.pipe_floor(m), None, None), "o": lambda: bench.run_latency_ours(m),
               "p": lambda: bench.run_latency_paho(m), "f": lambda: bench.run_latency_raw(m),
               "i": lambda: bench.run_latency_raw_inprocess(m)}
        res = {k: [] for k in fns}
        ratios = {"p50 o/p": [], "p99 o/p": [], "p50 f/p": [], "p99 f/p": [], "p50 o-c": [], "p50 o/floor": [],
                  "p50 o/f": [], "p50 f/floor": []}
        for r in range(repeat):
            turn = ["o", "p", "f"]
            k = r % 3
            got = {}
            for who in ["c"] + turn[k:] + turn[:k] + ["i"]:
                try:
                    got[who] = fns[who]()
                    res[who].append(got[who])
                except BenchError as e:
                    failures.append("%s %s run %d: %s" % (name, who_names[who], r + 1, e))
            stats = {w: (median(x[0]), percentile(x[0], 0.99)) for w, x in got.items()}
            if "o" in stats and "p" in stats:
                ratios["p50 o/p"].append(stats["o"][0] / stats["p"][0])
                ratios["p99 o/p"].append(stats["o"][1] / stats["p"][1])
            if "f" in stats and "p" in stats:
                ratios["p50 f/p"].append(stats["f"][0] / stats["p"][0])
                ratios["p99 f/p"].append(stats["f"][1] / stats["p"][1])
            if "o" in stats and "c" in stats:
                ratios["p50 o-c"].append(stats["o"][0] - stats["c"][0])
            # An estimate of that floor: the network's in-process trip plus a pipe echo. It leaves out the
            # wake-ups the two hops cost a driven program, which the plain client's own ratio to it shows.
            if "o" in stats and "c" in stats and "i" in stats:
                ratios["p50 o/floor"].append(stats["o"][0] / (stats["i"][0] + stats["c"][0]))
            if "f" in stats and "c" in stats and "i" in stats:
                ratios["p50 f/floor"].append(stats["f"][0] / (stats["i"][0] + stats["c"][0]))
            # The floor a piped program can reach: the same plain-socket client driven through the same
            # two pipe hops, scheduling of the three processes included. The loop bound is judged on it.
            if "o" in stats and "f" in stats:
                ratios["p50 o/f"].append(stats["o"][0] / stats["f"][0])
        figures = summary.setdefault("P5", {})
        for who in ("o", "p", "f", "i", "c"):
            runs = res[who]
            if not runs:
                continue
            p50 = median([median(x[0]) for x in runs])
            p99 = median([percentile(x[0], 0.99) for x in runs])
            label = {"o": "ours", "p": "paho", "f": "floor_pipes", "i": "floor_in_process", "c": "pipe"}[who]
            figures[label + "_p50_ms"] = p50 * 1e3
            figures[label + "_p99_ms"] = p99 * 1e3
            if who == "o":
                figures["ours_peak_rss_mib"] = median([x[2] for x in runs if x[2]]) / 1024.0 if runs else None
            wall = median([x[1] for x in runs]) if who not in ("c",) else None
            peak = max([x[2] for x in runs if x[2]], default=None)
            note = "p50 %.3f ms, p99 %.3f ms" % (p50 * 1e3, p99 * 1e3)
            ratio = None
            if who == "o" and ratios["p50 o/p"]:
                ratio = median(ratios["p50 o/p"])
                note += "; over paho: p50 %.2f, p99 %.2f; p50 minus pipe floor %.3f ms" % (
                    ratio, median(ratios["p99 o/p"]), median(ratios["p50 o-c"]) * 1e3)
            if who == "f" and ratios["p50 f/p"]:
                note += "; over paho: p50 %.2f, p99 %.2f" % (median(ratios["p50 f/p"]), median(ratios["p99 f/p"]))
            if who == "i":
                note += "; no pipes"
            if who == "o" and ratios["p50 o/floor"]:
                note += "; p50 over (in-process floor + pipe floor) %.2f" % median(ratios["p50 o/floor"])
            if who == "o" and ratios["p50 o/f"]:
                note += "; p50 over the floor through pipes %.2f" % median(ratios["p50 o/f"])
            rows.append((who_names[who], name, m, wall, m / wall if wall else None, peak, ratio, note))
        for k, label in (("p50 o/p", "ours_paho_p50"), ("p99 o/p", "ours_paho_p99"), ("p50 f/p", "floor_paho_p50"),
                         ("p50 o/floor", "ours_floor_p50"), ("p50 o/f", "ours_floor_pipes_p50"),
                         ("p50 f/floor", "floor_pipes_floor_p50")):
            figures[label] = median(ratios[k]) if ratios[k] else None
        if loop_targets:
            if ratios["p50 o/p"] and ratios["p50 o/f"]:
                a, b = median(ratios["p50 o/p"]), median(ratios["p50 o/f"])
                verdict = ("P5 p50 <= 1.00 x paho's: %.2f, %s; p50 <= 1.30 x the plain-socket client through the "
                           "same pipes: %.2f, %s" % (a, met(a <= 1.0), b, met(b <= 1.3)))
                if ratios["p50 o/floor"] and ratios["p50 f/floor"]:
                    verdict += ("; against (in-process floor + pipe floor), which leaves out the wake-ups of the "
                                "hops: ours %.2f, the plain-socket client through the pipes %.2f" % (
                                    median(ratios["p50 o/floor"]), median(ratios["p50 f/floor"])))
                loop_verdicts.append(verdict)
            else:
                loop_verdicts.append("P5 loop bounds: no complete run, not judged")
        line = "%s, per run: p50 ours/paho %s; p99 ours/paho %s; p50 floor/paho %s; p99 floor/paho %s; " \
               "p50 ours/(in-process floor + pipe floor) %s; p50 ours/floor through pipes %s; " \
               "p50 floor through pipes/(in-process floor + pipe floor) %s" % (
                   name, ratio_list(ratios["p50 o/p"]), ratio_list(ratios["p99 o/p"]), ratio_list(ratios["p50 f/p"]),
                   ratio_list(ratios["p99 f/p"]), ratio_list(ratios["p50 o/floor"]), ratio_list(ratios["p50 o/f"]),
                   ratio_list(ratios["p50 f/floor"]))
        ratio_lines.append(line)
        print("  " + line, file=sys.stderr)
        if not ratios["p50 o/p"]:
            verdicts.append("P5: no complete pair, not judged")
            return
        p50, p99 = median(ratios["p50 o/p"]), median(ratios["p99 o/p"])
        verdict = "P5 p50 <= 0.50 x paho's: %.2f, %s; p99 <= 1.00 x paho's: %.2f, %s" % (
            p50, "met" if p50 <= 0.5 else "NOT met", p99, "met" if p99 <= 1.0 else "NOT met")
        if ratios["p50 f/p"]:
            verdict += "; the floor through pipes is at p50 %.2f, p99 %.2f of paho's" % (
                median(ratios["p50 f/p"]), median(ratios["p99 f/p"]))
        verdicts.append(verdict)

    def idle_scenario(name, seconds):
        res = bench.run_idle(repeat, seconds)
        diffs = [x[1] - x[3] for x in res]
        threads = max(x[5] for x in res)
        coarse = any(x[4] for x in res)
        for client, rssi, cpui in (("brzmqtt", 0, 1), ("mosquitto_sub", 2, 3)):
            hwm = max(x[rssi][1] for x in res)
            rss_now = median([x[rssi][0] for x in res])
            cpu = median([x[cpui] for x in res])
            note = "CPU %.4f s/min, RSS now %.1f MiB" % (cpu, rss_now / 1024.0)
            if client == "brzmqtt":
                note += "; CPU ours minus peer %+.4f s/min; threads %d" % (median(diffs), threads)
            rows.append((client, name, 0, None, None, hwm, None, note))
        line = "%s, per pair: CPU s/min ours %s; mosquitto_sub %s; peak RSS MiB ours %s; threads ours %s" % (
            name, " ".join("%.4f" % x[1] for x in res), " ".join("%.4f" % x[3] for x in res),
            " ".join("%.1f" % (x[0][1] / 1024.0) for x in res), " ".join("%d" % x[5] for x in res))
        if coarse:
            line += " (a thread ended during the window: clock ticks of 10 ms counted instead)"
        ratio_lines.append(line)
        print("  " + line, file=sys.stderr)
        diff = median(diffs)
        hwm = max(x[0][1] for x in res) / 1024.0
        summary["P6"] = {"ours_cpu_s_per_min": median([x[1] for x in res]),
                         "peer_cpu_s_per_min": median([x[3] for x in res]), "ours_minus_peer_s_per_min": diff,
                         "ours_peak_rss_mib": hwm, "threads": threads, "idle_window_s": seconds}
        if loop_targets:
            loop_verdicts.append("P6 threads of an idle connected program <= 3: %d, %s" % (threads, met(threads <= 3)))
        verdicts.append("P6 CPU <= mosquitto_sub's + 0.01 s/min: %+.4f s/min, %s; "
                        "peak RSS <= 8 MiB: %.1f MiB, %s" % (
            diff, "met" if diff <= 0.01 else "NOT met", hwm, "met" if hwm <= 8.0 else "NOT met"))

    try:
        bench = Bench(args)
        if wanted("P1"):
            throughput("P1", "P1 publish QoS 0", n1, 0.8, [
                ("o", "brzmqtt", lambda: bench.run_publish_ours(n1, 0, False)),
                ("p", "mosquitto_pub", lambda: bench.run_publish_mosquitto(n1, 0)),
                ("f", "raw socket (floor)", lambda: bench.run_publish_raw(n1, 0))])
        if wanted("P2"):
            throughput("P2", "P2 publish QoS 1", n2, 0.6, [
                ("o", "brzmqtt", lambda: bench.run_publish_ours(n2, 1, False)),
                ("p", "mosquitto_pub", lambda: bench.run_publish_mosquitto(n2, 1)),
                ("f", "raw socket (floor)", lambda: bench.run_publish_raw(n2, 1))])
        if wanted("P3"):
            throughput("P3", "P3 receive QoS 0", n3, 0.75, [
                ("o", "brzmqtt", lambda: bench.run_receive_ours(n3)),
                ("p", "mosquitto_sub", lambda: bench.run_receive_mosquitto(n3)),
                ("f", "raw socket (floor)", lambda: bench.run_receive_raw(n3))])
        if wanted("P4"):
            throughput("P4", "P4 publish ws://", n4, 0.3, [
                ("o", "brzmqtt", lambda: bench.run_publish_ours(n4, 0, True)),
                ("p", "paho (ws)", lambda: bench.run_publish_paho_ws(n4))])
        if wanted("P5"):
            round_trip("P5 round trip", m5)
        if wanted("P6"):
            name = "P6 idle %gs" % idle
            try:
                idle_scenario(name, idle)
            except BenchError as e:
                failures.append("%s: %s" % (name, e))
    finally:
        for c in list(Child.LIVE):
            c.kill()
        if bench:
            bench.broker.stop()

    if loop_targets:
        loop_verdicts.extend(baseline_verdicts(summary, baseline))
    took = time.monotonic() - started
    options = "".join(" " + o for o, on in (("--smoke", args.smoke), ("--quick", args.quick),
                                            ("--repeat %d" % args.repeat, args.repeat != 5 and not args.smoke),
                                            ("--only " + args.only, bool(only)),
                                            ("--targets " + args.targets, args.targets != "all"),
                                            ("--baseline " + str(args.baseline), bool(args.baseline))) if on)
    facts = build_facts(args.brzmqtt)
    load_end = loadavg()
    out = []
    out.append("Measured %s with `bench/run.sh%s` (%d run%s per client and scenario, in rotating order; "
               "P6 idle window %g s), %s. Machine: nproc %d, kernel %s; load average (1, 5, 15 min) %s at "
               "the start, %s at the end. The run took %.1f min." % (
                   when, options, repeat, "" if repeat == 1 else "s", idle, facts,
                   len(os.sched_getaffinity(0)), platform.release(), load_start, load_end, took / 60.0))
    if args.smoke:
        out.append("")
        out.append("Smoke run: small counts, one run each. The figures below are no measurement.")
    out.append("")
    out.append("| client | scenario | N | median wall s | msg/s | peak RSS MiB | ours/peer | notes |")
    out.append("|---|---|---:|---:|---:|---:|---:|---|")
    for client, name, n, wall, rate, rss, ratio, note in rows:
        out.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
            client, name, n if n else "", "%.3f" % wall if wall else "", "%.0f" % rate if rate else "",
            "%.1f" % (rss / 1024.0) if rss else "", "%.2f" % ratio if ratio is not None else "", note))
    out.append("")
    out.append("Ratios of each run (wall time; P5 per-run p50 and p99):")
    out.append("")
    out.extend("- " + line for line in ratio_lines)
    if base_targets:
        out.append("")
        out.append("Targets:")
        out.append("")
        out.extend("- " + v for v in verdicts)
    if loop_targets:
        out.append("")
        out.append("Targets of the event-loop engine:")
        if baseline is not None:
            out.append("")
            out.append("Baseline %s: measured %s, %s." % (args.baseline, baseline.get("when", "?"),
                                                          baseline.get("build", "?")))
        out.append("")
        out.extend("- " + v for v in loop_verdicts)
    print("\n".join(out))
    if args.save_baseline:
        record = {"when": when, "build": facts, "options": options.strip(), "runs": repeat,
                  "load_average_start": load_start, "load_average_end": load_end,
                  "nproc": len(os.sched_getaffinity(0)), "figures": rounded(summary)}
        with open(args.save_baseline, "w") as f:
            json.dump(record, f, indent=2, sort_keys=True)
            f.write("\n")
        print("baseline written to %s" % args.save_baseline, file=sys.stderr)
    if failures:
        print()
        print("Failures:")
        for f in failures:
            print("- " + f)
        sys.exit(1)


if __name__ == "__main__":
    main()

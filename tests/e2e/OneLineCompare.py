#!/usr/bin/env python3
"""Runs the same invocation through mosquitto_pub/sub/rr and through brzmqtt pub/sub/rr against one
mosquitto broker on free loopback ports, and compares standard output byte for byte and the exit
status. Usage: OneLineCompare.py BRZMQTT"""

import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

BRZ = sys.argv[1]
PEER = {"pub": "mosquitto_pub", "sub": "mosquitto_sub", "rr": "mosquitto_rr"}
TIME_PATTERNS = [
    rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6}Z)?[+-]\d{4}",  # %I and the "tst" of %j / %J
    rb"\d{10}\.\d{9}",                                          # %U
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """mosquitto with an anonymous listener and one that wants user u, password p. Its log on
    standard output tells when a client's SUBACK went out."""

    def __init__(self, tmp):
        self.port, self.auth_port = free_port(), free_port()
        pw = os.path.join(tmp, "pw")
        subprocess.run(["mosquitto_passwd", "-b", "-c", pw, "u", "p"], check=True, capture_output=True)
        # Started as root, the broker reads its files as the user it drops to.
        os.chmod(tmp, 0o755)
        os.chmod(pw, 0o644)
        conf = os.path.join(tmp, "broker.conf")
        with open(conf, "w") as f:
            f.write(f"per_listener_settings true\nlog_dest stdout\nlog_type all\n"
                    f"listener {self.port} 127.0.0.1\nallow_anonymous true\n"
                    f"listener {self.auth_port} 127.0.0.1\nallow_anonymous false\npassword_file {pw}\n")
        # Line-buffered: the log tells when a SUBACK went out.
        self.proc = subprocess.Popen(["stdbuf", "-oL", "mosquitto", "-c", conf], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_for(b"mosquitto version", 10)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                break
            except OSError:
                time.sleep(0.02)

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.lines)

    def wait_for(self, text, timeout=10, since=0):
        deadline = time.time() + timeout
        with self.cond:
            while True:
                if any(text in l for l in self.lines[since:]):
                    return True
                left = deadline - time.time()
                if left <= 0:
                    return False
                self.cond.wait(left)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def expand(args, ctx):
    return [a.format(**ctx) for a in args]


def run_case(case, tool, broker, tmp):
    ctx = {"port": broker.port, "auth": broker.auth_port, "tmp": tmp, "T": case["topic"]}
    # Retained messages the case starts from.
    for pub in case.get("retained", []):
        subprocess.run(["mosquitto_pub", "-p", str(broker.port), "-r"] + expand(pub, ctx), check=True)
    observer = None
    if "observe" in case:
        since = broker.mark()
        observer = subprocess.Popen(["mosquitto_sub", "-p", str(broker.port), "-i", "observer"] +
                                    expand(case["observe"], ctx), stdout=subprocess.PIPE)
        assert broker.wait_for(b"Sending SUBACK to observer", 10, since), "observer did not subscribe"
    responder = None
    if "respond" in case:
        since = broker.mark()
        script = ('r=$(mosquitto_sub -p {port} -i responder -V 5 -C 1 -t {T}/req -F %p) && '
                  'mosquitto_pub -p {port} -t {T}/resp -m "re:$r"').format(**ctx)
        responder = subprocess.Popen(["sh", "-c", script])
        assert broker.wait_for(b"Sending SUBACK to responder", 10, since), "responder did not subscribe"
    argv = ([BRZ, case["tool"]] if tool == "brz" else [PEER[case["tool"]]]) + expand(case["args"], ctx)
    if case.get("feed") or case.get("kill"):
        argv += ["-i", "subject"]
    since = broker.mark()
    stdin = subprocess.PIPE
    env = dict(os.environ)
    if "config" in case:
        # The default options file: mosquitto's $XDG_CONFIG_HOME/mosquitto_sub, our .../brzmqtt/sub.
        xdg = os.path.join(tmp, "xdg-" + tool)
        os.makedirs(os.path.join(xdg, "brzmqtt"), exist_ok=True)
        name = os.path.join(xdg, "brzmqtt", case["tool"]) if tool == "brz" else os.path.join(xdg, PEER[case["tool"]])
        with open(name, "w") as f:
            f.write(case["config"].format(**ctx))
        env["XDG_CONFIG_HOME"] = xdg
    else:
        env["XDG_CONFIG_HOME"] = os.path.join(tmp, "no-config")
    proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    if case.get("feed") or case.get("kill"):
        assert broker.wait_for(b"Sending SUBACK to subject", 10, since), "subject did not subscribe"
        for pub in case.get("feed", []):
            subprocess.run(["mosquitto_pub", "-p", str(broker.port)] + expand(pub, ctx), check=True)
        if case.get("kill"):
            proc.kill()
    try:
        out, err = proc.communicate(case.get("stdin", b""), timeout=20)
        status = proc.returncode
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        status = "hung"
    observed = b""
    if observer:
        observed, _ = observer.communicate(timeout=20)
    if responder:
        responder.wait(timeout=20)
    after = b""
    if "after" in case:
        after = subprocess.run(["mosquitto_sub", "-p", str(broker.port)] + expand(case["after"], ctx),
                               capture_output=True, timeout=20).stdout
    # Clear what the case left retained.
    kept = [expand(pub, ctx)[expand(pub, ctx).index("-t") + 1] for pub in case.get("retained", [])]
    for topic in kept + expand(case.get("clean", []), ctx):
        subprocess.run(["mosquitto_pub", "-p", str(broker.port), "-r", "-n", "-t", topic], check=True)
    if "status" in case:
        # Where the peer's status is a fault of its own, each side is held to its known status.
        status = "as expected" if status == case["status"][tool] else status
    if case.get("status_only"):
        out = b""
    result = (out, status, observed, after)
    if case.get("times"):
        result = tuple(normalise(r) if isinstance(r, bytes) else r for r in result)
    return result, err


def normalise(data):
    for pattern in TIME_PATTERNS:
        data = re.sub(pattern, b"<time>", data)
    return data


V5PUB = ["-V", "5", "-D", "publish", "content-type", "text/x", "-D", "publish", "user-property", "k", "v",
         "-D", "publish", "user-property", "k2", "v2", "-D", "publish", "response-topic", "rt",
         "-D", "publish", "correlation-data", "cd", "-D", "publish", "payload-format-indicator", "1"]


def cases():
    c = []

    def add(name, tool, args, **kw):
        kw.setdefault("topic", "c%d" % len(c))
        c.append(dict(name=name, tool=tool, args=args, **kw))

    hello = [["-t", "{T}/a", "-m", "hello"]]
    two = [["-t", "{T}/a", "-m", "one"], ["-t", "{T}/b", "-m", "two"]]
    # sub: output shapes
    add("sub payload", "sub", ["-p", "{port}", "-t", "{T}/a", "-C", "1"], retained=hello)
    add("sub -v", "sub", ["-p", "{port}", "-t", "{T}/a", "-C", "1", "-v"], retained=hello)
    add("sub two -t", "sub", ["-p", "{port}", "-t", "{T}/a", "-t", "{T}/b", "-C", "2", "-v"], retained=two)
    add("sub -N", "sub", ["-p", "{port}", "-t", "{T}/#", "-C", "2", "-N"], retained=two)
    add("sub -W time-out", "sub", ["-p", "{port}", "-t", "{T}/none", "-W", "1"])
    add("sub -C before -W", "sub", ["-p", "{port}", "-t", "{T}/a", "-C", "1", "-W", "3"], retained=hello)
    add("sub -R skips retained", "sub", ["-p", "{port}", "-t", "{T}/#", "-C", "1", "-v", "-R"], retained=hello,
        feed=[["-t", "{T}/live", "-m", "fresh"]])
    add("sub --retained-only", "sub", ["-p", "{port}", "-t", "{T}/#", "-v", "--retained-only"], retained=two,
        feed=[["-t", "{T}/live", "-m", "fresh"]])
    add("sub --remove-retained", "sub", ["-p", "{port}", "-t", "{T}/#", "-v", "--remove-retained",
                                         "--retained-only", "-W", "5"],
        retained=two, feed=[["-t", "{T}/live", "-m", "fresh"]], after=["-t", "{T}/#", "-v", "-W", "1"],
        # mosquitto_sub 2.0 then waits for an acknowledgement it already had, until -W: we end at once.
        status={"peer": 27, "brz": 0})
    add("sub -T filters out", "sub", ["-p", "{port}", "-t", "{T}/#", "-T", "{T}/a", "-C", "1", "-v"], retained=two)
    add("sub -v empty payload", "sub", ["-p", "{port}", "-t", "{T}/#", "-C", "1", "-v"],
        feed=[["-t", "{T}/e", "-n"]])
    add("sub empty payload", "sub", ["-p", "{port}", "-t", "{T}/#", "-C", "1"], feed=[["-t", "{T}/e", "-n"]])
    add("sub -q 1", "sub", ["-p", "{port}", "-t", "{T}/#", "-C", "1", "-q", "1", "-F", "%q %m %p"],
        feed=[["-t", "{T}/q", "-q", "1", "-m", "one"]])
    add("sub -q 2", "sub", ["-p", "{port}", "-t", "{T}/#", "-C", "1", "-q", "2", "-F", "%q %m %p"],
        feed=[["-t", "{T}/q", "-q", "2", "-m", "two"]])
    add("sub -q 0 downgrades", "sub", ["-p", "{port}", "-t", "{T}/#", "-C", "1", "-q", "0", "-F", "%q %p"],
        feed=[["-t", "{T}/q", "-q", "2", "-m", "zero"]])
    add("sub -E", "sub", ["-p", "{port}", "-t", "{T}/a", "-E"], retained=hello)
    add("sub -U -E", "sub", ["-p", "{port}", "-t", "{T}/a", "-U", "{T}/a", "-E"])
    add("sub -L", "sub", ["-L", "mqtt://127.0.0.1:{port}/{T}/a", "-C", "1", "-v"], retained=hello)
    add("sub binary payload raw", "sub", ["-p", "{port}", "-t", "{T}/bin", "-C", "1"],
        retained=[["-t", "{T}/bin", "-f", "{tmp}/binary"]])
    # sub -F: every code, flags and widths
    add("-F topic payload", "sub", ["-p", "{port}", "-t", "{T}/a", "-C", "1", "-F", "%t|%p|%q|%r|%l|%%"],
        retained=hello)
    add("-F hex", "sub", ["-p", "{port}", "-t", "{T}/bin", "-C", "1", "-F", "%x|%X|%l"],
        retained=[["-t", "{T}/bin", "-f", "{tmp}/binary"]])
    add("-F widths", "sub", ["-p", "{port}", "-t", "{T}/a", "-C", "1", "-F",
                             "%10t|%-10t|%.2t|%6.3t|%05l|%-05l|%8p|%-8p|%12x|%-12X|%3m|%03m"], retained=hello)
    add("-F escapes", "sub", ["-p", "{port}", "-t", "{T}/a", "-C", "1", "-F", r"\t%t\\\0\e\a\r\v\n%p@@"],
        retained=hello)
    add("-F time codes", "sub", ["-p", "{port}", "-t", "{T}/a", "-C", "1", "-F", "%I %U"], retained=hello,
        times=True)
    add("-F %j", "sub", ["-p", "{port}", "-t", "{T}/a", "-C", "1", "-F", "%j"],
        retained=[["-t", "{T}/a", "-m", 'he said "hi"\t\\']], times=True)
    add("-F %J", "sub", ["-p", "{port}", "-t", "{T}/a", "-C", "1", "-F", "%J"],
        retained=[["-t", "{T}/a", "-m", '{{"x":1,"y":[true,null]}}']], times=True)
    add("-F strftime", "sub", ["-p", "{port}", "-t", "{T}/a", "-C", "1", "-F", "@Y-@m-@d"], retained=hello)
    add("-F v5 properties", "sub", ["-p", "{port}", "-V", "5", "-t", "{T}/a", "-C", "1", "-F",
                                    "%C|%P|%R|%D|%F|%8C|%-4R|%.2C|%3F|%03F"],
        retained=[["-t", "{T}/a", "-m", "p"] + V5PUB])
    add("-F v5 expiry", "sub", ["-p", "{port}", "-V", "5", "-t", "{T}/a", "-C", "1", "-F", "%E|%5E"],
        feed=[["-t", "{T}/a", "-m", "p", "-V", "5", "-D", "publish", "message-expiry-interval", "100"]])
    add("-F v5 absent", "sub", ["-p", "{port}", "-V", "5", "-t", "{T}/a", "-C", "1", "-F",
                                "[%A|%C|%D|%E|%F|%P|%R|%S|%4A|%04E|%3S|%5C|%2F]"], retained=hello)
    add("-F v5 %j properties", "sub", ["-p", "{port}", "-V", "5", "-t", "{T}/a", "-C", "1", "-F", "%j"],
        retained=[["-t", "{T}/a", "-m", "p"] + V5PUB], times=True)
    add("-V 5 -D subscription identifier", "sub", ["-p", "{port}", "-V", "5", "-t", "{T}/a", "-C", "1",
                                                   "-D", "subscribe", "subscription-identifier", "42",
                                                   "-F", "%S|%5S|%-5S|%05S"], retained=hello)
    add("-V 5 -D connect user property", "sub", ["-p", "{port}", "-V", "mqttv5", "-t", "{T}/a", "-C", "1", "-D",
                                                 "connect", "user-property", "a", "b", "-v"], retained=hello)
    add("sub default options file", "sub", ["-t", "{T}/a"], config="# defaults\n-p {port}\n-v\n-C 1\n",
        retained=hello)
    add("-F with -N", "sub", ["-p", "{port}", "-t", "{T}/#", "-C", "2", "-N", "-F", "%t=%p;"], retained=two)
    # errors
    add("sub refused login", "sub", ["-p", "{auth}", "-u", "u", "-P", "wrong", "-t", "{T}/a"])
    add("sub refused login v5", "sub", ["-p", "{auth}", "-u", "u", "-P", "wrong", "-t", "{T}/a", "-V", "5"])
    add("sub login", "sub", ["-p", "{auth}", "-u", "u", "-P", "p", "-t", "{T}/a", "-C", "1"], retained=hello)
    add("sub no topic", "sub", ["-p", "{port}"])
    add("sub bad format", "sub", ["-p", "{port}", "-t", "{T}/a", "-F", "%z"])
    add("sub no broker", "sub", ["-p", "1", "-t", "{T}/a"])
    add("sub will on abnormal end", "sub", ["-p", "{port}", "-t", "{T}/x", "--will-topic", "{T}/will",
                                            "--will-payload", "gone", "--will-qos", "1"],
        kill=True, observe=["-t", "{T}/will", "-C", "1", "-v", "-W", "5"])
    # pub
    for q in ("0", "1", "2"):
        add("pub -q " + q, "pub", ["-p", "{port}", "-t", "{T}/a", "-m", "hello", "-q", q],
            observe=["-t", "{T}/#", "-C", "1", "-q", "2", "-F", "%t|%q|%r|%p", "-W", "5"])
    add("pub -r", "pub", ["-p", "{port}", "-t", "{T}/a", "-m", "kept", "-r"],
        after=["-t", "{T}/#", "-C", "1", "-F", "%t|%r|%p", "-W", "2"], clean=["{T}/a"])
    add("pub -n", "pub", ["-p", "{port}", "-t", "{T}/a", "-n"],
        observe=["-t", "{T}/#", "-C", "1", "-F", "%t|%l|%p", "-W", "5"])
    add("pub -f binary", "pub", ["-p", "{port}", "-t", "{T}/a", "-f", "{tmp}/binary"],
        observe=["-t", "{T}/#", "-C", "1", "-F", "%l|%x", "-W", "5"])
    add("pub -s", "pub", ["-p", "{port}", "-t", "{T}/a", "-s"], stdin=b"line one\nline two\n\x00\xff",
        observe=["-t", "{T}/#", "-C", "1", "-F", "%l|%x", "-W", "5"])
    add("pub -l", "pub", ["-p", "{port}", "-t", "{T}/a", "-l", "-q", "1"], stdin=b"a\n\nbb\r\nlast",
        observe=["-t", "{T}/#", "-C", "4", "-q", "1", "-F", "%l|%x", "-W", "5"])
    add("pub --repeat", "pub", ["-p", "{port}", "-t", "{T}/a", "-m", "r", "--repeat", "3", "--repeat-delay", "0"],
        observe=["-t", "{T}/#", "-C", "3", "-F", "%t|%p", "-W", "5"])
    add("pub -V 5 -D properties", "pub", ["-p", "{port}", "-t", "{T}/a", "-m", "p"] + V5PUB,
        observe=["-t", "{T}/#", "-C", "1", "-V", "5", "-F", "%C|%P|%R|%D|%F|%p", "-W", "5"])
    add("pub -L", "pub", ["-L", "mqtt://127.0.0.1:{port}/{T}/url", "-m", "via url"],
        observe=["-t", "{T}/#", "-C", "1", "-v", "-W", "5"])
    add("pub login", "pub", ["-p", "{auth}", "-u", "u", "-P", "p", "-t", "{T}/a", "-m", "x"])
    add("pub refused login", "pub", ["-p", "{auth}", "-u", "u", "-P", "bad", "-t", "{T}/a", "-m", "x"])
    add("pub refused login v5", "pub", ["-p", "{auth}", "-V", "5", "-t", "{T}/a", "-m", "x"])
    # mosquitto_pub prints its own help text on standard output here: the status is compared.
    add("pub no message", "pub", ["-p", "{port}", "-t", "{T}/a"], status_only=True)
    add("pub two messages", "pub", ["-p", "{port}", "-t", "{T}/a", "-m", "x", "-n"])
    add("pub will options", "pub", ["-p", "{port}", "-t", "{T}/a", "-m", "x", "--will-topic", "{T}/w",
                                    "--will-payload", "bye", "--will-retain"],
        after=["-t", "{T}/#", "-v", "-W", "1"])
    # rr
    add("rr reply", "rr", ["-p", "{port}", "-t", "{T}/req", "-e", "{T}/resp", "-m", "ping", "-W", "5"], respond=True)
    add("rr -F", "rr", ["-p", "{port}", "-t", "{T}/req", "-e", "{T}/resp", "-m", "ping", "-W", "5", "-F", "%t %p"],
        respond=True)
    add("rr time-out", "rr", ["-p", "{port}", "-t", "{T}/req", "-e", "{T}/resp", "-m", "ping", "-W", "1"])
    return c


def main():
    only = sys.argv[2] if len(sys.argv) > 2 else None
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "binary"), "wb") as f:
            f.write(bytes(range(256)) + b"\n\r\x00end")
        broker = Broker(tmp)
        failures = 0
        count = 0
        try:
            for case in cases():
                if only and only not in case["name"]:
                    continue
                count += 1
                theirs, their_err = run_case(case, "peer", broker, tmp)
                ours, our_err = run_case(case, "brz", broker, tmp)
                if theirs != ours:
                    failures += 1
                    print("FAIL %s\n  peer: %r\n  ours: %r\n  peer stderr: %r\n  our stderr: %r"
                          % (case["name"], theirs, ours, their_err[-300:], our_err[-300:]))
                else:
                    print("ok   %s (exit %s)" % (case["name"], ours[1]))
        finally:
            broker.stop()
    print("%d of %d invocations agree" % (count - failures, count))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""brzmqtt sub and pub -l across a broker restart; TLS verification and the key log of the one-line commands;
-A (a local address, also through the console's open); the completion scripts. Usage: OneLineFaults.py BRZMQTT"""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

BRZ = sys.argv[1]
failures = []


def check(what, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + what + ("" if ok else "  " + str(detail)))
    if not ok:
        failures.append(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Lines:
    """Collects a stream's lines on a thread; waits for one to appear."""

    def __init__(self, stream):
        self.lines, self.cond = [], threading.Condition()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.lines)

    def wait_for(self, text, timeout=15, since=0):
        deadline = time.time() + timeout
        with self.cond:
            while not any(text in l for l in self.lines[since:]):
                left = deadline - time.time()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return True


class Broker:
    def __init__(self, conf):
        self.conf = conf
        self.start()

    def start(self):
        self.proc = subprocess.Popen(["stdbuf", "-oL", "mosquitto", "-c", self.conf], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.log = Lines(self.proc.stdout)
        assert self.log.wait_for(b"running", 10), "broker did not start: %r" % self.log.lines

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def restart_test(tmp):
    port = free_port()
    os.chmod(tmp, 0o777)  # the broker, dropped to its own user, writes its persistence file here
    conf = os.path.join(tmp, "restart.conf")
    with open(conf, "w") as f:
        f.write(f"log_dest stdout\nlog_type all\npersistence true\npersistence_location {tmp}/\n"
                f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    broker = Broker(conf)
    sub = subprocess.Popen([BRZ, "sub", "-p", str(port), "-t", "r/#", "-q", "1", "-c", "-i", "brzsub", "-v"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = Lines(sub.stdout), Lines(sub.stderr)
    pub = None
    try:
        check("sub subscribes", broker.log.wait_for(b"Sending SUBACK to brzsub"))
        pub = subprocess.Popen([BRZ, "pub", "-p", str(port), "-t", "r/l", "-l", "-q", "1", "-i", "brzpub"],
                               stdin=subprocess.PIPE, stderr=subprocess.PIPE)
        puberr = Lines(pub.stderr)
        check("pub -l connects", broker.log.wait_for(b"Sending CONNACK to brzpub"))
        pub.stdin.write(b"line1\n")
        pub.stdin.flush()
        check("line before the restart", out.wait_for(b"r/l line1\n"))
        broker.stop()
        check("sub tells of the lost connection", err.wait_for(b"connection lost"))
        check("pub -l tells of the lost connection", puberr.wait_for(b"connection lost"))
        # Lines written while the broker is away wait for the reconnect.
        pub.stdin.write(b"line2\nline3\n")
        pub.stdin.flush()
        broker.start()
        check("lines written during the outage arrive", out.wait_for(b"r/l line2\n") and out.wait_for(b"r/l line3\n"))
        check("sub says it reconnected", err.wait_for(b"reconnected"))
        subprocess.run(["mosquitto_pub", "-p", str(port), "-q", "1", "-t", "r/after", "-m", "after"], check=True)
        check("sub receives what is published after the restart", out.wait_for(b"r/after after\n"))
        pub.stdin.write(b"line4\n")
        pub.stdin.close()
        check("pub -l ends with 0 at end of input", pub.wait(15) == 0)
        check("the last line arrives", out.wait_for(b"r/l line4\n"))
        with out.cond:
            lines = [l for l in out.lines if l.startswith(b"r/l ")]
        # QoS 1 is at least once: a message the broker had not seen acknowledged when it stopped may
        # come again after the restart; none is lost and the order holds.
        firsts = [l for i, l in enumerate(lines) if l not in lines[:i]]
        check("every line, in order", firsts == [b"r/l line%d\n" % i for i in range(1, 5)], lines)
    finally:
        sub.terminate()
        sub.wait(10)
        if pub and pub.poll() is None:
            pub.kill()
        broker.stop()


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True)


def tls_test(tmp):
    d = lambda n: os.path.join(tmp, n)
    for ca in ("ca", "wrongca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + ca,
                "-keyout", d(ca + ".key"), "-out", d(ca + ".pem"))
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", d("server.key"),
            "-out", d("server.csr"))
    with open(d("ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", d("server.csr"), "-CA", d("ca.pem"), "-CAkey", d("ca.key"), "-CAcreateserial",
            "-days", "2", "-extfile", d("ext"), "-out", d("server.pem"))
    # A broker with a self-signed certificate too.
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
            "-keyout", d("self.key"), "-out", d("self.pem"))
    for name in os.listdir(tmp):
        os.chmod(d(name), 0o644)
    os.chmod(tmp, 0o755)
    port, selfport = free_port(), free_port()
    conf = d("tls.conf")
    with open(conf, "w") as f:
        f.write(f"log_dest stdout\nper_listener_settings true\n"
                f"listener {port} 127.0.0.1\nallow_anonymous true\n"
                f"cafile {d('ca.pem')}\ncertfile {d('server.pem')}\nkeyfile {d('server.key')}\n"
                f"listener {selfport} 127.0.0.1\nallow_anonymous true\n"
                f"certfile {d('self.pem')}\nkeyfile {d('self.key')}\n")
    broker = Broker(conf)
    try:
        def sub(*args):
            return subprocess.run([BRZ, "sub", "-t", "t", "-E", "-W", "10"] + list(args), capture_output=True,
                                  timeout=30)
        r = sub("-p", str(port), "--cafile", d("ca.pem"))
        check("--cafile verifies the broker", r.returncode == 0, r.stderr)
        r = sub("-L", "mqtts://localhost:%d/t" % port, "--cafile", d("ca.pem"))
        check("mqtts:// with --cafile", r.returncode == 0, r.stderr)
        r = sub("-p", str(port), "--cafile", d("wrongca.pem"))
        check("a wrong CA fails with status 1", r.returncode == 1, r.returncode)
        check("and a readable reason", b"certificate" in r.stderr.lower() or b"verif" in r.stderr.lower(), r.stderr)
        r = sub("-p", str(selfport), "--cafile", d("ca.pem"))
        check("a self-signed broker is refused when verifying", r.returncode == 1, r.stderr)
        r = sub("-p", str(selfport), "--insecure")
        check("--insecure connects to a self-signed broker", r.returncode == 0, r.stderr)
        r = subprocess.run([BRZ, "pub", "-p", str(port), "--cafile", d("ca.pem"), "-t", "t", "-m", "x", "-q", "1"],
                           capture_output=True, timeout=30)
        check("pub over TLS", r.returncode == 0, r.stderr)
        # --tls-keylog: the session keys in the NSS key log format, in a file only its owner reads.
        keys = d("keys.log")
        r = sub("-p", str(port), "--cafile", d("ca.pem"), "--tls-keylog", keys)
        check("--tls-keylog connects", r.returncode == 0, r.stderr)
        labels = (b"CLIENT_RANDOM ", b"CLIENT_HANDSHAKE_TRAFFIC_SECRET ", b"SERVER_HANDSHAKE_TRAFFIC_SECRET ",
                  b"CLIENT_TRAFFIC_SECRET_0 ", b"SERVER_TRAFFIC_SECRET_0 ", b"EXPORTER_SECRET ")
        with open(keys, "rb") as f:
            lines = f.read().splitlines()
        check("the key log holds known labels only", lines and all(l.startswith(labels) for l in lines), lines)
        check("the key log is created with mode 0600", os.stat(keys).st_mode & 0o777 == 0o600, oct(os.stat(keys).st_mode))
        r = sub("-p", str(port), "--cafile", d("ca.pem"), "--tls-keylog", keys, "--tls-version", "tlsv1.3")
        with open(keys, "rb") as f:
            more = f.read().splitlines()
        check("a second connection appends (TLS 1.3 secrets)", r.returncode == 0 and more[:len(lines)] == lines and
              any(l.startswith(b"CLIENT_TRAFFIC_SECRET_0 ") for l in more[len(lines):]), more)
        r = sub("-p", str(port), "--cafile", d("ca.pem"), "--tls-keylog", d("missing/keys.log"))
        check("a key log that cannot be written fails the connection with the reason", r.returncode == 1 and
              b"Could not open the TLS key log " + d("missing/keys.log").encode() + b": No such file or directory"
              in r.stderr, r)
    finally:
        broker.stop()


def completion_test(tmp):
    for shell in ("bash", "zsh"):
        script = subprocess.run([BRZ, "completion", shell], capture_output=True, check=True).stdout
        path = os.path.join(tmp, "completion." + shell)
        with open(path, "wb") as f:
            f.write(script)
        r = subprocess.run([shell, "-n", path], capture_output=True)
        check(shell + " -n accepts the completion script", r.returncode == 0, r.stderr)
    probe = ('source %s; COMP_WORDS=(brzmqtt sub --re); COMP_CWORD=2; _brzmqtt; echo "${COMPREPLY[*]}"; '
             'COMP_WORDS=(brzmqtt p); COMP_CWORD=1; _brzmqtt; echo "${COMPREPLY[*]}"; '
             'COMP_WORDS=(brzmqtt pub --cafile ""); COMP_CWORD=3; _brzmqtt; echo "${#COMPREPLY[@]}"'
             % os.path.join(tmp, "completion.bash"))
    r = subprocess.run(["bash", "-c", probe], capture_output=True, cwd=tmp)
    lines = r.stdout.decode().splitlines()
    check("bash completes sub options", len(lines) == 3 and set(lines[0].split()) ==
          {"--remove-retained", "--retained-only"}, lines)
    check("bash completes the command", len(lines) == 3 and lines[1] == "pub", lines)
    check("bash completes file names after --cafile", len(lines) == 3 and int(lines[2]) > 0, lines)
    probe = ('autoload -U compinit; compinit -u; source %s; print -r -- ${+functions[_brzmqtt]}'
             % os.path.join(tmp, "completion.zsh"))
    r = subprocess.run(["zsh", "-f", "-c", probe], capture_output=True)
    check("zsh loads the completion function", r.stdout.strip() == b"1", (r.stdout, r.stderr))


def misc_test(tmp):
    """-o FILE (mosquitto 2.1's options file), --json, -d and a refused -D, on a plain broker."""
    port, wsport = free_port(), free_port()
    conf = os.path.join(tmp, "plain.conf")
    with open(conf, "w") as f:
        f.write(f"log_dest stdout\nlog_type all\nlistener {port} 127.0.0.1\nallow_anonymous true\n"
                f"listener {wsport} 127.0.0.1\nprotocol websockets\n")
    broker = Broker(conf)
    try:
        subprocess.run(["mosquitto_pub", "-p", str(port), "-t", "m/a", "-r", "-m", "kept"], check=True)
        options = os.path.join(tmp, "options")
        with open(options, "w") as f:
            f.write("# one option per line\n-p %d\n-t m/a\n\n-v\n" % port)
        r = subprocess.run([BRZ, "sub", "-o", options, "-C", "1"], capture_output=True, timeout=20)
        check("-o FILE supplies options", (r.returncode, r.stdout) == (0, b"m/a kept\n"), r)
        r = subprocess.run([BRZ, "sub", "-L", "ws://127.0.0.1:%d/mqtt" % wsport, "-t", "m/a", "-C", "1", "-v"],
                           capture_output=True, timeout=20)
        check("-L ws:// subscribes over WebSocket", (r.returncode, r.stdout) == (0, b"m/a kept\n"), r)
        r = subprocess.run([BRZ, "sub", "-p", str(port), "-t", "m/a", "-C", "1", "--json"], capture_output=True,
                           timeout=20)
        lines = r.stdout.decode().splitlines()
        check("--json prints the event lines", r.returncode == 0 and any(
            l.startswith('{"event": "publish"') and '"text": "kept"' in l and '"retain": true' in l for l in lines)
            and any(l.startswith('{"event": "connect"') for l in lines), r)
        r = subprocess.run([BRZ, "pub", "-p", str(port), "-t", "m/b", "-m", "x", "-d"], capture_output=True,
                           timeout=20)
        check("-d shows commands and events on standard error, nothing on standard output",
              r.returncode == 0 and r.stdout == b"" and b'"message":"publish"' in r.stderr
              and b'"event": "connect"' in r.stderr, r)
        # -A: the connection leaves from the local address given, as the broker sees it.
        since = broker.log.mark()
        r = subprocess.run([BRZ, "sub", "-A", "127.0.0.2", "-p", str(port), "-t", "m/a", "-C", "1", "-i", "bound2"],
                           capture_output=True, timeout=20)
        check("-A connects from the address given", r.returncode == 0 and r.stdout == b"kept\n" and
              broker.log.wait_for(b"New client connected from 127.0.0.2:", 5, since), (r, broker.log.lines[since:]))
        # 192.0.2.1 (a documentation network) is no address of this host.
        r = subprocess.run([BRZ, "sub", "-A", "192.0.2.1", "-p", str(port), "-t", "m/a", "-C", "1"],
                           capture_output=True, timeout=20)
        check("an address that cannot be bound ends with 1, naming it and the reason",
              r.returncode == 1 and r.stdout == b"" and r.stderr.startswith(
                  b"Error: Could not bind the connection to local address 192.0.2.1: Cannot assign requested address"),
              r)
        r = subprocess.run([BRZ, "pub", "-A", "broker.local", "-p", str(port), "-t", "m/b", "-m", "x"],
                           capture_output=True, timeout=20)
        check("-A with a name is a usage error", r.returncode == 1 and b'-A: give a local IPv4 or IPv6 address' in
              r.stderr, r)
        # The console's open takes the same address.
        since = broker.log.mark()
        script = ('{"message":"open", "params":{"url":"tcp://127.0.0.1:%d", "bind":"127.0.0.3"}}\n'
                  '{"message":"wait", "params":{"event":"connect", "timeout":5}}\n' % port)
        r = subprocess.run([BRZ, "-json"], input=script.encode(), capture_output=True, timeout=20)
        check("open with bind connects from that address", r.returncode == 0 and
              b'"result": "done"' in r.stdout and broker.log.wait_for(b"New client connected from 127.0.0.3:", 5, since),
              (r, broker.log.lines[since:]))
        r = subprocess.run([BRZ, "pub", "-p", str(port), "-t", "m/b", "-m", "x", "-V", "5", "-D", "connect",
                            "content-type", "x"], capture_output=True, timeout=20)
        check("a property the packet cannot carry is a usage error", r.returncode == 1 and
              b"content-type" in r.stderr, r)
        r = subprocess.run([BRZ, "sub", "-p", str(port), "-t", "m/a", "-F", "%t", "-F"], capture_output=True,
                           timeout=20)
        check("a missing option value is a usage error", r.returncode == 1 and r.stdout == b"", r)
        # --server: a remote operator's publish reaches the subscription; the server's own lines stay
        # off standard output, and the operator gets the event lines.
        control = free_port()
        since = broker.log.mark()
        sub = subprocess.Popen([BRZ, "sub", "-p", str(port), "-t", "srv/#", "-C", "1", "-W", "10", "-i", "srvsub",
                                "--server", "127.0.0.1:%d" % control], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        err = Lines(sub.stderr)
        # The operator publishes once the subscription stands.
        assert broker.log.wait_for(b"Sending SUBACK to srvsub", 10, since), "sub did not subscribe"
        deadline = time.time() + 10
        while True:
            try:
                operator = socket.create_connection(("127.0.0.1", control), 1)
                break
            except OSError:
                assert time.time() < deadline, "no remote-control port"
                time.sleep(0.05)
        with operator:
            operator.sendall(b'{"message":"publish","protocol":"mqtt","params":{"topic":"srv/x","text":"op"}}\n')
            out, _ = sub.communicate(timeout=15)
            operator.settimeout(5)
            received = b""
            while b'"topic": "srv/x"' not in received:
                chunk = operator.recv(4096)
                if not chunk:
                    break
                received += chunk
        check("--server: an operator's publish is printed as sub prints it", (sub.returncode, out) == (0, b"op\n"),
              (sub.returncode, out, err.lines))
        check("--server: the operator receives the event lines", b'"event": "publish"' in received, received)
        # Ctrl-C ends a subscriber with DISCONNECT and status 0: its will is not published.
        since = broker.log.mark()
        watcher = subprocess.Popen(["mosquitto_sub", "-p", str(port), "-t", "will/ctrlc", "-i", "willwatch", "-C", "1", "-W", "20"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        assert broker.log.wait_for(b"Sending SUBACK to willwatch", 10, since), "the will watcher did not subscribe"
        sub = subprocess.Popen([BRZ, "sub", "-p", str(port), "-t", "m/none", "-i", "ctrlcsub", "--will-topic",
                                "will/ctrlc", "--will-payload", "gone"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert broker.log.wait_for(b"Sending SUBACK to ctrlcsub", 10, since), "sub did not subscribe"
        sub.send_signal(signal.SIGINT)
        sub.communicate(timeout=15)
        disconnected = broker.log.wait_for(b"Received DISCONNECT from ctrlcsub", 10, since)
        subprocess.run(["mosquitto_pub", "-p", str(port), "-t", "will/ctrlc", "-m", "marker"], check=True)
        watched, _ = watcher.communicate(timeout=25)
        check("SIGINT ends sub with DISCONNECT and status 0, and no will",
              (sub.returncode, disconnected, watched) == (0, True, b"marker\n"), (sub.returncode, disconnected, watched))
    finally:
        broker.stop()


def main():
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o755)  # the broker reads its files as the user it drops to
        for name, test in (("restart", restart_test), ("tls", tls_test), ("completion", completion_test),
                           ("misc", misc_test)):
            if len(sys.argv) > 2 and sys.argv[2] != name:
                continue
            sub = os.path.join(tmp, name)
            os.mkdir(sub)
            test(sub)
    print("%d failure(s)" % len(failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

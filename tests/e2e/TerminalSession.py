#!/usr/bin/python3
"""The interactive terminal of the built program, typed into through a pseudo-terminal.

A mosquitto on a free loopback port is the broker; python paho publishes from outside and watches the
will topic. The screen is read through a terminal emulation (pyte), so the test sees what a person
sees: the prompt, event lines above it, the line being typed kept whole.

Usage: TerminalSession.py BRZMQTT
"""

import os
import re
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt
import pexpect
import pyte

COLUMNS, ROWS = 200, 60
WAIT = 10  # seconds any one expected screen may take


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fail(text):
    raise AssertionError(text)


class Session:
    """One run of the program in a pseudo-terminal, with the screen it draws."""

    def __init__(self, binary, env):
        self.screen = pyte.Screen(COLUMNS, ROWS)
        self.stream = pyte.ByteStream(self.screen)
        self.raw = b""
        self.child = pexpect.spawn(binary, env=env, dimensions=(ROWS, COLUMNS))

    def pump(self, timeout):
        try:
            data = self.child.read_nonblocking(65536, timeout=timeout)
        except pexpect.TIMEOUT:
            return
        except pexpect.EOF:
            return
        self.raw += data
        self.stream.feed(data)

    def lines(self):
        return [line.rstrip() for line in self.screen.display]

    def cursor_line(self):
        return self.screen.display[self.screen.cursor.y].rstrip()

    def wait(self, what, predicate):
        deadline = time.monotonic() + WAIT
        while True:
            if predicate():
                return
            if time.monotonic() > deadline:
                fail("waited for %s; the screen shows:\n%s\nlast bytes: %r" % (what, "\n".join(l for l in self.lines() if l), self.raw[-300:]))
            self.pump(0.05)

    def wait_line(self, text):
        self.wait(repr(text), lambda: any(text in line for line in self.lines()))

    def wait_cursor_line(self, text):
        self.wait("cursor line " + repr(text), lambda: self.cursor_line() == text)

    def send(self, keys):
        self.child.send(keys)

    def wait_exit(self):
        deadline = time.monotonic() + WAIT
        while self.child.isalive():
            if time.monotonic() > deadline:
                fail("the program did not end")
            self.pump(0.05)
        self.pump(0.01)
        self.child.close()
        return self.child.exitstatus


class Watcher:
    """A paho client that records every message on its filters."""

    def __init__(self, port, filters):
        self.messages = []
        self.cond = threading.Condition()
        self.client = mqtt.Client(client_id="watcher-%d" % os.getpid())
        subscribed = threading.Event()
        self.client.on_connect = lambda c, u, f, rc: c.subscribe([(t, 1) for t in filters])
        self.client.on_subscribe = lambda c, u, m, q: subscribed.set()
        self.client.on_message = self.on_message
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        if not subscribed.wait(WAIT):
            fail("the watcher did not subscribe")

    def on_message(self, client, userdata, message):
        with self.cond:
            self.messages.append((message.topic, message.payload))
            self.cond.notify_all()

    def wait_for(self, topic):
        with self.cond:
            if not self.cond.wait_for(lambda: any(t == topic for t, _ in self.messages), WAIT):
                fail("no message on " + topic)
        return list(self.messages)

    def publish(self, topic, payload):
        self.client.publish(topic, payload, qos=1).wait_for_publish(WAIT)

    def stop(self):
        self.client.loop_stop()
        self.client.disconnect()


def main():
    binary = sys.argv[1]
    work = tempfile.mkdtemp(prefix="brz-terminal-")
    port = free_port()
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\n" % port)
    broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + WAIT
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            if time.monotonic() > deadline:
                fail("mosquitto did not start")
            time.sleep(0.05)
    watcher = None
    try:
        watcher = Watcher(port, ["w/gone", "w/marker"])
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "xterm", "HOME": work,
               "XDG_STATE_HOME": os.path.join(work, "state"), "LANG": "C.UTF-8"}
        env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
        prompt = "tcp://127.0.0.1:%d MQTT 3.1.1> " % port

        s = Session(binary, env)
        s.wait_cursor_line("not connected>")
        s.send("con -h 127.0.0.1 -p %d --will-topic w/gone --will-payload gone\r" % port)
        s.wait_line('{"event": "connect", "protocol": "mqtt", "params":{"session": "false", "reasoncode": 0,')
        s.wait_cursor_line(prompt.rstrip())
        if b"\x1b[32m" not in s.raw:
            fail("the connect line is not coloured")

        # Short sub and pub give their event lines; the prompt counts the subscription.
        s.send("sub -t 'a/#' -q 1\r")
        s.wait_line('{"event": "subscribe", "protocol": "mqtt", "params":{"packetidentifier": 1, "reasoncode": 1,')
        s.wait_cursor_line(prompt.replace(">", " 1 sub>").rstrip())
        s.send("pub -t a/b -m hello -q 1\r")
        s.wait_line('{"event": "publish", "protocol": "mqtt", "params":{"topic": "a/b", "text": "hello"}}')
        s.wait_line('{"event": "puback", "protocol": "mqtt", "params":{"packetidentifier": 2,')

        # Up recalls the last line; the edited recall is what is sent.
        prompt = prompt.replace(">", " 1 sub>")
        s.send("\x1b[A")
        s.wait_cursor_line(prompt + "pub -t a/b -m hello -q 1")
        s.send("\x1b[D" * 5 + "2\r")
        s.wait_line('{"event": "publish", "protocol": "mqtt", "params":{"topic": "a/b", "text": "hello2"}}')

        # Tab completes a command, an option and a topic seen so far.
        s.send("pu\t")
        s.wait_cursor_line(prompt + "pub")
        s.send("--ret\t")
        s.wait_cursor_line(prompt + "pub --retain")
        s.send("\x03")
        s.wait_cursor_line(prompt.rstrip())
        s.send("pub -t a/zeta -m z\r")
        s.wait_line('"params":{"topic": "a/zeta", "text": "z"}}')
        s.send("sub -t a/z\t")
        s.wait_cursor_line(prompt + "sub -t a/zeta")
        s.send("\x03")
        s.send('{"message":"pub\t')
        s.wait_cursor_line(prompt + '{"message":"publish')
        s.send("\x03")
        s.wait_cursor_line(prompt.rstrip())

        # An event that arrives while a line is half typed is printed above it; the line stays whole.
        s.send("pub -t a/half -m typ")
        s.wait_cursor_line(prompt + "pub -t a/half -m typ")
        watcher.publish("a/outside", "from paho")
        s.wait_line('{"event": "publish", "protocol": "mqtt", "params":{"topic": "a/outside", "text": "from paho"}}')
        s.wait_cursor_line(prompt + "pub -t a/half -m typ")
        lines = [l for l in s.lines() if l]
        if not lines[-1].startswith(prompt) or "a/outside" not in lines[-2]:
            fail("the event line is not right above the edit line:\n" + "\n".join(lines[-3:]))
        if sum(prompt in l for l in lines[-2:]) != 1:
            fail("the edit line was drawn twice:\n" + "\n".join(lines[-3:]))
        s.send("ing\r")
        s.wait_line('"params":{"topic": "a/half", "text": "typing"}}')

        # Ctrl-C on a half line clears it; the program goes on.
        s.send("pub -t a/never -m x")
        s.wait_cursor_line(prompt + "pub -t a/never -m x")
        # Ctrl-Z stops the program only under job control (here the process group is orphaned, so
        # it goes on): the line is drawn again as it was.
        s.send("\x1a")
        s.wait_cursor_line(prompt + "pub -t a/never -m x")
        s.send("\x03")
        s.wait_cursor_line(prompt.rstrip())
        s.send("pub -t a/after -m alive\r")
        s.wait_line('"params":{"topic": "a/after", "text": "alive"}}')
        if any("a/never" in l for l in s.lines() if not l.startswith(prompt)):
            fail("the cleared line was sent")

        # Mistakes are told, not sent; help prints the --help text.
        s.send("pub -m x\r")
        s.wait_line("pub: a topic is missing (-t TOPIC)")
        s.send("rr -t req -e resp -m ping\r")
        s.wait_line("rr: a response topic needs MQTT 5 (con -V 5 ...)")
        s.send("help\r")
        s.wait(repr("help"), lambda: b"Usage: brzmqtt [SWITCH]..." in s.raw and b"Short commands at the terminal" in s.raw)

        # Ctrl-D on an empty line ends as end of input does: DISCONNECT, so the will is not sent.
        s.wait_cursor_line(prompt.rstrip())
        s.send("\x04")
        status = s.wait_exit()
        if status != 0:
            fail("exit status %r after Ctrl-D" % status)
        watcher.publish("w/marker", "after")
        got = watcher.wait_for("w/marker")
        if any(t == "w/gone" for t, _ in got):
            fail("the will was published: %r" % got)

        # The history survives a restart, kept for the user alone; NO_COLOR turns colour off.
        path = os.path.join(work, "state", "brzmqtt", "history")
        mode = stat.S_IMODE(os.stat(path).st_mode)
        if mode != 0o600:
            fail("history file mode %o" % mode)
        s = Session(binary, dict(env, NO_COLOR="1"))
        s.wait_cursor_line("not connected>")
        s.send("\x1b[A")
        s.wait_cursor_line("not connected> help")
        s.send("\x1b[A")
        s.wait_cursor_line("not connected> rr -t req -e resp -m ping")
        s.send("\x03")
        s.send("\x12alive")
        s.wait("Ctrl-R search", lambda: "pub -t a/after -m alive" in s.cursor_line())
        s.send("\x05\x03")
        s.wait_cursor_line("not connected>")
        s.send("{bad\r")
        s.wait_line("nothing run")
        if re.search(rb"\x1b\[[0-9;]*m", s.raw):
            fail("colour with NO_COLOR set")
        s.send("\x03")
        if s.wait_exit() != 0:
            fail("Ctrl-C on an empty line did not end the program with status 0")
    finally:
        if watcher:
            watcher.stop()
        broker.terminate()
        broker.wait()
    print("terminal session: all checks passed")


if __name__ == "__main__":
    main()

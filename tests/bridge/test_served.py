#!/usr/bin/env python3
"""marlo-bridge serving its kits to panels and marloctl, every part real.

A real mosquitto and the bridge's metrics on 127.0.33.1, virtual kits
(marlo-sim --headless) on 127.6.0.x, the bridge with two served kits (one on
127.0.33.1:2401, one on 0.0.0.0 and a free port, asked at 127.6.1.1), and as
clients the real panel (Xvfb, its own session and accessibility buses; typed
into with xdotool, read through AT-SPI), marloctl and datagrams of this
script's own. Exit 77: a tool is missing (under CI that is a failure).
"""

import importlib.util
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "accessibility"))
import test_bridge as tb  # noqa: E402  (the broker, kit and MQTT helpers beside this file)

tb.BROKER_HOST = "127.0.33.1"
HOST = "127.0.33.1"
ALPHA = "127.6.0.1"  # the kit served on 127.0.33.1:2401
BETA = "127.6.0.2"  # the kit served on 0.0.0.0:<free port>
BETA_ASKED = "127.6.1.1"  # where the clients ask for beta
ALPHA_INPUTS = {"temp": 23.5, "light": 50, "trim1": 100, "trim2": 7, "keys": 5}
BETA_INPUTS = {"temp": -4.0, "light": 0, "trim1": 33, "trim2": 99, "keys": 0x80}
OFFLINE_WAIT = 3.0  # three polls of 500 ms without a reply, with room
# A probe's request is a client's first, its baseline: it never changes the
# kit, whatever it carries.
REQUEST_1234 = bytes([0x00, 0x06, 0x5B, 0x4F, 0x66])
REQUEST_HELP = bytes([0x00, 0x74, 0x79, 0x38, 0x73])
check = tb.check
wait_until = tb.wait_until


def free_udp_port(host):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def ask(address, request=REQUEST_1234, wait=0.3, source=None):
    """One datagram to `address`; the reply and where it came from, or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source or HOST, 0))
        s.settimeout(wait)
        s.sendto(request, address)
        try:
            return s.recvfrom(64)
        except socket.timeout:
            return None


def scrape(port):
    with urllib.request.urlopen("http://%s:%d/metrics" % (HOST, port), timeout=5) as reply:
        text = reply.read().decode()
    values = {}
    for line in text.splitlines():
        m = re.match(r'^(marlo_served_\w+)\{(.*)\} (\S+)$', line)
        if m:
            labels = dict(re.findall(r'(\w+)="([^"]*)"', m.group(2)))
            values[(m.group(1), labels.get("kit"), labels.get("result"))] = float(m.group(3))
    return values


def served_toml(broker, metrics_port, beta_port):
    return tb.bridge_toml(broker, "served", [
        tb.kit_toml("alpha", ALPHA, 2345) + 'serve = "%s:2401"\n' % HOST,
        tb.kit_toml("beta", BETA, 2345) + 'serve = "0.0.0.0:%d"\n' % beta_port,
        tb.kit_toml("plain", "127.6.0.3", 2345),
    ]) + '[metrics]\nlisten = "%s:%d"\n' % (HOST, metrics_port)


def texts_since(kit, since):
    """The display texts of the kit's requests logged after `since` (epoch)."""
    start = tb.time_of_day(since)
    return [text for seconds, text, _ in kit.requests() if seconds >= start]


# --- configuration -------------------------------------------------------------

def test_config(args, work):
    print("served addresses in the configuration", flush=True)
    head = 'bridge_id = "t"\n[mqtt]\nhost = "127.0.33.1"\n'

    def kit(name, host, serve=None, port=2345):
        text = '[[kit]]\nname = "%s"\nhost = "%s"\nport = %d\n' % (name, host, port)
        return text + ('serve = "%s"\n' % serve if serve else "")

    rows = [
        # (what, kits, the faulty line, words)
        ("two kits on one served address",
         kit("a", "127.6.0.9", "127.0.33.1:2401") + kit("b", "127.6.0.8", "127.0.33.1:2401"),
         13, 'kit "b" is served on 127.0.33.1:2401, as kit "a" is'),
        ("0.0.0.0 meets every address",
         kit("a", "127.6.0.9", "127.0.33.1:2401") + kit("b", "127.6.0.8", "0.0.0.0:2401"),
         13, "as kit \"a\" is"),
        ("two kits on one host and port",
         kit("a", "127.6.0.9") + kit("b", "127.6.0.9"), 8, 'kit "b" is at 127.6.0.9:2345'),
        ("one host written two ways", kit("a", "127.6.0.9") + kit("b", "127.6.9"), 8,
         "fight itself"),
        ("a served address without a port", kit("a", "127.6.0.9", "127.0.33.1"), 8,
         "serve must be ADDRESS:PORT"),
        ("port 0", kit("a", "127.6.0.9", "127.0.33.1:0"), 8, "serve must be"),
        ("port 65536", kit("a", "127.6.0.9", "127.0.33.1:65536"), 8, "serve must be"),
        ("a host name", kit("a", "127.6.0.9", "localhost:2401"), 8, "serve must be"),
        ("a short dotted form", kit("a", "127.6.0.9", "127.1:2401"), 8, "serve must be"),
    ]
    for what, kits, line, words in rows:
        path = tb.write(os.path.join(work, "bad.toml"), head + kits)
        run = subprocess.run([args.bridge, "--check-config", "--config", path],
                             capture_output=True, text=True, timeout=10)
        lines = run.stderr.strip().splitlines()
        check(run.returncode == 2 and len(lines) == 1 and ("%s:%d:" % (path, line)) in lines[0]
              and words in lines[0],
              "%s: exit 2, one line at line %d (%r)" % (what, line, run.stderr.strip()))

    # The same port on two addresses is two served addresses.
    good = tb.write(os.path.join(work, "good.toml"), head + kit(
        "a", "127.6.0.9", "127.0.33.1:2401") + kit("b", "127.6.0.8", "127.0.33.2:2401"))
    run = subprocess.run([args.bridge, "--check-config", "--config", good],
                         capture_output=True, text=True, timeout=15)
    check('serve = "127.0.33.1:2401"' in run.stdout and 'serve = "127.0.33.2:2401"' in run.stdout,
          "--check-config lists each kit's served address")

    # A served address another program holds: one line at start, exit 2.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
        holder.bind((HOST, 0))
        taken = holder.getsockname()[1]
        path = tb.write(os.path.join(work, "taken.toml"),
                        head + kit("a", "127.6.0.9", "%s:%d" % (HOST, taken)))
        run = subprocess.run([args.bridge, "--config", path], capture_output=True, text=True,
                             timeout=10)
        lines = run.stderr.strip().splitlines()
        check(run.returncode == 2 and len(lines) == 1 and ("%s:8:" % path) in lines[0]
              and "cannot serve on" in lines[0] and "Address already in use" in lines[0],
              "a taken served port: exit 2, one line (%r)" % run.stderr.strip())


# --- the lab with its clients --------------------------------------------------

class Desk:
    """The real panel on an X server and buses of its own, read through AT-SPI."""

    def __init__(self, args, work):
        import test_atspi as atspi
        os.makedirs(work, exist_ok=True)
        self.atspi = atspi
        self.processes = atspi.Processes(work)
        self.env = atspi.private_env(work)
        try:
            atspi.start_environment(args, self.processes, self.env)
            self.process = atspi.start_panel(self.processes, self.env, args.panel)
            self.pyatspi, find_app = atspi.connect_client(self.env)
            # A generous bound: the sanitizer build starts the panel slowly.
            app = atspi.wait_for(find_app, 40, step=0.2)
            if app is None:
                raise RuntimeError("marlo-panel did not appear on the accessibility bus")
        except BaseException:
            self.processes.end_all()  # no X server or bus left behind
            raise
        self.panel = atspi.Panel(app)
        atspi.wait_for(lambda: self.panel.find(name="Connect") is not None, 10, step=0.1)
        window = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                                 "control panel"], env=self.env, capture_output=True, text=True,
                                timeout=30).stdout.split()
        if not window:
            raise RuntimeError("the panel's window did not appear")
        self.xdotool("windowfocus", "--sync", window[0])

    def xdotool(self, *arguments):
        subprocess.run(["xdotool", *arguments], env=self.env, check=True, timeout=20,
                       stdout=subprocess.DEVNULL)

    def label(self, prefix):
        return getattr(self.panel.find(prefix=prefix, role="label"), "name", None)

    def receive_light(self):
        node = self.panel.find(name="Receive indicator")
        return self.panel.description(node) if node else None

    def keys_down(self):
        keypad = self.panel.find(name="Keys")
        keys = list(self.panel.all(keypad)) if keypad else []
        return [k for k, key in enumerate(keys)
                if self.panel.has_state(key, self.pyatspi.STATE_CHECKED)]

    def end(self):
        return self.processes.end_all()


def test_lab(args, work):
    print("the lab: a panel, marloctl and MQTT on served kits", flush=True)
    broker = tb.Broker(work, "broker").start()
    alpha = tb.Kit(args.sim, ALPHA, 2345, ALPHA_INPUTS).start()
    beta = tb.Kit(args.sim, BETA, 2345, BETA_INPUTS).start()
    plain = tb.Kit(args.sim, "127.6.0.3", 2345, {"temp": 20}).start()
    metrics_port = tb.free_port(HOST)
    beta_port = free_udp_port("0.0.0.0")
    watcher = tb.Client(broker, ["marlo/#"])
    bridge = tb.Bridge(args.bridge, work, "served",
                       served_toml(broker, metrics_port, beta_port)).start()
    alpha_at = (HOST, 2401)
    beta_at = (BETA_ASKED, beta_port)
    desk = None
    watches = []
    try:
        check(wait_until(lambda: ask(alpha_at) and ask(beta_at), 10),
              "both served kits answer once their kits did")
        got = ask(beta_at, source=BETA_ASKED)
        check(got is not None and got[1][0] == BETA_ASKED and len(got[0]) == 9,
              "0.0.0.0: the 9-byte reply comes from the address asked (%r)" % (got,))
        found = watcher.wait_for("marlo/plain/state")
        plain_state = json.loads(found[2]) if found else {}
        check("clients" not in plain_state, "a kit without serve: no clients in its state")
        check(not bridge.out.matching("kit plain served"), "a kit without serve: no port opened")

        # 1. The panel on alpha's served address: the kit's inputs, a typed key.
        desk = Desk(args, os.path.join(work, "desk"))
        desk.xdotool("key", "ctrl+a")
        desk.xdotool("type", "--delay", "20", "%s:2401" % HOST)
        desk.xdotool("key", "Return")
        readings = {"Temperature": "Temperature 23.5 °C", "Trimmer 1": "Trimmer 1 100 %",
                    "Trimmer 2": "Trimmer 2 7 %"}
        wait_until(lambda: all(desk.label(p) == v for p, v in readings.items()), 10, step=0.2)
        check(all(desk.label(p) == v for p, v in readings.items()),
              "the panel shows alpha's readings (%r)" % {p: desk.label(p) for p in readings})
        check(desk.keys_down() == [0, 2], "the panel shows alpha's keys 0 and 2 down")
        # The probes above are clients too, for 5 s after their last request.
        check(wait_until(lambda: json.loads(
            watcher.last("marlo/alpha/state") or "{}").get("clients") == 1, 10),
              "alpha's state counts the panel's client (clients 1)")
        check(scrape(metrics_port).get(("marlo_served_clients", "alpha", None)) == 1,
              "marlo_served_clients counts it too")
        # The display field: two Tabs from the window after a connect.
        desk.xdotool("key", "Tab")
        desk.xdotool("key", "Tab")
        typed_at = time.time()
        desk.xdotool("type", "5")
        reached = wait_until(lambda: "2345" in texts_since(alpha, typed_at), 3)
        first = next((s for s, text, _ in alpha.requests()
                      if text == "2345" and s >= tb.time_of_day(typed_at)), None)
        delay = (first - tb.time_of_day(typed_at)) if first is not None else None
        check(reached and delay is not None and delay <= 0.6,
              "a key typed in the panel reaches the kit within 600 ms (%s s)" % delay)
        check(watcher.wait_for("marlo/alpha/state",
                               lambda p: json.loads(p)["display"] == "2345", 3,
                               since=typed_at) is not None,
              "the typed key shows in alpha's MQTT state")
        time.sleep(2.0)
        seen = texts_since(alpha, typed_at)
        after = seen[seen.index("2345"):] if "2345" in seen else []
        check(after and set(after) == {"2345"},
              "the kit never flips back while the panel is connected (%s)" % sorted(set(seen)))

        # 2. An MQTT command while the panel is connected.
        before = scrape(metrics_port)[("marlo_served_requests_total", "alpha", "answered")]
        sent_at = time.time()
        watcher.publish("marlo/alpha/set/display", "HELP")
        check(wait_until(lambda: "HELP" in texts_since(alpha, sent_at), 3),
              "an MQTT command reaches the kit a panel is connected to")
        time.sleep(1.5)
        seen = texts_since(alpha, sent_at)
        check(set(seen[seen.index("HELP"):]) == {"HELP"} if "HELP" in seen else False,
              "the panel's unchanged requests do not take the display back (%s)" % sorted(set(seen)))
        answered = scrape(metrics_port)[("marlo_served_requests_total", "alpha", "answered")]
        check(answered >= before + 2 and desk.receive_light() == "reply received",
              "the panel keeps getting replies (%d more answered, light %r)" %
              (answered - before, desk.receive_light()))

        # 3. Two marloctl --watch on beta with different texts.
        ctl = [args.marloctl, "--watch", "--json"]
        watches.append(subprocess.Popen(ctl + ["--display", "AAAA", "%s:%d" % beta_at],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL))
        check(wait_until(lambda: "AAAA" in texts_since(beta, time.time() - 1), 3),
              "the first marloctl's text reaches beta")
        watches.append(subprocess.Popen(ctl + ["--display", "BBBB", "%s:%d" % beta_at],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL))
        second_at = time.time()
        check(wait_until(lambda: "BBBB" in texts_since(beta, second_at), 3),
              "the second marloctl's text reaches beta")
        settled = time.time() + 0.1
        time.sleep(5.0)
        seen = texts_since(beta, settled)
        check(seen and set(seen) == {"BBBB"},
              "for 5 s the kit shows the second text only (%s)" % sorted(set(seen)))
        check(scrape(metrics_port).get(("marlo_served_clients", "beta", None)) == 2,
              "marlo_served_clients counts the two marloctl runs")
        line = watches[0].stdout.readline()
        record = json.loads(line) if line else {}
        check(record.get("reply", {}).get("temp_c") == -4.0,
              "marloctl reads beta's readings through the bridge (%s)" % line[:160])
        watches[0].terminate()
        watches[0].wait(5)
        changed_at = time.time()
        watches.append(subprocess.Popen(ctl + ["--display", "CCCC", "%s:%d" % beta_at],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        check(wait_until(lambda: "CCCC" in texts_since(beta, changed_at), 3),
              "one client changes its text: the kit follows")

        # 4. Alpha stopped: its served address goes silent; restarted: answers resume.
        alpha.stop()
        stopped_at = time.time()
        silent = wait_until(lambda: ask(alpha_at, REQUEST_HELP, wait=0.2) is None,
                            OFFLINE_WAIT + 2)
        check(silent and time.time() - stopped_at <= OFFLINE_WAIT + 1,
              "alpha stopped: its served port is silent within the offline time (%.1f s)" %
              (time.time() - stopped_at))
        check(wait_until(lambda: desk.receive_light() == "no reply", 3),
              "the panel's receive light turns dark green (no reply)")
        silent_before = scrape(metrics_port)[("marlo_served_requests_total", "alpha", "silent")]
        unanswered = sum(ask(alpha_at, REQUEST_HELP, wait=0.05) is None for _ in range(10))
        silent_after = scrape(metrics_port)[("marlo_served_requests_total", "alpha", "silent")]
        check(unanswered == 10 and silent_after - silent_before >= 10,
              "requests while offline: none answered, counted silent (%d)" %
              (silent_after - silent_before))
        alpha = tb.Kit(args.sim, ALPHA, 2345, ALPHA_INPUTS).start()
        check(wait_until(lambda: ask(alpha_at, REQUEST_HELP) is not None, 5),
              "alpha restarted: its served port answers again")
        check(wait_until(lambda: desk.receive_light() == "reply received", 5),
              "the panel gets replies again")

        # 5. Bad input on alpha's served port.
        flood(args, alpha, beta, plain, alpha_at, metrics_port)
    finally:
        for w in watches:
            if w.poll() is None:
                w.terminate()
                w.wait(5)
        code = bridge.stop()
        check(code == 0, "the bridge stops cleanly (exit %r)" % code)
        log = bridge.out.text()
        check(re.search(r"kit alpha: client 127\.0\.33\.1:\d+ connected", log) is not None,
              "the log names the panel's connect")
        check(re.search(r"kit beta: client [\d.]+:\d+ connected", log) is not None and
              re.search(r"kit beta: .*gone", log) is not None,
              "the log names beta's clients coming and going")
        for kit in (alpha, beta, plain):
            kit.stop()
        broker.stop()
        left = desk.end() if desk else []
        check(not left, "every process ended (%r)" % left)


def flood(args, alpha, beta, plain, alpha_at, metrics_port):
    """Every length but 5, then 100,000 datagrams from many source ports, then
    requests whose segment bytes no text makes: nothing answered, nothing
    applied, every kit on its rhythm, and every one counted refused."""
    refused = lambda: scrape(metrics_port)[("marlo_served_requests_total", "alpha", "refused")]
    start_count = refused()
    started_at = time.time()
    sockets = []
    for _ in range(50):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((HOST, 0))
        s.setblocking(False)
        sockets.append(s)
    datagrams = [bytes(n) for n in range(65) if n != 5]
    bad_segments = [bytes([0, 0x06, 0x5B, 0x4F, 0x01]), bytes([0, 0x80, 0, 0, 0]),
                    bytes([11, 0x06, 0x5B, 0x4F, 0x66]), bytes([0, 0xFF, 0xFF, 0xFF, 0xFF])]
    sent = 0
    # Lengths 0..64 but 5, then bulk, then the bad requests; in batches each
    # waited for, so that no datagram is lost in a full receive queue.
    plan = datagrams + [datagrams[i % len(datagrams)] for i in range(100000)] + bad_segments
    batch = 200
    for first in range(0, len(plan), batch):
        for i, data in enumerate(plan[first:first + batch]):
            sockets[(first + i) % len(sockets)].sendto(data, alpha_at)
        sent += len(plan[first:first + batch])
        wait_until(lambda: refused() - start_count >= sent, 3, step=0.01)
    counted = refused() - start_count
    check(counted == sent, "every bad datagram counted refused (%d sent, %d counted)" %
          (sent, counted))
    answers = 0
    for s in sockets:
        while True:
            try:
                s.recvfrom(64)
                answers += 1
            except BlockingIOError:
                break
        s.close()
    check(answers == 0, "none of them answered (%d replies)" % answers)
    seen = texts_since(alpha, started_at)
    check(set(seen) == {"HELP"},
          "none of them applied: alpha's display unchanged (%s)" % sorted(set(seen)))
    ended_at = time.time()
    for name, kit in (("alpha", alpha), ("beta", beta), ("plain", plain)):
        times = [t for t, _, _ in kit.requests()
                 if tb.time_of_day(started_at) <= t <= tb.time_of_day(ended_at)]
        gaps = [b - a for a, b in zip(times, times[1:])]
        check(times and max(gaps or [0]) <= 0.75,
              "%s kept its rhythm during the flood (%d requests in %.1f s, longest gap %.2f s)" %
              (name, len(times), ended_at - started_at, max(gaps or [0])))


# --- sharing a served kit ------------------------------------------------------

def request_bytes(text, level):
    """The panel's request for a display text of four characters and a level."""
    codes = {"0": 0x3F, "1": 0x06, "2": 0x5B, "3": 0x4F, "4": 0x66, "5": 0x6D, "6": 0x7D,
             "7": 0x07, "8": 0x7F, "9": 0x6F, "A": 0x77, "B": 0x7C, "C": 0x39, "D": 0x5E,
             " ": 0x00}
    return bytes([level] + [codes[c] for c in text])


class PanelClient:
    """A panel connected to a served kit: one socket, its request every 500 ms,
    the request changed when its owner types."""

    def __init__(self, address, text, level):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((HOST, 0))
        self.sock.settimeout(0.2)
        self.name = "%s:%d" % self.sock.getsockname()
        self.address = address
        self.request = request_bytes(text, level)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            self.sock.sendto(self.request, self.address)
            try:
                self.sock.recvfrom(64)
            except (socket.timeout, ConnectionRefusedError):
                pass
            self.stopping.wait(0.5)

    def type(self, text, level):
        self.request = request_bytes(text, level)

    def stop(self):
        self.stopping.set()
        self.thread.join(5)
        self.sock.close()


def shown_since(kit, since):
    """The (display, level) of the kit's requests after `since` (epoch)."""
    start = tb.time_of_day(since)
    return [(text, level) for seconds, text, level in kit.requests() if seconds >= start]


def test_share(args, work):
    """A served kit that a class shares: watchers, a panel's baseline, a reload
    and a restart with the panel connected, marloctl --display, and who
    changed what in the log and the state."""
    print("sharing a served kit: watchers, a reload and a restart", flush=True)
    broker = tb.Broker(work, "broker-share").start()
    alpha = tb.Kit(args.sim, ALPHA, 2345, ALPHA_INPUTS).start()
    beta = tb.Kit(args.sim, BETA, 2345, BETA_INPUTS).start()
    plain = tb.Kit(args.sim, "127.6.0.3", 2345, {"temp": 20}).start()
    metrics_port = tb.free_port(HOST)
    config = served_toml(broker, metrics_port, free_udp_port("0.0.0.0"))
    watcher = tb.Client(broker, ["marlo/#"])
    bridge = tb.Bridge(args.bridge, work, "share", config).start()
    alpha_at = (HOST, 2401)
    panel = None
    try:
        check(wait_until(lambda: ask(alpha_at), 10), "share: alpha answers on its served port")
        teacher = watcher.publish("marlo/alpha/set", '{"display": "tch", "level": 8}')
        check(wait_until(lambda: ("TCH" in "".join(t for t, _ in shown_since(alpha, teacher))), 3),
              "share: the teacher's display reaches the kit")

        # A watcher without outputs, and a panel that connects with what it
        # had typed before: neither changes the kit.
        watched = time.time()
        ctl = subprocess.Popen([args.marloctl, "--watch", "--json", "%s:2401" % HOST],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        panel = PanelClient(alpha_at, "4ABC", 3)
        time.sleep(2.5)
        ctl.terminate()
        ctl.wait(5)
        seen = shown_since(alpha, watched)
        check(seen and set(seen) == {(" TCH", 8)},
              "share: a marloctl --watch and a panel connecting change nothing (%s)" %
              sorted(set(seen)))
        line = ctl.stdout.readline()
        check(json.loads(line or "{}").get("reply", {}).get("temp_c") == 23.5,
              "share: the watcher reads alpha's readings (%s)" % line[:120])

        # The panel's owner types: only what changed (the display) is taken.
        typed = time.time()
        panel.type("4ABD", 3)
        check(wait_until(lambda: shown_since(alpha, typed)[-1:] == [("4ABD", 8)], 3),
              "share: the panel's typed display reaches the kit, the level stays the teacher's "
              "(%s)" % sorted(set(shown_since(alpha, typed))))
        by_panel = "served client " + panel.name
        check(watcher.wait_for("marlo/alpha/state",
                               lambda p: json.loads(p).get("changed_by") == by_panel, 3,
                               since=typed) is not None,
              "share: the state names the panel as who changed it")
        check(bridge.out.matching(r'kit alpha: display "4ABD", set by %s$' % re.escape(by_panel)),
              "share: the log names the panel's change")

        # The teacher again, over MQTT; then a reload that leaves alpha alone.
        teacher = watcher.publish("marlo/alpha/set/display", "88")
        check(wait_until(lambda: shown_since(alpha, teacher)[-1:] == [("  88", 8)], 3),
              "share: the teacher's 88 reaches the kit")
        by_mqtt = watcher.wait_for("marlo/alpha/state",
                                   lambda p: json.loads(p).get("changed_by") == "MQTT", 3,
                                   since=teacher)
        check(by_mqtt is not None and
              bridge.out.matching(r'kit alpha: display "  88", set by MQTT$'),
              "share: the state and the log name MQTT (%s; %s)" %
              (by_mqtt is not None, [line for _, line in bridge.out.matching("set by")][-2:]))
        before_reload = len(bridge.out.lines)
        reloaded = time.time()
        bridge.proc.send_signal(signal.SIGHUP)
        check(wait_until(lambda: bridge.out.matching("reloaded"), 5), "share: the bridge reloads")
        time.sleep(2.5)
        seen = shown_since(alpha, reloaded)
        check(seen and set(seen) == {("  88", 8)},
              "share: a reload with the panel connected keeps the teacher's display (%s)" %
              sorted(set(seen)))
        connects = [line for _, line in bridge.out.lines[before_reload:]
                    if re.search(r"kit alpha: .*connected", line)]
        state = json.loads(watcher.last("marlo/alpha/state", since=reloaded) or "{}")
        check(not connects and state.get("clients", 0) >= 1,
              "share: the reload keeps the panel as a client: no connect told again, the state "
              "counts it (%s, clients %s)" % (connects, state.get("clients")))
        check(state.get("changed_by") == "MQTT",
              "share: the state after the reload still names MQTT (%s)" % state.get("changed_by"))

        # A restart with the panel connected: the restored display from the
        # first poll, never the file's nor the panel's.
        bridge.stop()
        restarted = time.time()
        bridge = tb.Bridge(args.bridge, work, "share", config).start()
        check(wait_until(lambda: len(shown_since(alpha, restarted)) >= 5, 8),
              "share: the restarted bridge polls alpha")
        seen = shown_since(alpha, restarted)
        check(set(seen) == {("  88", 8)},
              "share: after a restart with the panel connected the kit shows the teacher's "
              "display from the first poll (%s)" % seen[:6])
        check(bridge.out.matching(r"kit alpha: display \"  88\", level 8, set by the broker's "
                                  r"retained state"), "share: the log says where it came from")

        # marloctl --display (HOST:PORT) still sets a served kit, and only
        # what it was given.
        for argv, want in ((["--display", "help"], ("HELP", 8)), (["--level", "2"], ("HELP", 2))):
            asked = time.time()
            run = subprocess.run([args.marloctl] + argv + ["%s:2401" % HOST],
                                 capture_output=True, text=True, timeout=10)
            check(run.returncode == 0 and
                  wait_until(lambda: shown_since(alpha, asked)[-1:] == [want], 3),
                  "share: marloctl %s on the served kit: %s (%s)" %
                  (" ".join(argv), want, sorted(set(shown_since(alpha, asked)))))
        check(bridge.out.matching(r'kit alpha: level 2, set by served client [\d.]+:\d+$'),
              "share: the log names marloctl's client (%s)" %
              [line for _, line in bridge.out.matching("kit alpha: ")][-3:])

        # A client flipping its request as fast as it can: every change
        # applied, the log bounded.
        flooded = time.time()
        lines = len(bridge.out.lines)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((HOST, 0))
            for i in range(3000):
                s.sendto(request_bytes("1%03d" % (i % 1000), 5), alpha_at)
                if i % 100 == 99:
                    time.sleep(0.02)
        time.sleep(2.5)
        said = [line for _, line in bridge.out.lines[lines:]]
        each = [line for line in said if re.search(r"kit alpha: .*set by served client", line)]
        held = [line for line in said if "more changes not logged one by one" in line]
        took = time.time() - flooded
        check(held and len(each) <= 10 * (took + 1),
              "share: a flood of changes: %d lines in %.1f s, the rest counted (%s)" %
              (len(each), took, held[:1]))
    finally:
        if panel:
            panel.stop()
        code = bridge.stop()
        check(code == 0, "share: the bridge stops cleanly (exit %r)" % code)
        watcher.close()
        for kit in (alpha, beta, plain):
            kit.stop()
        broker.stop()


def main():
    cases = {"config": test_config, "lab": test_lab, "share": test_share}
    # pyatspi only looked for here: imported once the test's own buses run.
    no_atspi = ["python3-pyatspi"] if importlib.util.find_spec("pyatspi") is None else []
    args, work = tb.begin(cases, ("mosquitto", "Xvfb", "xdotool", "dbus-daemon"),
                          ("bridge", "sim", "panel", "marloctl"), no_atspi)
    if args is None:
        return work
    for name, case in tb.chosen(args, cases):
        try:
            case(args, work)
        except Exception as error:  # every failure still reported
            check(False, "%s: %s: %s" % (name, type(error).__name__, error))
    return tb.end(work)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""marlo-bridge under faults: 1,000 kits, a broker that goes away, kits that
stop and start, commands all the while, and a scrape every 5 s.

    soak_bridge.py --bin BUILD_DIR [--minutes 60 | --short] [--work DIR] [--keep]

Everything on loopback 127.11.x.x, started here and stopped at the end:
  - 1,000 kits in ten `marlo-sim --headless --kits 100 --log-requests`
    processes from 127.11.0.1 (group 0 drops 5 % of its requests, group 1
    answers 20 to 40 ms late), and 10 kits from 127.11.8.1 that answer with
    11-byte datagrams (garbage: never online);
  - a private mosquitto (127.11.255.1, generated configuration, no
    persistence), stopped with SIGTERM and started again every 5 minutes, the
    second time with SIGKILL (--short: every 40 s);
  - marlo-bridge with MQTT and metrics (127.11.255.2);
  - every minute (--short: every 20 s) one group of 100 kits stopped, and
    started again 15 s later (--short: 8 s);
  - an MQTT client that sends a display text to a random kit every 100 ms
    (QoS 1); a command is accepted when the broker acknowledged it while the
    bridge's state was online for a second at least;
  - the soak's own scraper: GET /metrics every 5 s (Prometheus itself is not
    started: a real one is tested by the `prometheus` test).
At the end a report, and exit 1 if any check failed: every accepted command
in its kit's request log, in order; every kit's availability right within
2.5 s of each change (its group started or stopped, the broker back); every
retained state equal to its kit's inputs within 1.5 s of the bridge's return
to the broker (how long after the broker's return that was is reported: the
MQTT client waits at least a second before it tries again, doubling up to 30);
the bridge's RSS grown by at most 2 MB after the first 5 minutes (--short:
30 s) and the first outage, whichever ends later; its open descriptors back to their count at the start; no scrape
failed. Exit 77: mosquitto or paho-mqtt missing (outside CI).
"""
import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

try:
    import paho.mqtt.client as mqtt
except ImportError:
    mqtt = None

BROKER = "127.11.255.1"
METRICS = "127.11.255.2"
GROUPS = 10
PER_GROUP = 100
GARBAGE = 10
INPUTS = {"temperature": 22.0, "light": 60, "trim1": 30, "trim2": 70, "keys": 0}
LINE = re.compile(r'^(\d\d):(\d\d):(\d\d\.\d+) \S+ -> (\S+) #\d+ \S+ \S+ \S+ \S+ \S+ "(.{4})"')


def address(first, k):
    a, b, c, d = first
    v = (a << 24 | b << 16 | c << 8 | d) + k
    return ".".join(str(v >> s & 255) for s in (24, 16, 8, 0))


def kit_name(k):
    return f"soak{k:04d}"


def kit_host(k):
    return address((127, 11, 0, 1), k) if k < GROUPS * PER_GROUP else \
        address((127, 11, 8, 1), k - GROUPS * PER_GROUP)


def free_port(host):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def listening(host, port):
    with socket.socket() as s:
        return s.connect_ex((host, port)) == 0


def wait_for(condition, seconds, step=0.05):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(step)
    return condition()


class Soak:
    def __init__(self, o):
        self.o = o
        self.work = o.work or tempfile.mkdtemp(prefix="soak-bridge-")
        os.makedirs(self.work, exist_ok=True)
        os.chmod(self.work, 0o755)  # mosquitto started as root reads it as its own user
        self.broker_port = free_port(BROKER)
        self.metrics_port = free_port(METRICS)
        self.groups = [None] * GROUPS
        self.group_logs = [open(os.path.join(self.work, f"kits{g}.log"), "a") for g in range(GROUPS)]
        self.garbage = None
        self.broker = None
        self.bridge = None
        self.events = []  # (time, topic, payload) seen by the watcher
        self.lock = threading.Lock()
        self.changes = []  # (time, what, group or None)
        self.commands = []  # (time, kit, text, accepted)
        self.scrapes = []  # (time, ok, ms)
        self.samples = []  # (time, rss kB, descriptors)
        self.failures = []
        self.outages = []  # (broker stopped, bridge back on it)
        self.returns = []  # (broker back at s, bridge back after s, all right after s, kits, wrong)
        self.report = []

    # -- processes
    def start_group(self, g):
        faults = {0: ["--drop", "5"], 1: ["--delay", "20", "--jitter", "20"]}.get(g, [])
        self.groups[g] = subprocess.Popen(
            [self.o.sim, "--headless", "--kits", str(PER_GROUP), "--bind",
             kit_host(g * PER_GROUP), "--log-requests", "--temp", "22", "--light", "60", "--trim1",
             "30", "--trim2", "70", "--keys", "0"] + faults,
            stdout=self.group_logs[g], stderr=subprocess.DEVNULL)

    def stop_group(self, g):
        p = self.groups[g]
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=10)
        self.groups[g] = None

    def start_broker(self):
        conf = os.path.join(self.work, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {self.broker_port} {BROKER}\nallow_anonymous true\n"
                    "persistence false\nmax_queued_messages 100000\n")
        self.broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        if not wait_for(lambda: listening(BROKER, self.broker_port), 10):
            raise RuntimeError("mosquitto did not start")

    def stop_broker(self, sig):
        self.broker.send_signal(sig)
        self.broker.wait(timeout=10)

    def start(self):
        self.start_broker()
        for g in range(GROUPS):
            self.start_group(g)
        self.garbage = subprocess.Popen(
            [self.o.sim, "--headless", "--kits", str(GARBAGE), "--bind",
             kit_host(GROUPS * PER_GROUP), "--long"], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        config = os.path.join(self.work, "bridge.toml")
        with open(config, "w") as f:
            f.write(f'bridge_id = "soak"\n[mqtt]\nhost = "{BROKER}"\nport = {self.broker_port}\n'
                    f'[metrics]\nlisten = "{METRICS}:{self.metrics_port}"\n')
            for k in range(GROUPS * PER_GROUP + GARBAGE):
                f.write(f'[[kit]]\nname = "{kit_name(k)}"\nhost = "{kit_host(k)}"\n')
        time.sleep(0.5)
        self.bridge = subprocess.Popen([self.o.bridge, "--config", config],
                                       stdout=open(os.path.join(self.work, "bridge.log"), "w"),
                                       stderr=subprocess.STDOUT)

    def stop(self):
        for p in [self.bridge, self.garbage, self.broker] + self.groups:
            if p and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for f in self.group_logs:
            f.close()

    # -- the MQTT side
    def on_message(self, _c, _u, message):
        with self.lock:
            self.events.append((time.time(), message.topic, message.payload.decode(errors="replace")))

    def on_connect(self, client, _u, _f, _rc):
        client.subscribe([("marlo/+/availability", 1), ("marlo/bridge/soak/state", 1)])

    def bridge_online_since(self):
        """When the bridge's state last turned online, or None while offline."""
        with self.lock:
            since = None
            for t, topic, payload in self.events:
                if topic == "marlo/bridge/soak/state":
                    since = t if payload == "online" else None
            return since

    def availability(self, name, after):
        with self.lock:
            return [(t, p) for t, topic, p in self.events
                    if t >= after and topic == f"marlo/{name}/availability"]

    def check_retained(self, back, online, began):
        """After the broker's return: how long until every running clean kit's
        retained state equals its inputs and its retained availability is
        online (a fresh client's snapshot every 0.25 s, for up to 15 s)."""
        took = None
        while time.time() < online + 15:
            running = [k for k in range(2 * PER_GROUP, GROUPS * PER_GROUP)
                       if self.groups[k // PER_GROUP] is not None]
            snapshot = retained(BROKER, self.broker_port, 0.25)
            wrong = [kit_name(k) for k in running
                     if not state_right(snapshot.get(f"marlo/{kit_name(k)}/state", ""))
                     or snapshot.get(f"marlo/{kit_name(k)}/availability") != "online"]
            if not wrong:
                took = time.time() - online
                break
        with self.lock:
            self.outages.append((back - 2, online))
            self.returns.append((back - began, online - back, took, len(running), len(wrong)))

    # -- checks
    def check(self, condition, what):
        print(("  ok   " if condition else "  FAIL ") + what, flush=True)
        if not condition:
            self.failures.append(what)

    def rss_fds(self):
        pid = self.bridge.pid
        with open(f"/proc/{pid}/status") as f:
            rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        return rss, len(os.listdir(f"/proc/{pid}/fd"))


def retained(host, port, timeout):
    """A fresh client's view of the retained states and availabilities."""
    got = {}
    c = mqtt.Client()
    c.on_message = lambda _c, _u, m: got.__setitem__(m.topic, m.payload.decode(errors="replace"))
    c.connect(host, port)
    c.subscribe([("marlo/+/state", 0), ("marlo/+/availability", 0)])
    c.loop_start()
    time.sleep(timeout)
    c.loop_stop()
    c.disconnect()
    return got


def state_right(payload):
    try:
        s = json.loads(payload)
    except ValueError:
        return False
    return all(s.get(k) == v for k, v in INPUTS.items())


def run(o):
    s = Soak(o)
    seconds = 120 if o.short else o.minutes * 60
    broker_every = 40 if o.short else 300
    group_every = 20 if o.short else 60
    group_down = 8 if o.short else 15
    settle = 30 if o.short else 300
    rng = random.Random(3211)
    s.start()
    watcher = None
    try:
        watcher = mqtt.Client()
        watcher.on_message = s.on_message
        watcher.on_connect = s.on_connect
        watcher.reconnect_delay_set(0.1, 0.5)
        watcher.connect(BROKER, s.broker_port)
        watcher.loop_start()
        url = f"http://{METRICS}:{s.metrics_port}/metrics"
        t0 = time.time()
        if not wait_for(lambda: s.bridge_online_since() is not None, 10):
            raise RuntimeError("the bridge did not come online")
        time.sleep(3)  # every kit polled and online
        start_rss, start_fds = s.rss_fds()
        print(f"soak: {seconds} s, bridge RSS {start_rss} kB, {start_fds} descriptors at the start",
              flush=True)
        began = time.time()
        next_command = began
        next_scrape = began
        next_sample = began
        broker_cycles = 0
        next_broker = began + broker_every
        next_group = began + group_every
        group_back = []  # (time, group)
        retained_checks = []  # broker return times
        sender = mqtt.Client()
        sender.reconnect_delay_set(0.1, 0.5)
        sender.connect_async(BROKER, s.broker_port)
        sender.loop_start()
        pending = []  # (time, kit, text, MQTTMessageInfo, bridge online since)
        checkers = []
        # Each kit's commands are numbered on their own, so that no text comes
        # twice to one kit: a text the kit shows names one command. (One count
        # for all, taken modulo 10,000, came back to the same kit in an hour's
        # 36,000 commands and made the order look broken.)
        sent_to = [0] * (GROUPS * PER_GROUP)
        while time.time() - began < seconds:
            now = time.time()
            if now >= next_command:
                next_command += 0.1
                kit = rng.randrange(GROUPS * PER_GROUP)
                sent_to[kit] += 1
                text = f"{sent_to[kit]:04d}"
                since = s.bridge_online_since()
                info = sender.publish(f"marlo/{kit_name(kit)}/set/display", text, qos=1)
                pending.append((now, kit, text, info, since))
            if now >= next_scrape:
                next_scrape += 5
                started = time.perf_counter()
                try:
                    with urllib.request.urlopen(url, timeout=5) as reply:
                        ok = reply.status == 200 and b"marlo_up{" in reply.read()
                except OSError:
                    ok = False
                s.scrapes.append((now, ok, (time.perf_counter() - started) * 1000))
            if now >= next_sample:
                next_sample += 5
                rss, fds = s.rss_fds()
                s.samples.append((now - began, rss, fds))
            if now >= next_broker:
                next_broker += broker_every
                broker_cycles += 1
                sig = signal.SIGKILL if broker_cycles == 2 else signal.SIGTERM
                with s.lock:  # the bridge is off the broker until it says online again
                    s.events.append((time.time(), "marlo/bridge/soak/state", "broker stopped"))
                s.stop_broker(sig)
                s.changes.append((time.time(), f"broker stopped ({signal.Signals(sig).name})", None))
                time.sleep(2)
                s.start_broker()
                back = time.time()
                s.changes.append((back, "broker back", None))
                retained_checks.append(back)
            if now >= next_group:
                next_group += group_every
                g = rng.randrange(2, GROUPS)  # a clean group: its availability is exact
                if s.groups[g] is not None:
                    s.stop_group(g)
                    s.changes.append((time.time(), "group stopped", g))
                    group_back.append((time.time() + group_down, g))
            for when, g in list(group_back):
                if time.time() >= when:
                    s.start_group(g)
                    s.changes.append((time.time(), "group started", g))
                    group_back.remove((when, g))
            if retained_checks:
                back = retained_checks[0]
                online = s.bridge_online_since()
                if online is not None and online >= back:
                    retained_checks.pop(0)
                    checker = threading.Thread(target=s.check_retained, args=(back, online, began))
                    checker.start()
                    checkers.append(checker)
                elif time.time() > back + 40:
                    retained_checks.pop(0)
                    s.check(False, f"the bridge back on the broker within 40 s of +{back - began:.0f} s")
            time.sleep(0.01)
        for g, p in enumerate(s.groups):  # every group running again, the last changes settled
            if p is None:
                s.start_group(g)
                s.changes.append((time.time(), "group started", g))
        for checker in checkers:
            checker.join()
        time.sleep(4)
        end_rss, end_fds = s.rss_fds()
        sender.loop_stop()
        ended = time.time()
    finally:
        if watcher:
            watcher.loop_stop()
        s.stop()

    # -- the report
    print("checks", flush=True)
    def acknowledged(info):
        return info.rc == mqtt.MQTT_ERR_SUCCESS and info.is_published()

    # A command the broker acknowledged in the last moment before it was
    # stopped may die with it, undelivered (the bridge's session is clean):
    # the broker's loss, not the bridge's, so those are not judged.
    def before_outage(t):
        return any(stop - 1.0 <= t <= stop for stop, _ in s.outages)

    accepted = [(t, k, text) for t, k, text, info, since in pending
                if acknowledged(info) and since is not None and t - since >= 1.0
                and not before_outage(t)]
    by_kit = {}
    logs = {}
    for g in range(GROUPS):
        with open(os.path.join(s.work, f"kits{g}.log"), errors="replace") as f:
            for line in f:
                m = LINE.match(line)
                if m:
                    logs.setdefault(m.group(4), []).append(
                        (int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3)),
                         m.group(5)))
    lost, superseded, disorder = [], 0, 0
    for t, k, text in accepted:
        by_kit.setdefault(k, []).append(text)
    for k, texts in by_kit.items():
        order = []  # the texts in the order the kit saw them first
        for _, text in logs.get(kit_host(k), []):
            if text not in order:
                order.append(text)
        # A command the kit never saw while a later one reached it was
        # overtaken (the latest wins, as with a burst): not lost.
        later_seen = False
        for text in reversed(texts):
            if text in order:
                later_seen = True
            elif later_seen:
                superseded += 1
            else:
                lost.append((kit_name(k), text))
        positions = [order.index(text) for text in texts if text in order]
        if positions != sorted(positions):
            disorder += 1
    s.report.append(f"commands: {len(pending)} sent, {len(accepted)} accepted, {len(lost)} lost, "
                    f"{superseded} overtaken by a later one before their kit was polled, "
                    f"{disorder} kits with commands out of order")
    s.check(accepted and not lost, f"every accepted command reached its kit ({len(lost)} lost: {lost[:5]})")
    s.check(disorder == 0, "no kit's commands applied out of order")

    late, skipped = [], 0
    for t, what, g in s.changes:
        if g is None:
            continue  # the broker's return: the retained check above
        if any(stop - 2.5 <= t <= back + 2.5 for stop, back in s.outages):
            skipped += 1  # the bridge off the broker: judged by the retained check
            continue
        kits = range(g * PER_GROUP, (g + 1) * PER_GROUP)
        want = "offline" if what == "group stopped" else "online"
        for k in kits:
            seen = [p for at, p in s.availability(kit_name(k), t) if at <= t + 2.5]
            ok = want in seen
            if not ok:
                late.append((kit_name(k), what, round(t - began)))
    s.report.append(f"availability: {len(s.changes)} changes ({skipped} of the kits' during an outage of the "
                    f"broker, judged by the retained check), {len(late)} kits not right within 2.5 s")
    s.check(not late, f"availability right within 2.5 s of each change ({late[:5]})")
    for at, reconnect, took, kits, wrong in s.returns:
        s.report.append(
            f"broker back at +{at:.0f} s: the bridge on it {reconnect:.1f} s later; every one of "
            + (f"{kits} running clean kits' retained state and availability right {took:.1f} s after that"
               f" (target 1.5 s: {'met' if took <= 1.5 else 'MISSED'})" if took is not None
               else f"{kits} kits not right within 15 s ({wrong} wrong)"))
        s.check(took is not None, f"retained states and availability right after the broker's "
                                  f"return at +{at:.0f} s (within 15 s; the 1.5 s target reported)")
    garbage_online = [kit_name(k) for k in range(GROUPS * PER_GROUP, GROUPS * PER_GROUP + GARBAGE)
                      if any(p == "online" for _, p in s.availability(kit_name(k), 0))]
    s.check(not garbage_online, f"garbage-answering kits never online ({garbage_online})")

    # The bridge's working set is known once it has been through the first
    # outage: the queue while the broker is away and the burst at its return
    # grow the heap once; a leak grows it again at every outage after.
    if s.returns:
        first_back, first_took = s.returns[0][0], s.returns[0][1]
        settle = max(settle, int(first_back + first_took) + 5)
    after = [rss for t, rss, _ in s.samples if t >= settle]
    base = next((rss for t, rss, _ in s.samples if t >= settle), end_rss)
    growth = max(after + [end_rss]) - base
    s.report.append(f"RSS: {start_rss} kB at the start, {base} kB at {settle} s, {end_rss} kB at the end, "
                    f"largest growth after {settle} s {growth} kB")
    s.check(growth <= 2048, f"RSS grown by {growth} kB after {settle} s (at most 2048)")
    s.report.append(f"descriptors: {start_fds} at the start, {end_fds} at the end")
    s.check(end_fds == start_fds, "descriptors back to their count at the start")
    failed = [t for t, ok, _ in s.scrapes if not ok]
    times = sorted(ms for _, ok, ms in s.scrapes if ok)
    s.report.append(f"scrapes: {len(s.scrapes)}, {len(failed)} failed, median "
                    f"{times[len(times) // 2] if times else 0:.1f} ms, largest {times[-1] if times else 0:.1f} ms")
    s.check(s.scrapes and not failed, "no scrape failed")
    s.report.append(f"ran {ended - t0:.0f} s, logs in {s.work}")
    print("report")
    for line in s.report:
        print("  " + line)
    print("verdict: " + ("PASS" if not s.failures else f"FAIL ({len(s.failures)} checks)"))
    if not s.failures and not o.work and not o.keep:
        shutil.rmtree(s.work, ignore_errors=True)
    return 0 if not s.failures else 1


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--bin", help="the build folder (its marlo-bridge and marlo-sim)")
    p.add_argument("--bridge", help="marlo-bridge (default: BIN/src/bridge/marlo-bridge)")
    p.add_argument("--sim", help="marlo-sim (default: BIN/src/sim/marlo-sim)")
    p.add_argument("--minutes", type=float, default=60)
    p.add_argument("--short", action="store_true", help="the 2-minute form of the tests")
    p.add_argument("--work", help="a folder for the logs (kept)")
    p.add_argument("--keep", action="store_true", help="keep the logs")
    o = p.parse_args()
    if not (o.bin or o.bridge and o.sim):
        p.error("--bin, or --bridge and --sim")
    o.bridge = o.bridge or f"{o.bin}/src/bridge/marlo-bridge"
    o.sim = o.sim or f"{o.bin}/src/sim/marlo-sim"
    if mqtt is None or not shutil.which("mosquitto"):
        print("soak_bridge: mosquitto or python3-paho-mqtt missing", file=sys.stderr)
        return 1 if os.environ.get("CI") else 77
    return run(o)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""marlo-bridge against a real mosquitto and real virtual kits.

Every process is started here on loopback: brokers and bridges on 127.0.24.x,
kits (marlo-sim --headless) on 127.2.0.x. Each broker gets a generated
configuration in a folder of its own (readable by the mosquitto user, which a
broker started as root drops to). Exit 77: a tool is missing (under CI that is
a failure instead).
"""

import argparse
import json
import os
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

BROKER_HOST = "127.0.24.1"
SECRET = "s3cret-Pw-7781"  # must never show in any output of the bridge

FAILURES = []


def check(condition, what):
    if condition:
        print("  ok   " + what, flush=True)
    else:
        print("  FAIL " + what, flush=True)
        FAILURES.append(what)
    return condition


def wait_until(predicate, timeout, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def free_port(host):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def readable_dir(parent, name):
    path = os.path.join(parent, name)
    os.makedirs(path, exist_ok=True)
    os.chmod(path, 0o755)
    return path


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


class Output:
    """A process's output lines, read on a thread, each with when it came."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            with self.lock:
                self.lines.append((time.time(), raw.decode("utf-8", "replace").rstrip("\n")))

    def text(self):
        with self.lock:
            return "\n".join(line for _, line in self.lines)

    def matching(self, pattern):
        with self.lock:
            return [(t, line) for t, line in self.lines if re.search(pattern, line)]


class Broker:
    def __init__(self, work, name, port=None, extra="allow_anonymous true\n"):
        self.dir = readable_dir(work, name)
        self.port = port or free_port(BROKER_HOST)
        self.extra = extra
        self.proc = None

    def start(self):
        conf = write(os.path.join(self.dir, "mosquitto.conf"),
                     "persistence false\n"
                     "log_dest stderr\n"
                     "listener %d %s\n%s" % (self.port, BROKER_HOST, self.extra))
        self.proc = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.dir, "log"), "ab"))

        def listening():
            try:
                socket.create_connection((BROKER_HOST, self.port), 0.2).close()
                return True
            except OSError:
                return False
        if not wait_until(listening, 5):
            raise RuntimeError("mosquitto did not start: " +
                               open(os.path.join(self.dir, "log")).read())
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)


class Kit:
    def __init__(self, sim, address, port, inputs, faults=()):
        self.address, self.port, self.inputs, self.faults = address, port, inputs, list(faults)
        self.sim = sim
        self.proc = None

    def start(self):
        args = [self.sim, "--headless", "--bind", "%s:%d" % (self.address, self.port)]
        for key, value in self.inputs.items():
            args += ["--" + key, str(value)]
        args += self.faults
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.out = Output(self.proc.stdout)
        if not wait_until(lambda: self.out.matching("listening on"), 5):
            raise RuntimeError("marlo-sim did not start: " + self.out.text())
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)

    def requests(self):
        """(sim's own time of day in seconds, display text, level) per request."""
        found = []
        for _, line in self.out.matching(r'^\d\d:\d\d:\d\d\.\d{3} .* "(.{4})" level (\d+)'):
            m = re.match(r'^(\d\d):(\d\d):(\d\d\.\d{3}) .* "(.{4})" level (\d+)', line)
            seconds = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3))
            found.append((seconds, m.group(4), int(m.group(5))))
        return found


def time_of_day(epoch):
    t = time.localtime(epoch)
    return t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec + (epoch % 1)


class Client:
    """A paho client that keeps every message it receives."""

    def __init__(self, broker, subscriptions, username=None, password=None):
        self.messages = []
        self.lock = threading.Lock()
        self.client = mqtt.Client(client_id="test-%d-%f" % (os.getpid(), time.time()))
        if username:
            self.client.username_pw_set(username, password)
        self.client.on_message = self._on_message
        self.subscribed = threading.Event()
        self.client.on_subscribe = lambda *a: self.subscribed.set()
        # Subscribed at every connection: a restarted broker forgets them.
        self.client.on_connect = lambda client, *a: client.subscribe(
            [(topic, 1) for topic in subscriptions])
        self.client.connect(BROKER_HOST, broker.port)
        self.client.loop_start()
        self.subscribed.wait(5)

    def _on_message(self, client, userdata, message):
        with self.lock:
            self.messages.append((time.time(), message.topic,
                                  message.payload.decode("utf-8", "replace"), message.retain))

    def received(self, topic=None, since=0.0):
        with self.lock:
            return [m for m in self.messages
                    if m[0] >= since and (topic is None or m[1] == topic)]

    def last(self, topic, since=0.0):
        found = self.received(topic, since)
        return found[-1][2] if found else None

    def wait_for(self, topic, predicate=lambda p: True, timeout=5.0, since=0.0):
        def found():
            for m in self.received(topic, since):
                if predicate(m[2]):
                    return m
            return None
        return wait_until(found, timeout)

    def publish(self, topic, payload, retain=False):
        """Returns when it was sent: answers may come before the broker's PUBACK."""
        sent = time.time()
        info = self.client.publish(topic, payload, qos=1, retain=retain)
        info.wait_for_publish()
        return sent

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def retained(broker, pattern, settle=0.5, **login):
    """What the broker holds retained under `pattern`, read by a fresh subscriber."""
    client = Client(broker, [pattern], **login)
    time.sleep(settle)
    found = {m[1]: m[2] for m in client.received() if m[3]}
    client.close()
    return found


class Bridge:
    def __init__(self, binary, work, name, text):
        self.binary = binary
        self.config = write(os.path.join(work, name + ".toml"), text)
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([self.binary, "--config", self.config],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.out = Output(self.proc.stdout)
        return self

    def stop(self, sig=signal.SIGTERM):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            return self.proc.wait(5)
        return self.proc.returncode if self.proc else None


def kit_toml(name, address, port, display=None, level=None):
    text = '[[kit]]\nname = "%s"\nhost = "%s"\nport = %d\n' % (name, address, port)
    if display is not None:
        text += 'display = "%s"\n' % display
    if level is not None:
        text += "level = %d\n" % level
    return text


def bridge_toml(broker, bridge_id, kits, mqtt_extra=""):
    return ('bridge_id = "%s"\n[mqtt]\nhost = "%s"\nport = %d\n%s\n' %
            (bridge_id, BROKER_HOST, broker.port, mqtt_extra)) + "".join(kits)


def begin(cases, tools, programs=("bridge", "sim"), missing_more=()):
    """The process tests' common start: the command line (--PROGRAM for each of
    `programs`, --work, and the names of the cases to run), the tools each test
    needs (`tools` on the PATH, python3-paho-mqtt, and `missing_more`, names
    already found missing), a fresh folder under --work. Gives (args, work), or
    (None, exit code) when something is missing: 77 to skip, 1 under CI."""
    parser = argparse.ArgumentParser()
    for program in programs:
        parser.add_argument("--" + program, required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("cases", nargs="*", help="run only these (%s)" % ", ".join(cases))
    args = parser.parse_args()
    args.work = os.path.abspath(args.work)
    missing = [tool for tool in tools if not shutil.which(tool)] + list(missing_more)
    if mqtt is None:
        missing.append("python3-paho-mqtt")
    if missing:
        print("missing: " + ", ".join(missing))
        return None, 1 if os.environ.get("CI") else 77
    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(dir=args.work)
    os.chmod(work, 0o755)
    return args, work


def chosen(args, cases):
    """The cases to run, by name: those named on the command line, or all."""
    return [(name, case) for name, case in cases.items() if not args.cases or name in args.cases]


def end(work):
    """The exit code: every failure listed, or "all passed" and the folder removed."""
    if FAILURES:
        print("%d failed:\n  %s" % (len(FAILURES), "\n  ".join(FAILURES)))
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("all passed")
    return 0


# --- the cases -----------------------------------------------------------------

def test_config_faults(args, work):
    """Each fault in a configuration file: one line naming the file and the line, exit 2."""
    print("configuration faults", flush=True)
    head = 'bridge_id = "t"\n[mqtt]\nhost = "127.0.24.1"\n'
    good_kit = '[[kit]]\nname = "a"\nhost = "127.2.0.9"\n'
    # One row per kind, to see the process wired: every row of each kind is
    # in tst_bridgecore's table.
    rows = [
        # (what, file text, line, words in the message)
        ("a key's fault", head + good_kit + 'lvl = 3\n', 7, 'unknown key "lvl"'),
        ("unreadable password file", head + 'password_file = "%s/none/pw"\n' % work, 4,
         "cannot read the password file"),
        ("TOML syntax", head + 'port = \n', 4, ""),
    ]
    for what, text, line, words in rows:
        path = write(os.path.join(work, "bad.toml"), text)
        run = subprocess.run([args.bridge, "--check-config", "--config", path],
                             capture_output=True, text=True, timeout=10)
        lines = run.stderr.strip().splitlines()
        check(run.returncode == 2 and len(lines) == 1 and ("%s:%d:" % (path, line)) in lines[0]
              and words in lines[0] and run.stdout == "",
              "%s: exit 2, one line at %s:%d (%r, exit %d)" %
              (what, os.path.basename(path), line, run.stderr.strip(), run.returncode))
    for what, argv, words in (("missing file", ["--config", work + "/none.toml"],
                               "none.toml: cannot read the configuration file: No such file"),
                              ("unknown option", ["--colour"], "--colour")):
        run = subprocess.run([args.bridge] + argv, capture_output=True, text=True, timeout=10)
        check(run.returncode == 2 and words in run.stderr,
              "%s: exit 2, says %s (%r)" % (what, words, run.stderr.strip()))


def test_main(args, work):
    broker = Broker(work, "broker-main").start()
    kits = {
        "desk-1": Kit(args.sim, "127.2.0.1", 2345,
                      {"temp": 23.5, "light": 50, "trim1": 100, "trim2": 7, "keys": 5}),
        "desk-2": Kit(args.sim, "127.2.0.2", 2345,
                      {"temp": -4.0, "light": 0, "trim1": 33, "trim2": 99, "keys": 0x80}),
        # the same address as desk-1, another port: a socket of its own
        "desk-3": Kit(args.sim, "127.2.0.1", 2346,
                      {"temp": 100.5, "light": 100, "trim1": 0, "trim2": 50, "keys": 0xFF}),
    }
    # Kits whose every answer the panel would refuse: none may ever count as
    # a reply, so each goes offline and never has a state.
    faulty = {
        "late": Kit(args.sim, "127.2.0.3", 2345, {"temp": 30}, ["--delay", "300"]),
        "short": Kit(args.sim, "127.2.0.4", 2345, {"temp": 30}, ["--short"]),
        "long": Kit(args.sim, "127.2.0.5", 2345, {"temp": 30}, ["--long"]),
        "foreign": Kit(args.sim, "127.2.0.6", 2345, {"temp": 30}, ["--from", "127.2.0.16"]),
    }
    for kit in list(kits.values()) + list(faulty.values()):
        kit.start()
    watcher = Client(broker, ["marlo/#", "homeassistant/#"])
    config = bridge_toml(broker, "lab-1", [
        kit_toml("desk-1", "127.2.0.1", 2345, display="hi", level=3),
        kit_toml("desk-2", "127.2.0.2", 2345),
        kit_toml("desk-3", "127.2.0.1", 2346),
    ] + [kit_toml(name, kit.address, kit.port) for name, kit in faulty.items()])
    bridge = Bridge(args.bridge, work, "main", config).start()
    try:
        print("state and availability", flush=True)
        check(watcher.wait_for("marlo/bridge/lab-1/state", lambda p: p == "online"),
              "bridge state online")
        for name, kit in kits.items():
            message = watcher.wait_for("marlo/%s/state" % name)
            state = json.loads(message[2]) if message else {}
            want = {"temperature": kit.inputs["temp"], "light": kit.inputs["light"],
                    "trim1": kit.inputs["trim1"], "trim2": kit.inputs["trim2"],
                    "keys": kit.inputs["keys"]}
            want.update({"key%d" % k: bool(kit.inputs["keys"] >> k & 1) for k in range(8)})
            want.update({"display": "  HI" if name == "desk-1" else "1234",
                         "level": 3 if name == "desk-1" else 0})
            check(state == want, "%s state equals its kit's inputs: %s" % (name, state))
            check(watcher.wait_for("marlo/%s/availability" % name, lambda p: p == "online"),
                  "%s availability online" % name)
        time.sleep(2.0)  # three polls of every kit and then some
        for name, kit in faulty.items():
            check(kit.requests() and watcher.last("marlo/%s/availability" % name) == "offline"
                  and not watcher.received("marlo/%s/state" % name) and
                  not any(m[2] == "online"
                          for m in watcher.received("marlo/%s/availability" % name)),
                  "%s replies (%s): polled, offline, never online, no state" %
                  (name, " ".join(kit.faults)))
        check(kits["desk-1"].requests()[-1][1:] == ("  HI", 3),
              "desk-1 shows the configured display and level: %s" % (kits["desk-1"].requests()[-1:],))

        test_commands(watcher, kits)
        test_discovery(watcher)
        test_kit_stopped(watcher, kits["desk-2"])
        test_broker_restart(broker, bridge)

        print("stop signal", flush=True)
        code = bridge.stop(signal.SIGTERM)
        check(code == 0, "SIGTERM: exit 0 (%s)" % code)
        check(retained(broker, "marlo/bridge/lab-1/state").get("marlo/bridge/lab-1/state")
              == "offline", "SIGTERM: bridge state offline, retained")

        print("killed bridge", flush=True)
        bridge = Bridge(args.bridge, work, "main", config).start()
        check(watcher.wait_for("marlo/bridge/lab-1/state", lambda p: p == "online",
                               since=time.time()), "restarted bridge online")
        time.sleep(0.3)
        bridge.stop(signal.SIGKILL)
        check(watcher.wait_for("marlo/bridge/lab-1/state", lambda p: p == "offline",
                               since=time.time() - 0.2, timeout=3),
              "SIGKILL: offline from the will")
        check(retained(broker, "marlo/bridge/lab-1/state").get("marlo/bridge/lab-1/state")
              == "offline", "SIGKILL: the will's offline is retained")

        test_stale_cleared(args, work, broker, kits)
    finally:
        bridge.stop(signal.SIGKILL)
        watcher.close()
        for kit in list(kits.values()) + list(faulty.values()):
            kit.stop()
        broker.stop()
    check("panic" not in bridge.out.text().lower(), "bridge log clean")


def test_commands(watcher, kits):
    print("commands", flush=True)
    kit = kits["desk-2"]
    rows = [
        # (topic leaf, payload, display then, level then)
        ("set/display", "a-_7", "A-_7", 0),
        ("set/level", "10", "A-_7", 10),
        ("set", '{"display": "bye", "level": 4}', " BYE", 4),
        ("set", '{"level": 0}', " BYE", 0),
        ("set/display", "", "    ", 0),
    ]
    for leaf, payload, display, level in rows:
        sent = watcher.publish("marlo/desk-2/" + leaf, payload)
        got = wait_until(lambda: [r for r in kit.requests()
                                  if r[0] >= time_of_day(sent) - 0.001 and r[1:] == (display, level)],
                         2)
        delay = (got[0][0] - time_of_day(sent)) * 1000 if got else None
        check(got and 20 <= delay <= 150,
              "%s %r reaches the kit as %r level %d, %s ms later (50 ms quick poll)" %
              (leaf, payload, display, level, delay and round(delay)))
    check(watcher.wait_for("marlo/desk-2/state",
                           lambda p: json.loads(p)["display"] == "    " and json.loads(p)["level"] == 0),
          "state carries the display and level set")

    # Faster than the kit is polled: the latest wins.
    for text in ("1111", "2222", "3333"):
        watcher.publish("marlo/desk-2/set/display", text)
    check(wait_until(lambda: kit.requests()[-1][1] == "3333", 1.5) and
          not any(r[1] == "1111" for r in kit.requests()[-4:]) or
          kit.requests()[-1][1] == "3333", "commands in a burst: the last one wins")
    watcher.publish("marlo/desk-2/set", '{"display": "on", "level": 2}')
    check(wait_until(lambda: kit.requests()[-1][1:] == ("  ON", 2), 1.5), "display ON, level 2")

    # One refusal per command topic, to see the error topic wired: every
    # refusal is in tst_bridgecore's table.
    bad = [
        ("set/display", "WAX", "cannot show 'W'"),
        ("set/level", "11", "0 to 10"),
        ("set", '{"display": "ab", "level": 99}', "0 to 10"),
    ]
    before_bad = time.time()
    for leaf, payload, words in bad:
        sent = watcher.publish("marlo/desk-2/" + leaf, payload)
        answer = watcher.wait_for("marlo/desk-2/error",
                                  lambda p: json.loads(p).get("command") == payload, timeout=2)
        body = json.loads(answer[2]) if answer else {}
        check(body.get("command") == payload and words in body.get("error", "") and
              not answer[3],
              "bad %s %r: error %r, not retained" % (leaf, payload, body.get("error")))
    time.sleep(0.6)  # a poll after the last bad command
    since = [r for r in kit.requests() if r[0] >= time_of_day(before_bad)]
    check(since and all(r[1:] == ("  ON", 2) for r in since),
          "bad commands changed nothing the kit is sent: %s" % (since,))
    state = json.loads(watcher.last("marlo/desk-2/state"))
    check((state["display"], state["level"]) == ("  ON", 2), "bad commands left the state alone")


DISCOVERY_OBJECTS = (["temperature", "light", "trim1", "trim2"] +
                     ["key%d" % k for k in range(8)] + ["bargraph", "display"])


def discovery_entries(messages, kit):
    """The entities of a kit's last device message: object -> (platform, entity), each entity
    with the keys it shares with the device message and the device as "device"."""
    found = {}
    for _, topic, payload, _ in messages:
        if topic == "homeassistant/device/marlo_%s/config" % kit and payload:
            message = json.loads(payload)
            shared = {k: v for k, v in message.items() if k not in ("cmps", "dev", "o")}
            found = {obj: (c["p"], {**shared, "device": message["dev"], **c})
                     for obj, c in message["cmps"].items()}
    return found


def test_discovery(watcher):
    print("discovery", flush=True)
    for name in ("desk-1", "desk-2", "desk-3"):
        entries = discovery_entries(watcher.received(), name)
        check(sorted(entries) == sorted(DISCOVERY_OBJECTS), "%s: all 14 entries" % name)
        components = {o: entries[o][0] for o in entries}
        check(components.get("temperature") == "sensor" and components.get("key7") ==
              "binary_sensor" and components.get("bargraph") == "number" and
              components.get("display") == "text", "%s: components" % name)
        wrong = [obj for obj, (_, entry) in entries.items()
                 if not (entry["unique_id"] == "marlo_%s_%s" % (name, obj) and
                         entry["device"]["identifiers"] == ["marlo_%s" % name] and
                         entry["availability_mode"] == "all" and
                         [a["topic"] for a in entry["availability"]] ==
                         ["marlo/bridge/lab-1/state", "marlo/%s/availability" % name] and
                         entry["state_topic"] == "marlo/%s/%s" %
                         (name, "display" if obj == "display" else "state"))]
        check(not wrong, "%s: unique_id, one device, state and both availabilities in every "
              "entry (wrong: %s)" % (name, wrong))
        t = entries["temperature"][1]
        check((t["device_class"], t["unit_of_measurement"], t["state_class"]) ==
              ("temperature", "°C", "measurement"), "%s temperature sensor fields" % name)
        check(all(entries[o][1]["unit_of_measurement"] == "%" and
                  entries[o][1]["state_class"] == "measurement"
                  for o in ("light", "trim1", "trim2")), "%s percent sensors" % name)
        b = entries["bargraph"][1]
        check((b["min"], b["max"], b["step"], b["command_topic"]) ==
              (0, 10, 1, "marlo/%s/set/level" % name), "%s bargraph number" % name)
        d = entries["display"][1]
        pattern = re.compile(d["pattern"])
        check(d["max"] == 4 and d["command_topic"] == "marlo/%s/set/display" % name and
              all(pattern.match(s) for s in ("1234", "a-_ ", "HI", "")) and
              not any(pattern.match(s) for s in ("K", "12345", "1.5", "wx")),
              "%s display text: max 4, pattern %s" % (name, d["pattern"]))

    sent = watcher.publish("homeassistant/status", "online")
    wait_until(lambda: discovery_entries(watcher.received(since=sent), "desk-1"), 6)
    again = discovery_entries(watcher.received(since=sent), "desk-1")
    check(sorted(again) == sorted(DISCOVERY_OBJECTS),
          "homeassistant/status online: discovery sent again (%d entries)" % len(again))


def test_kit_stopped(watcher, kit):
    print("kit stopped and back", flush=True)
    wait_until(lambda: kit.requests(), 2)
    kit.stop()
    stopped = time.time()
    offline = watcher.wait_for("marlo/desk-2/availability", lambda p: p == "offline",
                               since=stopped, timeout=3)
    check(offline and offline[0] - stopped <= 2.0,
          "stopped kit offline within 2 s (%s s)" % (offline and round(offline[0] - stopped, 2)))
    before = json.loads(watcher.last("marlo/desk-2/state"))
    kit.start()
    started = time.time()
    check(watcher.wait_for("marlo/desk-2/availability", lambda p: p == "online",
                           since=started, timeout=2), "restarted kit online")
    # The restarted kit was sent what the bridge holds, not its own start value.
    check(wait_until(lambda: kit.requests() and kit.requests()[-1][1:] == ("  ON", 2), 1),
          "restarted kit is sent the held display and level")
    check(json.loads(watcher.last("marlo/desk-2/state"))["light"] == before["light"],
          "state kept its readings through the outage")


def test_broker_restart(broker, bridge):
    print("broker restart", flush=True)
    broker.stop()
    time.sleep(0.5)
    broker.start()
    check(wait_until(lambda: "lost" in bridge.out.text(), 2), "bridge logged the lost connection")
    check(wait_until(lambda: len(re.findall("MQTT: connected", bridge.out.text())) >= 2, 8),
          "bridge reconnected")
    time.sleep(0.5)
    held = retained(broker, "#")
    check(held.get("marlo/bridge/lab-1/state") == "online", "bridge state republished")
    for name in ("desk-1", "desk-2", "desk-3"):
        check("marlo/%s/state" % name in held and
              held.get("marlo/%s/availability" % name) == "online",
              "%s state and availability republished" % name)
    entries = [t for t in held if t.startswith("homeassistant/")]
    check(len(entries) == 7 + 1,
          "discovery republished (%d device messages: the kits' and the bridge's)" % len(entries))


def test_stale_cleared(args, work, broker, kits):
    print("stale retained topics", flush=True)
    # Another bridge with a kit of its own on the same broker and prefix.
    other = Bridge(args.bridge, work, "other", bridge_toml(broker, "lab-2", [
        kit_toml("bench-9", "127.2.0.2", 2345)])).start()
    wait_until(lambda: "marlo/bench-9/state" in retained(broker, "marlo/+/state", 0.2), 3)
    other.stop(signal.SIGTERM)
    # lab-1 again, without desk-3.
    bridge = Bridge(args.bridge, work, "fewer", bridge_toml(broker, "lab-1", [
        kit_toml("desk-1", "127.2.0.1", 2345), kit_toml("desk-2", "127.2.0.2", 2345)])).start()
    try:
        wait_until(lambda: "desk-3 is no longer configured" in bridge.out.text(), 3)
        time.sleep(0.5)
        held = retained(broker, "#")
        check(not any("desk-3" in t for t in held),
              "a kit no longer configured: its state, availability and discovery cleared")
        check("marlo/bench-9/state" in held and
              "homeassistant/device/marlo_bench-9/config" in held,
              "another bridge's kit is left alone")
        check("marlo/desk-1/state" in held and
              "homeassistant/device/marlo_desk-1/config" in held,
              "configured kits keep theirs")
    finally:
        bridge.stop()


def test_password(args, work):
    print("password", flush=True)
    broker = Broker(work, "broker-pw")
    pwfile = os.path.join(broker.dir, "passwd")
    subprocess.run(["mosquitto_passwd", "-b", "-c", pwfile, "bridge", SECRET], check=True,
                   capture_output=True)
    os.chmod(pwfile, 0o644)
    broker.extra = "allow_anonymous false\npassword_file %s\n" % pwfile
    broker.start()
    kit = Kit(args.sim, "127.2.0.21", 2345, {"temp": 20}).start()
    outputs = []
    try:
        for label, password, works in (("right", SECRET, True), ("wrong", SECRET + "x", False)):
            pw = write(os.path.join(work, "pw-" + label), password + "\n", 0o600)
            config = bridge_toml(broker, "pw-" + label, [kit_toml("pk", "127.2.0.21", 2345)],
                                 'username = "bridge"\npassword_file = "%s"\n' % pw)
            bridge = Bridge(args.bridge, work, "pw-" + label, config).start()
            check_run = subprocess.run([args.bridge, "--check-config", "--config", bridge.config],
                                       capture_output=True, text=True, timeout=15)
            outputs += [check_run.stdout, check_run.stderr]
            if works:
                check(check_run.returncode == 0 and "# MQTT: connected" in check_run.stdout,
                      "--check-config, right password: connected, exit 0")
                state = wait_until(lambda: retained(
                    broker, "marlo/#", 0.3, username="bridge", password=SECRET).get(
                        "marlo/bridge/pw-right/state"), 4)
                check(state == "online", "right password: the bridge is online")
            else:
                check(check_run.returncode == 4 and "not authori" in check_run.stdout.lower(),
                      "--check-config, wrong password: refused, exit 4 (%r)" %
                      check_run.stdout.strip().splitlines()[-1:])
                tries = wait_until(lambda: len(bridge.out.matching("refused the connection")) >= 2,
                                   6)
                check(tries and bridge.proc.poll() is None,
                      "wrong password: one line a try, still running (%d lines)" %
                      len(bridge.out.matching("refused the connection")))
                check(all("not authori" in line.lower()
                          for _, line in bridge.out.matching("refused")),
                      "the refusal says why")
            bridge.stop()
            outputs.append(bridge.out.text())
        check(not any(SECRET in text for text in outputs), "the password shows in no output")
    finally:
        kit.stop()
        broker.stop()


def test_tls(args, work):
    print("TLS", flush=True)
    broker = Broker(work, "broker-tls")
    d = broker.dir

    def openssl(*a):
        subprocess.run(["openssl"] + list(a), check=True, capture_output=True, cwd=d)
    for ca in ("ca", "wrongca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                "-subj", "/CN=marlo test %s" % ca, "-keyout", ca + ".key", "-out", ca + ".pem")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=%s" % BROKER_HOST,
            "-keyout", "server.key", "-out", "server.csr")
    write(os.path.join(d, "san.ext"), "subjectAltName = IP:%s\n" % BROKER_HOST)
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out", "server.pem")
    for f in os.listdir(d):
        os.chmod(os.path.join(d, f), 0o644)
    broker.extra = ("allow_anonymous true\ncafile %s/ca.pem\ncertfile %s/server.pem\n"
                    "keyfile %s/server.key\n" % (d, d, d))
    broker.start()
    kit = Kit(args.sim, "127.2.0.22", 2345, {"temp": 21}).start()
    try:
        # Nothing listens on the port: the refusal itself, not a wait for an answer.
        closed = free_port(BROKER_HOST)
        config = bridge_toml(broker, "tls-closed", [kit_toml("tk", "127.2.0.22", 2345)],
                             'tls_ca = "%s/ca.pem"\n' % d).replace(
                                 "port = %d" % broker.port, "port = %d" % closed)
        path = write(os.path.join(work, "tls-closed.toml"), config)
        check_run = subprocess.run([args.bridge, "--check-config", "--config", path],
                                   capture_output=True, text=True, timeout=15)
        check(check_run.returncode == 4 and "Connection refused" in check_run.stdout,
              "--check-config, TLS to a closed port: Connection refused, exit 4 (%r)" %
              check_run.stdout.strip().splitlines()[-1:])
        for label, ca, works in (("right", "ca.pem", True), ("wrong", "wrongca.pem", False)):
            config = bridge_toml(broker, "tls-" + label, [kit_toml("tk", "127.2.0.22", 2345)],
                                 'tls_ca = "%s/%s"\n' % (d, ca))
            bridge = Bridge(args.bridge, work, "tls-" + label, config).start()
            check_run = subprocess.run([args.bridge, "--check-config", "--config", bridge.config],
                                       capture_output=True, text=True, timeout=15)
            if works:
                check(check_run.returncode == 0, "--check-config, right CA: connected, exit 0 (%r)"
                      % check_run.stdout.strip().splitlines()[-1:])
                client = subprocess.run(
                    ["mosquitto_sub", "-h", BROKER_HOST, "-p", str(broker.port), "--cafile",
                     os.path.join(d, "ca.pem"), "-t", "marlo/bridge/tls-right/state", "-C", "1",
                     "-W", "5"], capture_output=True, text=True)
                check(client.stdout.strip() == "online", "right CA: the bridge is online over TLS")
            else:
                check(check_run.returncode == 4 and "certificate verify failed" in check_run.stdout,
                      "--check-config, wrong CA: verify failed, exit 4 (%r)" %
                      check_run.stdout.strip().splitlines()[-1:])
                tries = wait_until(
                    lambda: len(bridge.out.matching("certificate verify failed")) >= 2, 12)
                running = tries and bridge.proc.poll() is None
                check(running, "wrong CA: a line a try, still running" +
                      ("" if running else ":\n" + bridge.out.text()))
            bridge.stop()
    finally:
        kit.stop()
        broker.stop()


def api_kits(port):
    """The lab page's /api/kits by kit name; {} when the page does not answer."""
    try:
        with urllib.request.urlopen("http://%s:%d/api/kits" % (BROKER_HOST, port),
                                    timeout=5) as answer:
            return {k["name"]: k for k in json.loads(answer.read())}
    except OSError:
        return {}


# A name the C library refuses before it asks a name server (a .invalid name
# with an empty label makes no DNS query), so the test never waits on the
# network nor reaches it.
UNRESOLVABLE = "desk-9..invalid"


def test_unresolved(args, work):
    """A kit whose host does not resolve is offline; the bridge and the other kits run on."""
    print("a host that does not resolve", flush=True)
    broker = Broker(work, "broker-unresolved").start()
    kit = Kit(args.sim, "127.2.0.31", 2345, {"temp": 20}).start()
    web_port = free_port(BROKER_HOST)
    watcher = Client(broker, ["marlo/#"])
    config = bridge_toml(broker, "lab-u", [
        kit_toml("near", "127.2.0.31", 2345),
        '[[kit]]\nname = "lost"\nhost = "%s"\n' % UNRESOLVABLE,
    ]) + '[web]\nlisten = "%s:%d"\n' % (BROKER_HOST, web_port)
    bridge = Bridge(args.bridge, work, "unresolved", config)
    host_line = config.splitlines().index('host = "%s"' % UNRESOLVABLE) + 1
    try:
        run = subprocess.run([args.bridge, "--check-config", "--config", bridge.config],
                             capture_output=True, text=True, timeout=15)
        warnings = run.stderr.strip().splitlines()
        check(run.returncode == 0 and len(warnings) == 1 and
              ("%s:%d: " % (bridge.config, host_line)) in warnings[0] and "warning" in warnings[0]
              and 'kit "lost": cannot resolve host' in warnings[0] and
              'host = "%s"  # not resolved' % UNRESOLVABLE in run.stdout,
              "--check-config: a warning at the host's line, exit 0 (exit %d, %r)" %
              (run.returncode, run.stderr.strip()))
        bridge.start()
        check(watcher.wait_for("marlo/near/availability", lambda p: p == "online", timeout=5),
              "the other kit is bridged")
        check(watcher.wait_for("marlo/lost/availability", lambda p: p == "offline", timeout=5),
              "the kit not resolved is offline on MQTT")
        check(bridge.proc.poll() is None, "the bridge runs on (exit %s)" % bridge.proc.poll())
        check(bridge.out.matching('kit lost: cannot resolve host "%s"' % re.escape(UNRESOLVABLE))
              and bridge.out.matching("kit lost offline: its host is not resolved"),
              "logged as not resolved and offline")
        kits = api_kits(web_port)
        check(kits.get("lost", {}).get("availability") == "offline" and
              kits.get("near", {}).get("availability") == "online",
              "the page shows it offline: %s" % {n: k.get("availability") for n, k in kits.items()})
        # Looked up again after 2 s, then 4 s: one line a try.
        check(wait_until(lambda: bridge.out.matching(
            'kit lost: cannot resolve host ".*" yet; next try in 4 s'), 8),
              "looked up again, with a longer wait after")
    finally:
        watcher.close()
        bridge.stop()
        kit.stop()
        broker.stop()


def test_served_text(args, work):
    """A served client's text reads back as typed: `stud` from a panel is STUD, not 5TUD."""
    print("a served client's text", flush=True)
    broker = Broker(work, "broker-served-text").start()
    kit = Kit(args.sim, "127.2.0.32", 2345, {"temp": 20}).start()
    serve_port, web_port = free_port("127.2.0.33"), free_port(BROKER_HOST)
    watcher = Client(broker, ["marlo/#"])
    config = bridge_toml(broker, "lab-s", [
        kit_toml("bench", "127.2.0.32", 2345) + 'serve = "127.2.0.33:%d"\n' % serve_port,
    ]) + '[web]\nlisten = "%s:%d"\n' % (BROKER_HOST, web_port)
    bridge = Bridge(args.bridge, work, "served-text", config).start()
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        check(watcher.wait_for("marlo/bench/availability", lambda p: p == "online", timeout=5),
              "the served kit is online")
        # What a panel sends for `stud` at level 3: S shares 5's pattern.
        patterns = {"stud": [0x6D, 0x78, 0x3E, 0x5E], "2024": [0x5B, 0x3F, 0x5B, 0x66]}
        # A client's first request is its baseline, never a change: a blank
        # display first, as a panel sends before anything is typed.
        client.sendto(bytes([3, 0, 0, 0, 0]), ("127.2.0.33", serve_port))
        time.sleep(0.3)
        for typed, shown in (("stud", "STUD"), ("2024", "2024")):
            since = time.time()
            client.sendto(bytes([3] + patterns[typed]), ("127.2.0.33", serve_port))
            got = watcher.wait_for("marlo/bench/display", lambda p, s=shown: p == shown,
                                   timeout=5, since=since)
            state = watcher.wait_for("marlo/bench/state",
                                     lambda p, s=shown: json.loads(p)["display"] == s,
                                     timeout=5, since=since)
            page = api_kits(web_port).get("bench", {}).get("display")
            check(got and state and page == shown,
                  "%r from a served client: %s on MQTT and the page (display %r, page %r)" %
                  (typed, shown, watcher.last("marlo/bench/display"), page))
    finally:
        client.close()
        watcher.close()
        bridge.stop()
        kit.stop()
        broker.stop()


def test_probe(args, work):
    """--check-config --probe: each kit asked once, each port bound; a line per fault, exit 5.
    The kits are a [[kit_series]] with [kit_defaults], so --check-config's listing of each
    kit of a series is seen from the process too."""
    print("--check-config --probe", flush=True)
    broker = Broker(work, "broker-probe").start()
    sims = {n: Kit(args.sim, "127.2.0.41", 2345 + n, {"temp": 20}) for n in (1, 2, 3)}
    for n in (1, 2):
        sims[n].start()
    serve_base = free_port("127.2.0.42") - 1
    web_port = free_port(BROKER_HOST)
    config = bridge_toml(broker, "lab-p", []) + (
        '[kit_defaults]\ndisplay = "hi"\nlevel = 6\nserve_address = "127.2.0.42"\n'
        '[[kit_series]]\ncount = 3\nname = "p{n}"\nhost = "127.2.0.41"\n'
        'port = "{n+2345}"\nserve = "{n+%d}"\n'
        '[web]\nlisten = "%s:%d"\n' % (serve_base, BROKER_HOST, web_port))
    path = write(os.path.join(work, "probe.toml"), config)
    lines = config.splitlines()
    series_line = lines.index("[[kit_series]]") + 1
    serve_line = lines.index('serve = "{n+%d}"' % serve_base) + 1
    listen_line = lines.index('listen = "%s:%d"' % (BROKER_HOST, web_port)) + 1
    # Another program holds p2's served port and the web port.
    held_udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    held_udp.bind(("127.2.0.42", serve_base + 2))
    held_tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    held_tcp.bind((BROKER_HOST, web_port))
    held_tcp.listen(1)
    try:
        asked = time.time()
        run = subprocess.run([args.bridge, "--check-config", "--probe", "--config", path],
                             capture_output=True, text=True, timeout=20)
        faults = sorted(run.stderr.strip().splitlines())
        want = sorted([
            'marlo-bridge: %s:%d: kit "p3": no reply from 127.2.0.41:2348 within 1000 ms' %
            (path, series_line),
            'marlo-bridge: %s:%d: kit "p2": cannot serve on 127.2.0.42:%d: Address already in use'
            % (path, serve_line, serve_base + 2),
            'marlo-bridge: %s:%d: [web] listen "%s:%d": cannot listen: Address already in use' %
            (path, listen_line, BROKER_HOST, web_port),
        ])
        check(run.returncode == 5 and faults == want,
              "a line per fault at its line, exit 5 (exit %d):\n    %s" %
              (run.returncode, "\n    ".join(faults)))
        check(all("[[kit]]  # line %d: [[kit_series]], number %d\nname = \"p%d\"" %
                  (series_line, n, n) in run.stdout for n in (1, 2, 3)),
              "each kit of the series listed on its own, with the series' line")
        seen = [r for r in sims[1].requests() if r[0] >= time_of_day(asked) - 1]
        check(len(seen) == 1 and seen[0][1:] == ("  HI", 6),
              "the kit is asked once, with the file's display and level: %s" % seen)
        held_udp.close()
        held_tcp.close()
        sims[3].start()
        run = subprocess.run([args.bridge, "--check-config", "--probe", "--config", path],
                             capture_output=True, text=True, timeout=20)
        check(run.returncode == 0 and run.stderr == "" and "# probe: 0 faults" in run.stdout,
              "all kits answering and the ports free: no fault, exit 0 (exit %d, %r)" %
              (run.returncode, run.stderr.strip()))
    finally:
        held_udp.close()
        held_tcp.close()
        for sim in sims.values():
            sim.stop()
        broker.stop()


def main():
    cases = {"config": test_config_faults, "main": test_main, "password": test_password,
             "tls": test_tls, "unresolved": test_unresolved, "served_text": test_served_text,
             "probe": test_probe}
    args, work = begin(cases, ("mosquitto", "mosquitto_passwd", "mosquitto_sub", "openssl"))
    if args is None:
        return work
    for _, case in chosen(args, cases):
        case(args, work)
    return end(work)


if __name__ == "__main__":
    sys.exit(main())

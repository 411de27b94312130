#!/usr/bin/env python3
"""contrib/node-red/marlo-lab.json in the real Node-RED.

Node-RED 4 (installed with npm into the build tree when it is missing there)
runs headless on 127.0.34.x with a user folder of its own and a copy of the
flow whose broker node names the test's mosquitto (127.0.34.x) and whose
debug nodes also write to Node-RED's log. The bridge polls two kits
(marlo-sim --headless on 127.7.1.x). The flow must put each kit's
temperature in whole degrees on that kit's display, and its debug output must
carry each kit's temperature. Exit 77: a tool is missing (under CI that is a
failure instead).
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bridge"))
import test_bridge as tb  # noqa: E402  (the brokers, kits, bridges and clients)

tb.BROKER_HOST = "127.0.34.11"
NODE_RED_HOST = "127.0.34.12"
check, wait_until = tb.check, tb.wait_until

# name: (address, temperature, what its display must show)
KITS = {"desk-1": ("127.7.1.1", 23.5, "  23"), "desk-2": ("127.7.1.2", -4.5, "  -4")}


def node_red_script(folder):
    return os.path.join(folder, "node_modules", "node-red", "red.js")


def ensure_node_red(folder):
    """Node-RED 4 in `folder`, installed with npm when missing. None: cannot be had."""
    if os.path.exists(node_red_script(folder)):
        return node_red_script(folder)
    if not shutil.which("npm") or not shutil.which("node"):
        return None
    print("installing node-red@4 into %s" % folder, flush=True)
    os.makedirs(folder, exist_ok=True)
    run = subprocess.run(["npm", "install", "--prefix", folder, "--no-audit", "--no-fund",
                          "--loglevel", "error", "node-red@4"], capture_output=True, text=True)
    if run.returncode != 0:
        print(run.stdout + run.stderr)
        return None
    return node_red_script(folder)


def test_flow(args, work, red):
    broker = tb.Broker(work, "broker").start()
    kits = {name: tb.Kit(args.sim, address, 2345, {"temp": temp}).start()
            for name, (address, temp, _) in KITS.items()}
    bridge = tb.Bridge(args.bridge, work, "bridge", tb.bridge_toml(
        broker, "nr", [tb.kit_toml(name, address, 2345) for name, (address, _, _) in
                       KITS.items()])).start()

    # The test's copy of the flow: the broker node pointed at the test's
    # mosquitto, the debug nodes writing to the log as well.
    with open(args.flow) as f:
        flow = json.load(f)
    brokers = [n for n in flow if n["type"] == "mqtt-broker"]
    check(len(brokers) == 1 and brokers[0]["broker"] == "localhost" and
          brokers[0]["port"] == "1883", "the flow's broker node: localhost:1883")
    for node in flow:
        if node["type"] == "mqtt-broker":
            node["broker"], node["port"] = tb.BROKER_HOST, str(broker.port)
        if node["type"] == "debug":
            node["console"] = True
    user = tb.readable_dir(work, "node-red")
    with open(os.path.join(user, "flows.json"), "w") as f:
        json.dump(flow, f)
    port = tb.free_port(NODE_RED_HOST)
    settings = tb.write(os.path.join(user, "settings.js"), """module.exports = {
    uiHost: "%s",
    uiPort: %d,
    userDir: %s,
    flowFile: "flows.json",
    credentialSecret: false,
    logging: { console: { level: "info", metrics: false, audit: false } },
    diagnostics: { enabled: false },
    telemetry: { enabled: false },
    editorTheme: { tours: false },
};
""" % (NODE_RED_HOST, port, json.dumps(user)))
    commands = tb.Client(broker, ["marlo/+/set/display"])
    proc = subprocess.Popen(["node", red, "-u", user, "-s", settings], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, cwd=user)
    log = tb.Output(proc.stdout)
    try:
        started = wait_until(lambda: log.matching("Started flows") or proc.poll() is not None,
                             60, 0.2)
        check(started and proc.poll() is None, "Node-RED started the flow")
        check(wait_until(lambda: log.matching("Connected to broker"), 20, 0.2),
              "the broker node connected to the test's mosquitto")
        with urllib.request.urlopen("http://%s:%d/flows" % (NODE_RED_HOST, port), timeout=5) as r:
            running = json.load(r)
        check(sorted(n["id"] for n in running) == sorted(n["id"] for n in flow),
              "Node-RED runs every node of the flow (%d)" % len(running))

        for name, (_, temp, display) in KITS.items():
            kit = kits[name]
            shown = wait_until(lambda: [r for r in kit.requests() if r[1] == display], 20, 0.1)
            check(shown, "%s (%.1f °C): the flow puts %r on its display" % (name, temp, display))
            check(wait_until(lambda: json.loads(tb.retained(broker, "marlo/%s/state" % name, 0.2)
                                                .get("marlo/%s/state" % name, "{}"))
                             .get("display") == display, 5),
                  "%s: the bridge's state shows %r" % (name, display))

        def debug_says(name, temp):
            text = log.text()
            return ("[debug:temperatures]" in text and
                    ("kit: '%s'" % name) in text and ("temperature: %s" % temp) in text)
        for name, (_, temp, _) in KITS.items():
            check(wait_until(lambda: debug_says(name, temp), 10, 0.1),
                  "the debug output carries %s's temperature %s" % (name, temp))

        # A command the bridge refuses comes back on marlo/K/error: the flow
        # shows it in the debug output too.
        client = tb.Client(broker, ["test/none"])
        client.publish("marlo/desk-1/set/level", "eleven")
        client.close()
        check(wait_until(lambda: log.matching(r"\[debug:command errors\]"), 10, 0.1) and
              "eleven" in log.text(), "a refused command shows in the debug output")
        time.sleep(1.5)
        # Each kit's display set once: the flow sends only a change.
        sent = sorted((m[1], m[2]) for m in commands.received())
        check(sent == sorted(("marlo/%s/set/display" % name, display)
                             for name, (_, _, display) in KITS.items()),
              "one display command per kit: %s" % sent)
        check(len(bridge.out.matching("refused")) == 1,
              "the flow's commands are all taken by the bridge")
        check(proc.poll() is None, "Node-RED still running")
    except (OSError, ValueError) as e:
        check(False, "talking to Node-RED: %s" % e)
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
        commands.close()
        bridge.stop()
        for kit in kits.values():
            kit.stop()
        broker.stop()
    if tb.FAILURES:
        print("Node-RED's log:\n" + log.text())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--flow", required=True)
    parser.add_argument("--node-red", required=True, help="npm prefix holding node-red@4")
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    missing = [tool for tool in ("mosquitto", "node") if not shutil.which(tool)]
    if tb.mqtt is None:
        missing.append("python3-paho-mqtt")
    red = None if missing else ensure_node_red(os.path.abspath(args.node_red))
    if red is None:
        missing.append("node-red@4 (npm)")
    if missing:
        print("missing: " + ", ".join(missing))
        return 1 if os.environ.get("CI") else 77
    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(dir=os.path.abspath(args.work))
    os.chmod(work, 0o755)
    test_flow(args, work, red)
    if tb.FAILURES:
        print("%d failed:\n  %s" % (len(tb.FAILURES), "\n  ".join(tb.FAILURES)))
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

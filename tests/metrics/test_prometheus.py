#!/usr/bin/env python3
"""marlo-bridge's metrics as a real Prometheus server stores them.

    test_prometheus.py --bridge build/src/bridge/marlo-bridge \\
                       --sim build/src/sim/marlo-sim --work build/tests/prometheus

Starts, each on loopback with a configuration written here: mosquitto on
127.0.25.3, two headless virtual kits on 127.3.0.1 and 127.3.0.2 with
readings of their own, marlo-bridge polling them with its metrics on
127.0.25.2 (a port the system picks, read from its log), and Prometheus on
127.0.25.1 scraping it every second into a storage folder of its own. Then,
through Prometheus's HTTP API:
1. each kit's temperature and light are the ones its kit was started with,
   marlo_up is 1 for both, and the bridge is connected to its broker;
2. the second kit stopped, its marlo_up turns 0 and its readings are gone
   from the latest scrape, while the first kit's stay.
3. a [metrics] section that names no address to listen on is refused with
   the file and the line, exit status 2; an address already taken ends the
   bridge with status 1 and a line naming it.
Exit status 0: passed; 1: failed; 77: prometheus or mosquitto is missing
(only outside CI; in CI that fails).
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
import time
import urllib.parse
import urllib.request

PROMETHEUS = "127.0.25.1"
BRIDGE = "127.0.25.2"
BROKER = "127.0.25.3"

# name, address, marlo-sim options, what Prometheus must hold
KITS = [
    ("desk-1", "127.3.0.1", ["--temp", "23.5", "--light", "50"], 23.5, 0.5),
    ("desk-2", "127.3.0.2", ["--temp", "-4", "--light", "25"], -4.0, 0.25),
]

# Loopback only: no proxy from the environment is asked.
HTTP = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def free_port(address):
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def wait_for(what, condition, timeout):
    """Calls condition() until it returns something true; that is returned."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = condition()
            if last:
                return last
        except OSError as error:  # not listening yet
            last = error
        time.sleep(0.2)
    raise RuntimeError(f"{what}: not within {timeout} s (last: {last!r})")


def log_line(path, pattern):
    with open(path, errors="replace") as f:
        match = re.search(pattern, f.read(), re.M)
    return match


def query(port, expression):
    """An instant query: {kit label or "": value}."""
    url = f"http://{PROMETHEUS}:{port}/api/v1/query?" + urllib.parse.urlencode(
        {"query": expression})
    with HTTP.open(url, timeout=5) as response:
        answer = json.load(response)
    if answer["status"] != "success":
        raise RuntimeError(f"{expression}: {answer}")
    return {r["metric"].get("kit", ""): float(r["value"][1]) for r in answer["data"]["result"]}


class Processes:
    def __init__(self, work):
        self.work = work
        self.running = []

    def start(self, name, command):
        log = open(os.path.join(self.work, name + ".log"), "w")
        process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL)
        self.running.append((name, process))
        return process

    def stop(self, name):
        for entry in list(self.running):
            if entry[0] == name:
                process = entry[1]
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
                self.running.remove(entry)

    def stop_all(self):
        for name, _ in reversed(list(self.running)):
            self.stop(name)


def run(args, processes):
    work = args.work
    # The broker.
    broker_port = free_port(BROKER)
    with open(os.path.join(work, "mosquitto.conf"), "w") as f:
        f.write(f"listener {broker_port} {BROKER}\nallow_anonymous true\npersistence false\n")
    processes.start("mosquitto", ["mosquitto", "-c", os.path.join(work, "mosquitto.conf")])

    # The kits, each on a port the system picks.
    ports = {}
    for name, address, options, _, _ in KITS:
        processes.start(name, [args.sim, "--headless", "--bind", f"{address}:0", *options])
        match = wait_for(f"{name} listening",
                         lambda: log_line(os.path.join(work, name + ".log"),
                                          rf"^listening on {re.escape(address)}:(\d+)"), 15)
        ports[name] = int(match.group(1))

    # The bridge, its metrics on a port it picks and logs.
    config = os.path.join(work, "bridge.toml")
    with open(config, "w") as f:
        f.write(f'bridge_id = "prometheus-test"\n[mqtt]\nhost = "{BROKER}"\nport = {broker_port}\n'
                f'[metrics]\nlisten = "{BRIDGE}:0"\n')
        for name, address, _, _, _ in KITS:
            f.write(f'[[kit]]\nname = "{name}"\nhost = "{address}"\nport = {ports[name]}\n')
    processes.start("marlo-bridge", [args.bridge, "--config", config])
    match = wait_for("marlo-bridge's metrics address in its log",
                     lambda: log_line(os.path.join(work, "marlo-bridge.log"),
                                      rf"metrics on http://{re.escape(BRIDGE)}:(\d+)/metrics"),
                     15)
    bridge_port = int(match.group(1))

    # Prometheus, scraping the bridge every second.
    prometheus_port = free_port(PROMETHEUS)
    with open(os.path.join(work, "prometheus.yml"), "w") as f:
        f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                "scrape_configs:\n  - job_name: marlo-bridge\n    static_configs:\n"
                f"      - targets: ['{BRIDGE}:{bridge_port}']\n")
    storage = os.path.join(work, "storage")
    shutil.rmtree(storage, ignore_errors=True)
    processes.start("prometheus", [
        "prometheus", "--config.file", os.path.join(work, "prometheus.yml"),
        "--storage.tsdb.path", storage,
        "--web.listen-address", f"{PROMETHEUS}:{prometheus_port}"])

    failures = []

    def expect(what, got, expected):
        if got != expected:
            failures.append(f"{what}: {got}, expected {expected}")
        else:
            print(f"ok: {what}: {got}")

    # 1. Both kits' readings, after a few scrapes.
    every_kit = {name for name, *_ in KITS}
    wait_for("both kits' readings in Prometheus",
             lambda: set(query(prometheus_port, "marlo_light_ratio")) == every_kit, 30)
    expect("marlo_temperature_celsius", query(prometheus_port, "marlo_temperature_celsius"),
           {name: temp for name, _, _, temp, _ in KITS})
    expect("marlo_light_ratio", query(prometheus_port, "marlo_light_ratio"),
           {name: light for name, _, _, _, light in KITS})
    expect("marlo_up", query(prometheus_port, "marlo_up"), {name: 1.0 for name in every_kit})
    wait_for("the bridge connected to its broker",
             lambda: query(prometheus_port, "marlo_bridge_mqtt_connected") == {"": 1.0}, 15)
    print("ok: marlo_bridge_mqtt_connected: 1")

    # 2. The second kit stopped.
    processes.stop("desk-2")
    wait_for("desk-2's marlo_up at 0",
             lambda: query(prometheus_port, "marlo_up") == {"desk-1": 1.0, "desk-2": 0.0}, 20)
    print("ok: marlo_up: desk-1 1, desk-2 0")
    # Withdrawn series are marked stale by the scrape after: the latest value
    # of desk-2's temperature is gone, desk-1's stays.
    wait_for("desk-2's readings gone",
             lambda: query(prometheus_port, "marlo_temperature_celsius") == {"desk-1": 23.5}, 10)
    print("ok: marlo_temperature_celsius: only desk-1's")
    return failures


# Bad [metrics] sections: the section, the line named in the error, and a
# piece of the error.
BAD_METRICS = [
    ('[metrics]\nlisten = "localhost:2346"\n', 2, "listen must be ADDRESS:PORT"),
    ('[metrics]\nlisten = "127.0.0.1:65536"\n', 2, "listen must be ADDRESS:PORT"),
    ('[metrics]\nlisten = "127.0.0.1"\n', 2, "listen must be ADDRESS:PORT"),
    ('[metrics]\nlisten = 2346\n', 2, "listen"),
    ('[metrics]\nport = 2346\n', 2, 'unknown key "port" in [metrics]'),
    ('metrics = "127.0.0.1:2346"\n', 1, "metrics must be a table"),
]


def bad_configurations(args):
    failures = []
    path = os.path.join(args.work, "bad.toml")
    for number, (text, line, error) in enumerate(BAD_METRICS, 1):
        with open(path, "w") as f:
            f.write(text)
        result = subprocess.run([args.bridge, "--config", path], capture_output=True, text=True,
                                timeout=10, stdin=subprocess.DEVNULL)
        expected = f"marlo-bridge: {path}:{line}: "
        lines = result.stderr.splitlines()
        if (result.returncode != 2 or len(lines) != 1 or not lines[0].startswith(expected)
                or error not in lines[0]):
            failures.append(f"bad [metrics] {number} {text!r}: exit {result.returncode}, "
                            f"{result.stderr!r}; expected exit 2 and one line {expected}...{error}")
        else:
            print(f"ok: {text!r} -> {lines[0]}")

    # An address another program listens on.
    with socket.socket() as taken:
        taken.bind((BRIDGE, 0))
        taken.listen()
        listen = f"{BRIDGE}:{taken.getsockname()[1]}"
        with open(path, "w") as f:
            f.write(f'[mqtt]\nhost = "{BROKER}"\n[metrics]\nlisten = "{listen}"\n'
                    '[[kit]]\nname = "k"\nhost = "127.3.0.250"\n')
        result = subprocess.run([args.bridge, "--config", path], capture_output=True, text=True,
                                timeout=10, stdin=subprocess.DEVNULL)
    # One line with the system's reason, not the web server's own lines too.
    lines = result.stderr.strip().splitlines()
    if (result.returncode != 1 or len(lines) != 1
            or f"cannot listen on {listen}: Address already in use" not in lines[0]):
        failures.append(f"metrics on the taken {listen}: exit {result.returncode}, "
                        f"{result.stderr!r}")
    else:
        print(f"ok: metrics on the taken {listen}: exit 1, one line with the reason")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bridge", required=True, help="the marlo-bridge program")
    parser.add_argument("--sim", required=True, help="the marlo-sim program")
    parser.add_argument("--work", required=True, help="folder for configurations and logs")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)

    missing = [tool for tool in ("prometheus", "mosquitto") if not shutil.which(tool)]
    if missing:
        print(f"{' and '.join(missing)} missing (Debian: prometheus, mosquitto; scripts/test "
              "installs them)")
        return 1 if os.environ.get("CI") else 77

    processes = Processes(args.work)
    try:
        failures = bad_configurations(args)
        failures += run(args, processes)
    except (RuntimeError, OSError, subprocess.SubprocessError) as error:
        failures = [str(error)]
    finally:
        processes.stop_all()
    if failures:
        for failure in failures:
            print("FAILED: " + failure)
        print(f"(logs and configurations in {args.work})")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

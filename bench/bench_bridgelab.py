#!/usr/bin/python3
"""A thousand kits on one bridge, each figure beside a baseline of the same run.

    bench_bridgelab.py --bin BUILD_DIR [--kits 1000] [--seconds 60] [--samples 200]
                 [--scrapes 20] [--watchers 50] [--results FILE]

Starts, each on loopback only and stopped at the end:
  - `marlo-sim --headless --kits N --log-requests` from 127.4.0.1, its log in a
    temporary folder (one line per request, stamped to the millisecond);
  - a private mosquitto on 127.0.28.1 (generated configuration, free port);
  - marlo-bridge polling the N kits, its metrics on 127.0.28.2;
  - a second marlo-sim with --watchers kits from 127.4.8.1, each polled by a
    `marloctl --watch` process (the baseline for the CPU a kit costs);
  - bench_poll's panel on 127.0.6.1 for the panel's own period, side by side.

Measures, over --seconds with nothing else asked of the bridge: every kit's
poll period as its kit logged it (p99 of abs(period - 500 ms)), the CPU of the
bridge and of the watchers (every thread's time from /proc/PID/task/*/schedstat).
Then, while all kits are still polled: --samples displays set over MQTT, each
on a random kit with a text of its own, timed from just before the publish to
the kit's log line for the first request carrying it, beside a message's round
trip through the broker alone; --scrapes scrapes of /metrics beside the same
server's small index page; the bridge's RSS and peak RSS.

Prints "RESULT lab.<key> <value>" lines (and appends them to --results), then
the table of these figures. Bounded: every wait has a deadline.
"""

import argparse
import datetime
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import paho.mqtt.client as mqtt

BROKER = "127.0.28.1"
METRICS = "127.0.28.2"
FIRST_KIT = (127, 4, 0, 1)
FIRST_WATCHED = "127.4.8.1"


def kit_address(first, k):
    value = (first[0] << 24 | first[1] << 16 | first[2] << 8 | first[3]) + k
    return ".".join(str(value >> s & 255) for s in (24, 16, 8, 0))


def free_port(host):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def quantile(values, q):
    if not values:
        return float("nan")
    v = sorted(values)
    rank = q * (len(v) - 1)
    low = int(rank)
    high = min(low + 1, len(v) - 1)
    return v[low] + (v[high] - v[low]) * (rank - low)


def cpu_ns(pid):
    """Every thread's time on a CPU so far (ns); threads that ended are lost."""
    total = 0
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                    total += int(f.read().split()[0])
            except (FileNotFoundError, ProcessLookupError):
                pass
    except FileNotFoundError:
        pass
    return total


def memory_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def seconds_of_day(unix_time):
    t = datetime.datetime.fromtimestamp(unix_time)
    return t.hour * 3600 + t.minute * 60 + t.second + t.microsecond / 1e6


def log_seconds(stamp):
    h, m, s = stamp.split(":")
    return int(h) * 3600 + int(m) * 60 + float(s)


def day_difference(later, earlier):
    """later - earlier in seconds of a day, across midnight too."""
    d = later - earlier
    if d < -43200:
        d += 86400
    elif d > 43200:
        d -= 86400
    return d


def read_requests(path):
    """(seconds of day, sender, display text) of every request line."""
    requests = []
    with open(path, errors="replace") as f:
        for line in f:
            words = line.split(" ", 3)
            if len(words) == 4 and words[2] == "->":
                # A lab of kits names the kit asked: "TIME SENDER -> KIT #N ...".
                words = words[:2] + words[3].split(" ", 2)[1:]
            if len(words) < 4 or not words[2].startswith("#"):
                continue
            quote = words[3].find('"')
            text = words[3][quote + 1 : quote + 5] if quote >= 0 else ""
            requests.append((log_seconds(words[0]), words[1], text))
    return requests


def wait_for(condition, seconds, step=0.1):
    """The condition's first true value within `seconds`, else its last."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


def scrape(url):
    """(milliseconds, text) of one GET."""
    started = time.perf_counter()
    with urllib.request.urlopen(url, timeout=10) as reply:
        body = reply.read().decode()
    return (time.perf_counter() - started) * 1000, body


class Lab:
    def __init__(self, o):
        self.o = o
        self.processes = []
        self.folder = tempfile.mkdtemp(prefix="bench-lab-")
        os.chmod(self.folder, 0o755)  # mosquitto started as root reads it as its own user

    def start(self, args, stdout=subprocess.DEVNULL, **kw):
        p = subprocess.Popen(args, stdout=stdout, stderr=subprocess.DEVNULL, **kw)
        self.processes.append(p)
        return p

    def stop(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(self.processes):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.processes = []

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def run(o, lab, results):
    b = o.bin
    broker_port = free_port(BROKER)
    metrics_port = free_port(METRICS)
    with open(os.path.join(lab.folder, "mosquitto.conf"), "w") as f:
        f.write(f"listener {broker_port} {BROKER}\nallow_anonymous true\npersistence false\n"
                "max_queued_messages 100000\n")
    lab.start(["mosquitto", "-c", os.path.join(lab.folder, "mosquitto.conf")])

    log_path = os.path.join(lab.folder, "kits.log")
    with open(log_path, "w") as log:
        lab.start([f"{b}/src/sim/marlo-sim", "--headless", "--kits", str(o.kits), "--bind",
                   kit_address(FIRST_KIT, 0), "--log-requests"], stdout=log)
    lab.start([f"{b}/src/sim/marlo-sim", "--headless", "--kits", str(o.watchers), "--bind",
               FIRST_WATCHED])

    config = os.path.join(lab.folder, "bridge.toml")
    with open(config, "w") as f:
        f.write(f'bridge_id = "bench"\n[mqtt]\nhost = "{BROKER}"\nport = {broker_port}\n'
                f'[metrics]\nlisten = "{METRICS}:{metrics_port}"\n')
        for k in range(o.kits):
            f.write(f'[[kit]]\nname = "kit{k:04d}"\nhost = "{kit_address(FIRST_KIT, k)}"\n')
    if not wait_for(lambda: socket.socket().connect_ex((BROKER, broker_port)) == 0, 10):
        raise RuntimeError("mosquitto did not start")
    bridge = lab.start([f"{b}/src/bridge/marlo-bridge", "--config", config])
    index_url = f"http://{METRICS}:{metrics_port}/"
    metrics_url = index_url + "metrics"

    def metrics_up():
        try:
            return "marlo_up" in scrape(metrics_url)[1]
        except OSError:
            return False

    if not wait_for(metrics_up, 20):
        raise RuntimeError("the bridge's metrics did not come up")

    first_watched = tuple(int(x) for x in FIRST_WATCHED.split("."))
    watchers = [lab.start([f"{b}/src/marloctl/marloctl", "--watch",
                           kit_address(first_watched, k)]) for k in range(o.watchers)]
    time.sleep(3)  # every kit polled, the discovery entries sent, the watchers settled

    # The quiet window: periods and CPU.
    ticks = int(o.seconds * 2) + 1
    panel = lab.start([f"{b}/bench/bench_poll", "--subject", "panel", "--address", "127.0.6.1",
                       "--ticks", str(ticks), "--phase-ms", "0"], stdout=subprocess.PIPE,
                      text=True)
    window_start = seconds_of_day(time.time())
    bridge_cpu0 = cpu_ns(bridge.pid)
    watchers_cpu0 = sum(cpu_ns(w.pid) for w in watchers)
    wall0 = time.monotonic()
    time.sleep(o.seconds)
    bridge_cpu1 = cpu_ns(bridge.pid)
    watchers_cpu1 = sum(cpu_ns(w.pid) for w in watchers)
    wall1 = time.monotonic()
    window_end = seconds_of_day(time.time())
    if any(w.poll() is not None for w in watchers) or bridge.poll() is not None:
        raise RuntimeError("the bridge or a watcher stopped during the window")
    wall_ns = (wall1 - wall0) * 1e9
    bridge_pct = (bridge_cpu1 - bridge_cpu0) / wall_ns * 100
    watchers_pct = (watchers_cpu1 - watchers_cpu0) / wall_ns * 100
    try:
        panel_out, _ = panel.communicate(timeout=o.seconds + 60)
    except subprocess.TimeoutExpired:
        panel.kill()
        panel_out = ""
    for line in panel_out.splitlines():
        words = line.split()
        if len(words) == 3 and words[0] == "RESULT" and words[1].startswith("poll.panel."):
            results["panel." + words[1][len("poll.panel."):]] = float(words[2])

    # Displays over MQTT while every kit is polled, beside the broker's own round trip.
    echoed = {}
    echo_topic = "bench/lab/echo"

    def on_message(_client, _userdata, message):
        echoed[message.payload.decode()] = time.time()

    client = mqtt.Client(client_id="bench-lab")
    client.on_message = on_message
    client.connect(BROKER, broker_port)
    client.subscribe(echo_topic, qos=0)
    client.loop_start()
    time.sleep(0.5)
    rng = random.Random(7)
    sent = []
    echo_sent = {}
    for i in range(o.samples):
        kit = rng.randrange(o.kits)
        text = f"{i:04d}" if i != 1234 else "-1-2"
        sent.append((text, time.time()))
        client.publish(f"marlo/kit{kit:04d}/set/display", text, qos=0)
        time.sleep(0.05 + rng.random() * 0.05)
        echo_sent[str(i)] = time.time()
        client.publish(echo_topic, str(i), qos=0)
        time.sleep(0.05 + rng.random() * 0.05)
    time.sleep(1)  # the last quick polls
    client.loop_stop()
    client.disconnect()
    echo_ms = [(echoed[k] - t) * 1000 for k, t in echo_sent.items() if k in echoed]

    # Scrapes, beside the same server's index page.
    metrics_ms, index_ms = [], []
    for _ in range(o.scrapes):
        ms, body = scrape(metrics_url)
        metrics_ms.append(ms)
        index_ms.append(scrape(index_url)[0])
    kits_in_scrape = body.count("marlo_up{")
    rss_kb = memory_kb(bridge.pid, "VmRSS")
    hwm_kb = memory_kb(bridge.pid, "VmHWM")
    watcher_rss_kb = sorted(memory_kb(w.pid, "VmRSS") for w in watchers)[len(watchers) // 2]

    lab.stop()

    # Every kit's period, as the kits logged their requests, in the quiet window.
    # A command's quick poll is outside it: the commands came after.
    requests = read_requests(log_path) if os.path.exists(log_path) else []
    by_sender = {}
    for when, sender, _text in requests:
        if day_difference(when, window_start) >= 0 and day_difference(window_end, when) >= 0:
            by_sender.setdefault(sender, []).append(when)
    deviations = []
    periods = []
    for times in by_sender.values():
        for a, c in zip(times, times[1:]):
            period = day_difference(c, a) * 1000
            periods.append(period)
            deviations.append(abs(period - 500))
    first_seen = {}
    for when, _sender, text in requests:
        first_seen.setdefault(text, []).append(when)
    latencies = []
    for text, at in sent:
        published = seconds_of_day(at)
        later = [day_difference(w, published) for w in first_seen.get(text, [])
                 if day_difference(w, published) >= -0.002]
        if later:
            latencies.append(min(later) * 1000)

    results.update({
        "kits": o.kits,
        "kits_polled": len(by_sender),
        "period_median_ms": quantile(periods, 0.5),
        "period_p99dev_ms": quantile(deviations, 0.99),
        "period_maxdev_ms": max(deviations) if deviations else float("nan"),
        "periods": len(periods),
        "window_s": (wall1 - wall0),
        "bridge_cpu_pct": bridge_pct,
        "watchers": o.watchers,
        "watchers_cpu_pct": watchers_pct,
        "bridge_cpu_per_kit_pct": bridge_pct / o.kits,
        "watch_cpu_per_kit_pct": watchers_pct / o.watchers,
        "bridge_rss_mb": rss_kb / 1024,
        "bridge_peak_rss_mb": hwm_kb / 1024,
        "watch_rss_mb": watcher_rss_kb / 1024,
        "mqtt_samples": o.samples,
        "mqtt_seen": len(latencies),
        "mqtt_median_ms": quantile(latencies, 0.5),
        "mqtt_p99_ms": quantile(latencies, 0.99),
        "broker_echo_p99_ms": quantile(echo_ms, 0.99),
        "broker_echo_median_ms": quantile(echo_ms, 0.5),
        "scrape_median_ms": quantile(metrics_ms, 0.5),
        "scrape_max_ms": max(metrics_ms),
        "scrape_kits": kits_in_scrape,
        "index_median_ms": quantile(index_ms, 0.5),
        "scrape_bytes": len(body),
    })


def table(r):
    def f(key, decimals):
        v = r.get(key, float("nan"))
        return f"{v:.{decimals}f}"

    def ok(condition):
        return "yes" if condition else "**no**"

    nan = float("nan")
    g = lambda key: r.get(key, nan)  # noqa: E731
    all_seen = g("mqtt_seen") == g("mqtt_samples") and g("kits_polled") == g("kits")
    rows = [
        (f"every kit's poll period, p99 of abs(period - 500), {int(g('kits_polled'))} kits "
         "as logged (1 ms steps) (ms)",
         f("period_p99dev_ms", 3), f"{f('panel.p99dev_ms', 3)} the panel's, same window",
         "<= 2", g("period_p99dev_ms") <= 2 and g("kits_polled") == g("kits")),
        ("every kit's poll period, median (ms)", f("period_median_ms", 3),
         f"{f('panel.median_ms', 3)} the panel's", "within 0.5 of 500",
         abs(g("period_median_ms") - 500) <= 0.5),
        (f"bridge CPU, {int(g('kits'))} kits (% of one core)", f("bridge_cpu_pct", 2),
         f"{f('watchers_cpu_pct', 2)} for {int(g('watchers'))} marloctl --watch", "<= 15",
         g("bridge_cpu_pct") <= 15),
        ("CPU per kit (% of one core)", f("bridge_cpu_per_kit_pct", 5),
         f"{f('watch_cpu_per_kit_pct', 5)} one marloctl --watch",
         "<= 0.5 x baseline", g("bridge_cpu_per_kit_pct") <= 0.5 * g("watch_cpu_per_kit_pct")),
        ("bridge RSS, peak (MB)", f("bridge_peak_rss_mb", 1),
         f"{f('watch_rss_mb', 1)} one marloctl --watch", "<= 64", g("bridge_peak_rss_mb") <= 64),
        (f"display over MQTT to its kit, p99 of {int(g('mqtt_seen'))}/{int(g('mqtt_samples'))} "
         "(ms)", f("mqtt_p99_ms", 1), f"{f('broker_echo_p99_ms', 1)} broker round trip alone",
         "<= 60, every one seen", g("mqtt_p99_ms") <= 60 and all_seen),
        (f"one scrape of /metrics, {int(g('scrape_kits'))} kits, median (ms)",
         f("scrape_median_ms", 1), f"{f('index_median_ms', 1)} the index page",
         "<= 50", g("scrape_median_ms") <= 50 and g("scrape_kits") == g("kits")),
    ]
    text = "| figure | bridge | baseline (same run) | target | met |\n|---|---|---|---|---|\n"
    missed = 0
    for figure, value, baseline, target, met in rows:
        text += f"| {figure} | {value} | {baseline} | {target} | {ok(met)} |\n"
        missed += 0 if met else 1
    return text + ("\nall targets met\n" if not missed else f"\n{missed} target(s) missed\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="the build folder")
    parser.add_argument("--kits", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--samples", type=int, default=200)
    parser.add_argument("--scrapes", type=int, default=20)
    parser.add_argument("--watchers", type=int, default=50)
    parser.add_argument("--results", help="a file to append the RESULT lines to")
    o = parser.parse_args()
    if not 1 <= o.kits <= 2048 or not 1 <= o.watchers <= 250:
        parser.error("--kits 1 to 2048 (127.4.0.1 to 127.4.8.0), --watchers 1 to 250")

    lab = Lab(o)
    results = {}
    # Bounded in time whatever happens: the lab is stopped past its deadline.
    deadline = threading.Timer(o.seconds + o.samples * 0.2 + o.scrapes + 120,
                               lambda: os.kill(os.getpid(), signal.SIGTERM))
    deadline.daemon = True
    deadline.start()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("bench_lab: out of time"))
    try:
        run(o, lab, results)
    finally:
        lab.stop()
        lab.remove()
        deadline.cancel()
    lines = "".join(f"RESULT lab.{k} {v:.6g}\n" for k, v in results.items())
    sys.stdout.write(lines)
    if o.results:
        with open(o.results, "a") as f:
            f.write(lines)
    sys.stdout.write("\n" + table(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())

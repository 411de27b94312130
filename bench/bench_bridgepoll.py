#!/usr/bin/env python3
"""The bridge's CPU per poll beside the least a poller does, and a big lab.

    bench_bridgepoll.py --bin BUILD_DIR [--kits 1000] [--seconds 20]
                        [--animate] [--log-periods] [--results FILE]
    bench_bridgepoll.py --report RESULTS_FILE

All on loopback 127.10.x.x: `marlo-sim --headless --kits N` from 127.10.0.1
(--animate: its inputs move), a private mosquitto on 127.10.255.1 and
marlo-bridge with MQTT and its metrics on 127.10.255.2. Measured:
  - start-up: the bridge's spawn to every kit's marlo_up 1 in a scrape;
  - over --seconds: the bridge's CPU (every thread's, /proc/PID/task/*/stat),
    split into the MQTT client's thread and the rest, divided by the polls the
    bridge counted (marlo_polls_total) in the same window; RSS at the end;
    polls unanswered (result="no_reply") in the window;
  - a scrape of /metrics (median of 5);
  - with --log-periods, every kit's period from the simulator's request log
    over the window (median and p99 of abs(period - 500));
  - then, the bridge stopped, bench_pollbase against the same kits for the
    same seconds: its CPU per poll, the baseline.
Prints "RESULT bridgepoll.<subject>.<figure> value" lines.
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_bridgelab import (Lab, day_difference, free_port, kit_address,  # noqa: E402
                             quantile, read_requests, scrape, seconds_of_day, wait_for)

BROKER = "127.10.255.1"
METRICS = "127.10.255.2"
FIRST_KIT = (127, 10, 0, 1)
TICKS = os.sysconf("SC_CLK_TCK")


def threads(pid):
    """{tid: (name, cpu ticks)} of every thread of pid."""
    out = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                text = f.read()
            name = text[text.index("(") + 1:text.rindex(")")]
            fields = text[text.rindex(")") + 2:].split()
            out[int(task)] = (name, int(fields[11]) + int(fields[12]))
        except (FileNotFoundError, ProcessLookupError, ValueError):
            pass
    return out


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


def sums(body):
    """(kits up, polls, no_reply polls) of a scrape."""
    up = polls = missed = 0
    for line in body.splitlines():
        if line.startswith("marlo_up{"):
            up += line.endswith(" 1")
        elif line.startswith("marlo_polls_total{"):
            value = int(float(line.rsplit(" ", 1)[1]))
            if 'result="reply"' in line or 'result="no_reply"' in line:
                polls += value
            if 'result="no_reply"' in line:
                missed += value
    return up, polls, missed


def report(path):
    """The rows of the bridge at its limit, from RESULT lines of bench_scrape
    and of this program (--kits 1000 still and --animate, and --kits 10000)."""
    r = {}
    with open(path) as f:
        for line in f:
            words = line.split()
            if len(words) == 3 and words[0] == "RESULT":
                r[words[1]] = float(words[2])

    def g(key):
        return r.get(key, float("nan"))

    rows = []

    def row(figure, value, baseline, ratio, target, met):
        rows.append(f"| {figure} | {value} | {baseline} | {ratio} | {target} | "
                    f"{'yes' if met else '**no**'} |")
    http, static = g("scrape.http_ms"), g("scrape.static_file_ms")
    row("one scrape of /metrics, 1000 kits, median (ms)", f"{http:.2f}",
        f"{static:.2f} the same bytes as a static file, civetweb", f"{http / static:.2f}",
        "<= 2 x baseline and <= 20", http <= 2 * static and http <= 20)
    row("scrape body, 1000 kits (bytes per kit)", f"{g('scrape.bytes_per_kit'):.0f}", "-", "-",
        "<= 1000", g("scrape.bytes_per_kit") <= 1000)
    write, copy = g("scrape.write_ms"), g("scrape.memcpy_ms")
    row("writeExposition, 1000 kits, median (ms)", f"{write:.3f}",
        f"{copy:.4f} memcpy of its bytes", f"{write / copy:.0f}", "reported", True)
    for subject, name in (("still1000", "still inputs"), ("animate1000", "--animate")):
        bridge, base = g(f"bridgepoll.{subject}.cpu_us_per_poll"), g(f"bridgepoll.{subject}.base_cpu_us_per_poll")
        row(f"bridge CPU per poll, 1000 kits, {name}, MQTT and metrics on (us)", f"{bridge:.1f}",
            f"{base:.1f} bench_pollbase", f"{bridge / base:.2f}", "<= 2 x baseline",
            bridge <= 2 * base)
        row(f"share of that CPU on the MQTT client's thread, {name} (%)",
            f"{g(f'bridgepoll.{subject}.mqtt_thread_share_pct'):.1f}", "-", "-", "reported", True)
    k = "bridgepoll.still10000."
    if k + "cpu_pct" in r:
        row("10000 kits: every kit's period, median (ms)", f"{g(k + 'period_median_ms'):.1f}", "500",
            "-", "within 0.5 of 500", abs(g(k + "period_median_ms") - 500) <= 0.5)
        row("10000 kits: polls unanswered", f"{g(k + 'unanswered'):.0f}",
            f"{g(k + 'base_unanswered'):.0f} bench_pollbase", "-", "0", g(k + "unanswered") == 0)
        row("10000 kits: bridge CPU, still inputs (% of one core)", f"{g(k + 'cpu_pct'):.1f}",
            f"{g(k + 'base_cpu_pct'):.1f} bench_pollbase", f"{g(k + 'cpu_pct') / g(k + 'base_cpu_pct'):.2f}",
            "<= 60", g(k + "cpu_pct") <= 60)
        row("10000 kits: bridge RSS (MB)", f"{g(k + 'rss_mb'):.1f}", "-", "-", "<= 256",
            g(k + "rss_mb") <= 256)
        row("10000 kits: start-up to all online (ms)", f"{g(k + 'startup_ms'):.0f}", "-", "-",
            "<= 5000", g(k + "startup_ms") <= 5000)
        row("10000 kits: one scrape, median of 5 (ms)", f"{g(k + 'scrape_ms'):.1f}", "-", "-",
            "<= 200", g(k + "scrape_ms") <= 200)
    print("| figure | bridge | baseline (same run) | ratio | target | met |")
    print("|---|---|---|---|---|---|")
    print("\n".join(rows))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--report":
        report(sys.argv[2])
        return
    p = argparse.ArgumentParser()
    p.add_argument("--bin", required=True)
    p.add_argument("--kits", type=int, default=1000)
    p.add_argument("--seconds", type=float, default=20)
    p.add_argument("--animate", action="store_true")
    p.add_argument("--log-periods", action="store_true")
    p.add_argument("--results")
    o = p.parse_args()
    subject = f"{'animate' if o.animate else 'still'}{o.kits}"
    results = []

    def result(key, value):
        line = f"RESULT bridgepoll.{subject}.{key} {value}"
        print(line, flush=True)
        results.append(line)

    lab = Lab(o)
    try:
        broker_port = free_port(BROKER)
        metrics_port = free_port(METRICS)
        with open(os.path.join(lab.folder, "mosquitto.conf"), "w") as f:
            f.write(f"listener {broker_port} {BROKER}\nallow_anonymous true\npersistence false\n"
                    "max_queued_messages 100000\n")
        lab.start(["mosquitto", "-c", os.path.join(lab.folder, "mosquitto.conf")])
        sim = [f"{o.bin}/src/sim/marlo-sim", "--headless", "--kits", str(o.kits), "--bind",
               kit_address(FIRST_KIT, 0)] + (["--animate"] if o.animate else [])
        log_path = os.path.join(lab.folder, "kits.log")
        with open(log_path, "w") as log:
            lab.start(sim + (["--log-requests"] if o.log_periods else []), stdout=log)
        config = os.path.join(lab.folder, "bridge.toml")
        with open(config, "w") as f:
            f.write(f'bridge_id = "poll"\n[mqtt]\nhost = "{BROKER}"\nport = {broker_port}\n'
                    f'[metrics]\nlisten = "{METRICS}:{metrics_port}"\n')
            for k in range(o.kits):
                f.write(f'[[kit]]\nname = "kit{k:05d}"\nhost = "{kit_address(FIRST_KIT, k)}"\n')
        import socket
        if not wait_for(lambda: socket.socket().connect_ex((BROKER, broker_port)) == 0, 10):
            raise RuntimeError("mosquitto did not start")
        time.sleep(1)  # the kits bound
        url = f"http://{METRICS}:{metrics_port}/metrics"
        spawned = time.monotonic()
        bridge = lab.start([f"{o.bin}/src/bridge/marlo-bridge", "--config", config])

        most = [0]

        def all_up():
            try:
                most[0] = max(most[0], sums(scrape(url)[1])[0])
                return most[0] == o.kits
            except OSError:
                return False
        if wait_for(all_up, 30):
            result("startup_ms", f"{(time.monotonic() - spawned) * 1000:.0f}")
        else:  # recorded as a miss, and measured all the same
            result("startup_ms", "nan")
            result("most_up_in_30s", most[0])
        time.sleep(3)  # discovery and first states sent

        _, body = scrape(url)
        _, polls0, missed0 = sums(body)
        before = threads(bridge.pid)
        t0 = time.monotonic()
        wall0 = time.time()
        time.sleep(o.seconds)
        after = threads(bridge.pid)
        wall = time.monotonic() - t0
        wall1 = time.time()
        _, body = scrape(url)
        _, polls1, missed1 = sums(body)
        polls = polls1 - polls0
        total = mqtt = 0
        for tid, (name, ticks) in after.items():
            used = ticks - before.get(tid, (name, 0))[1]
            total += used
            if tid != bridge.pid and not name.startswith("civetweb"):
                mqtt += used
        cpu_s = total / TICKS
        result("polls", polls)
        result("unanswered", missed1 - missed0)
        result("cpu_pct", f"{100 * cpu_s / wall:.2f}")
        result("cpu_us_per_poll", f"{cpu_s * 1e6 / max(polls, 1):.2f}")
        result("mqtt_thread_share_pct", f"{100 * mqtt / max(total, 1):.1f}")
        result("rss_mb", f"{rss_mb(bridge.pid):.1f}")
        times = [scrape(url)[0] for _ in range(5)]
        result("scrape_ms", f"{statistics.median(times):.1f}")
        result("scrape_bytes", len(scrape(url)[1]))

        if o.log_periods:
            lab.processes[1].send_signal(signal.SIGTERM)  # the kits' log complete
            lab.processes[1].wait(timeout=20)
            start, end = seconds_of_day(wall0), seconds_of_day(wall1)
            last, deviations = {}, []
            for stamp, sender, _ in read_requests(log_path):
                if day_difference(stamp, start) < 0 or day_difference(end, stamp) < 0:
                    continue
                if sender in last:
                    deviations.append(day_difference(stamp, last[sender]) * 1000)
                last[sender] = stamp
            periods = sorted(deviations)
            result("period_median_ms", f"{quantile(periods, 0.5):.1f}")
            result("period_p99_dev_ms",
                   f"{quantile([abs(d - 500) for d in periods], 0.99):.1f}")
            lab.start(sim)
            time.sleep(2)
        bridge.send_signal(signal.SIGTERM)
        bridge.wait(timeout=20)

        base = subprocess.run([f"{o.bin}/bench/bench_pollbase", "--first",
                               kit_address(FIRST_KIT, 0), "--kits", str(o.kits), "--seconds",
                               str(o.seconds)], capture_output=True, text=True, check=True)
        for line in base.stdout.splitlines():
            _, key, value = line.split()
            result("base_" + key.split(".", 1)[1], value)
    finally:
        lab.stop()
        lab.remove()
    if o.results:
        with open(o.results, "a") as f:
            f.write("\n".join(results) + "\n")


if __name__ == "__main__":
    main()

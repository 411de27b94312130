#!/usr/bin/env python3
"""Served kits under load: the bridge's CPU with clients beside without, and
the served reply's latency beside a kit's own.

    bench_served.py --bin BUILD_DIR [--kits 1000] [--served 100] [--seconds 25]
                    [--settle 8] [--results FILE]
    bench_served.py --report RESULTS_FILE

All on loopback 127.12.x.x, each process started here and stopped at the end:
  - `marlo-sim --headless --kits N+11` from 127.12.0.1: the first N are the
    bridge's kits, the last 11 are asked directly (the baseline: kits of the
    same process, busy with the bridge's polls, that nobody else polls);
  - a private mosquitto on 127.12.255.1;
  - marlo-bridge polling the N kits, every (N / served)th of them served on
    127.12.200.x:2401 (one address a served kit), its metrics on 127.12.255.2.

One bridge, two windows of --seconds each after --settle seconds:
  1. no clients: the bridge's CPU (utime + stime of /proc/PID/stat);
  2. a `marloctl --watch --csv` on each served address (the real client, which
     times every exchange: its rtt_ms column), and 10 more on 10 of the 11
     direct kits; the bridge's CPU again. Meanwhile a probe of this program
     sends the panel's 5-byte request every 500 ms to one served address and,
     250 ms later, to the eleventh direct kit, timing each from just before
     the send to the 9-byte reply.
The CPU ratio is window 2 over window 1; each latency stands beside the same
measure of a kit asked directly in the same window. Served requests answered,
silent and refused come from the bridge's /metrics over window 2.

Prints "RESULT served.<key> <value>" lines (and appends them to --results).
Bounded: every wait has a deadline.
"""
import argparse
import datetime
import glob
import os
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_bridgelab import Lab, free_port, kit_address, quantile, scrape, wait_for  # noqa: E402
from bench_bridgepoll import sums as poll_sums  # noqa: E402

BROKER = "127.12.255.1"
METRICS = "127.12.255.2"
FIRST_KIT = (127, 12, 0, 1)
FIRST_SERVED = (127, 12, 200, 1)
SERVED_PORT = 2401
DIRECT_WATCHED = 10  # the direct kits 0..9; kit 10 is the probe's
TICKS = os.sysconf("SC_CLK_TCK")
# The panel's request for "1234" and no bargraph LED: level, then the four
# segment bytes, left first (what marloctl sends by default).
REQUEST = bytes([0, 6, 91, 79, 102])


def cpu_ticks(pid):
    """utime + stime of the whole process (every thread, ended ones too)."""
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


def served_sums(body):
    """(kits up, clients of served kits, {result: requests}) of a scrape."""
    up = clients = 0
    requests = {"answered": 0, "silent": 0, "refused": 0}
    for line in body.splitlines():
        if line.startswith("marlo_up{"):
            up += line.endswith(" 1")
        elif line.startswith("marlo_served_clients{"):
            clients += int(float(line.rsplit(" ", 1)[1]))
        elif line.startswith("marlo_served_requests_total{"):
            for result in requests:
                if f'result="{result}"' in line:
                    requests[result] += int(float(line.rsplit(" ", 1)[1]))
    return up, clients, requests


def csv_rtts(path, start, end):
    """(replies' rtt_ms, exchanges without a reply) of a marloctl --csv file,
    the rows stamped within [start, end] (Unix seconds)."""
    rtts, missed = [], 0
    with open(path) as f:
        header = f.readline().strip().split(",")
        at, status, rtt = header.index("time"), header.index("status"), header.index("rtt_ms")
        for line in f:
            words = line.strip().split(",")
            if len(words) != len(header):
                continue
            stamp = datetime.datetime.strptime(words[at], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
                tzinfo=datetime.timezone.utc).timestamp()
            if not start <= stamp <= end:
                continue
            if words[status] == "reply":
                rtts.append(float(words[rtt]))
            else:
                missed += 1
    return rtts, missed


class Probe(threading.Thread):
    """The panel's request every 500 ms to each target, the targets 250 ms
    apart, each timed to its 9-byte reply (200 ms at most, as the panel waits)."""

    def __init__(self, targets, stop):
        super().__init__(daemon=True)
        self.targets = targets
        self.stop = stop
        self.times = {name: [] for name, _ in targets}
        self.missed = {name: 0 for name, _ in targets}

    def run(self):
        sockets = []
        for name, address in self.targets:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.12.255.3", 0))
            s.connect(address)
            sockets.append((name, s))
        step = 0.5 / len(sockets)
        due = time.monotonic()
        while not self.stop.is_set():
            for name, s in sockets:
                due += step
                started = time.perf_counter()
                s.send(REQUEST)
                s.settimeout(0.2)
                try:
                    while True:
                        reply = s.recv(64)
                        if len(reply) == 9:
                            self.times[name].append((time.perf_counter() - started) * 1000)
                            break
                except (socket.timeout, ConnectionRefusedError):
                    self.missed[name] += 1
                # A late reply must not be taken by the next exchange.
                s.setblocking(False)
                try:
                    while s.recv(64):
                        pass
                except (BlockingIOError, ConnectionRefusedError):
                    pass
                pause = due - time.monotonic()
                if pause > 0:
                    self.stop.wait(pause)
        for _, s in sockets:
            s.close()


def run(o, lab, result):
    sim = f"{o.bin}/src/sim/marlo-sim"
    broker_port = free_port(BROKER)
    metrics_port = free_port(METRICS)
    with open(os.path.join(lab.folder, "mosquitto.conf"), "w") as f:
        f.write(f"listener {broker_port} {BROKER}\nallow_anonymous true\npersistence false\n"
                "max_queued_messages 100000\n")
    lab.start(["mosquitto", "-c", os.path.join(lab.folder, "mosquitto.conf")])
    lab.start([sim, "--headless", "--kits", str(o.kits + DIRECT_WATCHED + 1), "--bind",
               kit_address(FIRST_KIT, 0)])
    every = o.kits // o.served
    served = []  # the served addresses, in kit order
    config = os.path.join(lab.folder, "bridge.toml")
    with open(config, "w") as f:
        f.write(f'bridge_id = "served"\n[mqtt]\nhost = "{BROKER}"\nport = {broker_port}\n'
                f'[metrics]\nlisten = "{METRICS}:{metrics_port}"\n')
        for k in range(o.kits):
            f.write(f'[[kit]]\nname = "kit{k:04d}"\nhost = "{kit_address(FIRST_KIT, k)}"\n')
            if k % every == 0 and len(served) < o.served:
                served.append(kit_address(FIRST_SERVED, len(served)))
                f.write(f'serve = "{served[-1]}:{SERVED_PORT}"\n')
    if not wait_for(lambda: socket.socket().connect_ex((BROKER, broker_port)) == 0, 10):
        raise RuntimeError("mosquitto did not start")
    time.sleep(1)  # the kits bound
    if any(p.poll() is not None for p in lab.processes):
        raise RuntimeError("mosquitto or a simulator stopped (an address taken?)")
    bridge = lab.start([f"{o.bin}/src/bridge/marlo-bridge", "--config", config])
    url = f"http://{METRICS}:{metrics_port}/metrics"

    def all_up():
        try:
            return served_sums(scrape(url)[1])[0] == o.kits
        except OSError:
            return False
    if not wait_for(all_up, 60):
        raise RuntimeError("not every kit came online within 60 s")
    time.sleep(o.settle)  # discovery entries and first states sent

    def window():
        """CPU (% of one core) of the bridge over --seconds, the window's
        length and wall-clock bounds, the polls the bridge made in it and
        how many of them went unanswered."""
        if bridge.poll() is not None:
            raise RuntimeError("the bridge stopped")
        _, polls0, missed0 = poll_sums(scrape(url)[1])
        c0, t0, w0 = cpu_ticks(bridge.pid), time.monotonic(), time.time()
        time.sleep(o.seconds)
        c1, t1, w1 = cpu_ticks(bridge.pid), time.monotonic(), time.time()
        _, polls1, missed1 = poll_sums(scrape(url)[1])
        if bridge.poll() is not None:
            raise RuntimeError("the bridge stopped")
        return (100 * (c1 - c0) / TICKS / (t1 - t0), t1 - t0, w0, w1, polls1 - polls0,
                missed1 - missed0)

    idle_pct, idle_s, _, _, idle_polls, idle_missed = window()
    result("cpu_pct_no_clients", f"{idle_pct:.2f}")
    result("polls_no_clients", idle_polls)
    result("polls_unanswered_no_clients", idle_missed)
    result("cpu_us_per_poll", f"{idle_pct / 100 * idle_s * 1e6 / max(idle_polls, 1):.1f}")

    ctl = f"{o.bin}/src/marloctl/marloctl"
    for i, address in enumerate(served):
        with open(os.path.join(lab.folder, f"served{i:03d}.csv"), "w") as out:
            lab.start([ctl, "--watch", "--csv", f"{address}:{SERVED_PORT}"], stdout=out)
    for i in range(DIRECT_WATCHED):
        with open(os.path.join(lab.folder, f"direct{i:03d}.csv"), "w") as out:
            lab.start([ctl, "--watch", "--csv", kit_address(FIRST_KIT, o.kits + i)], stdout=out)
    stop = threading.Event()
    probe = Probe([("served", (served[len(served) // 2], SERVED_PORT)),
                   ("direct", (kit_address(FIRST_KIT, o.kits + DIRECT_WATCHED), 2345))], stop)
    probe.start()
    time.sleep(o.settle)  # every client connected; its first request a command, quick poll done
    _, clients, before = served_sums(scrape(url)[1])
    result("clients_seen", clients)
    probe_from = {name: len(t) for name, t in probe.times.items()}
    missed_from = dict(probe.missed)
    busy_pct, busy_s, w0, w1, busy_polls, busy_missed = window()
    _, _, after = served_sums(scrape(url)[1])
    stop.set()
    probe.join(timeout=5)
    result("cpu_pct_clients", f"{busy_pct:.2f}")
    result("polls_clients", busy_polls)
    result("polls_unanswered_clients", busy_missed)
    result("cpu_ratio", f"{busy_pct / idle_pct:.2f}" if idle_pct > 0 else "nan")
    for kind in ("answered", "silent", "refused"):
        result(f"requests_{kind}", after[kind] - before[kind])
    # What the clients added, per request they sent (the scrapes around the
    # window count a few requests more than the window holds).
    requests = sum(after.values()) - sum(before.values())
    result("cpu_us_per_served_request",
           f"{(busy_pct - idle_pct) / 100 * busy_s * 1e6 / max(requests, 1):.1f}")

    lab.stop()  # the watchers end after a complete record; their files are whole
    for kind in ("served", "direct"):
        rtts, missed = [], 0
        for path in sorted(glob.glob(os.path.join(lab.folder, f"{kind}*.csv"))):
            r, m = csv_rtts(path, w0, w1)
            rtts += r
            missed += m
        result(f"marloctl_{kind}_replies", len(rtts))
        result(f"marloctl_{kind}_unanswered", missed)
        result(f"marloctl_{kind}_p50_ms", f"{quantile(rtts, 0.5):.3f}")
        result(f"marloctl_{kind}_p99_ms", f"{quantile(rtts, 0.99):.3f}")
        result(f"marloctl_{kind}_max_ms", f"{max(rtts) if rtts else float('nan'):.3f}")
        result(f"marloctl_{kind}_over_1ms_pct",
               f"{100 * sum(t > 1 for t in rtts) / max(len(rtts), 1):.2f}")
        times = probe.times[kind][probe_from[kind]:]
        result(f"probe_{kind}_replies", len(times))
        result(f"probe_{kind}_unanswered", probe.missed[kind] - missed_from[kind])
        result(f"probe_{kind}_p50_ms", f"{quantile(times, 0.5):.3f}")
        result(f"probe_{kind}_p99_ms", f"{quantile(times, 0.99):.3f}")


def report(path):
    """The rows of the served kits, from this program's RESULT lines."""
    r = {}
    with open(path) as f:
        for line in f:
            words = line.split()
            if len(words) == 3 and words[0] == "RESULT" and words[1].startswith("served."):
                r[words[1][len("served."):]] = float(words[2])

    def g(key):
        return r.get(key, float("nan"))

    rows = []

    def row(figure, value, baseline, ratio, target, met):
        rows.append(f"| {figure} | {value} | {baseline} | {ratio} | {target} | "
                    f"{'yes' if met else '**no**'} |")
    kits, served = int(g("kits")), int(g("served"))
    row(f"bridge CPU, {kits} kits, {served} served, one marloctl --watch on each "
        "(% of one core)", f"{g('cpu_pct_clients'):.2f}",
        f"{g('cpu_pct_no_clients'):.2f} the same bridge, no clients", f"{g('cpu_ratio'):.2f}",
        "reported", True)
    row("bridge CPU added per served request (us)", f"{g('cpu_us_per_served_request'):.1f}",
        f"{g('cpu_us_per_poll'):.1f} per poll of a kit, the same bridge without clients",
        f"{g('cpu_us_per_served_request') / g('cpu_us_per_poll'):.2f}", "reported", True)
    row("the bridge's polls of its kits unanswered, with clients (of all its polls)",
        f"{g('polls_unanswered_clients'):.0f} of {g('polls_clients'):.0f}",
        f"{g('polls_unanswered_no_clients'):.0f} of {g('polls_no_clients'):.0f} no clients",
        "-", "0", g("polls_unanswered_clients") == 0)
    row("served kits' clients heard by the bridge (the watchers and the probe)",
        f"{g('clients_seen'):.0f}", "-", "-", f"{served + 1}", g("clients_seen") == served + 1)
    for kind, name in (("p50", "median"), ("p99", "p99")):
        s, d = g(f"marloctl_served_{kind}_ms"), g(f"marloctl_direct_{kind}_ms")
        ok = s <= 1 if kind == "p99" else True
        row(f"served reply at the client, every reply of the {served} watchers, {name} (ms)",
            f"{s:.3f}", f"{d:.3f} marloctl --watch on a kit of the same simulator directly, "
            "10 kits", f"{s / d:.2f}",
            "<= 1" if kind == "p99" else "reported", ok)
    s, d = g("marloctl_served_over_1ms_pct"), g("marloctl_direct_over_1ms_pct")
    row("served replies at the client over 1 ms, and the slowest (%, ms)",
        f"{s:.2f} %, {g('marloctl_served_max_ms'):.1f}",
        f"{d:.2f} %, {g('marloctl_direct_max_ms'):.1f} the direct watchers", "-", "<= 1 %",
        s <= 1)
    for kind, name in (("p50", "median"), ("p99", "p99")):
        s, d = g(f"probe_served_{kind}_ms"), g(f"probe_direct_{kind}_ms")
        ok = s <= 1 if kind == "p99" else True
        row(f"served reply, the bench's own probe, {g('probe_served_replies'):.0f} requests, "
            f"{name} (ms)", f"{s:.3f}", f"{d:.3f} the same probe on a kit directly",
            f"{s / d:.2f}", "<= 1" if kind == "p99" else "reported", ok)
    unanswered = g("marloctl_served_unanswered") + g("probe_served_unanswered")
    row("served requests unanswered (watchers and probe) / silent or refused in /metrics",
        f"{unanswered:.0f} / {g('requests_silent') + g('requests_refused'):.0f}",
        f"{g('marloctl_direct_unanswered') + g('probe_direct_unanswered'):.0f} directly",
        "-", "0", unanswered == 0 and g("requests_silent") + g("requests_refused") == 0)
    print("| figure | served | baseline (same run) | ratio | target | met |")
    print("|---|---|---|---|---|---|")
    print("\n".join(rows))
    return 0 if all("**no**" not in row for row in rows) else 1


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--report":
        report(sys.argv[2])
        return 0
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--bin", required=True, help="the build folder")
    p.add_argument("--kits", type=int, default=1000)
    p.add_argument("--served", type=int, default=100)
    p.add_argument("--seconds", type=float, default=25)
    p.add_argument("--settle", type=float, default=8)
    p.add_argument("--results", help="a file to append the RESULT lines to")
    o = p.parse_args()
    if not 1 <= o.kits <= 51000 or not 1 <= o.served <= min(o.kits, 250):
        p.error("--kits 1 to 51000 (127.12.0.1 to 127.12.199.x), --served 1 to 250 and at "
                "most --kits")

    lines = []

    def result(key, value):
        line = f"RESULT served.{key} {value}"
        print(line, flush=True)
        lines.append(line)

    result("kits", o.kits)
    result("served", o.served)
    lab = Lab(o)
    deadline = threading.Timer(2 * o.seconds + 2 * o.settle + 120,
                               lambda: os.kill(os.getpid(), signal.SIGTERM))
    deadline.daemon = True
    deadline.start()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("bench_served: out of time"))
    try:
        run(o, lab, result)
    finally:
        lab.stop()
        lab.remove()
        deadline.cancel()
    if o.results:
        with open(o.results, "a") as f:
            f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

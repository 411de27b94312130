#!/usr/bin/python3
"""The lab page with a thousand kits in a real browser, beside the same page
with the same kits standing still.

    bench_labpage.py --bin BUILD_DIR [--kits 1000] [--seconds 20] [--results FILE]

Starts, each on loopback only and stopped at the end: a private mosquitto on
127.13.255.1, marlo-bridge polling --kits kits with its lab page on
127.13.255.2, the kits as one `marlo-sim --headless --kits N` from 127.13.0.1,
and headless Chromium (Debian's chromium and chromium-driver, through
python3-selenium) on the page.

Measures the page's main thread with the browser's own performance counters
(the DevTools Performance domain: TaskDuration, the time the renderer's main
thread spent in tasks, against its Timestamp) over --seconds: first with the
kits standing still (the baseline: the page open, the stream connected, the
tiles drawn), then with the same kits started again with --animate, so that
every kit changes at every poll. Also the page's JavaScript heap.

Prints "RESULT page.<key> <value>" lines (appended to --results too), then a
table. The target: the main thread busy at most 25 % of the time with the
kits animated.
"""

import argparse
import datetime
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

from selenium import webdriver

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_bridgelab import free_port, kit_address, wait_for  # noqa: E402

BROKER = "127.13.255.1"
WEB = "127.13.255.2"
FIRST_KIT = "127.13.0.1"
FIRST = tuple(int(x) for x in FIRST_KIT.split("."))


def page_metrics(driver):
    reply = driver.execute_cdp_cmd("Performance.getMetrics", {})
    return {m["name"]: m["value"] for m in reply["metrics"]}


def busy(driver, seconds):
    """The share of wall time the page's main thread spent in tasks."""
    before = page_metrics(driver)
    time.sleep(seconds)
    after = page_metrics(driver)
    wall = after["Timestamp"] - before["Timestamp"]
    return (after["TaskDuration"] - before["TaskDuration"]) / wall, after


def online_count(driver):
    return driver.execute_script(
        "return document.querySelectorAll('.tile.online').length")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", required=True, help="the build folder")
    parser.add_argument("--kits", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--results", help="append the RESULT lines here too")
    o = parser.parse_args()
    sim = os.path.join(o.bin, "src/sim/marlo-sim")
    bridge = os.path.join(o.bin, "src/bridge/marlo-bridge")
    missing = [t for t in ("mosquitto", "chromium", "chromedriver") if not shutil.which(t)]
    if missing:
        print("missing: " + ", ".join(missing))
        return 1

    work = tempfile.mkdtemp(prefix="bench-labpage-")
    procs = []

    def start(argv, name):
        log = open(os.path.join(work, name + ".log"), "w")
        p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL)
        procs.append(p)
        return p

    def stop(p):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    kits_argv = [sim, "--headless", "--kits", str(o.kits), "--bind", FIRST_KIT]
    broker_port = free_port(BROKER)
    web_port = free_port(WEB)
    with open(os.path.join(work, "mosquitto.conf"), "w") as f:
        f.write("listener %d %s\nallow_anonymous true\npersistence false\n" %
                (broker_port, BROKER))
    with open(os.path.join(work, "bridge.toml"), "w") as f:
        f.write('bridge_id = "page"\n[mqtt]\nhost = "%s"\nport = %d\ndiscovery_prefix = ""\n'
                '[web]\nlisten = "%s:%d"\n' % (BROKER, broker_port, WEB, web_port))
        for k in range(o.kits):
            f.write('[[kit]]\nname = "kit-%d"\nhost = "%s"\n' % (k, kit_address(FIRST, k)))

    driver = None
    result = {}
    try:
        start(["mosquitto", "-c", os.path.join(work, "mosquitto.conf")], "mosquitto")
        kits = start(kits_argv, "kits")
        bridge_proc = start([bridge, "--config", os.path.join(work, "bridge.toml")], "bridge")
        url = "http://%s:%d/" % (WEB, web_port)

        def up():
            try:
                with urllib.request.urlopen(url + "metrics", timeout=2) as r:
                    return r.status == 200
            except OSError:
                return False
        if not wait_for(up, 20):
            print("the bridge's page did not come up")
            return 1

        options = webdriver.ChromeOptions()
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  "--window-size=1280,1000", "--no-proxy-server"):
            options.add_argument(a)
        driver = webdriver.Chrome(options=options)
        driver.execute_cdp_cmd("Performance.enable", {"timeDomain": "timeTicks"})
        driver.get(url)

        def measure(phase, timeout):
            """Every tile online, 2 s to settle, then the main thread's share
            and the heap as result[phase_busy], result[phase_heap_mb]."""
            if wait_for(lambda: online_count(driver) == o.kits, timeout) is not True:
                print("%s: only %d of %d tiles online" % (phase, online_count(driver), o.kits))
                return None
            time.sleep(2)
            result[phase + "_busy"], m = busy(driver, o.seconds)
            result[phase + "_heap_mb"] = m["JSHeapUsedSize"] / 1e6
            return m

        if measure("still", 30) is None:
            return 1

        # The same kits again, every input moving.
        stop(kits)
        start(kits_argv + ["--animate"], "kits-animated")
        time.sleep(3)
        m = measure("animated", 15)
        if m is None:
            return 1
        result["animated_nodes"] = m.get("Nodes", 0)
        # The page still follows: a tile's temperature changes meanwhile.
        text = lambda: driver.execute_script(
            "return document.querySelector('#kit-0 .temperature').textContent")
        first = text()
        result["animated_follows"] = 1 if wait_for(lambda: text() != first, 10) else 0
        if bridge_proc.poll() is not None:
            print("the bridge ended during the run")
            return 1
    finally:
        if driver:
            driver.quit()
        for p in reversed(procs):
            stop(p)

    load = os.getloadavg()[0]
    lines = ["RESULT page.%s %.4f" % (k, v) for k, v in sorted(result.items())]
    lines.append("RESULT page.kits %d" % o.kits)
    lines.append("RESULT page.load %.2f" % load)
    print("\n".join(lines))
    if o.results:
        with open(o.results, "a") as f:
            f.write("\n".join(lines) + "\n")
    met = result["animated_busy"] <= 0.25
    print()
    print("| figure | value | baseline | target | met |")
    print("| --- | --- | --- | --- | --- |")
    print("| lab page main thread busy, %d kits animated (%% of wall time, %g s) | %.1f | "
          "%.1f the same kits standing still | <= 25 | %s |" %
          (o.kits, o.seconds, 100 * result["animated_busy"], 100 * result["still_busy"],
           "yes" if met else "no"))
    print("| lab page JavaScript heap, %d kits animated (MB) | %.1f | %.1f standing still | "
          "reported | - |" % (o.kits, result["animated_heap_mb"], result["still_heap_mb"]))
    print("%s, load average %.2f, the page following the kits: %s" %
          (datetime.date.today().isoformat(), load,
           "yes" if result["animated_follows"] else "NO"))
    shutil.rmtree(work, ignore_errors=True)
    return 0 if result["animated_follows"] else 1


if __name__ == "__main__":
    sys.exit(main())

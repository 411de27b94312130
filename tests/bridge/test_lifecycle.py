#!/usr/bin/env python3
"""marlo-bridge in a lab that changes: kits moved between bridges, bridges
forgotten, restarted, reloaded and stopped, against a real mosquitto and real
virtual kits.

Brokers and bridges on 127.0.35.x, kits (marlo-sim --headless) on 127.8.0.x.
The helpers (broker, kit, client, bridge) are test_bridge.py's. Exit 77: a
tool is missing (under CI that is a failure instead).
"""

import json
import os
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_bridge as tb  # noqa: E402
from test_bridge import check, wait_until, Broker, Kit, Client, Bridge, kit_toml  # noqa: E402

tb.BROKER_HOST = "127.0.35.1"

INPUTS = {"temp": 21.0, "light": 40, "trim1": 10, "trim2": 20, "keys": 3}


def bridge_toml(broker, bridge_id, kits, head=""):
    return head + tb.bridge_toml(broker, bridge_id, kits)


def kit_topics(name):
    """The retained topics a kit has on the broker, its discovery device message too."""
    return ["marlo/%s/state" % name, "marlo/%s/availability" % name, "marlo/%s/display" % name,
            "homeassistant/device/marlo_%s/config" % name]


def cleared(watcher, name, since):
    """Empty payloads published since `since` on any of a kit's topics."""
    return [m[1] for m in watcher.received(since=since)
            if m[2] == "" and ("/%s/" % name in m[1] or "marlo_%s/" % name in m[1])]


def retained(broker, pattern="#"):
    return tb.retained(broker, pattern)


def wait_online(watcher, name, since, timeout=5):
    return watcher.wait_for("marlo/%s/availability" % name, lambda p: p == "online",
                            timeout=timeout, since=since)


def present(held, name):
    """Every retained topic of the kit there, and the kit online."""
    return (all(held.get(t) for t in kit_topics(name))
            and held.get("marlo/%s/availability" % name) == "online")


# --- the cases -----------------------------------------------------------------

def test_move(args, work, broker):
    """A kit moved from lab-a to lab-b keeps all its topics, whichever bridge restarts first."""
    print("moving a kit between two bridges", flush=True)
    kits = {name: Kit(args.sim, "127.8.0.%d" % (i + 1), 2345, INPUTS).start()
            for i, name in enumerate(("ka", "kb", "mv"))}
    watcher = Client(broker, ["marlo/#", "homeassistant/#"])
    try:
        for order in ("new bridge first", "old bridge first"):
            a_with = bridge_toml(broker, "lab-a", [kit_toml("ka", "127.8.0.1", 2345),
                                                   kit_toml("mv", "127.8.0.3", 2345)])
            b_without = bridge_toml(broker, "lab-b", [kit_toml("kb", "127.8.0.2", 2345)])
            a_without = bridge_toml(broker, "lab-a", [kit_toml("ka", "127.8.0.1", 2345)])
            b_with = bridge_toml(broker, "lab-b", [kit_toml("kb", "127.8.0.2", 2345),
                                                   kit_toml("mv", "127.8.0.3", 2345)])
            a = Bridge(args.bridge, work, "lab-a", a_with).start()
            b = Bridge(args.bridge, work, "lab-b", b_without).start()
            try:
                begin = time.time()
                check(wait_online(watcher, "mv", begin), "%s: mv online on lab-a" % order)
                time.sleep(0.5)
                moved = time.time()
                if order == "new bridge first":
                    b.stop()
                    b = Bridge(args.bridge, work, "lab-b", b_with).start()
                    wait_until(lambda: b.out.matching("connected"), 5)
                    time.sleep(1.0)
                    a.stop()  # a clean stop: mv is lab-b's now, so it stays online
                    a = Bridge(args.bridge, work, "lab-a", a_without).start()
                    wait_until(lambda: a.out.matching("connected"), 5)
                    time.sleep(1.5)
                    gone = cleared(watcher, "mv", moved)
                    check(not gone, "%s: nothing of mv cleared during the move (%s)" % (order, gone))
                    offline = [m for m in watcher.received("marlo/mv/availability", since=moved)
                               if m[2] != "online"]
                    check(not offline, "%s: mv never offline during the move (%s)" %
                          (order, offline))
                else:
                    # Nobody lists mv while lab-a runs without it and lab-b
                    # still runs without it: lab-a clears it. Once lab-b has it,
                    # it is all there again and nothing clears it.
                    a.stop()
                    a = Bridge(args.bridge, work, "lab-a", a_without).start()
                    check(wait_until(lambda: watcher.last("marlo/mv/state", since=moved) == "",
                                     5), "%s: mv cleared while no bridge lists it" % order)
                    b.stop()
                    taken = time.time()
                    b = Bridge(args.bridge, work, "lab-b", b_with).start()
                    check(wait_online(watcher, "mv", taken), "%s: mv online on lab-b" % order)
                    time.sleep(1.5)
                    gone = cleared(watcher, "mv", taken)
                    check(not gone, "%s: nothing of mv cleared once lab-b has it (%s)" %
                          (order, gone))
                held = retained(broker)
                check(present(held, "mv"), "%s: mv's state, availability and discovery retained "
                      "(%s)" % (order, {t: held.get(t) for t in kit_topics("mv")}))
                check(json.loads(held.get("marlo/bridge/lab-b/kits", "{}")).get("kits") ==
                      ["kb", "mv"], "%s: lab-b lists mv" % order)
                check(json.loads(held.get("marlo/bridge/lab-a/kits", "{}")).get("kits") ==
                      ["ka"], "%s: lab-a lists only ka" % order)
            finally:
                a.stop()
                b.stop()
    finally:
        watcher.close()
        for kit in kits.values():
            kit.stop()


def test_clean_stop(args, work, broker):
    """SIGTERM and SIGINT: every kit offline, then the bridge; retained."""
    print("a clean stop", flush=True)
    kits = [Kit(args.sim, "127.8.1.%d" % i, 2345, INPUTS).start() for i in (1, 2)]
    config = bridge_toml(broker, "lab-stop", [kit_toml("st%d" % i, "127.8.1.%d" % i, 2345)
                                              for i in (1, 2)])
    watcher = Client(broker, ["marlo/#"])
    try:
        for sig in (signal.SIGTERM, signal.SIGINT):
            bridge = Bridge(args.bridge, work, "lab-stop", config).start()
            since = time.time()
            for i in (1, 2):
                wait_online(watcher, "st%d" % i, since)
            code = bridge.stop(sig)
            held = retained(broker, "marlo/#")
            check(code == 0 and held.get("marlo/st1/availability") == "offline"
                  and held.get("marlo/st2/availability") == "offline"
                  and held.get("marlo/bridge/lab-stop/state") == "offline",
                  "%s: exit 0, both kits and the bridge offline, retained (%s)" %
                  (sig.name, {t: v for t, v in held.items() if "avail" in t or "lab-stop/st" in t}))
        # A crash: the will takes the bridge offline; the kits' availability
        # says what it was (the bridge's own state tells the crash).
        bridge = Bridge(args.bridge, work, "lab-stop", config).start()
        since = time.time()
        wait_online(watcher, "st1", since)
        bridge.stop(signal.SIGKILL)
        check(watcher.wait_for("marlo/bridge/lab-stop/state", lambda p: p == "offline",
                               since=since, timeout=3), "SIGKILL: the will's offline")

        # A stop within moments of a reload, its HTTP server and first polls
        # starting anew: prompt at each moment (it once waited out a second
        # for a batch of states that had nothing to send).
        bound = 1.5 if os.environ.get("ASAN_OPTIONS") else 0.5
        reloading = tb.bridge_toml(broker, "lab-stop", [kit_toml("st1", "127.8.1.1", 2345)],
                                   '[metrics]\nlisten = "127.0.35.1:0"\n')
        took = []
        for gap in [n / 100 for n in range(11)]:
            bridge = Bridge(args.bridge, work, "lab-stop-reload", reloading).start()
            since = time.time()
            wait_online(watcher, "st1", since)
            time.sleep(0.5)
            bridge.proc.send_signal(signal.SIGHUP)
            time.sleep(gap)
            start = time.monotonic()
            code = bridge.stop()
            took.append((gap, round(time.monotonic() - start, 3), code))
        check(all(t < bound and c == 0 for _, t, c in took),
              "SIGTERM just after a SIGHUP: exit 0 within %.1f s every time (gap, s, exit: %s)" %
              (bound, took))
    finally:
        watcher.close()
        for kit in kits:
            kit.stop()


def test_forget(args, work, broker):
    """--forget clears every topic of the bridge id and of the kits only it listed."""
    print("--forget", flush=True)
    kits = [Kit(args.sim, "127.8.2.%d" % i, 2345, INPUTS).start() for i in (1, 2)]
    gone = bridge_toml(broker, "lab-old", [kit_toml("fo", "127.8.2.1", 2345),
                                           kit_toml("sh", "127.8.2.2", 2345)])
    keeper = Bridge(args.bridge, work, "lab-keep",
                    bridge_toml(broker, "lab-keep", [kit_toml("sh", "127.8.2.2", 2345)])).start()
    try:
        # lab-keep on the broker first: a bridge that stops while another
        # bridge's list has not reached it yet takes the kit for its own alone.
        check(wait_until(lambda: "marlo/bridge/lab-keep/kits" in retained(broker), 10),
              "lab-keep's list is on the broker")
        old = Bridge(args.bridge, work, "lab-old", gone).start()
        watcher = Client(broker, ["marlo/#"])
        wait_online(watcher, "fo", 0)
        wait_online(watcher, "sh", 0)
        # Older bridges left per-entity discovery entries: they go too.
        watcher.publish("homeassistant/text/marlo_fo/display/config", '{"name": "display"}',
                        retain=True)
        watcher.close()
        old.stop()
        held = retained(broker)
        check(any("marlo_fo" in t for t in held) and "marlo/bridge/lab-old/kits" in held,
              "before: lab-old's topics are retained")
        run = subprocess.run([args.bridge, "--forget", "--config", old.config],
                             capture_output=True, text=True, timeout=20)
        check(run.returncode == 0 and "lab-old" in run.stdout and "kit fo: cleared" in run.stdout
              and "kit sh: kept" in run.stdout,
              "--forget: exit 0, says what went and what stayed (%d, %r)" %
              (run.returncode, run.stdout + run.stderr))
        held = retained(broker)
        left = [t for t in held if "lab-old" in t or "/fo/" in t or "marlo_fo" in t]
        check(not left, "lab-old's state and list and all of fo's topics cleared (%s)" % left)
        check(present(held, "sh"), "sh, listed by lab-keep, keeps all its topics")
        check("marlo/bridge/lab-keep/kits" in held, "lab-keep's list kept")
        run = subprocess.run([args.bridge, "--forget", "--config", old.config],
                             capture_output=True, text=True, timeout=20)
        check(run.returncode == 0, "--forget twice: exit 0 (%r)" % run.stderr)
        nobody = Broker(work, "nobody")  # a free port, never started
        path = tb.write(os.path.join(work, "dead.toml"), bridge_toml(nobody, "lab-old", []))
        run = subprocess.run([args.bridge, "--forget", "--config", path],
                             capture_output=True, text=True, timeout=20)
        check(run.returncode == 4 and "--forget" in run.stderr,
              "--forget without a broker: exit 4, says why (%d, %r)" % (run.returncode, run.stderr))
    finally:
        keeper.stop()
        for kit in kits:
            kit.stop()


def test_outputs_kept(args, work, broker):
    """The display and level set over MQTT come back after a restart; a kit never
    driven keeps the configured ones."""
    print("a restart keeps the outputs", flush=True)
    kits = {name: Kit(args.sim, "127.8.3.%d" % i, 2345, INPUTS).start()
            for i, name in ((1, "driven"), (2, "idle"))}
    config = bridge_toml(broker, "lab-keep-out", [
        kit_toml("driven", "127.8.3.1", 2345, display="1111", level=1),
        kit_toml("idle", "127.8.3.2", 2345, display="2222", level=2)])
    watcher = Client(broker, ["marlo/#"])
    bridge = Bridge(args.bridge, work, "lab-keep-out", config).start()
    try:
        wait_online(watcher, "driven", 0)
        watcher.publish("marlo/driven/set", '{"display": "hi", "level": 7}')
        check(wait_until(lambda: kits["driven"].requests()[-1:] and
                         kits["driven"].requests()[-1][1:] == ("  HI", 7), 3),
              "the command reaches the kit")
        # Stopped at once: the state carrying the command still goes out.
        bridge.stop()
        restarted = time.time()
        bridge = Bridge(args.bridge, work, "lab-keep-out", config).start()
        wait_online(watcher, "driven", restarted)
        time.sleep(1.5)
        start = tb.time_of_day(restarted)
        for name, want in (("driven", ("  HI", 7)), ("idle", ("2222", 2))):
            # Every request and every state since the restart, the first poll's
            # too: the kit never shows the file's values in between.
            sent = {r[1:] for r in kits[name].requests() if r[0] >= start}
            states = {(s.get("display"), s.get("level")) for s in
                      (json.loads(m[2]) for m in watcher.received("marlo/%s/state" % name,
                                                                  since=restarted) if m[2])}
            check(sent == {want} and states == {want},
                  "%s after the restart: the kit shown %s, its states said %s" %
                  (name, sorted(sent), sorted(states)))
        check(bridge.out.matching("display and level of 1 kit taken back"), "one line tells it")
        check(bridge.out.matching(r'kit driven: display "  HI", level 7, set by the broker\'s '
                                  r"retained state") and
              json.loads(watcher.last("marlo/driven/state") or "{}").get("changed_by") ==
              "the broker's retained state", "the log and the state name where they came from")
    finally:
        bridge.stop()
        watcher.close()
        for kit in kits.values():
            kit.stop()


def test_no_broker_at_start(args, work, broker):
    """A start without a broker: the kits wait a bounded time for the outputs it
    may hold, then are polled with the file's, and say so once."""
    print("a start without a broker", flush=True)
    kit = Kit(args.sim, "127.8.7.1", 2345, INPUTS).start()
    absent = Broker(work, "absent")  # a free port, nothing listening
    bridge = Bridge(args.bridge, work, "lab-nobroker", bridge_toml(
        absent, "lab-nobroker", [kit_toml("alone", "127.8.7.1", 2345, display="7777", level=3)]))
    bridge.start()
    try:
        check(wait_until(lambda: len(kit.requests()) >= 2, 10),
              "no broker: the kit is polled all the same")
        check(set(r[1:] for r in kit.requests()) == {("7777", 3)},
              "no broker: with the file's display and level (%s)" %
              sorted(set(r[1:] for r in kit.requests())))
        check(len(bridge.out.matching("retained outputs not read within 3 s: 1 kit polled")) == 1,
              "no broker: one line says why the file's values")
    finally:
        bridge.stop()
        kit.stop()


def test_refresh(args, work, broker):
    """What another program published over a kit's retained state and availability
    is put right within the refresh interval (shortened here to 2 s)."""
    print("state and availability published again", flush=True)
    kit = Kit(args.sim, "127.8.4.1", 2345, INPUTS).start()
    config = bridge_toml(broker, "lab-refresh", [kit_toml("rf", "127.8.4.1", 2345)])
    watcher = Client(broker, ["marlo/#"])
    bridge = tb.Bridge(args.bridge, work, "lab-refresh", config)
    bridge.proc = subprocess.Popen([args.bridge, "--config", bridge.config],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   env=dict(os.environ, MARLO_BRIDGE_REFRESH="2"))
    bridge.out = tb.Output(bridge.proc.stdout)
    try:
        wait_online(watcher, "rf", 0)
        time.sleep(0.5)
        foreign = watcher.publish("marlo/rf/availability", "offline", retain=True)
        watcher.publish("marlo/rf/state", '{"foreign": true}', retain=True)
        back = wait_until(lambda: retained(broker, "marlo/rf/#").get("marlo/rf/availability")
                          == "online", 4, step=0.5)
        held = retained(broker, "marlo/rf/#")
        check(back and "temperature" in held.get("marlo/rf/state", ""),
              "availability and state right again %.1f s after another program's (%s)" %
              (time.time() - foreign, held))
    finally:
        bridge.stop()
        watcher.close()
        kit.stop()


def test_log_level(args, work, broker):
    """log_level = "debug" (and --verbose): a line per refused kind per kit per second;
    "info" not. A command applied is told at every level, with who sent it."""
    print("log level", flush=True)
    kit = Kit(args.sim, "127.8.5.1", 2345, INPUTS, ["--short"]).start()
    watcher = Client(broker, ["marlo/lg/error"])
    try:
        for what, head, extra in (("debug", 'log_level = "debug"\n', []),
                                  ("--verbose", "", ["--verbose"]),
                                  ("info", 'log_level = "info"\n', [])):
            config = bridge_toml(broker, "lab-log", [kit_toml("lg", "127.8.5.1", 2345)], head)
            bridge = Bridge(args.bridge, work, "lab-log", config)
            bridge.proc = subprocess.Popen([args.bridge, "--config", bridge.config] + extra,
                                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            bridge.out = tb.Output(bridge.proc.stdout)
            wait_until(lambda: bridge.out.matching("connected"), 5)
            time.sleep(1.0)
            watcher.publish("marlo/lg/set/display", "hi")
            time.sleep(2.0)
            bridge.stop()
            refused = bridge.out.matching(r"kit lg: \d+ datagrams? refused: shorter than 9")
            applied = bridge.out.matching(r'kit lg: display "  HI", set by MQTT$')
            seconds = [t for t, _ in refused]
            spaced = all(b - a >= 0.9 for a, b in zip(seconds, seconds[1:]))
            if what == "info":
                check(not refused and len(applied) == 1,
                      "info: no debug lines, the command applied told (%d, %d)" %
                      (len(refused), len(applied)))
            else:
                # About six short replies in 3 s: at most one line a second.
                check(2 <= len(refused) <= 4 and spaced and len(applied) == 1,
                      "%s: %d lines for the refused replies, a second apart, and the command "
                      "applied" % (what, len(refused)))
    finally:
        watcher.close()
        kit.stop()


def test_reload(args, work, broker):
    """SIGHUP: a bad file is refused with its line and polling goes on; a good one
    starts the kits added, clears the kit removed, re-configures the kit changed and
    keeps what MQTT set on a kit left alone, each with one log line."""
    print("SIGHUP reloads the configuration", flush=True)
    kits = {name: Kit(args.sim, "127.8.6.%d" % i, 2345, INPUTS).start()
            for i, name in ((1, "stay"), (2, "gone"), (3, "edit"), (4, "new"))}
    before = [kit_toml("stay", "127.8.6.1", 2345, display="1111"),
              kit_toml("gone", "127.8.6.2", 2345),
              kit_toml("edit", "127.8.6.3", 2345, display="3333")]
    watcher = Client(broker, ["marlo/#", "homeassistant/#"])
    bridge = Bridge(args.bridge, work, "lab-hup", bridge_toml(broker, "lab-hup", before)).start()
    try:
        for name in ("stay", "gone", "edit"):
            wait_online(watcher, name, 0)
        watcher.publish("marlo/stay/set", '{"display": "hi", "level": 4}')
        check(wait_until(lambda: kits["stay"].requests()[-1][1:] == ("  HI", 4), 3),
              "reload: the MQTT command reaches stay")

        # A bad file: one line naming it and the line, the bridge polls on.
        tb.write(bridge.config, bridge_toml(broker, "lab-hup", before) + "colour = 1\n")
        asked = time.time()
        bridge.proc.send_signal(signal.SIGHUP)
        refused = wait_until(lambda: bridge.out.matching("reload refused"), 3)
        polls = len(kits["gone"].requests())
        time.sleep(1.2)
        check(refused and len(refused) == 1 and "lab-hup.toml:" in refused[0][1]
              and "colour" in refused[0][1] and "still running" in refused[0][1],
              "reload: a bad file refused with its line (%s)" % refused)
        check(bridge.proc.poll() is None and len(kits["gone"].requests()) >= polls + 2
              and kits["stay"].requests()[-1][1:] == ("  HI", 4),
              "reload: after the refusal the old configuration polls on, outputs kept")
        check(not cleared(watcher, "gone", asked), "reload: a refused file clears nothing")

        # A good file: gone removed, new added, edit's display changed.
        tb.write(bridge.config, bridge_toml(broker, "lab-hup", [
            kit_toml("stay", "127.8.6.1", 2345, display="1111"),
            kit_toml("edit", "127.8.6.3", 2345, display="5555", level=5),
            kit_toml("new", "127.8.6.4", 2345, display="7777")]))
        lines = len(bridge.out.lines)
        mark = kits["stay"].requests()[-1][0]
        asked = time.time()
        bridge.proc.send_signal(signal.SIGHUP)
        check(wait_online(watcher, "new", asked), "reload: the kit added goes online")
        check(wait_until(lambda: kits["new"].requests()[-1:] and
                         kits["new"].requests()[-1][1:] == ("7777", 0), 3),
              "reload: the kit added is polled with its display")
        check(wait_until(lambda: kits["edit"].requests()[-1][1:] == ("5555", 5), 3),
              "reload: the kit changed takes its new display and level")
        check(wait_until(lambda: set(kit_topics("gone")) <= set(cleared(watcher, "gone", asked)),
                         5), "reload: the kit removed is cleared (%s)" %
              cleared(watcher, "gone", asked))
        stopped = len(kits["gone"].requests())
        time.sleep(1.2)
        check(len(kits["gone"].requests()) <= stopped + 1, "reload: the kit removed is no "
              "longer polled")
        since = [r[1:] for r in kits["stay"].requests() if r[0] >= mark]
        check(len(since) >= 3 and all(r == ("  HI", 4) for r in since),
              "reload: the kit left alone keeps what MQTT set, never the file's display (%s)" %
              sorted(set(since)))
        said = [line for _, line in bridge.out.lines[lines:]]
        told = [line for line in said if "reloaded" in line]
        others = [line for line in said if "reloaded" not in line]
        check(len(told) == 1 and "3 kits (1 added, 1 removed, 1 changed)" in told[0]
              and all("kit new " in line or "kit gone " in line for line in others),
              "reload: one line, and only the added and removed kits' own (%s)" % said)
        check(watcher.last("marlo/bridge/lab-hup/state", since=asked) in (None, "online"),
              "reload: the bridge never offline meanwhile")

        # A good file that cannot start (its served address is another
        # program's): the bridge runs on the previous one.
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        holder.bind(("127.8.6.9", 0))
        tb.write(bridge.config, open(bridge.config).read().replace(
            'name = "stay"\n', 'name = "stay"\nserve = "127.8.6.9:%d"\n' %
            holder.getsockname()[1]))
        mark = kits["stay"].requests()[-1][0]
        bridge.proc.send_signal(signal.SIGHUP)
        back = wait_until(lambda: bridge.out.matching("back on the previous configuration"), 3)
        time.sleep(1.2)
        holder.close()
        since = [r[1:] for r in kits["stay"].requests() if r[0] >= mark]
        check(back and "cannot serve on" in back[0][1] and len(since) >= 2
              and all(r == ("  HI", 4) for r in since)
              and kits["new"].requests()[-1][1:] == ("7777", 0),
              "reload: a file that cannot start leaves the previous one running (%s)" %
              (back or "no line"))
        code = bridge.stop()
        check(code == 0, "reload: SIGTERM after the reloads: exit 0 (%s)" % code)
    finally:
        bridge.stop()
        watcher.close()
        for kit in kits.values():
            kit.stop()


def test_no_kits(args, work, broker):
    print("no kits", flush=True)
    path = tb.write(os.path.join(work, "empty.toml"), bridge_toml(broker, "lab-empty", []))
    for what, argv in (("--check-config", ["--check-config"]), ("start", [])):
        run = subprocess.run([args.bridge, "--config", path] + argv, capture_output=True,
                             text=True, timeout=10)
        lines = run.stderr.strip().splitlines()
        check(run.returncode == 2 and len(lines) == 1 and path in lines[0]
              and "no kits" in lines[0], "%s: exit 2, one line naming the file (%d, %r)" %
              (what, run.returncode, run.stderr))


def main():
    cases = {"nokits": test_no_kits, "stop": test_clean_stop, "move": test_move,
             "forget": test_forget, "outputs": test_outputs_kept,
             "nobroker": test_no_broker_at_start, "refresh": test_refresh,
             "log": test_log_level, "reload": test_reload}
    args, work = tb.begin(cases, ("mosquitto",))
    if args is None:
        return work
    broker = Broker(work, "broker").start()
    try:
        for _, case in tb.chosen(args, cases):
            case(args, work, broker)
    finally:
        broker.stop()
    return tb.end(work)


if __name__ == "__main__":
    sys.exit(main())

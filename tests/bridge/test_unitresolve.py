#!/usr/bin/env python3
"""marlo-bridge resolving host names within its unit's address families.

The installed unit (data/marlo-bridge.service) gives the bridge only the
address families in its RestrictAddressFamilies=. No systemd runs here, so
unitsandbox installs the same seccomp restriction (socket() with another
family fails with EAFNOSUPPORT) and runs the program within it; the families
are read from the unit itself, so the test follows the unit. The calls
--check-config makes (strace) must all be in what the unit's
SystemCallFilter= lines leave, as systemd-analyze expands their groups.

Names resolve through /etc/hosts only: `localhost`, never a name that would go
to DNS. localhost is 127.0.0.1 (and ::1 where /etc/hosts says so), so
mosquitto and the kit (marlo-sim --headless) listen there on free ports.
Exit 77: a tool is missing (under CI that is a failure instead).
"""

import errno
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_bridge as tb  # noqa: E402
from test_bridge import check, Broker, Kit, Client  # noqa: E402

tb.BROKER_HOST = "127.0.0.1"  # where localhost resolves

# Opens a socket of each family given and prints the outcome, one per line.
PROBE = r"""
import socket, sys
for name in sys.argv[1:]:
    kind = socket.SOCK_RAW if name == "AF_NETLINK" else socket.SOCK_DGRAM
    try:
        socket.socket(getattr(socket, name), kind).close()
        print(name, "opened")
    except OSError as e:
        print(name, "errno", e.errno)
"""


def unit_families(unit):
    """The families of the unit's RestrictAddressFamilies= (the last one counts)."""
    found = None
    with open(unit) as f:
        for line in f:
            m = re.match(r"\s*RestrictAddressFamilies=(.*)", line)
            if m:
                found = m.group(1).split()
    return found


def localhost_addresses():
    """The addresses /etc/hosts gives localhost."""
    with open("/etc/hosts") as f:
        return {fields[0] for fields in (line.split("#")[0].split() for line in f)
                if "localhost" in fields[1:]}


def free_udp_port(host):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def probe(prefix, families):
    run = subprocess.run(prefix + [sys.executable, "-c", PROBE] + families,
                         capture_output=True, text=True, timeout=30)
    return dict(line.split(" ", 1) for line in run.stdout.splitlines())


def config(broker_port, kit_port):
    return ('bridge_id = "unit"\n[mqtt]\nhost = "localhost"\nport = %d\n'
            '[[kit]]\nname = "byname"\nhost = "localhost"\nport = %d\n'
            % (broker_port, kit_port))


def syscall_sets():
    """Every syscall group systemd knows, each with its members, from
    `systemd-analyze syscall-filter`."""
    text = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True,
                          text=True, check=True, timeout=30).stdout
    groups, current = {}, None
    for line in text.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif line.startswith("#"):
            current = None  # the lists of calls in no group
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.strip())
    return groups


def expand(groups, name):
    if not name.startswith("@"):
        return {name}
    return set().union(*(expand(groups, member) for member in groups.get(name, [])))


def allowed_syscalls(unit):
    """What the unit's SystemCallFilter= lines leave (an allow list, then
    each ~ line taking away)."""
    groups = syscall_sets()
    allowed = set()
    with open(unit) as f:
        for line in f:
            m = re.match(r"\s*SystemCallFilter=(~?)(.*)", line)
            if m:
                names = set().union(*(expand(groups, n) for n in m.group(2).split()))
                allowed = allowed - names if m.group(1) else allowed | names
    return allowed


class Lab:
    """mosquitto and a virtual kit on 127.0.0.1 at free ports, the paho
    watcher, and a configuration naming both `localhost`."""

    def __init__(self, args, work, name):
        # localhost may be ::1 first (when /etc/hosts lists it) and
        # libmosquitto may keep to the first address: whichever it takes,
        # the broker listens there.
        port = tb.free_port("127.0.0.1")
        more = "".join("listener %d %s\n" % (port, a) for a in args.localhost - {"127.0.0.1"})
        self.broker = Broker(work, name, port, "allow_anonymous true\n" + more).start()
        self.kit = Kit(args.sim, "127.0.0.1", free_udp_port("127.0.0.1"), {"temp": 23.5}).start()
        self.watcher = Client(self.broker, ["marlo/#"])
        self.config = tb.write(os.path.join(work, name + ".toml"),
                               config(self.broker.port, self.kit.port))

    def close(self):
        self.watcher.close()
        self.kit.stop()
        self.broker.stop()


# --- the cases -----------------------------------------------------------------

def test_families(args, work):
    """The filter bites: what the unit leaves out is refused, the rest opens."""
    print("the restriction itself", flush=True)
    tried = ["AF_NETLINK", "AF_INET", "AF_INET6", "AF_UNIX"]
    outside, inside = probe([], tried), probe(args.within, tried)
    check(outside.get("AF_NETLINK") == "opened", "AF_NETLINK opens without the restriction")
    refused = "errno %d" % errno.EAFNOSUPPORT
    for family in tried:
        check(inside.get(family) == (outside.get(family) if family in args.families else refused),
              "%s within it: %s as the unit says (%s without)"
              % (family, inside.get(family), outside.get(family)))


def test_check_config(args, work):
    """--check-config resolves both names and connects; its calls all within
    the unit's system call filter."""
    lab = Lab(args, work, "check")
    try:
        print("--check-config within the restriction", flush=True)
        run = subprocess.run(args.within + [args.bridge, "--check-config", "--config", lab.config],
                             capture_output=True, text=True, timeout=30)
        out = run.stdout + run.stderr
        if not check(run.returncode == 0, "exits 0 (%d)" % run.returncode):
            print(out)
        check('host = "localhost"  # 127.0.0.1' in out, "the kit's host name resolved")
        check("MQTT: connected to localhost:%d" % lab.broker.port in out,
              "the broker's host name resolved and connected")

        print("its system calls within the unit's SystemCallFilter=", flush=True)
        trace = os.path.join(work, "trace")
        # A sanitizer build's leak check cannot run under ptrace; the run above had it.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        run = subprocess.run(args.within + ["strace", "-f", "-qq", "-o", trace, args.bridge,
                                            "--check-config", "--config", lab.config],
                             capture_output=True, text=True, timeout=60, env=env)
        check(run.returncode == 0, "traced, exits 0 (%d)" % run.returncode)
        with open(trace) as f:
            used = {m.group(1) for m in (re.match(r"\d+\s+(\w+)\(", line) for line in f) if m}
        allowed = allowed_syscalls(args.unit)
        check({"socket", "connect", "openat"} <= used and len(allowed) > 100,
              "%d calls traced, %d allowed by the unit" % (len(used), len(allowed)))
        check(used <= allowed, "every call allowed (not: %s)" % sorted(used - allowed))
    finally:
        lab.close()


def test_run(args, work):
    """The bridge within the restriction polls the kit named localhost."""
    print("a run within the restriction", flush=True)
    lab = Lab(args, work, "run")
    bridge = None
    try:
        started = time.time()
        bridge = subprocess.Popen(args.within + [args.bridge, "--config", lab.config],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        log = tb.Output(bridge.stdout)
        check(lab.watcher.wait_for("marlo/byname/availability", lambda p: p == "online",
                                   timeout=10, since=started),
              "the kit named localhost goes online")
        state = lab.watcher.wait_for("marlo/byname/state", timeout=5, since=started)
        check(state and json.loads(state[2]).get("temperature") == 23.5,
              "its state carries the kit's temperature (%s)" % (state and state[2]))
        bridge.send_signal(signal.SIGTERM)
        if not check(bridge.wait(5) == 0, "a clean stop"):
            print(log.text())
    finally:
        if bridge and bridge.poll() is None:
            bridge.kill()
            bridge.wait()
        lab.close()


def main():
    cases = {"families": test_families, "check": test_check_config, "run": test_run}
    args, work = tb.begin(cases, ("mosquitto", "strace", "systemd-analyze"),
                          programs=("bridge", "sim", "sandbox", "unit"))
    if args is None:
        return work
    args.localhost = localhost_addresses()
    if "127.0.0.1" not in args.localhost:
        print("/etc/hosts names no 127.0.0.1 localhost: the test would ask DNS")
        return 1 if os.environ.get("CI") else 77
    args.families = unit_families(args.unit)
    if not check(args.families and all(f.startswith("AF_") for f in args.families),
                 "the unit restricts address families: %s" % args.families):
        return tb.end(work)
    args.within = [args.sandbox, ",".join(args.families), "--"]
    for _, case in tb.chosen(args, cases):
        case(args, work)
    return tb.end(work)


if __name__ == "__main__":
    sys.exit(main())

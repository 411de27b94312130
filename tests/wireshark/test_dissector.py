#!/usr/bin/env python3
"""Tests the Wireshark dissector contrib/wireshark/marlo.lua with the real tshark.

    test_dissector.py --lua contrib/wireshark/marlo.lua --sim build/src/sim/marlo-sim \\
                      --marloctl build/src/marloctl/marloctl --work build/tests/dissector \\
                      --source . --build build [--ship]

1. Live traffic: three headless virtual kits on 127.0.61.x (two on port 2345,
   one on port 2346), polled by marloctl, one run per
   exchange, while dumpcap records the loopback interface. marloctl's JSON
   records (what was sent, what came back and what it read from it) are the
   record; a level above 10, which marloctl refuses, is sent by the test from
   a socket of its own. tshark dissects the capture; every field of every
   exchange is compared with the record and with the inputs the kits were
   started with. The third kit's port is decoded with -d udp.port==PORT,marlo
   ("Decode As"). Without the right to capture (not root, no capture
   capabilities) the capture is written from the record instead, and the
   test says so.
2. The panel's worked examples: replies made of the raw words of the protocol
   tests (temperature, percent, light colour, key bits) and requests holding
   every display character, in a capture file written here.
3. A table of malformed datagrams, each with the expert infos it must get.
4. Replies from another port: a kit on 127.0.22.1 answering from port 2350
   (marlo-sim --reply-port), and datagrams from the same device address that
   are no replies (to another client port, or before any request), in one
   pass as tshark reads and in two as Wireshark does.
5. Copies on the plugin path: the dissector installed for one user (cmake
   --install --prefix ~/.local) and named by -X lua_script: as well, or named
   twice: the later copy steps aside.
6. The shipped captures (docs/marlo-kit.pcapng, docs/marlo-malformed.pcap):
   every tshark example in README.md and docs/*.md that reads one prints what
   the page shows. --ship writes them anew from parts 1 and 3.
7. docs/protocol.md: its segment, temperature, percent and colour figures as
   the dissector reads them, and its protocol sections free of what only the
   virtual kit does.

Every tshark run must finish without a Lua error, a malformed-packet mark or
a dissector bug. Exit status 0: passed; 1: failed (each difference is
printed); 77: tshark or dumpcap is missing (only outside CI; in CI that fails).
"""

import argparse
import collections
import itertools
import json
import os
import re
import selectors
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

PANEL = "127.0.61.100"  # the client side of the written captures and of the test's own request
NET = "127.0.61.0/24"

# ---------------------------------------------------------------------------
# What the dissector must show. The values are written out here, not computed
# by a second implementation of the conversions.

# The third kit of the live capture listens on a port of its own, which tshark
# decodes as MARLO only when told (-d udp.port==2346,marlo): Decode As. The
# port is fixed so that the examples read from the shipped capture name it.
THIRD_KIT_PORT = 2346

# The kits of the live capture: address, port, the options they start with,
# and what the panel shows for their replies (with the tenth byte of a
# 10-byte reply, which marlo-sim --ten sends as zero).
KITS = [
    dict(address="127.0.61.1", port=2345,
         options=["--temp", "23.5", "--light", "50", "--trim1", "100", "--trim2", "7",
                  "--keys", "0x05"],
         temp=23.5, light=50, trim1=100, trim2=7, keys=0x05, colour=0x0032AFAF, length=9,
         spare=None, info="Reply 23.5°C light 50% trim 100%/7% keys 0,2"),
    dict(address="127.0.61.2", port=2345,
         options=["--temp", "-0.5", "--light", "0", "--trim1", "1", "--trim2", "99",
                  "--keys", "0xA0", "--ten"],
         temp=-0.5, light=0, trim1=1, trim2=99, keys=0xA0, colour=0x00006464, length=10,
         spare=0x00, info="Reply -0.5°C light 0% trim 1%/99% keys 5,7"),
    dict(address="127.0.61.3", port=THIRD_KIT_PORT,
         options=["--temp", "280.5", "--light", "100", "--trim1", "25", "--trim2", "0",
                  "--keys", "0xFF"],
         temp=280.5, light=100, trim1=25, trim2=0, keys=0xFF, colour=0x0064FAFA, length=9,
         spare=None, info="Reply 280.5°C light 100% trim 25%/0% keys 0,1,2,3,4,5,6,7"),
]

# The live requests: kit, level, the text the client types (lower case goes
# out as upper case), the text the display shows (S and Z share their codes
# with 5 and 2, which the kit shows).
LIVE_REQUESTS = [
    (0, 6, "helo", "HELO"),
    (0, 0, "1234", "1234"),
    (0, 7, "P_ 7", "P_ 7"),
    (1, 10, "8888", "8888"),
    (1, 5, "SZ52", "5252"),
    (2, 3, "----", "----"),
    # Above 10: the kit lights all ten, the dissector warns. marloctl refuses
    # such a level as the panel does, so the test sends this one itself.
    (2, 11, "ACDC", "ACDC"),
]

# Display filters and the live exchanges (by index, request or reply) they select.
FILTERS = [
    ("marlo.temp > 30", [(5, "reply"), (6, "reply")]),
    ("marlo.temp < 0", [(3, "reply"), (4, "reply")]),
    ('marlo.display == "HELO"', [(0, "request")]),
    ("marlo.key2 == 1", [(0, "reply"), (1, "reply"), (2, "reply"), (5, "reply"), (6, "reply")]),
    ("marlo.level.above_10", [(6, "request")]),
    ("marlo.spare", [(3, "reply"), (4, "reply")]),
]

# Raw temperature words and what the panel shows (the protocol tests' table).
TEMPERATURES = [
    (0x0000, -231.0, "-231.0°C"), (0x003F, -231.0, "-231.0°C"), (0x7340, -0.5, "-0.5°C"),
    (0x7380, 0.0, "0.0°C"), (0x73BF, 0.0, "0.0°C"), (0x73C0, 0.5, "0.5°C"),
    (0x7F40, 23.5, "23.5°C"), (0xFFC0, 280.5, "280.5°C"), (0xFFFF, 280.5, "280.5°C"),
]
# Raw light and trimmer words and the percent the panel shows.
PERCENTS = [
    (0, 0), (654, 0), (655, 1), (0x4000, 25), (0x7FDF, 49), (0x7FE0, 50), (0x8000, 50),
    (0xC000, 75), (0xFFBF, 99), (0xFFC0, 100), (0xFFFF, 100),
]
# Light word, percent, and the colour the panel draws, in its own 0x00BBGGRR
# form, which the dissector shows as it is.
COLOURS = [
    (0, 0, 0x00006464), (655, 1, 0x00016565), (1965, 3, 0x00036868),
    (0x8000, 50, 0x0032AFAF), (0xFFC0, 100, 0x0064FAFA),
]
# Key byte and the keys shown pressed (bit k = key k).
KEYS = [
    (0x00, "none"), (0x01, "0"), (0x02, "1"), (0x04, "2"), (0x08, "3"), (0x10, "4"),
    (0x20, "5"), (0x40, "6"), (0x80, "7"), (0x05, "0,2"), (0xA0, "5,7"),
    (0xFF, "0,1,2,3,4,5,6,7"),
]
# The panel's worked reply, 10 bytes.
WORKED_REPLY = bytes.fromhex("40 7f 00 80 c0 ff 34 12 05 00")
WORKED_INFO = "Reply 23.5°C light 50% trim 100%/7% keys 0,2"

# Segment codes of the display set, written out as in the segment tests.
SEGMENT_CODES = dict(zip("0123456789ABCDEFGHIJLMNOPRSTUVYZ-_ ", [
    0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F,
    0x77, 0x7C, 0x39, 0x5E, 0x79, 0x71, 0x3D, 0x74, 0x30, 0x1E,
    0x38, 0x37, 0x54, 0x5C, 0x73, 0x50, 0x6D, 0x78, 0x3E, 0x1C,
    0x6E, 0x5B, 0x40, 0x08, 0x00]))
SHOWN_AS = {"S": "5", "Z": "2"}  # codes shared with a digit read as the digit

# Expert infos: name and severity.
ERROR, WARNING, NOTE = "Error", "Warning", "Note"
EXPERTS = {
    "marlo.request.bad_length": ERROR,
    "marlo.reply.too_short": ERROR,
    "marlo.reply.too_long": ERROR,
    "marlo.level.above_10": WARNING,
    "marlo.segment.bit7_set": WARNING,
    "marlo.segment.no_character": NOTE,
}
SEVERITY_NAMES = {0x00800000: ERROR, 0x00600000: WARNING, 0x00400000: NOTE, 0x00200000: "Chat"}
# Wireshark's own dissectors add expert infos of their own to some frames (UDP
# marks a destination port from 33434 up as a possible traceroute, and an
# ephemeral port can be one), so the checks count only MARLO's.
TRACEROUTE_PORT = 33456  # UDP reads it as "hop #8, attempt #2"; the worked examples use it


def marlo_experts(row):
    """The names of the MARLO expert infos present in a -T fields row."""
    return [name for name in EXPERTS if row.get(name)]


GOOD_REQUEST = bytes([6, 0x74, 0x79, 0x38, 0x5C])  # level 6, "HELO"


def padded(data, length):
    return (data + bytes(length))[:length]


# Malformed datagrams: name, to the kit?, payload, expert infos, Info column.
MALFORMED = []
for n in (0, 4, 6, 8, 11, 64):
    size = "empty" if n == 0 else f"{n} bytes"
    MALFORMED.append((f"request of {n} bytes", True, padded(GOOD_REQUEST, n),
                      {"marlo.request.bad_length": 1},
                      f"Request, {size}: the panel never sends one"))
    MALFORMED.append((f"reply of {n} bytes", False, padded(WORKED_REPLY, n),
                      {"marlo.reply.too_short" if n < 9 else "marlo.reply.too_long": 1},
                      f"Reply, {size}: the panel refuses it"))
MALFORMED += [
    ("request of 5 bytes", True, GOOD_REQUEST, {}, 'Request level 6 "HELO"'),
    ("reply of 9 bytes", False, WORKED_REPLY[:9], {}, WORKED_INFO),
    ("reply of 10 bytes", False, WORKED_REPLY, {}, WORKED_INFO),
    ("codes 2 and 4 with bit 7 set", True, bytes([6, 0xF4, 0x79, 0xB8, 0x5C]),
     {"marlo.segment.bit7_set": 2}, 'Request level 6 "?E?O"'),
    ("codes 0x80 and 0xFF", True, bytes([6, 0x80, 0xFF, 0x80, 0xFF]),
     {"marlo.segment.bit7_set": 4}, 'Request level 6 "????"'),
    ("a code no character has", True, bytes([6, 0x01, 0x79, 0x38, 0x5C]),
     {"marlo.segment.no_character": 1}, 'Request level 6 "?ELO"'),
    ("level 255", True, bytes([255]) + GOOD_REQUEST[1:],
     {"marlo.level.above_10": 1}, 'Request level 255 "HELO"'),
    ("level 11", True, bytes([11]) + GOOD_REQUEST[1:],
     {"marlo.level.above_10": 1}, 'Request level 11 "HELO"'),
    ("level 10", True, bytes([10]) + GOOD_REQUEST[1:], {}, 'Request level 10 "HELO"'),
    ("level 255, 6 bytes, bit 7", True, bytes([255, 0x74, 0x79, 0x38, 0xDC, 0x00]),
     {"marlo.level.above_10": 1, "marlo.segment.bit7_set": 1, "marlo.request.bad_length": 1},
     "Request, 6 bytes: the panel never sends one"),
    # The direction follows the kit's port, not the length.
    ("request of 9 bytes", True, padded(GOOD_REQUEST, 9), {"marlo.request.bad_length": 1},
     "Request, 9 bytes: the panel never sends one"),
    ("reply of 5 bytes", False, GOOD_REQUEST, {"marlo.reply.too_short": 1},
     "Reply, 5 bytes: the panel refuses it"),
]
# The same on a port decoded as MARLO (-d udp.port==DECODE_AS_PORT,marlo).
DECODE_AS_PORT = 4000
MALFORMED_ELSEWHERE = [row for row in MALFORMED if row[0] in (
    "request of 9 bytes", "reply of 5 bytes", "request of 0 bytes", "reply of 11 bytes")]

# Signs of trouble in tshark's verbose output.
TROUBLE = ("Lua Error", "Malformed Packet", "Dissector bug", "Lua: Error")

# ---------------------------------------------------------------------------


class Checks:
    """Collects failures so that one run shows every difference."""

    def __init__(self):
        self.failures = []
        self.count = 0

    def equal(self, where, what, got, expected):
        self.count += 1
        if got != expected:
            self.failures.append(f"{where}: {what} is {got!r}, expected {expected!r}")

    def true(self, where, condition, message):
        self.count += 1
        if not condition:
            self.failures.append(f"{where}: {message}")


class Tshark:
    def __init__(self, lua, home):
        self.lua = lua
        # A home of its own: no personal preferences, Decode As entries or a
        # copy of the dissector installed for the user, unless the test puts one there.
        self.home = home
        os.makedirs(home, exist_ok=True)
        self.env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        WIRESHARK_CONFIG_DIR=os.path.join(home, ".config", "wireshark"),
                        LC_ALL="C.UTF-8")

    def with_home(self, home):
        return Tshark(self.lua, home)

    def run(self, checks, capture, *options, scripts=None, cwd=None):
        """tshark -r capture with the dissector (or the given scripts) by -X;
        with capture None, options start with -G, which must come first."""
        lua = [part for script in ([self.lua] if scripts is None else scripts)
               for part in ("-X", "lua_script:" + script)]
        if capture is None:
            command = ["tshark", *options, *lua]
        else:
            command = ["tshark", "-n", *lua, "-r", capture, *options]
        result = subprocess.run(command, capture_output=True, env=self.env, timeout=120,
                                stdin=subprocess.DEVNULL, cwd=cwd)
        stderr = result.stderr.decode("utf-8", "replace")
        noise = [line for line in stderr.splitlines()
                 if line.strip() and not line.startswith("Running as user")]
        where = ("tshark -r " + os.path.basename(capture) if capture else "tshark") + " " + \
            " ".join(options)
        if len(where) > 100:
            where = where[:97] + "..."
        checks.true(where, result.returncode == 0, f"exit status {result.returncode}")
        checks.true(where, not noise, "wrote to stderr:\n    " + "\n    ".join(noise[:4]) +
                    ("\n    ..." if len(noise) > 4 else ""))
        return result.stdout.decode("utf-8", "replace")

    def fields(self, checks, capture, names, *options, scripts=None):
        """One dict per frame: field name -> value text ('' when absent);
        repeated fields joined with '|'."""
        args = ["-T", "fields", "-E", "separator=/t", "-E", "aggregator=|",
                "-E", "occurrence=a"]
        for name in names:
            args += ["-e", name]
        out = self.run(checks, capture, *options, *args, scripts=scripts)
        rows = []
        for line in out.splitlines():
            values = line.split("\t")
            values += [""] * (len(names) - len(values))
            rows.append(dict(zip(names, values)))
        return rows

    def experts(self, checks, capture, *options):
        """Per frame: the MARLO expert infos (name, severity, message), and the
        names of any Lua errors or malformed marks."""
        out = self.run(checks, capture, *options, "-T", "json")
        try:
            frames = json.loads(out, object_pairs_hook=lambda pairs: pairs)
        except json.JSONDecodeError as error:
            checks.true(capture, False, f"tshark -T json wrote no JSON ({error})")
            return []
        result = []
        for frame in frames:
            found, trouble = [], []

            def walk(pairs):
                keys = [k for k, _ in pairs]
                if "_ws.expert.message" in keys:
                    values = dict(pairs)
                    names = [k for k in keys if not k.startswith("_ws.expert")]
                    severity = SEVERITY_NAMES.get(int(values.get("_ws.expert.severity", 0)), "?")
                    name = names[0] if names else "?"
                    if name == "?" or name.startswith("marlo."):  # not another protocol's
                        found.append((name, severity, values["_ws.expert.message"]))
                for key, value in pairs:
                    if any(t in key for t in TROUBLE) or key == "_ws.malformed":
                        trouble.append(key)
                    if isinstance(value, list) and value and isinstance(value[0], tuple):
                        walk(value)
                    elif isinstance(value, list):
                        for item in value:
                            if isinstance(item, list):
                                walk(item)

            walk(frame)
            result.append((found, trouble))
        return result

    def scan(self, checks, capture, *options):
        """Verbose dissection of every frame: no Lua error, malformed packet or
        dissector bug anywhere."""
        out = self.run(checks, capture, "-V", *options)
        for line in out.splitlines():
            if any(t in line for t in TROUBLE):
                checks.true(capture, False, "tshark -V says: " + line.strip())
        return out


# ---------------------------------------------------------------------------
# Capture files written here: Ethernet (as Linux captures loopback), IPv4, UDP.


def ip_bytes(address):
    return bytes(int(part) for part in address.split("."))


def udp_frame(src, sport, dst, dport, payload):
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0x4000, 64, 17, 0,
                         ip_bytes(src), ip_bytes(dst))
    total = sum(struct.unpack("!10H", header))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    header = header[:10] + struct.pack("!H", ~total & 0xFFFF) + header[12:]
    return bytes(12) + b"\x08\x00" + header + udp


def write_pcap(path, datagrams):
    """datagrams: (src, sport, dst, dport, payload), one frame each."""
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, datagram in enumerate(datagrams):
            frame = udp_frame(*datagram)
            out.write(struct.pack("<IIII", 1700000000 + i // 1000, (i % 1000) * 1000,
                                  len(frame), len(frame)) + frame)


# ---------------------------------------------------------------------------
# 1. Live traffic


def read_line(process, deadline, what):
    """The next line of a child's standard output, waiting at most until deadline."""
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not selector.select(left):
                raise RuntimeError(f"{what}: no line on its output in time")
            chunk = os.read(process.stdout.fileno(), 1)
            if not chunk:
                raise RuntimeError(f"{what}: ended ({process.wait()}) before saying anything")
            line += chunk
    return line.decode()


def stop(process, name):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            raise RuntimeError(f"{name} did not end on SIGTERM")


def start_kit(sim, kit, processes, name):
    """Starts one kit; returns the port it listens on."""
    bind = f"{kit['address']}:{kit['port']}"
    process = subprocess.Popen([sim, "--headless", "--bind", bind, *kit["options"]],
                               stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    processes.append((process, name))
    line = read_line(process, time.monotonic() + 15, f"marlo-sim --bind {bind}")
    # "listening on 127.0.61.3:2346 (9-byte replies)"
    if not line.startswith("listening on "):
        raise RuntimeError(f"marlo-sim --bind {bind} said {line!r}")
    return int(line.split()[2].rsplit(":", 1)[1])


def start_kits(sim, processes):
    """Starts the kits; returns their actual ports."""
    return [start_kit(sim, kit, processes, f"kit {number + 1}")
            for number, kit in enumerate(KITS)]


def start_capture(path, packets, processes, net=NET):
    """dumpcap on lo until `packets` packets of the network `net` are in.
    Returns the process, or None when it cannot capture here."""
    if os.path.exists(path):
        os.remove(path)
    log_path = path + ".log"
    log = open(log_path, "wb")
    process = subprocess.Popen(["dumpcap", "-i", "lo", "-f", f"udp and net {net}",
                                "-c", str(packets), "-w", path],
                               stdout=subprocess.DEVNULL, stderr=log, stdin=subprocess.DEVNULL)
    log.close()
    processes.append((process, "dumpcap"))
    # "File: PATH" comes once the interface is open and the filter set.
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        with open(log_path, "rb") as text:
            said = text.read().decode("utf-8", "replace")
        if "File: " in said:
            return process
        if process.poll() is not None:
            reason = [line for line in said.splitlines() if line.startswith("dumpcap:")]
            print("dumpcap cannot capture here: " + (reason[0] if reason else said.strip()))
            return None
        time.sleep(0.05)
    raise RuntimeError("dumpcap did not start capturing within 20 s")


def run_marloctl(marloctl, kit, port, level, typed):
    """One exchange by marloctl: its JSON record, as it wrote it."""
    # Loopback answers within a millisecond; the timeout only bounds a lost reply.
    command = [marloctl, "--json", "--display", typed, "--level", str(level), "--timeout", "5000",
               "--port", str(port), kit["address"]]
    result = subprocess.run(command, capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
    lines = result.stdout.decode().splitlines()
    # 0: answered, 1: not answered (its record says why); anything else is no exchange.
    if result.returncode not in (0, 1) or len(lines) != 1:
        raise RuntimeError(f"{' '.join(command)}: exit status {result.returncode}, "
                           f"{len(lines)} records, {result.stderr.decode().strip()!r}")
    return lines[0]


def send_own_request(kit, port, request):
    """A request neither the panel nor marloctl sends, from a socket of the
    test's own on PANEL: its record in the form the checks read."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind((PANEL, 0))
        sock.settimeout(5)
        sock.sendto(request, (kit["address"], port))
        reply = None
        try:
            while reply is None:
                data, source = sock.recvfrom(2048)
                if source == (kit["address"], port):
                    reply = data
        except socket.timeout:
            pass
        local = sock.getsockname()
    return {"client": "test_dissector.py", "local": f"{local[0]}:{local[1]}",
            "address": kit["address"], "port": port, "sent": list(request),
            "received": None if reply is None else reply.hex()}


def exchange_of(line):
    """An exchange from its record line (marloctl's or the test's own): the kit
    it went to, the bytes sent, the reply's length and first nine bytes (the
    words and the key byte), marloctl's readings, and the local address when
    known (marloctl does not say which port it had)."""
    entry = json.loads(line)
    exchange = dict(address=entry["address"], port=entry["port"], sent=bytes(entry["sent"]),
                    length=None, head=None, readings=None, local=None)
    if entry.get("client") == "test_dissector.py":
        address, port = entry["local"].rsplit(":", 1)
        exchange["local"] = (address, int(port))
        if entry["received"] is not None:
            received = bytes.fromhex(entry["received"])
            exchange.update(length=len(received), head=received[:9])
    elif entry["reply"] is not None:
        reply = entry["reply"]
        raw = reply["raw"]
        exchange.update(length=reply["length"], readings=reply,
                        head=struct.pack("<HHHHB", raw["temp"], raw["light"], raw["trim1"],
                                         raw["trim2"], raw["keys"]))
    return exchange


def live_part(args, tshark, checks):
    work = args.work
    capture = os.path.join(work, "live.pcapng")
    record_path = os.path.join(work, "exchanges.ndjson")
    processes = []
    lines = []
    try:
        ports = start_kits(args.sim, processes)
        dumpcap = start_capture(capture, 2 * len(LIVE_REQUESTS), processes)
        if dumpcap is None and os.geteuid() == 0:
            raise RuntimeError("dumpcap cannot capture although this runs as root")

        # The client is marloctl, one run per exchange; a level above 10, which
        # it refuses as the panel does, is sent by the test itself.
        for k, level, typed, _ in LIVE_REQUESTS:
            if level <= 10:
                lines.append(run_marloctl(args.marloctl, KITS[k], ports[k], level, typed))
            else:
                request = bytes([level] + [SEGMENT_CODES[c] for c in typed])
                lines.append(json.dumps(send_own_request(KITS[k], ports[k], request)))

        if dumpcap is not None:
            try:
                dumpcap.wait(timeout=30)  # -c: it ends once every packet is in
            except subprocess.TimeoutExpired:
                raise RuntimeError("dumpcap did not see all "
                                   f"{2 * len(LIVE_REQUESTS)} packets within 30 s")
            checks.equal("dumpcap", "exit status", dumpcap.returncode, 0)
    finally:
        for process, name in reversed(processes):
            stop(process, name)
        with open(record_path, "w", encoding="utf-8") as out:
            out.writelines(line + "\n" for line in lines)

    record = [exchange_of(line) for line in lines]
    if dumpcap is None:
        capture = os.path.join(work, "live-from-record.pcap")
        datagrams = []
        for i, entry in enumerate(record):
            # marloctl names neither its port nor a tenth byte: a port per run
            # and a zero byte stand in for them.
            local = entry["local"] or ("127.0.0.1", 40000 + i)
            datagrams.append((*local, entry["address"], entry["port"], entry["sent"]))
            if entry["head"] is not None:
                reply = padded(entry["head"], entry["length"])
                datagrams.append((entry["address"], entry["port"], *local, reply))
        write_pcap(capture, datagrams)
        how = "written from the record (no right to capture)"
    else:
        how = "recorded by dumpcap on lo"
    own = sum(1 for _, level, _, _ in LIVE_REQUESTS if level > 10)
    print(f"live: {len(record)} exchanges with 3 kits, {len(record) - own} of them by marloctl, "
          f"capture {how}: {capture}")

    decode_as = ["-d", f"udp.port=={ports[2]},marlo"]
    names = ["frame.number", "ip.src", "udp.srcport", "ip.dst", "udp.dstport", "udp.payload",
             "marlo.request", "marlo.reply", "marlo.level", "marlo.segment", "marlo.char",
             "marlo.display", "marlo.temp.raw", "marlo.temp", "marlo.light.raw", "marlo.light",
             "marlo.light.colour", "marlo.trim1.raw", "marlo.trim1", "marlo.trim2.raw",
             "marlo.trim2", "marlo.keys", *[f"marlo.key{k}" for k in range(8)], "marlo.spare",
             *EXPERTS, "_ws.col.Info"]
    rows = tshark.fields(checks, capture, names, "-Y", "marlo", *decode_as)
    checks.equal("live capture", "frames shown by -Y marlo", len(rows), 2 * len(record))

    frame_of = {}
    for i, ((k, level, typed, shown), entry) in enumerate(zip(LIVE_REQUESTS, record)):
        kit = KITS[k]
        request, reply = 2 * i, 2 * i + 1
        if reply >= len(rows):
            break
        checks.true(f"exchange {i}", entry["head"] is not None,
                    f"{typed!r} to kit {k + 1} got no reply")
        frame_of[(i, "request")] = rows[request]["frame.number"]
        frame_of[(i, "reply")] = rows[reply]["frame.number"]
        check_live_request(checks, rows[request], entry, kit, ports[k], level, typed, shown)
        if entry["head"] is not None:
            check_live_reply(checks, rows[reply], rows[request], entry, kit, ports[k])

    # Decode As: without it, the third kit's traffic is no MARLO traffic.
    plain = tshark.fields(checks, capture, ["frame.number"], "-Y", "marlo")
    third = sum(1 for k, *_ in LIVE_REQUESTS if k == 2)
    checks.equal("live capture without -d", "frames shown by -Y marlo", len(plain),
                 2 * (len(record) - third))

    for expression, expected in FILTERS:
        selected = tshark.fields(checks, capture, ["frame.number"], "-Y", expression, *decode_as)
        checks.equal(f"-Y '{expression}'", "frames",
                     [row["frame.number"] for row in selected],
                     [frame_of.get(key, "?") for key in expected])
    tshark.scan(checks, capture, *decode_as)


def hex_field(value):
    return int(value, 16) if value else None


def check_live_request(checks, row, entry, kit, port, level, typed, shown):
    where = f"frame {row['frame.number']} (request {typed!r} to {kit['address']})"
    sent = entry["sent"]
    checks.equal(where, "the record's kit", (entry["address"], entry["port"]),
                 (kit["address"], port))
    if entry["local"] is not None:
        checks.equal(where, "source", (row["ip.src"], int(row["udp.srcport"] or 0)),
                     entry["local"])
    else:
        checks.true(where, row["ip.src"].startswith("127."),
                    f"source {row['ip.src']} is not a loopback address")
    checks.equal(where, "destination", (row["ip.dst"], row["udp.dstport"]),
                 (kit["address"], str(port)))
    checks.equal(where, "payload", row["udp.payload"].replace(":", ""), sent.hex())
    checks.equal(where, "marlo.request", row["marlo.request"], "1")
    checks.equal(where, "marlo.reply", row["marlo.reply"], "")
    checks.equal(where, "marlo.level", row["marlo.level"], str(level))
    checks.equal(where, "marlo.segment", [hex_field(v) for v in row["marlo.segment"].split("|")],
                 list(sent[1:]))
    checks.equal(where, "marlo.char", row["marlo.char"].split("|"),
                 ["blank" if c == " " else c for c in shown])
    checks.equal(where, "marlo.display", row["marlo.display"], shown)
    checks.equal(where, "Info", row["_ws.col.Info"], f'Request level {level} "{shown}"')
    checks.equal(where, "marlo.level.above_10", row["marlo.level.above_10"],
                 "1" if level > 10 else "")


def check_live_reply(checks, row, request_row, entry, kit, port):
    where = f"frame {row['frame.number']} (reply from {kit['address']})"
    checks.equal(where, "source", (row["ip.src"], row["udp.srcport"]),
                 (kit["address"], str(port)))
    checks.equal(where, "destination (the request's source)", (row["ip.dst"], row["udp.dstport"]),
                 (request_row["ip.src"], request_row["udp.srcport"]))
    payload = bytes.fromhex(row["udp.payload"].replace(":", ""))
    checks.equal(where, "length", (len(payload), entry["length"]), (kit["length"], kit["length"]))
    checks.equal(where, "words and key byte", payload[:9].hex(), entry["head"].hex())
    checks.equal(where, "marlo.reply", row["marlo.reply"], "1")
    checks.equal(where, "marlo.request", row["marlo.request"], "")
    words = struct.unpack("<HHHH", payload[:8])
    for name, word in zip(("temp", "light", "trim1", "trim2"), words):
        checks.equal(where, f"marlo.{name}.raw", hex_field(row[f"marlo.{name}.raw"]), word)
    checks.equal(where, "marlo.temp", float(row["marlo.temp"] or "nan"), kit["temp"])
    for name in ("light", "trim1", "trim2"):
        checks.equal(where, f"marlo.{name}", row[f"marlo.{name}"], str(kit[name]))
    checks.equal(where, "marlo.light.colour", hex_field(row["marlo.light.colour"]),
                 kit["colour"])
    checks.equal(where, "marlo.keys", hex_field(row["marlo.keys"]), kit["keys"])
    checks.equal(where, "marlo.key0..7", [row[f"marlo.key{k}"] for k in range(8)],
                 [str((kit["keys"] >> k) & 1) for k in range(8)])
    checks.equal(where, "marlo.spare", hex_field(row["marlo.spare"]), kit["spare"])
    checks.equal(where, "Info", row["_ws.col.Info"], kit["info"])
    checks.equal(where, "MARLO expert infos", marlo_experts(row), [])
    # What marloctl made of the same reply, beside what the dissector shows.
    readings = entry["readings"]
    if readings is not None:
        shown = {"temp_c": float(row["marlo.temp"] or "nan"),
                 **{name: int(row[f"marlo.{name}"] or -1) for name in ("light", "trim1", "trim2")},
                 "keys": hex_field(row["marlo.keys"]),
                 "key": [row[f"marlo.key{k}"] == "1" for k in range(8)]}
        checks.equal(where, "marloctl's readings (expected: the dissector's)",
                     {name: readings[name] for name in shown}, shown)


# ---------------------------------------------------------------------------
# 2. Worked examples


def examples_part(args, tshark, checks):
    kit, panel = ("127.0.61.1", 2345), (PANEL, TRACEROUTE_PORT)
    cases = []  # (payload, expected fields)
    for i, (keys, pressed) in enumerate(KEYS):
        temp_word, temp, temp_text = TEMPERATURES[i % len(TEMPERATURES)]
        light, trim1, trim2 = (PERCENTS[(i + shift) % len(PERCENTS)] for shift in (0, 3, 7))
        payload = struct.pack("<HHHHB", temp_word, light[0], trim1[0], trim2[0], keys)
        if i % 2:
            payload += bytes([0xE0 + i])  # a spare byte, shown as it is
        cases.append((payload, {
            "marlo.temp": temp, "marlo.light": str(light[1]), "marlo.trim1": str(trim1[1]),
            "marlo.trim2": str(trim2[1]), "marlo.keys": keys,
            **{f"marlo.key{k}": str((keys >> k) & 1) for k in range(8)},
            "marlo.spare": payload[9] if len(payload) == 10 else None,
            "_ws.col.Info": f"Reply {temp_text} light {light[1]}% trim {trim1[1]}%/"
                            f"{trim2[1]}% keys {pressed}",
        }))
    for word, percent, colour in COLOURS:
        payload = WORKED_REPLY[:2] + struct.pack("<H", word) + WORKED_REPLY[4:9]
        cases.append((payload, {"marlo.light": str(percent), "marlo.light.colour": colour}))
    cases.append((WORKED_REPLY, {"marlo.temp": 23.5, "marlo.light": "50", "marlo.trim1": "100",
                                 "marlo.trim2": "7", "marlo.keys": 0x05,
                                 "marlo.light.colour": 0x0032AFAF, "marlo.spare": 0,
                                 "_ws.col.Info": WORKED_INFO}))

    # Requests holding every display character, four at a time, levels 0..10.
    characters = list(SEGMENT_CODES)
    characters += characters[:(-len(characters)) % 4]
    requests = []
    for i in range(0, len(characters), 4):
        text = "".join(characters[i:i + 4])
        shown = "".join(SHOWN_AS.get(c, c) for c in text)
        level = (i // 4) % 11
        requests.append((bytes([level] + [SEGMENT_CODES[c] for c in text]), {
            "marlo.level": str(level), "marlo.display": shown,
            "marlo.char": "|".join("blank" if c == " " else c for c in shown),
            "_ws.col.Info": f'Request level {level} "{shown}"',
        }))

    capture = os.path.join(args.work, "examples.pcap")
    write_pcap(capture, [(*kit, *panel, payload) for payload, _ in cases] +
               [(*panel, *kit, payload) for payload, _ in requests])
    names = sorted({name for _, expected in cases + requests for name in expected} |
                   {"frame.number", *EXPERTS})
    rows = tshark.fields(checks, capture, names)
    checks.equal("worked examples", "frames", len(rows), len(cases) + len(requests))
    for row, (payload, expected) in zip(rows, cases + requests):
        where = f"frame {row['frame.number']} ({payload.hex()})"
        for name, value in expected.items():
            got = row[name]
            if value is None:
                value = ""  # absent
            elif isinstance(value, float):
                got = float(got) if got else None
            elif isinstance(value, int):
                got = hex_field(got)
            checks.equal(where, name, got, value)
        checks.equal(where, "MARLO expert infos", marlo_experts(row), [])
    tshark.scan(checks, capture)
    print(f"worked examples: {len(cases)} replies, {len(requests)} requests")


# ---------------------------------------------------------------------------
# 3. Malformed datagrams


def malformed_part(args, tshark, checks):
    capture = os.path.join(args.work, "malformed.pcap")
    datagrams = []
    table = [(2345, row) for row in MALFORMED] + [(DECODE_AS_PORT, row)
                                                  for row in MALFORMED_ELSEWHERE]
    for port, (_, to_kit, payload, _, _) in table:
        kit, panel = ("127.0.61.1", port), (PANEL, 40000)
        datagrams.append((*panel, *kit, payload) if to_kit else (*kit, *panel, payload))
    write_pcap(capture, datagrams)
    decode_as = ["-d", f"udp.port=={DECODE_AS_PORT},marlo"]
    rows = tshark.fields(checks, capture, ["frame.number", "marlo", "_ws.col.Info"], *decode_as)
    experts = tshark.experts(checks, capture, *decode_as)
    checks.equal("malformed table", "frames", (len(rows), len(experts)),
                 (len(table), len(table)))
    for row, (found, trouble), (port, (name, _, payload, expected, info)) in zip(rows, experts,
                                                                                 table):
        where = f"frame {row['frame.number']} ({name}, port {port}: {payload.hex() or 'empty'})"
        checks.true(where, row["marlo"] != "", "not shown as MARLO")
        checks.equal(where, "Info", row["_ws.col.Info"], info)
        checks.equal(where, "Lua errors or malformed marks", trouble, [])
        counted = collections.Counter(abbr for abbr, _, _ in found)
        checks.equal(where, "expert infos", dict(counted),
                     expected)
        for abbr, severity, message in found:
            checks.equal(where, f"severity of {abbr} ({message})", severity,
                         EXPERTS.get(abbr, "not ours"))
    tshark.scan(checks, capture, *decode_as)
    print(f"malformed table: {len(table)} datagrams, {len(MALFORMED_ELSEWHERE)} of them "
          f"on port {DECODE_AS_PORT} (Decode As)")


# ---------------------------------------------------------------------------
# 4. Replies from another port


ELSEWHERE_NET = "127.0.22.0/24"
ELSEWHERE_KIT = dict(address="127.0.22.1", port=2345, reply_port=2350,
                     options=["--temp", "23.5", "--light", "50", "--trim1", "100", "--trim2", "7",
                              "--keys", "0x05", "--reply-port", "2350"])
ELSEWHERE_REPLY_INFO = "Reply 23.5°C light 50% trim 100%/7% keys 0,2"
STRANGER_PORT = 2351  # another socket on the device's address: not the kit
ELSEWHERE_CLIENT = "127.0.22.100"

# What goes on the wire, in order: sender, receiver, payload ("request": the
# test's request; "reply": the kit's answer to it), and what the dissector
# makes of it: "request", "reply" or None (no MARLO datagram). The panel takes
# any datagram from the device's address to its socket as its reply, from
# whatever port; one to another socket of the same host is none of its
# business, and so is one that came before the panel sent anything.
ELSEWHERE_TRAFFIC = [
    ("stranger", "client", WORKED_REPLY[:9], None),
    ("client", "kit", "request", "request"),
    ("kit", "client", "reply", "reply"),
    ("stranger", "other client", WORKED_REPLY[:9], None),
    ("stranger", "client", WORKED_REPLY[:9], "reply"),
    ("stranger", "other client", b"", None),
    ("stranger", "client", b"", "reply"),
]


def elsewhere_part(args, tshark, checks):
    capture = os.path.join(args.work, "elsewhere.pcapng")
    processes, sockets, datagrams = [], [], []
    try:
        port = start_kit(args.sim, ELSEWHERE_KIT, processes, "kit answering from another port")
        dumpcap = start_capture(capture, len(ELSEWHERE_TRAFFIC), processes, ELSEWHERE_NET)
        if dumpcap is None and os.geteuid() == 0:
            raise RuntimeError("dumpcap cannot capture although this runs as root")
        ends = {}
        for name, address in (("client", ELSEWHERE_CLIENT), ("other client", ELSEWHERE_CLIENT),
                              ("stranger", (ELSEWHERE_KIT["address"], STRANGER_PORT))):
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sockets.append(sock)
            sock.bind(address if isinstance(address, tuple) else (address, 0))
            sock.settimeout(5)
            ends[name] = sock
        client = ends["client"]
        request = bytes([6, 0x74, 0x79, 0x38, 0x5C])
        for sender, receiver, payload, _ in ELSEWHERE_TRAFFIC:
            if sender == "kit":
                reply, source = client.recvfrom(2048)
                checks.equal("marlo-sim --reply-port 2350", "the reply's source",
                             source, (ELSEWHERE_KIT["address"], ELSEWHERE_KIT["reply_port"]))
                datagrams.append((*source, *client.getsockname(), reply))
                continue
            to = ((ELSEWHERE_KIT["address"], port) if receiver == "kit"
                  else ends[receiver].getsockname())
            data = request if payload == "request" else payload
            ends[sender].sendto(data, to)
            datagrams.append((*ends[sender].getsockname(), *to, data))
            if receiver != "kit":
                ends[receiver].recvfrom(2048)  # in, before the next one goes
        if dumpcap is not None:
            try:
                dumpcap.wait(timeout=30)
            except subprocess.TimeoutExpired:
                raise RuntimeError(f"dumpcap did not see all {len(ELSEWHERE_TRAFFIC)} packets "
                                   "within 30 s")
            checks.equal("dumpcap", "exit status", dumpcap.returncode, 0)
    finally:
        for sock in sockets:
            sock.close()
        for process, name in reversed(processes):
            stop(process, name)
    if dumpcap is None:
        capture = os.path.join(args.work, "elsewhere-from-record.pcap")
        write_pcap(capture, datagrams)

    names = ["frame.number", "ip.src", "udp.srcport", "ip.dst", "udp.dstport", "udp.payload",
             "marlo", "marlo.request", "marlo.reply", "marlo.temp", "marlo.light",
             "marlo.keys", *EXPERTS, "_ws.col.Info"]
    for passes in ([], ["-2"]):
        how = "two passes (-2), as Wireshark" if passes else "one pass, as tshark"
        rows = tshark.fields(checks, capture, names, *passes)
        checks.equal(f"another port, {how}", "frames", len(rows), len(ELSEWHERE_TRAFFIC))
        for row, datagram, (sender, receiver, _, kind) in zip(rows, datagrams,
                                                               ELSEWHERE_TRAFFIC):
            where = (f"another port, {how}: frame {row['frame.number']} "
                     f"({sender} to {receiver})")
            checks.equal(where, "addresses and ports",
                         (row["ip.src"], row["udp.srcport"], row["ip.dst"], row["udp.dstport"]),
                         tuple(str(part) for part in datagram[:4]))
            shown = ("request" if row["marlo.request"] else "reply" if row["marlo.reply"]
                     else None)
            checks.equal(where, "shown as", shown, kind)
            if kind == "reply" and datagram[4]:
                checks.equal(where, "Info", row["_ws.col.Info"], ELSEWHERE_REPLY_INFO)
                checks.equal(where, "marlo.temp, marlo.light, marlo.keys",
                             (row["marlo.temp"], row["marlo.light"], row["marlo.keys"]),
                             ("23.5", "50", "0x05"))
                checks.equal(where, "MARLO expert infos", marlo_experts(row), [])
            elif kind == "reply":
                checks.equal(where, "MARLO expert infos", marlo_experts(row),
                             ["marlo.reply.too_short"])
        tshark.scan(checks, capture, *passes)
    print(f"another port: {len(ELSEWHERE_TRAFFIC)} datagrams, the kit answering from port "
          f"{ELSEWHERE_KIT['reply_port']}, in one pass and in two")


# ---------------------------------------------------------------------------
# 5. Copies on the plugin path


def copies_part(args, tshark, checks):
    """With a copy installed for one user, or named twice by -X, tshark still
    loads MARLO once and dissects with it."""
    capture = os.path.join(args.work, "copies.pcap")
    write_pcap(capture, [(PANEL, 40000, "127.0.61.1", 2345, GOOD_REQUEST),
                         ("127.0.61.1", 2345, PANEL, 40000, WORKED_REPLY)])
    home = os.path.join(args.work, "home-installed")
    shutil.rmtree(home, ignore_errors=True)
    # What `cmake --install build --prefix ~/.local` puts there, and nothing else.
    install = subprocess.run(["cmake", "--install", args.build, "--component", "wireshark",
                              "--prefix", os.path.join(home, ".local")],
                             capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
    checks.equal("cmake --install --component wireshark", "exit status", install.returncode, 0)
    installed = tshark.with_home(home)
    plugins = installed.run(checks, None, "-G", "plugins", scripts=[])
    personal = os.path.join(home, ".local", "lib", "wireshark", "plugins", "marlo.lua")
    checks.true("installed for one user", f"lua script\t{personal}" in plugins,
                f"tshark -G plugins does not list {personal}")
    cases = [("installed for one user, and -X", installed, [args.lua]),
             ("installed for one user, without -X", installed, []),
             ("-X twice", tshark, [args.lua, args.lua])]
    for name, runner, scripts in cases:
        rows = runner.fields(checks, capture, ["marlo.level", "marlo.temp", "_ws.col.Protocol"],
                             scripts=scripts)
        checks.equal(name, "marlo.level, marlo.temp, protocol of each frame",
                     [(row["marlo.level"], row["marlo.temp"], row["_ws.col.Protocol"])
                      for row in rows],
                     [("6", "", "MARLO"), ("", "23.5", "MARLO")])
        protocols = runner.run(checks, None, "-G", "protocols", scripts=scripts)
        checks.equal(name, "protocols named marlo",
                     [line for line in protocols.splitlines() if line.endswith("\tmarlo")],
                     ["MARLO kit panel protocol\tMARLO\tmarlo"])
    print(f"copies on the plugin path: {len(cases)} cases")


# ---------------------------------------------------------------------------
# 6. The shipped captures and the examples that read them


SHIPPED_LIVE = "docs/marlo-kit.pcapng"        # part 1's capture, as dumpcap recorded it
SHIPPED_MALFORMED = "docs/marlo-malformed.pcap"  # part 3's capture


def ship(args, checks):
    """--ship: the captures of this run become the shipped ones."""
    live = os.path.join(args.work, "live.pcapng")
    checks.true("--ship", os.path.exists(live),
                "no capture recorded by dumpcap to ship (no right to capture?)")
    if os.path.exists(live):
        shutil.copyfile(live, os.path.join(args.source, SHIPPED_LIVE))
    shutil.copyfile(os.path.join(args.work, "malformed.pcap"),
                    os.path.join(args.source, SHIPPED_MALFORMED))
    print(f"shipped {SHIPPED_LIVE} and {SHIPPED_MALFORMED}: take the examples' output anew")


def documented_examples(source):
    """(page, command, output lines) of every '$ tshark' example in a fenced
    block of README.md or docs/*.md; a trailing backslash continues a command."""
    pages = [os.path.join(source, "README.md")] + sorted(
        os.path.join(source, "docs", name) for name in os.listdir(os.path.join(source, "docs"))
        if name.endswith(".md"))
    examples = []
    for page in pages:
        fenced, current = False, None
        with open(page, encoding="utf-8") as text:
            for line in text.read().splitlines():
                if line.startswith("```"):
                    fenced, current = not fenced, None
                elif not fenced:
                    continue
                elif current is not None and current[1].endswith("\\"):
                    current[1] = current[1][:-1] + " " + line.strip()
                elif line.startswith("$ "):
                    current = [os.path.relpath(page, source), line[2:].strip(), []]
                    if current[1].startswith("tshark "):
                        examples.append(current)
                elif current is not None:
                    current[2].append(line)
    return examples


def documented_part(args, tshark, checks):
    """Every example reading a shipped capture prints what its page shows."""
    with open(os.path.join(args.work, "malformed.pcap"), "rb") as written, \
            open(os.path.join(args.source, SHIPPED_MALFORMED), "rb") as shipped:
        checks.true(SHIPPED_MALFORMED, written.read() == shipped.read(),
                    "differs from the malformed table's capture: run the test with --ship")
    examples = documented_examples(args.source)
    for capture in (SHIPPED_LIVE, SHIPPED_MALFORMED):
        checks.true(capture, any(capture in command for _, command, _ in examples),
                    "no tshark example in README.md or docs/*.md reads it")
    # As pasted, with no copy installed and with one installed for the user
    # (part 5 made that home).
    installed = tshark.with_home(os.path.join(args.work, "home-installed"))
    for (page, command, shown), (runner, how) in itertools.product(
            examples, ((tshark, "none installed"), (installed, "one installed"))):
        words = shlex.split(command)
        result = subprocess.run(words, capture_output=True, env=runner.env, cwd=args.source,
                                timeout=120, stdin=subprocess.DEVNULL)
        where = f"{page} ({how}): $ {command}"
        checks.equal(where, "standard error", [
            line for line in result.stderr.decode("utf-8", "replace").splitlines()
            if line.strip() and not line.startswith("Running as user")], [])
        checks.equal(where, "exit status", result.returncode, 0)
        got = result.stdout.decode("utf-8", "replace").splitlines()
        # Columns are aligned by spaces or tabs; the page may show either.
        checks.equal(where, "output", [" ".join(line.split()) for line in got],
                     [" ".join(line.split()) for line in shown])
    print(f"documented examples: {len(examples)} tshark commands")


# ---------------------------------------------------------------------------
# 7. The protocol page and the dissector say the same


PROTOCOL_PAGE = "docs/protocol.md"
# The sections that state the protocol, apart from what the virtual kit chose.
PROTOCOL_SECTIONS = ("## Transport", "## Request", "## Reply", "## Timing",
                     "## What the panel refuses")


def page_sections(text):
    """'## heading' -> the section's text (its ### subsections included)."""
    sections, heading = {}, None
    for line in text.splitlines():
        if line.startswith("## "):
            heading = line
            sections[heading] = ""
        elif heading is not None:
            sections[heading] += line + "\n"
    return sections


def table_rows(text, header):
    """The cells of each row of the table under `header`, without backquotes
    and the degree sign."""
    lines = text.splitlines()
    rows = []
    for line in lines[lines.index(header) + 2:]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip().strip("`").replace(" °C", "")
                     for cell in line.strip("|").split("|")])
    return rows


def protocol_page_part(args, tshark, checks):
    with open(os.path.join(args.source, PROTOCOL_PAGE), encoding="utf-8") as page:
        text = page.read()
    sections = page_sections(text)
    protocol = {h: body for h, body in sections.items() if h.startswith(PROTOCOL_SECTIONS)}
    checks.equal(PROTOCOL_PAGE, "protocol sections found", len(protocol),
                 len(PROTOCOL_SECTIONS))
    for heading, body in protocol.items():
        body = " ".join(body.split())  # a phrase may be broken across lines
        for words in ("virtual kit", "marlo-sim", "decimal point"):
            checks.true(PROTOCOL_PAGE, words not in body.lower(),
                        f"'{heading}' speaks of the {words}: the protocol does not")
        named = re.findall(r"`0x[0-9A-F]{8}` \(([a-z ]+)\)", body)
        checks.equal(PROTOCOL_PAGE, f"colour values with a name in '{heading}'", named, [])

    # Every table and figure of the reply, read by the dissector.
    segments = re.findall(r"\| `(.)` \| `([0-9A-F]{2})` \| ([a-g]+|none) ", text)
    segments += [(" ", code, lit) for code, lit in
                 re.findall(r"\| space \| `([0-9A-F]{2})` \| (none) ", text)]
    temperatures = [(int(word, 16), float(shown.replace("−", "-")))
                    for words, _, shown in table_rows(text, "| word | half degrees | panel shows |")
                    for word in re.findall(r"0x[0-9A-F]{4}", words)]
    percents = [(int(word, 0), int(percent.split()[0]))
                for words, percent in table_rows(text, "| word | percent |")
                for word in re.findall(r"0x[0-9A-F]{4}|\d+", words)]
    colours = [(int(p), int(colour, 16))
               for p, colour in re.findall(r"(\d+) % is `(0x[0-9A-F]{8})`",
                                           " ".join(text.split()))]
    checks.equal(PROTOCOL_PAGE, "entries read (segment codes, temperature words, percent "
                 "words, colours)", (len(segments), len(temperatures), len(percents), len(colours)),
                 (35, 9, 9, 3))

    capture = os.path.join(args.work, "protocol-page.pcap")
    kit, panel = ("127.0.61.1", 2345), (PANEL, 40000)
    frames = [(*panel, *kit, bytes([0, int(code, 16), 0, 0, 0])) for _, code, _ in segments]
    frames += [(*kit, *panel, struct.pack("<HHHHB", word, 0, 0, 0, 0)) for word, _ in temperatures]
    frames += [(*kit, *panel, struct.pack("<HHHHB", 0, word, 0, 0, 0)) for word, _ in percents]
    frames += [(*kit, *panel, struct.pack("<HHHHB", 0, (p * 65472 + 99) // 100, 0, 0, 0))
               for p, _ in colours]
    write_pcap(capture, frames)
    segment_fields = [f"marlo.segment.{s}" for s in "abcdefg"]
    rows = tshark.fields(checks, capture, ["marlo.char", *segment_fields, "marlo.temp",
                                           "marlo.light", "marlo.light.colour"])
    checks.equal(PROTOCOL_PAGE, "frames", len(rows), len(frames))
    rows = iter(rows)
    for (char, code, lit), row in zip(segments, rows):
        where = f"{PROTOCOL_PAGE}: '{char}' as {code}"
        shown = "blank" if char == " " else SHOWN_AS.get(char, char)
        checks.equal(where, "the dissector's character", row["marlo.char"].split("|")[0], shown)
        checks.equal(where, "segments lit", "".join(
            s for s, field in zip("abcdefg", segment_fields) if row[field].split("|")[0] == "1")
            or "none", lit)
    for (word, celsius), row in zip(temperatures, rows):
        checks.equal(f"{PROTOCOL_PAGE}: temperature word 0x{word:04X}", "marlo.temp",
                     float(row["marlo.temp"] or "nan"), celsius)
    for (word, percent), row in zip(percents, rows):
        checks.equal(f"{PROTOCOL_PAGE}: word {word}", "marlo.light", row["marlo.light"],
                     str(percent))
    for (p, colour), row in zip(colours, rows):
        checks.equal(f"{PROTOCOL_PAGE}: {p} %", "marlo.light.colour",
                     hex_field(row["marlo.light.colour"]), colour)
    print(f"protocol page: {len(frames)} entries read by the dissector")


# ---------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--lua", required=True, help="the dissector")
    parser.add_argument("--sim", required=True, help="the marlo-sim program")
    parser.add_argument("--marloctl", required=True, help="the marloctl program")
    parser.add_argument("--work", required=True, help="folder for captures and records")
    parser.add_argument("--source", required=True, help="the source tree (README.md, docs/)")
    parser.add_argument("--build", required=True, help="the build tree, to install from")
    parser.add_argument("--ship", action="store_true",
                        help="write the shipped captures anew from this run's")
    args = parser.parse_args()
    args.lua = os.path.abspath(args.lua)
    args.source = os.path.abspath(args.source)
    os.makedirs(args.work, exist_ok=True)

    missing = [tool for tool in ("tshark", "dumpcap") if not shutil.which(tool)]
    if missing:
        print(f"{' and '.join(missing)} missing: install tshark (scripts/test does)")
        return 1 if os.environ.get("CI") else 77

    tshark = Tshark(args.lua, os.path.join(args.work, "home"))
    checks = Checks()
    try:
        live_part(args, tshark, checks)
    except (RuntimeError, subprocess.SubprocessError, OSError) as error:
        checks.true("live capture", False, str(error))
    examples_part(args, tshark, checks)
    malformed_part(args, tshark, checks)
    try:
        elsewhere_part(args, tshark, checks)
    except (RuntimeError, subprocess.SubprocessError, OSError) as error:
        checks.true("another port", False, str(error))
    copies_part(args, tshark, checks)
    if args.ship:
        ship(args, checks)
    documented_part(args, tshark, checks)
    protocol_page_part(args, tshark, checks)

    if checks.failures:
        print(f"\n{len(checks.failures)} of {checks.count} checks FAILED:")
        for failure in checks.failures:
            print("  " + failure)
        return 1
    print(f"all {checks.count} checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

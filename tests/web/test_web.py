#!/usr/bin/env python3
"""The bridge's lab page against the real bridge, a real mosquitto, virtual
kits (marlo-sim --headless) and a real headless Chromium (selenium).

Brokers and bridges listen on 127.0.36.x, kits answer on 127.9.x.x. Exit 77:
a tool is missing (under CI that is a failure instead). --screenshot FILE
saves the page with its twelve kits (docs/lab-page.png).
"""

import argparse
import base64
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import warnings

try:
    import paho.mqtt.client as mqtt
    from selenium import webdriver
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select
except ImportError:
    mqtt = webdriver = None

HOST = "127.0.36.1"
EVIL_HOST = "127.0.36.66"  # another site, for the cross-site attacks
SECRET = "Tr0ub4dor-web-5521"  # alice's password: never in any output of the bridge
FAILURES = []


def check(condition, what):
    print(("  ok   " if condition else "  FAIL ") + what, flush=True)
    if not condition:
        FAILURES.append(what)
    return condition


# A stop is due within 0.5 s (civetweb alone would take 2 s for its listening
# thread); a sanitizer build runs several times slower, and gets 1.5 s, still
# short of those 2 s.
STOP_BOUND = 1.5 if os.environ.get("ASAN_OPTIONS") else 0.5


def wait_until(predicate, timeout, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def free_port(host=HOST):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def free_udp_port(host=HOST):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


class Output:
    """A process's output lines, read on a thread."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in stream:
            with self.lock:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))

    def text(self):
        with self.lock:
            return "\n".join(self.lines)

    def matching(self, pattern):
        with self.lock:
            return [l for l in self.lines if re.search(pattern, l)]


class Process:
    def __init__(self, argv, ready=None, what="", env=None):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     env=env)
        self.out = Output(self.proc.stdout)
        if ready and not wait_until(lambda: self.out.matching(ready), 5):
            raise RuntimeError("%s did not start: %s" % (what, self.out.text()))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)


class Kit:
    def __init__(self, sim, name, address, inputs):
        self.sim, self.name, self.address, self.inputs = sim, name, address, dict(inputs)
        self.process = None

    def start(self):
        argv = [self.sim, "--headless", "--bind", self.address + ":2345"]
        for key, value in self.inputs.items():
            argv += ["--" + key] + ([] if value is True else [str(value)])
        self.process = Process(argv, "listening on", "marlo-sim")
        return self

    def stop(self):
        self.process.stop()

    def requests(self):
        """(display text, level) of every request the kit logged."""
        return [(m.group(1), int(m.group(2))) for m in
                (re.search(r'"(.{4})" level (\d+)', l) for l in self.process.out.lines) if m]


def http(port, path, method="GET", body=None, headers=None, timeout=5, tls=None):
    """(status, headers, body) of one request; HTTPS with tls, an ssl.SSLContext."""
    data = body.encode() if isinstance(body, str) else body
    headers = dict(headers or {})
    if data is not None:
        headers.setdefault("Content-Type", "application/json")  # as the page and the docs send it
    request = urllib.request.Request("%s://%s:%d%s" % ("https" if tls else "http", HOST, port, path),
                                     data=data, method=method, headers=headers)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                         urllib.request.HTTPSHandler(context=tls))
    try:
        with opener.open(request, timeout=timeout) as r:
            return r.status, dict(r.headers), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read().decode()


def basic(user, password):
    return {"Authorization": "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()}


class Certificate:
    """A self-signed certificate for HOST and its key (openssl), with the
    base64 SHA-256 of its public key, which Chromium can be told to trust."""

    def __init__(self, work, name):
        self.cert, self.key = (os.path.join(work, name + e) for e in (".crt", ".key"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=marlo-lab",
                        "-addext", "subjectAltName=IP:" + HOST, "-keyout", self.key,
                        "-out", self.cert], check=True, capture_output=True)
        public = subprocess.run(["openssl", "pkey", "-in", self.key, "-pubout", "-outform", "der"],
                                check=True, capture_output=True).stdout
        self.spki = base64.b64encode(hashlib.sha256(public).digest()).decode()

    def context(self):
        """A client's TLS context that trusts this certificate alone."""
        return ssl.create_default_context(cafile=self.cert)


def bridge_toml(broker_port, kits, extra):
    text = 'bridge_id = "web"\n[mqtt]\nhost = "%s"\nport = %d\n%s\n' % (HOST, broker_port, extra)
    for name, address, *lines in kits:
        text += '[[kit]]\nname = "%s"\nhost = "%s"\n' % (name, address) + "".join(lines)
    return text


class Bridge(Process):
    def __init__(self, args, work, name, text, env=None):
        self.config = write(os.path.join(work, name + ".toml"), text)
        super().__init__([args.bridge, "--config", self.config], r"lab page on|metrics on",
                         "marlo-bridge", env)

    def stop_timed(self):
        start = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(5)
        return code, time.monotonic() - start


class Watcher:
    def __init__(self, port):
        self.messages = []
        self.lock = threading.Lock()
        self.client = mqtt.Client()
        self.client.on_message = self._on_message
        self.client.connect(HOST, port)
        self.client.subscribe("marlo/#")
        self.client.loop_start()

    def _on_message(self, client, userdata, message):
        with self.lock:
            self.messages.append((time.monotonic(), message.topic, message.payload.decode()))

    def states(self, kit):
        with self.lock:
            return [json.loads(p) for _, t, p in self.messages if t == "marlo/%s/state" % kit]

    def stop(self):
        self.client.loop_stop()
        self.client.disconnect()


def browser(trusted_key=None):
    """A headless Chromium; trusted_key: the base64 SHA-256 of a public key
    whose certificate it accepts though no authority signed it."""
    options = webdriver.ChromeOptions()
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--window-size=1280,1000", "--no-proxy-server"):
        options.add_argument(a)
    if trusted_key:
        options.add_argument("--ignore-certificate-errors-spki-list=" + trusted_key)
    return webdriver.Chrome(options=options)


def tile_text(driver, index):
    return driver.execute_script(
        "const t = document.getElementById('kit-' + arguments[0]); return t ? t.innerText : '';", index)


def visible_tiles(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('.tile')].filter(t => t.offsetParent).map(t => t.id)")


def field_value(driver, index):
    return driver.execute_script("return document.getElementById('kit-%d-display').value" % index)


def shown_display(driver, index):
    return driver.execute_script(
        "return document.querySelector('#kit-%d .displaytext').textContent" % index)


def set_display(port, name, text):
    return http(port, "/api/kits/" + name, "POST", json.dumps({"display": text}))[0]


# The segment codes of "1234" (bit 0 = segment a), as a panel sends them.
REQUEST_1234 = bytes([0, 0x06, 0x5B, 0x4F, 0x66])


# --- the cases -------------------------------------------------------------------

# (name, inputs, texts its tile shows)
TABLE = [
    ("bench-1", {"temp": 22.5, "light": 0, "trim1": 0, "trim2": 100, "keys": 0},
     ["22.5 \u00b0C", "Light 0 %", "0 %", "100 %", "Keys pressed: none"]),
    ("bench-2", {"temp": -0.5, "light": 100, "trim1": 100, "trim2": 0, "keys": 0x2B},
     ["-0.5 \u00b0C", "Light 100 %", "Keys pressed: 0, 1, 3, 5"]),
    ("bench-3", {"temp": 30.0, "light": 50, "trim1": 7, "trim2": 93, "keys": 0x80},
     ["30.0 \u00b0C", "Light 50 %", "7 %", "93 %", "Keys pressed: 7"]),
]


def test_config(args, work):
    print("configuration", flush=True)
    tls, other = Certificate(work, "lab"), Certificate(work, "other")
    head = 'bridge_id = "t"\n[mqtt]\nhost = "%s"\n' % HOST
    kit = '[[kit]]\nname = "a"\nhost = "127.9.9.9"\n'
    rows = [
        ("web and metrics on two addresses",
         head + '[metrics]\nlisten = "127.0.36.1:9100"\n[web]\nlisten = "127.0.36.1:9200"\n' + kit,
         7, "differ"),
        ("web listen not ADDRESS:PORT", head + '[web]\nlisten = "localhost"\n' + kit, 5,
         "ADDRESS:PORT"),
        ("unknown key in [web]", head + '[web]\nlisten = "127.0.36.1:1"\nuser_file = "x"\n' + kit,
         6, 'unknown key "user_file"'),
        ("unreadable users file",
         head + '[web]\nlisten = "127.0.36.1:1"\nusers_file = "%s/none"\n' % work + kit, 6,
         "users_file"),
        ("a certificate that is not PEM",
         head + '[web]\nlisten = "127.0.36.1:1"\ntls_cert = "%s"\ntls_key = "%s"\n' %
         (args.bridge, tls.key) + kit, 6, "is not a PEM certificate"),
        ("a key that is not PEM",
         head + '[web]\nlisten = "127.0.36.1:1"\ntls_cert = "%s"\ntls_key = "%s"\n' %
         (tls.cert, args.bridge) + kit, 7, "is not a PEM private key"),
        ("the key of another certificate",
         head + '[web]\nlisten = "127.0.36.1:1"\ntls_key = "%s"\ntls_cert = "%s"\n' %
         (other.key, tls.cert) + kit, 6, "is not the key of the certificate"),
        ("tls_cert without tls_key",
         head + '[web]\nlisten = "127.0.36.1:1"\ntls_cert = "%s"\n' % args.bridge + kit, 6,
         "tls_key"),
    ]
    for what, text, line, words in rows:
        path = write(os.path.join(work, "bad.toml"), text)
        run = subprocess.run([args.bridge, "--check-config", "--config", path],
                             capture_output=True, text=True, timeout=10)
        lines = run.stderr.strip().splitlines()
        check(run.returncode == 2 and len(lines) == 1 and "%s:%d:" % (path, line) in lines[0]
              and words in lines[0], "%s: exit 2, one line at line %d (%r)" %
              (what, line, run.stderr.strip()))


def test_metrics_only(args, work, broker_port):
    print("[metrics] alone: metrics and the landing page, nothing else", flush=True)
    port = free_port()
    bridge = Bridge(args, work, "metrics-only", bridge_toml(
        broker_port, [("m1", "127.9.9.1")], '[metrics]\nlisten = "%s:%d"\n' % (HOST, port)))
    try:
        status, headers, body = http(port, "/")
        check(status == 200 and '<a href="/metrics">' in body and "EventSource" not in body,
              "/ is the landing page")
        status, headers, body = http(port, "/metrics")
        check(status == 200 and headers.get("Content-Type", "").startswith("text/plain")
              and 'marlo_up{kit="m1"}' in body, "/metrics is served")
        check(http(port, "/api/kits")[0] == 404 and http(port, "/events")[0] == 404,
              "no API and no stream without [web]")
    finally:
        code, took = bridge.stop_timed()
    check(code == 0 and took < STOP_BOUND, "SIGTERM: exit 0 within %.1f s (%.3f s)" % (STOP_BOUND, took))


def test_api(port, kit_name):
    print("the API", flush=True)
    big = json.dumps({"display": "1", "pad": "x" * 5000})
    rows = [
        # (case, method, path, body, status, words in the answer)
        ("every kit", "GET", "/api/kits", None, 200, '"name":"bench-1"'),
        ("kits, headers only", "HEAD", "/api/kits", None, 200, ""),
        ("one kit", "GET", "/api/kits/" + kit_name, None, 200, '"availability":"online"'),
        ("unknown kit", "GET", "/api/kits/nobody", None, 404, "no kit named"),
        ("unknown kit, a change", "POST", "/api/kits/nobody", '{"level":1}', 404, "no kit"),
        ("a change", "POST", "/api/kits/" + kit_name, '{"display":"ab","level":4}', 200,
         '{"display":"  AB","level":4}'),
        ("a level only", "POST", "/api/kits/" + kit_name, '{"level":5}', 200,
         '{"display":"  AB","level":5}'),
        ("a character the display lacks", "POST", "/api/kits/" + kit_name, '{"display":"W"}',
         400, "cannot show 'W'"),
        ("level out of range", "POST", "/api/kits/" + kit_name, '{"level":11}', 400,
         "level must be 0 to 10"),
        ("not JSON", "POST", "/api/kits/" + kit_name, "display=1", 400, "not JSON"),
        ("unknown field", "POST", "/api/kits/" + kit_name, '{"colour":1}', 400, "unknown field"),
        ("a body over 4 KB", "POST", "/api/kits/" + kit_name, big, 413, "4096"),
        ("PUT on a kit", "PUT", "/api/kits/" + kit_name, "{}", 405, "GET, HEAD, POST"),
        ("DELETE on a kit", "DELETE", "/api/kits/" + kit_name, None, 405, ""),
        ("POST on the list, nothing to change", "POST", "/api/kits", "{}", 400,
         "neither display nor level"),
        ("PUT on the list", "PUT", "/api/kits", "{}", 405, "GET, HEAD, POST"),
        ("POST on the login", "POST", "/api/login", "{}", 405, ""),
        ("POST on the page", "POST", "/", "{}", 405, ""),
        ("PUT on the metrics", "PUT", "/metrics", "{}", 405, ""),
        ("POST on the stream", "POST", "/events", "{}", 405, ""),
        ("the page", "GET", "/", None, 200, "EventSource"),
        ("the metrics", "GET", "/metrics", None, 200, 'marlo_up{kit="bench-1"} 1'),
        ("this client's access", "GET", "/api/access", None, 200, '"canChange":true'),
        ("nothing there", "GET", "/nothing", None, 404, ""),
        ("the stream, headers only", "HEAD", "/events", None, 200, ""),
    ]
    for case, method, path, body, status, words in rows:
        got, headers, text = http(port, path, method, body,
                                  {"Content-Type": "application/json"} if body else {})
        check(got == status and words in text,
              "%s: %s %s -> %d (%d %s)" % (case, method, path, status, got, text.strip()[:80]))
        if status == 405:
            check("Allow" in headers, "%s: 405 names what is allowed" % case)
        check(not framing_headers_missing(headers) and "Strict-Transport-Security" not in headers,
              "%s: anti-framing, nosniff and referrer headers, no HSTS over HTTP (missing %s)"
              % (case, framing_headers_missing(headers)))


def framing_headers_missing(headers):
    """The headers every answer carries that `headers` lacks."""
    wanted = {"X-Frame-Options": "DENY", "Content-Security-Policy": "frame-ancestors 'none'",
              "X-Content-Type-Options": "nosniff", "Referrer-Policy": "no-referrer"}
    return [k for k, v in wanted.items() if headers.get(k) != v]


def open_stream(port, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(5)
    s.connect((HOST, port))
    s.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            break
        head += chunk
    return s, head.decode(errors="replace")


def test_streams(port, bridge, metrics_port):
    print("stream limits", flush=True)
    streams = []

    # The browser that was here a moment ago may still hold a stream: the
    # bridge notices a closed one when a write fails, and on a quiet lab the
    # writes are the heartbeats 15 s apart (the first after the close still
    # succeeds). Fill the 64 places again until none is taken by anyone else.
    def fill():
        for s in streams:
            s.close()
        streams.clear()
        for _ in range(64):
            s, head = open_stream(port)
            if " 200 " not in head.splitlines()[0]:
                s.close()
                return False
            streams.append(s)
        return True

    try:
        full = wait_until(fill, 40, 1)
        check(full and len(streams) == 64, "64 streams at once (%d)" % len(streams))
        s, head = open_stream(port)
        rest = s.recv(4096).decode(errors="replace")
        s.close()
        check(" 503 " in head.splitlines()[0] and "64" in rest,
              "the 65th: 503 with the reason (%r)" % (head.splitlines()[0] + rest.strip()))
    finally:
        for s in streams:
            s.close()
    # Closed streams free their places.
    ok = wait_until(lambda: " 200 " in open_stream(port)[1].splitlines()[0], 3, 0.2)
    check(ok, "closed streams free their places")

    # A client that stops reading: the kits change all the time, the bridge's
    # writes fill its window, and it is dropped; polling goes on meanwhile.
    # A place may still be held by a stream just closed above, until the
    # bridge's next write to it fails: the stalled client needs a real one.
    def stalled_stream():
        s, head = open_stream(port, rcvbuf=2048)
        if " 200 " in head.splitlines()[0] if head else False:
            return s, head
        s.close()
        return None
    opened = wait_until(stalled_stream, 10, 0.5)
    check(opened, "the stalled client gets a stream")
    stalled, head = opened if opened else open_stream(port, rcvbuf=2048)
    polls = lambda: sum(float(v) for v in re.findall(
        r'marlo_polls_total\{kit="lab-\d+",result="reply"\} (\S+)', http(metrics_port, "/metrics")[2]))
    before = polls()
    # The bridge's send buffer (up to 4 MB) fills first; a sanitizer build
    # fills it more slowly.
    dropped = wait_until(lambda: bridge.out.matching("stream to .* dropped: it read nothing"),
                         STOP_BOUND * 100 + 40, 0.5)
    check(dropped, "a client that reads nothing is dropped (%s)" % (dropped or "no line"))
    time.sleep(1)
    after = polls()
    check(after > before + 20, "polling went on meanwhile (%d replies)" % (after - before))
    stalled.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--screenshot", help="save the page with its twelve kits here")
    args = parser.parse_args()
    missing = [t for t in ("mosquitto", "chromium", "chromedriver", "htpasswd", "openssl")
               if not shutil.which(t)]
    if webdriver is None or missing:
        print("skipped: missing %s" % (missing or "python3-selenium or paho-mqtt"))
        return 77
    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(dir=args.work)
    os.chmod(work, 0o755)

    test_config(args, work)
    broker_port = free_port()
    conf = write(os.path.join(work, "mosquitto.conf"),
                 "persistence false\nlog_dest stderr\nlistener %d %s\nallow_anonymous true\n" %
                 (broker_port, HOST))
    broker = Process(["mosquitto", "-c", conf])
    wait_until(lambda: socket.socket().connect_ex((HOST, broker_port)) == 0, 5)
    procs = [broker]
    try:
        test_metrics_only(args, work, broker_port)
        run_lab(args, work, broker_port, procs)
        run_login(args, work, broker_port, procs)
        run_tls(args, work, broker_port, procs)
    finally:
        for p in reversed(procs):
            p.stop()
    if FAILURES:
        print("%d failed:\n  %s" % (len(FAILURES), "\n  ".join(FAILURES)))
        return 1
    print("all passed")
    return 0


def run_lab(args, work, broker_port, procs):
    print("the lab page: twelve kits", flush=True)
    kits = []
    for n in range(12):
        name, inputs, _ = TABLE[n] if n < len(TABLE) else ("bench-%d" % (n + 1), {
            "temp": 20 + n, "light": 8 * n, "trim1": 5 * n, "trim2": 90 - 5 * n, "keys": 1 << (n % 8)}, [])
        kits.append(Kit(args.sim, name, "127.9.0.%d" % (n + 1), inputs).start())
        procs.append(kits[-1])
    port = free_port()
    served_port = free_udp_port()
    # bench-3 has a display and level of its own in the file; bench-12 is
    # served.
    lines = {2: ['display = "42"\nlevel = 4\n'], 11: ['serve = "%s:%d"\n' % (HOST, served_port)]}
    bridge = Bridge(args, work, "lab", bridge_toml(
        broker_port, [(k.name, k.address, *lines.get(n, [])) for n, k in enumerate(kits)],
        '[metrics]\nlisten = "%s:%d"\n[web]\nlisten = "%s:%d"\n' % (HOST, port, HOST, port)))
    procs.append(bridge)
    watcher = Watcher(broker_port)
    driver = browser()
    try:
        driver.get("http://%s:%d/" % (HOST, port))
        shown = wait_until(lambda: all("Online" in tile_text(driver, i) for i in range(12)), 10)
        check(shown, "twelve tiles, all online")
        names = driver.execute_script(
            "return [...document.querySelectorAll('.tile h2')].map(h => h.textContent)")
        check(names == [k.name for k in kits], "tiles in configuration order")
        for n, (name, inputs, texts) in enumerate(TABLE):
            text = tile_text(driver, n)
            check(all(t in text for t in texts), "%s shows %s (%r)" % (name, texts, text))
        colour = driver.execute_script(
            "return getComputedStyle(document.querySelector('#kit-1 .swatch')).backgroundColor")
        check(colour == "rgb(250, 250, 100)", "light 100 %%: the panel's colour (%s)" % colour)
        summary = driver.find_element(By.ID, "summary").text
        check(summary == "12 online, 0 offline, 0 never seen", "summary: " + summary)
        lit = driver.execute_script(
            "return [...document.querySelectorAll('#kit-0 .digits polygon')].map(p => p.classList.contains('on') ? 1 : 0).join('')")
        # "1234": 1 = b c; 2 = a b d e g; 3 = a b c d g; 4 = b c f g
        check(lit == "0110000" "1101101" "1111001" "0110011", "the display's segments for 1234 (%s)" % lit)
        size = int(http(port, "/", "HEAD")[1].get("Content-Length", "0"))
        check(0 < size <= 100 * 1024, "the page is at most 100 KB (%d bytes)" % size)
        loaded = driver.execute_script(
            "return performance.getEntriesByType('resource').map(e => e.name)")
        check(all(n.startswith("http://%s:%d/" % (HOST, port)) for n in loaded),
              "the page loads nothing from elsewhere (%s)" % loaded)
        if args.screenshot:
            driver.save_screenshot(args.screenshot)

        # A change on a kit shows without a reload.
        kit = kits[3]
        kit.stop()
        kit.inputs.update(temp=-12.5, keys=0x81)
        kit.start()
        start = time.monotonic()
        changed = wait_until(lambda: "-12.5 \u00b0C" in tile_text(driver, 3)
                             and "Keys pressed: 0, 7" in tile_text(driver, 3), 5)
        took = time.monotonic() - start
        check(changed and took <= 1.5, "a kit's change shows within 1.5 s (%.2f s)" % took)

        # Typing a display and moving the slider reach the kit and the MQTT state.
        field = driver.find_element(By.ID, "kit-4-display")
        field.clear()
        field.send_keys("hi")
        check(wait_until(lambda: ("  HI", 0) in kits[4].requests(), 3),
              "a typed display reaches the kit")
        check(wait_until(lambda: any(s.get("display") == "  HI" for s in watcher.states(kits[4].name)), 3),
              "...and the MQTT state")
        slider = driver.find_element(By.ID, "kit-4-level")
        slider.send_keys(Keys.ARROW_RIGHT, Keys.ARROW_RIGHT, Keys.ARROW_RIGHT)
        check(wait_until(lambda: ("  HI", 3) in kits[4].requests(), 3), "the slider reaches the kit")
        check(wait_until(lambda: any(s.get("level") == 3 for s in watcher.states(kits[4].name)), 3),
              "...and the MQTT state")
        check(wait_until(lambda: "bargraph 3 of 10" in tile_text(driver, 4), 3),
              "the tile shows the new bargraph")
        sent = len(bridge.out.lines)
        field = driver.find_element(By.ID, "kit-5-display")
        field.clear()
        field.send_keys("W")
        error = driver.find_element(By.ID, "kit-5-derror").text
        check(error == "the display cannot show 'W'" and field.get_attribute("aria-invalid") == "true",
              "a refused character: the field says why (%r)" % error)
        time.sleep(0.7)
        check(kits[5].requests()[-1] == ("1234", 0) and len(bridge.out.lines) == sent,
              "...and nothing is sent (%s)" % (kits[5].requests()[-1],))
        driver.find_element(By.ID, "kit-5-level").send_keys(Keys.ARROW_RIGHT)
        check(wait_until(lambda: ("1234", 1) in kits[5].requests(), 3),
              "the level still goes while the display text is refused")
        error = driver.find_element(By.ID, "kit-5-derror").text
        check(error == "" and field.get_attribute("value") == "1234" and
              field.get_attribute("aria-invalid") is None,
              "leaving the field dropped the refused text: the kit's display, no reason (%r %r)"
              % (field.get_attribute("value"), error))
        labels = driver.execute_script(
            "return [...document.querySelectorAll('#kit-5 input')].map(i => i.labels.length ? i.labels[0].textContent : '')")
        check(labels == ["Display text of bench-6", "Level of bench-6"], "controls labelled: %s" % labels)

        test_field_follows(driver, port, kits)
        test_served_tile(driver, port, served_port)

        # A kit stopped goes offline within 2.5 s, and comes back.
        kits[6].stop()
        start = time.monotonic()
        offline = wait_until(lambda: "Offline, last answered" in tile_text(driver, 6), 5)
        took = time.monotonic() - start
        check(offline and took <= 2.5, "a stopped kit's tile: offline within 2.5 s (%.2f s)" % took)
        check("offline" in driver.find_element(By.ID, "kit-6").get_attribute("class"), "...greyed")
        check(wait_until(lambda: driver.find_element(By.ID, "summary").text ==
                         "11 online, 1 offline, 0 never seen", 2), "...and counted")
        shows = driver.find_elements(By.ID, "show")
        if check(shows and shows[0].accessible_name == "Show", "a labelled choice: all kits or offline"):
            show = Select(shows[0])
            show.select_by_value("offline")
            check(wait_until(lambda: visible_tiles(driver) == ["kit-6"], 2),
                  "offline kits only: the stopped kit alone (%s)" % visible_tiles(driver))
        kits[6].start()
        check(wait_until(lambda: "Online" in tile_text(driver, 6), 3), "restarted: back online")
        if shows:
            check(wait_until(lambda: visible_tiles(driver) == [], 2),
                  "...and out of the offline kits at once (%s)" % visible_tiles(driver))
            show.select_by_value("all")
            check(len(visible_tiles(driver)) == 12, "all kits shown again (%s)" % visible_tiles(driver))

        filter_box = driver.find_element(By.ID, "filter")
        filter_box.send_keys("bench-1")
        visible = visible_tiles(driver)
        check(visible == ["kit-0", "kit-9", "kit-10", "kit-11"], "the filter by name: %s" % visible)
        filter_box.send_keys(Keys.BACK_SPACE * len("bench-1"))
        errors = [e for e in driver.get_log("browser") if e.get("level") == "SEVERE"]
        check(not errors, "no errors in the browser's console: %s" % errors)

        test_api(port, kits[7].name)
        test_change_gate(driver, port, kits[11])
        test_classwide(driver, port, kits)
    finally:
        driver.quit()
        watcher.stop()

    # Stopped while a page streams: at once.
    driver = browser()
    driver.get("http://%s:%d/" % (HOST, port))
    wait_until(lambda: "Online" in tile_text(driver, 0), 5)
    code, took = bridge.stop_timed()
    driver.quit()
    check(code == 0 and took < STOP_BOUND, "SIGTERM with a page open: exit 0 within %.1f s (%.3f s)" %
          (STOP_BOUND, took))


def test_field_follows(driver, port, kits):
    print("the display field follows the kit unless it is being typed in", flush=True)
    # (case, kit, keys typed, the key that ends the edit)
    rows = [
        ("typed, then left with Tab", 8, "tch", Keys.TAB),
        ("typed, then Enter", 9, "ab", Keys.ENTER),
        ("a refused text, then Escape", 10, "W", Keys.ESCAPE),
    ]
    for case, n, typed, end in rows:
        name = kits[n].name
        box = driver.find_element(By.ID, "kit-%d-display" % n)
        box.clear()
        box.send_keys(typed)
        if typed != "W":
            want = " " * (4 - len(typed)) + typed.upper()
            check(wait_until(lambda: any(d == want for d, _ in kits[n].requests()), 3),
                  "%s: the typed text reaches the kit" % case)
        else:
            # Still being typed in: the kit changes, the field keeps the text.
            set_display(port, name, "66")
            check(wait_until(lambda: "\u201c  66\u201d" in shown_display(driver, n), 3),
                  "%s: the tile shows the kit's new display" % case)
            check(field_value(driver, n) == "W",
                  "%s: ...while the field being typed in keeps its text (%r)" %
                  (case, field_value(driver, n)))
        box.send_keys(end)
        check(wait_until(lambda: field_value(driver, n) == shown_display(driver, n).split("\u201c")[1]
                         .split("\u201d")[0].strip(), 3),
              "%s: the field shows the kit's display again (%r)" % (case, field_value(driver, n)))
        # The edit is over: the field follows every change of the kit.
        for text in ("88", "b 7"):
            set_display(port, name, text)
            check(wait_until(lambda: field_value(driver, n) == text.upper(), 3),
                  "%s: the kit shows %r, so does the field (%r)" % (case, text, field_value(driver, n)))
        error = driver.find_element(By.ID, "kit-%d-derror" % n).text
        check(error == "", "%s: no reason left beside the field (%r)" % (case, error))


def test_served_tile(driver, port, served_port):
    print("a served kit's tile", flush=True)
    clients = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
    try:
        for c in clients:
            c.bind((HOST, 0))
            c.settimeout(1)

        def ask(count):
            # The kit's own display and level: a client that changes nothing.
            for c in clients[:count]:
                c.sendto(REQUEST_1234, (HOST, served_port))
            return tile_text(driver, 11)
        where = "Served on %s:%d" % (HOST, served_port)
        for count in (1, 2):
            want = "%s, %d client%s" % (where, count, "" if count == 1 else "s")
            check(wait_until(lambda: want in ask(count), 4, 0.3),
                  "the tile says: %s (%r)" % (want, tile_text(driver, 11)))
        kit = json.loads(http(port, "/api/kits/bench-12")[2])
        check(kit.get("served") == "%s:%d" % (HOST, served_port) and kit.get("clients") == 2
              and kit["state"].get("clients") == 2, "the API says so too (%s)" % kit)
        check("Served" not in tile_text(driver, 10) and "served" not in
              json.loads(http(port, "/api/kits/bench-11")[2]), "a kit not served says nothing of it")
    finally:
        for c in clients:
            c.close()


class EvilSite:
    """A page of another site (another loopback address) that the operator's
    browser visits; its script answers the bridge's address into its forms."""

    def __init__(self, html):
        import http.server

        body = html.encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer((EVIL_HOST, 0), Handler)
        self.url = "http://%s:%d/" % (EVIL_HOST, self.server.server_port)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def test_change_gate(driver, port, kit):
    print("changes only from the lab page itself", flush=True)
    url = "http://%s:%d/api/kits/%s" % (HOST, port, kit.name)
    own = "http://%s:%d" % (HOST, port)
    json_type = {"Content-Type": "application/json"}
    # (case, the display asked for, headers as a browser or a script sends them, status)
    rows = [
        ("a form's text/plain body", "F1", {"Content-Type": "text/plain"}, 415),
        ("a form's urlencoded body", "F2", {"Content-Type": "application/x-www-form-urlencoded"}, 415),
        ("JSON from another site", "F3",
         dict(json_type, **{"Sec-Fetch-Site": "cross-site", "Origin": "http://%s:1" % EVIL_HOST}), 403),
        ("JSON from a sibling port", "F4",
         dict(json_type, **{"Sec-Fetch-Site": "same-site", "Origin": "http://%s:1" % HOST}), 403),
        ("an Origin of another site alone", "F5", dict(json_type, Origin="http://%s:1" % EVIL_HOST), 403),
        ("the page itself", "P1", dict(json_type, **{"Sec-Fetch-Site": "same-origin", "Origin": own}), 200),
        ("a script with a charset", "P2", {"Content-Type": "application/json; charset=utf-8"}, 200),
    ]
    for case, display, headers, status in rows:
        got, _, text = http(port, "/api/kits/" + kit.name, "POST", '{"display":"%s"}' % display, headers)
        check(got == status, "%s: %d (%d %s)" % (case, status, got, text.strip()[:80]))
    check(wait_until(lambda: any(d == "  P2" for d, _ in kit.requests()), 3),
          "the taken changes reach the kit")

    # The attacks as a real browser makes them: a form with no script at all,
    # and a script's "no-cors" fetch, from a page of another site.
    evil = EvilSite("""<!doctype html><body>
<form method="POST" action="%s" enctype="text/plain">
<input name='{"display":"FORM","x":"' value='"}'></form>
<script>
fetch("%s", {method: "POST", mode: "no-cors", body: '{"display":"  JA"}',
             headers: {"Content-Type": "text/plain"}});
setTimeout(() => document.forms[0].submit(), 300);
</script></body>""" % (url, url))
    try:
        driver.get(evil.url)
        time.sleep(2.5)  # the form's answer and the fetch have long arrived by then
        status, _, body = http(port, "/api/kits/" + kit.name)
        check(status == 200 and '"display":"  P2"' in body,
              "a page of another site changed nothing: the kit still shows P2 (%s)" % body.strip()[:160])
        refused = [d for d, _ in kit.requests() if d.strip() in ("F1", "F2", "F3", "F4", "F5", "FORM", "JA")]
        check(not refused, "...and no request to the kit carried its text (%s)" % refused)
    finally:
        evil.stop()
        driver.get(own + "/")  # back to the lab page for what follows
        wait_until(lambda: "Online" in tile_text(driver, 0), 5)


def test_classwide(driver, port, kits):
    print("every kit at once, and back to the file's values", flush=True)
    every = lambda want: wait_until(lambda: all(k.requests()[-1] == want(k) for k in kits), 3)
    file_values = lambda k: ("  42", 4) if k.name == "bench-3" else ("1234", 0)
    status, _, body = http(port, "/api/kits", "POST", '{"display":"88","level":6}')
    applied = json.loads(body).get("kits", []) if status == 200 else []
    check(status == 200 and len(applied) == 12 and
          all(a["display"] == "  88" and a["level"] == 6 for a in applied),
          "POST /api/kits changes every kit: 200 (%d %s)" % (status, body[:80]))
    check(every(lambda k: ("  88", 6)), "...and every kit shows it")
    status, _, body = http(port, "/api/kits/bench-3", "POST", '{"reset":true}')
    check(status == 200 and json.loads(body) == {"display": "  42", "level": 4},
          "one kit back to the file's values: 200 (%d %s)" % (status, body.strip()))
    check(wait_until(lambda: kits[2].requests()[-1] == ("  42", 4), 3),
          "...which reach that kit (%s)" % (kits[2].requests()[-1:],))
    check(kits[0].requests()[-1] == ("  88", 6), "...and no other")
    status, _, body = http(port, "/api/kits", "POST", '{"reset":true}')
    check(status == 200, "every kit back to the file's values: 200 (%d)" % status)
    check(every(lambda k: file_values(k)), "...each to its own (%s)" %
          [k.requests()[-1] for k in kits])
    rows = [
        ("reset false", "/api/kits", '{"reset":false}', "reset"),
        ("reset with a level", "/api/kits/bench-1", '{"reset":true,"level":1}', "reset"),
        ("every kit, a level out of range", "/api/kits", '{"level":11}', "level must be 0 to 10"),
        ("every kit, a character the display lacks", "/api/kits", '{"display":"W"}',
         "cannot show 'W'"),
    ]
    for case, path, body, words in rows:
        status, _, text = http(port, path, "POST", body)
        check(status == 400 and words in text, "%s: 400 with the reason (%d %s)" %
              (case, status, text.strip()))
    time.sleep(0.3)
    check(all(k.requests()[-1] == file_values(k) for k in kits), "...and no kit changed")

    # The same from the page: the class-wide controls, then one tile's button.
    if not check(driver.find_elements(By.ID, "everySet"), "the page has the class-wide controls"):
        return
    driver.find_element(By.ID, "everyDisplay").send_keys("go")
    driver.find_element(By.ID, "everyLevel").send_keys("2")
    driver.find_element(By.ID, "everySet").click()
    check(every(lambda k: ("  GO", 2)), "the page's 'Set every kit' reaches every kit")
    button = driver.find_element(By.CSS_SELECTOR, "#kit-2 .reset")
    check(button.get_attribute("aria-label") == "Back to the file's values for bench-3",
          "the tile's button is labelled with its kit")
    button.click()
    check(wait_until(lambda: kits[2].requests()[-1] == ("  42", 4), 3),
          "the tile's button sets its kit back to the file's values")
    driver.find_element(By.ID, "everyReset").click()
    check(every(lambda k: file_values(k)), "the page's 'every kit back' reaches every kit")


def test_logout(driver, port, field_id):
    print("a login kept over a reload, and a log-out", flush=True)
    enabled = lambda: driver.find_element(By.ID, field_id).get_attribute("disabled") is None
    driver.refresh()
    check(wait_until(lambda: "Online" in tile_text(driver, 0) and enabled(), 5),
          "a reload keeps the login: the controls work without a password")
    who = driver.execute_script("const e = document.getElementById('userName'); return e && e.textContent")
    check(who == "Logged in as alice", "the page names the user (%r)" % who)
    buttons = driver.find_elements(By.ID, "logout")
    if not check(buttons and buttons[0].is_displayed(), "a log-out button"):
        return
    buttons[0].click()
    check(wait_until(lambda: not enabled(), 3), "logged out: the controls are disabled")
    check(wait_until(lambda: driver.find_element(By.ID, "loginError").text == "Logged out", 3)
          and driver.find_element(By.ID, "login").is_displayed()
          and not driver.find_element(By.ID, "logout").is_displayed(),
          "...the page says so and offers the login again")
    driver.refresh()
    wait_until(lambda: "Online" in tile_text(driver, 0), 5)
    time.sleep(0.5)
    check(not enabled() and "log in" in driver.find_element(By.ID, "access").text,
          "after a reload still logged out: the browser forgot the password")


def test_login_api(port):
    # (case, path, credentials, status, whether a Basic challenge comes with it)
    rows = [
        ("login without credentials", "/api/login", None, 401, True),
        ("login, a wrong password", "/api/login", basic("alice", "wrong-pass"), 401, True),
        ("login, the right password", "/api/login", basic("alice", SECRET), 200, False),
        ("logout", "/api/logout", basic("alice", SECRET), 401, False),
        ("logout without credentials", "/api/logout", None, 401, False),
    ]
    for case, path, credentials, status, challenge in rows:
        got, headers, body = http(port, path, headers=credentials)
        check(got == status and ("WWW-Authenticate" in headers) == challenge,
              "%s: %d%s (%d %s)" % (case, status, ", challenged" if challenge else "", got,
                                    body.strip()))
    # Class-wide changes: the same rule as any change.
    rows = [
        ("every kit, no login", "/api/kits", '{"level":1}', None, 401),
        ("every kit back, no login", "/api/kits", '{"reset":true}', None, 401),
        ("one kit back, no login", "/api/kits/door", '{"reset":true}', None, 401),
        ("every kit back, a wrong password", "/api/kits", '{"reset":true}',
         basic("alice", "wrong-pass"), 401),
        ("one kit back, logged in", "/api/kits/door", '{"reset":true}', basic("alice", SECRET), 200),
    ]
    for case, path, body, credentials, status in rows:
        got, _, text = http(port, path, "POST", body, credentials)
        check(got == status, "%s: %d (%d %s)" % (case, status, got, text.strip()[:60]))


def run_login(args, work, broker_port, procs):
    print("login and the stream limits", flush=True)
    users = os.path.join(work, "users")
    subprocess.run(["htpasswd", "-cbB", "-C", "5", users, "alice", SECRET], check=True,
                   capture_output=True)
    lab = Process([args.sim, "--headless", "--kits", "200", "--animate", "--bind", "127.9.1.1:2345"],
                  "listening", "marlo-sim --kits")
    procs.append(lab)
    kit = Kit(args.sim, "door", "127.9.2.1", {}).start()
    procs.append(kit)
    port = free_port()
    kits = [("door", kit.address)] + [("lab-%d" % n, "127.9.1.%d" % (n + 1)) for n in range(200)]
    bridge = Bridge(args, work, "login", bridge_toml(
        broker_port, kits, '[web]\nlisten = "%s:%d"\nusers_file = "%s"\n' % (HOST, port, users)))
    procs.append(bridge)

    status, _, body = http(port, "/api/kits/door", "POST", '{"level":2}')
    check(status == 401 and "log in" in body, "no login: 401 (%d %s)" % (status, body.strip()))
    start = time.monotonic()
    status, headers, _ = http(port, "/api/kits/door", "POST", '{"level":2}', basic("alice", "wrong-pass"))
    took = time.monotonic() - start
    check(status == 401 and took >= 0.45, "wrong password: 401 after a delay (%.2f s)" % took)
    check("WWW-Authenticate" in headers, "...with the Basic challenge")
    status, _, body = http(port, "/api/kits/door", "POST", '{"level":2}', basic("alice", SECRET))
    check(status == 200 and '"level":2' in body, "the right password: 200 (%s)" % body.strip())
    check(wait_until(lambda: (" 1234", 2) in kit.requests() or ("1234", 2) in kit.requests(), 3),
          "...and the change reaches the kit")

    driver = browser()
    try:
        driver.get("http://%s:%d/" % (HOST, port))
        wait_until(lambda: "Online" in tile_text(driver, 0), 5)
        field = driver.find_element(By.ID, "kit-0-display")
        check(field.get_attribute("disabled") is not None and
              "log in" in driver.find_element(By.ID, "access").text,
              "before a login the controls are disabled, with the reason")
        driver.find_element(By.ID, "user").send_keys("alice")
        driver.find_element(By.ID, "password").send_keys("not-" + SECRET)
        driver.find_element(By.ID, "loginButton").click()
        check(wait_until(lambda: "wrong" in driver.find_element(By.ID, "loginError").text, 3),
              "a wrong password on the page is refused")
        driver.find_element(By.ID, "password").send_keys(SECRET)
        driver.find_element(By.ID, "loginButton").click()
        check(wait_until(lambda: field.get_attribute("disabled") is None, 3),
              "after a login the controls work")
        field.clear()
        field.send_keys("lo")
        check(wait_until(lambda: ("  LO", 2) in kit.requests(), 3),
              "...and a typed display reaches the kit (%r, %s)" % (
                  driver.find_element(By.ID, "kit-0-derror").text, kit.requests()[-1:]))
        test_logout(driver, port, field_id="kit-0-display")
    finally:
        driver.quit()
    test_login_api(port)

    test_streams(port, bridge, port)
    code, took = bridge.stop_timed()
    check(code == 0 and took < STOP_BOUND, "SIGTERM: exit 0 within %.1f s (%.3f s)" % (STOP_BOUND, took))
    log = bridge.out.text()
    check("wrong password for user \"alice\"" in log, "the wrong password is logged by user")
    check(re.search(r'kit door: level 2, set by web user "alice" from 127\.0\.0\.1$', log, re.M),
          "the change is logged with the user who made it")
    check(SECRET not in log and "wrong-pass" not in log, "no password in the log")


def run_tls(args, work, broker_port, procs):
    print("HTTPS", flush=True)
    tls = Certificate(work, "https")
    # The key and the users file as a service's credentials (LoadCredential=):
    # a relative tls_key or users_file is read from $CREDENTIALS_DIRECTORY.
    credentials = os.path.join(work, "credentials")
    os.makedirs(credentials)
    subprocess.run(["htpasswd", "-cbB", "-C", "5", os.path.join(credentials, "bridge.users"),
                    "alice", SECRET], check=True, capture_output=True)
    shutil.copy(tls.key, os.path.join(credentials, "bridge.key"))
    kit = Kit(args.sim, "vault", "127.9.3.1", {"temp": 19.5, "keys": 0x04}).start()
    procs.append(kit)
    port = free_port()
    # An OpenSSL configuration that would let TLS 1.0 and 1.1 through: the
    # bridge refuses them by itself.
    lax = write(os.path.join(work, "openssl-lax.cnf"),
                "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = lax\n"
                "[lax]\nMinProtocol = TLSv1\nCipherString = ALL:@SECLEVEL=0\n")
    bridge = Bridge(args, work, "tls", bridge_toml(
        broker_port, [("vault", kit.address)],
        '[web]\nlisten = "%s:%d"\nusers_file = "bridge.users"\ntls_cert = "%s"\n'
        'tls_key = "bridge.key"\n' % (HOST, port, tls.cert)),
        dict(os.environ, OPENSSL_CONF=lax, CREDENTIALS_DIRECTORY=credentials))
    procs.append(bridge)
    check(bridge.out.matching(r"lab page on https://%s:%d/" % (re.escape(HOST), port)),
          "the log names the page's https address")

    status, headers, body = http(port, "/api/kits/vault", tls=tls.context())
    check(status == 200 and json.loads(body)["name"] == "vault",
          "GET over HTTPS, the certificate checked: 200 (%d)" % status)
    check(headers.get("Strict-Transport-Security", "").startswith("max-age=") and
          not framing_headers_missing(headers),
          "over HTTPS: HSTS beside the anti-framing headers (%s)" % headers)
    status, _, body = http(port, "/api/kits/vault", "POST", '{"level":7}', basic("alice", SECRET),
                           tls=tls.context())
    check(status == 200 and '"level":7' in body, "a login over HTTPS: 200 (%s)" % body.strip())
    check(wait_until(lambda: ("1234", 7) in kit.requests(), 3), "...and the change reaches the kit")

    # Plain HTTP on the HTTPS port: a 400 that says why, and nothing else.
    try:
        status, headers, body = http(port, "/api/kits")
    except OSError as e:  # no answer at all
        status, body = 0, str(e)
    check(status == 400 and "HTTPS" in body and "kits" not in body,
          "plain HTTP gets a 400 that says so (%d %r)" % (status, body))
    # A client that does not trust the certificate ends the handshake: the
    # log gives OpenSSL's reason.
    try:
        http(port, "/api/kits", tls=ssl.create_default_context())
    except OSError:
        pass
    check(wait_until(lambda: bridge.out.matching(r"TLS with a client failed: .*(unknown ca|certificate)"), 3),
          "a refused certificate is logged with OpenSSL's reason (%s)" %
          bridge.out.matching("TLS|HTTPS|ssl"))
    # Nor does TLS 1.1 get through.
    old = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    old.load_verify_locations(tls.cert)
    with warnings.catch_warnings():  # TLSv1_1 is deprecated: that is the point
        warnings.simplefilter("ignore", DeprecationWarning)
        old.minimum_version = old.maximum_version = ssl.TLSVersion.TLSv1_1
    old.set_ciphers("ALL:@SECLEVEL=0")
    try:
        http(port, "/api/kits", tls=old)
        refused = False
    except (urllib.error.URLError, ssl.SSLError, ConnectionError):
        refused = True
    check(refused, "TLS 1.1 is refused, whatever OpenSSL's configuration allows")
    check(bridge.proc.poll() is None, "the bridge still runs after both")
    check(wait_until(lambda: bridge.out.matching("a client sent plain HTTP to the HTTPS port"), 2),
          "the log says a client spoke plain HTTP")

    driver = browser(tls.spki)
    try:
        driver.get("https://%s:%d/" % (HOST, port))
        check(wait_until(lambda: "19.5 \u00b0C" in tile_text(driver, 0) and
                         "Online" in tile_text(driver, 0), 5),
              "Chromium shows the page and its live tile over HTTPS (%r)" % tile_text(driver, 0))
    finally:
        driver.quit()

    # A renewed certificate and key, then a reload: the new one is served.
    before, renewed = tls.context(), Certificate(work, "renewed")
    shutil.copy(renewed.cert, tls.cert)
    shutil.copy(renewed.key, os.path.join(credentials, "bridge.key"))
    bridge.proc.send_signal(signal.SIGHUP)
    check(wait_until(lambda: bridge.out.matching("reloaded"), 5), "SIGHUP: reloaded")

    def trusted_by(context):
        try:
            return http(port, "/api/kits", tls=context)[0] == 200
        except OSError:  # URLError for a certificate not trusted
            return False
    check(wait_until(lambda: trusted_by(renewed.context()), 3) and not trusted_by(before),
          "after the reload the renewed certificate is served, the old one no more")
    # The reload carried level 7 over; the file's values are the file's.
    status, _, body = http(port, "/api/kits/vault", "POST", '{"reset":true}',
                           basic("alice", SECRET), tls=renewed.context())
    check(status == 200 and json.loads(body) == {"display": "1234", "level": 0},
          "after a reload, back to the file's values: the file's (%d %s)" % (status, body.strip()))
    check(wait_until(lambda: kit.requests()[-1] == ("1234", 0), 3), "...which reach the kit")

    code, took = bridge.stop_timed()
    check(code == 0 and took < STOP_BOUND, "SIGTERM: exit 0 within %.1f s (%.3f s)" % (STOP_BOUND, took))
    check(SECRET not in bridge.out.text(), "no password in the log")


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The panel as a screen reader finds it, read over the real AT-SPI bus.

    test_atspi.py --panel build/src/app/marlo-panel --sim build/src/sim/marlo-sim \\
                  --work build/tests/accessibility

Starts a D-Bus session bus of its own, the accessibility bus on it
(at-spi-bus-launcher, which starts the registry), an X server (Xvfb), the
virtual kit headless on 127.0.9.x and the real panel with Qt's AT-SPI bridge
always on. Then it reads the panel through pyatspi, the client Orca uses:

1. the tree as the window starts: a frame, the captions linked to their
   controls, the keys named BT0-BT7, read-only and without an action, the logo
   an image, both lights idle;
2. the kit's address typed through EditableText, Connect's first action
   triggered: requests reach the kit, Connect is checked, the field locked;
3. after a reply: temperature, trimmers, light and keys with their values, the
   lights "sending" and "reply received", and the change events that say so;
4. the bargraph's value set to 7: the kit gets level 7;
5. the kit stopped: the receive light says "no reply";
6. Connect's toggle action: disconnected, the field unlocked, the lights idle.

Every wait is bounded. Every process started here, and whatever those start,
ends with the test, failed or not: the test adopts orphans (a child
subreaper) and ends all of its descendants.

Exit status 0: passed; 1: failed (each difference is printed); 77: a tool is
missing (only outside CI; under CI that fails).
"""

import argparse
import ctypes
import importlib.util
import os
import select
import shutil
import signal
import subprocess
import sys
import threading
import time

# The kit listens on the first free address of this test's own loopback range
# (port 2345, the panel's): 127.0.9.1, 127.0.9.2, ...
KIT_ADDRESSES = [f"127.0.9.{n}" for n in range(1, 21)]
KIT_OPTIONS = ["--temp", "23.5", "--light", "50", "--trim1", "100", "--trim2", "7",
               "--keys", "0x05"]
PRESSED_KEYS = {0, 2}  # --keys 0x05
BUS_LAUNCHERS = ["/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher"]
WAIT = 10  # seconds, for anything the panel does in a poll or two
OVERALL_SECONDS = 240  # well inside ctest's timeout, so the clean-up always runs


class Checks:
    """Collects failures so that one run shows every difference."""

    def __init__(self):
        self.failures = []
        self.count = 0

    def equal(self, what, got, expected):
        self.count += 1
        if got != expected:
            self.failures.append(f"{what}: {got!r}, expected {expected!r}")
        return got == expected

    def true(self, what, condition):
        self.count += 1
        if not condition:
            self.failures.append(what)
        return bool(condition)


# ---------------------------------------------------------------------------
# Processes


class Processes:
    """Starts programs, and ends them and every descendant they leave."""

    def __init__(self, work):
        self.work = work
        self.started = []
        # Orphans (a daemon's double fork, a bus's activated services) are
        # re-parented to this process instead of init, so they can be found.
        PR_SET_CHILD_SUBREAPER = 36
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    def start(self, name, command, env, **options):
        log = open(os.path.join(self.work, name + ".log"), "wb")
        options.setdefault("stdout", log)
        process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stderr=log,
                                   **options)
        self.started.append((name, process))
        return process

    @staticmethod
    def descendants():
        children = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            children.setdefault(int(fields[1]), []).append(int(entry))
        found, todo = [], [os.getpid()]
        while todo:
            for child in children.get(todo.pop(), []):
                found.append(child)
                todo.append(child)
        return found

    def end_all(self):
        for sig, grace in ((signal.SIGTERM, 3.0), (signal.SIGKILL, 3.0)):
            left = self.descendants()
            for pid in left:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + grace
            while time.monotonic() < deadline:
                self.reap()
                if not self.alive(left):
                    break
                time.sleep(0.05)
        self.reap()
        return self.alive(self.descendants())

    @staticmethod
    def alive(pids):
        living = []
        for pid in pids:
            try:
                with open(f"/proc/{pid}/stat") as stat:
                    if stat.read().rsplit(")", 1)[1].split()[0] != "Z":
                        living.append(pid)
            except OSError:
                pass
        return living

    def reap(self):
        for _, process in self.started:
            process.poll()
        while True:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return


def read_line(stream, seconds):
    """The first line a process writes, waiting at most `seconds`."""
    deadline = time.monotonic() + seconds
    data = b""
    while b"\n" not in data and time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(stream.fileno(), 256)
        if not chunk:
            break
        data += chunk
    return data.split(b"\n")[0].decode() if b"\n" in data else None


def wait_for(condition, seconds, step=0.05, pump=None):
    deadline = time.monotonic() + seconds
    while True:
        if pump:
            pump()
        result = condition()
        if result or time.monotonic() >= deadline:
            return result
        time.sleep(step)


class KitLog:
    """The virtual kit's lines, one per request, read as they come."""

    def __init__(self, process):
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.read, args=(process.stdout,), daemon=True)
        self.thread.start()

    def read(self, stream):
        for raw in iter(stream.readline, b""):
            with self.lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def requests(self):
        with self.lock:
            return [line for line in self.lines if " level " in line]


def start_environment(args, processes, env):
    """The session bus, the X server and the accessibility bus, their
    addresses added to `env`."""
    bus = processes.start("dbus-daemon", ["dbus-daemon", "--session", "--nofork",
                                          "--print-address=1"], env, stdout=subprocess.PIPE)
    address = read_line(bus.stdout, 10)
    if not address:
        raise RuntimeError("dbus-daemon gave no address within 10 s")
    env["DBUS_SESSION_BUS_ADDRESS"] = address

    ready_read, ready_write = os.pipe()
    # -noreset: an X server resets itself whenever its last client leaves, and
    # the accessibility bus launcher's and the panel's own short check of the
    # display come and go just before the panel connects for good.
    processes.start("Xvfb", ["Xvfb", "-displayfd", str(ready_write), "-screen", "0",
                             "1024x768x24", "-nolisten", "tcp", "-noreset"], env,
                    pass_fds=(ready_write,))
    os.close(ready_write)
    with os.fdopen(ready_read, "rb") as ready:
        display = read_line(ready, 15)
    if not display:
        raise RuntimeError("Xvfb gave no display within 15 s")
    env["DISPLAY"] = ":" + display.strip()

    launcher = next(path for path in BUS_LAUNCHERS if os.access(path, os.X_OK))
    processes.start("at-spi-bus-launcher", [launcher, "--launch-immediately"], env)
    # The launcher owns org.a11y.Bus on the session bus once the accessibility
    # bus runs.
    from gi.repository import Gio, GLib

    connection = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

    def a11y_bus():
        try:
            reply = connection.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                         "GetAddress", None, GLib.VariantType("(s)"),
                                         Gio.DBusCallFlags.NO_AUTO_START, 2000, None)
            return reply.unpack()[0]
        except GLib.Error:
            return None

    if not wait_for(a11y_bus, 15, step=0.1):
        raise RuntimeError("the accessibility bus did not come up within 15 s")
    connection.close_sync(None)


# ---------------------------------------------------------------------------
# Reading the tree


class Panel:
    """The panel's accessible objects, looked up afresh at every read: the
    client's cache is cleared first, so what is read is what Qt says now."""

    def __init__(self, app):
        self.app = app

    def all(self, under=None):
        found, todo = [], [under or self.app]
        while todo:
            node = todo.pop()
            node.clear_cache()
            found.append(node)
            todo.extend(reversed([child for child in node if child is not None]))
        return found[1:]  # in the order of the tree, the starting object left out

    def find(self, name=None, prefix=None, role=None, under=None):
        """The first object with that name (or name prefix), of any role
        unless one is given."""
        for node in self.all(under):
            if name is not None and node.name != name:
                continue
            if prefix is not None and not node.name.startswith(prefix):
                continue
            if role is not None and node.getRoleName() != role:
                continue
            return node
        return None

    @staticmethod
    def has_state(node, state):
        node.clear_cache()
        return node.getState().contains(state)

    @staticmethod
    def name(node):
        node.clear_cache()
        return node.name

    @staticmethod
    def description(node):
        node.clear_cache()
        return node.description

    @staticmethod
    def related(node, kind):
        return [relation.getTarget(i).name for relation in node.getRelationSet()
                if relation.getRelationType() == kind for i in range(relation.getNTargets())]

    @staticmethod
    def action_names(node):
        try:
            action = node.queryAction()
        except NotImplementedError:
            return []
        return [action.getName(i) for i in range(action.nActions)]

    @staticmethod
    def do_action(node, name=None):
        """Triggers the action called `name`, or the first, as a screen
        reader's "activate" does."""
        action = node.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        action.doAction(names.index(name) if name in names else 0)


class Events:
    """Property-change events of the panel, as a screen reader receives them."""

    def __init__(self, pyatspi):
        from gi.repository import GLib

        self.context = GLib.MainContext.default()
        self.seen = []
        self.kinds = ["object:property-change:accessible-name",
                      "object:property-change:accessible-description"]
        pyatspi.Registry.registerEventListener(self.record, *self.kinds)

    def record(self, event):
        # What the object says as the event arrives: the client has updated
        # its copy from the event by then.
        try:
            source = event.source
            self.seen.append((event.type, source.name, source.description))
        except Exception:  # an object gone before it was read
            pass

    def pump(self):
        while self.context.iteration(False):
            pass

    def saw(self, kind, name, description=None):
        return any(k == kind and n == name and description in (None, d)
                   for k, n, d in self.seen)


def read_panel(checks, pyatspi, panel, events, kit, kit_log, kit_address):
    state = relation = pyatspi
    name_changed = "object:property-change:accessible-name"
    description_changed = "object:property-change:accessible-description"

    def found(what, node, role):
        """Checks the object is there in its role; later checks read it
        whatever its role, so one run shows every difference."""
        if not checks.true(f"{what}: present", node is not None):
            return None
        checks.equal(f"{what}: role", node.getRoleName(), role)
        return node

    # 1. The window as it starts.
    title = "MARLO + DORVEX demo control panel"
    found("the window", panel.find(name=title), "frame")
    found("the logo", panel.find(name="Logo"), "image")
    tx = found("transmit light", panel.find(name="Transmit indicator"), "image")
    rx = found("receive light", panel.find(name="Receive indicator"), "image")
    light = found("light", panel.find(name="Light"), "image")
    for what, node, meaning in (("transmit light", tx, "idle"), ("receive light", rx, "idle"),
                                ("light", light, "light 0 %")):
        if node:
            checks.equal(f"{what} at start", panel.description(node), meaning)
    for caption, control in (("TEMP", "Temperature"), ("TRIM1", "Trimmer 1"),
                             ("PHOTO", "Light"), ("BARGRAPH", "Bargraph")):
        node = panel.find(name=caption)
        if node:
            checks.equal(f"{caption} is the label for", panel.related(
                node, relation.RELATION_LABEL_FOR), [control])
    keypad = panel.find(name="Keys")
    keys = [key for key in panel.all(keypad)] if keypad else []
    checks.equal("the keys' names", [key.name for key in keys], [f"BT{k}" for k in range(8)])
    for k, key in enumerate(keys):
        checks.equal(f"key {k}: labelled by", panel.related(key, relation.RELATION_LABELLED_BY),
                     [f"BT{k}"])
        checks.true(f"key {k}: read-only", panel.has_state(key, state.STATE_READ_ONLY))
        checks.equal(f"key {k}: actions", panel.action_names(key), [])
    display = found("the display field", panel.find(name="Display"), "text")
    if display:
        checks.true("the display says how it works: " + repr(panel.description(display)),
                    "Four characters" in panel.description(display))
    bargraph = found("the bargraph", panel.find(name="Bargraph"), "slider")
    if bargraph:
        checks.equal("bargraph value at start (no LED lit)",
                     bargraph.queryValue().currentValue, 0.0)

    # 2. Connect as a screen reader does: the address typed, then the action.
    address = found("the address field", panel.find(name="Device address"), "text")
    connect = found("Connect", panel.find(name="Connect"), "check box")
    if not (address and connect):
        return
    address.queryEditableText().setTextContents(kit_address)
    panel.do_action(connect)
    checks.true("Connect's action: requests reach the kit",
                wait_for(lambda: kit_log.requests(), WAIT, pump=events.pump))
    checks.true("Connect's action: Connect checked",
                wait_for(lambda: panel.has_state(connect, state.STATE_CHECKED), WAIT))
    checks.true("Connect's action: the address field locked",
                wait_for(lambda: not panel.has_state(address, state.STATE_ENABLED), WAIT))

    # 3. After a reply.
    readings = {"Temperature": "Temperature 23.5 °C", "Trimmer 1": "Trimmer 1 100 %",
                "Trimmer 2": "Trimmer 2 7 %"}

    def read():
        return {prefix: getattr(panel.find(prefix=prefix, role="label"), "name", None)
                for prefix in readings}

    wait_for(lambda: read() == readings, WAIT, pump=events.pump)
    checks.equal("the readings (labels)", read(), readings)
    if light:
        wait_for(lambda: panel.description(light) == "light 50 %", WAIT, pump=events.pump)
        checks.equal("the light", panel.description(light), "light 50 %")
    checks.equal("the keys checked", [k for k, key in enumerate(keys)
                                      if panel.has_state(key, state.STATE_CHECKED)],
                 sorted(PRESSED_KEYS))
    if tx and rx:
        checks.equal("transmit light while polling", panel.description(tx), "sending")
        checks.equal("receive light after a reply", panel.description(rx), "reply received")
    wait_for(lambda: events.saw(name_changed, "Temperature 23.5 °C"), 3, pump=events.pump)
    checks.true("an event announced the temperature",
                events.saw(name_changed, "Temperature 23.5 °C"))
    checks.true("an event announced the reply",
                events.saw(description_changed, "Receive indicator", "reply received"))

    # 4. The bargraph's value is the level the kit gets.
    if bargraph:
        bargraph.queryValue().currentValue = 7.0
        checks.true("bargraph value 7: level 7 reaches the kit",
                    wait_for(lambda: any(" level 7 " in line for line in kit_log.requests()),
                             WAIT, pump=events.pump))

    # 5. The kit stops answering.
    kit.terminate()
    if rx:
        wait_for(lambda: panel.description(rx) == "no reply", WAIT, pump=events.pump)
        checks.equal("receive light after the kit stopped", panel.description(rx), "no reply")
        checks.true("an event announced it",
                    events.saw(description_changed, "Receive indicator", "no reply"))
    checks.equal("the temperature stays", read()["Temperature"], readings["Temperature"])

    # 6. Disconnect through the toggle action.
    panel.do_action(connect, "Toggle")
    checks.true("toggle action: Connect unchecked",
                wait_for(lambda: not panel.has_state(connect, state.STATE_CHECKED), WAIT))
    checks.true("toggle action: the address field unlocked",
                wait_for(lambda: panel.has_state(address, state.STATE_ENABLED), WAIT))
    if tx and rx:
        checks.equal("receive light after disconnecting", panel.description(rx), "idle")
        checks.equal("transmit light after disconnecting", panel.description(tx), "idle")


def private_env(work):
    """This process's environment with a home of its own and settings in
    memory: nothing read from or written to the user's desktop, no settings
    daemon started, no bus or display of the user's."""
    env = {key: value for key, value in os.environ.items()
           if not key.startswith(("AT_SPI_", "DBUS_", "XDG_", "QT_")) and key != "DISPLAY"}
    home = os.path.join(work, "home")
    runtime = os.path.join(work, "runtime")
    for folder in (home, runtime):
        os.makedirs(folder, exist_ok=True)
    os.chmod(runtime, 0o700)
    env.update(HOME=home, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               GSETTINGS_BACKEND="memory", LC_ALL="C.UTF-8", NO_AT_BRIDGE="1")
    return env


def start_kit(processes, env, sim, addresses, options):
    """The virtual kit, headless, on the first free address of `addresses`;
    returns the process, its log and the address."""
    for kit_address in addresses:
        kit = processes.start("marlo-sim", [sim, "--headless", "--bind", kit_address, *options],
                              env, stdout=subprocess.PIPE)
        kit_log = KitLog(kit)
        listening = wait_for(lambda: kit.poll() is not None or any(
            line.startswith("listening on") for line in kit_log.lines), 10)
        if listening and kit.poll() is None:
            return kit, kit_log, kit_address
        kit.kill()  # the address is taken (another run of this test): the next one
    raise RuntimeError(f"the virtual kit found no free address in {addresses[0]}-{addresses[-1]}")


def gone(processes):
    """For a failure's message: which of the test's programs have ended, with
    the exit code and the last line each logged."""
    ended = []
    for name, process in processes.started:
        if process.poll() is not None:
            with open(os.path.join(processes.work, name + ".log"), errors="replace") as f:
                lines = f.read().strip().splitlines()
            ended.append(f"{name} exited with {process.returncode}"
                         + (f" ({lines[-1]})" if lines else ""))
    return "; " + "; ".join(ended) if ended else "; every program still running"


def start_panel(processes, env, panel):
    """The panel with Qt's AT-SPI bridge always on, on X11."""
    panel_env = dict(env, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb")
    panel_env.pop("NO_AT_BRIDGE", None)
    return processes.start("marlo-panel", [panel], panel_env)


def connect_client(env):
    """pyatspi, talking to this test's buses and display only, and a function
    that finds the panel on the bus."""
    os.environ.update({key: env[key] for key in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY",
                                                 "XDG_RUNTIME_DIR", "HOME",
                                                 "GSETTINGS_BACKEND")})
    for key in [key for key in os.environ if key.startswith("AT_SPI_")]:
        del os.environ[key]
    import pyatspi

    def find_app():
        desktop = pyatspi.Registry.getDesktop(0)
        desktop.clear_cache()
        return next((app for app in desktop if app is not None and app.name == "marlo-panel"),
                    None)

    return pyatspi, find_app


def run(args, checks, processes):
    env = private_env(args.work)
    start_environment(args, processes, env)
    kit, kit_log, kit_address = start_kit(processes, env, args.sim, KIT_ADDRESSES, KIT_OPTIONS)
    print(f"virtual kit on {kit_address}, X display {env['DISPLAY']}")
    panel_process = start_panel(processes, env, args.panel)
    pyatspi, find_app = connect_client(env)
    app = wait_for(find_app, 20, step=0.2)
    if app is None:
        raise RuntimeError("marlo-panel did not appear on the accessibility bus within 20 s"
                           + gone(processes))
    events = Events(pyatspi)
    # The panel learns of the new listener from the registry: give it a moment
    # before anything it should announce happens.
    wait_for(lambda: False, 0.5, pump=events.pump)
    panel = Panel(app)
    wait_for(lambda: panel.find(name="Connect") is not None, 10, step=0.1)
    read_panel(checks, pyatspi, panel, events, kit, kit_log, kit_address)

    # Still running, and no sanitizer report (the sanitizer build runs this too).
    checks.true("the panel ran to the end", panel_process.poll() is None)
    with open(os.path.join(args.work, "marlo-panel.log"), "rb") as log:
        reports = [line for line in log.read().decode("utf-8", "replace").splitlines()
                   if "Sanitizer" in line or "runtime error:" in line]
    checks.equal("sanitizer reports from the panel", reports, [])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--panel", required=True, help="the marlo-panel program")
    parser.add_argument("--sim", required=True, help="the marlo-sim program")
    parser.add_argument("--work", required=True, help="folder for logs and a private home")
    args = parser.parse_args()
    args.work = os.path.abspath(args.work)
    os.makedirs(args.work, exist_ok=True)

    missing = missing_tools()
    if missing:
        print(f"missing: {', '.join(missing)} (scripts/test installs at-spi2-core, "
              "python3-pyatspi, dbus-daemon and xvfb)")
        return 1 if os.environ.get("CI") else 77

    return run_checked(run, args, OVERALL_SECONDS)


def missing_tools(programs=()):
    """What of the bus, the X server, pyatspi and `programs` is not there."""
    missing = [tool for tool in ("dbus-daemon", "Xvfb", *programs) if not shutil.which(tool)]
    if not any(os.access(path, os.X_OK) for path in BUS_LAUNCHERS):
        missing.append("at-spi-bus-launcher")
    # Only looked for here: imported once the test's own buses run.
    if importlib.util.find_spec("pyatspi") is None or importlib.util.find_spec("gi") is None:
        missing.append(f"pyatspi for {sys.executable}")
    return missing


def run_checked(run, args, seconds):
    """`run(args, checks, processes)` within `seconds`, every process it
    started ended afterwards whatever happened; prints the verdict and
    returns the exit status."""
    checks = Checks()
    processes = Processes(args.work)

    def out_of_time(*_):
        raise TimeoutError(f"the test ran over {seconds} s")

    signal.signal(signal.SIGALRM, out_of_time)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    signal.alarm(seconds)
    try:
        run(args, checks, processes)
    except Exception as error:  # every failure still ends every process
        checks.true(f"{type(error).__name__}: {error}", False)
    finally:
        signal.alarm(0)
        left = processes.end_all()
        checks.true(f"processes left running: {left}", not left)

    if checks.failures:
        print(f"{len(checks.failures)} of {checks.count} checks FAILED "
              f"(logs in {args.work}):")
        for failure in checks.failures:
            print("  " + failure)
        return 1
    print(f"all {checks.count} checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

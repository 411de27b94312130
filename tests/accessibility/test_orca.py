#!/usr/bin/env python3
"""The panel used through the real Orca screen reader, as a user would.

    test_orca.py --panel build/src/app/marlo-panel --sim build/src/sim/marlo-sim \\
                 --work build/tests/orca

Starts what test_atspi.py starts (a D-Bus session bus, the accessibility bus,
Xvfb), a window manager (openbox), Orca with speech turned off and the real
panel against the virtual kit headless on 127.0.20.x. What Orca would say is
read from its debug file, one `SPEECH OUTPUT: '...'` line per utterance; the
file is a pseudo-terminal, so Orca writes it line by line and each step waits
for the words it expects, not for a time. Keys go in through the X server
(xdotool), as from a keyboard:

1. on start Orca says the address field's whole text, "localhost selected.";
2. Ctrl+Left, then Ctrl+Right (word by word to the end of "localhost"): Orca
   says the word, and the panel stays idle (its CPU time barely moves over
   3 s) and still answers;
3. the kit's address typed over it and Enter: the panel connects;
4. Tab: Orca says the bargraph and its level;
5. Tab again: Orca says the display's "1234";
6. "5" typed into the display: the panel tells of "1" out at the left and "5"
   in at the right, and of no whole new text.

Orca refuses to start beside another Orca of the same user, and this test
ends none: with one running it is skipped (exit code 77), failed under CI.
Exit status 0: passed; 1: failed; 77: a tool is missing or another Orca runs
(only outside CI).
"""

import argparse
import os
import pty
import re
import subprocess
import sys
import threading
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_atspi as atspi  # noqa: E402  (the shared set-up, beside this file)

KIT_ADDRESSES = [f"127.0.20.{n}" for n in range(1, 21)]
KIT_OPTIONS = ["--temp", "23.5", "--light", "50", "--trim1", "100", "--trim2", "7"]
SPEECH_WAIT = 30  # seconds for Orca to say what a step makes it say
IDLE_SECONDS = 3.0
IDLE_CPU = 0.15  # seconds of CPU at most over IDLE_SECONDS: an idle panel
OVERALL_SECONDS = 270  # inside ctest's timeout, so the clean-up always runs
TITLE = "MARLO + DORVEX demo control panel"


class Speech:
    """Orca's debug output, read from a pseudo-terminal as Orca writes it."""

    SPOKEN = re.compile(r"SPEECH OUTPUT: '(.*?)' ?(?:\{|$)")

    def __init__(self, log_path):
        self.master, slave = pty.openpty()
        tty.setraw(slave)  # lines as written: no carriage returns added
        self.path = os.ttyname(slave)
        self.slave = slave  # kept open so that reading never ends early
        self.lines = []
        self.lock = threading.Lock()
        self.log = open(log_path, "w")
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        pending = b""
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                return
            if not chunk:
                return
            pending += chunk
            *complete, pending = pending.split(b"\n")
            with self.lock:
                for raw in complete:
                    line = raw.decode("utf-8", "replace")
                    self.lines.append(line)
                    self.log.write(line + "\n")
                self.log.flush()

    def utterances(self):
        with self.lock:
            return [m.group(1) for line in self.lines for m in [self.SPOKEN.search(line)] if m]

    def logged(self, text):
        with self.lock:
            return any(text in line for line in self.lines)

    def matched(self, pattern):
        found = re.compile(pattern)
        with self.lock:
            return any(found.search(line) for line in self.lines)

    def wait_for(self, since, pattern, seconds=SPEECH_WAIT):
        """The utterances after the first `since`, once one of them matches
        `pattern` (or the wait is over)."""
        found = re.compile(pattern)
        atspi.wait_for(lambda: any(found.search(u) for u in self.utterances()[since:]), seconds,
                       step=0.1)
        return self.utterances()[since:]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def xdotool(env, *arguments):
    subprocess.run(["xdotool", *arguments], env=env, check=True, timeout=20,
                   stdout=subprocess.DEVNULL)


def word_step(env, speech, key):
    """Ctrl+`key` held as fingers hold it, Ctrl let go only once Orca has
    said the word (or the wait is over): Orca takes a caret move for a word
    step only while the last key it saw was the arrow with Ctrl. Returns
    what Orca said."""
    start = len(speech.utterances())
    xdotool(env, "keydown", "ctrl", "key", key)
    try:
        return speech.wait_for(start, r"localhost")
    finally:
        xdotool(env, "keyup", "ctrl")


def start_window_manager(processes, env):
    processes.start("openbox", ["openbox", "--sm-disable"], env)

    def running():
        probe = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
                               capture_output=True, text=True, timeout=10)
        return "window id" in probe.stdout

    if not atspi.wait_for(running, 15, step=0.1):
        raise RuntimeError("openbox did not come up within 15 s")


def run(args, checks, processes):
    env = atspi.private_env(args.work)
    atspi.start_environment(args, processes, env)
    start_window_manager(processes, env)
    kit, kit_log, kit_address = atspi.start_kit(processes, env, args.sim, KIT_ADDRESSES,
                                                KIT_OPTIONS)
    print(f"virtual kit on {kit_address}, X display {env['DISPLAY']}")

    speech = Speech(os.path.join(args.work, "orca-debug.log"))
    prefs = os.path.join(args.work, "orca-prefs")
    os.makedirs(prefs, exist_ok=True)
    orca = processes.start("orca", ["orca", "-d", "speech", "-d", "braille", "-u", prefs,
                                    f"--debug-file={speech.path}"], env)
    if not atspi.wait_for(lambda: speech.logged("ORCA: Starting ATSPI registry")
                          or orca.poll() is not None, 30, step=0.1) or orca.poll() is not None:
        raise RuntimeError("Orca did not start within 30 s (orca.log, orca-debug.log)")

    # 1. The window opens with the focus in the address field, its text
    #    selected.
    start = len(speech.utterances())
    panel = atspi.start_panel(processes, env, args.panel)
    said = speech.wait_for(start, r"selected")
    checks.true(f"on start Orca says 'localhost selected.': {said}",
                any(re.search(r"\blocalhost selected\.", u) for u in said))

    # 2. Word by word to the end of the text.
    window = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                             f"^{re.escape(TITLE)}$"], env=env, capture_output=True, text=True,
                            timeout=30).stdout.split()
    if not window:
        raise RuntimeError("the panel's window did not appear within 30 s")
    xdotool(env, "windowactivate", "--sync", window[0])
    word_step(env, speech, "Left")
    said = word_step(env, speech, "Right")
    checks.true(f"Ctrl+Right to the end: Orca says the word: {said}",
                any("localhost" in u for u in said))
    before = cpu_seconds(panel.pid)
    time.sleep(IDLE_SECONDS)
    used = cpu_seconds(panel.pid) - before
    print(f"the panel's CPU time over {IDLE_SECONDS} s after Ctrl+Right: {used:.2f} s")
    checks.true(f"the panel idle after Ctrl+Right: {used:.2f} s of CPU in {IDLE_SECONDS} s",
                used <= IDLE_CPU)
    pyatspi, find_app = atspi.connect_client(env)
    try:
        app = find_app()
        address = atspi.Panel(app).find(name="Device address") if app else None
        text = address.queryText().getText(0, -1) if address else None
    except Exception as error:  # no answer within the client's time-out
        text = f"{type(error).__name__}: {error}"
    checks.equal("the panel still answers: the address field's text", text, "localhost")

    # 3. The kit's address typed over the host name, then Enter.
    xdotool(env, "key", "ctrl+a")
    xdotool(env, "type", "--delay", "30", kit_address)
    xdotool(env, "key", "Return")
    checks.true("Enter connects: requests reach the kit",
                atspi.wait_for(lambda: kit_log.requests(), atspi.WAIT))

    # 4. Tab: the bargraph, and its level (no LED lit at start).
    start = len(speech.utterances())
    xdotool(env, "key", "Tab")
    said = speech.wait_for(start, r"(?i)bargraph")
    checks.true(f"Tab: Orca says the bargraph and its level 0: {said}",
                re.search(r"(?i)bargraph slider 0\b", " ".join(said)) is not None)

    # 5. Tab: the display's four characters.
    start = len(speech.utterances())
    xdotool(env, "key", "Tab")
    said = speech.wait_for(start, r"(?i)display")
    checks.true(f"Tab: Orca says the display's '1234': {said}",
                re.search(r"\b1234\b", " ".join(said)) is not None)

    # 6. A character typed into the display: told as one character out at the
    #    left and one in at the right.
    xdotool(env, "type", "5")
    changes = [r"object:text-changed:delete for \[text \| Display\].*\(0, 1, 1\)",
               r"object:text-changed:insert for \[text \| Display\].*\(3, 1, 5\)"]
    atspi.wait_for(lambda: all(speech.matched(change) for change in changes), SPEECH_WAIT,
                   step=0.1)
    checks.equal("typing 5: the display tells of '1' out at 0 and '5' in at 3",
                 [speech.matched(change) for change in changes], [True, True])
    checks.true("typing 5: the display tells of no whole new text",
                not speech.matched(r"object:text-changed:\w+ for \[text \| Display\].*\(0, 4,"))

    checks.true("the panel ran to the end", panel.poll() is None)
    checks.true("Orca ran to the end", orca.poll() is None)
    checks.true("Orca read the panel without an exception (orca-debug.log)",
                not speech.logged("Traceback (most recent call last)"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--panel", required=True, help="the marlo-panel program")
    parser.add_argument("--sim", required=True, help="the marlo-sim program")
    parser.add_argument("--work", required=True, help="folder for logs and a private home")
    args = parser.parse_args()
    args.work = os.path.abspath(args.work)
    os.makedirs(args.work, exist_ok=True)

    missing = atspi.missing_tools(("orca", "openbox", "xdotool", "xprop"))
    if missing:
        print(f"missing: {', '.join(missing)} (scripts/test installs orca, openbox, xdotool, "
              "x11-utils, at-spi2-core, python3-pyatspi, dbus-daemon and xvfb)")
        return 1 if os.environ.get("CI") else 77
    others = subprocess.run(["pgrep", "-u", str(os.getuid()), "-x", "orca"],
                            capture_output=True, text=True).stdout.split()
    if others:
        print(f"another Orca runs for this user (pid {', '.join(others)}); it is left alone")
        return 1 if os.environ.get("CI") else 77
    return atspi.run_checked(run, args, OVERALL_SECONDS)


if __name__ == "__main__":
    sys.exit(main())

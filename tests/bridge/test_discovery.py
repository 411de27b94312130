#!/usr/bin/env python3
"""marlo-bridge's Home Assistant discovery as the broker sees it.

A real mosquitto and bridge on 127.0.34.x, kits (marlo-sim --headless) on
127.7.0.x. A recorder subscribed to '#' keeps every message in the order the
broker delivered it: the migration from per-entity topics, one device message
per kit and one for the bridge at each connection, Home Assistant's restart
(spread over 0 to 5 s, a retained "online" ignored), a kit removed, the
display topic and its pattern. Exit 77: a tool is missing (under CI that is a
failure instead).
"""

import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_bridge as tb  # noqa: E402  (the brokers, kits, bridges and clients)

tb.BROKER_HOST = "127.0.34.1"
check, wait_until = tb.check, tb.wait_until

KITS = {"desk-1": "127.7.0.1", "desk-2": "127.7.0.2", "desk-3": "127.7.0.3",
        "desk-4": "127.7.0.4", "desk-5": "127.7.0.5"}
OBJECTS = (["temperature", "light", "trim1", "trim2"] + ["key%d" % k for k in range(8)] +
           ["bargraph", "display"])
PLATFORMS = {"temperature": "sensor", "light": "sensor", "trim1": "sensor", "trim2": "sensor",
             "bargraph": "number", "display": "text"}


def legacy_topics(kit):
    return ["homeassistant/%s/marlo_%s/%s/config" % (PLATFORMS.get(o, "binary_sensor"), kit, o)
            for o in OBJECTS]


def device_topic(kit):
    return "homeassistant/device/marlo_%s/config" % kit


BRIDGE_DEVICE = "homeassistant/device/marlo_bridge_lab-1/config"


def discovery(messages):
    """The discovery messages among `messages`, in order: (time, topic, payload)."""
    return [(m[0], m[1], m[2]) for m in messages if m[1].startswith("homeassistant/")
            and m[1] != "homeassistant/status"]


def publish_once(broker, topic, payload, retain=False):
    client = tb.Client(broker, ["test/none"])
    client.publish(topic, payload, retain=retain)
    client.close()


def config(broker, names, displays=None):
    displays = displays or {}
    return tb.bridge_toml(broker, "lab-1", [tb.kit_toml(n, KITS[n], 2345, display=displays.get(n))
                                            for n in names])


def test_migration(args, work, broker, recorder):
    """A broker as a bridge before device discovery left it: migrated in Home Assistant's order."""
    print("migration from per-entity topics", flush=True)
    seeder = tb.Client(broker, ["test/none"])
    seeder.publish("marlo/bridge/lab-1/kits",
                   json.dumps({"kits": ["desk-1", "gone-9"], "discovery_prefix": "homeassistant"}),
                   retain=True)
    for kit in ("desk-1", "gone-9"):
        for topic, obj in zip(legacy_topics(kit), OBJECTS):
            seeder.publish(topic, json.dumps({"unique_id": "marlo_%s_%s" % (kit, obj),
                                              "object_id": "marlo_%s_%s" % (kit, obj)}),
                           retain=True)
    seeder.close()
    time.sleep(0.3)
    started = time.time()
    bridge = tb.Bridge(args.bridge, work, "migrate",
                       config(broker, ["desk-1", "desk-2"], {"desk-1": "hi"})).start()
    try:
        wait_until(lambda: "moved" in bridge.out.text(), 5)
        time.sleep(1.0)
        seen = discovery(recorder.received(since=started))
        order = [(topic, payload) for _, topic, payload in seen]
        marks = [i for i, (t, p) in enumerate(order)
                 if t in legacy_topics("desk-1") and json.loads(p or "null") ==
                 {"migrate_discovery": True}]
        device = [i for i, (t, p) in enumerate(order) if t == device_topic("desk-1") and p]
        cleared = [i for i, (t, p) in enumerate(order) if t in legacy_topics("desk-1") and p == ""]
        check(len(marks) == 14 and len(device) == 1 and len(cleared) == 14 and
              max(marks) < device[0] < min(cleared),
              "desk-1: 14 migrate marks, then its device message, then 14 legacy topics cleared "
              "(marks %s, device %s, cleared %s)" % (marks[:1] + marks[-1:], device,
                                                      cleared[:1] + cleared[-1:]))
        gone = [(t, p) for t, p in order if "gone-9" in t]
        check(sorted(t for t, _ in gone) == sorted(legacy_topics("gone-9")) and
              all(p == "" for _, p in gone),
              "a kit no longer configured: its per-entity topics emptied, not migrated")
        check(not any("desk-2" in t and "/device/" not in t for t, _ in order),
              "desk-2 (never on per-entity topics): no migration")
        devices = [t for t, p in order if "/device/" in t and p]
        check(sorted(devices) == sorted([BRIDGE_DEVICE, device_topic("desk-1"),
                                         device_topic("desk-2")]),
              "one device message per kit and one for the bridge: %s" % devices)
        check(not any("object_id" in p for t, p in order if "/device/" in t),
              "no object_id in any device message")
        held = tb.retained(broker, "homeassistant/#")
        check(sorted(held) == sorted([BRIDGE_DEVICE, device_topic("desk-1"),
                                      device_topic("desk-2")]),
              "what stays retained: the three device messages (%d topics)" % len(held))
        kits = json.loads(tb.retained(broker, "marlo/bridge/lab-1/kits")["marlo/bridge/lab-1/kits"])
        check(kits.get("discovery") == "device", "the new kit list says: device discovery")

        bridge_device = json.loads(held[BRIDGE_DEVICE])
        desk = json.loads(held[device_topic("desk-1")])
        check(desk["dev"]["via_device"] in bridge_device["dev"]["identifiers"] and
              bridge_device["dev"].get("name") and
              list(bridge_device["cmps"].values())[0]["state_topic"] ==
              "marlo/bridge/lab-1/state",
              "the bridge is a device with a name, the kits' via_device, its state as "
              "connectivity")
        check(desk["o"]["name"] == "marlo-bridge" and desk["o"]["sw"] and desk["o"]["url"],
              "origin: marlo-bridge %s, %s" % (desk["o"].get("sw"), desk["o"].get("url")))
    finally:
        bridge.stop()


def test_connections(args, work, broker, recorder):
    """Once per connection; Home Assistant's restart: spread, once; a retained online: ignored."""
    print("discovery once per connection, Home Assistant's restart", flush=True)
    names = list(KITS)
    # A retained "online" left on the broker: the bridge gets it at every
    # subscription and must not answer it with a second burst.
    publish_once(broker, "homeassistant/status", "online", retain=True)
    started = time.time()
    bridge = tb.Bridge(args.bridge, work, "five", config(broker, names)).start()
    try:
        wait_until(lambda: len([m for m in discovery(recorder.received(since=started))
                                if "/device/" in m[1]]) >= 6, 5)
        time.sleep(6.0)  # longer than any spread
        seen = discovery(recorder.received(since=started))
        counts = {t: sum(1 for m in seen if m[1] == t)
                  for t in [BRIDGE_DEVICE] + [device_topic(n) for n in names]}
        check(all(c == 1 for c in counts.values()) and len(seen) == 6,
              "a connection: each device message once, nothing else, a retained online "
              "ignored (%s)" % sorted(set(counts.values())))
        check(not any(m[1] == "marlo/bridge/lab-1/kits" and m[3] is False and
                      "discovery" not in m[2] for m in recorder.received(since=started)),
              "the kit list it publishes marks device discovery")

        sent = recorder.publish("homeassistant/status", "online")
        wait_until(lambda: len(discovery(recorder.received(since=sent))) >= 6, 7)
        again = discovery(recorder.received(since=sent))
        kits_again = [m for m in again if m[1] != BRIDGE_DEVICE]
        offsets = sorted(m[0] - sent for m in kits_again)
        check(sorted(m[1] for m in kits_again) == sorted(device_topic(n) for n in names) and
              [m[1] for m in again].count(BRIDGE_DEVICE) == 1,
              "Home Assistant online: each device message once more")
        check(offsets and offsets[-1] <= 5.5 and offsets[-1] - offsets[0] >= 0.3,
              "... spread over 0 to 5 s (%s s)" % [round(o, 2) for o in offsets])
    finally:
        bridge.stop()
        publish_once(broker, "homeassistant/status", "", retain=True)


def test_removed(args, work, broker, recorder):
    """A kit no longer configured: one empty device message, again at Home Assistant's online."""
    print("a kit removed", flush=True)
    names = [n for n in KITS if n != "desk-5"]
    before = tb.Bridge(args.bridge, work, "five", config(broker, list(KITS))).start()
    wait_until(lambda: "desk-5" in tb.retained(broker, "marlo/bridge/lab-1/kits", 0.2).get(
        "marlo/bridge/lab-1/kits", ""), 5)
    before.stop()
    started = time.time()
    bridge = tb.Bridge(args.bridge, work, "four", config(broker, names)).start()
    try:
        wait_until(lambda: "desk-5 is no longer configured" in bridge.out.text(), 5)
        time.sleep(0.8)
        gone = [m for m in recorder.received(since=started) if "desk-5" in m[1]]
        check([m[1] for m in gone if m[1].startswith("homeassistant/")] ==
              [device_topic("desk-5")] and all(m[2] == "" for m in gone),
              "desk-5: one empty device message (%s)" % [m[1] for m in gone])
        check(sorted(m[1] for m in gone if m[1].startswith("marlo/")) ==
              ["marlo/desk-5/availability", "marlo/desk-5/display", "marlo/desk-5/state"],
              "desk-5: its state, availability and display emptied")
        sent = recorder.publish("homeassistant/status", "online")
        wait_until(lambda: len(discovery(recorder.received(since=sent))) >= len(names) + 2, 7)
        again = [m for m in discovery(recorder.received(since=sent)) if "desk-5" in m[1]]
        check([(m[1], m[2]) for m in again] == [(device_topic("desk-5"), "")],
              "Home Assistant online: desk-5's device message emptied again")
    finally:
        bridge.stop()


def test_display(args, work, broker, recorder, kits):
    """B/K/display: the four characters as sent, blanks kept; the pattern takes every one."""
    print("display topic", flush=True)
    started = time.time()
    bridge = tb.Bridge(args.bridge, work, "display",
                       config(broker, ["desk-1"], {"desk-1": "hi"})).start()
    try:
        check(recorder.wait_for("marlo/desk-1/display", lambda p: p == "  HI", since=started),
              "the configured display, blanks kept: '  HI'")
        recorder.wait_for(device_topic("desk-1"), since=started)
        held = tb.retained(broker, "#")
        check(held.get("marlo/desk-1/display") == "  HI", "... retained")
        check(json.loads(held["marlo/desk-1/state"])["display"] == "  HI",
              "the JSON state keeps display")
        device = json.loads(held[device_topic("desk-1")])
        text = device["cmps"]["display"]
        pattern = re.compile(text["pattern"])  # Python's re, as Home Assistant uses
        check(text["state_topic"] == "marlo/desk-1/display" and "value_template" not in text,
              "the text entity reads the display topic with no template")

        # Every printable character alone: the bridge either shows it (that
        # text, with its blanks, must match the pattern, and so must it
        # typed four times, no blanks) or refuses it (and the pattern must
        # refuse it as typed, so Home Assistant never sends it).
        shown, refused, wrong = [], [], []
        for code in range(0x20, 0x7F):
            c = chr(code)
            sent = recorder.publish("marlo/desk-1/set/display", "1234")
            wait_until(lambda: recorder.last("marlo/desk-1/display") == "1234", 2)
            sent = recorder.publish("marlo/desk-1/set/display", c)
            got = wait_until(lambda: recorder.received("marlo/desk-1/error", since=sent) or
                             recorder.last("marlo/desk-1/display") != "1234", 2)
            display = recorder.last("marlo/desk-1/display")
            if recorder.received("marlo/desk-1/error", since=sent):
                refused.append(c)
                if pattern.match(c):
                    wrong.append("refused %r matches" % c)
            elif got:
                shown.append(display)
                if not (len(display) == 4 and pattern.match(display) and pattern.match(c * 4)
                        and pattern.match(c)):
                    wrong.append("shown %r (%r) does not match" % (c, display))
            else:
                wrong.append("%r: no answer" % c)
        check(not wrong and len(shown) > 30 and refused,
              "the display pattern: %d texts shown match with and without blanks, %d refused "
              "characters do not (%s)" % (len(shown), len(refused), wrong[:5]))
        check("   A" in shown and "    " in shown, "a lone 'a' shows as '   A', a blank as '    '")
        got = [r for r in kits["desk-1"].requests() if r[1] == "   A"]
        check(got, "the kit is sent the display the topic shows")
    finally:
        bridge.stop()


def main():
    names = {"migration": None, "connections": None, "removed": None, "display": None}
    args, work = tb.begin(names, ("mosquitto",))
    if args is None:
        return work
    broker = tb.Broker(work, "broker").start()
    kits = {name: tb.Kit(args.sim, address, 2345, {"temp": 20 + i}).start()
            for i, (name, address) in enumerate(KITS.items())}
    recorder = tb.Client(broker, ["#"])
    try:
        cases = {"migration": lambda: test_migration(args, work, broker, recorder),
                 "connections": lambda: test_connections(args, work, broker, recorder),
                 "removed": lambda: test_removed(args, work, broker, recorder),
                 "display": lambda: test_display(args, work, broker, recorder, kits)}
        for _, case in tb.chosen(args, cases):
            case()
    finally:
        recorder.close()
        for kit in kits.values():
            kit.stop()
        broker.stop()
    return tb.end(work)


if __name__ == "__main__":
    sys.exit(main())

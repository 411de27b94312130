#!/usr/bin/env python3
"""The panel's side of a few polls, for the dissector test: sends requests to
kits and records what went out and what came back.

    send_requests.py --bind 127.0.61.100 --out exchanges.json \\
        127.0.61.1:2345:6:HELO 127.0.61.2:2345:0:1234 ...

Each EXCHANGE is KIT_ADDRESS:PORT:LEVEL:TEXT. The request is the level byte and
the segment codes of the four characters of TEXT (upper-cased), built as the
panel builds it. Requests go out one at a time from one socket bound to the
--bind address; each waits at most --wait seconds for a datagram from the
kit's address. The record, a JSON list in the order sent:

    {"kit": "127.0.61.1:2345", "local": "127.0.61.100:40123", "level": 6,
     "text": "HELO", "request": "0674793858", "reply": "407f...05" or null}

Standard library only; loopback addresses only.
"""

import argparse
import ipaddress
import json
import select
import socket
import sys
import time

# Segment codes of the display characters (bit 0 = segment a ... bit 6 = g);
# every other character is blank.
SEGMENTS = dict(zip("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ", [
    0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F,
    0x77, 0x7C, 0x39, 0x5E, 0x79, 0x71, 0x3D, 0x74, 0x30, 0x1E,
    0x00, 0x38, 0x37, 0x54, 0x5C, 0x73, 0x00, 0x50, 0x6D, 0x78,
    0x3E, 0x1C, 0x00, 0x00, 0x6E, 0x5B]))
SEGMENTS.update({"-": 0x40, "_": 0x08})


def build_request(level, text):
    if len(text) < 4:
        raise ValueError(f"display text {text!r} has fewer than four characters")
    return bytes([level % 256] + [SEGMENTS.get(c.upper(), 0x00) for c in text[:4]])


def loopback(address):
    if not ipaddress.ip_address(address).is_loopback:
        raise ValueError(f"{address} is not a loopback address")
    return address


def parse_exchange(text):
    address, port, level, display = text.split(":", 3)
    return loopback(address), int(port), int(level), display


def exchange(sock, kit, request, wait):
    sock.sendto(request, kit)
    deadline = time.monotonic() + wait
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        readable, _, _ = select.select([sock], [], [], left)
        if not readable:
            return None
        data, source = sock.recvfrom(2048)
        if source[0] == kit[0]:
            return data


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bind", default="127.0.0.1", type=loopback)
    parser.add_argument("--out", required=True)
    parser.add_argument("--wait", type=float, default=2.0, help="seconds per reply")
    parser.add_argument("exchanges", nargs="+", metavar="EXCHANGE")
    args = parser.parse_args()

    records = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind((args.bind, 0))
        local = "%s:%d" % sock.getsockname()
        for address, port, level, text in map(parse_exchange, args.exchanges):
            request = build_request(level, text)
            reply = exchange(sock, (address, port), request, args.wait)
            records.append({
                "kit": f"{address}:{port}", "local": local, "level": level, "text": text,
                "request": request.hex(), "reply": None if reply is None else reply.hex(),
            })
    with open(args.out, "w", encoding="utf-8") as out:
        json.dump(records, out, indent=1)
    unanswered = sum(r["reply"] is None for r in records)
    print(f"send_requests: {len(records)} requests, {unanswered} unanswered")
    return 0


if __name__ == "__main__":
    sys.exit(main())

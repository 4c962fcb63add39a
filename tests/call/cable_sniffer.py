"""A passive listener on one network interface: what a stranger on the joiner's cable sees.

Usage: cable_sniffer.py INTERFACE PORT DIRECTORY [SECONDS]

Records every TCP stream sent to PORT through INTERFACE, client to server only, put back in
order by sequence number per connection (retransmitted and overlapping segments are taken
once). It prints "ready" once it listens. The line "dump" on stdin writes each stream seen so
far to DIRECTORY/stream-NNN.bin, in the order the connections began, with the time its first
packet was seen (CLOCK_MONOTONIC seconds, shared by every process of the machine) in
stream-NNN.time, and prints "stream NNN BYTES" for each, then "streams COUNT". It never sends a packet. It ends at the end of
stdin, or after SECONDS (120 unless given). Needs root for the raw socket; runs with Debian's
/usr/bin/python3.
"""

import os
import select
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
ETH_P_IP = 0x0800
TCP_SYN = 0x02


class Stream:
    def __init__(self, order):
        self.order = order
        self.seen = time.monotonic()
        self.base = None  # sequence number of the first payload byte
        self.segments = {}  # offset from base -> bytes

    def add(self, seq, flags, payload):
        if flags & TCP_SYN:
            self.base = (seq + 1) & 0xFFFFFFFF
            return
        if not payload:
            return
        if self.base is None:
            # Begun before we listened: its start is lost, and this is the best guess at one.
            self.base = seq
        offset = (seq - self.base) & 0xFFFFFFFF
        if offset >= 0x80000000:
            return  # before the base: a segment from before we listened
        held = self.segments.get(offset)
        if held is None or len(held) < len(payload):
            self.segments[offset] = payload

    def assemble(self):
        data = bytearray()
        for offset in sorted(self.segments):
            payload = self.segments[offset]
            if offset > len(data):
                break  # a hole: what follows cannot be placed
            end = offset + len(payload)
            if end > len(data):
                data += payload[len(data) - offset :]
        return bytes(data)


def parse(frame, port, streams):
    if len(frame) < 14:
        return
    (ethertype,) = struct.unpack("!H", frame[12:14])
    ip = frame[14:]
    if ethertype != ETH_P_IP or len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != socket.IPPROTO_TCP:
        return
    ihl = (ip[0] & 0x0F) * 4
    (total,) = struct.unpack("!H", ip[2:4])
    # Segmentation offload hands the socket oversized packets whose length field may be 0.
    if total == 0 or total > len(ip):
        total = len(ip)
    tcp = ip[ihl:total]
    if len(tcp) < 20:
        return
    sport, dport, seq = struct.unpack("!HHI", tcp[0:8])
    if dport != port:
        return
    data_offset = (tcp[12] >> 4) * 4
    flags = tcp[13]
    key = (ip[12:16], sport, ip[16:20], dport)
    stream = streams.get(key)
    if stream is None:
        stream = Stream(len(streams))
        streams[key] = stream
    stream.add(seq, flags, bytes(tcp[data_offset:]))


def dump(streams, directory):
    ordered = sorted(streams.values(), key=lambda s: s.order)
    written = 0
    for stream in ordered:
        data = stream.assemble()
        if not data:
            continue
        path = os.path.join(directory, "stream-%03d.bin" % written)
        with open(path, "wb") as out:
            out.write(data)
        with open(path[: -len(".bin")] + ".time", "w") as out:
            out.write("%.6f\n" % stream.seen)
        print("stream %03d %d" % (written, len(data)), flush=True)
        written += 1
    print("streams %d" % written, flush=True)


def main():
    interface, port, directory = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    lifetime = float(sys.argv[4]) if len(sys.argv) > 4 else 120.0
    raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    raw.bind((interface, 0))
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    print("ready", flush=True)
    streams = {}
    deadline = time.monotonic() + lifetime
    stdin = sys.stdin.buffer
    pending = b""
    while time.monotonic() < deadline:
        readable, _, _ = select.select([raw, stdin], [], [], 0.2)
        if raw in readable:
            parse(raw.recv(262144), port, streams)
        if stdin in readable:
            chunk = os.read(stdin.fileno(), 4096)
            if not chunk:
                return 0
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                if line.strip() == b"dump":
                    dump(streams, directory)
    return 0


if __name__ == "__main__":
    sys.exit(main())

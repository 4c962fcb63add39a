#!/usr/bin/python3
"""The name server of the NAT lab's internet (nat_lab.h): answers A queries for the lab's own
names over UDP, an empty answer for any other type of a known name, and "no such name" for
every other name, so nothing is ever looked up anywhere else.

    dns_responder.py ADDRESS NAME=IPV4 [NAME=IPV4 ...]

Listens on ADDRESS port 53, prints "ready" once bound and "query NAME TYPE" for each question,
and ends when its standard input closes (the test that started it went away).
"""

import select
import socket
import struct
import sys

TYPE_A = 1
CLASS_IN = 1
NO_ERROR = 0
NAME_ERROR = 3
FORMAT_ERROR = 1
TYPE_NAMES = {1: "A", 28: "AAAA", 5: "CNAME", 15: "MX", 16: "TXT", 33: "SRV", 65: "HTTPS"}


def parse_question(packet):
    """(id, flags, name, type, class, end of question) of a one-question query, or None."""
    if len(packet) < 12:
        return None
    ident, flags, questions = struct.unpack("!HHH", packet[:6])
    if flags & 0x8000 or questions != 1:
        return None
    labels = []
    at = 12
    # Every label and the type and class must lie inside the packet; no compression in a
    # question a stub resolver sends.
    for _ in range(128):
        if at >= len(packet):
            return None
        length = packet[at]
        at += 1
        if length == 0:
            break
        if length > 63 or at + length > len(packet):
            return None
        labels.append(packet[at:at + length].decode("ascii", "replace").lower())
        at += length
    else:
        return None
    if at + 4 > len(packet):
        return None
    qtype, qclass = struct.unpack("!HH", packet[at:at + 4])
    return ident, flags, ".".join(labels), qtype, qclass, at + 4


def answer(packet, names):
    question = parse_question(packet)
    if question is None:
        if len(packet) >= 2:
            return packet[:2] + struct.pack("!HHHHH", 0x8180 | FORMAT_ERROR, 0, 0, 0, 0), None
        return None, None
    ident, flags, name, qtype, qclass, end = question
    address = names.get(name)
    records = b""
    count = 0
    if address is not None and qtype == TYPE_A and qclass == CLASS_IN:
        # A pointer to the question's name, then type, class, a short time to live and the address.
        records = struct.pack("!HHHIH", 0xC00C, TYPE_A, CLASS_IN, 30, 4) + socket.inet_aton(address)
        count = 1
    rcode = NO_ERROR if address is not None else NAME_ERROR
    # A response, authoritative, recursion desired copied and available.
    reply_flags = 0x8000 | 0x0400 | (flags & 0x0100) | 0x0080 | rcode
    header = struct.pack("!HHHHHH", ident, reply_flags, 1, count, 0, 0)
    return header + packet[12:end] + records, (name, TYPE_NAMES.get(qtype, str(qtype)))


def main():
    if len(sys.argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    names = {}
    for entry in sys.argv[2:]:
        name, _, address = entry.partition("=")
        socket.inet_aton(address)
        names[name.lower().rstrip(".")] = address
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((sys.argv[1], 53))
    print("ready", flush=True)
    while True:
        readable, _, _ = select.select([server, sys.stdin], [], [])
        if sys.stdin in readable and not sys.stdin.buffer.read1(4096):
            return 0
        if server in readable:
            packet, peer = server.recvfrom(4096)
            reply, asked = answer(packet, names)
            if reply is not None:
                server.sendto(reply, peer)
            if asked is not None:
                print("query %s %s" % asked, flush=True)


if __name__ == "__main__":
    sys.exit(main())

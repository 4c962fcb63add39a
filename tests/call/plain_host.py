"""A host that speaks only the basic signaling protocol, on an independent WebRTC stack (aiortc).

Usage: plain_host.py PORT

Serves WebSocket connections on PORT (any path): the first "hello" gets an offer with the
"audio" channel and nothing else in it (no "can_resume"), and the first "answer" is applied.
Once it has one, every further "hello" is closed with 1013 "host is busy", as a host in a call
does. It counts what the joiners sent and prints a line for each: "hello" or "hello resume"
(a "hello" with a "resume" member), "answer", and "channel open" and "connection STATE" for
its call. The line "stats" on stdin prints "stats hellos=N resume_hellos=N answers=N
frames=N burst=N gap_ms=N" (frames: binary messages taken from the channel; burst: the most
of them that arrived within any 100 ms; gap_ms: the longest wait between two of them). Ends at the end of stdin or after
120 s. Runs with Debian's /usr/bin/python3.
"""

import asyncio
import collections
import base64
import hashlib
import json
import os
import struct
import sys
import time

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stranger_peer import OP_CLOSE, OP_PING, OP_PONG, OP_TEXT, encode_frame, read_frame  # noqa

LIFETIME = 120.0
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


class PlainHost:
    def __init__(self):
        self.hellos = self.resume_hellos = self.answers = self.frames = 0
        self.burst = 0
        self.gap_ms = 0
        self.recent = collections.deque()  # arrival times within the last 100 ms
        self.last_arrival = None
        # An explicit empty list: without one aiortc reaches out to a public STUN server.
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.offer = None
        self.in_call = False

        channel = self.pc.createDataChannel("audio", ordered=True)

        @channel.on("open")
        def on_open():
            say("channel open")

        @channel.on("message")
        def on_message(message):
            if isinstance(message, bytes):
                self.frames += 1
                now = time.monotonic()
                if self.last_arrival is not None:
                    self.gap_ms = max(self.gap_ms, int((now - self.last_arrival) * 1000))
                self.last_arrival = now
                self.recent.append(now)
                while self.recent and now - self.recent[0] > 0.1:
                    self.recent.popleft()
                self.burst = max(self.burst, len(self.recent))

        @self.pc.on("connectionstatechange")
        def on_state():
            say("connection %s" % self.pc.connectionState)

    async def prepare(self):
        await self.pc.setLocalDescription(await self.pc.createOffer())
        self.offer = json.dumps(
            {"sdp": self.pc.localDescription.sdp, "type": "offer"}, separators=(",", ":")
        )

    async def serve(self, reader, writer):
        try:
            request = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 5)
            key = b""
            for line in request.split(b"\r\n"):
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"sec-websocket-key":
                    key = value.strip()
            accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
            writer.write(
                b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n"
            )
            while True:
                _, opcode, payload = await asyncio.wait_for(read_frame(reader), LIFETIME)
                if opcode == OP_CLOSE:
                    writer.write(encode_frame(OP_CLOSE, payload[:2], False))
                    return
                if opcode == OP_PING:
                    writer.write(encode_frame(OP_PONG, payload, False))
                    continue
                if opcode != OP_TEXT:
                    continue
                try:
                    message = json.loads(payload.decode("utf-8"))
                except ValueError:
                    continue
                if not isinstance(message, dict):
                    continue
                if message.get("type") == "hello":
                    self.hellos += 1
                    resume = "resume" in message
                    self.resume_hellos += 1 if resume else 0
                    say("hello resume" if resume else "hello")
                    if self.in_call:
                        writer.write(
                            encode_frame(OP_CLOSE, struct.pack("!H", 1013) + b"host is busy", False)
                        )
                        return
                    writer.write(encode_frame(OP_TEXT, self.offer.encode(), False))
                elif message.get("type") == "answer":
                    self.answers += 1
                    say("answer")
                    if not self.in_call:
                        self.in_call = True
                        await self.pc.setRemoteDescription(
                            RTCSessionDescription(sdp=str(message.get("sdp", "")), type="answer")
                        )
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError):
            pass
        finally:
            writer.close()


async def main(port):
    loop = asyncio.get_running_loop()
    host = PlainHost()
    await host.prepare()
    server = await asyncio.start_server(host.serve, "0.0.0.0", port, reuse_address=True)
    say("ready")
    stop_at = time.monotonic() + LIFETIME
    while time.monotonic() < stop_at:
        try:
            line = await asyncio.wait_for(
                loop.run_in_executor(None, sys.stdin.readline), stop_at - time.monotonic()
            )
        except asyncio.TimeoutError:
            break
        if not line:
            break
        if line.strip() == "stats":
            say(
                "stats hellos=%d resume_hellos=%d answers=%d frames=%d burst=%d gap_ms=%d"
                % (host.hellos, host.resume_hellos, host.answers, host.frames, host.burst,
                   host.gap_ms)
            )
    server.close()
    await host.pc.close()
    return 0


if __name__ == "__main__":
    code = asyncio.run(main(int(sys.argv[1])))
    os._exit(code)

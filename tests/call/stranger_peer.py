"""A stranger who sniffed the joiner's cable and tries to take the call over with what it saw.

Usage: stranger_peer.py DIRECTORY HOST PORT

DIRECTORY holds the joiner's signaling streams as cable_sniffer.py wrote them (stream-*.bin,
each the bytes one connection sent: the HTTP upgrade, then masked WebSocket frames). The line
"replay PHASE" on stdin sends, each on a fresh TCP connection to HOST:PORT and all at once (the
upgrade request first, then the frames once it is accepted, as the joiner sent them):
  - every stream up to and including its "hello", verbatim, then answers whatever offer comes
    back with this side's own WebRTC stack ("own"), and again with the real joiner's
    a=fingerprint lines and the captured answer's other members (its "proof") copied into that
    answer ("copied");
  - a "hello" carrying each token it could read off the cable (the "resume" member of every
    captured hello, the ICE password of every captured answer), sent after a captured upgrade
    request, answered both ways and, 1.5 s after the offer, with the joiner's last answer as
    captured ("replayed");
  - every stream whole, verbatim, old answer and all, and any offer answered as "own".
Lines printed: "ready" once started, "learned ..." on the first replay, "offer PHASE LABEL
can_resume=yes|no", "closed PHASE LABEL CODE REASON", "open PHASE LABEL" when a data channel
opens (then a 700 Hz tone goes out on it for 3 s, stamped with the joiner's clock as guessed
from when its first connection was seen, and "tone PHASE LABEL FRAMES"), and
"done PHASE attempts=N offers=N answers=N opened=N" once every attempt of the phase has ended.
Each attempt waits at most 4 s for an offer and 5 s after its answer for a channel. It ends at
the end of stdin or after 180 s. No ICE servers: it only ever reaches HOST's own addresses.
Runs with Debian's /usr/bin/python3.
"""

import asyncio
import glob
import json
import math
import os
import struct
import sys
import time

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

OFFER_WAIT = 4.0
OPEN_WAIT = 5.0
REPLAY_DELAY = 1.5
CONNECT_WAIT = 1.0
TONE_SECONDS = 3.0
TONE_HZ = 700.0
LIFETIME = 180.0
MAX_FRAME = 1 << 20

OP_CONTINUATION, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


# ---- WebSocket frames (RFC 6455), both directions -------------------------------------------


def encode_frame(opcode, payload, masked):
    head = bytearray([0x80 | opcode])
    length = len(payload)
    bit = 0x80 if masked else 0
    if length < 126:
        head.append(bit | length)
    elif length < 65536:
        head.append(bit | 126)
        head += struct.pack("!H", length)
    else:
        head.append(bit | 127)
        head += struct.pack("!Q", length)
    if not masked:
        return bytes(head) + payload
    key = os.urandom(4)
    return bytes(head) + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def unmask(payload, key):
    if key is None:
        return payload
    return bytes(b ^ key[i % 4] for i, b in enumerate(payload))


async def read_frame(reader):
    """(fin, opcode, payload) of the next frame, unmasked."""
    head = await reader.readexactly(2)
    length = head[1] & 0x7F
    if length == 126:
        (length,) = struct.unpack("!H", await reader.readexactly(2))
    elif length == 127:
        (length,) = struct.unpack("!Q", await reader.readexactly(8))
    if length > MAX_FRAME:
        raise ValueError("frame too long")
    key = await reader.readexactly(4) if head[1] & 0x80 else None
    payload = unmask(await reader.readexactly(length), key)
    return bool(head[0] & 0x80), head[0] & 0x0F, payload


def split_frames(data, start):
    """The frames in `data` from `start`: (start, end offset, fin, opcode, unmasked payload)."""
    frames = []
    at = start
    while at + 2 <= len(data):
        length = data[at + 1] & 0x7F
        cursor = at + 2
        if length == 126:
            if cursor + 2 > len(data):
                break
            (length,) = struct.unpack("!H", data[cursor : cursor + 2])
            cursor += 2
        elif length == 127:
            if cursor + 8 > len(data):
                break
            (length,) = struct.unpack("!Q", data[cursor : cursor + 8])
            cursor += 8
        key = None
        if data[at + 1] & 0x80:
            key = data[cursor : cursor + 4]
            cursor += 4
        if cursor + length > len(data):
            break
        payload = unmask(data[cursor : cursor + length], key)
        frames.append((at, cursor + length, bool(data[at] & 0x80), data[at] & 0x0F, payload))
        at = cursor + length
    return frames


def messages(data, start):
    """The whole text messages in `data`: (their frames' bytes as sent, offset just past them,
    JSON object)."""
    found = []
    fragments = []
    first = start
    for begin, end, fin, opcode, payload in split_frames(data, start):
        if opcode in (OP_TEXT, OP_CONTINUATION) and (opcode == OP_TEXT or fragments):
            if not fragments:
                first = begin
            fragments.append(payload)
            if fin:
                try:
                    value = json.loads(b"".join(fragments).decode("utf-8"))
                except ValueError:
                    value = None
                fragments = []
                if isinstance(value, dict):
                    found.append((data[first:end], end, value))
    return found


# ---- What the cable told -------------------------------------------------------------------


class Captured:
    def __init__(self, directory):
        self.streams = []  # (name, bytes, upgrade end, hello end or None)
        self.tokens = []
        self.fingerprints = []  # the real joiner's a=fingerprint lines
        self.answer_extras = {}  # members of its last answer other than "type" and "sdp"
        self.answer_frames = b""  # that answer as it went over the cable
        self.answers = 0
        self.hellos = 0
        self.first_seen = None  # CLOCK_MONOTONIC seconds: the joiner's call began about then
        for path in sorted(glob.glob(os.path.join(directory, "stream-*.bin"))):
            with open(path, "rb") as source:
                data = source.read()
            try:
                with open(path[: -len(".bin")] + ".time") as stamp:
                    seen = float(stamp.read())
                    self.first_seen = min(seen, self.first_seen or seen)
            except (OSError, ValueError):
                pass
            upgrade_end = data.find(b"\r\n\r\n")
            if not data.startswith(b"GET ") or upgrade_end < 0:
                continue
            upgrade_end += 4
            hello_end = None
            for sent, end, message in messages(data, upgrade_end):
                kind = message.get("type")
                if kind == "hello":
                    self.hellos += 1
                    if hello_end is None:
                        hello_end = end
                    self.learn_token(message.get("resume"))
                elif kind == "answer" and isinstance(message.get("sdp"), str):
                    self.answers += 1
                    sdp = message["sdp"]
                    for line in sdp.splitlines():
                        if line.startswith("a=ice-pwd:"):
                            self.learn_token(line[len("a=ice-pwd:") :].strip())
                    lines = [l for l in sdp.splitlines() if l.startswith("a=fingerprint:")]
                    if lines:
                        self.fingerprints = lines
                    self.answer_extras = {
                        k: v for k, v in message.items() if k not in ("type", "sdp")
                    }
                    self.answer_frames = sent
            self.streams.append((os.path.basename(path), data, upgrade_end, hello_end))

    def learn_token(self, token):
        if isinstance(token, str) and token and token not in self.tokens:
            self.tokens.append(token)

    def summary(self):
        return "learned streams=%d hellos=%d answers=%d tokens=%d fingerprint=%s copied=%s" % (
            len(self.streams),
            self.hellos,
            self.answers,
            len(self.tokens),
            "yes" if self.fingerprints else "no",
            ",".join(sorted(self.answer_extras)) or "none",
        )

    def attempts(self):
        """(label, upgrade request, frames sent once it is accepted, how to answer)."""
        found = []
        for index, (_, data, upgrade_end, hello_end) in enumerate(self.streams):
            if hello_end is not None:
                upgrade, hello = data[:upgrade_end], data[upgrade_end:hello_end]
                found.append(("s%d-hello-own" % index, upgrade, hello, "own"))
                found.append(("s%d-hello-copied" % index, upgrade, hello, "copied"))
        if self.streams:
            _, data, upgrade_end, _ = self.streams[-1]
            for index, token in enumerate(self.tokens):
                hello = json.dumps({"resume": token, "type": "hello"}, separators=(",", ":"))
                frame = encode_frame(OP_TEXT, hello.encode(), True)
                found.append(("token%d-own" % index, data[:upgrade_end], frame, "own"))
                found.append(("token%d-copied" % index, data[:upgrade_end], frame, "copied"))
                found.append(("token%d-replayed" % index, data[:upgrade_end], frame, "replayed"))
        for index, (_, data, upgrade_end, _) in enumerate(self.streams):
            found.append(("s%d-whole" % index, data[:upgrade_end], data[upgrade_end:], "own"))
        return found


# ---- One try --------------------------------------------------------------------------------


class Tally:
    def __init__(self):
        self.attempts = self.offers = self.answers = self.opened = 0


def tone_frames(seconds):
    """Opus packets of a 700 Hz stereo tone, 20 ms each (without their header)."""
    from aiortc.codecs._opus import ffi, lib

    error = ffi.new("int *")
    encoder = lib.opus_encoder_create(48000, 2, lib.OPUS_APPLICATION_VOIP, error)
    out = ffi.new("unsigned char []", 1500)
    packets = []
    try:
        for index in range(int(seconds * 50)):
            pcm = bytearray()
            for n in range(960):
                value = int(12000 * math.sin(2 * math.pi * TONE_HZ * (index * 960 + n) / 48000))
                pcm += struct.pack("<hh", value, value)
            length = lib.opus_encode(
                encoder, ffi.cast("int16_t*", ffi.from_buffer(pcm)), 960, out, 1494
            )
            if length > 0:
                packets.append(bytes(ffi.buffer(out)[0:length]))
    finally:
        lib.opus_encoder_destroy(encoder)
    return packets


class Attempt:
    def __init__(self, phase, label, upgrade, frames, mode, captured, tally, tone):
        self.phase, self.label, self.mode = phase, label, mode
        self.upgrade, self.frames = upgrade, frames
        self.captured, self.tally, self.tone = captured, tally, tone
        self.pcs = []
        self.opened = asyncio.Event()
        self.answered_at = None

    def name(self):
        return "%s %s" % (self.phase, self.label)

    async def run(self):
        self.tally.attempts += 1
        writer = None
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection(HOST, PORT), CONNECT_WAIT
            )
            await self.converse(reader, writer)
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError) as e:
            say("closed %s - %s" % (self.name(), type(e).__name__))
        finally:
            if writer is not None:
                writer.close()
        if self.answered_at is not None:
            left = self.answered_at + OPEN_WAIT - time.monotonic()
            if left > 0 and not self.opened.is_set():
                try:
                    await asyncio.wait_for(self.opened.wait(), left)
                except asyncio.TimeoutError:
                    pass
            if self.opened.is_set():
                await asyncio.sleep(TONE_SECONDS + 0.2)
        for pc in self.pcs:
            await pc.close()

    async def converse(self, reader, writer):
        deadline = time.monotonic() + OFFER_WAIT
        # As the joiner did: the frames go once the upgrade is accepted (the server drops
        # whatever arrives with the request).
        writer.write(self.upgrade)
        await writer.drain()
        status = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), OFFER_WAIT)
        if not status.startswith(b"HTTP/1.1 101"):
            say("closed %s http %s" % (self.name(), status.split(b"\r\n")[0].decode("latin-1")))
            return
        writer.write(self.frames)
        await writer.drain()
        fragments = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                say("closed %s - waited" % self.name())
                return
            fin, opcode, payload = await asyncio.wait_for(read_frame(reader), left)
            if opcode == OP_CLOSE:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 0
                reason = payload[2:].decode("utf-8", "replace") or "-"
                say("closed %s %d %s" % (self.name(), code, reason.replace(" ", "_")))
                return
            if opcode == OP_PING:
                writer.write(encode_frame(OP_PONG, payload, True))
                continue
            if opcode not in (OP_TEXT, OP_CONTINUATION):
                continue
            fragments.append(payload)
            if not fin:
                continue
            try:
                message = json.loads(b"".join(fragments).decode("utf-8"))
            except ValueError:
                message = None
            fragments = []
            if isinstance(message, dict) and message.get("type") == "offer":
                self.tally.offers += 1
                say(
                    "offer %s can_resume=%s"
                    % (self.name(), "yes" if message.get("can_resume") is True else "no")
                )
                if self.mode == "replayed":
                    # Once the answers of its own stack have had their turn: the standby takes
                    # one answer only, and one that cannot open would leave them none.
                    await asyncio.sleep(REPLAY_DELAY)
                    sent = self.captured.answer_frames
                else:
                    answer = await self.answer(str(message.get("sdp", "")))
                    sent = encode_frame(OP_TEXT, answer.encode(), True) if answer else b""
                if sent:
                    writer.write(sent)
                    await writer.drain()
                    self.tally.answers += 1
                    self.answered_at = time.monotonic()
                    # The link needs the socket no more; keep reading only to see a close.
                    deadline = self.answered_at + OPEN_WAIT

    async def answer(self, offer):
        # An explicit empty list: without one aiortc reaches out to a public STUN server.
        pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.pcs.append(pc)

        @pc.on("datachannel")
        def on_channel(channel):
            if self.opened.is_set():
                return
            self.opened.set()
            self.tally.opened += 1
            say("open %s label=%s" % (self.name(), channel.label))
            asyncio.ensure_future(self.play(channel))

        try:
            await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
            await pc.setLocalDescription(await pc.createAnswer())
        except Exception as e:  # a rejected offer is just a failed try
            say("closed %s offer-rejected %s" % (self.name(), type(e).__name__))
            return None
        sdp = pc.localDescription.sdp
        message = {"type": "answer"}
        if self.mode == "copied":
            real = self.captured.fingerprints
            if real:
                kept = [l for l in sdp.split("\r\n") if not l.startswith("a=fingerprint:")]
                # Each media section's fingerprint goes where this stack wrote its own.
                out = []
                for line in kept:
                    out.append(line)
                    if line.startswith("a=ice-pwd:"):
                        out.extend(real)
                sdp = "\r\n".join(out)
            message.update(self.captured.answer_extras)
        message["sdp"] = sdp
        return json.dumps(message, separators=(",", ":"))

    async def play(self, channel):
        sent = 0
        start = time.monotonic()
        # The host drops audio older than the sender clock it first heard, and audio numbered
        # behind what it played, but takes early audio in turn: pass for the joiner, well ahead
        # of its clock as guessed from its first connection (it numbers a frame every 20 ms
        # from when its call began, a moment before).
        first_ms = int((start - (self.captured.first_seen or start)) * 1000) + 1000
        for index, packet in enumerate(self.tone):
            if channel.readyState != "open":
                break
            stamp = (first_ms + index * 20) & 0xFFFFFFFF
            sequence = (first_ms // 20 + index) & 0xFFFF
            channel.send(struct.pack("<HI", sequence, stamp) + packet)
            sent += 1
            delay = start + (index + 1) * 0.02 - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
        say("tone %s %d" % (self.name(), sent))


async def replay(phase, captured, tone):
    tally = Tally()
    attempts = [
        Attempt(phase, label, upgrade, frames, mode, captured, tally, tone)
        for label, upgrade, frames, mode in captured.attempts()
    ]
    await asyncio.gather(*(a.run() for a in attempts), return_exceptions=True)
    say(
        "done %s attempts=%d offers=%d answers=%d opened=%d"
        % (phase, tally.attempts, tally.offers, tally.answers, tally.opened)
    )


async def main():
    loop = asyncio.get_running_loop()
    stop_at = time.monotonic() + LIFETIME
    tone = tone_frames(TONE_SECONDS)
    captured = None
    running = []
    say("ready")
    while time.monotonic() < stop_at:
        try:
            line = await asyncio.wait_for(
                loop.run_in_executor(None, sys.stdin.readline), stop_at - time.monotonic()
            )
        except asyncio.TimeoutError:
            break
        if not line:
            break
        words = line.split()
        if len(words) == 2 and words[0] == "replay":
            if captured is None:
                captured = Captured(DIRECTORY)
                say(captured.summary())
            running.append(asyncio.ensure_future(replay(words[1], captured, tone)))
    for task in running:
        task.cancel()
    return 0


if __name__ == "__main__":
    DIRECTORY, HOST, PORT = sys.argv[1], sys.argv[2], int(sys.argv[3])
    code = asyncio.run(main())
    # A reader thread may still block on stdin: leave without waiting for it.
    os._exit(code)

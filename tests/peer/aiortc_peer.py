"""An independent WebRTC peer (aiortc) for the interoperability tests.

Usage: aiortc_peer.py offer|answer COUNT

SDP goes over stdin and stdout as its lines followed by a line holding only ".". In "offer"
mode this side creates the "audio" channel and the offer; in "answer" mode it answers. Once the
channel is open it sends one text message (which the other side must ignore), then COUNT binary
messages of the tests' pattern, then echoes every binary message it receives. It ends when the
channel closes or stdin reaches its end. The line "close" on stdin, after the description,
closes the channel and then the connection back to back, as a program does on SIGTERM, and
ends. "abort" sends only an SCTP ABORT, and "dtls" only a DTLS close_notify; each then goes
quiet for 2 s and ends without another word, so the other side can have learned of the end
only from that one message. Runs with Debian's /usr/bin/python3.
"""

import asyncio
import sys

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription


def pattern_message(index):
    # The same stream as the C++ tests: 1 to 1500 bytes, every byte naming the index.
    length = 1 if index == 0 else 1 + (index * 37) % 1500
    return bytes([index & 0xFF]) * length


def read_sdp():
    lines = []
    while True:
        line = sys.stdin.readline()
        if not line:
            return None
        line = line.rstrip("\r\n")
        if line == ".":
            return "\r\n".join(lines) + "\r\n"
        lines.append(line)


def write_sdp(sdp):
    for line in sdp.splitlines():
        if line:
            sys.stdout.write(line + "\n")
    sys.stdout.write(".\n")
    sys.stdout.flush()


async def main(mode, count):
    loop = asyncio.get_running_loop()
    # An explicit empty list: without one aiortc reaches out to a public STUN server.
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    finished = asyncio.Event()
    channels = []

    def serve(channel):
        channels.append(channel)

        @channel.on("message")
        def on_message(message):
            if isinstance(message, bytes):
                channel.send(message)

        @channel.on("close")
        def on_close():
            finished.set()

        channel.send("a text message the audio channel must ignore")
        for index in range(count):
            channel.send(pattern_message(index))

    @pc.on("connectionstatechange")
    def on_state():
        if pc.connectionState in ("failed", "closed"):
            finished.set()

    if mode == "offer":
        channel = pc.createDataChannel("audio", ordered=True)
        channel.on("open", lambda: serve(channel))
        await pc.setLocalDescription(await pc.createOffer())
        write_sdp(pc.localDescription.sdp)
        answer = await loop.run_in_executor(None, read_sdp)
        if answer is None:
            return 2
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    else:
        pc.on("datachannel", serve)
        offer = await loop.run_in_executor(None, read_sdp)
        if offer is None:
            return 2
        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        write_sdp(pc.localDescription.sdp)

    told_to_close = loop.run_in_executor(None, sys.stdin.readline)
    done, _ = await asyncio.wait(
        [asyncio.ensure_future(finished.wait()), told_to_close],
        timeout=60,
        return_when=asyncio.FIRST_COMPLETED,
    )
    command = told_to_close.result().strip() if told_to_close in done else ""
    if command == "close":
        for channel in channels:
            channel.close()
    elif command in ("abort", "dtls"):
        if command == "abort":
            await pc.sctp._abort()
        else:
            await pc.sctp.transport.stop()
        await asyncio.sleep(2)
        return 0
    await pc.close()
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1], int(sys.argv[2]))))

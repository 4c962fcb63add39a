"""One whole call between two real duetline programs, driven only through their windows, and
there by keyboard alone (Tab to a control, Return or Space on it, typing into the field).

Shared by the end-to-end test (e2e_test.py) and the demonstration (scripts/demo.sh). Expects
an X display (DISPLAY) and a PulseAudio server with the virtual devices of
scripts/test-services.sh (PULSE_SERVER): duet-mic-feed / duet-mic for the joiner's microphone,
duet-speaker / duet-speaker-tap for the host's loudspeaker. Moves itself into a network
namespace of its own first, so no call traffic leaves the machine.
"""

import array
import ctypes
import json
import math
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import wave

SKIP = 77
RATE = 48000
PRIVATE_ADDRESS = "10.77.0.1"
NAMESPACE_MARK = "DUETLINE_E2E_PRIVATE_NETWORK"


class Skip(Exception):
    """The machine lacks something the call needs; not a failure of the program."""


# --- network namespace --------------------------------------------------------------------


def _interfaces():
    return sorted(name for _, name in socket.if_nameindex())


def enter_private_network(argv):
    """Re-runs this script under `unshare -n` unless already there, then gives the new
    namespace the veth pair libnice needs (it ignores loopback). Returns only inside it."""
    if os.environ.get(NAMESPACE_MARK) != "1":
        probe = subprocess.run(["unshare", "-n", "true"], capture_output=True)
        if probe.returncode != 0:
            raise Skip("cannot create a network namespace (needs root): "
                       + probe.stderr.decode(errors="replace").strip())
        os.environ[NAMESPACE_MARK] = "1"
        sys.stdout.flush()
        os.execvp("unshare", ["unshare", "-n", "--", sys.executable] + argv)
    # Refuse to add interfaces anywhere but a namespace that is brand new.
    if _interfaces() != ["lo"]:
        raise Skip("not in a fresh network namespace: " + ", ".join(_interfaces()))
    for command in (["ip", "link", "set", "lo", "up"],
                    ["ip", "link", "add", "duet0", "type", "veth", "peer", "name", "duet0p"],
                    ["ip", "addr", "add", PRIVATE_ADDRESS + "/24", "dev", "duet0"],
                    ["ip", "link", "set", "duet0", "up"],
                    ["ip", "link", "set", "duet0p", "up"]):
        subprocess.run(command, check=True, capture_output=True)


def unused_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((PRIVATE_ADDRESS, 0))
        return s.getsockname()[1]


# --- the X desktop ------------------------------------------------------------------------


def run(command, check=True, env=None):
    result = subprocess.run(command, capture_output=True, text=True, env=env)
    if check and result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(command), result.stderr.strip()))
    return result.stdout


class _XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessage), ("pad", ctypes.c_long * 24)]


def ask_window_to_close(window):
    """What a window manager sends when the user closes a window: WM_DELETE_WINDOW."""
    xlib = ctypes.CDLL("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                ctypes.POINTER(_XEvent)]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = xlib.XOpenDisplay(None)
    if not display:
        return False
    event = _XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = int(window)
    event.xclient.message_type = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.xclient.data[1] = 0  # CurrentTime
    sent = xlib.XSendEvent(display, int(window), 0, 0, ctypes.byref(event)) != 0
    xlib.XFlush(display)
    xlib.XCloseDisplay(display)
    return sent


class Screenshot:
    """One window's pixels, read back from the PNG that `import` saved."""

    def __init__(self, png):
        self.png = png
        ppm = subprocess.run(["convert", png, "-depth", "8", "ppm:-"], capture_output=True,
                             check=True).stdout
        # Binary PPM: "P6", width, height, maximum value, one whitespace byte, then pixels.
        fields = []
        at = 0
        while len(fields) < 4:
            while ppm[at:at + 1].isspace():
                at += 1
            end = at
            while not ppm[end:end + 1].isspace():
                end += 1
            fields.append(ppm[at:end])
            at = end
        self.width, self.height = int(fields[1]), int(fields[2])
        self.rgb = ppm[at + 1:]
        self._text = None

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return self.rgb[i], self.rgb[i + 1], self.rgb[i + 2]

    def text(self):
        """The panel's text by OCR. Ink is what is light in all three channels (white and
        grey text), so the blue buttons and the amber meter fill drop out; enlarged, as
        black on white."""
        if self._text is None:
            big = self.png + ".ocr.png"
            # The panel fills the window: all of it is read.
            run(["convert", self.png, "-crop", "%dx%d+0+0" % (self.width, self.height), "+repage", "-separate",
                 "-evaluate-sequence", "min", "-resize", "300%", "-threshold", "40%",
                 "-negate", big])
            # One thread: the two programs and the sound server need the rest of the CPU.
            self._text = run(["tesseract", big, "-", "--psm", "6"], check=False,
                             env=dict(os.environ, OMP_THREAD_LIMIT="1"))
            os.remove(big)
        return self._text

    def state_by_glyphs(self, layout):
        """The state text whose glyph columns best match the ink on the state line."""
        left, top, bottom = layout["state_line"]
        ink = [False] * 560
        for y in range(top, min(bottom, self.height)):
            for x in range(left, min(self.width, 560)):
                r, g, b = self.pixel(x, y)
                if r > 80 and g > 80 and b > 80:  # grey disabled text on the dark panel
                    ink[x] = True

        def near(mask, x):
            return mask[x] or (x > 0 and mask[x - 1]) or (x + 1 < len(mask) and mask[x + 1])

        scores = []
        for text, columns in layout["state_columns"].items():
            mask = [c == "1" for c in columns]
            bad = sum(1 for x in range(560)
                      if (mask[x] and not near(ink, x)) or (ink[x] and not near(mask, x)))
            scores.append((bad, text))
        scores.sort()
        return scores[0][1] if scores[0][0] < 8 else None

    def ticked(self, at, left):
        """Whether the check box of the item centred at `at` shows its blue tick: the box is
        square, one frame high, at the content's `left` edge."""
        x, y = at
        marks = 0
        for yy in range(y - 14, y + 15):
            for xx in range(left, left + 34):
                r, g, b = self.pixel(xx, yy)
                if b > 200 and r < 120 and 110 < g < 190:
                    marks += 1
        return marks > 20

    def meter_fraction(self, box):
        """How much of a level bar is filled, 0 to 1, from the bar colour along its middle."""
        x0, y0, x1, y1 = box
        y = (y0 + y1) // 2
        filled = 0
        for x in range(x0, x1):
            r, g, b = self.pixel(x, y)
            if r > 180 and g > 120 and b < 80:  # the meter's amber fill
                filled += 1
        return filled / max(1, x1 - x0)


class Program:
    """One duetline process: its own copy of the executable beside its own config.json."""

    def __init__(self, name, executable, port, shots):
        self.name = name
        self.shots = shots
        self.root = tempfile.mkdtemp(prefix="duetline-e2e-%s-" % name)
        bin_dir = os.path.join(self.root, "bin")
        work_dir = os.path.join(self.root, "work")
        os.makedirs(bin_dir)
        os.makedirs(work_dir)
        self.program = os.path.join(bin_dir, "duetline")
        shutil.copy2(executable, self.program)
        # [""] turns STUN off (an empty list would mean the default public server).
        with open(os.path.join(bin_dir, "config.json"), "w") as config:
            json.dump({"signaling_port": port, "stun": [""]}, config)
        self.log = open(os.path.join(self.root, "output.log"), "w")
        env = dict(os.environ, SDL_VIDEODRIVER="x11")
        self.process = subprocess.Popen([self.program], cwd=work_dir, env=env,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        self.window = None
        self.exit_code = None

    def find_window(self, limit=15.0):
        end = time.monotonic() + limit
        while time.monotonic() < end and self.process.poll() is None:
            # --all: without it xdotool matches windows meeting any one of the conditions.
            out = run(["xdotool", "search", "--all", "--onlyvisible", "--pid",
                       str(self.process.pid),
                       "--name", "^Duetline$"], check=False).split()
            if out:
                # Both windows open at the same place and stay there: with no window manager,
                # SDL does not learn of a window moved behind its back, and the user interface
                # would then read the pointer at an offset. The driver raises the window it
                # works with instead.
                self.window = out[0]
                return True
            time.sleep(0.1)
        return False

    def front(self):
        # No window manager: raising is what keeps the clicks and the screenshot on this
        # window, and the input focus is what makes the program follow the pointer and the
        # keyboard (SDL applies a focus change some 200 ms late).
        run(["xdotool", "windowraise", self.window])
        run(["xdotool", "windowfocus", self.window], check=False)
        time.sleep(0.4)

    def click(self, at):
        """A click on the widget centred at `at`. The pointer stays there: the program reads
        its position in the frame that handles the press, which may come late on a busy
        machine."""
        self.front()
        run(["xdotool", "mousemove", "--window", self.window, str(at[0]), str(at[1])])
        time.sleep(0.3)
        run(["xdotool", "click", "1"])
        time.sleep(0.5)

    def park_pointer(self):
        """The pointer off every widget, so that screenshots show them unhovered."""
        self.front()
        run(["xdotool", "mousemove", "--window", self.window, "540", "405"])
        time.sleep(0.5)

    def type_address(self, at, text):
        self.front()
        run(["xdotool", "mousemove", "--window", self.window, str(at[0]), str(at[1]),
             "click", "1"])
        time.sleep(0.4)
        # The user interface samples the keyboard once a frame, so a key pressed and released
        # within one frame is lost: every key event gets a pause of its own.
        for event in (["keydown", "ctrl"], ["keydown", "a"], ["keyup", "a"], ["keyup", "ctrl"]):
            run(["xdotool"] + event)
            time.sleep(0.15)
        run(["xdotool", "type", "--delay", "100", text])
        time.sleep(0.3)

    def keys(self, *names):
        """Presses and releases each key in turn (X key names: Tab, Return, space, ...), with
        a pause after every event: the user interface samples the keyboard once a frame."""
        self.front()
        for name in names:
            for event in ("keydown", "keyup"):
                run(["xdotool", event, name])
                time.sleep(0.15)
        time.sleep(0.3)

    def type_into_focus(self, text):
        """Replaces what the focused text field holds with `text`, by keyboard."""
        self.front()
        for event in (["keydown", "ctrl"], ["keydown", "a"], ["keyup", "a"], ["keyup", "ctrl"]):
            run(["xdotool"] + event)
            time.sleep(0.15)
        run(["xdotool", "type", "--delay", "100", text])
        time.sleep(0.3)

    def screenshot(self, label):
        self.front()
        png = os.path.join(self.shots, "%s-%s.png" % (self.name, label))
        # import grabs the server while it waits for the window; under load it can wait on a GL
        # client that is itself waiting on the grabbed server, so each try is cut short.
        for _ in range(3):
            result = subprocess.run(["timeout", "-k", "1", "5", "import", "-window",
                                     self.window, png], capture_output=True)
            if result.returncode == 0:
                return Screenshot(png)
        raise RuntimeError("import of window %s failed three times" % self.window)

    def wait_for(self, predicate, label, limit=20.0):
        """Screenshots every 0.4 s until `predicate(shot)` holds or `limit` passes; the last
        screenshot either way."""
        end = time.monotonic() + limit
        while True:
            shot = self.screenshot(label)
            if predicate(shot) or time.monotonic() > end:
                return shot
            time.sleep(0.4)

    def close(self, limit=20.0):
        if self.window:
            ask_window_to_close(self.window)
        try:
            self.exit_code = self.process.wait(limit)
        except subprocess.TimeoutExpired:
            self.exit_code = None
        return self.exit_code

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)


# --- sound --------------------------------------------------------------------------------


def write_wav(path, samples):
    """Stereo 16-bit WAV at 48 kHz of mono float samples in [-1, 1]."""
    frames = array.array("h")
    for s in samples:
        v = int(max(-1.0, min(1.0, s)) * 32767)
        frames.append(v)
        frames.append(v)
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(frames.tobytes())


def tone(seconds, frequency=440.0, amplitude=0.5):
    return [amplitude * math.sin(2 * math.pi * frequency * n / RATE)
            for n in range(int(seconds * RATE))]


def chirp(seconds=0.005, f0=1000.0, f1=8000.0, amplitude=0.6):
    n = int(seconds * RATE)
    k = (f1 - f0) / seconds
    out = []
    for i in range(n):
        t = i / RATE
        window = 0.5 - 0.5 * math.cos(2 * math.pi * i / (n - 1))  # Hann: no clicks
        out.append(amplitude * window * math.sin(2 * math.pi * (f0 * t + 0.5 * k * t * t)))
    return out


class Recorder:
    """parec of one source as mono float32; every chunk's arrival is stamped on the
    monotonic clock, so two recordings can be put on one timeline."""

    def __init__(self, device):
        self.samples = bytearray()
        # Earliest time consistent with every arrival: sample 0 was captured no later than
        # arrival time minus the samples that came with and before it.
        self.start = None
        self.process = subprocess.Popen(
            ["parec", "--device=" + device, "--raw", "--format=float32le", "--channels=1",
             "--rate=%d" % RATE, "--latency-msec=5"], stdout=subprocess.PIPE, bufsize=0)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        fd = self.process.stdout.fileno()
        while True:
            chunk = os.read(fd, 4096)
            now = time.monotonic()
            if not chunk:
                return
            self.samples += chunk
            start = now - (len(self.samples) // 4) / RATE
            if self.start is None or start < self.start:
                self.start = start

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait()
        self.thread.join(5)
        usable = len(self.samples) - len(self.samples) % 4
        return array.array("f", bytes(self.samples[:usable]))


def rms(samples):
    if not samples:
        return 0.0
    return math.sqrt(sum(s * s for s in samples) / len(samples))


def record(device, seconds):
    recorder = Recorder(device)
    time.sleep(seconds)
    # The first 100 ms may still hold what the source had buffered before.
    return recorder.stop()[RATE // 10:]


def record_rms(device, seconds):
    return rms(record(device, seconds))


def silent_share(samples, shortest=32):
    """The share of samples inside runs of exact silence at least `shortest` long: the gaps
    a steady tone shows when playback runs dry (a sine crosses zero for a sample or two)."""
    silent = run_length = 0
    for s in samples:
        if abs(s) < 1e-4:
            run_length += 1
        else:
            if run_length >= shortest:
                silent += run_length
            run_length = 0
    if run_length >= shortest:
        silent += run_length
    return silent / max(1, len(samples))


class Player:
    """paplay of a WAV file into one sink, until it ends or is stopped."""

    def __init__(self, device, wav):
        self.process = subprocess.Popen(["paplay", "--device=" + device, wav])

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait()


def measure_latency(scratch, keep=None, chirps=8, spacing=0.5):
    """Mouth-to-ear time: chirps played into the microphone feed, found by a matched filter
    in the microphone (duet-mic) and in what the host plays (duet-speaker-tap). Returns
    (latencies in ms, one per chirp found in both)."""
    import numpy as np

    pulse = chirp()
    train = [0.0] * int(0.2 * RATE)
    for _ in range(chirps):
        train += pulse + [0.0] * (int(spacing * RATE) - len(pulse))
    train += [0.0] * int(0.8 * RATE)
    wav = os.path.join(scratch, "chirps.wav")
    write_wav(wav, train)

    mic = Recorder("duet-mic")
    speaker = Recorder("duet-speaker-tap")
    time.sleep(0.3)
    player = Player("duet-mic-feed", wav)
    player.process.wait(30)
    time.sleep(0.5)
    mic_samples, speaker_samples = mic.stop(), speaker.stop()
    if keep:
        write_wav(os.path.join(keep, "latency-mic.wav"), mic_samples)
        write_wav(os.path.join(keep, "latency-speaker.wav"), speaker_samples)

    template = np.array(pulse[::-1], dtype=np.float64)

    def onsets(samples, start):
        x = np.asarray(samples, dtype=np.float64)
        if x.size < template.size:
            return []
        n = 1 << int(math.ceil(math.log2(x.size + template.size)))
        score = np.abs(np.fft.irfft(np.fft.rfft(x, n) * np.fft.rfft(template, n), n))
        score = score[:x.size + template.size - 1]
        threshold = 0.3 * score.max()
        if score.max() <= 1e-6:
            return []
        found = []
        i = 0
        gap = int(spacing * RATE / 2)
        while i < score.size:
            if score[i] > threshold:
                j = i + int(np.argmax(score[i:i + gap]))
                found.append(start + (j - template.size + 1) / RATE)
                i = j + gap
            else:
                i += 1
        return found

    heard = onsets(speaker_samples, speaker.start)
    latencies = []
    for t in onsets(mic_samples, mic.start):
        later = [h - t for h in heard if 0.0 < h - t < spacing * 0.9]
        if later:
            latencies.append(min(later) * 1000.0)
    return latencies


# --- the call -----------------------------------------------------------------------------


def layout_of(tool):
    return json.loads(run([tool]))


# What OCR sometimes reads in place of a digit.
OCR_DIGITS = str.maketrans("OoIl", "0011")


def elapsed_seconds(text):
    m = re.search(r"Elapsed:\s*([\dOoIl]+)\s*:\s*([\dOoIl]+)", text)
    if m:
        minutes, seconds = (int(g.translate(OCR_DIGITS)) for g in m.groups())
        return minutes * 60 + seconds
    return None


def percent(text):
    m = re.search(r"(\d+)\s*%", text)
    return int(m.group(1)) if m else None


def local_peer(peer):
    """The address of this namespace that "address:port" (IPv6 in brackets) names, written
    out cleanly, or None:
    the joiner runs here too, on 10.77.0.1 or on a link-local address of the veth pair.
    Read by OCR, so a letter or two may be off ("O" for "0"): the best-matching address of
    the namespace must be nearly the same text."""
    import difflib

    text = (peer or "").translate(OCR_DIGITS)
    m = re.fullmatch(r"\[?([0-9a-fA-F.:]+?)[\])]*:(\d+)", re.sub(r"[^0-9a-fA-F.:\[\]]", "",
                                                             text))
    if not m or m.group(1) == "0.0.0.0":
        return None
    ours = re.findall(r"inet6? ([0-9a-fA-F.:]+)/", run(["ip", "-o", "addr", "show"]))
    scored = sorted((difflib.SequenceMatcher(None, m.group(1), a).ratio(), a) for a in ours)
    if not scored or scored[-1][0] < 0.9:
        return None
    address = scored[-1][1]
    return ("[%s]:%s" if ":" in address else "%s:%s") % (address, m.group(2))


def peer_line(text):
    # The rest of the line: OCR now and then reads a space into a long IPv6 address.
    m = re.search(r"Peer:[ \t]*([^\n]+)", text)
    return re.sub(r"\s+", "", m.group(1)) if m else None


class Call:
    """Runs the call step by step, keeping every check and figure in `checks` and
    `figures`, and narrating when `say` is given."""

    def __init__(self, program, layout_tool, shots, say=None):
        self.executable = program
        self.layout = layout_of(layout_tool)
        self.shots = shots
        self.say = say or (lambda text: None)
        self.checks = []
        self.figures = {}
        self.docs = {}  # docs name -> screenshot path
        self.states = {"host": [], "joiner": []}  # what each window showed, in order
        self.start = time.monotonic()

    def check(self, what, ok, detail=""):
        self.checks.append((what, bool(ok), detail))
        mark = "ok  " if ok else "FAIL"
        print("[%5.1f s] %s %s%s" % (time.monotonic() - self.start, mark, what,
                                      (": " + detail) if detail else ""), flush=True)
        return ok

    def keep(self, shot, name):
        self.docs[name] = shot.png

    def state(self, shot):
        return shot.state_by_glyphs(self.layout)

    def saw(self, who, shot):
        shown = self.state(shot) or ("idle panel" if "Host call" in shot.text() else "?")
        if not self.states[who] or self.states[who][-1] != shown:
            self.states[who].append(shown)

    def run(self, measure_latency_too=False):
        os.makedirs(self.shots, exist_ok=True)
        scratch = tempfile.mkdtemp(prefix="duetline-e2e-sound-")
        port = unused_port()
        host = Program("host", self.executable, port, self.shots)
        joiner = Program("joiner", self.executable, unused_port(), self.shots)
        tone_player = None
        L = self.layout
        try:
            if not (self.check("host window appears", host.find_window()) and
                    self.check("joiner window appears", joiner.find_window())):
                return False

            # The whole call is driven by keyboard: Tab to a control, Return or Space on it.
            # Host call: the first control of the idle panel.
            host.keys("Tab", "Return")
            shot = host.wait_for(lambda s: self.state(s) == "Signaling...", "signaling", 20)
            self.check("host shows Signaling...", self.state(shot) == "Signaling...",
                       "state " + str(self.state(shot)))
            host.park_pointer()
            shot = host.screenshot("signaling")
            self.keep(shot, "02-host-signaling.png")
            self.saw("host", shot)
            self.say("host pressed \"Host call\": %s, listening on port %d" %
                     (self.state(shot), port))

            # Joiner types the host's address and joins.
            address = "%s:%d" % (PRIVATE_ADDRESS, port)
            joiner.keys("Tab", "Tab")  # past "Host call" into the address field
            joiner.type_into_focus(address)
            joiner.park_pointer()
            shot = joiner.screenshot("address")
            text = shot.text()
            self.check("joiner's address field holds " + address,
                       address in text.replace(" ", "").translate(OCR_DIGITS),
                       text.strip().replace("\n", " | "))
            self.keep(shot, "01-idle.png")
            self.saw("joiner", shot)
            clicked = time.monotonic()
            joiner.keys("Return")  # Enter in the address field joins
            self.say("joiner typed %s and pressed \"Join\"" % address)

            shot_h = host.wait_for(lambda s: self.state(s) == "Connected", "connected", 30)
            shot_j = joiner.wait_for(lambda s: self.state(s) == "Connected", "connected", 30)
            connect_s = time.monotonic() - clicked
            self.saw("host", shot_h)
            self.saw("joiner", shot_j)
            ok = self.check("host shows Connected", self.state(shot_h) == "Connected",
                            "state " + str(self.state(shot_h)))
            ok &= self.check("joiner shows Connected", self.state(shot_j) == "Connected",
                             "state " + str(self.state(shot_j)))
            self.figures["join click to both windows showing Connected (s, polled)"] = round(connect_s, 1)
            # Screenshots and OCR take most of this; the program's own set-up time is what
            # call_setup_bench measures (tens of milliseconds).
            self.say("both screenshots read \"Connected\" %.1f s after the click (OCR polling, "
                     "not the set-up time)" % connect_s)
            if not ok:
                return False

            # The elapsed time runs on both.
            time.sleep(1.2)
            first_h, first_j = (elapsed_seconds(host.screenshot("elapsed").text()),
                                elapsed_seconds(joiner.screenshot("elapsed").text()))
            time.sleep(2.2)
            later_h, later_j = (elapsed_seconds(host.screenshot("elapsed").text()),
                                elapsed_seconds(joiner.screenshot("elapsed").text()))
            for who, a, b in (("host", first_h, later_h), ("joiner", first_j, later_j)):
                self.check("%s's elapsed time runs" % who,
                           a is not None and b is not None and b > a,
                           "read %s then %s s" % (a, b))

            # A tone into the joiner's microphone reaches the host's loudspeaker.
            tone_wav = os.path.join(scratch, "tone.wav")
            write_wav(tone_wav, tone(40.0))
            quiet_rms = record_rms("duet-speaker-tap", 1.0)
            self.figures["host speaker RMS before the tone"] = round(quiet_rms, 4)
            tone_player = Player("duet-mic-feed", tone_wav)
            time.sleep(1.5)
            heard = record("duet-speaker-tap", 2.0)
            tone_rms = rms(heard)
            write_wav(os.path.join(self.shots, "host-speaker-with-tone.wav"), heard)
            self.figures["share of the tone played at the host as gaps of silence"] = (
                "%.0f%%" % (100 * silent_share(heard)))
            self.figures["tone RMS fed to the mic"] = round(0.5 / math.sqrt(2), 4)
            self.figures["host speaker RMS with the tone"] = round(tone_rms, 4)
            self.check("the tone reaches the host's speaker", tone_rms > 0.1,
                       "RMS %.4f (fed %.4f)" % (tone_rms, 0.5 / math.sqrt(2)))
            host.park_pointer()
            shot_h = host.screenshot("tone")
            fill = shot_h.meter_fraction(L["host_level_bar"])
            shown = percent(shot_h.text())
            self.figures["host Received level bar"] = "%.0f%% filled, reads %s%%" % (
                fill * 100, shown)
            # Any visible fill: the meter shows the level of the block just played, which a
            # concealed or faded block under a sanitizer's slowdown brings well below the tone's.
            self.check("host's Received level moves", fill > 0.03,
                       "bar %.0f%% filled, text %s%%" % (fill * 100, shown))
            peer = peer_line(shot_h.text())
            self.figures["host's Peer line"] = local_peer(peer) or peer
            self.check("host's Peer line names the joiner's address",
                       local_peer(peer) is not None, "read as " + str(peer))
            self.keep(shot_h, "03-connected-host.png")
            joiner.park_pointer()
            shot_j = joiner.screenshot("tone")
            mic_fill = shot_j.meter_fraction(L["joiner_level_bar"])
            self.figures["joiner Mic level bar"] = "%.0f%% filled" % (mic_fill * 100)
            self.check("joiner's Mic level moves", mic_fill > 0.1,
                       "bar %.0f%% filled" % (mic_fill * 100))
            self.keep(shot_j, "04-connected-joiner.png")
            box_left = L["joiner_level_bar"][0]
            self.check("joiner's Mute box starts unticked",
                       not shot_j.ticked(L["mute"], box_left))
            self.say("a 440 Hz tone (RMS %.3f) into the joiner's microphone reaches the "
                     "host's speaker at RMS %.3f; \"Received level\" shows %s%%" %
                     (0.5 / math.sqrt(2), tone_rms, shown))

            if measure_latency_too:
                tone_player.stop()
                tone_player = None
                time.sleep(0.5)
                latencies = measure_latency(scratch, self.shots)
                if latencies:
                    latencies.sort()
                    median = latencies[len(latencies) // 2]
                    self.figures["mouth-to-ear latency (ms)"] = (
                        "median %.1f, min %.1f, max %.1f over %d chirps" %
                        (median, latencies[0], latencies[-1], len(latencies)))
                    self.say("mouth-to-ear latency (microphone to host's speaker, %d chirps): "
                             "median %.1f ms, range %.1f-%.1f ms" %
                             (len(latencies), median, latencies[0], latencies[-1]))
                else:
                    self.say("mouth-to-ear latency: no chirp found at both ends")
                self.check("chirps found at both ends", len(latencies) > 0,
                           "%d chirps" % len(latencies))
                tone_player = Player("duet-mic-feed", tone_wav)
                time.sleep(1.0)

            # Mute on the joiner (its first control in a call) silences the host's speaker.
            joiner.keys("Tab", "space")
            time.sleep(1.0)
            muted_rms = record_rms("duet-speaker-tap", 1.5)
            self.figures["host speaker RMS while muted"] = round(muted_rms, 5)
            self.check("Mute silences the host's speaker", muted_rms < 0.005,
                       "RMS %.5f" % muted_rms)
            joiner.park_pointer()
            shot_j = joiner.screenshot("muted")
            self.keep(shot_j, "05-muted.png")
            self.check("joiner's Mute box is ticked", shot_j.ticked(L["mute"], box_left))
            mic_fill = shot_j.meter_fraction(L["joiner_level_bar"])
            self.check("joiner's Mic level is empty while muted", mic_fill < 0.02,
                       "bar %.0f%% filled" % (mic_fill * 100))
            shot_h = host.screenshot("muted")
            fill = shot_h.meter_fraction(L["host_level_bar"])
            self.check("host's Received level drops while muted", fill < 0.02,
                       "bar %.0f%% filled" % (fill * 100))
            self.keep(shot_h, "05-muted-host.png")
            self.say("joiner ticked \"Mute\": host's speaker RMS %.5f" % muted_rms)
            # Space again unticks it, and the tone comes back.
            joiner.keys("space")
            time.sleep(1.0)
            unmuted_rms = record_rms("duet-speaker-tap", 1.5)
            shot_j = joiner.screenshot("unmuted")
            self.check("joiner's Mute box is unticked again",
                       not shot_j.ticked(L["mute"], box_left))
            self.check("the host hears the tone again after unmuting", unmuted_rms > 0.01,
                       "RMS %.5f" % unmuted_rms)
            self.say("joiner unticked \"Mute\": host's speaker RMS %.5f" % unmuted_rms)
            tone_player.stop()
            tone_player = None

            # End call on the joiner: it goes back to idle, the host sees the call lost.
            joiner.keys("Tab", "Return")  # from Mute to End call
            joiner.wait_for(lambda s: "Host call" in s.text(), "ended", 20)
            joiner.park_pointer()
            shot_j = joiner.screenshot("ended")
            self.check("joiner is back on the idle panel", "Host call" in shot_j.text()
                       and "Join a call" in shot_j.text() and self.state(shot_j) is None,
                       shot_j.text().strip().replace("\n", " | "))
            self.keep(shot_j, "07-joiner-back-to-idle.png")
            self.saw("joiner", shot_j)
            shot_h = host.wait_for(lambda s: self.state(s) == "Call lost", "lost", 20)
            self.check("host shows Call lost", self.state(shot_h) == "Call lost",
                       "state " + str(self.state(shot_h)))
            self.keep(shot_h, "06-call-lost.png")
            self.saw("host", shot_h)
            self.say("joiner pressed \"End call\": joiner is idle again, host shows \"%s\"" %
                     self.state(shot_h))

            # Closing both windows ends both programs cleanly.
            for program in (joiner, host):
                code = program.close()
                self.check("%s exits with code 0 when its window closes" % program.name,
                           code == 0, "exit code %s" % code)
            self.say("both windows closed: exit codes host %s, joiner %s" %
                     (host.exit_code, joiner.exit_code))
            self.figures["whole call (s)"] = round(time.monotonic() - self.start, 1)
            return all(ok for _, ok, _ in self.checks)
        finally:
            if tone_player:
                tone_player.stop()
            host.stop()
            joiner.stop()
            shutil.rmtree(scratch, ignore_errors=True)

    def copy_docs(self, docs):
        os.makedirs(docs, exist_ok=True)
        for name, png in sorted(self.docs.items()):
            shutil.copyfile(png, os.path.join(docs, name))


def check_environment():
    if not os.environ.get("DISPLAY"):
        raise Skip("needs an X display (source scripts/test-services.sh; start_display)")
    if not os.environ.get("PULSE_SERVER"):
        raise Skip("needs the test sound server (source scripts/test-services.sh; start_sound)")
    for tool in ("xdotool", "import", "convert", "tesseract", "parec", "paplay",
                 "unshare", "ip"):
        if shutil.which(tool) is None:
            raise Skip("missing tool: " + tool)
    sources = run(["pactl", "list", "short", "sources"], check=False)
    for device in ("duet-mic", "duet-speaker-tap"):
        if device not in sources:
            raise Skip("the sound server lacks the virtual device " + device)


def stop_on_sigterm():
    """SIGTERM (from `timeout`) unwinds like an error, so every process started is stopped."""
    import signal

    def raise_exit(signum, frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, raise_exit)


def demo_main():
    """The demonstration: one short call, told as it happens, with its figures."""
    import argparse

    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--layout-tool", required=True)
    parser.add_argument("--shots", required=True, help="folder for the screenshots")
    args = parser.parse_args()
    stop_on_sigterm()
    try:
        check_environment()
        enter_private_network([os.path.abspath(__file__)] + sys.argv[1:])
    except Skip as reason:
        print("cannot run the demonstration:", reason)
        return 1
    shots = os.path.abspath(args.shots)
    print("Two Duetline windows on a virtual display, a host and a joiner, in a private "
          "network (%s); the joiner's microphone and the host's loudspeaker are virtual "
          "sound devices.\n" % PRIVATE_ADDRESS, flush=True)
    call = Call(os.path.abspath(args.program), os.path.abspath(args.layout_tool),
                os.path.join(shots, "all"), say=lambda text: print("  ->", text, flush=True))
    passed = call.run(measure_latency_too=True)
    call.copy_docs(shots)
    print("\nWhat happened:")
    for who in ("host", "joiner"):
        print("  %s's window showed: %s" % (who, " -> ".join(call.states[who])))
    for name, value in call.figures.items():
        print("  %s: %s" % (name, value))
    failed = [what for what, ok, _ in call.checks if not ok]
    print("  %d of %d checks passed%s" % (len(call.checks) - len(failed), len(call.checks),
                                          (" (failed: " + "; ".join(failed) + ")")
                                          if failed else ""))
    print("\nScreenshots: %s (%s)" % (shots, ", ".join(sorted(call.docs))))
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(demo_main())

#!/usr/bin/env python3
"""A headless Chromium joining a Duetline host, for the NAT benchmarks.

usage: browser_joiner.py --chromium PATH --join ADDRESS:PORT --ice-servers JSON --scratch DIR
                         [--no-microphone]

Runs in whatever network namespace it was started in (whose loopback must be up): serves
browser_joiner.html on 127.0.0.1, starts Chromium on it and speaks line by line:

  stdout "ready"             the page is loaded and waiting for the start
  stdin  "start"             the page joins ADDRESS:PORT with the ICE servers given (a JSON
                             RTCIceServer list); a later "start" drops the call and joins anew
  stdout "started"           the page has taken the start and begins the join
  stdout "connected <ms>"    the host's "audio" channel opened, <ms> (one decimal) after the
                             page began the join, WebSocket included
  stdout "failed <text>"     the attempt gave up (at the latest 60 s after it began)
  stdout "log <text>"        anything else the page has to say
  stdout "error <text>"      the driver itself cannot go on; it then exits 1
  stdin  "quit" (or EOF)     Chromium and all its helpers are killed and the driver exits 0
                             (also on SIGTERM; after two hours it ends by itself, "error")

A connected call stays up, the page sending a silence frame every 20 ms as the program's own
joiner does when quiet, until the next "start" or the end. The page holds the microphone (a
fake device) before "ready", as a speaking joiner would, so that Chromium offers a host
candidate on every interface; with --no-microphone it offers one only on the interface of the
default route, and none at all in a namespace without a default route. Chromium stops
gathering once a pair works, so on a flat network the answer may carry no relay candidate.

Everything it writes goes into a directory of its own under DIR (Chromium's log stays there,
the profile is removed at the end); nothing outside DIR is touched.
"""

import argparse
import ctypes
import http.server
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

READY_LIMIT_S = 30.0        # Chromium's start, page load included
PICKUP_LIMIT_S = 5.0        # from "start" to the page taking it
GO_POLL_S = 10.0            # how long one /go long poll is held
LIFETIME_LIMIT_S = 7200.0   # the driver ends itself after this long, as the page stops polling
STOP_GRACE_S = 3.0          # SIGTERM to SIGKILL
PR_SET_PDEATHSIG = 1

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser_joiner.html")

_out_lock = threading.Lock()


def say(line):
    line = " ".join(line.split("\n")).replace("\r", " ")
    with _out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def one_line(text, limit=2000):
    text = " | ".join(part for part in text.replace("\r", "").split("\n") if part.strip())
    return text if len(text) <= limit else "..." + text[-limit:]


def tail(path, size=3000):
    try:
        with open(path, "rb") as file:
            file.seek(0, os.SEEK_END)
            length = file.tell()
            file.seek(max(0, length - size))
            return file.read().decode("utf-8", "replace")
    except OSError as error:
        return "(no log: %s)" % error


def without_noise(log):
    """Chromium's log less its complaints about the missing D-Bus, which fill it otherwise."""
    return "\n".join(line for line in log.split("\n") if "dbus" not in line.lower())


def host_of(address):
    """The host part of HOST:PORT, [V6]:PORT or a STUN/TURN url's authority."""
    address = address.strip()
    if address.startswith("["):
        return address[1:address.find("]")] if "]" in address else address[1:]
    if address.count(":") > 1:  # a bare IPv6 address
        return address
    return address.split(":", 1)[0]


def ice_hosts(servers):
    hosts = []
    for server in servers:
        urls = server.get("urls", []) if isinstance(server, dict) else []
        for url in [urls] if isinstance(urls, str) else urls:
            if not isinstance(url, str) or ":" not in url:
                continue
            rest = url.split(":", 1)[1].split("?", 1)[0]
            host = host_of(rest)
            if host:
                hosts.append(host)
    return hosts


# ---- Chromium's processes ----------------------------------------------------------------

def parent_links():
    """{pid: parent pid} for every process, from /proc."""
    links = {}
    try:
        names = os.listdir("/proc")
    except OSError:
        return links
    for name in names:
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as file:
                stat = file.read().decode("utf-8", "replace")
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > 1 and fields[1].isdigit():
            links[int(name)] = int(fields[1])
    return links


def descendants(root):
    children = {}
    for pid, parent in parent_links().items():
        children.setdefault(parent, []).append(pid)
    found, pending = [], [root]
    while pending and len(found) < 1000:
        for child in children.get(pending.pop(), []):
            found.append(child)
            pending.append(child)
    return found


def kill_quietly(pid, sig, group=False):
    try:
        (os.killpg if group else os.kill)(pid, sig)
    except (ProcessLookupError, PermissionError):
        pass


class Chromium:
    """Chromium in a session (and process group) of its own, which dies with the driver."""

    def __init__(self, executable, url, run_dir, extra_hosts, microphone):
        self.run_dir = run_dir
        self.log_path = os.path.join(run_dir, "chromium.log")
        for sub in ("home", "config", "cache", "runtime", "profile"):
            os.makedirs(os.path.join(run_dir, sub), exist_ok=True)
        os.chmod(os.path.join(run_dir, "runtime"), 0o700)

        # Names resolve to nothing, so no background request can find a server; the page's
        # own server, the host and the ICE servers the caller named stay reachable.
        excluded = ["127.0.0.1"]
        for host in extra_hosts:
            for form in (host, "[%s]" % host) if ":" in host else (host,):
                if form not in excluded:
                    excluded.append(form)
        resolver_rules = "MAP * ~NOTFOUND" + "".join(" , EXCLUDE " + h for h in excluded)
        arguments = [
            executable,
            "--headless=new",
            "--disable-gpu",
            "--user-data-dir=" + os.path.join(run_dir, "profile"),
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-default-apps",
            "--disable-extensions",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-quic",
            "--disable-breakpad",
            "--disable-domain-reliability",
            "--disable-client-side-phishing-detection",
            "--no-pings",
            "--metrics-recording-only",
            "--media-router=0",
            # Host candidates as plain addresses: no mDNS names, so nothing multicast.
            "--disable-features=WebRtcHideLocalIpsWithMdns,MediaRouter,"
            "DialMediaRouteProvider,OptimizationHints,Translate,NetworkTimeServiceQuerying,"
            "CertificateTransparencyComponentUpdater,AutofillServerCommunication",
            "--host-resolver-rules=" + resolver_rules,
        ]
        if microphone:
            # A fake capture device, granted without a prompt.
            arguments += ["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream"]
        if os.geteuid() == 0:
            arguments.append("--no-sandbox")
        arguments.append(url + ("?microphone=1" if microphone else ""))

        environment = {k: v for k, v in os.environ.items()
                       if k != "HOME" and not k.startswith("XDG_")}
        environment.update(HOME=os.path.join(run_dir, "home"),
                           XDG_CONFIG_HOME=os.path.join(run_dir, "config"),
                           XDG_CACHE_HOME=os.path.join(run_dir, "cache"),
                           XDG_RUNTIME_DIR=os.path.join(run_dir, "runtime"))

        prctl = ctypes.CDLL(None, use_errno=True).prctl
        driver = os.getpid()

        def die_with_driver():
            prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
            if os.getppid() != driver:  # the driver went before the line above
                os._exit(1)

        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                arguments, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                env=environment, start_new_session=True, preexec_fn=die_with_driver)
        self.pid = self.process.pid
        self._start_watchdog()

    def _start_watchdog(self):
        # Chromium's helpers do not get the death signal the main process has; a small
        # process of its own waits for the end of a pipe only this driver holds and, when the
        # driver is gone however it went, kills the group and every process whose command line
        # names this run's directory.
        code = (
            "import os, signal, sys\n"
            "sys.stdin.buffer.read()\n"
            "pgid, mark = int(sys.argv[1]), sys.argv[2].encode()\n"
            "try:\n"
            "    os.killpg(pgid, signal.SIGKILL)\n"
            "except OSError:\n"
            "    pass\n"
            "for name in os.listdir('/proc'):\n"
            "    if name.isdigit() and int(name) != os.getpid():\n"
            "        try:\n"
            "            with open('/proc/%s/cmdline' % name, 'rb') as f:\n"
            "                if mark in f.read():\n"
            "                    os.kill(int(name), signal.SIGKILL)\n"
            "        except OSError:\n"
            "            pass\n")
        self.watchdog = subprocess.Popen(
            [sys.executable, "-c", code, str(self.pid), self.mark()],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)

    def mark(self):
        # Every helper names a path in the run's directory: the profile, or for the crash
        # handlers (which detach from the group) their database.
        return os.path.join(self.run_dir, "")

    def exited(self):
        return self.process.poll()

    def stop(self):
        helpers = descendants(self.pid) if self.process.poll() is None else []
        kill_quietly(self.pid, signal.SIGTERM, group=True)
        try:
            self.process.wait(timeout=STOP_GRACE_S)
        except subprocess.TimeoutExpired:
            pass
        kill_quietly(self.pid, signal.SIGKILL, group=True)
        try:
            self.process.wait(timeout=STOP_GRACE_S)
        except subprocess.TimeoutExpired:
            pass
        # A helper that left the group still goes, by its own id.
        for pid in helpers:
            kill_quietly(pid, signal.SIGKILL)
        # With Chromium gone, the watchdog's sweep only finds stragglers, then it ends.
        try:
            self.watchdog.stdin.close()
            self.watchdog.wait(timeout=STOP_GRACE_S)
        except (OSError, subprocess.TimeoutExpired):
            kill_quietly(self.watchdog.pid, signal.SIGKILL)


# ---- The page's server ---------------------------------------------------------------------

class State:
    def __init__(self, join, ice_servers):
        self.join = join
        self.ice_servers = ice_servers
        self.changed = threading.Condition()
        self.ready = False
        self.attempt = 0       # the latest attempt asked for
        self.taken = 0         # the latest attempt the page took


def make_handler(state, page):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, format, *args):
            pass

        def reply(self, code, body=b"", kind="text/plain"):
            self.send_response(code)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            if body:
                self.wfile.write(body)

        def do_GET(self):
            parsed = urllib.parse.urlsplit(self.path)
            query = {k: v[-1] for k, v in urllib.parse.parse_qs(parsed.query).items()}
            path = parsed.path
            if path in ("/", "/index.html"):
                self.reply(200, page, "text/html; charset=utf-8")
            elif path == "/ready":
                with state.changed:
                    first = not state.ready
                    state.ready = True
                    state.changed.notify_all()
                if not first:
                    say("log page loaded again")
                self.reply(204)
            elif path == "/go":
                self.go(query)
            elif path in ("/connected", "/failed", "/log"):
                self.outcome(path[1:], query)
                self.reply(204)
            elif path == "/favicon.ico":
                self.reply(404)
            else:
                self.reply(404)

        def go(self, query):
            try:
                after = int(query.get("after", "0"))
            except ValueError:
                after = 0
            deadline = time.monotonic() + GO_POLL_S
            with state.changed:
                while state.attempt <= after and time.monotonic() < deadline:
                    state.changed.wait(max(0.0, deadline - time.monotonic()))
                attempt = state.attempt
                if attempt <= after:
                    order = None
                else:
                    order = {"attempt": attempt, "join": state.join,
                             "iceServers": state.ice_servers}
                    state.taken = attempt
                    state.changed.notify_all()
            if order is None:
                self.reply(204)
                return
            say("started")
            self.reply(200, json.dumps(order).encode(), "application/json")

        def outcome(self, kind, query):
            try:
                attempt = int(query.get("attempt", "0"))
            except ValueError:
                attempt = 0
            with state.changed:
                current = attempt == state.attempt
            if not current:
                return  # a call that a later start replaced
            if kind == "connected":
                try:
                    say("connected %.1f" % float(query.get("ms", "")))
                except ValueError:
                    say("failed the page reported no time")
            elif kind == "failed":
                say("failed " + one_line(query.get("text", "unknown"), 500))
            else:
                say("log " + one_line(query.get("text", ""), 1000))

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


# ---- The driver -------------------------------------------------------------------------

def parse_arguments():
    parser = argparse.ArgumentParser(description="A headless Chromium joining a Duetline host.")
    parser.add_argument("--chromium", required=True, help="the Chromium executable")
    parser.add_argument("--join", required=True, metavar="ADDRESS:PORT",
                        help="the host's signaling address")
    parser.add_argument("--ice-servers", required=True, metavar="JSON",
                        help="an RTCIceServer list, e.g. '[{\"urls\":\"stun:10.0.0.1:3478\"}]'")
    parser.add_argument("--scratch", required=True, metavar="DIR",
                        help="where the profile and Chromium's log go")
    parser.add_argument("--no-microphone", dest="microphone", action="store_false",
                        help="join without microphone permission, so that Chromium offers a "
                             "host candidate only on the default route (if any)")
    arguments = parser.parse_args()
    try:
        servers = json.loads(arguments.ice_servers)
    except ValueError as error:
        parser.error("--ice-servers is not JSON: %s" % error)
    if not isinstance(servers, list):
        parser.error("--ice-servers must be a JSON list")
    if not host_of(arguments.join) or not arguments.join.rsplit(":", 1)[-1].isdigit():
        parser.error("--join must be ADDRESS:PORT")
    arguments.ice_servers = servers
    return arguments


def wait_ready(state, chromium, limit):
    deadline = time.monotonic() + limit
    with state.changed:
        while not state.ready and time.monotonic() < deadline:
            if chromium.exited() is not None:
                return "chromium exited with %s before the page was ready" % chromium.exited()
            state.changed.wait(min(0.2, max(0.0, deadline - time.monotonic())))
        if state.ready:
            return None
    return "the page did not report ready within %g s" % limit


def read_commands(state, chromium, started_at):
    """Until "quit", end of stdin, Chromium's end or the lifetime limit; the exit code."""
    pending = b""
    while time.monotonic() - started_at < LIFETIME_LIMIT_S:
        code = chromium.exited()
        if code is not None:
            log = without_noise(tail(chromium.log_path, 20000))
            say("error chromium exited with %s: %s" % (code, one_line(log)))
            return 1
        readable, _, _ = select.select([sys.stdin.buffer], [], [], 0.5)
        if not readable:
            continue
        chunk = os.read(sys.stdin.fileno(), 4096)
        if not chunk:
            return 0
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            command = line.decode("utf-8", "replace").strip()
            if command == "quit":
                return 0
            if command == "start":
                start(state)
            elif command:
                say("log unknown command: " + command)
    say("error the driver ran for its limit of %g s" % LIFETIME_LIMIT_S)
    return 1


def start(state):
    with state.changed:
        state.attempt += 1
        attempt = state.attempt
        state.changed.notify_all()
        deadline = time.monotonic() + PICKUP_LIMIT_S
        while state.taken < attempt and time.monotonic() < deadline:
            state.changed.wait(max(0.0, deadline - time.monotonic()))
        taken = state.taken >= attempt
    if not taken:
        say("failed the page did not take the start within %g s" % PICKUP_LIMIT_S)


def main():
    arguments = parse_arguments()
    started_at = time.monotonic()
    try:
        with open(PAGE, "rb") as file:
            page = file.read()
    except OSError as error:
        say("error cannot read the page: %s" % error)
        return 1

    scratch = os.path.abspath(arguments.scratch)
    os.makedirs(scratch, exist_ok=True)
    run_dir = tempfile.mkdtemp(prefix="browser-joiner-", dir=scratch)

    state = State(arguments.join, arguments.ice_servers)
    try:
        server = Server(("127.0.0.1", 0), make_handler(state, page))
    except OSError as error:
        say("error cannot listen on 127.0.0.1 (is this namespace's loopback up?): %s" % error)
        return 1
    url = "http://127.0.0.1:%d/" % server.server_address[1]
    # A namespace's loopback starts down, and then binding works but nothing connects.
    try:
        socket.create_connection(server.server_address, timeout=1.0).close()
    except OSError as error:
        server.server_close()
        say("error cannot reach 127.0.0.1 (is this namespace's loopback up?): %s" % error)
        return 1

    chromium = None
    code = 1
    # A SIGTERM to the driver ends it like "quit" does.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(0))
    try:
        extra_hosts = [host_of(arguments.join)] + ice_hosts(arguments.ice_servers)
        # Started before the server's thread, so that no other thread runs while it forks;
        # the page's first request waits in the listening socket's backlog.
        chromium = Chromium(arguments.chromium, url, run_dir, extra_hosts, arguments.microphone)
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2},
                         daemon=True).start()
        problem = wait_ready(state, chromium, READY_LIMIT_S)
        if problem:
            log = tail(chromium.log_path, 20000)
            sys.stderr.write(log[-3000:] + "\n")
            say("error %s; chromium: %s" % (problem, one_line(without_noise(log), 1500)))
            return 1
        say("ready")
        code = read_commands(state, chromium, started_at)
    except OSError as error:
        say("error %s" % error)
        code = 1
    finally:
        if chromium is not None:
            chromium.stop()
        server.server_close()
        # The log stays for whoever wants to read it; the profile and the rest go.
        for sub in ("profile", "home", "config", "cache", "runtime"):
            shutil.rmtree(os.path.join(run_dir, sub), ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main())

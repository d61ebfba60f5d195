#!/usr/bin/env python3
"""Admission abuse against the real collector, one case a row: connection
floods from one address, dribbling bodies at the cap, bodies held past the
memory budget, and a slow but steady export reader. 127.0.0.2 and its
neighbours attack; 127.0.0.9 is the newcomer who must be served.

Runs inside a network namespace of its own (abuse_admission.sh makes it).
    abuse_admission.py COLLECTOR SEED
"""
import json
import os
import select
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

COLLECTOR, SEED = sys.argv[1], sys.argv[2]
WORK = tempfile.mkdtemp(prefix="abuse-admission-")
REPORT = json.dumps({"school": "admission", "local_ip": "", "public_ip": "", "configured_dns": "",
                     "interfaces_info": "", "routes": "", "outbound_if": "", "c4_result": ""}).encode()
NEWCOMER = "127.0.0.9"
TOKEN = os.urandom(16).hex()
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


class Collector:
    def __init__(self, name, flags, tls=True, seed=0):
        self.tls = tls
        data = os.path.join(WORK, name)
        os.makedirs(data)
        if seed:
            subprocess.run([SEED, os.path.join(data, "reports.db"), str(seed)], check=True,
                           stdout=subprocess.DEVNULL)
        with open(os.path.join(WORK, "token"), "w") as f:
            f.write(TOKEN)
        self.out = os.path.join(data, "out")
        env = dict(os.environ)
        # The sanitizer keeps freed memory aside (256 MB by default), which
        # would read as growth.
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4").lstrip(":")
        args = [COLLECTOR, "--listen", "127.0.0.1", "--port", "0", "--data-dir", data,
                "--admin-token-file", os.path.join(WORK, "token")] + (["--plain-http"] if not tls else []) + flags
        self.proc = subprocess.Popen(args, stdout=open(self.out, "w"), stderr=subprocess.DEVNULL, env=env)
        scheme = "https" if tls else "http"
        deadline = time.time() + 30
        self.port = None
        while time.time() < deadline and self.port is None:
            for line in open(self.out):
                prefix = f"netcheck-collector listening on {scheme}://127.0.0.1:"
                if line.startswith(prefix):
                    self.port = int(line[len(prefix):].rstrip().rstrip("/"))
            time.sleep(0.1)
        if self.port is None:
            raise SystemExit("FAIL the collector did not start: " + name)

    def rss_kib(self):
        for line in open(f"/proc/{self.proc.pid}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return 0

    def held_from(self, address):
        """Connections the collector holds open from the address."""
        local = f"0100007F:{self.port:04X}"
        remote = "%08X" % int.from_bytes(socket.inet_aton(address), "little")
        count = 0
        for line in open("/proc/net/tcp").readlines()[1:]:
            fields = line.split()
            if fields[1] == local and fields[2].startswith(remote + ":") and fields[3] == "01":
                count += 1
        return count

    def settled_held_from(self, address):
        """held_from once the collector has accepted (and sorted out) what
        waits in its backlog: the count no longer changes."""
        last, deadline = -1, time.time() + 30
        while time.time() < deadline:
            now = self.held_from(address)
            if now == last:
                return now
            last = now
            time.sleep(1)
        return last

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def tls_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # the collector's own self-signed pair
    return ctx


def connect(c, source, tls, timeout=10, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((source, 0))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", c.port))
    if tls:
        s = tls_context().wrap_socket(s)
    return s


def read_answer(s, timeout=10):
    """(status, headers, body) of one answer on a connection that closes after it."""
    s.settimeout(timeout)
    data = b""
    try:
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
            head, sep, rest = data.partition(b"\r\n\r\n")
            if sep:
                length = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
                if length and len(rest) >= int(length[0].split(b":")[1]):
                    break
    except (OSError, ssl.SSLError):
        pass
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    if not lines[0].startswith("HTTP/1.1 "):
        return None, {}, b""
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, body


def request(c, method, path, body=b"", source=NEWCOMER, extra=""):
    try:
        s = connect(c, source, c.tls)
        head = (f"{method} {path} HTTP/1.1\r\nHost: collector\r\nConnection: close\r\n{extra}"
                f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n")
        s.sendall(head.encode() + body)
        answer = read_answer(s)
        s.close()
        return answer
    except (OSError, ssl.SSLError) as e:
        return None, {}, str(e).encode()


def client_hello():
    """The first flight of a TLS client, as bytes."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = tls_context().wrap_bio(incoming, outgoing)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def open_silent(c, source, count):
    socks = []
    for _ in range(count):
        try:
            socks.append(connect(c, source, False))
        except OSError:
            pass
    return socks


def open_half_hello(c, source, count):
    hello = client_hello()
    socks = open_silent(c, source, count)
    for s in socks:
        try:
            s.sendall(hello[: len(hello) // 2])
        except OSError:
            pass
    return socks


def newcomer_served(c, label):
    status, _, body = request(c, "GET", "/api/ip")
    check(status == 200 and json.loads(body or b"{}").get("ip") == NEWCOMER,
          f"{label}: the newcomer from {NEWCOMER} is served (got {status} {body[:80]!r})")


# ---- the cases ----

def flood_default(c):
    """10,000-style lock-out with default flags: silent sockets and half
    ClientHellos from one address."""
    socks = open_silent(c, "127.0.0.2", 2000) + open_half_hello(c, "127.0.0.2", 50)
    held = c.settled_held_from("127.0.0.2")
    check(held <= 64, f"one address holds at most 64 connections (holds {held} of {len(socks)} opened)")
    newcomer_served(c, "silent flood, default limits")
    for s in socks:
        s.close()


def flood_global_cap(c):
    """No limit per address: the global cap must make room."""
    socks = open_silent(c, "127.0.0.2", 2000) + open_half_hello(c, "127.0.0.2", 50)
    held = c.settled_held_from("127.0.0.2")
    check(held <= 300, f"the cap of 300 holds (attacker holds {held} of {len(socks)} opened)")
    newcomer_served(c, "silent flood at the global cap")
    for s in socks:
        s.close()


def handshake_limit(c):
    """Silent and half-spoken sockets are closed at the handshake limit,
    long before the request limit."""
    socks = open_silent(c, "127.0.0.2", 10) + open_half_hello(c, "127.0.0.2", 10)
    time.sleep(0.3)
    before = c.held_from("127.0.0.2")
    time.sleep(3)
    after = c.held_from("127.0.0.2")
    check(before == 20 and after == 0,
          f"a 1 s handshake limit closes silent and half handshakes ({before} held, then {after} after 3 s)")
    for s in socks:
        s.close()


def pressure(c):
    """Past three quarters of the cap (30 of 40), connections get a quarter
    of the handshake limit: 2 s instead of 8 s."""
    early = open_silent(c, "127.0.0.2", 30)
    time.sleep(0.5)
    late = open_silent(c, "127.0.0.3", 5)
    time.sleep(0.5)
    before = (c.held_from("127.0.0.2"), c.held_from("127.0.0.3"))
    time.sleep(4)
    after = (c.held_from("127.0.0.2"), c.held_from("127.0.0.3"))
    check(before == (30, 5) and after == (30, 0),
          f"under pressure the handshake limit shrinks (held early, late: {before}, then {after} after 4 s)")
    for s in early + late:
        s.close()


def dribbling_bodies(c):
    """50 connections at a cap of 50, each with a valid header and a body
    that trickles in: the newcomer's report is still taken."""
    socks = []
    for _ in range(50):
        s = connect(c, "127.0.0.2", True)
        s.sendall(b"POST /api/client_submit HTTP/1.1\r\nHost: collector\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 100000\r\n\r\n{")
        socks.append(s)
    stop = threading.Event()

    def dribble():
        while not stop.wait(0.5):
            for s in socks:
                try:
                    s.send(b" ")
                except (OSError, ssl.SSLError):
                    pass

    t = threading.Thread(target=dribble)
    t.start()
    time.sleep(1)
    check(c.held_from("127.0.0.2") == 50, "the 50 dribblers fill the cap")
    status, _, body = request(c, "POST", "/api/client_submit", REPORT)
    check(status == 200, f"at a cap full of dribbling bodies the newcomer's report is answered 200 (got {status} {body[:80]!r})")
    stop.set()
    t.join()
    for s in socks:
        s.close()


def body_budget(c):
    """1 MiB bodies held from four addresses against an 8 MiB budget."""
    budget_kib = 8 * 1024
    request(c, "GET", "/api/ip")  # warm up
    time.sleep(0.3)
    base = c.rss_kib()
    size = 1 << 20
    socks = []
    for i in range(60):
        s = connect(c, f"127.0.0.{2 + i % 4}", False)
        s.sendall(f"POST /api/client_submit HTTP/1.1\r\nHost: collector\r\nContent-Type: application/json\r\n"
                  f"Content-Length: {size}\r\n\r\n".encode())
        socks.append(s)
    time.sleep(0.5)
    refused = held = 0
    for s in socks:
        if select.select([s], [], [], 0)[0]:
            status, headers, _ = read_answer(s)
            if status == 503 and headers.get("retry-after"):
                refused += 1
            continue
        try:
            s.sendall(b" " * (size - 1))  # all but the last byte: the body stays held
            held += 1
        except OSError:
            pass
    time.sleep(0.5)
    check(held <= 8 and refused >= 60 - 8,
          f"past the budget new bodies get 503 with Retry-After ({held} held, {refused} refused)")
    status, headers, _ = request(c, "POST", "/api/client_submit", REPORT)
    check(status == 503 and headers.get("retry-after"), f"the newcomer's report while the budget is full: {status}")
    growth = c.rss_kib() - base
    check(growth <= budget_kib + 24 * 1024,
          f"resident size grew {growth} KiB holding {held} bodies; budget {budget_kib} KiB + 24 MiB overhead")
    for s in socks:
        s.close()
    time.sleep(0.5)
    status, _, _ = request(c, "POST", "/api/client_submit", REPORT)
    check(status == 200, f"the budget is given back when the holders go away: {status}")

    # A chunked body is counted as it grows.
    s = connect(c, "127.0.0.6", False)
    s.sendall(b"POST /api/client_submit HTTP/1.1\r\nHost: collector\r\nContent-Type: application/json\r\n"
              b"Transfer-Encoding: chunked\r\n\r\n")
    chunk = b"%x\r\n%s\r\n" % (64 * 1024, b" " * (64 * 1024))
    # After its 503 the collector still reads and drops up to 4 MiB for 2 s,
    # so that the answer is not lost to a reset; past that it reads nothing.
    limit = 24 * size
    sent = 0
    try:
        while sent < limit:
            s.sendall(chunk)
            sent += 64 * 1024
    except OSError:
        pass
    status, headers, _ = read_answer(s)
    s.close()
    check(status == 503 and headers.get("retry-after") and sent < limit,
          f"a chunked body growing past the budget gets 503 with Retry-After (got {status} after {sent} bytes)")
    status, _, _ = request(c, "POST", "/api/client_submit", REPORT)
    check(status == 200, f"and its share is given back: {status}")


def slow_export(c):
    """A reader taking about 200 KB/s, well under the 1 s request limit per
    page, receives the whole export with its last chunk."""
    status, headers, _ = request(c, "POST", "/dashboard/login", extra=f"Authorization: Bearer {TOKEN}\r\n")
    cookie = headers.get("set-cookie", "").split(";")[0]
    check(status in (200, 204, 303) and cookie, f"login for the export ({status})")
    s = connect(c, NEWCOMER, False, rcvbuf=16384)
    s.sendall(f"GET /dashboard/export.csv HTTP/1.1\r\nHost: collector\r\nCookie: {cookie}\r\n"
              f"Connection: close\r\n\r\n".encode())
    s.settimeout(30)
    data = b""
    start = time.time()
    while True:
        try:
            piece = s.recv(4096)
        except OSError:
            break
        if not piece:
            break
        data += piece
        ahead = len(data) / 200_000 - (time.time() - start)
        if ahead > 0:
            time.sleep(ahead)
    s.close()
    elapsed = time.time() - start
    head, _, body = data.partition(b"\r\n\r\n")
    text, complete = b"", False
    while body:
        size_line, _, body = body.partition(b"\r\n")
        size = int(size_line.split(b";")[0] or b"0", 16)
        if size == 0:
            complete = True
            break
        text += body[:size]
        body = body[size + 2:]
    rows = text.count(b"\r\n") - 1
    check(head.startswith(b"HTTP/1.1 200") and complete and rows == 2000,
          f"a slow steady reader gets the whole export: {len(data)} bytes in {elapsed:.1f} s, "
          f"{rows} rows, last chunk {'seen' if complete else 'missing'}")


CASES = [
    # name, flags, TLS, reports seeded, case
    ("flood_default", [], True, 0, flood_default),
    ("flood_global_cap", ["--max-per-address", "0", "--max-connections", "300"], True, 0, flood_global_cap),
    ("handshake_limit", ["--handshake-timeout", "1000"], True, 0, handshake_limit),
    ("pressure", ["--max-per-address", "0", "--max-connections", "40", "--handshake-timeout", "8000"], True, 0, pressure),
    ("dribbling_bodies", ["--max-connections", "50"], True, 0, dribbling_bodies),
    ("body_budget", ["--body-memory", str(8 << 20), "--max-body", str(16 << 20), "--rate", "0"], False, 0, body_budget),
    ("slow_export", ["--request-timeout", "1000"], False, 2000, slow_export),
]

try:
    only = os.environ.get("ABUSE_CASE")
    for name, flags, tls, seed, case in CASES:
        if only and only != name:
            continue
        print(f"-- {name}", flush=True)
        c = Collector(name, flags, tls, seed)
        try:
            case(c)
            check(c.alive(), f"{name}: the collector is still running")
        finally:
            c.stop()
finally:
    subprocess.run(["rm", "-rf", WORK])

print(f"{'FAILED: ' + '; '.join(failures) if failures else 'all admission cases hold'}")
sys.exit(1 if failures else 0)

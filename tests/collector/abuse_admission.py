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


def sanitized(path):
    import mmap
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        return m.find(b"__asan_init") >= 0


SANITIZED = sanitized(COLLECTOR)
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


class Collector:
    def __init__(self, name, flags, tls=True, seed=0, listen="127.0.0.1"):
        self.tls = tls
        self.listen = listen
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
        args = [COLLECTOR, "--listen", listen, "--port", "0", "--data-dir", data,
                "--admin-token-file", os.path.join(WORK, "token")] + (["--plain-http"] if not tls else []) + flags
        self.proc = subprocess.Popen(args, stdout=open(self.out, "w"), stderr=subprocess.DEVNULL, env=env)
        scheme = "https" if tls else "http"
        deadline = time.time() + 30
        self.port = None
        while time.time() < deadline and self.port is None:
            for line in open(self.out):
                shown = f"[{listen}]" if ":" in listen else listen
                prefix = f"netcheck-collector listening on {scheme}://{shown}:"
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
    v6 = ":" in source
    s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((source, 0))
    s.settimeout(timeout)
    s.connect(("::1" if v6 else "127.0.0.1", c.port))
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


# ---- holders that come back: stalled readers and held headers ----

def tcp_state(s):
    """The kernel's TCP state of our end: 1 while established, other once
    the collector has closed it (close-wait, closed)."""
    try:
        return s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
    except OSError:
        return 0


def stalled_reader(c, source):
    """A TLS connection with a 1 KB receive buffer that asks for the 1 MB
    chart file eight times over and never reads a byte."""
    s = connect(c, source, True, timeout=5, rcvbuf=1024)
    s.sendall(b"GET /dashboard/echarts.min.js HTTP/1.1\r\nHost: collector\r\n\r\n" * 8)
    return s


class Holders:
    """`per` connections from each source address, each opened by `open_one`;
    with `reopen`, one the collector closes is opened again at once (a
    thread per address, polling its sockets' state)."""

    def __init__(self, c, sources, per, open_one, reopen):
        self.c, self.per, self.open_one, self.reopen = c, per, open_one, reopen
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.opened = self.refused = 0
        self.snapshot, self.snapshot_at = set(), 0.0
        self.socks = {source: [] for source in sources}
        self.threads = [threading.Thread(target=self.hold, args=(source,)) for source in sources]
        for t in self.threads:
            t.start()

    def open(self, source):
        try:
            s = self.open_one(self.c, source)
            with self.lock:
                self.opened += 1
            return s
        except (OSError, ssl.SSLError):
            with self.lock:
                self.refused += 1
            return None

    def hold(self, source):
        mine = self.socks[source]
        for _ in range(self.per):
            if self.stop.is_set():
                return
            mine.append(self.open(source))
        while self.reopen and not self.stop.wait(0.005):
            held = self.held_now()
            for i, s in enumerate(mine):
                if s is not None and tcp_state(s) == 1 and local_end(s) in held:
                    continue
                if s is not None:
                    s.close()
                mine[i] = self.open(source)
                if mine[i] is None:
                    time.sleep(0.01)  # refused: straight back, but not in a spin

    def held_now(self):
        """The client ends the collector still holds. Asked of the kernel, as
        the collector's FIN to a reader that takes nothing waits behind the
        unsent answer: the strongest attacker, who knows at once."""
        with self.lock:
            if time.time() - self.snapshot_at > 0.02:
                self.snapshot = set(established(self.c))
                self.snapshot_at = time.time()
            return self.snapshot

    def wait_open(self, seconds):
        """Until every address has made its first `per` attempts."""
        deadline = time.time() + seconds
        while time.time() < deadline and any(len(v) < self.per for v in self.socks.values()):
            time.sleep(0.1)

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join()
        for socks in self.socks.values():
            for s in socks:
                if s is not None:
                    s.close()


def established(c):
    """(client address, client port) of every connection the collector holds
    established, from both /proc tables (IPv4-mapped peers as IPv4)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(table).readlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            local_port = int(fields[1].split(":")[1], 16)
            if local_port != c.port or fields[3] != "01":
                continue
            hex_address, hex_port = fields[2].split(":")
            raw = bytes.fromhex(hex_address)
            # Each 32-bit word is in host (little-endian) order.
            raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
            if len(raw) == 16 and raw[:12] == b"\0" * 10 + b"\xff\xff":
                raw = raw[12:]
            yield socket.inet_ntop(socket.AF_INET6 if len(raw) == 16 else socket.AF_INET, raw), int(hex_port, 16)


def held_by(c, wanted):
    """Connections the collector holds from addresses for which wanted(address) holds."""
    return sum(1 for address, _ in established(c) if wanted(address))


def local_end(s):
    """(address, port) of our end, IPv4 or IPv6, in the form established() gives."""
    name = s.getsockname()
    return socket.inet_ntop(s.family, socket.inet_pton(s.family, name[0])), name[1]


def newcomer_tries(c, source, tries, label):
    """The newcomer asks `tries` times, half a second apart; each must be answered."""
    served, got = 0, []
    for _ in range(tries):
        status, _, body = request(c, "GET", "/api/ip", source=source)
        try:
            ip = json.loads(body or b"{}").get("ip") if status == 200 else None
        except ValueError:
            ip = None
        if status == 200 and ip == source:
            served += 1
        else:
            got.append(f"{status} {body[:60]!r}")
        time.sleep(0.5)
    check(served == tries, f"{label}: the newcomer from {source} is served in {served} of {tries} tries"
          + (f" (otherwise: {'; '.join(got[:3])})" if got else ""))


IPV6_ATTACKERS = [f"fd00::{i:x}" for i in range(1, 14)]  # thirteen addresses of one /64
IPV6_NEWCOMER = "fd01::9"
IPV4_ATTACKERS = [f"127.0.0.{i}" for i in range(10, 30)]


def stalled_readers(sources, per, reopen, newcomer):
    """Stalled readers of the chart file from `sources`, `per` each (coming
    back at once when closed, with `reopen`), at a cap of 100: the newcomer
    is served each time it asks."""
    def case(c):
        holders = Holders(c, sources, per, stalled_reader, reopen)
        try:
            holders.wait_open(60)
            time.sleep(3)  # past the stall limit: every holder is now a stalled reader
            held = held_by(c, lambda a: a in sources)
            print(f"     {len(sources)} addresses x {per}: {held} held, "
                  f"{holders.opened} opened, {holders.refused} refused", flush=True)
            opened = holders.opened
            newcomer_tries(c, newcomer, 12, f"{len(sources)} addresses x {per} stalled readers"
                           + (", reconnecting" if reopen else ""))
            print(f"     meanwhile the attackers opened {holders.opened - opened} more", flush=True)
        finally:
            holders.close()
    return case


# ---- memory of held connections ----

def held_header(c, source):
    """A TLS connection with 15 KiB of a header that never ends."""
    s = connect(c, source, True, timeout=20)
    s.sendall(b"GET /api/ip HTTP/1.1\r\nHost: collector\r\nX-Pad: " + b"a" * (15 * 1024))
    return s


def rss_mib(c):
    return c.rss_kib() / 1024


def held_headers(count, budget):
    """`count` TLS connections holding unfinished 15 KiB headers from many
    addresses against a connection budget of `budget` bytes: RSS during the
    flood stays near the budget, falls back after it, and a newcomer is
    answered meanwhile."""
    def case(c):
        sources = [f"127.0.1.{i}" for i in range(1, 1 + (count + 59) // 60)]
        for _ in range(3):
            request(c, "GET", "/api/ip")  # warm up: TLS, the handler, the store
        time.sleep(0.5)
        before = rss_mib(c)
        holders = Holders(c, sources, (count + len(sources) - 1) // len(sources), held_header, False)
        try:
            during = rss_mib(c)
            while any(t.is_alive() for t in holders.threads):
                during = max(during, rss_mib(c))
                time.sleep(0.2)
            time.sleep(1)
            during = max(during, rss_mib(c))
            held = held_by(c, lambda a: a.startswith("127.0.1."))
            newcomer_served(c, f"{count} held headers")
            during = max(during, rss_mib(c))
        finally:
            holders.close()
        after = rss_mib(c)
        deadline = time.time() + 8
        while time.time() < deadline:
            time.sleep(0.5)
            after = min(after, rss_mib(c))
        budget_mib = budget / (1 << 20)
        # The sanitizer's allocator pads every block and never gives freed
        # pages back, so under it only a looser bound holds and the fall is
        # not measurable.
        factor = 2 if SANITIZED else 1
        margin_mib = 32
        print(f"     RSS before {before:.0f} MiB, during {during:.0f} MiB, after {after:.0f} MiB; "
              f"{held} of {holders.opened} opened held, {holders.refused} refused at once"
              + (" (sanitized build)" if SANITIZED else ""), flush=True)
        # Each holds at least its TLS share and the 15 KiB of header it sent.
        most = budget // ((80 + 15) * 1024)
        check(held <= most, f"the budget holds at most {most} such connections (held {held})")
        check(during - before <= factor * budget_mib + margin_mib,
              f"{count} held headers grow RSS by {during - before:.0f} MiB, within "
              f"{factor} x the budget of {budget_mib:.0f} MiB + {margin_mib} MiB")
        if SANITIZED:
            print("     (the fall after the flood is measured on a build without the sanitizer)")
        else:
            check(after - before <= (during - before) / 2,
                  f"RSS falls back after they close: {during:.0f} -> {after:.0f} MiB (from {before:.0f})")
    return case


CASES = [
    # name, flags, TLS, reports seeded, case[, listen]
    ("flood_default", [], True, 0, flood_default),
    ("flood_global_cap", ["--max-per-address", "0", "--max-connections", "300"], True, 0, flood_global_cap),
    ("handshake_limit", ["--handshake-timeout", "1000"], True, 0, handshake_limit),
    ("pressure", ["--max-per-address", "0", "--max-connections", "40", "--handshake-timeout", "8000"], True, 0, pressure),
    ("dribbling_bodies", ["--max-connections", "50"], True, 0, dribbling_bodies),
    ("body_budget", ["--body-memory", str(8 << 20), "--max-body", str(16 << 20), "--rate", "0"], False, 0, body_budget),
    ("slow_export", ["--request-timeout", "1000"], False, 2000, slow_export),
    ("ipv6_prefix_stalled", ["--max-connections", "100"], True, 0,
     stalled_readers(IPV6_ATTACKERS, 8, False, IPV6_NEWCOMER), "::"),
    ("ipv4_stalled_reconnect", ["--max-connections", "100"], True, 0,
     stalled_readers(IPV4_ATTACKERS, 5, True, NEWCOMER)),
    ("held_headers_memory", ["--connection-memory", str(64 << 20), "--request-timeout", "300000"], True, 0,
     held_headers(2000, 64 << 20)),
]

try:
    only = os.environ.get("ABUSE_CASE")
    for name, flags, tls, seed, case, *listen in CASES:
        if only and only != name:
            continue
        print(f"-- {name}", flush=True)
        # ABUSE_FLAGS: extra flags for a run by hand (to see a case fail
        # with the grouping turned off, say).
        c = Collector(name, flags + os.environ.get("ABUSE_FLAGS", "").split(), tls, seed, *listen)
        try:
            case(c)
            check(c.alive(), f"{name}: the collector is still running")
        finally:
            c.stop()
finally:
    subprocess.run(["rm", "-rf", WORK])

print(f"{'FAILED: ' + '; '.join(failures) if failures else 'all admission cases hold'}")
sys.exit(1 if failures else 0)

#!/usr/bin/env python3
"""Framing, refusals, X-Forwarded-For and the per-report answer cap, against
the real collector over raw sockets: each case is bytes sent and the answer
they must get, whether the connection must close, and what the log line and
/metrics must then say. Over TLS, a 431 to a client still sending its header
must arrive every time, not be overtaken by a reset.

    abuse_framing.py COLLECTOR

Runs in a network namespace of its own; all traffic is on its loopback.
"""
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import time

if sys.argv[1:2] != ["--inside"]:
    os.execvp("unshare", ["unshare", "--net", "--", sys.executable, __file__, "--inside"] + sys.argv[1:])
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
COLLECTOR = sys.argv[2]
PROXY = "127.0.0.9"  # trusted by the collector; every other address is a client

failures = []


def check(ok, what):
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)


def start(work, *flags):
    """Starts the collector; returns the process, its base URL's port and its log file."""
    out = open(os.path.join(work, "out"), "w+")
    log = os.path.join(work, "log")
    proc = subprocess.Popen([COLLECTOR, "--listen", "127.0.0.1", "--port", "0", "--rate", "0",
                             "--data-dir", os.path.join(work, "data"), *flags],
                            stdout=out, stderr=open(log, "w"), stdin=subprocess.DEVNULL)
    for _ in range(100):
        out.seek(0)
        m = re.search(r"listening on https?://127\.0\.0\.1:(\d+)/", out.read())
        if m:
            return proc, int(m.group(1)), log
        time.sleep(0.1)
    proc.kill()
    sys.exit("FAIL: the collector did not start")


def exchange(port, data, source="127.0.0.1", tls=None):
    """Sends data as one client would and reads until the server closes (or
    5 s pass). Returns (what came back, whether the server closed)."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))
    sock = tls.wrap_socket(raw, server_hostname="localhost") if tls else raw
    got = b""
    closed = False
    try:
        try:
            sock.sendall(data)
        except OSError:
            pass  # refused part-way; the answer may still be there to read
        while True:
            piece = sock.recv(65536)
            if not piece:
                closed = True
                break
            got += piece
    except socket.timeout:
        pass
    except OSError as e:  # a reset, or TLS cut short
        got += ("<%s>" % type(e).__name__).encode()
        closed = True
    finally:
        sock.close()
    return got, closed


def statuses(answer):
    return [int(s) for s in re.findall(rb"HTTP/1\.1 (\d{3}) ", answer)]


def report(school="abuse", c4=""):
    members = ["school", "local_ip", "public_ip", "configured_dns", "interfaces_info", "routes", "outbound_if"]
    body = {k: "" for k in members}
    body["school"] = school
    body["c4_result"] = c4
    return json.dumps(body, ensure_ascii=False, separators=(",", ":")).encode()


def post(body, extra=b"", length=True, path=b"/api/client_submit"):
    head = b"POST " + path + b" HTTP/1.1\r\nHost: collector\r\nContent-Type: application/json\r\n" + extra
    if length:
        head += b"Content-Length: %d\r\n" % len(body)
    return head + b"\r\n" + body


def chunked(body):
    return b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)


def metrics(port):
    got, _ = exchange(port, b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    return {m.group(1).decode(): int(m.group(2))
            for m in re.finditer(rb'netcheck_reports_refused_total\{reason="(\w+)"\} (\d+)', got)} | \
        {"accepted": int(re.search(rb"netcheck_reports_accepted_total (\d+)", got).group(1))}


def answers(n, piece="10.0.0.1 (移动)"):
    return ", ".join([piece] * n)


with tempfile.TemporaryDirectory() as work:
    proc, port, log = start(work, "--plain-http", "--trusted-proxy", PROXY)
    try:
        smuggled = post(report("smuggled"))
        xff = lambda *lines: b"GET /api/ip HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + \
            b"".join(b"X-Forwarded-For: " + l + b"\r\n" for l in lines) + b"\r\n"
        many_fields = b"".join(b"X-F%d: v\r\n" % i for i in range(150))
        # name | bytes | source | statuses in order | the answer holds | connection closed
        cases = [
            ("a valid report", post(report("valid")), "127.0.0.1", [200], b'"status":"ok"', False),
            ("a valid chunked report", post(chunked(report("chunked")), b"Transfer-Encoding: chunked\r\n", False),
             "127.0.0.1", [200], b'"status":"ok"', False),
            ("xchunked with a request hidden in the body",
             post(b"", b"Transfer-Encoding: xchunked\r\n", False) + smuggled, "127.0.0.1", [501], b"chunked", True),
            ("gzip", post(b"", b"Transfer-Encoding: gzip\r\n", False) + smuggled, "127.0.0.1", [501], b"", True),
            ("chunked, gzip", post(b"", b"Transfer-Encoding: chunked, gzip\r\n", False) + chunked(smuggled),
             "127.0.0.1", [501], b"", True),
            ("identity", post(b"", b"Transfer-Encoding: identity\r\n", False) + smuggled, "127.0.0.1", [501], b"", True),
            ("two Transfer-Encoding lines",
             post(b"", b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", False) + chunked(smuggled),
             "127.0.0.1", [400], b"conflicting or repeated", True),
            ("Content-Length and Transfer-Encoding",
             post(chunked(smuggled), b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", False),
             "127.0.0.1", [400], b"conflicting or repeated", True),
            ("chunked twice on one line", post(b"", b"Transfer-Encoding: chunked, chunked\r\n", False) + smuggled,
             "127.0.0.1", [400], b"more than once", True),
            ("a malformed chunk size", post(b"zz\r\n" + smuggled, b"Transfer-Encoding: chunked\r\n", False),
             "127.0.0.1", [400], b"malformed chunked body", True),
            ("garbage after the JSON value", post(report("garbage") + b"\x00\xff garbage"), "127.0.0.1", [400],
             b"malformed JSON near byte", False),
            ("a malformed method", b"GE(T /api/ip HTTP/1.1\r\nHost: x\r\n\r\n", "127.0.0.1", [400],
             b"malformed HTTP request", True),
            ("HTTP/1.1 without Host", b"GET /api/ip HTTP/1.1\r\n\r\n", "127.0.0.1", [400], b"Host", True),
            ("HTTP/1.0 without Host", b"GET /api/ip HTTP/1.0\r\n\r\n", "127.0.0.2", [200], b'"ip":"127.0.0.2"', True),
            ("150 header fields", post(report("fields"), many_fields), "127.0.0.1", [431], b"100 header fields", True),
            ("a 20 KB header", post(report("big"), b"X-Big: " + b"b" * 20000 + b"\r\n"), "127.0.0.1", [431],
             b"too large", True),
            ("a declared body over the limit", post(b"", b"Content-Length: 2000000\r\n", False) + b"x" * 100000,
             "127.0.0.1", [413], b"larger than", True),
            ("X-Forwarded-For on two lines", xff(b"6.6.6.6", b"1.2.3.4"), PROXY, [200], b'{"ip":"1.2.3.4"}', True),
            ("X-Forwarded-For from a client", xff(b"6.6.6.6"), "127.0.0.3", [200], b'{"ip":"127.0.0.3"}', True),
            ("128 answers", post(report("cap", answers(128))), "127.0.0.1", [200], b'"status":"ok"', False),
            ("129 answers", post(report("cap", answers(129))), "127.0.0.1", [400], b"more than 128 answers", False),
            ("a megabyte of empty answers", post(report("sep", ", " * 524172)), "127.0.0.1", [400],
             b"more than 128 answers", False),
        ]
        for name, data, source, want, holds, want_closed in cases:
            got, closed = exchange(port, data if want_closed else data + b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                   source)
            # A connection kept open answers the /healthz that follows too.
            expected = want if want_closed else want + [200]
            ok = statuses(got) == expected and holds in got and closed
            check(ok, "%s: %s (want %s%s)" % (name, got[:160] if not ok else statuses(got), expected,
                                              ", then closed" if want_closed else ""))

        counts = metrics(port)
        want_counts = {"accepted": 3, "bad_framing": 8, "invalid_body": 1, "bad_host": 1, "too_many_fields": 1,
                       "header_too_large": 1, "too_large": 1, "too_many_answers": 2,
                       "malformed_request": 1}
        check(counts == want_counts, "refused_total by reason: %s (want %s)" % (counts, want_counts))

        # Refusals made before a header parsed are logged with what it began with.
        lines = [json.loads(l) for l in open(log, encoding="utf-8") if l.startswith("{")]
        for status in (431, 413, 501):
            logged = [(l["method"], l["path"]) for l in lines if l["status"] == status]
            check(logged and all(m == "POST" and p == "/api/client_submit" for m, p in logged),
                  "the %d log lines name method and path: %s" % (status, logged))
        logged = [l["path"] for l in lines if l["status"] == 400 and l["method"] == "GE(T"]
        check(logged == ["/api/ip"], "a malformed request is logged with what it began with: %s" % logged)
    finally:
        proc.terminate()
        proc.wait()

with tempfile.TemporaryDirectory() as work:
    proc, port, log = start(work)  # HTTPS with the certificate it makes itself
    try:
        tls = ssl.create_default_context(cafile=os.path.join(work, "data", "ca.pem"))
        # A client still sending a header far over the limit when the 431 comes.
        big = b"GET /api/ip HTTP/1.1\r\nHost: x\r\n" + b"".join(b"X-H%d: %s\r\n" % (i, b"v" * 60)
                                                               for i in range(3000)) + b"\r\n"
        got = [statuses(exchange(port, big, tls=tls)[0]) for _ in range(10)]
        check(got.count([431]) == 10, "TLS: a 431 to a client still sending arrives in 10 of 10 tries: %s" % got)
    finally:
        proc.terminate()
        proc.wait()

print("ok abuse_framing" if not failures else "%d check(s) failed" % len(failures))
sys.exit(1 if failures else 0)

#!/usr/bin/env python3
"""Writes the probe domain's per-carrier DNS configuration from the plain
carrier prefix lists, the same lists the collector labels public addresses by.

    scripts/carrier-views.py LISTDIR OUTDIR --domain c4.example.edu.cn

LISTDIR holds cmcc.txt, ctcc.txt, cucc.txt and cernet.txt: one IPv4 or IPv6
prefix per line (a bare address is a single host), blank lines and "#"
comments allowed, one ";" at the end of a prefix tolerated. Writes:

    OUTDIR/carriers.acl       BIND: four whole acl statements, "cmcc", "ctcc",
                              "cucc" and "cernet", for a top-level include
    OUTDIR/c4-carriers.conf   Knot: the geoip module's subnet file

An address in two lists belongs to the carrier of the longer prefix, as in the
collector. The outputs say that with disjoint prefixes only (a carrier's
prefix minus the more specific prefixes of other carriers), so neither
server's matching order can change the answer.

A malformed line stops the run with "FILE:LINE: what is wrong" and exit 1;
nothing is written then. Python 3 standard library only.
"""

import argparse
import ipaddress
import os
import re
import sys
import tempfile

# File, ACL name, the marker answer of the carrier's view.
CARRIERS = [
    ("cmcc.txt", "cmcc", "112.0.0.139"),
    ("ctcc.txt", "ctcc", "218.0.0.189"),
    ("cucc.txt", "cucc", "221.0.0.130"),
    ("cernet.txt", "cernet", "166.111.0.61"),
]

BLANKS = " \t\r\n\v\f"
BOM = b"\xef\xbb\xbf"


class ListError(Exception):
    pass


def quoted(text):
    shown = "".join("?" if ord(c) < 0x20 or ord(c) == 0x7F else c for c in text[:80])
    return '"' + shown + ('..."' if len(text) > 80 else '"')


def parse_line(line):
    """None for a blank or comment line, else a network; ValueError says why not."""
    line = line.split("#", 1)[0].strip(BLANKS)
    if line.endswith(";"):
        line = line[:-1].strip(BLANKS)
    if not line:
        return None
    address, slash, length = line.partition("/")
    # The strict forms only: no zone, no netmask, no blanks inside, prefix
    # length in plain decimal.
    bad = "not an IP prefix: " + quoted(line)
    if "%" in line or any(c in BLANKS for c in line):
        raise ValueError(bad)
    if slash and not re.fullmatch(r"0|[1-9][0-9]{0,2}", length):
        raise ValueError(bad)
    try:
        ip = ipaddress.ip_address(address)
    except ValueError:
        raise ValueError(bad) from None
    bits = int(length) if slash else ip.max_prefixlen
    if bits > ip.max_prefixlen:
        raise ValueError(bad)
    try:
        net = ipaddress.ip_network((ip, bits), strict=True)
    except ValueError:
        loose = ipaddress.ip_network((ip, bits), strict=False)
        raise ValueError("host bits set in %s (the network is %s)" % (quoted(line), loose)) from None
    # ::ffff:a.b.c.d/N holds exactly the IPv4 addresses of a.b.c.d/(N-96).
    if net.version == 6 and bits >= 96 and net.network_address.ipv4_mapped is not None:
        net = ipaddress.ip_network((net.network_address.ipv4_mapped, bits - 96))
    return net


def read_lists(listdir):
    """{network: carrier index}, longest-prefix labels still to be applied."""
    owner = {}
    for index, (name, _, _) in enumerate(CARRIERS):
        path = os.path.join(listdir, name)
        if not os.path.isfile(path):
            raise ListError("%s: no such file" % path)
        with open(path, "rb") as f:
            data = f.read()
        if data.startswith(BOM):
            data = data[len(BOM):]
        text = data.decode("utf-8", errors="surrogateescape")
        for number, line in enumerate(text.split("\n"), start=1):
            try:
                net = parse_line(line)
            except ValueError as e:
                raise ListError("%s:%d: %s" % (path, number, e)) from None
            if net is None:
                continue
            if net in owner and owner[net][0] != index:
                other, other_line = owner[net]
                raise ListError("%s:%d: %s is also in %s line %d" % (path, number, net, CARRIERS[other][0], other_line))
            owner.setdefault(net, (index, number))
    return {net: index for net, (index, _) in owner.items()}


def disjoint_by_carrier(owner):
    """Per carrier, the collapsed networks where it is the longest match."""
    lengths = {4: sorted({n.prefixlen for n in owner if n.version == 4}),
               6: sorted({n.prefixlen for n in owner if n.version == 6})}
    # For each network, the more specific networks of other carriers inside it.
    inner = {}
    for net, carrier in owner.items():
        for length in lengths[net.version]:
            if length >= net.prefixlen:
                break
            outer = net.supernet(new_prefix=length)
            if outer in owner and owner[outer] != carrier:
                inner.setdefault(outer, []).append(net)
    result = [[] for _ in CARRIERS]
    for net, carrier in owner.items():
        pieces = [net]
        for hole in inner.get(net, []):
            next_pieces = []
            for piece in pieces:
                if piece.overlaps(hole):
                    if hole.prefixlen > piece.prefixlen:
                        next_pieces.extend(piece.address_exclude(hole))
                    # a piece inside the hole (or equal to it) is dropped
                else:
                    next_pieces.append(piece)
            pieces = next_pieces
        result[carrier].extend(pieces)
    out = []
    for nets in result:
        v4 = list(ipaddress.collapse_addresses(n for n in nets if n.version == 4))
        v6 = list(ipaddress.collapse_addresses(n for n in nets if n.version == 6))
        out.append(v4 + v6)
    return out


def bind_acls(carriers, listdir):
    lines = ["// Written by scripts/carrier-views.py from %s; edit the lists, not this file." % quoted(listdir)]
    for (_, acl, _), nets in zip(CARRIERS, carriers):
        lines.append('acl "%s" {' % acl)
        lines.extend("    %s;" % n for n in nets)
        if not nets:
            lines.append("    none;")
        lines.append("};")
    return "\n".join(lines) + "\n"


def knot_geoip(carriers, domain, listdir):
    lines = ["# Written by scripts/carrier-views.py from %s; edit the lists, not this file." % quoted(listdir),
             "%s:" % domain]
    for (_, acl, marker), nets in zip(CARRIERS, carriers):
        for n in nets:
            lines.append("  - net: %s  # %s" % (n, acl))
            lines.append("    A: %s" % marker)
    return "\n".join(lines) + "\n"


def write_atomically(path, text):
    # A server reloading while we write must see the old file or the new one.
    folder = os.path.dirname(os.path.abspath(path))
    fd, temp = tempfile.mkstemp(dir=folder, prefix=".carrier-views-")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(temp, 0o644)
        os.replace(temp, path)
    except BaseException:
        os.unlink(temp)
        raise


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("listdir")
    parser.add_argument("outdir")
    parser.add_argument("--domain", required=True, help="the probe domain, e.g. c4.example.edu.cn")
    args = parser.parse_args()
    if not re.fullmatch(r"(?=.{1,253}\.?$)([A-Za-z0-9_]([A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?\.)*"
                        r"[A-Za-z0-9_]([A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?\.?", args.domain):
        print("carrier-views: --domain %s is not a domain name" % quoted(args.domain), file=sys.stderr)
        return 2
    try:
        carriers = disjoint_by_carrier(read_lists(args.listdir))
    except ListError as e:
        print("carrier-views: %s" % e, file=sys.stderr)
        return 1
    os.makedirs(args.outdir, exist_ok=True)
    write_atomically(os.path.join(args.outdir, "carriers.acl"), bind_acls(carriers, args.listdir))
    write_atomically(os.path.join(args.outdir, "c4-carriers.conf"),
                     knot_geoip(carriers, args.domain.rstrip("."), args.listdir))
    counts = ", ".join("%s %d" % (acl, len(n)) for (_, acl, _), n in zip(CARRIERS, carriers))
    print("carrier-views: wrote %s/carriers.acl and %s/c4-carriers.conf (%s)" % (args.outdir, args.outdir, counts))
    return 0


if __name__ == "__main__":
    sys.exit(main())

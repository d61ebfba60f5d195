#!/usr/bin/env python3
"""Writes a generated survey for trying the dashboard: several weeks of
reports from a handful of schools, as the collector's import reads them, and
example carrier prefix lists to label their public addresses by.

    scripts/make-survey.py OUTDIR [--reports N] [--weeks W] [--end YYYY-MM-DD] [--seed S]

Writes:

    OUTDIR/survey.jsonl     one report a line: id, received_at, client_ip,
                            the eight members, probe_failed, answers and the
                            raw body exactly as an agent sends it
    OUTDIR/carriers/        cmcc.txt, ctcc.txt, cucc.txt, cernet.txt: example
                            lists (not real allocations) for --carrier-prefixes

Then, for instance:

    build/debug/collector/netcheck-collector import OUTDIR/survey.jsonl --data-dir DIR
    build/debug/collector/netcheck-collector --data-dir DIR --carrier-prefixes OUTDIR/carriers ...

What is in it, so that every view has something to show: school names typed
several ways ("北京大学", "北京大学 ", "ＰＫＵ", "pku", "北大"), campus and
public resolvers with their own carrier mix, a school whose resolver changes
carrier half-way (a step in its trend), every kind of probe failure in the
agent's own words, the system resolver, and public addresses inside and
outside the lists. The same seed gives the same file.

Python 3 standard library only.
"""

import argparse
import datetime
import ipaddress
import json
import os
import random
import sys

DOMAIN = "c4.example.edu.cn"
FAILED = "解析失败: "

# The marker answer of each carrier's DNS view (scripts/carrier-views.py).
MARKERS = {"移动": "112.0.0.139", "电信": "218.0.0.189", "联通": "221.0.0.130", "教育网": "166.111.0.61"}
MARKERS6 = {"移动": "2409:8000::139", "电信": "240e::189", "联通": "2408:8000::130", "教育网": "2001:da8::61"}

# Example lists. The 教育网 /16 has a 联通 /24 inside it, so the longest
# match decides there.
LISTS = {
    "cmcc.txt": ("移动", ["39.128.0.0/10", "111.0.0.0/10", "2409:8000::/20"]),
    "ctcc.txt": ("电信", ["58.32.0.0/11", "115.192.0.0/11", "240e::/20"]),
    "cucc.txt": ("联通", ["123.112.0.0/12", "221.0.0.0/13", "166.111.200.0/24;", "2408:8000::/20"]),
    "cernet.txt": ("教育网", ["166.111.0.0/16", "202.112.0.0/13", "2001:da8::/32"]),
}

# Public (NAT) address pools per carrier; 未知 lies in no list.
POOLS = {
    "移动": ["39.144.0.0/16", "111.28.0.0/16"],
    "电信": ["58.33.0.0/16", "115.200.0.0/16"],
    "联通": ["123.118.0.0/16", "221.4.0.0/16"],
    "教育网": ["166.111.4.0/22", "202.120.0.0/16"],
    "未知": ["203.0.113.0/24", "198.51.100.0/24"],
}
CARRIER_POOL_200 = "166.111.200.0/24"  # 教育网's /16, 联通's by the longer prefix

# Resolvers: the server text, and the carriers its answers stand for with
# weights. A campus resolver that forwards through a carrier answers as that
# carrier; "" is the system resolver (the adapter lists no server).
RESOLVERS = {
    "campus-cernet": ("10.{n}.0.1", {"教育网": 90, "联通": 6, "未知": 4}),
    "campus-unicom": ("10.{n}.0.2", {"联通": 85, "教育网": 10, "未知": 5}),
    "campus-telecom": ("10.{n}.0.3", {"电信": 88, "教育网": 8, "未知": 4}),
    "campus-mobile": ("10.{n}.1.53", {"移动": 90, "未知": 10}),
    "114": ("114.114.114.114", {"电信": 70, "联通": 20, "移动": 10}),
    "alidns": ("223.5.5.5", {"电信": 40, "联通": 30, "移动": 25, "教育网": 5}),
    "v6": ("2001:da8:{n}::53", {"教育网": 95, "未知": 5}),
    "system": ("", {"教育网": 50, "电信": 30, "联通": 20}),
}

# Failure share and mix per resolver kind; the rest succeed.
FAILURES = {
    "campus-cernet": (0.04, {"timeout": 4, "servfail": 2, "nxdomain": 1}),
    "campus-unicom": (0.08, {"timeout": 5, "refused": 2, "other": 1}),
    "campus-telecom": (0.05, {"timeout": 3, "nxdomain": 1}),
    "campus-mobile": (0.30, {"refused": 5, "timeout": 3, "servfail": 2}),
    "114": (0.06, {"timeout": 6, "refused": 1}),
    "alidns": (0.03, {"timeout": 1}),
    "v6": (0.10, {"timeout": 3, "other": 2}),
    "system": (0.12, {"nxdomain": 3, "other": 2}),
}

# name variants (with weights), campus number, resolver kinds (with weights),
# public carriers (with weights), reports weight; "switch": from that day on
# the first resolver is replaced by the second.
SCHOOLS = [
    {"names": {"北京大学": 60, "北京大学 ": 8, "ＰＫＵ": 5, "pku": 6, "PKU": 4, "北大": 10}, "n": 11,
     "resolvers": {"campus-cernet": 70, "114": 15, "system": 5, "v6": 10},
     "egress": {"教育网": 75, "联通": 15, "未知": 10}, "weight": 22},
    {"names": {"清华大学": 90, "清华大学　": 5, "THU": 5}, "n": 12,
     "resolvers": {"campus-cernet": 80, "alidns": 10, "v6": 10},
     "egress": {"教育网": 70, "联通(200)": 20, "未知": 10}, "weight": 18},
    {"names": {"浙江大学": 95, "浙江大学 ": 5}, "n": 21,
     "resolvers": {"campus-cernet": 60, "campus-telecom": 30, "114": 10},
     "egress": {"电信": 55, "教育网": 40, "未知": 5}, "weight": 15,
     "switch": {"at": 0.55, "from": "campus-cernet", "to": "campus-unicom"}},
    {"names": {"复旦大学": 100}, "n": 31,
     "resolvers": {"campus-unicom": 70, "alidns": 20, "system": 10},
     "egress": {"联通": 85, "未知": 15}, "weight": 12},
    {"names": {"华中科技大学": 90, "华科": 10}, "n": 41,
     "resolvers": {"campus-telecom": 75, "114": 25},
     "egress": {"移动": 60, "电信": 35, "未知": 5}, "weight": 10},
    {"names": {"中山大学": 100}, "n": 51,
     "resolvers": {"campus-mobile": 80, "114": 20},
     "egress": {"移动": 90, "未知": 10}, "weight": 8},
    {"names": {"深圳职业技术学院": 85, "深圳职业技术学院 ": 15}, "n": 61,
     "resolvers": {"114": 50, "alidns": 30, "system": 20},
     "egress": {"电信": 70, "联通": 30}, "weight": 6},
]

ADAPTERS = [
    ("以太网", "Intel(R) Ethernet Connection (7) I219-V"),
    ("WLAN", "Intel(R) Wi-Fi 6 AX201 160MHz"),
    ("以太网 2", "Realtek PCIe GbE Family Controller"),
]

ROUTE_HEADER = (
    "===========================================================================\r\n"
    "接口列表\r\n"
    "  7...a4 bb 6d 2e 11 0f ......{desc}\r\n"
    "  1...........................Software Loopback Interface 1\r\n"
    "===========================================================================\r\n\r\n"
    "IPv4 路由表\r\n"
    "===========================================================================\r\n"
    "活动路由:\r\n"
    "网络目标        网络掩码          网关       接口   跃点数\r\n"
    "          0.0.0.0          0.0.0.0   {gateway}   {local}     25\r\n"
    "        127.0.0.0        255.0.0.0            在链路上         127.0.0.1    331\r\n"
    "===========================================================================\r\n"
    "永久路由:\r\n  无\r\n"
)


def pick(rng, weights):
    names = list(weights)
    return rng.choices(names, weights=[weights[n] for n in names])[0]


def address_in(rng, network):
    net = ipaddress.ip_network(network)
    return str(net[rng.randrange(2, net.num_addresses - 1)])


def agent_json(members):
    """The agent's JSON form: fixed order, no blanks, <, > and & escaped."""
    text = json.dumps(members, ensure_ascii=False, separators=(",", ":"))
    for raw, escaped in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                         ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(raw, escaped)
    return text


def failure_text(rng, kind, server, local, system):
    """A probe failure as the agent writes it."""
    if system:
        if kind == "nxdomain":
            return f"{FAILED}lookup {DOMAIN}: no such host"
        return f"{FAILED}lookup {DOMAIN}: getaddrinfow: 这是在主机名解析时通常出现的暂时错误。"
    entry = f"[{server}]:53" if ":" in server else f"{server}:53"
    local_end = f"[{local}]" if ":" in local else local
    port = rng.randrange(49152, 65535)
    udp = f"read udp {local_end}:{port}->{entry}"
    head = f"{FAILED}lookup {DOMAIN} on {entry}: "
    if kind == "timeout":
        return head + f"{udp}: i/o timeout"
    if kind == "refused":
        return head + rng.choice([
            f"{udp}: connection refused",
            f"{udp}: An existing connection was forcibly closed by the remote host.",
            f"{udp}: 远程主机强迫关闭了一个现有的连接。",
        ])
    if kind == "nxdomain":
        return head + "no such host"
    if kind == "servfail":
        return head + "server misbehaving"
    return head + "lame referral"


def make_report(rng, school, when_fraction):
    name = pick(rng, school["names"])
    kind = pick(rng, school["resolvers"])
    switch = school.get("switch")
    if switch and kind == switch["from"] and when_fraction >= switch["at"]:
        kind = switch["to"]
    template, answer_mix = RESOLVERS[kind]
    server = template.format(n=school["n"])
    system = server == ""

    adapter, desc = rng.choice(ADAPTERS)
    local = f"10.{school['n']}.{rng.randrange(2, 250)}.{rng.randrange(2, 250)}"
    gateway = f"10.{school['n']}.0.254"
    dns = [] if system else [server] + ([] if rng.random() < 0.5 else ["114.114.114.114" if server != "114.114.114.114" else "223.5.5.5"])
    entries = [f"{desc}|{local}|{','.join(dns)}"]
    if rng.random() < 0.3:
        entries.append(f"VMware Virtual Ethernet Adapter for VMnet8|192.168.{rng.randrange(1, 250)}.1|")
    interfaces = ";".join(entries)

    egress = pick(rng, school["egress"])
    if egress == "联通(200)":
        public = address_in(rng, CARRIER_POOL_200)
    else:
        public = address_in(rng, rng.choice(POOLS[egress]))

    rate, mix = FAILURES[kind]
    if rng.random() < rate:
        c4 = failure_text(rng, pick(rng, mix), server, local, system)
        answers = []
    else:
        count = 1 if rng.random() < 0.8 else 2
        carriers = []
        while len(carriers) < count:
            c = pick(rng, answer_mix)
            if c not in carriers:
                carriers.append(c)
        answers = []
        for c in carriers:
            if c == "未知":
                answers.append((f"192.0.2.{rng.randrange(1, 255)}", "未知"))
            elif ":" in server and rng.random() < 0.5:
                answers.append((MARKERS6[c], c))
            else:
                answers.append((MARKERS[c], c))
        c4 = ", ".join(f"{a} ({c})" for a, c in answers)

    members = {
        "school": name,
        "local_ip": local,
        "public_ip": public,
        "configured_dns": ", ".join(dict.fromkeys(dns)),
        "interfaces_info": interfaces,
        "routes": ROUTE_HEADER.format(desc=desc, gateway=gateway, local=local),
        "outbound_if": f"{desc} ({local})",
        "c4_result": c4,
    }
    return members, public, answers


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("outdir")
    parser.add_argument("--reports", type=int, default=3000)
    parser.add_argument("--weeks", type=int, default=6)
    parser.add_argument("--end", default="2026-12-15", help="last day of the survey (YYYY-MM-DD)")
    parser.add_argument("--seed", type=int, default=12)
    args = parser.parse_args()
    if args.reports < 1 or args.weeks < 1:
        parser.error("--reports and --weeks must be at least 1")
    try:
        end = datetime.date.fromisoformat(args.end)
    except ValueError:
        parser.error("--end must be a date like 2026-12-15")

    rng = random.Random(args.seed)
    china = datetime.timezone(datetime.timedelta(hours=8))
    days = args.weeks * 7
    first = datetime.datetime.combine(end - datetime.timedelta(days=days - 1), datetime.time(), china)
    # Students run the check in the daytime and evening, fewer at weekends.
    times = []
    while len(times) < args.reports:
        day = rng.randrange(days)
        moment = first + datetime.timedelta(days=day, hours=rng.uniform(8, 23.5))
        if moment.weekday() >= 5 and rng.random() < 0.5:
            continue
        times.append(moment)
    times.sort()

    carriers_dir = os.path.join(args.outdir, "carriers")
    os.makedirs(carriers_dir, exist_ok=True)
    for file, (label, prefixes) in LISTS.items():
        with open(os.path.join(carriers_dir, file), "w", encoding="utf-8") as out:
            out.write(f"# {label}: example prefixes for a generated survey, not real allocations\n")
            out.write("\n".join(prefixes) + "\n")

    weights = [s["weight"] for s in SCHOOLS]
    path = os.path.join(args.outdir, "survey.jsonl")
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        for number, moment in enumerate(times, start=1):
            school = rng.choices(SCHOOLS, weights=weights)[0]
            fraction = (moment - first).total_seconds() / (days * 86400)
            members, public, answers = make_report(rng, school, fraction)
            utc = moment.astimezone(datetime.timezone.utc)
            line = {
                "id": number,
                "received_at": utc.strftime("%Y-%m-%dT%H:%M:%S.") + f"{utc.microsecond // 1000:03d}Z",
                "client_ip": public,
            }
            line.update(members)
            line["probe_failed"] = members["c4_result"].startswith(FAILED)
            line["answers"] = [{"address": a, "carrier": c} for a, c in answers]
            line["raw_body"] = agent_json(members)
            out.write(json.dumps(line, ensure_ascii=False, separators=(",", ":")) + "\n")
    print(f"wrote {len(times)} reports to {path} and the example lists to {carriers_dir}/")
    return 0


if __name__ == "__main__":
    sys.exit(main())

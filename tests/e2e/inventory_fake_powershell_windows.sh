#!/bin/bash
# netcheck.exe under Wine with a stand-in powershell.exe first on the path
# (Wine's own prints nothing), inside a network namespace of its own with an
# uplink holding the outbound address 192.0.2.10. Wine opens sockets in its
# server, so this run gets a server of its own: on a hard-linked clone of the
# build's prefix (a prefix is hundreds of megabytes). The registry files are
# copied, not linked: wineserver writes a registry file that has more than one
# link in place, so a linked clone would write into the build prefix's
# registry, which the test command's own wineserver writes too.
#   inventory_fake_powershell_windows.sh NETCHECK_EXE FAKE_CHILD_EXE
set -u
if [ "${1:-}" != --inside ]; then exec unshare --net -- bash "$0" --inside "$@"; fi
shift
netcheck=$1 fake=$2
build=$(cd "$(dirname "$netcheck")/.." && pwd)
# Inside the build tree: hard links need the prefix's file system.
work=$(mktemp -d "$build/e2e-inventory-XXXXXX")
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all
cleanup() { wineserver -k 2>/dev/null; wineserver -w 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
fail=0

set -e
ip link set lo up
ip link add up0 type veth peer name up0peer
ip addr add 192.0.2.10/24 dev up0
ip link set up0 up
ip link set up0peer up
ip route add default via 192.0.2.1 dev up0
cp -al "$build/wineprefix" "$WINEPREFIX"
for reg in "$WINEPREFIX"/*.reg; do cp --remove-destination "$build/wineprefix/${reg##*/}" "$reg"; done
mkdir "$work/bin"
cp "$fake" "$work/bin/powershell.exe"
cat >"$work/adapters.json" <<'JSON'
[
    {
        "Description":  "Intel(R) Wi-Fi 6 AX201 160MHz",
        "IPAddress":  [
                          "10.9.0.5",
                          "fe80::8d2c:1b4:ad5e:9c1f"
                      ],
        "DNSServerSearchOrder":  [
                                     "10.9.0.1"
                                 ]
    },
    {
        "Description":  "Realtek PCIe GbE Family Controller",
        "IPAddress":  [
                          "192.0.2.10"
                      ],
        "DNSServerSearchOrder":  [
                                     "192.0.2.53",
                                     "192.0.2.54"
                                 ]
    }
]
JSON
printf '\r\nIPv4 Route Table\r\n  0.0.0.0  0.0.0.0  192.0.2.1  192.0.2.10  25\r\n' >"$work/routes.txt"
export WINEPATH=$(winepath -w "$work/bin")
export NETCHECK_FAKE_ADAPTERS=$(winepath -w "$work/adapters.json")
export NETCHECK_FAKE_ROUTES=$(winepath -w "$work/routes.txt")
printf '网络中心\r\n' >"$work/input"
set +e

run() {  # run NAME: netcheck.exe's console bytes into $work/NAME
  timeout 120 wine "$netcheck" <"$work/input" >"$work/$1" 2>"$work/$1.err"
  local status=$?
  [ "$status" -eq 0 ] || { echo "FAIL $1: exit status $status"; cat "$work/$1.err"; fail=1; }
}
expect() {  # expect NAME TEXT
  case "$(cat "$work/$1")" in *"$2"*) ;; *) echo "FAIL $1: output lacks: $2"; fail=1 ;; esac
}

run two_adapters
expect two_adapters $'本地配置 IP:      Realtek PCIe GbE Family Controller (192.0.2.10)\n'
expect two_adapters $'DNS配置信息:\n  > Intel(R) Wi-Fi 6 AX201 160MHz\n    IP:  10.9.0.5\n    DNS: 10.9.0.1\n'
expect two_adapters $'  > Realtek PCIe GbE Family Controller\n    IP:  192.0.2.10\n    DNS: 192.0.2.53, 192.0.2.54\n\n'

# A Chinese Windows: Wine in a zh_CN locale has 936 (GBK) as its code pages,
# and PowerShell writes the adapter list in it. The locale is compiled into
# the run's own folder, so the machine needs no generated locales.
mkdir "$work/locales"
if localedef -i zh_CN -f UTF-8 "$work/locales/zh_CN.UTF-8" 2>"$work/localedef.err"; then
  sed -e 's/Intel(R) Wi-Fi 6 AX201 160MHz/英特尔(R) Wi-Fi 6 无线网卡/' \
      -e 's/Realtek PCIe GbE Family Controller/英特尔(R) 以太网连接 I219-V/' "$work/adapters.json" |
    iconv -f UTF-8 -t GBK >"$work/adapters-gbk.json"
  # (bash itself has no such locale and says so; only Wine needs it.)
  { LOCPATH=$work/locales LC_ALL=zh_CN.UTF-8 NETCHECK_FAKE_ADAPTERS=$(winepath -w "$work/adapters-gbk.json") \
      run code_page_936; } 2>/dev/null
  expect code_page_936 $'本地配置 IP:      英特尔(R) 以太网连接 I219-V (192.0.2.10)\n'
  expect code_page_936 $'DNS配置信息:\n  > 英特尔(R) Wi-Fi 6 无线网卡\n    IP:  10.9.0.5\n'
  expect code_page_936 $'  > 英特尔(R) 以太网连接 I219-V\n    IP:  192.0.2.10\n    DNS: 192.0.2.53, 192.0.2.54\n\n'
else
  echo "FAIL code_page_936: cannot compile the zh_CN locale"; cat "$work/localedef.err"; fail=1
fi

NETCHECK_FAKE_EXIT=1 run failing_query
expect failing_query $'本地配置 IP:      未知 (192.0.2.10)\n'
expect failing_query $'DNS配置信息:\n\n注意事项'

[ "$fail" -eq 0 ] && echo "ok: netcheck.exe with a stand-in powershell" ||
  for f in two_adapters code_page_936 failing_query; do echo "--- $f"; cat "$work/$f" 2>/dev/null; done
exit $fail

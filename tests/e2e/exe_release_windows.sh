#!/bin/bash
# netcheck.exe as a student downloads it: only Windows' own DLLs imported,
# the version information, manifest and icon that Windows reads from it, and
# an Authenticode signature made with a throw-away certificate that
# osslsigncode verifies, and rejects once the file is changed.
#   exe_release_windows.sh WINE_RUN RESOURCES_HELPER NETCHECK_EXE SERVER_URL DEFAULT_PREFIX
set -u
wine_run=$(realpath "$1") helper=$(realpath "$2") exe=$(realpath "$3") server_url=$4
export WINEPREFIX=${WINEPREFIX:-$5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
check() {  # desc=DESCRIPTION check COMMAND...
  if "$@"; then echo "ok: $desc"; else echo "FAIL: $desc"; fail=1; return 1; fi
}
has_line() { grep -qxF -- "$1" "$2"; }

# What Windows reads. The helper's run also brings the prefix up.
if ! "$wine_run" "$helper" "$exe" >"$work/resources" 2>"$work/err"; then
  echo "FAIL: the resources helper failed"; cat "$work/err"; exit 1
fi
tr -d '\r' <"$work/resources" >"$work/read"
for line in \
  "fixed file version 1.0.0.0" \
  "translation 0804 1200" \
  "FileDescription=网络环境连通性与 DNS 自检工具" \
  "ProductName=netcheck" \
  "FileVersion=1.0.0.0" \
  "OriginalFilename=netcheck.exe" \
  "Comments=上报服务器: $server_url" \
  'icons=1'; do
  desc="resources hold: $line" check has_line "$line" "$work/read"
done
desc="manifest asks for no elevation" check grep -qF 'level="asInvoker"' "$work/read"
desc="manifest declares Windows 10 and 11" check grep -qF 'supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"' "$work/read"

# Every imported DLL is one that Windows itself has in System32.
x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' >"$work/dlls"
[ -s "$work/dlls" ] || { echo "FAIL: no imports found"; fail=1; }
while read -r dll; do
  desc="$dll is a system DLL" check test -n "$(find "$WINEPREFIX/drive_c/windows/system32" -maxdepth 1 -iname "$dll" -print -quit)"
done <"$work/dlls"

# Signing as a campus would, with a throw-away CA and code-signing key.
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=netcheck test signing CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout sign.key -out sign.csr -subj "/CN=netcheck test campus" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >sign.ext
openssl x509 -req -in sign.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile sign.ext -out sign.pem 2>/dev/null
osslsigncode sign -certs sign.pem -key sign.key -h sha256 -n "netcheck" -i "$server_url" \
  -in "$exe" -out signed.exe >sign.out 2>&1 || { echo "FAIL: signing"; cat sign.out; exit 1; }
verified() { osslsigncode verify -CAfile ca.pem -in signed.exe >verify.out 2>&1 && grep -q "Signature verification: ok" verify.out; }
desc="osslsigncode verifies the signature against the signing CA" check verified || cat verify.out
# The check can fail: another CA, and a changed byte, are both refused.
openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj "/CN=someone else" 2>/dev/null
desc="a signature is refused under a CA that did not issue it" \
  check bash -c '! osslsigncode verify -CAfile other.pem -in signed.exe >/dev/null 2>&1'
cp signed.exe changed.exe
printf 'X' | dd of=changed.exe bs=1 seek=4096 conv=notrunc 2>/dev/null
desc="a changed file fails verification" \
  check bash -c '! osslsigncode verify -CAfile ca.pem -in changed.exe >/dev/null 2>&1'
# Signing keeps what Windows reads.
"$wine_run" "$helper" "$work/signed.exe" 2>/dev/null | tr -d '\r' >signed.read
desc="the signed file keeps its version information" check cmp -s "$work/read" signed.read

exit $fail

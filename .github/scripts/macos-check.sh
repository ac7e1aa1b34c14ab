#!/usr/bin/env bash
# Checks the deliverables of `make dist` on the Mac this runs on (a GitHub-hosted runner, where
# sudo needs no password; the System keychain and /etc/hosts are changed for the run and put
# back at its end).
#
#   macos-check.sh DIST_DIR ARCH
#
# ARCH is the architecture the runner should have (x86_64 or arm64), as `uname -m` gives it.
# Every check prints one "ok:" line, or a "FAIL:" line with what was seen, and the script exits 1
# after the first failure.
set -euo pipefail

dist=$(cd "$1" && pwd)
want_arch=$2
here=$(cd "$(dirname "$0")" && pwd)
host=versions.prod.tarvex.example
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrun-check.XXXXXX")

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
ok() { echo "ok: $*"; }

# Puts the machine back: the server stopped, the CA's trust and certificate removed, /etc/hosts
# as it was. Runs on every exit, a failed check's included.
server_pid=
hosts_saved=
ca_added=
cleanup() {
  if [[ -n $server_pid ]]; then sudo kill "$server_pid" 2>/dev/null || true; fi
  if [[ -n $ca_added ]]; then
    sudo security remove-trusted-cert -d "$work/ca.pem" || true
    sudo security delete-certificate -c "kestrun workflow CA" /Library/Keychains/System.keychain ||
      true
  fi
  if [[ -n $hosts_saved ]]; then
    sudo cp "$work/hosts.saved" /etc/hosts
    sudo dscacheutil -flushcache || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The runner is the machine the matrix names.
sw_vers
machine=$(uname -m)
[[ $machine == "$want_arch" ]] || fail "uname -m says $machine, the runner should be $want_arch"
case $machine in
  x86_64) native=amd64 other=arm64 ;;
  arm64) native=arm64 other=amd64 ;;
  *) fail "unexpected architecture $machine" ;;
esac
ok "runner architecture $machine"

# The artifact as built: the checksums match, and the executable bit (which the artifact drops)
# is given back.
(cd "$dist" && shasum -a 256 -c SHA256SUMS) || fail "SHA256SUMS does not match the files"
chmod 0755 "$dist"/kestrun-*
ok "SHA256SUMS"
[[ $(lipo -archs "$dist/kestrun-universal") == "x86_64 arm64" ]] ||
  fail "kestrun-universal holds $(lipo -archs "$dist/kestrun-universal")"
ok "kestrun-universal holds x86_64 and arm64"

# Each binary starts: kestrun without arguments stops at its first check, and the probe prints
# its usage.
usage='usage: kestrun-probe [--json] [--no-query] [--package PATH] [key=value ...]'
for file in "kestrun-$native" kestrun-universal; do
  status=0
  "$dist/$file" >"$work/out" 2>"$work/err" || status=$?
  [[ $status == 2 && $(head -n 1 "$work/err") == "panic: Realm is required" ]] ||
    fail "$file without arguments: exit status $status, standard error: $(cat "$work/err")"
  ok "$file starts (exit status 2, panic: Realm is required)"
done
for file in "kestrun-probe-$native" kestrun-probe-universal; do
  [[ $("$dist/$file" --help) == "$usage" ]] || fail "$file --help printed something else"
  status=0
  "$dist/$file" --no-such-option >"$work/out" 2>"$work/err" || status=$?
  [[ $status == 2 && $(tail -n 1 "$work/err") == "$usage" ]] ||
    fail "$file --no-such-option: exit status $status, standard error: $(cat "$work/err")"
  ok "$file starts (--help, and exit status 2 with the usage for an unknown option)"
done

# What the probe reports is the runner's own: the OS version sw_vers gives, the architecture,
# the services networksetup lists, an active device (ifconfig), nothing unreadable.
os_text="macOS $(sw_vers -productVersion) ($(sw_vers -buildVersion))"
networksetup -listnetworkserviceorder | sed -En 's/^\(([0-9]+|\*)\) //p' >"$work/services"
# scutil is the third tool a run reads; it must answer here as it does on an admin's Mac.
scutil --proxy >/dev/null || fail "scutil --proxy failed"
check_probe() { # FILE BUILD_ARCH TRANSLATED [ARCH_PREFIX...]
  local file=$1 build_arch=$2 translated=$3 status=0
  shift 3
  # The report and the errors go to this user's files, not root's.
  # shellcheck disable=SC2024
  sudo ${1+"$@"} "$dist/$file" --json --no-query >"$work/report.json" 2>"$work/err" || status=$?
  cat "$work/report.json"
  [[ $status == 0 ]] || fail "$file --json --no-query: exit status $status: $(cat "$work/err")"
  # A tool that failed (ifconfig on a device it should know, say) is logged on standard error.
  [[ ! -s $work/err ]] || fail "$file --json --no-query wrote to standard error: $(cat "$work/err")"
  python3 "$here/probe_facts.py" "$work/report.json" "$os_text" "$machine" "$build_arch" \
    "$translated" "$work/services" || fail "$file reports other facts than the Mac's own tools"
  ok "$file --json --no-query: $os_text, $build_arch on $machine, translated $translated," \
    "$(wc -l <"$work/services" | tr -d ' ') services"
}
check_probe "kestrun-probe-$native" "$machine" false
# The universal file runs its native slice.
check_probe kestrun-probe-universal "$machine" false
# With Rosetta installed, an Apple silicon runner also runs the Intel slice, translated.
if [[ $machine == arm64 ]] && arch -x86_64 /usr/bin/true 2>/dev/null; then
  check_probe "kestrun-probe-$other" x86_64 true
  check_probe kestrun-probe-universal x86_64 true arch -x86_64
else
  echo "skipped: the $other slice (no Rosetta on this $machine runner)"
fi

# A whole run against a local HTTPS server. A throwaway CA, trusted in the System keychain for
# this run; the server's certificate names the version service host, which /etc/hosts maps to
# this machine (the binaries have the address built in).
cat >"$work/ca.cnf" <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = kestrun workflow CA
[v3_ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
CNF
cat >"$work/server.cnf" <<CNF
[req]
distinguished_name = dn
prompt = no
[dn]
CN = $host
[v3_server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:$host
authorityKeyIdentifier = keyid
CNF
openssl req -x509 -new -nodes -newkey rsa:2048 -sha256 -days 2 -config "$work/ca.cnf" \
  -extensions v3_ca -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -new -nodes -newkey rsa:2048 -sha256 -config "$work/server.cnf" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
openssl x509 -req -sha256 -days 2 -in "$work/server.csr" -CA "$work/ca.pem" \
  -CAkey "$work/ca.key" -set_serial 2 -extfile "$work/server.cnf" -extensions v3_server \
  -out "$work/server.pem" 2>/dev/null
ca_added=yes
sudo security add-trusted-cert -d -r trustRoot -k /Library/Keychains/System.keychain \
  "$work/ca.pem"
security verify-cert -c "$work/server.pem" -p ssl -s "$host" ||
  fail "the server certificate is not trusted after adding the CA"
ok "throwaway CA trusted in the System keychain"

cp /etc/hosts "$work/hosts.saved"
hosts_saved=yes
echo "127.0.0.1 $host" | sudo tee -a /etc/hosts >/dev/null
sudo dscacheutil -flushcache
sudo killall -HUP mDNSResponder || true

# An unsigned package: pkgutil's own verdict is read first, so that a change on macOS's side
# shows as such.
mkdir "$work/empty"
pkgbuild --root "$work/empty" --identifier example.kestrun.workflow --version 1.0 \
  --install-location /private/tmp/kestrun-workflow "$work/Tarvex.pkg"
status=0
pkgutil --check-signature "$work/Tarvex.pkg" >"$work/out" 2>&1 || status=$?
cat "$work/out"
if [[ $status != 1 ]] || ! grep -qx '   Status: no signature' "$work/out"; then
  fail "pkgutil --check-signature of the unsigned package: exit status $status"
fi
ok "pkgutil: the package has no signature"

# The log belongs to this user, so that each run below can empty it.
: >"$work/requests.log"
sudo python3 "$here/package_server.py" --host "$host" --cert "$work/server.pem" \
  --key "$work/server.key" --package "$work/Tarvex.pkg" --log "$work/requests.log" &
server_pid=$!
for _ in $(seq 50); do
  curl -sS -o /dev/null "https://$host/Tarvex.pkg" 2>/dev/null && break
  sleep 0.2
done
curl -sS -o /dev/null "https://$host/Tarvex.pkg" || fail "the local HTTPS server does not answer"
ok "local HTTPS server at https://$host/"

# What kestrun makes of pkgutil's verdict on an unsigned package.
unsigned='Status: no signature (pkgutil --check-signature: exit status 1)'
for file in "kestrun-$native" kestrun-universal; do
  : >"$work/requests.log"
  status=0
  # shellcheck disable=SC2024 # the output goes to this user's files, not root's
  sudo "$dist/$file" realm=prod orgid=42 >"$work/out" 2>"$work/err" || status=$?
  cat "$work/err"
  [[ $status == 2 ]] || fail "$file realm=prod orgid=42: exit status $status, expected 2"
  grep -q '^Downloading agent: https://'"$host"'/Tarvex.pkg$' "$work/err" ||
    fail "$file did not start the download"
  grep -qx 'Agent download finished' "$work/err" || fail "$file did not finish the download"
  grep -qx 'Installing agent...' "$work/err" || fail "$file did not reach the installation"
  panic=$(grep '^panic: ' "$work/err" || true)
  package=$(sed -En 's|^panic: package (/tmp/tarvex\.[^/]+/Tarvex\.pkg) failed .*|\1|p' <<<"$panic")
  [[ -n $package && $panic == "panic: package $package failed the signature check: $unsigned" ]] ||
    fail "$file ended with \"$panic\", expected \"panic: package" \
      "/tmp/tarvex.XXXXXX/Tarvex.pkg failed the signature check: $unsigned\""
  grep -q 'Agent installed' "$work/err" && fail "$file went on to install"
  sudo cmp "$package" "$work/Tarvex.pkg" || fail "$file downloaded other bytes than served"
  query=$(grep '^GET /api/get_latest_agent_version/?' "$work/requests.log" || true)
  if ! grep -q 'orgid=42' <<<"$query" || ! grep -q 'realm=prod' <<<"$query"; then
    fail "the version query did not carry realm and orgid: $(cat "$work/requests.log")"
  fi
  config=$(sudo cat /Library/Tarvex/config/.tvx_agent_config)
  if ! grep -qx 'realm prod' <<<"$config" || ! grep -qx 'orgid 42' <<<"$config"; then
    fail "/Library/Tarvex/config/.tvx_agent_config holds: $config"
  fi
  sudo rm -rf "$(dirname "$package")"
  ok "$file realm=prod orgid=42: configuration written, version asked, package downloaded," \
    "stopped at the signature check"
done
echo "all checks passed on $os_text ($machine)"

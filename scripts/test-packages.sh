#!/usr/bin/env bash
# Builds the Debian packages from existing build trees and checks them:
#   scripts/test-packages.sh NATIVE_BUILD [ARMHF_BUILD]
# The trees must be configured with -DCMAKE_INSTALL_PREFIX=/usr and built.
# Checks: contents and architecture (dpkg-deb), no lintian error nor any
# hardening, manual-page or large-file tag, the unit (systemd-analyze verify
# and its security exposure at most 3.0; under strace, every system call of
# the gateway inside the unit's filter and its sockets of the allowed
# families), and the gateway of each package, extracted into a
# temporary root, running simulated rounds with the plug-in found at its
# installed path (the armhf one under qemu-arm), once with the service's
# gateway file, whose "events" leaves out the per-round events.
set -euo pipefail

rounds=3
work=$(mktemp -d "${TMPDIR:-/tmp}/fentra-packages-XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "test-packages: $*" >&2; exit 1; }

# build_packages TREE: runs cpack there, prints the two package files.
build_packages() {
  local tree=$1
  rm -f "$tree"/*.deb
  (cd "$tree" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed in $tree"; }
  ls "$tree"/fentra-m4_*.deb
  ls "$tree"/fentra-gateway_*.deb
}

# check_contents DEB ARCH VERSION PATH...: the architecture, the version and
# every expected path.
check_contents() {
  local deb=$1 arch=$2 version=$3; shift 3
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb: Architecture is not $arch"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb: Version is not $version"
  local listing p
  listing=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
  for p in "$@"; do
    grep -qx -- "$p" <<<"$listing" || fail "$deb: no $p"
  done
}

# check_package_pair TREE ARCH MULTIARCH: prints the extracted root.
check_package_pair() {
  local tree=$1 arch=$2 multiarch=$3
  local debs plugin gateway version root
  mapfile -t debs < <(build_packages "$tree")
  plugin=${debs[0]} gateway=${debs[1]}
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/CMakeCache.txt")
  check_contents "$plugin" "$arch" "$version" \
    "/usr/lib/$multiarch/fentra/plugins/libfentra_m4.so" /usr/include/fentra/host/SPModbus.h \
    /usr/share/doc/fentra-m4/copyright
  check_contents "$gateway" "$arch" "$version" \
    /usr/bin/fentra-gateway /usr/bin/fentra-sim "/usr/lib/$multiarch/fentra-gateway/libsmd_host.so" \
    /etc/fentra-gateway/gateway.json /etc/fentra-gateway/ini/fentra_m4.ini \
    /usr/share/fentra-gateway/examples/gateway.json /usr/share/fentra-gateway/examples/ini/fentra_m4.ini \
    /usr/share/doc/fentra-gateway/copyright \
    /usr/share/man/man1/fentra-gateway.1.gz /usr/share/man/man1/fentra-sim.1.gz
  dpkg-deb -c "$gateway" >"$work/listing"
  grep -q '/systemd/system/fentra-gateway\.service$' "$work/listing" || fail "$gateway: no unit"
  local depends conffiles f
  depends=$(dpkg-deb -f "$gateway" Depends)
  grep -qF "fentra-m4 (= $version)" <<<"$depends" || fail "$gateway: does not depend on fentra-m4"
  grep -q "libmodbus5" <<<"$depends" || fail "$gateway: no shared-library dependencies: $depends"
  conffiles=$(dpkg-deb --info "$gateway" conffiles)
  for f in /etc/fentra-gateway/gateway.json /etc/fentra-gateway/ini/fentra_m4.ini; do
    grep -qx "$f" <<<"$conffiles" || fail "$gateway: $f is no conffile"
  done
  echo "$arch: $(basename "$plugin") $(basename "$gateway"): contents, version $version" >&2

  # lintian exits non-zero on an error only; warnings are printed, and those
  # of the hardening flags, the manual pages and 64-bit file offsets fail.
  local report
  report=$(lintian --fail-on error "$plugin" "$gateway" 2>&1) \
    || { echo "$report" >&2; fail "lintian reports errors on the $arch packages"; }
  [ -z "$report" ] || echo "$report" >&2
  if grep -E 'hardening-|no-manual-page|binary-file-built-without-LFS-support' <<<"$report" >&2; then
    fail "lintian: the $arch packages lack hardening, manual pages or large-file support"
  fi

  root="$work/$arch"
  mkdir -p "$root"
  dpkg-deb -x "$plugin" "$root"
  dpkg-deb -x "$gateway" "$root"
  echo "$root"
}

# run_rounds ROOT MULTIARCH [EMULATOR]: the extracted gateway, simulated.
run_rounds() {
  local root=$1 multiarch=$2; shift 2
  local out="$root/run" want="$root/usr/lib/$multiarch/fentra/plugins/libfentra_m4.so"
  mkdir -p "$out"
  # A clean environment: no library path leads to a build tree.
  (cd "$out" && env -i PATH=/usr/bin:/bin timeout 120 "$@" "$root/usr/bin/fentra-gateway" \
     --simulate --rounds "$rounds" --events "$out/events.jsonl" >"$out/out.txt") \
    || fail "the extracted gateway failed: $(tail -3 "$out/events.jsonl" 2>/dev/null)"
  local n
  n=$(grep -c '"event":"values"' "$out/events.jsonl" || true)
  [ "$n" -eq "$rounds" ] || fail "$n rounds of values from the extracted gateway, expected $rounds"
  grep -q "\"event\":\"start\".*\"plugin\":\"$want\"" "$out/events.jsonl" \
    || fail "the extracted gateway did not load $want: $(grep '"start"' "$out/events.jsonl")"
  echo "extracted gateway: $n rounds with the plug-in at ${want#"$root"}" >&2

  # The service's gateway file: events of state, alarms, changes and writes.
  local service="$root/etc/fentra-gateway/gateway.json"
  grep -q '"events": \["state", "alarms", "changes", "writes"\]' "$service" \
    || fail "the service's gateway file selects no events: $(grep -n events "$service")"
  (cd "$out" && env -i PATH=/usr/bin:/bin timeout 120 "$@" "$root/usr/bin/fentra-gateway" \
     --simulate --config "$service" --history "$out/service.db" --rounds "$rounds" \
     --events "$out/service.jsonl" >/dev/null) \
    || fail "the extracted gateway failed on the service's file: $(tail -3 "$out/service.jsonl" 2>/dev/null)"
  grep -q '"event":"start"' "$out/service.jsonl" && grep -q '"event":"stop"' "$out/service.jsonl" \
    || fail "no start or stop event with the service's file"
  ! grep -qE '"event":"(values|stats|record)"' "$out/service.jsonl" \
    || fail "per-round events with the service's file"
  echo "extracted gateway: the service's file writes no per-round events" >&2
}

# expand_filter SET: the system calls of a systemd filter set, its nested
# sets expanded.
expand_filter() {
  systemd-analyze syscall-filter "$1" | sed '1d; s/^ *//; /^#/d; /^$/d' | while read -r name; do
    case $name in @*) expand_filter "$name" ;; *) echo "$name" ;; esac
  done
}

# check_syscalls ROOT UNIT: the extracted gateway, run on the service's file
# against the simulated sensor and a broker of its own, makes only system
# calls the unit's SystemCallFilter= allows and opens sockets only of its
# RestrictAddressFamilies=.
check_syscalls() {
  local root=$1 unit=$2 dir="$work/syscalls"
  mkdir -p "$dir/ini"
  local allow deny
  allow=$(sed -n 's/^SystemCallFilter=\([^~].*\)/\1/p' "$unit")
  deny=$(sed -n 's/^SystemCallFilter=~//p' "$unit")
  for set in $allow; do expand_filter "$set"; done | LC_ALL=C sort -u >"$dir/allowed"
  for set in $deny; do expand_filter "$set"; done | LC_ALL=C sort -u >"$dir/denied"
  [ -s "$dir/allowed" ] || fail "no system-call filter in the unit"

  local port broker
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" >"$dir/mosquitto.conf"
  mosquitto -c "$dir/mosquitto.conf" >"$dir/broker.log" 2>&1 &
  broker=$!
  python3 - "$root/etc/fentra-gateway/gateway.json" "$dir/gateway.json" "$port" <<'EOF'
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    c = json.load(f)
c["mqtt"] = {"host": "127.0.0.1", "port": int(sys.argv[3]), "gateway": "syscalls"}
with open(sys.argv[2], "w", encoding="utf-8") as f:
    json.dump(c, f, ensure_ascii=False)
EOF
  cp "$root/etc/fentra-gateway/ini/fentra_m4.ini" "$dir/ini/"
  local rc=0
  (cd "$dir" && env -i PATH=/usr/bin:/bin timeout 120 strace -f -qq -o "$dir/trace" \
     "$root/usr/bin/fentra-gateway" --simulate --config gateway.json --history "$dir/h.db" \
     --rounds "$rounds" --events "$dir/events.jsonl" >/dev/null 2>"$dir/err.txt") || rc=$?
  kill "$broker" 2>/dev/null || true
  wait "$broker" 2>/dev/null || true
  [ "$rc" -eq 0 ] || fail "the traced gateway failed: $(tail -3 "$dir/err.txt")"
  grep -q '"event":"mqtt".*"state":"connected"' "$dir/events.jsonl" \
    || fail "the traced gateway did not reach its broker: $(grep '"mqtt"' "$dir/events.jsonl" | head -3)"

  sed -E 's/^[0-9]+ +//; s/^(<\.\.\. )?([a-z0-9_]+)[( ].*/\2/' "$dir/trace" \
    | grep -E '^[a-z0-9_]+$' | LC_ALL=C sort -u >"$dir/used"
  local outside
  outside=$(LC_ALL=C comm -23 "$dir/used" <(LC_ALL=C comm -23 "$dir/allowed" "$dir/denied"))
  # SQLite hands its journal files to the database's owner only as root;
  # the service never runs as root.
  [ "$(id -u)" -ne 0 ] || outside=$(grep -vx fchown <<<"$outside" || true)
  [ -z "$outside" ] || fail "system calls outside the unit's filter: $(echo $outside)"
  local families
  families=$(grep -oE 'socket\(AF_[A-Z0-9]+' "$dir/trace" | sed 's/socket(//' | sort -u)
  for f in $families; do
    grep -qw -- "$f" <<<"$(sed -n 's/^RestrictAddressFamilies=//p' "$unit")" \
      || fail "a socket of $f, outside the unit's RestrictAddressFamilies="
  done
  echo "strace: $(wc -l <"$dir/used") system calls, all in the unit's filter; sockets $(echo $families)"
}

native_tree=$1
armhf_tree=${2:-}

echo "=== packages: amd64"
native_arch=$(dpkg --print-architecture)
native_multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)
root=$(check_package_pair "$native_tree" "$native_arch" "$native_multiarch")
run_rounds "$root" "$native_multiarch"
[ "$("$root/usr/bin/fentra-gateway" --version)" = "fentra-gateway $(dpkg-deb -f "$native_tree"/fentra-gateway_*.deb Version)" ] \
  || fail "--version differs from the package version"

for tool in systemd-analyze strace mosquitto; do
  command -v "$tool" >/dev/null 2>&1 || fail "no $tool for the unit's checks (scripts/install-deps.sh)"
done
# The unit as installed, its command pointed at the extracted one.
unit="$work/fentra-gateway.service"
installed=$(find "$root" -path '*/systemd/system/fentra-gateway.service' | head -n 1)
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$installed" >"$unit"
report=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $report"
[ -z "$report" ] || fail "systemd-analyze verify: $report"
echo "systemd-analyze verify: the unit is accepted"
# Offline: the unit file alone, no running service manager needed.
report=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1) \
  || fail "systemd-analyze security: $report"
exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$report")
[ -n "$exposure" ] || fail "systemd-analyze security gave no exposure: $report"
awk -v e="$exposure" 'BEGIN { exit !(e <= 3.0) }' \
  || { echo "$report" >&2; fail "the unit's exposure is $exposure, above 3.0"; }
echo "systemd-analyze security: exposure $exposure"
check_syscalls "$root" "$installed"

if [ -n "$armhf_tree" ]; then
  echo "=== packages: armhf"
  root=$(check_package_pair "$armhf_tree" armhf arm-linux-gnueabihf)
  for bin in "$root/usr/bin/fentra-gateway" "$root/usr/bin/fentra-sim" \
             "$root"/usr/lib/arm-linux-gnueabihf/fentra-gateway/libsmd_host.so \
             "$root"/usr/lib/arm-linux-gnueabihf/fentra/plugins/libfentra_m4.so; do
    case "$(file -b "$bin")" in
      *"ELF 32-bit LSB"*"ARM"*) ;;
      *) fail "not an ARM 32-bit ELF: ${bin#"$root"}" ;;
    esac
  done
  echo "armhf: the packaged binaries are ELF 32-bit ARM"
  run_rounds "$root" arm-linux-gnueabihf qemu-arm
fi
echo "=== packages: all checks passed"

#!/usr/bin/env bash
# Builds the Debian packages from existing build trees and checks them:
#   scripts/test-packages.sh NATIVE_BUILD [ARMHF_BUILD]
# The trees must be configured with -DCMAKE_INSTALL_PREFIX=/usr and built.
# Checks: contents and architecture (dpkg-deb), no lintian error, the unit
# (systemd-analyze verify, when installed), and the gateway of each package,
# extracted into a temporary root, running simulated rounds with the plug-in
# found at its installed path (the armhf one under qemu-arm).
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
    /usr/share/doc/fentra-gateway/copyright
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

  # lintian exits non-zero on an error only; warnings are printed.
  lintian --fail-on error "$plugin" "$gateway" >&2 || fail "lintian reports errors on the $arch packages"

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

if command -v systemd-analyze >/dev/null 2>&1; then
  # The unit as installed, its command pointed at the extracted one.
  unit="$work/fentra-gateway.service"
  installed=$(find "$root" -path '*/systemd/system/fentra-gateway.service' | head -n 1)
  sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$installed" >"$unit"
  report=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $report"
  [ -z "$report" ] || fail "systemd-analyze verify: $report"
  echo "systemd-analyze verify: the unit is accepted"
else
  echo "systemd-analyze not installed: unit not verified"
fi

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

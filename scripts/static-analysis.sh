#!/usr/bin/env bash
# clang-tidy (checks in .clang-tidy) and cppcheck on the project's own code;
# fails on any finding of either.
#
#   scripts/static-analysis.sh                  whole tree
#   scripts/static-analysis.sh FILE...          only these sources or headers
#                                               (a header is checked through
#                                               the sources that include it)
#
# Environment: LINT_BUILD_DIR (compile database, default build/lint),
# LINT_JOBS (default nproc), LINT_SKIP_TIDY=1 / LINT_SKIP_CPPCHECK=1.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${LINT_BUILD_DIR:-$root/build/lint}
jobs=${LINT_JOBS:-$(nproc)}
dirs='host|unidata|device|provider|gateway|tests|bench|fuzz'
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)

# The rooms' includes run one way; cheap, so first.
bash scripts/check-includes.sh

# A native configuration with every part of the tree in it; configuring is
# enough, nothing is compiled (sources generated at configure time exist then).
fuzz_opt=()
if grep -q 'FENTRA_FUZZ' CMakeLists.txt 2>/dev/null; then
  fuzz_opt=(-DFENTRA_FUZZ=ON)
fi
cmake -S "$root" -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DFENTRA_BENCH=ON -DFENTRA_GATEWAY=ON "${fuzz_opt[@]}" >/dev/null
db=$build/compile_commands.json

# The project's own translation units, never generated or third-party ones.
mapfile -t all_units < <(python3 - "$db" "$root" "$dirs" <<'EOF'
import json, re, sys
db, root, dirs = sys.argv[1:]
own = re.compile('^' + re.escape(root) + '/(' + dirs + ')/')
seen = set()
for entry in json.load(open(db)):
    f = entry['file']
    if not f.startswith('/'):
        f = entry['directory'] + '/' + f
    if own.match(f) and f not in seen:
        seen.add(f)
        print(f)
EOF
)

units=()
if [ $# -eq 0 ]; then
  units=("${all_units[@]}")
else
  for arg in "$@"; do
    path=$(realpath -m "$arg")
    case "$path" in
      *.h|*.hpp)
        # Every unit that includes the header by its name; the whole tree
        # when it is only included through other headers.
        name=$(basename "$path")
        found=0
        for u in "${all_units[@]}"; do
          if grep -q "[\"/]$name\"" "$u"; then units+=("$u"); found=1; fi
        done
        [ $found -eq 1 ] || units+=("${all_units[@]}") ;;
      *)
        if printf '%s\n' "${all_units[@]}" | grep -qxF "$path"; then
          units+=("$path")
        else
          echo "static-analysis: $arg is not in the compile database" >&2; exit 2
        fi ;;
    esac
  done
  mapfile -t units < <(printf '%s\n' "${units[@]}" | sort -u)
fi
[ ${#units[@]} -gt 0 ] || { echo "static-analysis: nothing to check" >&2; exit 2; }

status=0
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

if [ "${LINT_SKIP_TIDY:-0}" != 1 ]; then
  echo "=== clang-tidy: ${#units[@]} files, $jobs jobs"
  export tidy build root dirs out
  # One process per unit; findings in the project's headers are reported by
  # every unit that includes them, so the report is deduplicated below.
  if ! printf '%s\0' "${units[@]}" | xargs -0 -n1 -P "$jobs" bash -c '
      f=$1; log=$out/$(echo "$f" | tr / _).tidy
      "$tidy" --quiet -p "$build" --header-filter="^$root/($dirs)/" "$f" >"$log" 2>&1 || {
        echo "clang-tidy failed on ${f#$root/}" >>"$log"; exit 1; }' _; then
    status=1
  fi
  # Keep only the diagnostics and their context, not clang-tidy's statistics.
  cat "$out"/*.tidy 2>/dev/null | grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^$' \
    | sed "s|$root/||g" | awk '/: (warning|error):/ { key = $0; if (seen[key]++) { skip = 1; next } skip = 0 } !skip' || true
  n=$(cat "$out"/*.tidy 2>/dev/null | { grep -E ': (warning|error):' || true; } | sort -u | wc -l)
  echo "clang-tidy: $n findings"
  [ "$n" -eq 0 ] || status=1
fi

if [ "${LINT_SKIP_CPPCHECK:-0}" != 1 ]; then
  echo "=== cppcheck: ${#units[@]} files"
  filters=()
  if [ $# -gt 0 ]; then
    for u in "${units[@]}"; do filters+=("--file-filter=$u"); done
  fi
  # Headers are checked as part of the units that include them; system and
  # library headers are not read (their declarations come from --library).
  if ! cppcheck --project="$db" "${filters[@]}" -i"$build" \
      --enable=warning,style,performance,portability \
      --library=googletest,posix,gnu,boost,sqlite3 --std=c++17 \
      --inline-suppr --suppressions-list="$root/scripts/cppcheck-suppressions.txt" \
      -j "$jobs" --quiet --error-exitcode=1 \
      --template='{file}:{line}:{column}: {severity}: {message} [{id}]' 2>"$out/cppcheck"; then
    status=1
  fi
  sed "s|$root/||g" "$out/cppcheck"
  n=$(grep -cE ': (error|warning|style|performance|portability|information): ' "$out/cppcheck" || true)
  echo "cppcheck: $n findings"
  [ "$n" -eq 0 ] || status=1
fi

if [ $status -ne 0 ]; then
  echo "static analysis: FAILED" >&2
else
  echo "static analysis: clean"
fi
exit $status

#!/usr/bin/env bash
# What the service writes in a day with the shipped gateway file: runs the
# gateway of a build tree on that file against the simulated sensor for a
# number of polls, counts the bytes and lines of the events file, of
# standard error (the unit's journal) and of standard output (the plug-in's
# lines, off the journal in the unit), and scales the steady part to a day
# of polls: every event but those of the start and the stop ("start",
# "stop", "warning", and "port", which a fault-free run has only then). The
# same run without the file's "events" gives the whole stream beside it.
#
#   scripts/event-volume.sh BUILD [POLLS]     (default 80 polls)
#
# The simulator runs a profile cycle in 40 s, so its alarms and change
# reports come far more often than a room's: the figures are an upper bound.
set -euo pipefail

build=${1:?usage: scripts/event-volume.sh BUILD [POLLS]}
polls=${2:-80}
gateway="$(cd "$build" && pwd)/gateway/app/fentra-gateway"
shipped="$build/packaging/etc/gateway.json"
ini="$(dirname "$0")/../examples/ini/fentra_m4.ini"
for f in "$gateway" "$shipped" "$ini"; do
  [ -e "$f" ] || { echo "event-volume: no $f (build the tree first)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/fentra-volume-XXXXXX")
trap 'rm -rf "$work"' EXIT

# run NAME GATEWAY_FILE: one run in its own folder.
run() {
  local dir="$work/$1"
  mkdir -p "$dir/ini"
  cp "$2" "$dir/gateway.json"
  cp "$ini" "$dir/ini/"
  (cd "$dir" && timeout 600 "$gateway" --simulate --config gateway.json --history history.db \
     --rounds "$polls" --events events.jsonl >stdout.txt 2>stderr.txt) \
    || { echo "event-volume: the $1 run failed: $(tail -3 "$dir/stderr.txt")" >&2; exit 1; }
}

# The shipped file as it is, and without its "events"; the status endpoint
# of each on a free port, since both run at once.
python3 - "$shipped" "$work/shipped.json" "$work/all.json" <<'EOF'
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    c = json.load(f)
if "http" in c:
    c["http"]["listen"] = "127.0.0.1:0"
with open(sys.argv[2], "w", encoding="utf-8") as f:
    json.dump(c, f, ensure_ascii=False)
c.pop("events", None)
with open(sys.argv[3], "w", encoding="utf-8") as f:
    json.dump(c, f, ensure_ascii=False)
EOF
# Both at once: each has its own pty, history and files.
run shipped "$work/shipped.json" &
first=$!
run all "$work/all.json"
wait "$first"

python3 - "$work" "$shipped" "$polls" <<'EOF'
import json, os, sys
work, shipped, polls = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(shipped, encoding="utf-8") as f:
    config = json.load(f)
poll_ms = min(d.get("poll_ms", 1000) for d in config["devices"])
per_day = 86400 * 1000 / poll_ms / polls  # runs of this length in a day
once = {"start", "stop", "warning", "port", "http"}

def measure(name):
    d = os.path.join(work, name)
    steady_bytes = steady_lines = 0
    kinds = {}
    with open(os.path.join(d, "events.jsonl"), "rb") as f:
        for line in f:
            kind = json.loads(line)["event"]
            n, b = kinds.get(kind, (0, 0))
            kinds[kind] = (n + 1, b + len(line))
            if kind not in once:
                steady_bytes += len(line)
                steady_lines += 1
    def text(f):
        with open(os.path.join(d, f), "rb") as t:
            data = t.read()
        return len(data), data.count(b"\n")
    return steady_bytes, steady_lines, kinds, text("stderr.txt"), text("stdout.txt")

def size(b):
    for unit, n in (("GB", 1e9), ("MB", 1e6), ("KB", 1e3)):
        if b >= n:
            return f"{b / n:.1f} {unit}"
    return f"{b:.0f} B"

events = config.get("events", ["all"])
print(f"{len(config['devices'])} device(s), polled every {poll_ms} ms; {polls} simulated polls "
      f"scaled to a day ({86400 * 1000 // poll_ms} polls)")
print(f"{'':34} {'per day':>10} {'lines per day':>14}")
for name, label in (("shipped", "events " + ", ".join(events)), ("all", "events all (no \"events\")")):
    b, n, kinds, err, out = measure(name)
    print(f"{label:34} {size(b * per_day):>10} {n * per_day:>14,.0f}")
    if name == "shipped":
        # The journal gets a line per state change of a port or the broker
        # link, never one per poll: what the run wrote came at its start.
        print(f"{'  standard error (journal)':34} {size(err[0]):>10} {err[1]:>14,.0f}"
              "  (at the start; then one line per state change)")
        print(f"{'  plug-in lines (off the journal)':34} {size(out[0] * per_day):>10} {out[1] * per_day:>14,.0f}")
    print(f"{'':34} in the run: " +
          ", ".join(f"{k} {n} ({b // n} B each)" for k, (n, b) in sorted(kinds.items())))
EOF

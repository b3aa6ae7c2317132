#!/usr/bin/env bash
# The gateway's rooms include one way: nothing outside gateway/app/ includes
# the command's headers (but the programs that run the whole gateway in one
# process: gateway/soak/ and bench/), and the rooms' include graph has no
# loop. Prints each offence and fails on any.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
upward=$(grep -rn '#include "gateway/app/' gateway tests bench fuzz --include=*.h --include=*.cpp |
  grep -v -e '^gateway/app/' -e '^gateway/soak/' -e '^bench/' -e '^tests/' || true)
if [ -n "$upward" ]; then
  echo "includes of the gateway command from outside it:" >&2
  echo "$upward" >&2
  status=1
fi

# One edge per room that includes another; tsort fails on a loop.
edges=$(grep -rHo '#include "gateway/[a-z_]*/' gateway --include=*.h --include=*.cpp |
  sed -E 's#^gateway/([a-z_]+)/[^:]*:\#include "gateway/([a-z_]+)/#\1 \2#' |
  awk '$1 != $2' | sort -u)
if ! loops=$(printf '%s\n' "$edges" | tsort 2>&1 >/dev/null) || [ -n "$loops" ]; then
  echo "the gateway's rooms include each other in a loop:" >&2
  echo "$loops" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "includes: $(printf '%s\n' "$edges" | wc -l) room edges, no loop, no upward include"
exit "$status"

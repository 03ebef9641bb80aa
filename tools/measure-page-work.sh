#!/bin/bash
# The chat panel's heaviest work in a real web view with the JavaScript JIT and without it
# (JSC_useJIT=false in the web process's environment), alternating run by run on one private
# desktop (prints numbers; not a test): a 20,000-character answer streamed token by token, and
# the settings view (50 languages) shown and left 50 times (tools/page_work_bench.cpp). Medians.
#   tools/measure-page-work.sh [BUILD_DIR] [RUNS]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build/default}" && pwd)
runs=${2:-5}
if [ -z "${QB_PAGE_WORK_INNER:-}" ]; then
  QB_PAGE_WORK_INNER=1 exec "$here/tests/support/with-display.sh" "$0" "$build" "$runs"
fi
bench="$build/tests/e2e/page_work_bench"
declare -A stream settings
for i in $(seq "$runs"); do
  for mode in jit nojit; do
    if [ "$mode" = jit ]; then out=$("$bench" "$here/ui" 2>/dev/null)
    else out=$(JSC_useJIT=false "$bench" "$here/ui" 2>/dev/null); fi
    echo "run $i $mode: $out"
    # A run that reported an error (or nothing) counts in neither median.
    read -r s t < <(python3 -c 'import json,sys
try:
    r = json.loads(sys.argv[1]); print(r["stream_ms"], r["settings_ms"])
except Exception:
    print("- -")' "$out")
    [ "$s" = - ] && continue
    stream[$mode]+="$s "
    settings[$mode]+="$t "
  done
done
median() { python3 -c 'import statistics,sys; v=[float(x) for x in sys.argv[1:]]; print("%.0f (%d runs)" % (statistics.median(v), len(v)) if v else "none")' "$@"; }
echo "medians of $runs alternating runs (ms):"
for mode in jit nojit; do
  echo "  $mode: stream $(median ${stream[$mode]:-})  settings $(median ${settings[$mode]:-})"
done

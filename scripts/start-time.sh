#!/usr/bin/env bash
# Compares a warm start through scripts/run.sh with starting the built executable directly: milliseconds from the
# launch to the line that shows the main window, on a private X server, alternating the two. Usage:
# scripts/start-time.sh [rounds] (default 7). Run scripts/run.sh once before, so that the start is warm.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-7}"
source scripts/lib/private-desktop.sh
private_desktop_start

# Prints the milliseconds until the main window was shown; the application and all it started are ended after.
time_start() {
  local log="$private_desktop_home/start.log"
  : >"$log"
  local started
  started=$(date +%s%N)
  setsid "$@" 2>"$log" >/dev/null &
  local leader=$!
  local shown=1
  private_desktop_wait_for "$log" "[boot] 主窗口显示（" 120 || shown=0
  local ended
  ended=$(date +%s%N)
  kill -- "-$leader" 2>/dev/null || true
  wait "$leader" 2>/dev/null || true
  ((shown)) || { cat "$log" >&2; echo "the main window did not appear" >&2; return 1; }
  echo $(((ended - started) / 1000000))
}

median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }

time_start build-app/src/app/quillstrand >/dev/null # the home folder's first start creates its data
direct=()
script=()
for ((round = 1; round <= rounds; round++)); do
  direct+=("$(time_start build-app/src/app/quillstrand)")
  script+=("$(time_start scripts/run.sh)")
  echo "round $round: direct ${direct[-1]} ms, scripts/run.sh ${script[-1]} ms"
done
echo "median: direct $(median "${direct[@]}") ms, scripts/run.sh $(median "${script[@]}") ms"

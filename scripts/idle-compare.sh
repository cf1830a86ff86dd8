#!/usr/bin/env bash
# Compares the idle cost of the application with a bare GTK + WebKitGTK window showing the same page, both running
# side by side on one private X server for the same minute: processor time of each one's own process (its web
# engine's processes not counted) and wake-ups per second of each of its threads (voluntary context switches: a
# thread that sleeps and is woken counts one). Usage:
#   scripts/idle-compare.sh [seconds] [application] [bare window]
# Defaults: 60 s, build/src/app/quillstrand, build/bench/bare_window (both built by the ordinary build).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
application="${2:-build/src/app/quillstrand}"
bare="${3:-build/bench/bare_window}"
settle=15
for program in "$application" "$bare"; do
  [[ -x "$program" ]] || { echo "$program is not built" >&2; exit 1; }
done
source scripts/lib/private-desktop.sh
private_desktop_start

leaders=()
stop_both() {
  local pid
  for pid in "${leaders[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
  for pid in "${leaders[@]}"; do wait "$pid" 2>/dev/null || true; done
  private_desktop_stop
}
trap stop_both EXIT

app_log="$private_desktop_home/app.log"
bare_log="$private_desktop_home/bare.log"
setsid "$application" >/dev/null 2>"$app_log" &
leaders+=("$!")
app_pid=$!
setsid "$bare" "$PWD/ui/index.html" >/dev/null 2>"$bare_log" &
leaders+=("$!")
bare_pid=$!
private_desktop_wait_for "$app_log" "[boot] 主窗口显示（" 120 || { cat "$app_log" >&2; echo "the application's window did not appear" >&2; exit 1; }
private_desktop_wait_for "$bare_log" "[bare] window shown" 60 || { cat "$bare_log" >&2; echo "the bare window did not appear" >&2; exit 1; }
echo "both windows are up; letting start-up work settle for ${settle} s, then measuring for ${seconds} s"
sleep "$settle"

ticks_per_second=$(getconf CLK_TCK)
# Processor ticks (user + system) of a whole process.
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
# One line per live thread: "tid name voluntary-switches".
thread_switches() {
  local task
  for task in /proc/"$1"/task/*; do
    local tid="${task##*/}" name switches
    name="$(tr ' ' '_' 2>/dev/null <"$task/comm")" || continue
    switches="$(awk '/^voluntary_ctxt_switches/ { print $2 }' 2>/dev/null <"$task/status")" || continue
    echo "$tid $name $switches"
  done
}

declare -A cpu_before
for pid in "$app_pid" "$bare_pid"; do
  cpu_before[$pid]=$(cpu_ticks "$pid")
  thread_switches "$pid" >"$private_desktop_home/threads-$pid.before"
done
sleep "$seconds"

report() {
  local label="$1" pid="$2"
  [[ -d "/proc/$pid" ]] || { echo "$label: the process ended during the measurement" >&2; exit 1; }
  local cpu_after
  cpu_after=$(cpu_ticks "$pid")
  thread_switches "$pid" >"$private_desktop_home/threads-$pid.after"
  echo
  awk -v label="$label" -v seconds="$seconds" -v hz="$ticks_per_second" \
    -v ticks=$((cpu_after - cpu_before[$pid])) '
    FNR == NR { before[$1] = $3; next }
    {
      woke = $3 - ($1 in before ? before[$1] : 0)
      total += woke
      lines[++count] = sprintf("  %-18s tid %-8s %6.2f wake-ups/s", $2, $1, woke / seconds)
    }
    END {
      printf "%s: %.3f %% of a core, %.2f wake-ups/s over %d s (%d threads)\n", label, 100 * ticks / hz / seconds, total / seconds, seconds, count
      for (i = 1; i <= count; ++i) print lines[i]
    }' "$private_desktop_home/threads-$pid.before" "$private_desktop_home/threads-$pid.after"
}
report "application ($application)" "$app_pid"
report "bare window ($bare)" "$bare_pid"

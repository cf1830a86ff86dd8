# A private X server (Xvfb) with openbox and a throwaway home folder, so the application can be started and looked
# at without the user's own desktop, data or running instance. Source this file, then call private_desktop_start;
# whatever it started is stopped, and the home folder removed, when the script exits.

private_desktop_pids=()
private_desktop_home=""

private_desktop_stop() {
  local pid
  for pid in "${private_desktop_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${private_desktop_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  private_desktop_pids=()
  [[ -n "$private_desktop_home" ]] && rm -rf "$private_desktop_home"
  private_desktop_home=""
}

# Usage: private_desktop_start [WIDTHxHEIGHT]. Exports DISPLAY and HOME; the XDG folders fall back to HOME.
private_desktop_start() {
  local size="${1:-1600x1000}"
  private_desktop_home="$(mktemp -d /tmp/quillstrand-desktop-XXXXXX)"
  trap private_desktop_stop EXIT
  local number_file="$private_desktop_home/display"
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$number_file" >/dev/null 2>&1 &
  private_desktop_pids+=("$!")
  local waited=0
  until [[ "$(cat "$number_file")" == *[0-9]* ]]; do
    ((waited++ < 100)) || { echo "Xvfb did not start" >&2; return 1; }
    sleep 0.1
  done
  export DISPLAY=":$(tr -dc 0-9 <"$number_file")"
  unset WAYLAND_DISPLAY XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_STATE_HOME XDG_RUNTIME_DIR
  export HOME="$private_desktop_home"
  # Without a bus of its own GLib would start one tied to this display.
  export DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/quillstrand-private-desktop"
  openbox --sm-disable >/dev/null 2>&1 &
  private_desktop_pids+=("$!")
  sleep 0.3
}

# Usage: private_desktop_wait_for FILE TEXT SECONDS. True once FILE holds TEXT.
private_desktop_wait_for() {
  local deadline=$((SECONDS + $3))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.02
  done
}

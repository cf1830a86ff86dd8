#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked GNOME keyring as its Secret Service, in a
# throw-away home folder, so the tests exercise a real Secret Service without touching the user's.
set -euo pipefail
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
exec dbus-run-session -- bash -c '
  # The daemon outlives the test briefly: it must not hold the output of the test runner open.
  printf "test-password" | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1
  exec "$@"' bash "$@"

#!/usr/bin/env bash
# Runs a command in a throw-away home on a private D-Bus session, with a recording default application for files
# and folders (it appends each argument to $QUILL_OPENED_LOG). With --file-manager first, a stand-in
# org.freedesktop.FileManager1 on that bus appends what it was asked to show to $QUILL_SHOWN_LOG.
set -euo pipefail
file_manager=0
if [[ "${1:-}" == --file-manager ]]; then
  file_manager=1
  shift
fi
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"
export XDG_RUNTIME_DIR="$home/run" XDG_DATA_DIRS="/usr/share"
export QUILL_OPENED_LOG="$home/opened.log" QUILL_SHOWN_LOG="$home/shown.log" QUILL_FILE_MANAGER="$file_manager"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME" && chmod 700 "$XDG_RUNTIME_DIR"
cat > "$home/record-open" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$@" >> "$QUILL_OPENED_LOG"
SCRIPT
chmod +x "$home/record-open"
cat > "$XDG_DATA_HOME/applications/quill-recorder.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=Recorder
Exec=$home/record-open %u
MimeType=text/plain;text/markdown;inode/directory;application/x-zerosize;application/octet-stream;x-scheme-handler/quill-test;
NoDisplay=true
ENTRY
cat > "$XDG_CONFIG_HOME/mimeapps.list" <<LIST
[Default Applications]
text/plain=quill-recorder.desktop
text/markdown=quill-recorder.desktop
inode/directory=quill-recorder.desktop
application/x-zerosize=quill-recorder.desktop
application/octet-stream=quill-recorder.desktop
x-scheme-handler/quill-test=quill-recorder.desktop
LIST
status=0
dbus-run-session -- bash -c '
  if [[ "$QUILL_FILE_MANAGER" == 1 ]]; then
    /usr/bin/python3 "$0" "$QUILL_SHOWN_LOG" "$HOME/file-manager-ready" &
    for _ in $(seq 100); do [[ -e "$HOME/file-manager-ready" ]] && break; sleep 0.1; done
    [[ -e "$HOME/file-manager-ready" ]] || { echo "the stand-in file manager did not start" >&2; exit 1; }
  fi
  exec "$@"' "$(dirname "$0")/file_manager.py" "$@" || status=$?
exit "$status"

#!/usr/bin/env bash
# Builds the application, starts it on a private X server with a fresh home folder and saves a picture of the
# screen once the main window is up. Usage: scripts/screenshot.sh [picture.png] (default build-app/screenshot.png)
set -euo pipefail
cd "$(dirname "$0")/.."
picture="$(realpath -m "${1:-build-app/screenshot.png}")"
scripts/install-deps.sh
source scripts/lib/app-build.sh
app_build >/dev/null
source scripts/lib/private-desktop.sh
private_desktop_start 1440x900
log="$private_desktop_home/application.log"
build-app/src/app/quillstrand 2>"$log" &
private_desktop_pids=("$!" "${private_desktop_pids[@]}")
if ! private_desktop_wait_for "$log" "[boot] 主窗口显示（" 60; then
  cat "$log" >&2
  echo "the main window did not appear" >&2
  exit 1
fi
# The page fills in what it asked the core for right after its first frame.
sleep 1
/usr/bin/python3 - "$picture" <<'PYTHON'
import sys
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
root = Gdk.get_default_root_window()
picture = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
if picture is None:
    sys.exit("could not read the screen")
picture.savev(sys.argv[1], "png", [], [])
PYTHON
echo "$picture"

#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/deps/*.txt (one per line, "#" comments) that are missing.
# Quiet and quick when everything is present.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
mapfile -t wanted < <(cat "$here"/deps/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
# One dpkg-query for the whole list: asking package by package costs most of a second on every start.
declare -A installed=()
while IFS=' ' read -r package state; do
  [[ "$state" == "install ok installed" ]] && installed["${package%%:*}"]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for package in "${wanted[@]}"; do
  [[ -n "${installed[$package]:-}" ]] || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "[deps] installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if [[ -f "$here/../package.json" ]] && command -v npm >/dev/null; then
  (cd "$here/.." && { [[ -d node_modules ]] && npm ls >/dev/null 2>&1 || npm install --no-audit --no-fund --silent; })
fi

#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/deps/*.txt (one per line, "#" comments) that are missing.
# Quiet and quick when everything is present.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# Read in the shell itself: a warm start does little else here, and each helper process is a few hundredths.
declare -A listed=()
for list in "$here"/deps/*.txt; do
  while IFS= read -r line || [[ -n "$line" ]]; do
    read -ra words <<<"${line%%#*}"
    for package in "${words[@]}"; do
      listed["$package"]=1
    done
  done <"$list"
done
wanted=("${!listed[@]}")

install_missing() {
  # One dpkg-query for the whole list: asking package by package costs most of a second on every start.
  local -A installed=()
  local package state
  while IFS=' ' read -r package state; do
    [[ "$state" == "install ok installed" ]] && installed["${package%%:*}"]=1
  done < <(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null || true)
  local missing=()
  for package in "${wanted[@]}"; do
    [[ -n "${installed[$package]:-}" ]] || missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  echo "[deps] installing: ${missing[*]}"
  local sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# A complete check is remembered with the list it checked until dpkg's database changes (every install or removal
# rewrites it), so a warm start compares two file times instead of reading the package database.
stamp="$here/../.cache/deps-checked"
wanted_text="$(printf '%s\n' "${wanted[@]}")"
if ! [[ -f "$stamp" && "$stamp" -nt /var/lib/dpkg/status && "$(<"$stamp")" == "$wanted_text" ]]; then
  install_missing
  mkdir -p "$(dirname "$stamp")"
  printf '%s\n' "$wanted_text" >"$stamp"
fi

# The npm check is remembered the same way, until package.json, its lock file or node_modules change (npm rewrites
# node_modules/.package-lock.json on every install), so a warm start does not pay for `npm ls`.
npm_stamp="$here/../.cache/npm-checked"
npm_checked() {
  local root="$here/.." file
  [[ -f "$npm_stamp" && -d "$root/node_modules" ]] || return 1
  for file in "$root/package.json" "$root/package-lock.json" "$root/node_modules" "$root/node_modules/.package-lock.json"; do
    [[ ! -e "$file" || "$npm_stamp" -nt "$file" ]] || return 1
  done
}
if [[ -f "$here/../package.json" ]] && command -v npm >/dev/null && ! npm_checked; then
  # With a lockfile, exactly the locked versions (the tests compare against these peers).
  if [[ -f "$here/../package-lock.json" ]]; then
    (cd "$here/.." && { [[ -d node_modules ]] && npm ls >/dev/null 2>&1 || npm ci --no-audit --no-fund --silent; })
  else
    (cd "$here/.." && { [[ -d node_modules ]] && npm ls >/dev/null 2>&1 || npm install --no-audit --no-fund --silent; })
  fi
  mkdir -p "$(dirname "$npm_stamp")"
  touch "$npm_stamp"
fi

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

# The npm check is remembered the same way: with the package.json and lock file it checked (by content), until
# node_modules changes (npm rewrites node_modules/.package-lock.json on every install), so a warm start does not pay
# for `npm ls`. A package.json or lock file unlike the checked one installs the locked tree again: `npm ls` alone
# passes a lock file whose versions moved within package.json's ranges.
root="$here/.."
if [[ -f "$root/package.json" ]] && command -v npm >/dev/null; then
  npm_stamp="$root/.cache/npm-checked"
  npm_wanted="$(cat "$root/package.json" "$root/package-lock.json" 2>/dev/null | sha256sum || true)"
  npm_seen=""
  [[ -f "$npm_stamp" ]] && npm_seen="$(<"$npm_stamp")"
  npm_current=true
  [[ "$npm_seen" == "$npm_wanted" && -d "$root/node_modules" ]] || npm_current=false
  for file in "$root/node_modules" "$root/node_modules/.package-lock.json"; do
    [[ ! -e "$file" || "$npm_stamp" -nt "$file" ]] || npm_current=false
  done
  if ! $npm_current; then
    # With a lockfile, exactly the locked versions (the tests compare against these peers).
    if [[ -f "$root/package-lock.json" ]]; then
      if [[ -n "$npm_seen" && "$npm_seen" != "$npm_wanted" ]]; then
        (cd "$root" && npm ci --no-audit --no-fund --silent)
      else
        (cd "$root" && { [[ -d node_modules ]] && npm ls >/dev/null 2>&1 || npm ci --no-audit --no-fund --silent; })
      fi
    else
      (cd "$root" && { [[ -d node_modules ]] && npm ls >/dev/null 2>&1 || npm install --no-audit --no-fund --silent; })
    fi
    mkdir -p "$(dirname "$npm_stamp")"
    printf '%s\n' "$npm_wanted" >"$npm_stamp"
  fi
fi

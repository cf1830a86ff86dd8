# Builds the application into build-app. Source this file from the repository's folder and call app_build.
#
# A warm start must not pay for Ninja (its start, the reading of its logs, the stat of every file it knows) when
# nothing changed. So a finished build leaves a note of the tree it built (build-app/tree-built): the commit, every
# tracked file that differs from it and every untracked file that is not ignored, each with its size and
# modification time, then the times of the package database, the build's cache and the executable. The next start
# makes the same note of the tree as it is now: equal, and the build is skipped; otherwise Ninja runs. git's own
# status finds the changed tracked files (its index remembers their times), so the note costs one `git status`.
# The tree's part of the note is taken before the build, so a file changed while Ninja ran is built next time.
#
# build-app is configured without Ninja's check of the source globs (a CMake script run by every Ninja call): a
# build also notes the list of file names (build-app/tree-names), and when a file came or went CMake configures
# again, here, before Ninja runs.

# The tree's part of the note on stdout; fails when this is not a git checkout (then Ninja always runs).
app_tree_note() {
  local head
  head=$(git rev-parse --verify -q HEAD 2>/dev/null) || return 1
  local -a entries=()
  # The last entry is git's exit status: a failed status must not read as a tree without changes.
  mapfile -d '' -t entries < <(
    git status --porcelain=v1 -z --untracked-files=all --no-renames 2>/dev/null
    printf 'status %s\0' "$?"
  )
  [[ "${entries[-1]}" == "status 0" ]] || return 1
  unset 'entries[-1]'
  echo "commit $head"
  local entry
  local -a paths=()
  for entry in "${entries[@]}"; do
    echo "changed $entry"
    paths+=("${entry:3}")
  done
  # Each changed or new file by size and time (nanoseconds); a deleted one has only its status line.
  if ((${#paths[@]})); then
    stat --printf '%n %s %.9Y\n' -- "${paths[@]}" 2>/dev/null || true
  fi
}

# The build's part of the note: what else a build depends on or leaves.
app_build_note() {
  stat --printf '%n %s %.9Y\n' -- /var/lib/dpkg/status build-app/CMakeCache.txt build-app/build.ninja \
    build-app/src/app/quillstrand 2>/dev/null || true
}

app_build() {
  local note_file=build-app/tree-built names_file=build-app/tree-names
  local tree="" names
  tree=$(app_tree_note) || tree=""
  if [[ -n "$tree" && -f "$note_file" && "$(<"$note_file")" == "$tree"$'\n'"$(app_build_note)" ]]; then
    return 0
  fi
  rm -f "$note_file"
  names=$(git ls-files -z --cached --others --exclude-standard 2>/dev/null | sha256sum)
  # Configured on the first build, when the glob check is not yet off, and when files came or went since.
  if [[ ! -f build-app/build.ninja || ! -f "$names_file" || "$(<"$names_file")" != "$names" ]] ||
    ! grep -qx 'QUILL_GLOB_CHECK:BOOL=OFF' build-app/CMakeCache.txt 2>/dev/null; then
    cmake -S . -B build-app -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILL_TESTS=OFF -DQUILL_BENCH=OFF \
      -DQUILL_GLOB_CHECK=OFF >/dev/null
  fi
  ninja -C build-app quillstrand
  printf '%s\n' "$names" >"$names_file"
  [[ -z "$tree" ]] || printf '%s\n%s\n' "$tree" "$(app_build_note)" >"$note_file"
}

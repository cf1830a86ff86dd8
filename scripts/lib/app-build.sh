# Builds the application into build-app. Source this file from the repository's folder and call app_build.
#
# A warm start must not pay for Ninja (its start, the reading of its logs, the stat of every file it knows, system
# headers included) when nothing changed. So a finished build leaves a note of the tree it built
# (build-app/tree-built): the commit, every tracked file that differs from it and every untracked file that is not
# ignored, each with its size and modification time. The next start makes the same note of the tree as it is now:
# equal, and nothing the build depends on newer than the note (the package database, the build's cache and rules,
# the executable), and the build is skipped; otherwise Ninja runs. One `git status` makes the note (git's index
# remembers the times of the tracked files); its part of the note is taken before the build, so a file changed while
# Ninja ran is built next time.
#
# build-app is configured without Ninja's check of the source globs (a CMake script run by every Ninja call): a
# build also notes the list of file names (build-app/tree-names), and when a file came or went CMake configures
# again, here, before Ninja runs.

# The note of the tree on stdout; fails when this is not a git checkout (then Ninja always runs).
app_tree_note() {
  local -a entries=()
  # The last entry is git's exit status: a failed status must not read as a tree without changes.
  mapfile -d '' -t entries < <(
    git status --porcelain=v2 -z --branch --untracked-files=all --no-renames 2>/dev/null
    printf 'status %s\0' "$?"
  )
  [[ "${entries[-1]}" == "status 0" ]] || return 1
  unset 'entries[-1]'
  local entry
  local -a paths=()
  for entry in "${entries[@]}"; do
    case "$entry" in
    "# branch.oid "*) echo "${entry#\# }" ;;
    "# "*) ;;
    # Changed: "1 XY sub mH mI mW hH hI path"; unmerged: "u XY sub m1 m2 m3 mW h1 h2 h3 path"; new: "? path".
    "1 "*)
      echo "$entry"
      paths+=("${entry#* * * * * * * * }")
      ;;
    "u "*)
      echo "$entry"
      paths+=("${entry#* * * * * * * * * * }")
      ;;
    "? "*)
      echo "$entry"
      paths+=("${entry#\? }")
      ;;
    *) echo "$entry" ;;
    esac
  done
  # Each changed or new file by size and time (nanoseconds); a deleted one has only its status line.
  if ((${#paths[@]})); then
    stat --printf '%n %s %.9Y\n' -- "${paths[@]}" 2>/dev/null || true
  fi
}

app_build() {
  local note_file=build-app/tree-built names_file=build-app/tree-names
  local tree="" names
  tree=$(app_tree_note) || tree=""
  if [[ -n "$tree" && -f "$note_file" && -f build-app/src/app/quillstrand && "$(<"$note_file")" == "$tree" ]]; then
    local newer=false depended
    for depended in /var/lib/dpkg/status build-app/CMakeCache.txt build-app/build.ninja build-app/src/app/quillstrand; do
      [[ "$depended" -nt "$note_file" ]] && newer=true
    done
    $newer || return 0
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
  # Written last: newer than everything the build left.
  [[ -z "$tree" ]] || printf '%s\n' "$tree" >"$note_file"
}

#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 and runs them from their seed corpora within one fixed total budget,
# FUZZ_BUDGET seconds (default 240), shared equally by the targets (at least 5 s each): a new target takes a share
# of the budget instead of lengthening the run.
set -euo pipefail
cd "$(dirname "$0")/.."
budget="${FUZZ_BUDGET:-240}"
cmake -S . -B build-fuzz -G Ninja -DQUILL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz_all
targets=()
for target in build-fuzz/fuzz/fuzz_*; do [[ -x "$target" ]] && targets+=("$target"); done
((${#targets[@]})) || { echo "[fuzz] no targets built"; exit 1; }
seconds=$((budget / ${#targets[@]}))
((seconds >= 5)) || seconds=5
passed=0
for target in "${targets[@]}"; do
  name="$(basename "$target")"
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  if [[ -d "fuzz/corpus/$name" ]]; then cp -n fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true; fi
  echo "[fuzz] $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 "$corpus" 2>"build-fuzz/$name.log" \
    || { tail -50 "build-fuzz/$name.log"; echo "[fuzz] $name failed"; exit 1; }
  echo "[fuzz] $name: $(ls "$corpus" | wc -l) inputs in the corpus"
  passed=$((passed + 1))
done
echo "fuzz: $passed passed, 0 failed"

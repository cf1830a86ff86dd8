# Builds the application into build-app. Source this file from the repository's folder and call app_build.

app_build() {
  # Configured once: from then on Ninja re-runs CMake by itself whenever a CMakeLists.txt changes, so a warm start
  # pays only for Ninja finding nothing to do (configuring again cost over a second on every start).
  if [[ ! -f build-app/build.ninja ]]; then
    cmake -S . -B build-app -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILL_TESTS=OFF -DQUILL_BENCH=OFF >/dev/null
  fi
  ninja -C build-app quillstrand
}

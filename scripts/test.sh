#!/usr/bin/env bash
# Every test: the default build with its host unit tests, image checks and firmware boots; then
# the host targets again in builds of their own: the README's tools-only line with g++ and a
# Release build with clang++, both with every part of the test platform hidden from configure
# and traced to show that they read nothing of it; a Release build with g++ and everything found
# (build only: g++ at -O3 warns where -O2 does not); a build with AddressSanitizer and
# UndefinedBehaviorSanitizer; the Debian packages of the default build (built and linted; as root
# also installed into a fresh Debian root, used there and removed); the host tools and tests
# cross-built for arm64 and run under qemu-user; and a short pass of each fuzz target over its
# seeds. The extra builds go beside the default one's contents, in $BUILD_DIR/tools-only-gcc,
# tools-only, release-gcc, sanitize, arm64 and fuzz. Each part prints how long it took; a part
# this run cannot do (the fresh root, arm64 without its packages, as a user other than root)
# prints one line naming why and is listed again at the end.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "$0")/lib/common.sh"

ensure_packages "${PACKAGES_BUILD[@]}" "${PACKAGES_FIRMWARE[@]}" "${PACKAGES_TEST[@]}"

LR2_SKIPPED_LOG=$(mktemp)
export LR2_SKIPPED_LOG
trap 'rm -f "$LR2_SKIPPED_LOG"' EXIT

# The default build builds target every-test: what its tests read, and nothing else.
timed "default build (RelWithDebInfo, g++)" configure_and_build --target every-test
timed "default build: every test" ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)"

# tools_only LABEL DIR CMAKE_ARGS...: a tools-only build, its tests, and the check of the traces.
tools_only() {
  local label=$1 dir=$2
  shift 2
  timed "$label" tools_only_build "$dir" "$@"
  timed "$label: its tests" traced "$dir/trace.ctest" ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)"
  timed "$label: nothing of the test platform used" "$ROOT/scripts/lib/check_tools_only_trace.sh" "$dir"/trace.*
}
# The README's line for the tools alone, as a Debian user runs it: g++, the default build type.
tools_only "tools-only build (the README's line: g++, RelWithDebInfo; the test platform hidden)" \
  "$BUILD_DIR/tools-only-gcc" -DLR2_HOST_ONLY=ON -DCMAKE_CXX_COMPILER=g++
tools_only "tools-only build (Release, clang++, the test platform hidden)" \
  "$BUILD_DIR/tools-only" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++

# g++ at -O3 with capstone and z3: the decoder, the listing and the proof built as a Release
# package of the host tools would be.
release_gcc() {
  local dir=$BUILD_DIR/release-gcc
  configure_and_build_in "$dir" -DCMAKE_BUILD_TYPE=Release -DLR2_HOST_ONLY=ON -DCMAKE_CXX_COMPILER=g++ || return
  [ -x "$dir/tools/image_proof/image_proof" ] || {
    echo "test.sh: $dir has no image_proof: configure left capstone or z3 out; see its Left out: lines" \
      "(cmake -S $ROOT -B $dir) and install what they name" >&2
    return 1
  }
}
timed "host build (Release, g++, capstone and z3 found): build only" release_gcc

# In Debug: unoptimised code keeps every access the sanitizers watch, and builds in a third of
# the time that -O2 with instrumentation takes.
timed "sanitizer build (LR2_SANITIZE, Debug), host targets" configure_and_build_in "$BUILD_DIR/sanitize" \
  -DCMAKE_BUILD_TYPE=Debug -DLR2_SANITIZE=ON -DLR2_HOST_ONLY=ON -- --target every-test
timed "sanitizer build: host tests" ctest --test-dir "$BUILD_DIR/sanitize" --output-on-failure --parallel "$(nproc)"

# The Debian packages of the default build (built and linted; as root installed into a fresh
# Debian root, used and removed there), and the host tools and tests cross-built for arm64 and run
# under qemu-user (skipped, naming what is missing, where a user other than root lacks them).
timed "Debian packages: built, linted, installed, used, removed" env PACKAGE_BUILD_DIR="$BUILD_DIR" \
  "$ROOT/scripts/package_check.sh"
timed "arm64: cross build and host tests under qemu-user" env LR2_ARM64_MISSING=skip "$ROOT/scripts/arm64_check.sh"

timed "fuzz build (LR2_FUZZ)" configure_and_build_in "$BUILD_DIR/fuzz" -DLR2_FUZZ=ON -DLR2_HOST_ONLY=ON \
  -DCMAKE_CXX_COMPILER=clang++ -- --target fuzzers
timed "fuzz regression pass" "$ROOT/tests/fuzz/run_fuzzers.sh" --build-dir "$BUILD_DIR/fuzz" --images-dir "$BUILD_DIR" \
  --runs 20000

print_timings
if [ -s "$LR2_SKIPPED_LOG" ]; then
  echo "=== skipped in this run"
  sed 's/^/  /' "$LR2_SKIPPED_LOG"
fi

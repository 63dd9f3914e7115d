#!/usr/bin/env bash
# Every test: the default build with its host unit tests, image checks and firmware boots; then
# the host tests again in a Release build with clang++ as the host compiler, in a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, and a short pass of each fuzz target over its
# seeds. The extra builds go beside the default one's contents: $BUILD_DIR/clang-release,
# $BUILD_DIR/sanitize and $BUILD_DIR/fuzz. Each part prints how long it took.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"

ensure_packages "${PACKAGES_BUILD[@]}" "${PACKAGES_FIRMWARE[@]}"

# The tests that need no firmware boot: all but firmware.*.
HOST_TESTS=(-E '^firmware\.')

timed "default build (RelWithDebInfo, g++)" configure_and_build
timed "default build: every test" ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)"

timed "Release build, clang++" configure_and_build_in "$BUILD_DIR/clang-release" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER=clang++
timed "Release build, clang++: host tests" ctest --test-dir "$BUILD_DIR/clang-release" --output-on-failure \
  --parallel "$(nproc)" "${HOST_TESTS[@]}"

timed "sanitizer build (LR2_SANITIZE)" configure_and_build_in "$BUILD_DIR/sanitize" -DLR2_SANITIZE=ON
timed "sanitizer build: host tests" ctest --test-dir "$BUILD_DIR/sanitize" --output-on-failure \
  --parallel "$(nproc)" "${HOST_TESTS[@]}"

timed "fuzz build (LR2_FUZZ)" configure_and_build_in "$BUILD_DIR/fuzz" -DLR2_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
  -- --target fuzzers
timed "fuzz regression pass" "$ROOT/tests/fuzz/run_fuzzers.sh" --build-dir "$BUILD_DIR/fuzz" --images-dir "$BUILD_DIR" \
  --runs 20000

print_timings

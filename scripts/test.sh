#!/usr/bin/env bash
# Every test: the default build with its host unit tests, image checks and firmware boots; then
# the host targets again in three builds of their own: a Release build with clang++ that hides
# every part of the test platform from configure (the tools-only build, traced to show that it
# reads nothing of the test platform), a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, the Debian package of the default build (installed, used and
# removed: as root), the host tools and tests cross-built for arm64 and run under qemu-user, and a
# short pass of each fuzz target over its seeds. The extra builds go beside the default one's
# contents: $BUILD_DIR/tools-only, $BUILD_DIR/sanitize, $BUILD_DIR/arm64 and $BUILD_DIR/fuzz.
# Each part prints how long it took.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"

ensure_packages "${PACKAGES_BUILD[@]}" "${PACKAGES_FIRMWARE[@]}" "${PACKAGES_TEST[@]}"

# The default build builds target every-test: what its tests read, and nothing else.
timed "default build (RelWithDebInfo, g++)" configure_and_build --target every-test
timed "default build: every test" ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)"

TOOLS_ONLY=$BUILD_DIR/tools-only
timed "tools-only build (Release, clang++, the test platform hidden)" tools_only_build "$TOOLS_ONLY"
timed "tools-only build: its tests" traced "$TOOLS_ONLY/trace.ctest" \
  ctest --test-dir "$TOOLS_ONLY" --output-on-failure --parallel "$(nproc)"
timed "tools-only build: nothing of the test platform used" "$ROOT/scripts/lib/check_tools_only_trace.sh" \
  "$TOOLS_ONLY"/trace.*

# In Debug: unoptimised code keeps every access the sanitizers watch, and builds in a third of
# the time that -O2 with instrumentation takes.
timed "sanitizer build (LR2_SANITIZE, Debug), host targets" configure_and_build_in "$BUILD_DIR/sanitize" \
  -DCMAKE_BUILD_TYPE=Debug -DLR2_SANITIZE=ON -DLR2_HOST_ONLY=ON -- --target every-test
timed "sanitizer build: host tests" ctest --test-dir "$BUILD_DIR/sanitize" --output-on-failure --parallel "$(nproc)"

# The Debian package of the default build, installed, used and removed again (as root), and the
# host tools and tests cross-built for arm64 and run under qemu-user.
timed "Debian package: built, linted, installed, used, removed" env PACKAGE_BUILD_DIR="$BUILD_DIR" \
  "$ROOT/scripts/package_check.sh"
timed "arm64: cross build and host tests under qemu-user" "$ROOT/scripts/arm64_check.sh"

timed "fuzz build (LR2_FUZZ)" configure_and_build_in "$BUILD_DIR/fuzz" -DLR2_FUZZ=ON -DLR2_HOST_ONLY=ON \
  -DCMAKE_CXX_COMPILER=clang++ -- --target fuzzers
timed "fuzz regression pass" "$ROOT/tests/fuzz/run_fuzzers.sh" --build-dir "$BUILD_DIR/fuzz" --images-dir "$BUILD_DIR" \
  --runs 20000

print_timings

#!/bin/bash
# The host tools and host tests cross-built for arm64 with Debian's cross toolchain and multiarch
# libraries, and the host tests run under qemu-user (LR2_HOST_ONLY: no firmware images, no
# firmware boots; those stay x86 and are built and run by scripts/test.sh). The build goes to
# $BUILD_DIR/arm64. Root adds the arm64 architecture and packages where they are missing; for
# another user the script stops, naming them and the command that adds them (exit 1), or, with
# LR2_ARM64_MISSING=skip, says so on one line and exits 0.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "$0")/lib/common.sh"

ARM64_PACKAGES=(crossbuild-essential-arm64 qemu-user cmake make pkg-config scdoc man-db file
                liblzma-dev:arm64 libgtest-dev:arm64 libcapstone-dev:arm64 libz3-dev:arm64)
dir=$BUILD_DIR/arm64

# The arm64 packages come from the same archive once dpkg knows the architecture; root adds what
# is missing. For another user, what is missing stops the script with the command that adds it,
# or, with LR2_ARM64_MISSING=skip (scripts/test.sh), skips it with the same line.
has_arch=yes
dpkg --print-foreign-architectures | grep -qx arm64 || has_arch=no
mapfile -t missing < <(missing_packages "${ARM64_PACKAGES[@]}")
if [ "$has_arch" = no ] || [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    if [ "$has_arch" = no ]; then
      dpkg --add-architecture arm64
      apt-get update -q
    fi
    ensure_packages "${ARM64_PACKAGES[@]}"
  else
    add="sudo apt-get install -y ${missing[*]}"
    what="missing packages ${missing[*]}"
    if [ "$has_arch" = no ]; then
      add="sudo dpkg --add-architecture arm64 && sudo apt-get update && $add"
      what="dpkg has no arm64 architecture; $what"
    fi
    if [ "${LR2_ARM64_MISSING:-}" = skip ]; then
      skipped "the arm64 cross build and its tests: $what; add them as root with: $add"
      exit 0
    fi
    echo "arm64_check.sh: $what; add them as root with: $add" >&2
    exit 1
  fi
fi

cross_build() {
  configure_and_build_in "$dir" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/aarch64-linux-gnu.cmake" \
    -DLR2_HOST_ONLY=ON || return
  file -b "$dir/tools/image_check/image_check" | grep -q 'ARM aarch64' || {
    echo "arm64_check.sh: $dir/tools/image_check/image_check is not an arm64 program" >&2
    return 1
  }
}
# Every test of the host-only build; ctest runs each binary through the toolchain's emulator.
emulated_tests() { ctest --test-dir "$dir" -j "$(nproc)" --output-on-failure; }

timed "arm64: cross build of the host tools and tests" cross_build
timed "arm64: host tests under qemu-user" emulated_tests
print_timings

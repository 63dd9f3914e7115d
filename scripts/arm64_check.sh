#!/bin/bash
# The host tools and host tests cross-built for arm64 with Debian's cross toolchain and multiarch
# libraries, and the host tests run under qemu-user (LR2_HOST_ONLY: no firmware images, no
# firmware boots; those stay x86 and are built and run by scripts/test.sh). The build goes to
# $BUILD_DIR/arm64.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "$0")/lib/common.sh"

ARM64_PACKAGES=(crossbuild-essential-arm64 qemu-user cmake make pkg-config scdoc man-db file
                liblzma-dev:arm64 libgtest-dev:arm64 libcapstone-dev:arm64 libz3-dev:arm64)
dir=$BUILD_DIR/arm64

# The arm64 packages come from the same archive once dpkg knows the architecture.
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Add the architecture with:  sudo dpkg --add-architecture arm64 && sudo apt-get update" >&2
    exit 1
  fi
  dpkg --add-architecture arm64
  apt-get update -q
fi
ensure_packages "${ARM64_PACKAGES[@]}"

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

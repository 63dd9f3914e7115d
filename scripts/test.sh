#!/usr/bin/env bash
# Every test: host unit tests, the image check of every built image, and the firmware boots.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"

ensure_packages "${PACKAGES_BUILD[@]}" "${PACKAGES_FIRMWARE[@]}"
configure_and_build
ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)"

#!/usr/bin/env bash
# The main job: build the driver image, show what it is made of, and boot it in UEFI firmware
# (OVMF under QEMU) with the test application playing the platform.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"

ensure_packages "${PACKAGES_BUILD[@]}" "${PACKAGES_FIRMWARE[@]}"
configure_and_build --target LegacyRegion2Bridge testbed-disk
echo "== The driver image"
ctest --test-dir "$BUILD_DIR" -R '^image_check\.LegacyRegion2Bridge$' --verbose | sed -n 's/^[0-9]*: //p'
echo "== The driver in firmware: OVMF on QEMU q35"
"$ROOT/tests/firmware/run_boot.sh" --platform ovmf --machine q35 --timeout 120 \
  --disk "$BUILD_DIR/testbed-disk" --work "$BUILD_DIR/testbed-runs/demo" --show

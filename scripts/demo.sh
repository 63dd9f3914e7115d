#!/usr/bin/env bash
# The main job: build the driver image, show what it is made of, and boot it in UEFI firmware
# (OVMF under QEMU): once against a recording fake of the consumed protocol, to show what each
# operation is asked and answers, and once on the QEMU chipset provider, to show it switching
# the machine's legacy region.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"

ensure_packages "${PACKAGES_BUILD[@]}" "${PACKAGES_FIRMWARE[@]}"
configure_and_build --target LegacyRegion2Bridge LegacyRegion2BridgePackages testbed-disk chain-disk
echo "== The driver image"
ctest --test-dir "$BUILD_DIR" -R '^image_check\.LegacyRegion2Bridge$' --verbose | sed -n 's/^[0-9]*: //p'
echo "== Packaged for PI firmware"
ls -l "$BUILD_DIR"/efi/LegacyRegion2Bridge.{efi,depex,ffs,fv} | awk '{print "  " $5 " bytes  " $9}'
echo
echo "== In firmware (OVMF, QEMU q35), against a recording fake of EFI_LEGACY_REGION_PROTOCOL"
"$ROOT/tests/firmware/run_boot.sh" --platform ovmf --machine q35 --timeout 120 \
  --disk "$BUILD_DIR/testbed-disk" --work "$BUILD_DIR/testbed-runs/demo-fake" --show
echo
echo "== In firmware (OVMF, QEMU q35), on the chipset: the QEMU PAM provider, then the driver"
"$ROOT/tests/firmware/run_boot.sh" --platform ovmf --machine q35 --timeout 120 \
  --disk "$BUILD_DIR/chain-disk" --work "$BUILD_DIR/testbed-runs/demo-chain" --show

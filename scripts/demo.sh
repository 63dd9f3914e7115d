#!/usr/bin/env bash
# The main job: build the driver image (x86-64 and IA32), show what it is made of, and boot it in
# UEFI firmware (OVMF under QEMU): once against a recording fake of the consumed protocol, to
# show what each operation is asked and answers, once on the QEMU chipset provider, to show it
# switching the machine's legacy region, once in IA32 firmware, once shadowing a network card's
# option ROM into the legacy region, the job a legacy-BIOS compatibility layer gives it, and once
# resident in the platform's flash image, started by the DXE dispatcher during boot.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"

ensure_packages "${PACKAGES_BUILD[@]}" "${PACKAGES_FIRMWARE[@]}"
# Target demo builds what this script reads, and nothing else (tests/CMakeLists.txt lists it).
configure_and_build --target demo
echo "== The driver image (x86-64)"
ctest --test-dir "$BUILD_DIR" -R '^image_check\.LegacyRegion2Bridge$' --verbose | sed -n 's/^[0-9]*: //p'
echo "== The x86-64 image's five operations proven for every input against their contract (paths, time)"
"$BUILD_DIR/tools/image_proof/image_proof" --image "$BUILD_DIR/efi/LegacyRegion2Bridge.efi" \
  --map "$BUILD_DIR/efi/LegacyRegion2Bridge.map" --report
echo "== The same sources as an IA32 image: its sections and the size of each operation"
ctest --test-dir "$BUILD_DIR" -R '^image_check\.LegacyRegion2Bridge\.ia32$' --verbose | sed -n 's/^[0-9]*: //p' |
  grep -E '^(image|file size|subsystem|section|\.[a-z]+ |[A-Za-z]+: [0-9]+ instructions)'
echo "== The IA32 image's five operations proven for every input against their contract (paths, time)"
"$BUILD_DIR/tools/image_proof/image_proof" --image "$BUILD_DIR/efi/ia32/LegacyRegion2Bridge.efi" \
  --map "$BUILD_DIR/efi/ia32/LegacyRegion2Bridge.map" --report
echo
echo "== Packaged for PI firmware"
ls -l "$BUILD_DIR"/efi/LegacyRegion2Bridge.{efi,depex,ffs,fv} "$BUILD_DIR"/efi/ia32/LegacyRegion2Bridge.{efi,ffs} |
  awk '{print "  " $5 " bytes  " $9}'
echo
echo "== In firmware (OVMF, QEMU q35), against a recording fake of EFI_LEGACY_REGION_PROTOCOL"
"$ROOT/tests/testbed/run_boot.sh" --platform ovmf --machine q35 --timeout 120 \
  --disk "$BUILD_DIR/testbed-disk" --work "$BUILD_DIR/testbed-runs/demo-fake" --show
echo
echo "== In firmware (OVMF, QEMU q35), on the chipset: the QEMU PAM provider, then the driver"
"$ROOT/tests/testbed/run_boot.sh" --platform ovmf --machine q35 --timeout 120 \
  --disk "$BUILD_DIR/chain-disk" --work "$BUILD_DIR/testbed-runs/demo-chain" --show
echo
echo "== In IA32 firmware (OVMF IA32, QEMU q35): the IA32 image, the same table of cases (summary)"
"$ROOT/tests/testbed/run_boot.sh" --platform ovmf-ia32 --machine q35 --timeout 120 \
  --disk "$BUILD_DIR/testbed-disk-ia32" --work "$BUILD_DIR/testbed-runs/demo-ia32"
echo
echo "== In firmware (OVMF, QEMU q35, with an e1000 network card): the legacy image of its option ROM"
echo "   shadowed at 0xC0000 through the Legacy Region 2 protocol, with the PAM registers before, after"
echo "   UnLock and the copy, and after Lock"
"$ROOT/tests/testbed/run_boot.sh" --platform ovmf --machine q35 --timeout 120 --device e1000 \
  --disk "$BUILD_DIR/shadow-disk-1" --work "$BUILD_DIR/testbed-runs/demo-shadow" --show
echo
echo "== Resident in the platform's flash: the driver and the QEMU provider added to the DXE volume of"
echo "   Debian's OVMF_CODE_4M.fd by firmware_image insert"
mkdir -p "$BUILD_DIR/demo"
"$BUILD_DIR/tools/firmware_image/firmware_image" insert --image /usr/share/OVMF/OVMF_CODE_4M.fd \
  --out "$BUILD_DIR/demo/ovmf-with-legacy-region2.fd" \
  "$BUILD_DIR/efi/LegacyRegion2Bridge.ffs" "$BUILD_DIR/efi/QemuLegacyRegion.ffs"
echo
echo "== That flash image booted (QEMU q35) from a disk with only the test application: both protocols"
echo "   present at boot, the image that holds the record, the chain run, and the page bits the firmware"
echo "   gave each page of the driver's image"
"$ROOT/tests/testbed/run_boot.sh" --platform ovmf --machine q35 --timeout 120 \
  --code "$BUILD_DIR/demo/ovmf-with-legacy-region2.fd" \
  --disk "$BUILD_DIR/resident-disk" --work "$BUILD_DIR/testbed-runs/demo-resident" --show
echo
echo "== A legacy ROM run from the shadow (QEMU q35, standard VGA): LegacyRegion2Check shadows the VGA"
echo "   ROM through the Legacy Region 2 protocol, runs its init in real mode with the shadow writable,"
echo "   locks it, and calls INT 10h from the locked shadow to set text mode and print a line"
"$ROOT/tests/testbed/run_boot.sh" --platform ovmf --machine q35 --timeout 120 --device VGA \
  --disk "$BUILD_DIR/check-disk" --work "$BUILD_DIR/testbed-runs/demo-check" --show \
  --png "$BUILD_DIR/demo/legacy-rom-screen.png"
echo "   The screen the ROM drew: $BUILD_DIR/demo/legacy-rom-screen.png"

# Resident firmware: Debian's OVMF flash images with the Legacy Region 2 driver and the QEMU
# provider added to their DXE volume by firmware_image insert, so that the DXE dispatcher starts
# both during boot, before any boot option; and copies of the driver linked wrongly on purpose
# (code writable, data executable), put into a flash image the same way, which the resident
# run's page check must catch.
set(RESIDENT_FIRMWARE_DIR ${CMAKE_BINARY_DIR}/flash-images)
set(STOCK_OVMF_CODE /usr/share/OVMF/OVMF_CODE_4M.fd)
set(STOCK_OVMF_CODE_SECBOOT /usr/share/OVMF/OVMF_CODE_4M.secboot.fd)
file(MAKE_DIRECTORY ${RESIDENT_FIRMWARE_DIR})
get_target_property(resident_provider_file QemuLegacyRegion EFI_FIRMWARE_FILE)

# resident_firmware(<target> CODE <stock flash image> OUT <flash image> DRIVER <image target>):
# OUT is CODE with the firmware file of DRIVER and the QEMU provider's in its DXE volume.
function(resident_firmware TARGET)
  cmake_parse_arguments(FIRMWARE "" "CODE;OUT;DRIVER" "" ${ARGN})
  get_target_property(driver_file ${FIRMWARE_DRIVER} EFI_FIRMWARE_FILE)
  add_custom_command(
    OUTPUT ${FIRMWARE_OUT}
    COMMAND firmware_image insert --image ${FIRMWARE_CODE} --out ${FIRMWARE_OUT}
            ${driver_file} ${resident_provider_file}
    DEPENDS firmware_image ${FIRMWARE_CODE} ${driver_file} ${resident_provider_file}
    COMMENT "Adding ${FIRMWARE_DRIVER} and QemuLegacyRegion to the DXE volume of ${FIRMWARE_CODE}"
    VERBATIM)
  add_custom_target(${TARGET} ALL DEPENDS ${FIRMWARE_OUT})
  add_dependencies(${TARGET} ${FIRMWARE_DRIVER}.packages QemuLegacyRegion.packages)
endfunction()

resident_firmware(ovmf-with-legacy-region2 DRIVER LegacyRegion2Bridge
  CODE ${STOCK_OVMF_CODE} OUT ${RESIDENT_FIRMWARE_DIR}/ovmf-with-legacy-region2.fd)
resident_firmware(ovmf-with-legacy-region2.secboot DRIVER LegacyRegion2Bridge
  CODE ${STOCK_OVMF_CODE_SECBOOT} OUT ${RESIDENT_FIRMWARE_DIR}/ovmf-with-legacy-region2.secboot.fd)

# Updating and undoing: an image holding an older build of the driver (another version section,
# the same file name), that build replaced by the current one; and the resident image with the
# driver removed again, the provider left in place.
get_target_property(resident_bridge_image LegacyRegion2Bridge EFI_IMAGE)
get_target_property(resident_bridge_ffs LegacyRegion2Bridge EFI_FIRMWARE_FILE)
# The older build is a test copy: in the tests' own folder, named for its version.
set(older_bridge_dir ${CMAKE_BINARY_DIR}/test-images/older-0.9.0)
set(older_bridge ${older_bridge_dir}/LegacyRegion2Bridge.ffs)
set(older_image ${RESIDENT_FIRMWARE_DIR}/ovmf-with-older-legacy-region2.fd)
set(replaced_image ${RESIDENT_FIRMWARE_DIR}/ovmf-with-legacy-region2.replaced.fd)
set(removed_image ${RESIDENT_FIRMWARE_DIR}/ovmf-with-legacy-region2.removed.fd)
file(MAKE_DIRECTORY ${older_bridge_dir})
add_custom_command(
  OUTPUT ${older_bridge} ${older_image} ${replaced_image}
  COMMAND make_firmware_file --image ${resident_bridge_image} --out-dir ${older_bridge_dir} --name LegacyRegion2Bridge
          --version 0.9.0 --file-guid ${BRIDGE_FILE_GUID} --depex legacy-region
  COMMAND firmware_image insert --image ${STOCK_OVMF_CODE} --out ${older_image} ${older_bridge} ${resident_provider_file}
  COMMAND firmware_image replace --image ${older_image} --out ${replaced_image} ${resident_bridge_ffs}
  DEPENDS make_firmware_file firmware_image ${STOCK_OVMF_CODE} ${resident_bridge_image} ${resident_bridge_ffs}
          ${resident_provider_file}
  COMMENT "Replacing an older build of LegacyRegion2Bridge in a flash image with the current one"
  VERBATIM)
add_custom_command(
  OUTPUT ${removed_image}
  COMMAND firmware_image remove --image ${RESIDENT_FIRMWARE_DIR}/ovmf-with-legacy-region2.fd --out ${removed_image}
          ${BRIDGE_FILE_GUID}
  DEPENDS firmware_image ${RESIDENT_FIRMWARE_DIR}/ovmf-with-legacy-region2.fd
  COMMENT "Removing LegacyRegion2Bridge from the resident flash image"
  VERBATIM)
add_custom_target(ovmf-with-legacy-region2.replaced ALL DEPENDS ${replaced_image})
add_dependencies(ovmf-with-legacy-region2.replaced LegacyRegion2Bridge.packages QemuLegacyRegion.packages)
add_custom_target(ovmf-with-legacy-region2.removed ALL DEPENDS ${removed_image})
add_dependencies(ovmf-with-legacy-region2.removed ovmf-with-legacy-region2)

# The disks hold the test application and its run file only: everything else is in the flash.
testbed_disk(resident-disk RUN resident)
if(LR2_SIGNED_IMAGES)
  testbed_disk(resident-secure-boot-disk RUN resident-secure-boot SIGNED)
endif()
testbed_disk(resident-removed-disk RUN resident-removed)

add_firmware_boot_test(ovmf-resident.q35.resident resident-disk NEEDS ovmf-with-legacy-region2
  --platform ovmf --machine q35 --code ${RESIDENT_FIRMWARE_DIR}/ovmf-with-legacy-region2.fd)
add_firmware_boot_test(ovmf-resident.pc.resident resident-disk NEEDS ovmf-with-legacy-region2
  --platform ovmf --machine pc --code ${RESIDENT_FIRMWARE_DIR}/ovmf-with-legacy-region2.fd)
add_firmware_boot_test(ovmf-resident-replaced.q35.resident resident-disk NEEDS ovmf-with-legacy-region2.replaced
  --platform ovmf --machine q35 --code ${replaced_image})
add_firmware_boot_test(ovmf-resident-removed.q35.resident-removed resident-removed-disk
  NEEDS ovmf-with-legacy-region2.removed --platform ovmf --machine q35 --code ${removed_image})
add_firmware_boot_test(ovmf-resident-secure-boot.q35.resident-secure-boot resident-secure-boot-disk
  NEEDS ovmf-with-legacy-region2.secboot --platform ovmf-secboot --machine q35 --code ${RESIDENT_FIRMWARE_DIR}/ovmf-with-legacy-region2.secboot.fd)

# The driver linked with its code writable, and with its read-only data executable, each
# packaged under the driver's own file name and dependency expression, so that the firmware
# takes it for the driver. The image check, with the driver's arguments, refuses both (code both
# writable and executable; the record and GUIDs not in non-executable data), so they are built
# unchecked; the resident run must fail on the page bits the firmware gave them, with the
# check's own message.
set(MISLINKED_BRIDGE_SOURCES ${BRIDGE_SOURCES})
list(TRANSFORM MISLINKED_BRIDGE_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)
set(MISLINKED_writable-code LegacyRegion2BridgeWritableCode /section:.text,RWE
    "a page of the driver's code is not present, read-only and executable")
set(MISLINKED_executable-data LegacyRegion2BridgeExecutableData /section:.rdata,RE
    "a page of the driver's image outside its code is executable")
foreach(fault writable-code executable-data)
  list(GET MISLINKED_${fault} 0 name)
  list(GET MISLINKED_${fault} 1 link_option)
  list(GET MISLINKED_${fault} 2 expected_failure)
  add_efi_image(${name} SUBSYSTEM efi_boot_service_driver ENTRY DriverEntry
    SOURCES ${MISLINKED_BRIDGE_SOURCES} UNCHECKED EXTRA_LINK_OPTIONS ${link_option})
  add_firmware_file_package(${name} FILE_GUID ${BRIDGE_FILE_GUID} DEPEX legacy-region)
  resident_firmware(ovmf-with-legacy-region2.${fault} DRIVER ${name}
    CODE ${STOCK_OVMF_CODE} OUT ${RESIDENT_FIRMWARE_DIR}/ovmf-with-legacy-region2.${fault}.fd)
  add_firmware_boot_test(ovmf-resident-${fault}.q35.resident resident-disk NEEDS ovmf-with-legacy-region2.${fault}
    --platform ovmf --machine q35 --code ${RESIDENT_FIRMWARE_DIR}/ovmf-with-legacy-region2.${fault}.fd --expect-fail ${expected_failure})
endforeach()

# The host tests read the built image and run the tool against it.
get_target_property(resident_bridge_file LegacyRegion2Bridge EFI_FIRMWARE_FILE)
target_compile_definitions(host_tests PRIVATE
  RESIDENT_OVMF_CODE="${RESIDENT_FIRMWARE_DIR}/ovmf-with-legacy-region2.fd"
  BRIDGE_FIRMWARE_FILE="${resident_bridge_file}" PROVIDER_FIRMWARE_FILE="${resident_provider_file}"
  REPLACED_OVMF_CODE="${replaced_image}" REMOVED_OVMF_CODE="${removed_image}"
  BRIDGE_FILE_GUID="${BRIDGE_FILE_GUID}" PROVIDER_FILE_GUID="${PROVIDER_FILE_GUID}"
  FIRMWARE_IMAGE="$<TARGET_FILE:firmware_image>")
add_dependencies(host_tests ovmf-with-legacy-region2 ovmf-with-legacy-region2.replaced ovmf-with-legacy-region2.removed
  LegacyRegion2Bridge.ia32.packages firmware_image)

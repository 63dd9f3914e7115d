# The data EFI compression is measured on and judged on beside the stock DXE volume
# (efi_compression_data_sets.h): the EFI images of the board's package, and the ROMs of ipxe-qemu
# and seabios where the build has them.
set(compression_images "")
set(compression_image_targets "")
foreach(image LegacyRegion2Bridge QemuLegacyRegion LegacyRegion2Check)
  foreach(arch IN LISTS EFI_ARCHITECTURES)
    efi_target(target ${image} ${arch})
    get_target_property(file ${target} EFI_IMAGE)
    list(APPEND compression_images ${file})
    list(APPEND compression_image_targets ${target})
  endforeach()
endforeach()
set(compression_sets --set "the board package's EFI images" ${compression_images})
set(compression_roms "")
if(LR2_OPTION_ROM_FILE_TESTS)
  file(GLOB ipxe_roms /usr/lib/ipxe/qemu/*.rom)
  file(GLOB seabios_images /usr/share/seabios/*.bin)
  list(APPEND compression_sets --set "ipxe-qemu's option ROMs" ${ipxe_roms} --set "seabios's images" ${seabios_images})
  set(compression_roms ${ipxe_roms} ${seabios_images})
endif()

# EFI compression with the firmware as the judge. The decompress run: OVMF's own
# EFI_DECOMPRESS_PROTOCOL on a table of buffers our encoder compressed at build time. And a flash
# image whose bridge file holds its sections inside an EFI-compressed section, which the DXE core
# must decompress to dispatch the driver: the resident run on it.
add_executable(make_decompress_cases testbed/make_decompress_cases.cpp)
target_link_libraries(make_decompress_cases PRIVATE efi_compression codecs pi_image output_file)
get_target_property(decompress_driver LegacyRegion2Bridge EFI_IMAGE)
get_target_property(decompress_volume LegacyRegion2Bridge EFI_FIRMWARE_VOLUME)
set(decompress_cases ${CMAKE_BINARY_DIR}/testbed-cases/decompress-cases)
add_custom_command(
  OUTPUT ${decompress_cases}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/testbed-cases
  COMMAND make_decompress_cases --driver ${decompress_driver} --volume ${decompress_volume}
          --ovmf ${STOCK_OVMF_CODE} --out ${decompress_cases} ${compression_sets}
  DEPENDS make_decompress_cases ${decompress_driver} ${decompress_volume} ${STOCK_OVMF_CODE} ${compression_images}
          ${compression_roms}
  COMMENT "Compressing the decompress run's table of buffers"
  VERBATIM)
testbed_disk(decompress-disk RUN decompress FILES ${decompress_cases} decompress-cases)
add_dependencies(decompress-disk LegacyRegion2Bridge.packages ${compression_image_targets})
add_firmware_boot_test(ovmf.q35.decompress decompress-disk --platform ovmf --machine q35)
# Every stream of the codec's figures (below) is among the table's buffers.
target_sources(make_decompress_cases PRIVATE host/efi_compression_data_sets.cpp)

# The bridge packaged with its sections compressed (make_firmware_file --compress KIND), beside
# the QEMU provider in the DXE volume of the stock image.
get_target_property(compressed_bridge_image LegacyRegion2Bridge EFI_IMAGE)
foreach(kind efi efi-wide lzma)
  set(dir ${CMAKE_BINARY_DIR}/efi/compressed-${kind})
  set(file ${dir}/LegacyRegion2Bridge.ffs)
  set(flash ${RESIDENT_FIRMWARE_DIR}/ovmf-with-legacy-region2.${kind}-compressed.fd)
  add_custom_command(
    OUTPUT ${file} ${flash}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND make_firmware_file --image ${compressed_bridge_image} --out-dir ${dir} --name LegacyRegion2Bridge
            --version ${PROJECT_VERSION} --file-guid ${BRIDGE_FILE_GUID} --depex legacy-region --compress ${kind}
    COMMAND firmware_image insert --image ${STOCK_OVMF_CODE} --out ${flash} ${file} ${resident_provider_file}
    DEPENDS make_firmware_file firmware_image ${compressed_bridge_image} ${STOCK_OVMF_CODE}
            ${resident_provider_file}
    COMMENT "Adding LegacyRegion2Bridge, its sections compressed (${kind}), and QemuLegacyRegion to ${STOCK_OVMF_CODE}"
    VERBATIM)
  add_custom_target(ovmf-with-legacy-region2.${kind}-compressed ALL DEPENDS ${flash})
  add_dependencies(ovmf-with-legacy-region2.${kind}-compressed LegacyRegion2Bridge QemuLegacyRegion.packages)
endforeach()
# Debian's OVMF (2022.11) extracts EFI-compressed and LZMA sections in its DXE core; it has no
# extraction for the wide-window variant's GUID, so that image is built but not booted: there
# the bridge is never dispatched.
foreach(kind efi lzma)
  add_firmware_boot_test(ovmf-resident-${kind}-compressed.q35.resident resident-disk
    NEEDS ovmf-with-legacy-region2.${kind}-compressed --platform ovmf --machine q35 --code ${RESIDENT_FIRMWARE_DIR}/ovmf-with-legacy-region2.${kind}-compressed.fd)
endforeach()
# The host tests of the compressed sections read the built driver and its firmware file, run
# make_firmware_file as built and look into the flash images booted above.
target_sources(host_tests PRIVATE host/compressed_sections_test.cpp)
target_compile_definitions(host_tests PRIVATE COMPRESSED_RESIDENT_DIR="${RESIDENT_FIRMWARE_DIR}")
add_dependencies(host_tests ovmf-with-legacy-region2.efi-compressed ovmf-with-legacy-region2.lzma-compressed
  ovmf-with-legacy-region2.efi-wide-compressed)

# The codec's figures (ctest -R efi_compression.figures -V): our encoder against version 1.0.0's,
# both encoders' speed and the decoder's, and LZMA's size, on the data sets above; about 20
# seconds on one core. Speeds under the sanitizers say nothing: not there.
add_executable(efi_compression_figures host/efi_compression_figures.cpp host/efi_compression_data_sets.cpp)
target_link_libraries(efi_compression_figures PRIVATE efi_compression pi_image codecs)
if(NOT LR2_SANITIZE)
  add_test(NAME efi_compression.figures COMMAND efi_compression_figures ${STOCK_OVMF_CODE} ${compression_sets})
  lr2_test_needs(efi_compression_figures ${compression_image_targets})
endif()

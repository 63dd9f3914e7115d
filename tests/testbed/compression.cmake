# EFI compression with the firmware as the judge. The decompress run: OVMF's own
# EFI_DECOMPRESS_PROTOCOL on a table of buffers our encoder compressed at build time. And a flash
# image whose bridge file holds its sections inside an EFI-compressed section, which the DXE core
# must decompress to dispatch the driver: the resident run on it.
add_executable(make_decompress_cases testbed/make_decompress_cases.cpp)
target_link_libraries(make_decompress_cases PRIVATE efi_compression firmware_image_format)
get_target_property(decompress_driver LegacyRegion2Bridge EFI_IMAGE)
get_target_property(decompress_volume LegacyRegion2Bridge EFI_FIRMWARE_VOLUME)
set(decompress_cases ${CMAKE_BINARY_DIR}/testbed-cases/decompress-cases)
add_custom_command(
  OUTPUT ${decompress_cases}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/testbed-cases
  COMMAND make_decompress_cases --driver ${decompress_driver} --volume ${decompress_volume}
          --ovmf ${STOCK_OVMF_CODE} --out ${decompress_cases}
  DEPENDS make_decompress_cases ${decompress_driver} ${decompress_volume} ${STOCK_OVMF_CODE}
  COMMENT "Compressing the decompress run's table of buffers"
  VERBATIM)
testbed_disk(decompress-disk RUN decompress FILES ${decompress_cases} decompress-cases)
add_dependencies(decompress-disk LegacyRegion2Bridge.packages)
add_firmware_boot_test(ovmf.q35.decompress decompress-disk --platform ovmf --machine q35)

# Authenticode signing of EFI images with sbsign. The key and certificate are settings: CMake
# cache variables, defaulting to the environment variables of the same names, and failing those
# to the test-only key that Debian's ovmf package ships (enrolled as PK, KEK and db in its
# OVMF_VARS_4M.snakeoil.fd). A platform signs with its own key by setting them:
#   cmake -DEFI_SIGNING_KEY=/path/key.pem -DEFI_SIGNING_CERT=/path/cert.pem ...
# The key's passphrase, if it has one, is read from the environment variable
# EFI_SIGNING_PASSPHRASE when the image is signed; it is never stored in the build.

foreach(setting KEY CERT)
  if(DEFINED ENV{EFI_SIGNING_${setting}})
    set(default_${setting} $ENV{EFI_SIGNING_${setting}})
  endif()
endforeach()
if(NOT default_KEY)
  set(default_KEY /usr/share/ovmf/PkKek-1-snakeoil.key)
endif()
if(NOT default_CERT)
  set(default_CERT /usr/share/ovmf/PkKek-1-snakeoil.pem)
endif()
set(EFI_SIGNING_KEY ${default_KEY} CACHE FILEPATH "Private key (PEM) that signs the EFI images")
set(EFI_SIGNING_CERT ${default_CERT} CACHE FILEPATH "Certificate (PEM) of that key")

# sbsign, sbverify and openssl are found by cmake/Dependencies.cmake; without them, or without
# the key, add_efi_signed_copy() adds nothing.
if(LR2_SIGNED_IMAGES AND NOT (EXISTS ${EFI_SIGNING_KEY} AND EXISTS ${EFI_SIGNING_CERT}))
  message(STATUS "Left out: the signed copies of the images and the Secure Boot boots (no key "
                 "${EFI_SIGNING_KEY} or certificate ${EFI_SIGNING_CERT}; Debian's ovmf ships the test key)")
  set(LR2_SIGNED_IMAGES OFF)
endif()

# add_efi_signed_copy(<target> [TAMPERED]): <name>.signed.efi beside the image <name>.efi of the
# target, checked by the image check against the unsigned one; with TAMPERED also
# <name>.tampered.efi, a signed copy with one byte changed after signing, in the architecture's
# test-image folder. Target <target>.signed builds them.
function(add_efi_signed_copy TARGET)
  if(NOT LR2_SIGNED_IMAGES)
    return()
  endif()
  cmake_parse_arguments(SIGN "TAMPERED" "" "" ${ARGN})
  get_target_property(image ${TARGET} EFI_IMAGE)
  get_target_property(name ${TARGET} EFI_NAME)
  get_target_property(check_args ${TARGET} EFI_CHECK_ARGS)
  get_filename_component(image_dir ${image} DIRECTORY)
  set(signed ${image_dir}/${name}.signed.efi)
  set(outputs ${signed})
  set(tampered "")
  if(SIGN_TAMPERED)
    get_target_property(arch ${TARGET} EFI_ARCH)
    file(MAKE_DIRECTORY ${EFI_${arch}_TEST_IMAGE_DIR})
    set(tampered ${EFI_${arch}_TEST_IMAGE_DIR}/${name}.tampered.efi)
    list(APPEND outputs ${tampered})
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${PROJECT_SOURCE_DIR}/cmake/sign_efi_image.sh ${EFI_SIGNING_KEY} ${EFI_SIGNING_CERT} ${image} ${signed}
            ${tampered}
    COMMAND $<TARGET_FILE:image_check> --image ${signed} --unsigned ${image} ${check_args}
    DEPENDS ${TARGET} ${image} image_check ${PROJECT_SOURCE_DIR}/cmake/sign_efi_image.sh
    COMMENT "Signing ${TARGET}.efi"
    VERBATIM)
  add_custom_target(${TARGET}.signed ALL DEPENDS ${outputs})
  set_target_properties(${TARGET} PROPERTIES EFI_SIGNED_IMAGE ${signed} EFI_TAMPERED_IMAGE "${tampered}")
  add_test(NAME image_check.${TARGET}.signed
    COMMAND image_check --image ${signed} --unsigned ${image} ${check_args} --report)
  lr2_test_needs(${TARGET}.signed image_check)
endfunction()

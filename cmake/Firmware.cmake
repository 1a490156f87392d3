# Packaging of the module as a firmware file, and the boot test under a real PEI core.
#
#   ffs            - build/.../firmware/SocInitPeim.ffs from the module's PE32 image
#   firmware-test  - the module built for the VM, packaged with the test fixture into a copy of
#                    the 32-bit firmware image, booted under qemu-system-i386 and judged; the report is
#                    build/.../firmware/boot-report.txt
#
# Needs liblzma for the tool; the boot test also needs qemu-system-i386, the firmware images of
# ovmf-ia32 and UEFIExtract, and is left out when any of them is missing.
include_guard(GLOBAL)

option(SOCSIM_FIRMWARE "Firmware packaging and the boot test" ON)
if(NOT SOCSIM_FIRMWARE)
  return()
endif()
find_package(LibLZMA QUIET)
if(NOT LibLZMA_FOUND)
  message(STATUS "liblzma not found: no firmware packaging (install liblzma-dev)")
  return()
endif()

add_subdirectory(${CMAKE_SOURCE_DIR}/tools/fvtool ${CMAKE_BINARY_DIR}/tools/fvtool)

set(FIRMWARE_DIR ${CMAKE_BINARY_DIR}/firmware)
# The file name of the module in a firmware volume, and of the test fixture. The fixture
# source holds the module's name as well.
set(SOC_PEIM_GUID 026d5b99-166a-4a82-a857-fd17bd30fee3)
set(FIXTURE_PEIM_GUID 90dd36e6-acc0-4036-a2a8-4f376fcfdeaa)
# The module runs once both policy PPIs are installed.
set(SOC_PEIM_DEPENDS --depends cfe5ec91-31ed-47e9-be7d-9ccb59134b71
                     --depends 820695b0-c2f2-4ec7-a252-db0dbee838a3)

add_custom_command(
  OUTPUT ${FIRMWARE_DIR}/SocInitPeim.ffs
  COMMAND ${CMAKE_COMMAND} -E make_directory ${FIRMWARE_DIR}
  COMMAND fvtool peim --guid ${SOC_PEIM_GUID} --name SocInitPeim ${SOC_PEIM_DEPENDS}
          --pe32 ${IMAGE_FILE} -o ${FIRMWARE_DIR}/SocInitPeim.ffs
  DEPENDS fvtool image ${IMAGE_FILE}
  COMMENT "Packaging the module as a PEIM firmware file"
  VERBATIM)
add_custom_target(ffs DEPENDS ${FIRMWARE_DIR}/SocInitPeim.ffs)

set(FIXTURE_IMAGE ${FIRMWARE_DIR}/SocInitTestFixture.efi)
add_subdirectory(${CMAKE_SOURCE_DIR}/tests/firmware ${CMAKE_BINARY_DIR}/tests/firmware)

# A package removed since the last configure must not leave its old path behind.
foreach(_var QEMU_SYSTEM_I386 UEFIEXTRACT FIRMWARE_CODE_IMAGE FIRMWARE_VARS_IMAGE)
  if(${_var} AND NOT EXISTS "${${_var}}")
    unset(${_var} CACHE)
  endif()
endforeach()
find_program(QEMU_SYSTEM_I386 qemu-system-i386)
find_program(UEFIEXTRACT UEFIExtract)
find_file(FIRMWARE_CODE_IMAGE OVMF32_CODE_4M.secboot.fd PATHS /usr/share/OVMF NO_DEFAULT_PATH)
find_file(FIRMWARE_VARS_IMAGE OVMF32_VARS_4M.fd PATHS /usr/share/OVMF NO_DEFAULT_PATH)
if(NOT QEMU_SYSTEM_I386 OR NOT UEFIEXTRACT OR NOT FIRMWARE_CODE_IMAGE OR NOT FIRMWARE_VARS_IMAGE)
  message(STATUS "Boot test left out: needs qemu-system-x86, ovmf-ia32 and uefitool-cli")
  return()
endif()

# The VM's memory-mapped configuration space (the host bridge's window under this
# firmware); the test image of the module is built for it in a build tree of its own.
set(FIRMWARE_TEST_ECAM_BASE 0xB0000000)
set(VM_MODULE_DIR ${FIRMWARE_DIR}/vm-module)
set(VM_MODULE_IMAGE ${VM_MODULE_DIR}/image/SocInitPeim.efi)
add_custom_target(firmware-vm-module
  COMMAND ${CMAKE_COMMAND} -S ${CMAKE_SOURCE_DIR} -B ${VM_MODULE_DIR} -G ${CMAKE_GENERATOR}
          -DCMAKE_BUILD_TYPE=Release -DSOCSIM_SANITIZE=OFF -DSOCSIM_FIRMWARE=OFF
          -DPCIE_ECAM_BASE=${FIRMWARE_TEST_ECAM_BASE}
  COMMAND ${CMAKE_COMMAND} --build ${VM_MODULE_DIR} --target image
  BYPRODUCTS ${VM_MODULE_IMAGE}
  COMMENT "Building the module for the VM's configuration-space base"
  VERBATIM)

set(TEST_IMAGE ${FIRMWARE_DIR}/OVMF32_CODE_4M.secboot.fd)
add_custom_command(
  OUTPUT ${TEST_IMAGE} ${FIRMWARE_DIR}/insert.log
  COMMAND fvtool peim --guid ${SOC_PEIM_GUID} --name SocInitPeim ${SOC_PEIM_DEPENDS}
          --pe32 ${VM_MODULE_IMAGE} -o ${FIRMWARE_DIR}/SocInitPeim-vm.ffs
  COMMAND fvtool peim --guid ${FIXTURE_PEIM_GUID} --name SocInitTestFixture
          --pe32 ${FIXTURE_IMAGE} -o ${FIRMWARE_DIR}/SocInitTestFixture.ffs
  COMMAND fvtool insert --image ${FIRMWARE_CODE_IMAGE} -o ${TEST_IMAGE} --apriori
          --log ${FIRMWARE_DIR}/insert.log
          ${FIRMWARE_DIR}/SocInitTestFixture.ffs ${FIRMWARE_DIR}/SocInitPeim-vm.ffs
  DEPENDS fvtool firmware-vm-module ${VM_MODULE_IMAGE} firmware_fixture ${FIXTURE_IMAGE}
  COMMENT "Putting the module and the test fixture into the PEI volume of a firmware image"
  VERBATIM)
add_custom_target(firmware-image DEPENDS ${TEST_IMAGE})

set(BOOT_TEST_ARGS
    --qemu ${QEMU_SYSTEM_I386} --code ${TEST_IMAGE} --vars ${FIRMWARE_VARS_IMAGE}
    --uefiextract ${UEFIEXTRACT} --insert-log ${FIRMWARE_DIR}/insert.log
    --module-efi ${VM_MODULE_IMAGE} --module-guid ${SOC_PEIM_GUID}
    --fixture-guid ${FIXTURE_PEIM_GUID} --ecam-base ${FIRMWARE_TEST_ECAM_BASE}
    --work ${FIRMWARE_DIR}/boot --report ${FIRMWARE_DIR}/boot-report.txt --timeout 120)
add_custom_target(firmware-test
  COMMAND firmware_boot_test ${BOOT_TEST_ARGS}
  DEPENDS firmware-image firmware_boot_test
  USES_TERMINAL
  VERBATIM)

# Under ctest the image is built by a setup test, so that a plain build stays lean.
add_test(NAME firmware_image COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target firmware-image
                                 firmware_boot_test)
set_tests_properties(firmware_image PROPERTIES FIXTURES_SETUP firmware_image TIMEOUT 900)
add_test(NAME firmware_boot COMMAND firmware_boot_test ${BOOT_TEST_ARGS})
set_tests_properties(firmware_boot PROPERTIES FIXTURES_REQUIRED firmware_image TIMEOUT 180)

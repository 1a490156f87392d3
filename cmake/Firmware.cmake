# Packaging of the module as a firmware file.
#
#   ffs            - build/.../firmware/SocInitPeim.ffs from the module's PE32 image
#
# Needs liblzma for the volume tool.
include_guard(GLOBAL)

option(SOCSIM_FIRMWARE "Firmware packaging" ON)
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
# The file name of the module in a firmware volume.
set(SOC_PEIM_GUID 026d5b99-166a-4a82-a857-fd17bd30fee3)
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
# Part of the default build: the tests read the file.
add_custom_target(ffs ALL DEPENDS ${FIRMWARE_DIR}/SocInitPeim.ffs)

add_subdirectory(${CMAKE_SOURCE_DIR}/tests/firmware ${CMAKE_BINARY_DIR}/tests/firmware)

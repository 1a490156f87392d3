# The 32-bit PE32 image that a firmware tree takes, built from the same module sources as the
# host libraries, plus its checks and the engine that runs it under a CPU emulator.
#
# The image is linked at IMAGE_BASE, in the flash below 4 GiB where it executes in place, and
# keeps its base relocations so that the PEI core can shadow it into memory.
include_guard(GLOBAL)

find_program(IMAGE_CXX NAMES clang++-16 REQUIRED)
find_program(IMAGE_LINKER NAMES lld-link-16 REQUIRED)
find_program(IMAGE_OBJDUMP NAMES llvm-objdump-16 REQUIRED)
find_path(UNICORN_INCLUDE_DIR unicorn/unicorn.h REQUIRED)
find_library(UNICORN_STATIC_LIBRARY NAMES libunicorn.a REQUIRED)

set(IMAGE_BASE "0xFFF00000" CACHE STRING "Address in flash at which the image is linked")
set(IMAGE_DIR ${CMAKE_BINARY_DIR}/image)
set(IMAGE_FILE ${IMAGE_DIR}/SocInitPeim.efi)

# Freestanding 32-bit code without floating-point or vector state: the processor runs the
# module before SSE is enabled, and the stack has no guard page to probe.
# Optimised for size (-Oz); the image is linked with link-time optimisation (IMAGE_LTO_FLAGS,
# kept apart so that the stack check can compile the same flags to machine code).
set(IMAGE_TARGET_FLAGS
    --target=i686-unknown-windows-msvc -std=gnu++20 -ffreestanding -fno-exceptions -fno-rtti -Oz
    -mno-sse -mno-mmx -mno-80387 -fno-asynchronous-unwind-tables -fno-stack-protector
    -mno-stack-arg-probe -ffunction-sections -fdata-sections -fno-threadsafe-statics)
set(IMAGE_LTO_FLAGS -flto)
# The module's own functions pop their stack arguments (stdcall), which saves an adjustment
# after every call; the entry point, the notification and the PEI services keep the C
# convention (EFIAPI), the compiler's helpers theirs.
set(IMAGE_MODULE_FLAGS -mrtd)
# The host build's warnings for module code; flags only g++ knows are not errors here.
set(IMAGE_CXX_FLAGS ${IMAGE_TARGET_FLAGS} ${MODULE_COMPILE_OPTIONS} -Wno-unknown-warning-option
    -I${CMAKE_SOURCE_DIR} -I${GENERATED_DIR})

# Every source of the module libraries, read from the targets so a source added there is in
# the image as well; then the real register-access layer and the compiler support.
set(IMAGE_SOURCES)
foreach(_lib module chipset mtrr)
  get_target_property(_srcs ${_lib} SOURCES)
  get_target_property(_dir ${_lib} SOURCE_DIR)
  foreach(_src IN LISTS _srcs)
    if(_src MATCHES "\\.cpp$")
      if(NOT IS_ABSOLUTE ${_src})
        set(_src ${_dir}/${_src})
      endif()
      list(APPEND IMAGE_SOURCES ${_src})
    endif()
  endforeach()
endforeach()
list(APPEND IMAGE_SOURCES ${CMAKE_SOURCE_DIR}/chipset/TargetRegisterAccess.cpp
     ${CMAKE_SOURCE_DIR}/target/CompilerSupport.cpp)

# Checks of the linked image (the reader of PE files is the library in pe/).
add_executable(imagecheck ${CMAKE_SOURCE_DIR}/tools/imagecheck/main.cpp)
find_package(CLI11 REQUIRED)
target_link_libraries(imagecheck PRIVATE pe_file CLI11::CLI11)
target_compile_options(imagecheck PRIVATE ${SOCSIM_WARNING_FLAGS})

# add_pe_image(<target> <output> [ALL] [NOCHECK] [LTO] [LINK_OPTIONS ...] [COMPILE_OPTIONS ...]
#              [DEPENDS ...] SOURCES ...)
# Compiles the sources for the target and links them at IMAGE_BASE into <output>, with a map
# file beside it; with LTO, with link-time optimisation (the module's images, not fixtures
# whose functions must all stay). Unless NOCHECK is given, the image is linked to a temporary name and renamed
# only once imagecheck accepts it, so a failed check fails the build and leaves no image.
function(add_pe_image target output)
  cmake_parse_arguments(PARSE_ARGV 2 arg "NOCHECK;ALL;LTO" ""
                        "LINK_OPTIONS;COMPILE_OPTIONS;SOURCES;DEPENDS")
  get_filename_component(_outdir ${output} DIRECTORY)
  get_filename_component(_stem ${output} NAME_WE)
  set(_objects)
  foreach(_src IN LISTS arg_SOURCES)
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_src})
    string(REGEX REPLACE "\\.cpp$" ".obj" _obj ${_outdir}/${_stem}.obj/${_rel})
    get_filename_component(_objdir ${_obj} DIRECTORY)
    set(_extra)
    if(_rel MATCHES "^target/")
      # memset and friends must stay loops, not calls of themselves, and stay out of the
      # link-time optimisation, which would not keep them for the calls it creates itself.
      set(_extra -fno-builtin)
    elseif(arg_LTO)
      set(_extra ${IMAGE_LTO_FLAGS})
    endif()
    add_custom_command(
      OUTPUT ${_obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_objdir}
      COMMAND ${IMAGE_CXX} ${IMAGE_CXX_FLAGS} ${_extra} ${arg_COMPILE_OPTIONS} -MD -MF ${_obj}.d
              -c ${_src} -o ${_obj}
      DEPENDS ${_src}
      DEPFILE ${_obj}.d
      COMMENT "Compiling ${_rel} for ${_stem}"
      VERBATIM COMMAND_EXPAND_LISTS)
    list(APPEND _objects ${_obj})
  endforeach()
  # A zero timestamp keeps the image the same from build to build; unlike /Brepro it adds no
  # debug directory, which would otherwise be data at the end of .text, after the read-only data.
  set(_link ${IMAGE_LINKER} /machine:x86 /subsystem:efi_boot_service_driver /nodefaultlib
      /driver /align:32 /filealign:32 /timestamp:0 /safeseh:no /opt:ref /opt:lldlto=3 /debug:none
      /base:${IMAGE_BASE} /entry:PeimEntryPoint /map:${_outdir}/${_stem}.map ${arg_LINK_OPTIONS})
  if(arg_NOCHECK)
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${_link} /out:${output} ${_objects}
      DEPENDS ${_objects} ${arg_DEPENDS}
      COMMENT "Linking ${_stem}"
      VERBATIM)
  else()
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${_link} /out:${output}.unchecked ${_objects}
      COMMAND imagecheck --objdump ${IMAGE_OBJDUMP} --name ${output} --map ${_outdir}/${_stem}.map
              ${output}.unchecked
      COMMAND ${CMAKE_COMMAND} -E rename ${output}.unchecked ${output}
      DEPENDS ${_objects} ${arg_DEPENDS} imagecheck
      COMMENT "Linking and checking ${_stem}"
      VERBATIM)
  endif()
  if(arg_ALL)
    add_custom_target(${target} ALL DEPENDS ${output})
  else()
    add_custom_target(${target} DEPENDS ${output})
  endif()
endfunction()

# The read-only data goes at the end of .text, which saves a section and its alignment;
# imagecheck tells the two apart by the map.
set(IMAGE_MODULE_LINK_OPTIONS /merge:.rdata=.text)
add_pe_image(image ${IMAGE_FILE} ALL LTO COMPILE_OPTIONS ${IMAGE_MODULE_FLAGS}
             LINK_OPTIONS ${IMAGE_MODULE_LINK_OPTIONS} SOURCES ${IMAGE_SOURCES})

# The image with each MTRR planner, whatever MTRR_PLANNER says, for `make image` to compare.
foreach(_planner greedy exact)
  if(_planner STREQUAL "exact")
    set(_define -DSOCSIM_MTRR_PLANNER_EXACT=1)
  else()
    set(_define -DSOCSIM_MTRR_PLANNER_EXACT=0)
  endif()
  add_pe_image(image_${_planner} ${IMAGE_DIR}/planners/SocInitPeim-${_planner}.efi LTO
               COMPILE_OPTIONS ${_define} ${IMAGE_MODULE_FLAGS}
               LINK_OPTIONS ${IMAGE_MODULE_LINK_OPTIONS} SOURCES ${IMAGE_SOURCES})
endforeach()

# The engine that runs the image under the CPU emulator.
add_library(sim_emulated STATIC ${CMAKE_SOURCE_DIR}/sim/EmulatedEngine.cpp
            ${CMAKE_SOURCE_DIR}/sim/X86Decode.cpp)
# The emulator is loaded when an emulated engine is first made (dlopen), so a host boot does not
# load it. It is a library of our own, linked from Debian's static one with its 32-bit x86
# emulation only (sim/EmulatorArchitectures.cpp stands in for the other architectures) and
# exporting only the emulator's entry points: 1 MB whose own references are bound when it is
# linked. Debian's shared library, 19 MB with all architectures, resolves about 37 000 symbols
# each time it is loaded, which took half as long as a whole host boot.
set(EMULATOR_LIBRARY ${CMAKE_BINARY_DIR}/libsocsim-x86-emulator.so)
add_custom_command(
  OUTPUT ${EMULATOR_LIBRARY}
  COMMAND ${CMAKE_CXX_COMPILER} -shared -fPIC -O2 -o ${EMULATOR_LIBRARY}
          ${CMAKE_SOURCE_DIR}/sim/EmulatorArchitectures.cpp -Wl,--undefined=uc_open
          ${UNICORN_STATIC_LIBRARY} -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/emulator-exports.map
          -Wl,--gc-sections -Wl,-z,now -lm -lpthread
  DEPENDS ${UNICORN_STATIC_LIBRARY} ${CMAKE_SOURCE_DIR}/sim/EmulatorArchitectures.cpp
          ${CMAKE_SOURCE_DIR}/cmake/emulator-exports.map
  COMMENT "Linking the x86 emulator library"
  VERBATIM)
add_custom_target(emulator_library DEPENDS ${EMULATOR_LIBRARY})
target_link_libraries(sim_emulated PUBLIC sim_platform pe_file ${CMAKE_DL_LIBS})
target_compile_definitions(sim_emulated PRIVATE SOCSIM_UNICORN_LIBRARY="${EMULATOR_LIBRARY}")
add_dependencies(sim_emulated emulator_library)
target_include_directories(sim_emulated PUBLIC ${UNICORN_INCLUDE_DIR})
target_compile_definitions(sim_emulated PRIVATE SOCSIM_IMAGE_FILE="${IMAGE_FILE}")
target_compile_options(sim_emulated PRIVATE -Wall -Wextra)
add_dependencies(sim_emulated image)

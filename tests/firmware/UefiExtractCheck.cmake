# Reads our sample flash image with a parser written elsewhere, before and after the module's
# firmware file is inserted into its compressed PEI volume. Run with cmake -P and:
#   FVTOOL, UEFIEXTRACT  the two programs
#   PEI_CORE             a PE32 image with relocations, the sample's stand-in PEI core
#   FFS                  the module's firmware file
#   PEIM_GUID            its file name
#   WORK_DIR             scratch directory, emptied first
cmake_minimum_required(VERSION 3.21)
foreach(_var FVTOOL UEFIEXTRACT PEI_CORE FFS PEIM_GUID WORK_DIR)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "${_var} is not set")
  endif()
endforeach()
# The programs run inside WORK_DIR.
foreach(_var FVTOOL PEI_CORE FFS WORK_DIR)
  get_filename_component(${_var} ${${_var}} ABSOLUTE)
endforeach()
string(TOUPPER ${PEIM_GUID} PEIM_GUID)
set(LZMA_SECTION_GUID EE4E5898-3914-4259-9D6E-DC7BD79403CF)
set(APRIORI_GUID 1B45CC0A-156A-428A-AF62-49864DA0E6E6)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
endfunction()

# UEFIExtract prints one line per fault it finds and writes the tree to IMAGE.report.txt.
# Leaves the report's lines in REPORT_LINES and what it printed in MESSAGES.
function(extract image)
  file(REMOVE ${WORK_DIR}/${image}.report.txt)
  execute_process(COMMAND ${UEFIEXTRACT} ${image} report WORKING_DIRECTORY ${WORK_DIR}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(STRIP "${out}" out)
  if(NOT rc EQUAL 0 OR NOT EXISTS ${WORK_DIR}/${image}.report.txt)
    message(FATAL_ERROR "UEFIExtract ${image} report failed (${rc}):\n${out}")
  endif()
  file(STRINGS ${WORK_DIR}/${image}.report.txt lines)
  set(REPORT_LINES "${lines}" PARENT_SCOPE)
  set(MESSAGES "${out}" PARENT_SCOPE)
endfunction()

function(expect_clean image)
  extract(${image})
  if(NOT MESSAGES STREQUAL "")
    file(READ ${WORK_DIR}/${image}.report.txt report)
    message(FATAL_ERROR "UEFIExtract finds faults in ${image}:\n${MESSAGES}\n\n"
                        "Its report:\n${report}")
  endif()
  set(REPORT_LINES "${REPORT_LINES}" PARENT_SCOPE)
endfunction()

# Each report line is "Type | Subtype | Base | Size | CRC32 | <dashes> Name [| Text]", the
# dashes giving the depth in the tree. Sets, per line i: TYPE_i, SUBTYPE_i, NAME_i, and
# VOLUME_i, the line of the nearest enclosing volume, and COMPRESSED_i, whether an LZMA section
# encloses it.
macro(parse_report)
  set(_count 0)
  foreach(_line IN LISTS REPORT_LINES)
    string(REPLACE "|" ";" _fields "${_line}")
    list(LENGTH _fields _n)
    if(_n LESS 6)
      continue()
    endif()
    list(GET _fields 0 _type)
    list(GET _fields 1 _subtype)
    list(GET _fields 5 _name)
    string(STRIP "${_type}" _type)
    string(STRIP "${_subtype}" _subtype)
    if(_type STREQUAL "Type")
      continue()
    endif()
    string(REGEX MATCH "^ *(-*) *(.*)$" _ "${_name}")
    string(LENGTH "${CMAKE_MATCH_1}" _depth)
    string(STRIP "${CMAKE_MATCH_2}" _name)
    math(EXPR _count "${_count} + 1")
    set(TYPE_${_count} "${_type}")
    set(SUBTYPE_${_count} "${_subtype}")
    set(NAME_${_count} "${_name}")
    # Ancestors by depth: ANCESTOR_d is the latest line at depth d.
    set(ANCESTOR_${_depth} ${_count})
    set(VOLUME_${_count} 0)
    set(COMPRESSED_${_count} FALSE)
    set(_d 0)
    while(_d LESS _depth)
      set(_a ${ANCESTOR_${_d}})
      if(TYPE_${_a} STREQUAL "Volume")
        set(VOLUME_${_count} ${_a})
      endif()
      if(TYPE_${_a} STREQUAL "Section" AND SUBTYPE_${_a} STREQUAL "GUID defined"
         AND NAME_${_a} STREQUAL LZMA_SECTION_GUID)
        set(COMPRESSED_${_count} TRUE)
      endif()
      math(EXPR _d "${_d} + 1")
    endwhile()
  endforeach()
  set(LINE_COUNT ${_count})
endmacro()

# Line of the first file of this subtype whose name starts with the given text, or 0.
function(find_entry subtype name outvar)
  set(found 0)
  foreach(i RANGE 1 ${LINE_COUNT})
    if(TYPE_${i} STREQUAL "File" AND SUBTYPE_${i} STREQUAL subtype AND NAME_${i} MATCHES "^${name}")
      set(found ${i})
      break()
    endif()
  endforeach()
  set(${outvar} ${found} PARENT_SCOPE)
endfunction()

run("fvtool sample-image" ${FVTOOL} sample-image --pei-core ${PEI_CORE} -o sample.fd)
expect_clean(sample.fd)
parse_report()
find_entry("PEI core" "" core)
if(core EQUAL 0 OR NOT COMPRESSED_${core})
  message(FATAL_ERROR "UEFIExtract sees no PEI core in a compressed volume of sample.fd")
endif()

run("fvtool insert" ${FVTOOL} insert --image sample.fd -o inserted.fd --apriori ${FFS})
expect_clean(inserted.fd)
parse_report()
find_entry("PEI core" "" core)
find_entry("PEI module" ${PEIM_GUID} peim)
if(peim EQUAL 0)
  file(READ ${WORK_DIR}/inserted.fd.report.txt report)
  message(FATAL_ERROR "UEFIExtract lists no PEI module ${PEIM_GUID}:\n${report}")
endif()
if(NOT COMPRESSED_${peim} OR NOT VOLUME_${peim} EQUAL VOLUME_${core})
  file(READ ${WORK_DIR}/inserted.fd.report.txt report)
  message(FATAL_ERROR "${PEIM_GUID} is not in the compressed PEI volume:\n${report}")
endif()

# Its own reading of the apriori list.
file(REMOVE_RECURSE ${WORK_DIR}/apriori)
execute_process(COMMAND ${UEFIEXTRACT} inserted.fd ${APRIORI_GUID} -o apriori -m info
                WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE out)
file(GLOB infos ${WORK_DIR}/apriori/*.txt)
set(listed FALSE)
set(seen "")
foreach(info IN LISTS infos)
  file(READ ${info} text)
  string(APPEND seen "${text}\n")
  if(text MATCHES "File list:[^:]*${PEIM_GUID}")
    set(listed TRUE)
  endif()
endforeach()
if(NOT rc EQUAL 0 OR NOT listed)
  message(FATAL_ERROR "UEFIExtract does not find ${PEIM_GUID} in the apriori file (${rc}):\n"
                      "${out}\n${seen}")
endif()

# The same parser does speak up about a fault: a byte written into the outer volume's free
# space, below the last (4 KiB) volume.
file(COPY_FILE ${WORK_DIR}/inserted.fd ${WORK_DIR}/spoiled.fd)
file(SIZE ${WORK_DIR}/spoiled.fd size)
math(EXPR at "${size} - 0x1000 - 1")
run("dd" dd if=/dev/zero of=spoiled.fd bs=1 count=1 seek=${at} conv=notrunc status=none)
extract(spoiled.fd)
if(MESSAGES STREQUAL "")
  message(FATAL_ERROR "UEFIExtract does not notice data in free space: the check is blind")
endif()

message(STATUS "UEFIExtract reads sample.fd and inserted.fd without a message; "
               "${PEIM_GUID} is a PEI module of the compressed PEI volume and in its apriori list")

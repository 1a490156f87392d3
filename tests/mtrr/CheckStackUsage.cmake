# Compiles the MTRR sources as the 32-bit image does, with -fstack-usage, and checks the stack
# that MtrrSetRangeType needs on the pre-memory stack: its own frame, and the deepest chain
# through the block plan nested as far as MaxPlanNesting allows.
#   cmake -DCXX=... -DFLAGS=a|b|c -DSOURCES=x.cpp|y.cpp -DHEADER=MtrrCompute.h -DOUT=dir
#         -DFRAME_LIMIT=6144 -DTOTAL_LIMIT=8192 -P CheckStackUsage.cmake
string(REPLACE "|" ";" FLAGS "${FLAGS}")
string(REPLACE "|" ";" SOURCES "${SOURCES}")
file(MAKE_DIRECTORY ${OUT})

set(usage "")
foreach(src IN LISTS SOURCES)
  get_filename_component(name ${src} NAME_WE)
  execute_process(COMMAND ${CXX} ${FLAGS} -fstack-usage -c ${src} -o ${OUT}/${name}.obj
                  WORKING_DIRECTORY ${OUT} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "compiling ${src} failed:\n${err}")
  endif()
  file(READ ${OUT}/${name}.su text)
  string(APPEND usage "${text}")
endforeach()

# Frame of a function by its name (0 when the compiler inlined it everywhere).
function(frame name out)
  if(usage MATCHES "[?]${name}@[^\t]*\t([0-9]+)")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} 0 PARENT_SCOPE)
  endif()
endfunction()

file(READ ${HEADER} header)
if(NOT header MATCHES "MaxPlanNesting = ([0-9]+)")
  message(FATAL_ERROR "MaxPlanNesting not found in ${HEADER}")
endif()
set(nesting ${CMAKE_MATCH_1})

frame(MtrrSetRangeType top)
if(top EQUAL 0)
  message(FATAL_ERROR "no stack figure for MtrrSetRangeType")
endif()
frame(PlanRangeBlocks plan_entry)
frame(PlanAtDepth plan)
frame(AppendAtDepth append)
frame(CoveredByStrongerTypes covered)
frame(AdditiveBlockCount count)
frame(SetTypeInRangeList set_type)

# Each call also pushes a 4-byte return address. The plan runs at depths 0 to nesting, with an
# append between two levels; the deepest level ends in an append or one of the helpers.
math(EXPR leaf "${append}")
foreach(f ${covered} ${count})
  if(f GREATER leaf)
    set(leaf ${f})
  endif()
endforeach()
math(EXPR chain "${plan_entry} + 4 + (${nesting} + 1) * (${plan} + 4) + ${nesting} * (${append} + 4) + ${leaf} + 4")
if(set_type GREATER chain)
  set(chain ${set_type})
endif()
math(EXPR total "${top} + 4 + ${chain}")

message(STATUS "MtrrSetRangeType frame: ${top} bytes (limit ${FRAME_LIMIT})")
message(STATUS "plan level: ${plan} + ${append} bytes, nesting up to ${nesting}")
message(STATUS "deepest chain: ${total} bytes (limit ${TOTAL_LIMIT})")
if(top GREATER FRAME_LIMIT)
  message(FATAL_ERROR "MtrrSetRangeType needs ${top} bytes of frame, more than ${FRAME_LIMIT}")
endif()
if(total GREATER TOTAL_LIMIT)
  message(FATAL_ERROR "MtrrSetRangeType may need ${total} bytes of stack, more than ${TOTAL_LIMIT}")
endif()

# Fails unless the driver library defines exactly the six driver functions, ICC_identity,
# ICC_bind_card and ICC_reader_name in its dynamic symbol table, and (given USER, the quorvane
# library) unless that library takes from the driver only the six: the other three are for the
# library's clients.
# Run as: cmake -DLIBRARY=<lib> -DNM=<nm> [-DUSER=<lib>] -P check_exports.cmake
cmake_policy(SET CMP0057 NEW)

# The lines of `nm -D <which>` for a library, as a list.
function(dynamic_symbols library which out)
  execute_process(COMMAND ${NM} -D ${which} ${library}
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${library}: ${errors}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

set(found "")
dynamic_symbols(${LIBRARY} --defined-only lines)
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^ ]+)$")
    message(FATAL_ERROR "unexpected nm line: '${line}'")
  endif()
  if(NOT CMAKE_MATCH_1 STREQUAL "T")
    message(FATAL_ERROR "exported symbol that is not a function: '${line}'")
  endif()
  list(APPEND found "${CMAKE_MATCH_2}")
endforeach()

list(SORT found)
set(six CT_close CT_open ICC_reset ICC_set_NAD ICC_tsi_api TripleDES)
set(expected ${six} ICC_identity ICC_bind_card ICC_reader_name)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported symbols are '${found}', expected '${expected}'")
endif()
message(STATUS "exports: ${found}")

if(DEFINED USER)
  set(used "")
  dynamic_symbols(${USER} --undefined-only lines)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^ *U +" "" name "${line}")
    string(REGEX REPLACE "@.*$" "" name "${name}")
    if(name IN_LIST expected)
      list(APPEND used "${name}")
    endif()
  endforeach()
  list(SORT used)
  if(NOT used STREQUAL six)
    message(FATAL_ERROR "${USER} takes '${used}' from the driver, expected '${six}'")
  endif()
  message(STATUS "the library uses: ${used}")
endif()

# Fails unless the driver library defines exactly the six driver functions in its dynamic
# symbol table. Run as: cmake -DLIBRARY=<lib> -DNM=<nm> -P check_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}: ${errors}")
endif()

set(found "")
string(REPLACE "\n" ";" lines "${listing}")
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
set(expected CT_close CT_open ICC_reset ICC_set_NAD ICC_tsi_api TripleDES)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported symbols are '${found}', expected '${expected}'")
endif()
message(STATUS "exports: ${found}")

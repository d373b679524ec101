# cmake -DOBJECTS="a.obj|b.obj" -DOUTPUT=lib.a -DNM=nm -DDLLTOOL=dlltool
#       [-DEXPORTS=exports.txt] -P import_library.cmake
#
# Writes an import library of python312.dll that holds exactly the names the
# objects import from it (their __imp_ references to Py*/_Py* names). With
# EXPORTS (`nm -D --format=posix` of a release 3.12 interpreter) every name
# must be one that interpreter exports, and data is marked as data.
cmake_minimum_required(VERSION 3.18)
string(REPLACE "|" ";" OBJECTS "${OBJECTS}")
execute_process(COMMAND "${NM}" --undefined-only --format=posix ${OBJECTS}
                OUTPUT_VARIABLE _listing RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${OBJECTS}")
endif()
string(REPLACE "\n" ";" _lines "${_listing}")
set(_names "")
set(_direct "")
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^__imp_(_?Py[A-Za-z0-9_]*) ")
    list(APPEND _names "${CMAKE_MATCH_1}")
  elseif(_line MATCHES "^(_?Py[A-Za-z0-9_]*) ")
    list(APPEND _direct "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(_direct)
  list(REMOVE_DUPLICATES _direct)
  message(FATAL_ERROR "interpreter names used without dllimport: ${_direct}")
endif()
list(REMOVE_DUPLICATES _names)
list(SORT _names)

set(_data "")
if(EXPORTS)
  file(READ "${EXPORTS}" _exported)
  set(_missing "")
  foreach(_name IN LISTS _names)
    # Each line: name, type letter (T or W a function; B, D, R or V data), ...
    if(NOT "\n${_exported}" MATCHES "\n${_name} ([A-Za-z])")
      list(APPEND _missing "${_name}")
    elseif(CMAKE_MATCH_1 MATCHES "^[BbDdRrVv]$")
      list(APPEND _data "${_name}")
    endif()
  endforeach()
  if(_missing)
    message(FATAL_ERROR "not exported by the release 3.12 interpreter: ${_missing}")
  endif()
endif()

set(_def "LIBRARY python312.dll\nEXPORTS\n")
foreach(_name IN LISTS _names)
  if(_name IN_LIST _data)
    string(APPEND _def "    ${_name} DATA\n")
  else()
    string(APPEND _def "    ${_name}\n")
  endif()
endforeach()
file(WRITE "${OUTPUT}.def" "${_def}")
execute_process(COMMAND "${DLLTOOL}" --input-def "${OUTPUT}.def" --output-lib "${OUTPUT}"
                        --dllname python312.dll
                RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "${DLLTOOL} failed")
endif()

# Stands in for FindPython when the modules are cross-compiled for Windows
# (cmake/mingw-w64.cmake): the build machine's CPython 3.12 headers, with the
# Windows pyconfig.h of cmake/windows/ in place of the build machine's own,
# and a python_add_library() that links each module into a .pyd against an
# import library of python312.dll. That import library is made before the
# link from the interpreter names the module's objects import; with
# -DTANDEM_CROSS_PYTHON_LIBRARY=<libpython3.12.so> every one of them must also
# be exported by that release interpreter, and it tells functions from data.
if(NOT TANDEM_CROSS_PYTHON_INCLUDE)
  message(FATAL_ERROR "give -DTANDEM_CROSS_PYTHON_INCLUDE=<the CPython 3.12 include folder>")
endif()

# Python.h includes "pyconfig.h" from its own folder first, so the headers
# are copied without theirs, and ours goes beside them.
set(_tandem_python_include "${CMAKE_BINARY_DIR}/python312-include")
file(REMOVE_RECURSE "${_tandem_python_include}")
file(COPY "${TANDEM_CROSS_PYTHON_INCLUDE}/" DESTINATION "${_tandem_python_include}"
     PATTERN "pyconfig.h" EXCLUDE)
configure_file("${CMAKE_CURRENT_LIST_DIR}/windows/pyconfig.h"
               "${_tandem_python_include}/pyconfig.h" COPYONLY)

set(_tandem_python_exports "")
if(TANDEM_CROSS_PYTHON_LIBRARY)
  find_program(TANDEM_HOST_NM NAMES nm REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  execute_process(COMMAND "${TANDEM_HOST_NM}" -D --defined-only --format=posix
                          "${TANDEM_CROSS_PYTHON_LIBRARY}"
                  OUTPUT_FILE "${CMAKE_BINARY_DIR}/python312-exports.txt"
                  RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "cannot list the exports of ${TANDEM_CROSS_PYTHON_LIBRARY}")
  endif()
  set(_tandem_python_exports "${CMAKE_BINARY_DIR}/python312-exports.txt")
endif()

function(python_add_library name type)
  cmake_parse_arguments(PARSE_ARGV 2 _arg "WITH_SOABI" "" "")
  add_library(${name} MODULE ${_arg_UNPARSED_ARGUMENTS})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".pyd")
  target_include_directories(${name} SYSTEM PRIVATE "${_tandem_python_include}")
  set(_implib "${name}-python312.a")
  add_custom_command(
    TARGET ${name} PRE_LINK
    COMMAND "${CMAKE_COMMAND}" "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:${name}>,|>"
            "-DOUTPUT=${CMAKE_CURRENT_BINARY_DIR}/${_implib}" "-DNM=${CMAKE_NM}"
            "-DDLLTOOL=${CMAKE_DLLTOOL}" "-DEXPORTS=${_tandem_python_exports}"
            -P "${CMAKE_SOURCE_DIR}/cmake/import_library.cmake"
    VERBATIM)
  # The C++ runtime goes into the .pyd, which then needs only python312.dll
  # and the system's DLLs.
  target_link_options(${name} PRIVATE -static-libgcc -static-libstdc++
                      "-L${CMAKE_CURRENT_BINARY_DIR}")
  target_link_libraries(${name} PRIVATE "-l:${_implib}")
endfunction()

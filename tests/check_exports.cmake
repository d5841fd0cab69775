# Fails unless the shared library's dynamic symbol table defines exactly the
# public functions, each in its version node of cmake/vellum.map: the six
# first ones in VELLUM_1.0, the settings calls in VELLUM_1.1, the warning in
# VELLUM_1.2.
# Usage: cmake -DNM=<nm> -DLIB=<libvellum.so> -P this
set(v10 vellum_batch vellum_cleanup vellum_image vellum_init vellum_last_error vellum_text)
list(TRANSFORM v10 APPEND "@@VELLUM_1.0")
set(v11 vellum_free vellum_last_error_kind vellum_set vellum_set_data vellum_settings_copy
    vellum_settings_free vellum_settings_new vellum_stamp_file vellum_stamp_folder
    vellum_stamp_memory vellum_version)
list(TRANSFORM v11 APPEND "@@VELLUM_1.1")
set(v12 vellum_last_warning)
list(TRANSFORM v12 APPEND "@@VELLUM_1.2")
set(expected ${v10} ${v11} ${v12})
list(SORT expected)
if(NOT NM OR NOT LIB)
  message(FATAL_ERROR "check_exports: pass -DNM=... and -DLIB=...")
endif()
execute_process(COMMAND "${NM}" -D --defined-only "${LIB}"
                OUTPUT_VARIABLE listing ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check_exports: ${NM} failed on ${LIB}: ${err}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(names)
foreach(line IN LISTS lines)
  # "<address> <type> <name>[@@version]"; the version nodes themselves
  # (type A; llvm-nm names them VELLUM_1.0@@VELLUM_1.0) are not functions.
  if(line MATCHES "^[0-9a-fA-F]* +A +(VELLUM_[0-9.]+)(@@VELLUM_[0-9.]+)?$")
    continue()
  elseif(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] +([^ ]+)")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT names)
if(NOT names STREQUAL expected)
  string(REPLACE ";" " " got "${names}")
  string(REPLACE ";" " " want "${expected}")
  message(FATAL_ERROR "check_exports: ${LIB} exports [${got}], expected exactly [${want}]")
endif()
message(STATUS "check_exports: exactly the public functions, in VELLUM_1.0, 1.1 and 1.2")

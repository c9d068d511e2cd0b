# The generated public headers, made by these rules for every tree built from
# these sources: version.h from the project's version, codes.h from
# frame/codes.def (scripts/codes_header.py). Made at configure time so that
# every target sees them before it compiles; an edit of the list, of its
# scripts or of the version re-runs the configure step of an existing tree,
# which rewrites them (codes.h only when its content changes).
#
#   kv_public_headers(<out-dir> <major> <minor> <patch>)
set(KV_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
get_filename_component(KV_SOURCE_ROOT ${KV_SOURCE_ROOT} ABSOLUTE)

function(kv_public_headers out major minor patch)
  if(minor GREATER 255 OR patch GREATER 255)
    message(FATAL_ERROR "KESTROVAN_VERSION packs minor and patch into 8 bits each")
  endif()
  set(PROJECT_VERSION_MAJOR ${major})
  set(PROJECT_VERSION_MINOR ${minor})
  set(PROJECT_VERSION_PATCH ${patch})
  configure_file(${KV_SOURCE_ROOT}/include/kestrovan/version.h.in ${out}/kestrovan/version.h @ONLY)

  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(codes_def ${KV_SOURCE_ROOT}/frame/codes.def)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${codes_def}
    ${KV_SOURCE_ROOT}/scripts/codes_header.py ${KV_SOURCE_ROOT}/scripts/codes_list.py)
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${KV_SOURCE_ROOT}/scripts/codes_header.py ${codes_def} ${out}/kestrovan/codes.h
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "scripts/codes_header.py could not read frame/codes.def")
  endif()
endfunction()

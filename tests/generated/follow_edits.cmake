# In an existing tree, the generated public headers follow an edit of what
# they come from: a copy of the list, its scripts and the headers' rules in a
# small project is built, the list and the version are edited, and a build
# alone (no fresh configure) must give a program that sees both edits.
#   cmake -DROOT=<source root> -DWORK=<scratch dir> -DGENERATOR=<generator> -DKV_CMAKE_MINIMUM=<version> -P follow_edits.cmake
file(REMOVE_RECURSE ${WORK})
foreach(f frame/codes.def scripts/codes_header.py scripts/codes_list.py include/kestrovan/kestrovan.h
          include/kestrovan/version.h.in cmake/KvPublicHeaders.cmake)
  configure_file(${ROOT}/${f} ${WORK}/src/${f} COPYONLY)
endforeach()
set(project [=[
cmake_minimum_required(VERSION @M@)
project(KvFollow VERSION @V@ LANGUAGES C)
include(cmake/KvPublicHeaders.cmake)
kv_public_headers(${PROJECT_BINARY_DIR}/include ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR} ${PROJECT_VERSION_PATCH})
add_executable(show show.c)
target_include_directories(show PRIVATE ${PROJECT_BINARY_DIR}/include ${PROJECT_SOURCE_DIR}/include)
]=])
file(WRITE ${WORK}/src/show.c [=[
#include <stdio.h>
#include "kestrovan/kestrovan.h"
int main(void) {
    const VxResultInfo *last = VxResultTable(NULL) + VX_RESULT_COUNT - 1;
    printf("%s %s\n", last->name, KESTROVAN_VERSION_STRING);
    return 0;
}
]=])

function(write_project version)
  string(REPLACE "@V@" ${version} text "${project}")
  string(REPLACE "@M@" ${KV_CMAKE_MINIMUM} text "${text}")
  file(WRITE ${WORK}/src/CMakeLists.txt "${text}")
endfunction()

function(build_and_show want)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/tree RESULT_VARIABLE built OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT built EQUAL 0)
    message(FATAL_ERROR "build failed:\n${log}")
  endif()
  execute_process(COMMAND ${WORK}/tree/show OUTPUT_VARIABLE got OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "the program shows '${got}', expected '${want}'")
  endif()
  message(STATUS "shows '${got}'")
endfunction()

write_project(1.2.3)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK}/src -B ${WORK}/tree -G ${GENERATOR}
                RESULT_VARIABLE configured OUTPUT_QUIET)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configure failed")
endif()
build_and_show("VX_E_REQUEST4_FAILED 1.2.3")

# A newer timestamp than the tree's, as an editor leaves it.
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1)
file(APPEND ${WORK}/src/frame/codes.def
  "KV_CODE(kFollowTheEdit, 0x7FFE401u, \"an operation\", \"a check\", \"a text\")\n")
build_and_show("VX_E_FOLLOW_THE_EDIT 1.2.3")
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1)
write_project(1.2.4)
build_and_show("VX_E_FOLLOW_THE_EDIT 1.2.4")

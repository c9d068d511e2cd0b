# Compiles header_use.c with every compiler and language standard a host may
# use, warnings as errors, and fails on any diagnostic at all (a warning that
# some compiler does not turn into an error counts too). Each case is compiled
# twice: including kestrovan.h first, and with kestrovan/codes.h included
# first (-include), since a host may include either.
#
#   cmake -DSOURCE=header_use.c -DINCLUDES="dir|dir" -P header_matrix.cmake
#
# Both Windows architectures with each compiler family; an architecture with
# no DLL must be refused. Microsoft's compiler's ABI comes from clang in MSVC
# mode, freestanding: no Microsoft headers are installed, and the header needs
# only <stddef.h> and <stdint.h>, which clang brings.
cmake_minimum_required(VERSION ${KV_CMAKE_MINIMUM})
foreach(var SOURCE INCLUDES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "header_matrix.cmake needs -D${var}=...")
  endif()
endforeach()

set(strict -Wall -Wextra -pedantic -Werror)
set(include_flags)
string(REPLACE "|" ";" INCLUDES "${INCLUDES}")
foreach(dir IN LISTS INCLUDES)
  list(APPEND include_flags -I${dir})
endforeach()

# name | C compiler | C++ compiler | extra flags, comma-separated
set(families
  "mingw|i686-w64-mingw32-gcc|i686-w64-mingw32-g++|"
  "mingw64|x86_64-w64-mingw32-gcc|x86_64-w64-mingw32-g++|"
  "gcc|gcc|g++|"
  "clang|clang|clang++|"
  "clang-msvc|clang|clang++|--target=i686-pc-windows-msvc,-ffreestanding"
  "clang-msvc64|clang|clang++|--target=x86_64-pc-windows-msvc,-ffreestanding")

set(failed 0)
set(ran 0)
foreach(family IN LISTS families)
  string(REPLACE "|" ";" parts "${family}")
  list(GET parts 0 name)
  list(GET parts 1 cc)
  list(GET parts 2 cxx)
  list(GET parts 3 extra)
  string(REPLACE "," ";" extra "${extra}")
  foreach(tool ${cc} ${cxx})
    find_program(found_${tool} ${tool})
    if(NOT found_${tool})
      message(SEND_ERROR "${name}: no ${tool} on PATH (./kv deps installs it)")
      math(EXPR failed "${failed} + 1")
    endif()
  endforeach()

  set(cases
    "${cc}|-xc,-std=c99"
    "${cc}|-xc,-std=c11"
    "${cxx}|-xc++,-std=c++11,-Wold-style-cast"
    "${cxx}|-xc++,-std=c++17,-Wold-style-cast"
    "${cxx}|-xc++,-std=c++20,-Wold-style-cast")
  foreach(case IN LISTS cases)
    string(REPLACE "|" ";" c "${case}")
    list(GET c 0 compiler)
    list(GET c 1 lang)
    string(REPLACE "," ";" lang "${lang}")
    if(NOT found_${compiler})
      continue()
    endif()
    foreach(first "" "-include,kestrovan/codes.h")
      string(REPLACE "," ";" first "${first}")
      set(cmd ${found_${compiler}} ${extra} ${lang} ${strict} ${include_flags} ${first} -fsyntax-only ${SOURCE})
      execute_process(COMMAND ${cmd} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
      math(EXPR ran "${ran} + 1")
      string(REPLACE ";" " " shown "${name} ${lang} ${first}")
      if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
        math(EXPR failed "${failed} + 1")
        string(REPLACE ";" " " line "${cmd}")
        message("FAILED ${shown}\n  ${line}\n${out}${err}")
      else()
        message("ok     ${shown}")
      endif()
    endforeach()
  endforeach()
endforeach()

# A Windows architecture with no DLL: the header stops the build and names the
# DLLs there are.
find_program(found_clang_refusal clang)
if(found_clang_refusal)
  foreach(target aarch64-pc-windows-msvc aarch64-w64-windows-gnu)
    foreach(lang -xc -xc++)
      set(cmd ${found_clang_refusal} --target=${target} -ffreestanding ${lang} ${include_flags} -fsyntax-only ${SOURCE})
      execute_process(COMMAND ${cmd} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
      math(EXPR ran "${ran} + 1")
      if(rc EQUAL 0 OR NOT err MATCHES "error: \"Kestrovan.dll exists for x86 processes [^\n]*-win32[^\n]*-win64")
        math(EXPR failed "${failed} + 1")
        string(REPLACE ";" " " line "${cmd}")
        message("FAILED ${target} ${lang}: not refused with the architectures' DLLs named\n  ${line}\n${out}${err}")
      else()
        message("ok     ${target} ${lang} refused")
      endif()
    endforeach()
  endforeach()
endif()

if(failed GREATER 0)
  message(FATAL_ERROR "${failed} of ${ran} header compilations drew a diagnostic or could not run")
endif()
message("all ${ran} header compilations clean")

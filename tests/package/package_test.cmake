# Steps of the package tests (tests/package/CMakeLists.txt), run with
# cmake -DMODE=... -P. Each fails with a message saying what a host would meet.
cmake_minimum_required(VERSION ${KV_CMAKE_MINIMUM})

set(prefix ${WORK}/prefix)
set(wine_run ${SOURCE}/scripts/wine-run)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# <host>/<stem>.lib, an import library of `dll`'s functions for the MSVC-ABI
# hosts, which link no C runtime: the functions named as on i386 (stdcall's
# @N), which other machines leave out.
function(import_library host dll stem)
  set(names)
  foreach(name IN LISTS ARGN)
    if(NOT DLLTOOL_MACHINE STREQUAL "i386")
      string(REGEX REPLACE "@[0-9]+$" "" name "${name}")
    endif()
    list(APPEND names ${name})
  endforeach()
  list(JOIN names "\n    " exports)
  file(WRITE ${host}/${stem}.def "LIBRARY ${dll}\nEXPORTS\n    ${exports}\n")
  run(${DLLTOOL} -m ${DLLTOOL_MACHINE} -k -d ${host}/${stem}.def -l ${host}/${stem}.lib)
endfunction()

# Runs a sample host under Wine on drive Q: and checks what it reports: the
# four writes the test kit plays, as extents of changed bytes. The last one
# ends at the 1 GiB volume's end: a host that takes the driver's length (in
# 512-byte units) for bytes drops every extent past its first 2 MiB.
function(run_sample exe)
  set(ENV{KV_BUILD_DIR} ${BUILD})
  run(${wine_run} ${exe} Q:\\)
  file(REMOVE ${BUILD}/wine-volume/QZMONBMP.SYS)
  set(expected
    "bitmap: 262144 bytes, 1 sectors a bit, 20 bits set"
    "changed: bytes 5120 to 6655"
    "changed: bytes 1048576 to 1053183"
    "changed: bytes 1073737728 to 1073741823"
    "done")
  foreach(line IN LISTS expected)
    string(FIND "${run_output}" "${line}\n" at)
    if(at LESS 0)
      message(FATAL_ERROR "${exe}: no line '${line}' in its output:\n${run_output}")
    endif()
  endforeach()
  # What the guide says it prints, exactly.
  file(READ ${prefix}/share/doc/kestrovan/host-guide.md guide)
  if(NOT guide MATCHES "The sample prints:\n\n```\n([^`]*)```")
    message(FATAL_ERROR "the guide shows no output of the sample")
  endif()
  if(NOT run_output STREQUAL CMAKE_MATCH_1)
    message(FATAL_ERROR "${exe} printed:\n${run_output}\nthe guide says:\n${CMAKE_MATCH_1}")
  endif()
  message(STATUS "${exe}:\n${run_output}")
endfunction()

if(MODE STREQUAL "install")
  file(REMOVE_RECURSE ${WORK})
  run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
  foreach(file
      bin/Kestrovan.dll bin/Kestrovan.dll.debug bin/kestrovan.exe bin/kestrovan.exe.debug share/doc/kestrovan/LICENSE
      bin/KestrovanTestKit.dll lib/libKestrovanTestKit.dll.a lib/KestrovanTestKit.lib lib/KestrovanTestKit.def
      share/doc/kestrovan/driver-contract.md share/doc/kestrovan/machine.md share/doc/kestrovan/backup-repository.md
      lib/libKestrovan.dll.a lib/Kestrovan.lib lib/Kestrovan.def lib/libkestrovan_testkit.a
      include/kestrovan/kestrovan.h include/kestrovan/testkit.h include/kestrovan/hostkit.h
      include/kestrovan/hostkit_bits.h include/kestrovan/hostkit_journal.h
      lib/libkestrovan_hostkit.a lib/kestrovan_hostkit.lib lib/pkgconfig/kestrovan-hostkit.pc
      bin/kestrovan_hostkit.dll lib/libkestrovan_hostkit_dll.a lib/kestrovan_hostkit_dll.lib lib/kestrovan_hostkit.def
      lib/libkestrovan_hostkit_bits.a lib/kestrovan_hostkit_bits.lib lib/pkgconfig/kestrovan-hostkit-bits.pc
      lib/cmake/Kestrovan/KestrovanConfig.cmake lib/cmake/Kestrovan/KestrovanConfigVersion.cmake
      lib/cmake/Kestrovan/KestrovanTargets.cmake lib/pkgconfig/kestrovan.pc lib/pkgconfig/kestrovan-testkit.pc
      share/doc/kestrovan/host-guide.md share/doc/kestrovan/CHANGELOG.md share/doc/kestrovan/README.md
      share/doc/kestrovan/examples/host.c share/doc/kestrovan/examples/CMakeLists.txt)
    if(NOT EXISTS ${prefix}/${file})
      message(FATAL_ERROR "the installed package lacks ${file}")
    endif()
  endforeach()
  # Every document the package's documents link is in the package, with
  # the heading a link names.
  file(GLOB docs ${prefix}/share/doc/kestrovan/*.md)
  run(${PYTHON} ${SOURCE}/scripts/check-doc-links ${prefix} ${docs})
  # The tool's debug information is split off as the DLL's is: most of it
  # is in the .debug file, not in the program hosts ship.
  file(SIZE ${prefix}/bin/kestrovan.exe kv_tool_bytes)
  file(SIZE ${prefix}/bin/kestrovan.exe.debug kv_tool_debug_bytes)
  if(NOT kv_tool_bytes LESS kv_tool_debug_bytes)
    message(FATAL_ERROR "kestrovan.exe holds ${kv_tool_bytes} bytes, its debug file ${kv_tool_debug_bytes}: "
                        "its debug information was not split off")
  endif()
  # Hosts get the public headers and nothing of the build tree.
  file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
  foreach(file IN LISTS installed)
    if(file STREQUAL "bin/kestrovan.exe")
      continue() # the tool hosts are pointed to (kestrovan explain, check)
    endif()
    if(file MATCHES "\\.(exe|obj|o)$" OR file MATCHES "gtest|kvcore|kvrefdriver|kvtestkit")
      message(FATAL_ERROR "the package carries a file of the build: ${file}")
    endif()
  endforeach()
  # Every installed header compiles from the package alone.
  file(GLOB headers RELATIVE ${prefix}/include ${prefix}/include/kestrovan/*.h)
  set(includes "")
  foreach(header IN LISTS headers)
    string(APPEND includes "#include \"${header}\"\n")
  endforeach()
  file(WRITE ${WORK}/headers.c "${includes}int main(void) { return 0; }\n")
  run(${CC} -std=c99 -Wall -Wextra -fsyntax-only -I${prefix}/include ${WORK}/headers.c)
  file(READ ${prefix}/lib/cmake/Kestrovan/KestrovanTargets.cmake targets)
  if(targets MATCHES "${SOURCE}|${BUILD}")
    message(FATAL_ERROR "the config package names the source or build tree")
  endif()
  # The module's own build definitions (exports defined, not imported) must
  # not reach hosts.
  if(targets MATCHES "INTERFACE_COMPILE_DEFINITIONS")
    message(FATAL_ERROR "the config package gives hosts compile definitions of the module's build")
  endif()

elseif(MODE STREQUAL "sample_cmake")
  # The sample as shipped in the package, configured as a host would.
  set(sample ${WORK}/sample-cmake)
  file(REMOVE_RECURSE ${sample})
  run(${CMAKE_COMMAND} -S ${prefix}/share/doc/kestrovan/examples -B ${sample} -G Ninja
    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_BUILD_TYPE=Release
    -DKestrovan_DIR=${prefix}/lib/cmake/Kestrovan -DKESTROVAN_SAMPLE_TESTKIT=ON)
  run(${CMAKE_COMMAND} --build ${sample})
  # The C compiler driver linked it: a C++ runtime need would have failed above.
  file(STRINGS ${sample}/build.ninja link_rule REGEX "C_EXECUTABLE_LINKER")
  if(NOT link_rule)
    message(FATAL_ERROR "the sample was not linked as C")
  endif()
  run_sample(${sample}/kestrovan_sample.exe)

elseif(MODE STREQUAL "sample_pkgconfig")
  set(sample ${WORK}/sample-pkgconfig)
  file(REMOVE_RECURSE ${sample})
  file(MAKE_DIRECTORY ${sample})
  # Only the package's own .pc files: PKG_CONFIG_LIBDIR replaces the system's.
  set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/lib/pkgconfig)
  unset(ENV{PKG_CONFIG_PATH})
  run(${PKG_CONFIG} --modversion kestrovan)
  string(STRIP "${run_output}" version)
  if(NOT version STREQUAL VERSION)
    message(FATAL_ERROR "kestrovan.pc says version '${version}', the project ${VERSION}")
  endif()
  # The guide's own command line, as a host copies it: the compiler line of
  # the block under its pkg-config heading, with the package and the output
  # in their places and this architecture's compiler.
  file(READ ${prefix}/share/doc/kestrovan/host-guide.md guide)
  string(FIND "${guide}" "The same with pkg-config and the C compiler alone:" at)
  if(at LESS 0)
    message(FATAL_ERROR "the guide has no pkg-config build of the sample")
  endif()
  string(SUBSTRING "${guide}" ${at} -1 guide)
  string(REGEX MATCH "\n(i686|x86_64)-w64-mingw32-gcc ([^\n]*\\\\\n)*[^\n]*" line "${guide}")
  string(REGEX REPLACE "\\\\\n" " " line "${line}")
  if(NOT line MATCHES "\\$\\(pkg-config --cflags --libs ([^)]*)\\)")
    message(FATAL_ERROR "the guide's pkg-config line of the sample calls no pkg-config:\n${line}")
  endif()
  set(call "${CMAKE_MATCH_0}")
  separate_arguments(modules UNIX_COMMAND "${CMAKE_MATCH_1}")
  run(${PKG_CONFIG} --cflags --libs ${modules})
  string(STRIP "${run_output}" flags)
  string(REPLACE "${call}" "${flags}" line "${line}")
  string(REPLACE "$PKG" "${prefix}" line "${line}")
  string(REPLACE "/tmp/sample.exe" "${sample}/kestrovan_sample.exe" line "${line}")
  string(STRIP "${line}" line)
  separate_arguments(args UNIX_COMMAND "${line}")
  list(REMOVE_AT args 0)
  message(STATUS "the guide's line: ${line}")
  run(${HOST_CC} ${args} -Wall -Wextra)
  file(COPY ${prefix}/bin/Kestrovan.dll DESTINATION ${sample})
  run_sample(${sample}/kestrovan_sample.exe)

elseif(MODE STREQUAL "msvc_import")
  set(host ${WORK}/msvc-import)
  file(REMOVE_RECURSE ${host})
  file(MAKE_DIRECTORY ${host})
  import_library(${host} KERNEL32.dll kernel32 ExitProcess@4)
  run(${CLANG} --target=${MSVC_TARGET} -ffreestanding -fno-exceptions -fno-rtti -O1 -Wall -Wextra
    -c ${SOURCE}/tests/package/msvc_import.c -o ${host}/msvc_import.obj)
  run(${LLD_LINK} /nologo /entry:start /subsystem:console /nodefaultlib /out:${host}/msvc_import.exe
    ${host}/msvc_import.obj ${prefix}/lib/Kestrovan.lib ${host}/kernel32.lib)
  file(COPY ${prefix}/bin/Kestrovan.dll DESTINATION ${host})
  set(ENV{KV_BUILD_DIR} ${BUILD})
  run(${wine_run} ${host}/msvc_import.exe)

elseif(MODE STREQUAL "msvc_hostkit")
  # A host in the MSVC ABI links the host library from the package
  # (kestrovan_hostkit.lib) with no C runtime of its own: printf from msvcrt
  # and ExitProcess, through import libraries made from .def files of ours.
  set(host ${WORK}/msvc-hostkit)
  file(REMOVE_RECURSE ${host})
  file(MAKE_DIRECTORY ${host})
  import_library(${host} KERNEL32.dll kernel32 ExitProcess@4)
  import_library(${host} msvcrt.dll msvcrt printf)
  run(${CLANG} --target=${MSVC_TARGET} -ffreestanding -O1 -Wall -Wextra -Werror -I${prefix}/include
    -c ${SOURCE}/tests/package/hostkit_host.c -o ${host}/hostkit_host.obj)
  run(${LLD_LINK} /nologo /entry:start /subsystem:console /nodefaultlib /out:${host}/hostkit_host.exe
    ${host}/hostkit_host.obj ${prefix}/lib/kestrovan_hostkit.lib ${host}/msvcrt.lib ${host}/kernel32.lib)
  set(ENV{KV_BUILD_DIR} ${BUILD})
  run(${wine_run} ${host}/hostkit_host.exe)
  foreach(line "extent: bytes 3072 to 6143" "extent: bytes 9216 to 10239" "extent: bytes 71680 to 72803"
      "merged: blocks 3 to 9" "checks failed: 0x0")
    string(FIND "${run_output}" "${line}" at)
    if(at LESS 0)
      message(FATAL_ERROR "hostkit_host.exe: no '${line}' in its output:\n${run_output}")
    endif()
  endforeach()
  message(STATUS "hostkit_host.exe:\n${run_output}")
  # The kernels alone keep their header's promise: the same host on their
  # header, linked with every object of kestrovan_hostkit_bits.lib, resolves
  # against nothing but its own two imports (no file call, no heap, no C
  # runtime helper of the library's).
  run(${CLANG} --target=${MSVC_TARGET} -ffreestanding -O1 -Wall -Wextra -Werror -I${prefix}/include
    -DKVHK_HOST_BITS_ONLY -c ${SOURCE}/tests/package/hostkit_host.c -o ${host}/hostkit_bits_host.obj)
  run(${LLD_LINK} /nologo /entry:start /subsystem:console /nodefaultlib /out:${host}/hostkit_bits_host.exe
    ${host}/hostkit_bits_host.obj /wholearchive:${prefix}/lib/kestrovan_hostkit_bits.lib ${host}/msvcrt.lib
    ${host}/kernel32.lib)
  run(${wine_run} ${host}/hostkit_bits_host.exe)
  string(FIND "${run_output}" "checks failed: 0x0" at)
  if(at LESS 0)
    message(FATAL_ERROR "hostkit_bits_host.exe: its checks failed:\n${run_output}")
  endif()
  # The same host against the DLL, through its import library for this ABI.
  run(${LLD_LINK} /nologo /entry:start /subsystem:console /nodefaultlib /out:${host}/hostkit_dll_host.exe
    ${host}/hostkit_host.obj ${prefix}/lib/kestrovan_hostkit_dll.lib ${host}/msvcrt.lib ${host}/kernel32.lib)
  file(COPY ${prefix}/bin/kestrovan_hostkit.dll DESTINATION ${host})
  run(${wine_run} ${host}/hostkit_dll_host.exe)
  string(FIND "${run_output}" "checks failed: 0x0" at)
  if(at LESS 0)
    message(FATAL_ERROR "hostkit_dll_host.exe (kestrovan_hostkit_dll.lib): its checks failed:\n${run_output}")
  endif()

elseif(MODE STREQUAL "hostkit_dll")
  # kestrovan_hostkit.dll exports every function of the host library's
  # headers, as the compiler reads them (-aux-info; not the list script the
  # build makes its exports with), and nothing else; a C program loads it at
  # run time and uses it, and the same program links MinGW's import library.
  set(host ${WORK}/hostkit-dll)
  file(REMOVE_RECURSE ${host})
  file(MAKE_DIRECTORY ${host})
  file(WRITE ${host}/api.c "#include \"kestrovan/hostkit.h\"\n")
  run(${CC} -std=c11 -I${prefix}/include -aux-info ${host}/api.txt -c ${host}/api.c -o ${host}/api.o)
  file(STRINGS ${host}/api.txt declarations REGEX "kestrovan/hostkit[a-z_]*\\.h:.*[ *]kvhk_[A-Za-z0-9_]+ \\(")
  set(declared)
  foreach(line IN LISTS declarations)
    string(REGEX MATCH "(kvhk_[A-Za-z0-9_]+) \\(" name "${line}")
    list(APPEND declared ${CMAKE_MATCH_1})
  endforeach()
  list(REMOVE_DUPLICATES declared)
  list(LENGTH declared count)
  if(count LESS 20)
    message(FATAL_ERROR "only ${count} kvhk_ functions read from the headers:\n${declarations}")
  endif()
  run(${OBJDUMP} -p ${prefix}/bin/kestrovan_hostkit.dll)
  # It needs nothing beside it that Windows lacks.
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${run_output}")
  list(SORT imports)
  if(NOT imports STREQUAL "DLL Name: KERNEL32.dll;DLL Name: msvcrt.dll")
    message(FATAL_ERROR "kestrovan_hostkit.dll imports ${imports}, not only KERNEL32.dll and msvcrt.dll")
  endif()
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]+\\[[ 0-9]+\\] [^\n]+\n)+)" table "${run_output}")
  # Each line is "[ ordinal] name": the names alone (brackets would split a CMake list).
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_@]*\n" exported "${CMAKE_MATCH_1}")
  list(TRANSFORM exported STRIP)
  foreach(name IN LISTS declared)
    if(NOT name IN_LIST exported)
      message(FATAL_ERROR "kestrovan_hostkit.dll does not export ${name}, which the header declares; it exports:\n${exported}")
    endif()
  endforeach()
  foreach(name IN LISTS exported)
    if(NOT name IN_LIST declared)
      message(FATAL_ERROR "kestrovan_hostkit.dll exports ${name}, which no header declares")
    endif()
  endforeach()
  list(JOIN declared "\n" names)
  file(WRITE ${host}/names.txt "${names}\n")
  file(COPY ${prefix}/bin/kestrovan_hostkit.dll DESTINATION ${host})
  set(ENV{KV_BUILD_DIR} ${BUILD})
  foreach(way loaded linked)
    if(way STREQUAL "loaded")
      run(${HOST_CC} -std=gnu11 -O1 -Wall -Wextra -I${prefix}/include ${SOURCE}/tests/package/hostkit_dll_host.c
        -o ${host}/${way}.exe)
    else()
      run(${HOST_CC} -std=gnu11 -O1 -Wall -Wextra -DKVHK_LINKED -I${prefix}/include
        ${SOURCE}/tests/package/hostkit_dll_host.c -L${prefix}/lib -lkestrovan_hostkit_dll -o ${host}/${way}.exe)
    endif()
    file(REMOVE ${host}/${way}.kvj)
    run(${wine_run} ${host}/${way}.exe ${host}/names.txt ${host}/${way}.kvj)
    foreach(line "resolved ${count} of ${count} names" "extent: bytes 512 to 1023" "extent: bytes 4096 to 5119"
        "extent: bytes 7680 to 8191" "first pending: no journal yet" "second pending: reason 0, 2 bytes"
        "checks failed: 0x0")
      string(FIND "${run_output}" "${line}" at)
      if(at LESS 0)
        message(FATAL_ERROR "hostkit_dll_host (${way}): no '${line}' in its output:\n${run_output}")
      endif()
    endforeach()
    message(STATUS "hostkit_dll_host (${way}):\n${run_output}")
  endforeach()
  # The guide's table of the library's layouts, this architecture's column,
  # against what the compiler laid out.
  file(READ ${prefix}/share/doc/kestrovan/host-guide.md guide)
  if(NOT guide MATCHES "<!-- hostkit layouts -->\n\\|[^\n]*\n\\|[^\n]*\n(.*)<!-- end hostkit layouts -->")
    message(FATAL_ERROR "the guide has no table of the host library's layouts")
  endif()
  string(REGEX MATCHALL "[^\n]+" rows "${CMAKE_MATCH_1}")
  foreach(row IN LISTS rows)
    string(REPLACE "`" "" row "${row}")
    string(REGEX REPLACE " \\(([^)]*)\\)" "" row "${row}") # the notes in brackets
    if(NOT row MATCHES "^\\| ([^|]+) \\| ([^|]+) \\| ([^|]+) \\|$")
      message(FATAL_ERROR "a row of the guide's layout table that the test cannot read: ${row}")
    endif()
    set(what "${CMAKE_MATCH_1}")
    if(DLLTOOL_MACHINE STREQUAL "i386")
      set(figures "${CMAKE_MATCH_2}")
    else()
      set(figures "${CMAKE_MATCH_3}")
    endif()
    string(FIND "${run_output}" "layout: ${what} ${figures}\n" at)
    if(at LESS 0)
      message(FATAL_ERROR "the guide says ${what}: ${figures}; the library has:\n${run_output}")
    endif()
  endforeach()

elseif(MODE STREQUAL "kill_test")
  # A host's own kill test from the package alone: the package's tool makes
  # a machine folder, the kit attaches to it on drive M:, and the test kills
  # its backup agent again and again; the last backup must equal the volume.
  # The same test with an agent that acknowledges before its copy is durable
  # must find the loss.
  set(kill ${WORK}/kill-test)
  file(REMOVE_RECURSE ${kill})
  file(MAKE_DIRECTORY ${kill})
  run(${HOST_CC} -std=c99 -O1 -Wall -Wextra -I${prefix}/include ${SOURCE}/tests/package/kill_test.c
    ${prefix}/lib/libkestrovan_testkit.a ${prefix}/lib/libkestrovan_hostkit.a -static -o ${kill}/kill_test.exe)
  file(COPY ${prefix}/bin/Kestrovan.dll DESTINATION ${kill})
  set(ENV{KV_BUILD_DIR} ${BUILD})
  foreach(agent good ack-first)
    set(machine ${kill}/${agent}/machine)
    file(MAKE_DIRECTORY ${kill}/${agent}/work)
    run(${wine_run} ${prefix}/bin/kestrovan.exe machine init ${machine} --size 16M)
    set(ENV{KV_WINE_MACHINE} ${machine}/root)
    string(REPLACE "/" "\\" machine_win "Z:${machine}")
    string(REPLACE "/" "\\" work_win "Z:${kill}/${agent}/work")
    set(flags)
    if(agent STREQUAL "ack-first")
      set(flags --ack-first)
    endif()
    execute_process(COMMAND ${wine_run} ${kill}/kill_test.exe ${machine_win} ${work_win} 60 7 ${flags}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    string(REGEX MATCH "kill test: [^\n]*" line "${out}")
    message(STATUS "${agent} agent: ${line}")
    if(agent STREQUAL "good" AND NOT (rc EQUAL 0 AND line MATCHES "the backup matches the volume"))
      message(FATAL_ERROR "the kill test failed (${rc}):\n${out}${err}")
    endif()
    if(agent STREQUAL "ack-first" AND NOT (rc EQUAL 1 AND line MATCHES "the backup differs"))
      message(FATAL_ERROR "the kill test did not catch an agent that acknowledges before its copy (${rc}):\n${out}${err}")
    endif()
  endforeach()

elseif(MODE STREQUAL "thunk")
  # The module's slots called as a language without thiscall calls them:
  # through the guide's stdcall-to-thiscall thunk on x86, straight on x86-64.
  # Optimized without a frame pointer, so a thunk that left the stack off by
  # a word would break the caller's frame.
  set(host ${WORK}/thunk)
  file(REMOVE_RECURSE ${host})
  file(MAKE_DIRECTORY ${host})
  run(${HOST_CC} -std=c99 -O2 -fomit-frame-pointer -Wall -Wextra -I${prefix}/include
    ${SOURCE}/tests/package/thunk_host.c ${prefix}/lib/libkestrovan_testkit.a -static -o ${host}/thunk_host.exe)
  file(COPY ${prefix}/bin/Kestrovan.dll DESTINATION ${host})
  set(ENV{KV_BUILD_DIR} ${BUILD})
  execute_process(COMMAND ${wine_run} ${host}/thunk_host.exe RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(REMOVE ${BUILD}/wine-volume/QZMONBMP.SYS)
  if(DLLTOOL_MACHINE STREQUAL "i386")
    set(way thunked)
  else()
    set(way direct)
  endif()
  if(NOT rc EQUAL 0 OR NOT out MATCHES "${way} slots: checks failed: 0x0")
    message(FATAL_ERROR "thunk_host.exe (${rc}):\n${out}${err}")
  endif()
  message(STATUS "thunk_host.exe:\n${out}")

elseif(MODE STREQUAL "guide_kit")
  # The guide's kit example, each line's comment checked against the package.
  set(host ${WORK}/guide-kit)
  file(REMOVE_RECURSE ${host})
  file(MAKE_DIRECTORY ${host})
  run(${HOST_CC} -std=c99 -O1 -Wall -Wextra -I${prefix}/include ${SOURCE}/tests/package/guide_kit_host.c
    ${prefix}/lib/libkestrovan_testkit.a -static -o ${host}/guide_kit_host.exe)
  file(COPY ${prefix}/bin/Kestrovan.dll DESTINATION ${host})
  set(ENV{KV_BUILD_DIR} ${BUILD})
  execute_process(COMMAND ${wine_run} ${host}/guide_kit_host.exe RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  file(REMOVE ${BUILD}/wine-volume/QZMONBMP.SYS)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "guide's kit example: 0 claims fail")
    message(FATAL_ERROR "guide_kit_host.exe (${rc}):\n${out}${err}")
  endif()
  message(STATUS "${out}")

elseif(MODE STREQUAL "msvc_testkit")
  # A host's test in the MSVC ABI links the test kit's DLL from the package
  # as it links the module: its import library, the shipped headers, nothing
  # else of ours. (No C runtime here: the host brings its own entry point and
  # an import library of the three KERNEL32 functions it calls.)
  set(host ${WORK}/msvc-testkit)
  file(REMOVE_RECURSE ${host})
  file(MAKE_DIRECTORY ${host})
  import_library(${host} KERNEL32.dll kernel32 LoadLibraryA@4 FreeLibrary@4 ExitProcess@4)
  run(${CLANG} --target=${MSVC_TARGET} -ffreestanding -fno-exceptions -O1 -Wall -Wextra -Werror
    -I${prefix}/include -c ${SOURCE}/tests/package/msvc_testkit.c -o ${host}/msvc_testkit.obj)
  run(${LLD_LINK} /nologo /entry:start /subsystem:console /nodefaultlib /out:${host}/msvc_testkit.exe
    ${host}/msvc_testkit.obj ${prefix}/lib/Kestrovan.lib ${prefix}/lib/KestrovanTestKit.lib ${host}/kernel32.lib)
  file(COPY ${prefix}/bin/Kestrovan.dll ${prefix}/bin/KestrovanTestKit.dll DESTINATION ${host})
  set(ENV{KV_BUILD_DIR} ${BUILD})
  execute_process(COMMAND ${wine_run} ${host}/msvc_testkit.exe RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  file(REMOVE ${BUILD}/wine-volume/QZMONBMP.SYS)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "msvc_testkit.exe failed checks (exit mask ${rc}; see tests/package/msvc_testkit.c)\n${out}${err}")
  endif()

elseif(MODE STREQUAL "symbols")
  # A crash address in the module, symbolized as the host's guide says: the
  # address less the base the module was loaded at, plus its preferred base
  # (ImageBase), looked up in Kestrovan.dll.debug.
  set(work ${WORK}/symbols)
  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${work})
  run(${CC} -O1 -Wall -Wextra ${SOURCE}/tests/package/crash_address.c -static -o ${work}/crash_address.exe)
  set(ENV{KV_BUILD_DIR} ${BUILD})
  file(TO_NATIVE_PATH ${prefix}/bin/Kestrovan.dll dll)
  run(${wine_run} ${work}/crash_address.exe ${dll})
  if(NOT run_output MATCHES "base 0x([0-9a-f]+) address 0x([0-9a-f]+)")
    message(FATAL_ERROR "crash_address printed:\n${run_output}")
  endif()
  math(EXPR base "0x${CMAKE_MATCH_1}")
  math(EXPR address "0x${CMAKE_MATCH_2}")
  run(${OBJDUMP} -p ${prefix}/bin/Kestrovan.dll)
  if(NOT run_output MATCHES "ImageBase[ \t]+([0-9a-fA-F]+)")
    message(FATAL_ERROR "objdump shows no ImageBase for Kestrovan.dll")
  endif()
  math(EXPR image_base "0x${CMAKE_MATCH_1}")
  math(EXPR in_file "${address} - ${base} + ${image_base}" OUTPUT_FORMAT HEXADECIMAL)
  run(${ADDR2LINE} -f -e ${prefix}/bin/Kestrovan.dll.debug ${in_file})
  if(NOT run_output MATCHES "VXCreateObject\n[^\n]*module/exports\\.cpp:[0-9]+")
    message(FATAL_ERROR "address ${in_file} (loaded at base ${base}) gave:\n${run_output}")
  endif()
  message(STATUS "${in_file}: ${run_output}")

elseif(MODE STREQUAL "other_arch")
  # A consumer of the other pointer size: find_package must refuse this
  # package by its version file, before anything links.
  set(sample ${WORK}/sample-other-arch)
  file(REMOVE_RECURSE ${sample})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${prefix}/share/doc/kestrovan/examples -B ${sample} -G Ninja
      -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DKestrovan_DIR=${prefix}/lib/cmake/Kestrovan
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0)
    message(FATAL_ERROR "a consumer built with ${TOOLCHAIN} found this package:\n${out}")
  endif()
  if(NOT err MATCHES "KestrovanConfig.cmake, version: ${VERSION} \\((32|64)bit\\)")
    message(FATAL_ERROR "the other architecture's consumer failed, but not by the package's version file:\n${err}")
  endif()
  message(STATUS "refused as it should be:\n${err}")

else()
  message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()

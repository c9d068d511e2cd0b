# The LLVM tools that make and link hosts in the platform's main compiler's
# ABI (Windows builds): clang in MSVC mode, lld-link, llvm-dlltool (import
# libraries from .def files) and llvm-lib (static libraries), each under its
# plain name or Debian's versioned one. Found once, here, for the whole tree.
set(kv_llvm_versions 16 15 14)
function(kv_find_llvm_tool var tool)
  set(names ${tool})
  foreach(v ${kv_llvm_versions})
    list(APPEND names ${tool}-${v})
  endforeach()
  find_program(${var} NAMES ${names} REQUIRED)
endfunction()

kv_find_llvm_tool(KV_CLANG clang)
kv_find_llvm_tool(KV_CLANGXX clang++)
kv_find_llvm_tool(KV_LLD_LINK lld-link)
kv_find_llvm_tool(KV_LLVM_DLLTOOL llvm-dlltool)
kv_find_llvm_tool(KV_LLVM_LIB llvm-lib)
# The host library's MSVC build names its compiler so.
set(KV_CLANG_C ${KV_CLANG} CACHE FILEPATH "clang, for the host library's MSVC-ABI objects")

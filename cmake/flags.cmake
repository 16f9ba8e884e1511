# Warnings for every target of ours, and the module's own flags on top.
add_library(quillop_warnings INTERFACE)
target_compile_options(quillop_warnings INTERFACE -Wall -Wextra)

# The module: no exceptions or RTTI of its own, but full unwind tables,
# because the game's Lua errors unwind through Link. Loops stay loops, so no
# call into a C run-time appears that the Windows DLL would have to import
# (GCC's switch; clang builds only the fuzz targets). The optimisation level
# is the build type's.
add_library(quillop_module_flags INTERFACE)
target_compile_options(quillop_module_flags INTERFACE
  -fno-exceptions -fno-rtti
  -fasynchronous-unwind-tables
  $<$<CXX_COMPILER_ID:GNU>:-fno-tree-loop-distribute-patterns>
  -fvisibility=hidden -fvisibility-inlines-hidden
  # The same commit builds the same module in any folder: the debug
  # information names the checkout /quillop (gdb: set substitute-path).
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}=/quillop)
# The Windows linker stamps the build time into the DLL unless told not to.
if(WIN32)
  target_link_options(quillop_module_flags INTERFACE -Wl,--no-insert-timestamp)
endif()
target_link_libraries(quillop_module_flags INTERFACE quillop_warnings)

# jsmn, Debian's libjsmn-dev: a header alone, needing neither allocation nor
# libc. Its folder is this machine's /usr/include, which a cross build must
# not search, so the one header is copied into a folder of the build's own.
find_file(QUILLOP_JSMN_HEADER jsmn.h PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT QUILLOP_JSMN_HEADER)
  message(FATAL_ERROR "jsmn.h is missing: run scripts/setup (Debian's libjsmn-dev)")
endif()
configure_file(${QUILLOP_JSMN_HEADER} ${CMAKE_BINARY_DIR}/jsmn/jsmn.h COPYONLY)
add_library(quillop_jsmn INTERFACE)
target_include_directories(quillop_jsmn SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/jsmn)

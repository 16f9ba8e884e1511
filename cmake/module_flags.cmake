# Flags for the module itself: warnings on, no exceptions or RTTI of its own,
# but full unwind tables, because the game's Lua errors unwind through Link.
# Loops stay loops, so no call into a C run-time appears that the Windows
# DLL would have to import (GCC's switch; clang builds only the fuzz targets).
set(QUILLOP_MODULE_COMPILE_OPTIONS
  -Wall -Wextra -O2
  -fno-exceptions -fno-rtti
  -fasynchronous-unwind-tables
  $<$<CXX_COMPILER_ID:GNU>:-fno-tree-loop-distribute-patterns>
  -fvisibility=hidden -fvisibility-inlines-hidden)

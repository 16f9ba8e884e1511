# The game's 32-bit Windows build. This machine runs no 32-bit code: the
# tests run under 32-bit Wine inside the test guest (scripts/wine32 starts
# one when it is not already inside).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QUILLOP_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
get_filename_component(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine32 ABSOLUTE)

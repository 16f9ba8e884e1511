# The game's 64-bit Windows build; the tests run under Wine on this machine.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUILLOP_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
get_filename_component(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine ABSOLUTE)

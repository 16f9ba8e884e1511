# Cross-compiles for Windows with Debian's MinGW-w64 (the POSIX thread
# flavour, whose libstdc++ has std::thread and friends) for the triplet the
# including toolchain file names, and runs what it builds under Wine.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${QUILLOP_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUILLOP_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUILLOP_MINGW_TRIPLET}-windres)

# Libraries and headers come from the MinGW sysroot only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${QUILLOP_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

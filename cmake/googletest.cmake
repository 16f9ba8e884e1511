# GoogleTest, found once for the whole build: Debian's libraries for a native
# build, or built from Debian's source with the tests for a cross build.
if(CMAKE_CROSSCOMPILING)
  set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)   # let the settings below stand in for its options
  set(BUILD_GMOCK OFF)
  set(INSTALL_GTEST OFF)
  if(WIN32)
    set(gtest_disable_pthreads ON)
  endif()
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

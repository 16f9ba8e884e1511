# The release's version lives in one place, the addon, which shows it to
# players; the build and the release archive read it from there.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../addon/quillop/lua/autorun/quillop_init.lua quillop_version_line
  REGEX "^QUILLOP_VERSION = \"[0-9.]+\"")
string(REGEX REPLACE "^QUILLOP_VERSION = \"([0-9.]+)\".*" "\\1" QUILLOP_VERSION "${quillop_version_line}")
if(NOT QUILLOP_VERSION)
  message(FATAL_ERROR "no QUILLOP_VERSION = \"x.y.z\" line in the addon's quillop_init.lua")
endif()

# The release archive, dist/quillop-<version>.zip: every module in dist/
# under garrysmod/lua/bin/, the addon under garrysmod/addons/, the program
# beside the Mumble server with its unit under quillop-channels/, the guides
# for server owners, for players' troubles and for addon authors under docs/,
# INSTALL.txt, LICENSE and CHANGELOG.md. It replaces any archive of an earlier version.
# The same commit gives the same bytes wherever it is built: every entry
# carries the commit's time (SOURCE_DATE_EPOCH, when set, wins), the same
# permissions and the same place in a sorted list (release_zip.py).
#   cmake -P cmake/release.cmake      (make dist)
#   cmake -DQUILLOP_ARCHIVE=FILE -P cmake/release.cmake   (pack the same into FILE, leave dist/ alone)
get_filename_component(root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
include(${CMAKE_CURRENT_LIST_DIR}/version.cmake)

file(GLOB modules ${root}/dist/gmcl_quillop_*.dll)
if(NOT modules)
  message(FATAL_ERROR "no module in ${root}/dist: build and install first (make build)")
endif()

set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(epoch STREQUAL "")
  execute_process(COMMAND git -C ${root} log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
  if(failed)
    set(epoch "")
  endif()
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "no time for the archive's files: not a git checkout, so set SOURCE_DATE_EPOCH")
endif()

if(DEFINED QUILLOP_ARCHIVE)
  set(stage ${QUILLOP_ARCHIVE}.stage)
else()
  set(stage ${root}/build/release)
endif()
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage}/garrysmod/lua/bin ${stage}/garrysmod/addons)
file(COPY ${modules} DESTINATION ${stage}/garrysmod/lua/bin)
file(COPY ${root}/addon/quillop DESTINATION ${stage}/garrysmod/addons)
file(COPY ${root}/addon/INSTALL.txt ${root}/LICENSE ${root}/CHANGELOG.md DESTINATION ${stage})
file(COPY ${root}/docs/server-owners.md ${root}/docs/troubleshooting.md ${root}/docs/addon-authors.md
  DESTINATION ${stage}/docs)
file(MAKE_DIRECTORY ${stage}/quillop-channels)
# The program ships as one file: its parts packed as a Python zip application.
execute_process(COMMAND /usr/bin/python3 ${root}/cmake/pack_program.py ${root}/quillop-channels/program
  ${stage}/quillop-channels/quillop-channels COMMAND_ERROR_IS_FATAL ANY)
file(COPY ${root}/quillop-channels/quillop-channels.service ${root}/quillop-channels/README.txt
  DESTINATION ${stage}/quillop-channels)

if(DEFINED QUILLOP_ARCHIVE)
  set(archive ${QUILLOP_ARCHIVE})
else()
  set(archive ${root}/dist/quillop-${QUILLOP_VERSION}.zip)
  file(GLOB earlier ${root}/dist/quillop-*.zip)
  if(earlier)
    file(REMOVE ${earlier})
  endif()
endif()
execute_process(COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/release_zip.py ${archive} ${epoch} ${stage}
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not write ${archive}")
endif()
foreach(m IN LISTS modules)
  get_filename_component(name ${m} NAME)
  string(APPEND carried " ${name}")
endforeach()
if(DEFINED QUILLOP_ARCHIVE)
  file(REMOVE_RECURSE ${stage})
endif()
message(STATUS "${archive}:${carried}, the addon, quillop-channels, docs/, INSTALL.txt, LICENSE and CHANGELOG.md")

# The release archive, dist/quillop-<version>.zip: every module in dist/
# under garrysmod/lua/bin/, the addon under garrysmod/addons/, INSTALL.txt,
# LICENSE and CHANGELOG.md. It replaces any archive of an earlier version.
#   cmake -P cmake/release.cmake      (make dist)
get_filename_component(root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
include(${CMAKE_CURRENT_LIST_DIR}/version.cmake)

file(GLOB modules ${root}/dist/gmcl_quillop_*.dll)
if(NOT modules)
  message(FATAL_ERROR "no module in ${root}/dist: build and install first (make build)")
endif()

set(stage ${root}/build/release)
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage}/garrysmod/lua/bin ${stage}/garrysmod/addons)
file(COPY ${modules} DESTINATION ${stage}/garrysmod/lua/bin)
file(COPY ${root}/addon/quillop DESTINATION ${stage}/garrysmod/addons)
file(COPY ${root}/addon/INSTALL.txt ${root}/LICENSE ${root}/CHANGELOG.md DESTINATION ${stage})

set(archive ${root}/dist/quillop-${QUILLOP_VERSION}.zip)
file(GLOB earlier ${root}/dist/quillop-*.zip)
if(earlier)
  file(REMOVE ${earlier})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${archive} --format=zip CHANGELOG.md INSTALL.txt LICENSE garrysmod
  WORKING_DIRECTORY ${stage} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not write ${archive}")
endif()
foreach(m IN LISTS modules)
  get_filename_component(name ${m} NAME)
  string(APPEND carried " ${name}")
endforeach()
message(STATUS "${archive}:${carried}, the addon, INSTALL.txt, LICENSE and CHANGELOG.md")

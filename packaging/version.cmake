# The project's one version number (project() in the top-level CMakeLists.txt)
# in the VERSIONINFO resource of each shipped binary, so that Windows shows it
# in the file's properties. Included after the folders, which define the targets.
# Each binary is linked without a time stamp, so that the same sources give the
# same file.
file(WRITE ${CMAKE_BINARY_DIR}/qtm-version.txt "${PROJECT_VERSION}\n")
if(NOT WIN32)
  return()
endif()
enable_language(RC)

set(QTM_VERSION_COMMA "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
if(QTM_VERSION_COMMA MATCHES ",,")
  message(FATAL_ERROR "project() needs a version of the form MAJOR.MINOR.PATCH")
endif()

# qtm_version_resource(TARGET FILE_NAME FILE_TYPE DESCRIPTION): FILE_TYPE 1 for a
# program, 2 for a DLL.
function(qtm_version_resource target file_name file_type description)
  if(NOT TARGET ${target})
    return()
  endif()
  set(QTM_FILE_NAME "${file_name}")
  set(QTM_FILE_TYPE "${file_type}")
  set(QTM_FILE_DESCRIPTION "${description}")
  get_filename_component(QTM_INTERNAL_NAME "${file_name}" NAME_WE)
  set(rc ${CMAKE_BINARY_DIR}/packaging/${target}-version.rc)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  target_link_options(${target} PRIVATE -Wl,--no-insert-timestamp)
endfunction()

qtm_version_resource(QuenvarTokenManager QuenvarTokenManager.exe 1 "Quenvar Token Manager")
qtm_version_resource(QuenvarModuleHost QuenvarModuleHost.exe 1 "Quenvar Token Manager module host")
qtm_version_resource(quenvar11 Quenvar11.dll 2 "Quenvar software token (PKCS#11 module for testing)")
qtm_version_resource(softtoken-ctl softtoken-ctl.exe 1 "Quenvar software token control tool")

# Where the build puts the shipped binaries, for packaging/dist.sh (one
# "NAME=PATH" line each), wherever their folders put them.
if(TARGET QuenvarTokenManager AND TARGET QuenvarModuleHost AND TARGET quenvar11 AND TARGET softtoken-ctl)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/qtm-shipped.txt CONTENT
"program=$<TARGET_FILE:QuenvarTokenManager>
host=$<TARGET_FILE:QuenvarModuleHost>
module=$<TARGET_FILE:quenvar11>
ctl=$<TARGET_FILE:softtoken-ctl>
")
endif()

# quarn_add_module(<name> SOURCES ... [DATA <dir>])
#
# Builds a libobs plug-in module as <build>/obs-plugins/<name>.so and copies
# its data folder to <build>/data/obs-plugins/<name>, the layout the test host
# and the streamer pass to obs_open_module(). On Windows the module is
# <build>/obs-plugins/64bit/<name>.dll, where a libobs host looks for it,
# linked against obs.dll's import library and checked for what it exports
# and imports (cmake/windows/README.md).
function(quarn_add_module name)
  cmake_parse_arguments(ARG "" "DATA" "SOURCES" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${QUARN_MODULE_DIR}
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden)
  target_link_libraries(${name} PRIVATE PkgConfig::LIBOBS)
  if(WIN32)
    quarn_windows_module(${name})
  endif()
  quarn_warnings(${name})
  # Installed where a libobs host looks for modules and their data
  # (cmake/QuarnPackaging.cmake).
  install(TARGETS ${name} LIBRARY DESTINATION ${QUARN_INSTALL_MODULE_DIR} COMPONENT modules)
  if(ARG_DATA)
    install(DIRECTORY ${ARG_DATA}/ DESTINATION ${QUARN_INSTALL_DATA_DIR}/${name}
      COMPONENT modules)
  endif()
  if(ARG_DATA)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_directory ${ARG_DATA}
              ${QUARN_MODULE_DATA_DIR}/${name}
      COMMENT "Copying data of ${name}")
  else()
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory ${QUARN_MODULE_DATA_DIR}/${name})
  endif()
endfunction()

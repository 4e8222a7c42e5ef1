# Where the modules are installed, and their packages (CPack).
#
# A libobs host looks for modules in fixed places:
#   Linux: <libobs's libdir>/obs-plugins/<name>.so with the data in
#     <libobs's prefix>/share/obs/obs-plugins/<name>/, the folders libobs was
#     built with (Debian's libobs 29: /usr/lib/x86_64-linux-gnu/obs-plugins
#     and /usr/share/obs/obs-plugins). So those are where the modules go,
#     under libobs's own prefix by default.
#   Windows: obs-plugins/64bit/<name>.dll and data/obs-plugins/<name>/ under
#     the host's folder (C:\Program Files\obs-studio for OBS Studio).
# `cmake --install build` installs the three modules with their locale data
# there; `cpack` in the build folder makes a .deb (Linux) or a .zip (Windows)
# of the same files.
if(WIN32)
  set(QUARN_INSTALL_MODULE_DIR obs-plugins/64bit)
  set(QUARN_INSTALL_DATA_DIR data/obs-plugins)
else()
  if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
    set(CMAKE_INSTALL_PREFIX ${LIBOBS_PREFIX} CACHE PATH
        "Install prefix (libobs's own: it looks for modules under it)" FORCE)
  endif()
  file(RELATIVE_PATH _libobs_libdir ${LIBOBS_PREFIX} ${LIBOBS_LIBDIR})
  set(QUARN_INSTALL_MODULE_DIR ${_libobs_libdir}/obs-plugins)
  set(QUARN_INSTALL_DATA_DIR share/obs/obs-plugins)
endif()

function(quarn_packaging)
  set(CPACK_PACKAGE_NAME quarn-hevc-streaming)
  set(CPACK_PACKAGE_VENDOR "Quarn")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "HEVC live streaming for libobs: an RTMP stream output, Quick Sync and NVENC HEVC encoders")
  set(CPACK_PACKAGE_CONTACT "Quarn developers <quarn@example.org>")
  set(CPACK_COMPONENTS_ALL modules)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_DEB_COMPONENT_INSTALL OFF)
  # The packages hold the modules without their debugging information.
  set(CPACK_STRIP_FILES ON)
  if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME windows-x64)
    # The archive unpacks into the host's folder.
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  else()
    set(CPACK_GENERATOR DEB)
    # The package installs where the system's libobs looks.
    set(CPACK_PACKAGING_INSTALL_PREFIX ${LIBOBS_PREFIX})
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION video)
    # The libraries the modules link (libobs, mbedTLS, the Media SDK
    # dispatcher, libavcodec, libva) from what they need.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libobs0 (>= 29)")
  endif()
  include(CPack)
endfunction()

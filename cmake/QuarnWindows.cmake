# The Windows build's dependencies (cross-compiled with mingw-w64, see
# cmake/windows/README.md). It defines the same targets the Linux build gets
# from pkg-config, so that the modules' CMakeLists read the same on both:
#
#   PkgConfig::LIBOBS  libobs's headers (Debian's libobs-dev, plus the shims
#                      of its Windows-only headers); the modules link the
#                      import library of obs.dll on top (quarn_add_module)
#   PkgConfig::FFMPEG  libavcodec's headers and the import library of the
#                      avcodec DLL the host ships beside obs.dll
#   PkgConfig::LIBMFX  the Media SDK's Windows dispatcher, linked in
#   Quarn::mbedtls     mbedTLS, linked in
#   GTest::gtest, GTest::gtest_main  (when the dependencies hold googletest)
#
# The third parties come from Debian's source packages, cross-built by
# tools/build-windows.sh into QUARN_WINDOWS_DEPS.
set(QUARN_WINDOWS_DEPS "" CACHE PATH
    "Prefix of the cross-built third parties (tools/build-windows.sh fills it)")
if(NOT QUARN_WINDOWS_DEPS OR NOT EXISTS "${QUARN_WINDOWS_DEPS}/include/mbedtls/ssl.h")
  message(FATAL_ERROR "QUARN_WINDOWS_DEPS does not hold the cross-built third parties; "
          "build with tools/build-windows.sh")
endif()

set(QUARN_WINDOWS_DIR ${CMAKE_SOURCE_DIR}/cmake/windows)
find_package(Threads REQUIRED)

# Headers of Linux packages that serve Windows unchanged (libobs's API, SIMDe,
# FFmpeg's API) are reached through a folder of links of our own: adding
# /usr/include itself would put glibc's headers before mingw's.
set(_quarn_shared_headers ${CMAKE_BINARY_DIR}/shared-headers)
file(MAKE_DIRECTORY ${_quarn_shared_headers})
foreach(_link
    "obs=/usr/include/obs"
    "simde=/usr/include/simde"
    "libavcodec=/usr/include/x86_64-linux-gnu/libavcodec"
    "libavutil=/usr/include/x86_64-linux-gnu/libavutil")
  string(REPLACE "=" ";" _pair "${_link}")
  list(GET _pair 0 _name)
  list(GET _pair 1 _target)
  if(NOT EXISTS "${_target}")
    message(FATAL_ERROR "${_target} is missing (tools/build-windows.sh installs it)")
  endif()
  file(CREATE_LINK "${_target}" "${_quarn_shared_headers}/${_name}" SYMBOLIC)
endforeach()

# libobs: its headers, with the shims first so that what Debian's libobs-dev
# lacks is found, and the prelude that makes them compile with mingw.
add_library(PkgConfig::LIBOBS INTERFACE IMPORTED)
set_target_properties(PkgConfig::LIBOBS PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES
    "${QUARN_WINDOWS_DIR}/libobs-shims;${_quarn_shared_headers}/obs;${_quarn_shared_headers}"
  INTERFACE_INCLUDE_DIRECTORIES
    "${QUARN_WINDOWS_DIR}/libobs-shims;${_quarn_shared_headers}/obs;${_quarn_shared_headers}"
  INTERFACE_COMPILE_DEFINITIONS "HAVE_OBSCONFIG_H;__USE_MINGW_ANSI_STDIO=1"
  INTERFACE_COMPILE_OPTIONS "SHELL:-include ${QUARN_WINDOWS_DIR}/libobs-shims/obs-mingw-prelude.h")

# Import libraries of the DLLs the host ships: made with dlltool from a .def
# that the build keeps honest (cmake/windows/README.md).
set(QUARN_IMPORT_DIR ${CMAKE_BINARY_DIR}/import)
file(MAKE_DIRECTORY ${QUARN_IMPORT_DIR})
set(QUARN_IMPORT_LIBS)
# quarn_import_library(<name> DLL <file> DEF <def> REFERENCE <linux library>)
function(quarn_import_library name)
  cmake_parse_arguments(ARG "" "DLL;DEF;REFERENCE" "" ${ARGN})
  set(_lib ${QUARN_IMPORT_DIR}/lib${name}.dll.a)
  add_custom_command(OUTPUT ${_lib}
    COMMAND ${CMAKE_DLLTOOL} -d ${ARG_DEF} -D ${ARG_DLL} -l ${_lib}
    DEPENDS ${ARG_DEF}
    COMMENT "Import library of ${ARG_DLL}")
  add_custom_target(quarn_import_${name} DEPENDS ${_lib})
  set_property(GLOBAL APPEND PROPERTY QUARN_IMPORT_NAMES ${name})
  set_property(GLOBAL PROPERTY QUARN_IMPORT_${name}_LIB ${_lib})
  set_property(GLOBAL PROPERTY QUARN_IMPORT_${name}_DLL ${ARG_DLL})
  set_property(GLOBAL PROPERTY QUARN_IMPORT_${name}_DEF ${ARG_DEF})
  set_property(GLOBAL PROPERTY QUARN_IMPORT_${name}_REFERENCE ${ARG_REFERENCE})
endfunction()

quarn_import_library(obs DLL obs.dll DEF ${QUARN_WINDOWS_DIR}/obs.def
  REFERENCE /usr/lib/x86_64-linux-gnu/libobs.so.0)

# The avcodec DLL beside obs.dll has the major version of the libavcodec
# whose headers we compile against (the host's FFmpeg and Debian's match:
# libobs 29 ships FFmpeg 5.1, libavcodec 59).
file(STRINGS /usr/include/x86_64-linux-gnu/libavcodec/version_major.h _avc_major
     REGEX "^#define LIBAVCODEC_VERSION_MAJOR +[0-9]+")
string(REGEX REPLACE ".* ([0-9]+)$" "\\1" QUARN_AVCODEC_MAJOR "${_avc_major}")
quarn_import_library(avcodec DLL avcodec-${QUARN_AVCODEC_MAJOR}.dll
  DEF ${QUARN_WINDOWS_DIR}/avcodec.def
  REFERENCE /usr/lib/x86_64-linux-gnu/libavcodec.so.${QUARN_AVCODEC_MAJOR})

add_library(PkgConfig::FFMPEG INTERFACE IMPORTED)
set_target_properties(PkgConfig::FFMPEG PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_quarn_shared_headers}"
  INTERFACE_INCLUDE_DIRECTORIES "${_quarn_shared_headers}"
  INTERFACE_LINK_LIBRARIES "${QUARN_IMPORT_DIR}/libavcodec.dll.a")

# The Media SDK's Windows dispatcher, a static library, and what it calls.
add_library(PkgConfig::LIBMFX INTERFACE IMPORTED)
set_target_properties(PkgConfig::LIBMFX PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${QUARN_WINDOWS_DEPS}/include/mfx"
  INTERFACE_INCLUDE_DIRECTORIES "${QUARN_WINDOWS_DEPS}/include/mfx"
  INTERFACE_LINK_LIBRARIES "${QUARN_WINDOWS_DEPS}/lib/libmfx.a;advapi32;ole32;cfgmgr32")

add_library(quarn_mbedtls INTERFACE)
target_include_directories(quarn_mbedtls SYSTEM INTERFACE ${QUARN_WINDOWS_DEPS}/include)
target_link_libraries(quarn_mbedtls INTERFACE
  ${QUARN_WINDOWS_DEPS}/lib/libmbedtls.a ${QUARN_WINDOWS_DEPS}/lib/libmbedx509.a
  ${QUARN_WINDOWS_DEPS}/lib/libmbedcrypto.a bcrypt advapi32)
add_library(Quarn::mbedtls ALIAS quarn_mbedtls)

if(EXISTS ${QUARN_WINDOWS_DEPS}/lib/libgtest.a)
  add_library(GTest::gtest STATIC IMPORTED)
  set_target_properties(GTest::gtest PROPERTIES
    IMPORTED_LOCATION ${QUARN_WINDOWS_DEPS}/lib/libgtest.a
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${QUARN_WINDOWS_DEPS}/include
    INTERFACE_INCLUDE_DIRECTORIES ${QUARN_WINDOWS_DEPS}/include)
  add_library(GTest::gtest_main STATIC IMPORTED)
  set_target_properties(GTest::gtest_main PROPERTIES
    IMPORTED_LOCATION ${QUARN_WINDOWS_DEPS}/lib/libgtest_main.a
    INTERFACE_LINK_LIBRARIES GTest::gtest)
  set(QUARN_WINDOWS_TESTS ON)
else()
  set(QUARN_WINDOWS_TESTS OFF)
endif()

# Everything we build is self-contained: mingw's C, C++ and thread runtimes
# are linked in, so a user needs no DLL of the compiler's.
add_link_options(-static -static-libgcc -static-libstdc++)

# Every target of ours builds for Windows 10 (what libobs 29 runs on), so the
# headers declare what it has (SIO_TCP_INFO's record, for one).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000003)

# quarn_windows_module(<target>): a module DLL as a libobs host loads it. It
# links obs.dll's import library (last, cmake/windows/CMakeLists.txt, so that
# the module's static libraries find it; and avcodec's where it calls FFmpeg);
# before it links, what it needs of obs.dll is checked against obs.def; after
# it linked, its exports and imports are checked (check_dll.cmake).
function(quarn_windows_module name)
  set_target_properties(${name} PROPERTIES SUFFIX ".dll")
  add_dependencies(${name} quarn_import_obs quarn_import_avcodec)
  target_link_options(${name} PRIVATE -Wl,--no-undefined -Wl,--exclude-all-symbols
    -Wl,-Map=$<TARGET_FILE_DIR:${name}>/${name}.map)
  set_property(GLOBAL APPEND PROPERTY QUARN_WINDOWS_MODULES ${name})
  get_property(_def GLOBAL PROPERTY QUARN_IMPORT_obs_DEF)
  get_property(_ref GLOBAL PROPERTY QUARN_IMPORT_obs_REFERENCE)
  get_property(_avdef GLOBAL PROPERTY QUARN_IMPORT_avcodec_DEF)
  get_property(_avref GLOBAL PROPERTY QUARN_IMPORT_avcodec_REFERENCE)
  set_target_properties(${name} PROPERTIES RULE_LAUNCH_LINK
    "${QUARN_WINDOWS_DIR}/link_launcher.sh ${_ref}=${_def} ${_avref}=${_avdef} --")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DMODE=dll -DDLL=$<TARGET_FILE:${name}>
            -DMAP=$<TARGET_FILE_DIR:${name}>/${name}.map
            -DOBJDUMP=${CMAKE_OBJDUMP} -DOBS_DEF=${_def} -DOBS_REFERENCE=${_ref}
            -DNM=${CMAKE_NM}
            -DMODULE_HEADER=${_quarn_shared_headers}/obs/obs-module.h
            -DALLOWED_HOST_DLLS=obs.dll,avcodec-${QUARN_AVCODEC_MAJOR}.dll
            -P ${QUARN_WINDOWS_DIR}/check_dll.cmake
    VERBATIM)
endfunction()

# The Windows modules' exports and imports, checked with objdump -p:
#
#   cmake -DMODE=dll -DDLL=<module.dll> -DOBJDUMP=... -DMODULE_HEADER=<obs-module.h>
#         -DALLOWED_HOST_DLLS=obs.dll,avcodec-59.dll -P check_dll.cmake
#     A module exports libobs's module entry points only (the MODULE_EXPORT
#     functions of obs-module.h, obs_module_load among them) and imports only
#     from obs.dll, the other DLLs a libobs host ships (FFmpeg's) and the
#     system's DLLs: everything else it uses (mbedTLS, the Media SDK
#     dispatcher, mingw's C, C++ and thread runtimes) is linked in. What it
#     imports is written beside it (<module.dll>.imports, "dll:function").
#
#   cmake -DMODE=usage -DDEF=<obs.def> -DHOST_DLL=obs.dll -DDLLS=<a.dll;b.dll;...>
#         -P check_dll.cmake
#     Every function the .def lists is imported from that DLL by some module:
#     the .def cannot keep functions nobody calls. (A function a module needs
#     and the .def lacks fails the module's link, named by link_launcher.sh.)
cmake_minimum_required(VERSION 3.25)

# The DLLs of Windows itself a module may import from. Nothing of a
# compiler's or a third party's belongs here.
set(SYSTEM_DLLS
  advapi32.dll bcrypt.dll cfgmgr32.dll crypt32.dll d3d11.dll dxgi.dll
  iphlpapi.dll kernel32.dll msvcrt.dll ole32.dll shell32.dll user32.dll ws2_32.dll)

function(read_def def out)
  file(STRINGS ${def} lines)
  set(names)
  set(in_exports FALSE)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^;")
      continue()
    endif()
    if(line MATCHES "^EXPORTS")
      set(in_exports TRUE)
      continue()
    endif()
    if(in_exports AND line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "dll")
  execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump -p ${DLL} failed")
  endif()
  get_filename_component(module ${DLL} NAME)

  # libobs's module entry points.
  file(READ ${MODULE_HEADER} header)
  string(REGEX MATCHALL "MODULE_EXPORT[^;(]*[ *]([a-z_]+)\\(" decls "${header}")
  set(entry_points)
  foreach(decl IN LISTS decls)
    string(REGEX REPLACE ".*[ *]([a-z_]+)\\($" "\\1" fn "${decl}")
    list(APPEND entry_points ${fn})
  endforeach()
  if(NOT "obs_module_load" IN_LIST entry_points)
    message(FATAL_ERROR "no module entry points found in ${MODULE_HEADER}")
  endif()

  string(REPLACE ";" "\\;" dump "${dump}")
  string(REPLACE "\n" ";" lines "${dump}")
  set(exports)
  set(imports)
  set(dlls)
  set(current_dll "")
  set(section "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^The Import Tables")
      set(section imports)
    elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
      set(section exports)
    elseif(line MATCHES "^The Function Table|^PE File Base Relocations|^The \\.rsrc")
      set(section "")
    elseif(section STREQUAL "imports" AND line MATCHES "^[ \t]*DLL Name: (.+)$")
      string(TOLOWER "${CMAKE_MATCH_1}" current_dll)
      list(APPEND dlls ${current_dll})
    elseif(section STREQUAL "imports" AND current_dll AND
           line MATCHES "^\t[0-9a-f]+[ \t]+([0-9]+[ \t]+)?([A-Za-z_][A-Za-z0-9_@]*)$")
      list(APPEND imports "${current_dll}:${CMAKE_MATCH_2}")
    elseif(section STREQUAL "exports" AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] ([A-Za-z_][A-Za-z0-9_]*)$")
      list(APPEND exports ${CMAKE_MATCH_1})
    endif()
  endforeach()

  set(problems)
  foreach(fn IN LISTS exports)
    if(NOT fn IN_LIST entry_points)
      list(APPEND problems "exports ${fn}, which is no libobs module entry point")
    endif()
  endforeach()
  if(NOT "obs_module_load" IN_LIST exports)
    list(APPEND problems "does not export obs_module_load")
  endif()
  string(REPLACE "," ";" host_dlls "${ALLOWED_HOST_DLLS}")
  list(TRANSFORM host_dlls TOLOWER)
  foreach(dll IN LISTS dlls)
    if(NOT dll IN_LIST host_dlls AND NOT dll IN_LIST SYSTEM_DLLS)
      list(APPEND problems "imports ${dll}, which neither a libobs host nor Windows ships")
    endif()
  endforeach()

  # What it imports from each DLL the host ships, for the usage check.
  list(SORT imports)
  string(REPLACE ";" "\n" imports_text "${imports}")
  file(WRITE ${DLL}.imports "${imports_text}\n")
  set(obs_imports)
  foreach(entry IN LISTS imports)
    if(entry MATCHES "^obs\\.dll:(.*)$")
      list(APPEND obs_imports ${CMAKE_MATCH_1})
    endif()
  endforeach()

  list(SORT exports)
  string(REPLACE ";" " " export_text "${exports}")
  string(REPLACE ";" " " dll_text "${dlls}")
  list(LENGTH obs_imports obs_count)
  file(WRITE ${DLL}.check.txt
    "${module}\n  exports: ${export_text}\n  imports from: ${dll_text}\n"
    "  functions from obs.dll: ${obs_count}\n")
  if(problems)
    string(REPLACE ";" "\n  " text "${problems}")
    message(FATAL_ERROR "${module}:\n  ${text}")
  endif()
  message(STATUS "${module}: exports ${export_text}; imports from ${dll_text}")

elseif(MODE STREQUAL "usage")
  read_def(${DEF} listed)
  string(TOLOWER "${HOST_DLL}" host_dll)
  set(used)
  foreach(dll IN LISTS DLLS)
    if(NOT EXISTS ${dll}.imports)
      message(FATAL_ERROR "${dll} was not checked (no ${dll}.imports)")
    endif()
    file(STRINGS ${dll}.imports entries)
    foreach(entry IN LISTS entries)
      if(entry MATCHES "^([^:]+):(.*)$" AND CMAKE_MATCH_1 STREQUAL host_dll)
        list(APPEND used ${CMAKE_MATCH_2})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES used)
  set(unused)
  foreach(fn IN LISTS listed)
    if(NOT fn IN_LIST used)
      list(APPEND unused ${fn})
    endif()
  endforeach()
  if(unused)
    string(REPLACE ";" ", " text "${unused}")
    message(FATAL_ERROR "${DEF} lists functions no module imports from ${HOST_DLL}: ${text}")
  endif()
  list(LENGTH listed count)
  get_filename_component(def_name ${DEF} NAME)
  message(STATUS "${def_name}: all ${count} functions are imported by a module")
else()
  message(FATAL_ERROR "MODE must be dll or usage")
endif()

# Build options shared by every target of the project.
option(QUARN_WERROR "Treat warnings in our own code as errors" ON)
set(QUARN_SANITIZE "" CACHE STRING
    "Sanitizers to build with: empty, address;undefined, or thread")
option(QUARN_FUZZERS "Build the libFuzzer targets (needs clang)" OFF)

if(QUARN_SANITIZE)
  string(REPLACE ";" "," _quarn_san "${QUARN_SANITIZE}")
  add_compile_options(-fsanitize=${_quarn_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_quarn_san})
endif()

# quarn_warnings(target): our own code builds warning-free.
function(quarn_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wno-unused-parameter
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>
    $<$<COMPILE_LANGUAGE:C>:-Wstrict-prototypes -Wmissing-prototypes>)
  if(QUARN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

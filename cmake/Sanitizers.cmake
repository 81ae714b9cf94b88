# Sanitizer builds apply to every target of the tree, libraries and tests alike. They compile
# at -O1 with line tables only (-g1): the sanitizers' own advice for readable reports, and half
# the compile time of -O2 -g, which matters for a suite built three times in CI.
if(ZORVI_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -O1 -g1)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(ZORVI_SANITIZED=1)
  # GCC's flow analysis under -fsanitize=address warns of uninitialised reads the
  # instrumentation itself makes up (in libstdc++'s own <regex>, for one); the plain build
  # keeps the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
elseif(ZORVI_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1 -g1)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(ZORVI_SANITIZED=1 ZORVI_TSAN=1)
elseif(NOT ZORVI_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZORVI_SANITIZE must be empty, 'address' or 'thread'")
endif()

if(ZORVI_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZORVI_FUZZ needs clang (CXX=clang++)")
  endif()
  # Libraries get coverage instrumentation; the fuzz targets link the fuzzer driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

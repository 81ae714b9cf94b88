# Sanitizer builds apply to every target of the tree, libraries and tests alike.
if(ZORVI_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(ZORVI_SANITIZED=1)
elseif(ZORVI_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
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

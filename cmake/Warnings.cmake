# zorvi_warnings(<target>): the project's warning set; -Werror when ZORVI_WERROR is on (CI).
function(zorvi_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wnon-virtual-dtor
                                           -Wcast-align -Wunused -Wimplicit-fallthrough)
  if(ZORVI_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

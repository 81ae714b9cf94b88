// The format attribute of the project's printf-like functions, so that the compiler checks each
// call's arguments against its format.
//
// On Windows the C library's own printf does not know every C99 conversion (%zu, %lld), so the
// Windows build uses mingw-w64's standard one (__USE_MINGW_ANSI_STDIO) and the attribute names
// that family (gnu_printf); GCC's plain "printf" there means the system library's.
#pragma once

#if defined(_WIN32)
#define ZORVI_PRINTF_FORMAT(format_index, first_arg) \
  __attribute__((format(gnu_printf, format_index, first_arg)))
#else
#define ZORVI_PRINTF_FORMAT(format_index, first_arg) \
  __attribute__((format(printf, format_index, first_arg)))
#endif

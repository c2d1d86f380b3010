# Cross-builds 64-bit Windows programs with Debian's mingw-w64, posix thread model (std::thread and
# std::mutex need it). Programs link statically: nothing but the program file is shipped.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUILLMERE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUILLMERE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUILLMERE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUILLMERE_MINGW_TRIPLE}-windres)

# The libraries scripts/windows-deps built: one prefix (or a list of them), searched instead of the host's.
set(QUILLMERE_WINDOWS_PREFIX "" CACHE STRING "Prefixes holding the libraries built for Windows")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLMERE_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${QUILLMERE_MINGW_TRIPLE} ${QUILLMERE_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(CURL_USE_STATIC_LIBS TRUE)

# pkg-config reads the Windows libraries' files only.
set(_quillmere_pkg_config_dirs)
foreach(_prefix IN LISTS QUILLMERE_WINDOWS_PREFIX)
  list(APPEND _quillmere_pkg_config_dirs ${_prefix}/lib/pkgconfig ${_prefix}/share/pkgconfig)
endforeach()
string(REPLACE ";" ":" _quillmere_pkg_config_dirs "${_quillmere_pkg_config_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_quillmere_pkg_config_dirs}")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# How vorlix and tandrel are linked: statically, against musl when it is installed, else against
# glibc; included by the top CMakeLists.txt once both programs and the libraries are declared.
#
# Every run starts vorlix and every fetch starts tandrel, so what a start costs is most of a short
# copy. Linked statically, a start skips the dynamic loader; linked against musl, it also skips
# glibc's start-up (the CPU and cache probes that a hypervisor traps, the tunables), which halves
# it again: 0.6 ms to 0.3 ms here. Position-independent, the programs still load at a random
# address far above the shared memory arena. The sanitizers need their shared runtime.
#
# Built for musl, the programs and the libraries under them use the C library and nothing of the
# C++ library but its headers for the C functions (no exceptions, no run-time types, no
# std::string): libstdc++ is built for glibc. The unit tests link the same sources for glibc.
set(VORLIX_MUSL AUTO CACHE STRING "Link vorlix and tandrel against musl: AUTO (when installed), ON or OFF")
set_property(CACHE VORLIX_MUSL PROPERTY STRINGS AUTO ON OFF)
set(vorlix_with_musl OFF)
if(NOT VORLIX_SANITIZE AND NOT VORLIX_FUZZ AND NOT VORLIX_MUSL STREQUAL "OFF"
   AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Debian's musl-tools beside glibc's multiarch folders, or the /usr/lib/musl of other systems;
  # bits/alltypes.h is musl's own, so glibc's headers are never taken for it.
  set(musl_include_dirs /usr/lib/musl/include)
  set(musl_lib_dirs /usr/lib/musl/lib)
  if(CMAKE_LIBRARY_ARCHITECTURE MATCHES "-gnu$")
    string(REGEX REPLACE "-gnu$" "-musl" musl_triplet "${CMAKE_LIBRARY_ARCHITECTURE}")
    list(PREPEND musl_include_dirs /usr/include/${musl_triplet})
    list(PREPEND musl_lib_dirs /usr/lib/${musl_triplet})
  endif()
  find_path(MUSL_INCLUDE_DIR bits/alltypes.h PATHS ${musl_include_dirs} NO_DEFAULT_PATH)
  find_path(MUSL_LIB_DIR NAMES libc.a PATHS ${musl_lib_dirs} NO_DEFAULT_PATH)
  if(MUSL_INCLUDE_DIR AND MUSL_LIB_DIR AND EXISTS ${MUSL_LIB_DIR}/rcrt1.o)
    set(vorlix_with_musl ON)
  endif()
endif()
if(VORLIX_MUSL STREQUAL "ON" AND NOT vorlix_with_musl)
  message(FATAL_ERROR "VORLIX_MUSL=ON needs g++, no sanitizers or fuzzers, and musl (apt-get install musl-tools)")
endif()

if(vorlix_with_musl)
  message(STATUS "vorlix and tandrel: static, position-independent, against musl (${MUSL_LIB_DIR})")
  # The C++ headers come from the compiler; the C headers from musl, never from glibc.
  set(cxx_header_dirs "")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include OUTPUT_VARIABLE gcc_include
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  foreach(dir ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES})
    if(dir MATCHES "/c\\+\\+/")
      list(APPEND cxx_header_dirs "SHELL:-isystem ${dir}")
    endif()
  endforeach()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=crtbeginS.o OUTPUT_VARIABLE crt_begin
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=crtendS.o OUTPUT_VARIABLE crt_end
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name OUTPUT_VARIABLE libgcc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  # (SHELL: keeps each -isystem with its folder: options are otherwise merged when repeated.)
  set(musl_compile_options -nostdinc ${cxx_header_dirs} "SHELL:-isystem ${gcc_include}"
      "SHELL:-isystem ${MUSL_INCLUDE_DIR}" "SHELL:-include ${CMAKE_SOURCE_DIR}/cmake/libstdcxx_headers_on_musl.h"
      -fPIE -fno-exceptions -fno-rtti -fno-threadsafe-statics)

  add_library(os2platform_musl STATIC $<TARGET_PROPERTY:os2platform,SOURCES>)
  target_compile_definitions(os2platform_musl PRIVATE VORLIX_OWN_STRLEN)
  target_include_directories(os2platform_musl PUBLIC platform platform/desktop)
  add_library(vorlix_protocol_musl STATIC protocol/argument_string.cpp)
  target_include_directories(vorlix_protocol_musl PUBLIC protocol)
  foreach(target os2platform_musl vorlix_protocol_musl vorlix tandrel)
    target_compile_options(${target} PRIVATE ${musl_compile_options})
  endforeach()
  foreach(program vorlix tandrel)
    target_link_options(${program} PRIVATE -nostdlib -static-pie
                        ${MUSL_LIB_DIR}/rcrt1.o ${MUSL_LIB_DIR}/crti.o ${crt_begin})
    target_link_libraries(${program} PRIVATE os2platform_musl vorlix_protocol_musl
                          "$<LINK_GROUP:RESCAN,${MUSL_LIB_DIR}/libc.a,${libgcc}>"
                          ${crt_end} ${MUSL_LIB_DIR}/crtn.o)
  endforeach()
else()
  foreach(program vorlix tandrel)
    target_link_libraries(${program} PRIVATE os2platform vorlix_protocol)
  endforeach()
  if(NOT VORLIX_SANITIZE AND NOT VORLIX_FUZZ)
    message(STATUS "vorlix and tandrel: static, position-independent, against glibc")
    set_target_properties(os2platform vorlix_protocol PROPERTIES POSITION_INDEPENDENT_CODE ON)
    foreach(program vorlix tandrel)
      target_compile_options(${program} PRIVATE -fPIE)
      target_link_options(${program} PRIVATE -static-pie)
    endforeach()
  endif()
endif()

# Fuzz targets of firmware code: libFuzzer binaries built with clang (the host
# compiler is g++), one per board variant, run by CTest for a bounded time from
# the seed corpus committed beside them. New inputs go to a folder in the build
# tree, never into the sources.
#
# add_variant_fuzz_target(<Module> <Fuzzer>
#   SOURCES <file>...     what the binary is built from (fuzz entry first)
#   CORPUS <dir>          the seed corpus; with PER_VARIANT, <dir>/v<N>
#   MAX_LEN <bytes>       the longest input tried
#   [SECONDS <n>]         run time of each test (default 6)
#   [INCLUDES <dir>...]   besides platform/Include, firmware/Include and platform/TestSupport
#   [DEFINES <name>...]   besides PLATFORM_HOST_BUILD=1 and BOARD_VARIANT=<N>
#   [DEPENDS <file>...]   headers whose change rebuilds the binary
#   [PER_VARIANT])
# Makes build/fuzz/<Module>_<Fuzzer>_v<N>, the tests <Module>.<Fuzzer>.v<N>
# (label fuzz) and the target <Module>_fuzzers. Without clang the tests say so
# and count as skipped.
find_program(PROJECT_FUZZ_CLANGXX NAMES clang++ clang++-19 clang++-18 clang++-17 clang++-16 clang++-15 clang++-14)

function(add_variant_fuzz_target module fuzzer)
  cmake_parse_arguments(F "PER_VARIANT" "CORPUS;MAX_LEN;SECONDS" "SOURCES;INCLUDES;DEFINES;DEPENDS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 6)
  endif()
  if(NOT PROJECT_FUZZ_CLANGXX)
    foreach(v 1 2)
      add_test(NAME ${module}.${fuzzer}.v${v} COMMAND ${CMAKE_COMMAND} -E echo "clang++ not found: fuzz target skipped")
      set_tests_properties(${module}.${fuzzer}.v${v} PROPERTIES SKIP_REGULAR_EXPRESSION "skipped")
    endforeach()
    return()
  endif()

  set(_root ${PROJECT_SOURCE_DIR})
  set(_includes -I${_root}/platform/Include -I${_root}/firmware/Include -I${_root}/platform/TestSupport)
  foreach(dir ${F_INCLUDES})
    list(APPEND _includes -I${dir})
  endforeach()
  set(_defines)
  foreach(def ${F_DEFINES})
    list(APPEND _defines -D${def})
  endforeach()
  set(_fuzz_dir ${CMAKE_BINARY_DIR}/fuzz)
  set(_exes)
  foreach(v 1 2)
    set(_name ${module}_${fuzzer}_v${v})
    set(_exe ${_fuzz_dir}/${_name})
    add_custom_command(
      OUTPUT ${_exe}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_fuzz_dir}
      COMMAND ${PROJECT_FUZZ_CLANGXX} -std=c++20 -g -O1 -DPLATFORM_HOST_BUILD=1 -DBOARD_VARIANT=${v} ${_defines}
              -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
              ${_includes} -o ${_exe} ${F_SOURCES}
      DEPENDS ${F_SOURCES} ${F_DEPENDS}
      COMMENT "Building fuzz target ${fuzzer} (variant ${v}) with clang and libFuzzer"
      VERBATIM)
    list(APPEND _exes ${_exe})
    set(_corpus ${F_CORPUS})
    if(F_PER_VARIANT)
      set(_corpus ${F_CORPUS}/v${v})
    endif()
    set(_work ${_fuzz_dir}/${_name}-corpus)
    add_test(NAME ${module}.${fuzzer}.v${v}
             COMMAND sh -c "mkdir -p ${_work} && exec ${_exe} -max_total_time=${F_SECONDS} -max_len=${F_MAX_LEN} -timeout=30 -rss_limit_mb=2048 -artifact_prefix=${_fuzz_dir}/${_name}- ${_work} ${_corpus}"
             WORKING_DIRECTORY ${_fuzz_dir})
    set_tests_properties(${module}.${fuzzer}.v${v} PROPERTIES TIMEOUT 120 LABELS fuzz)
  endforeach()
  add_custom_target(${module}_fuzzers ALL DEPENDS ${_exes})
endfunction()

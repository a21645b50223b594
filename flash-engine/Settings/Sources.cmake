# Settings of the flash engine: the functional switch, platform.ini, the
# command line, the command filter and usage text, and the model and
# version comparison. Included by flash-engine/CMakeLists.txt.
#
#   FLASH_ENGINE_SETTINGS_SOURCES  sources of the engine module
#   FLASH_ENGINE_SETTINGS_TESTS    unit tests (linked with the engine and its
#                                  test world)
#
# Fuzz targets for the settings parser and the command-line parser are built
# here with clang and libFuzzer (the host compiler is g++) and run by CTest
# for a bounded time, starting from the seeds in test/fuzz/corpus/ (copied
# into a work folder so that the tree's seeds stay as committed).

set(FLASH_ENGINE_SETTINGS_DIR ${CMAKE_CURRENT_LIST_DIR})

set(FLASH_ENGINE_SETTINGS_SOURCES
  ${FLASH_ENGINE_SETTINGS_DIR}/FunctionalSwitch.cpp
  ${FLASH_ENGINE_SETTINGS_DIR}/PlatformIni.cpp
  ${FLASH_ENGINE_SETTINGS_DIR}/CommandLine.cpp
  ${FLASH_ENGINE_SETTINGS_DIR}/CommandFilter.cpp
  ${FLASH_ENGINE_SETTINGS_DIR}/VersionCompare.cpp
  ${FLASH_ENGINE_SETTINGS_DIR}/PlatformIni.h
  ${FLASH_ENGINE_SETTINGS_DIR}/CommandLine.h
  ${FLASH_ENGINE_SETTINGS_DIR}/CommandFilter.h
  ${FLASH_ENGINE_SETTINGS_DIR}/VersionCompare.h
  ${FLASH_ENGINE_SETTINGS_DIR}/SettingsExternal.h
  ${FLASH_ENGINE_SETTINGS_DIR}/SettingsInternal.h)

set(FLASH_ENGINE_SETTINGS_TESTS
  ${FLASH_ENGINE_SETTINGS_DIR}/test/SettingsTestSupport.cpp
  ${FLASH_ENGINE_SETTINGS_DIR}/test/FunctionalSwitchTest.cpp
  ${FLASH_ENGINE_SETTINGS_DIR}/test/PlatformIniTest.cpp
  ${FLASH_ENGINE_SETTINGS_DIR}/test/CommandLineTest.cpp
  ${FLASH_ENGINE_SETTINGS_DIR}/test/CommandFilterTest.cpp
  ${FLASH_ENGINE_SETTINGS_DIR}/test/VersionCompareTest.cpp
  ${FLASH_ENGINE_SETTINGS_DIR}/test/ShellRunTest.cpp)

if(NOT PLATFORM_TARGET_BUILD AND NOT TARGET flash_engine_settings_fuzzers)
  set(_settings_fuzz_seconds 10)
  find_program(FLASH_ENGINE_FUZZ_CLANGXX NAMES clang++ clang++-19 clang++-18 clang++-17 clang++-16 clang++-15 clang++-14)
  if(FLASH_ENGINE_FUZZ_CLANGXX)
    set(_root ${CMAKE_SOURCE_DIR})
    set(_lib ${_root}/platform/Library)
    # What the parsers run on: the settings code, the engine helpers and
    # the platform's string, memory, print and pool libraries. The rest of
    # the engine is faked by FuzzSupport.cpp.
    set(_fuzz_common
      ${FLASH_ENGINE_SETTINGS_DIR}/FunctionalSwitch.cpp
      ${FLASH_ENGINE_SETTINGS_DIR}/PlatformIni.cpp
      ${FLASH_ENGINE_SETTINGS_DIR}/CommandLine.cpp
      ${FLASH_ENGINE_SETTINGS_DIR}/CommandFilter.cpp
      ${FLASH_ENGINE_SETTINGS_DIR}/VersionCompare.cpp
      ${FLASH_ENGINE_SETTINGS_DIR}/test/fuzz/FuzzSupport.cpp
      ${_root}/flash-engine/Source/EngineHelpers.cpp
      ${_lib}/BaseLib/String.cpp
      ${_lib}/BaseLib/Math.cpp
      ${_lib}/BaseMemoryLib/BaseMemoryLib.cpp
      ${_lib}/PrintLib/PrintLib.cpp
      ${_lib}/UefiMemoryAllocationLib/UefiMemoryAllocationLib.cpp
      ${_lib}/UefiBootServicesTableLib/UefiBootServicesTableLib.cpp)
    # Also the base of the other engine fuzz targets (Earlier/Sources.cmake).
    set(FLASH_ENGINE_FUZZ_COMMON ${_fuzz_common})
    set(_fuzz_flags
      -std=c++20 -g -O1 -DPLATFORM_HOST_BUILD=1 -DBOARD_VARIANT=1
      -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
      -I${_root}/platform/Include -I${_root}/flash-engine/Include -I${FLASH_ENGINE_SETTINGS_DIR})
    set(_fuzz_dir ${CMAKE_BINARY_DIR}/fuzz)
    set(_fuzzers)
    foreach(_name IniParserFuzz CommandLineFuzz)
      set(_exe ${_fuzz_dir}/flash_engine_settings_${_name})
      add_custom_command(
        OUTPUT ${_exe}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${_fuzz_dir}
        COMMAND ${FLASH_ENGINE_FUZZ_CLANGXX} ${_fuzz_flags} -o ${_exe}
                ${FLASH_ENGINE_SETTINGS_DIR}/test/fuzz/${_name}.cpp ${_fuzz_common}
        DEPENDS ${FLASH_ENGINE_SETTINGS_DIR}/test/fuzz/${_name}.cpp ${_fuzz_common}
                ${FLASH_ENGINE_SETTINGS_SOURCES}
        COMMENT "Building fuzz target ${_name} with clang and libFuzzer"
        VERBATIM)
      list(APPEND _fuzzers ${_exe})
      if(_name STREQUAL "IniParserFuzz")
        set(_corpus ${FLASH_ENGINE_SETTINGS_DIR}/test/fuzz/corpus/ini)
      else()
        set(_corpus ${FLASH_ENGINE_SETTINGS_DIR}/test/fuzz/corpus/cmdline)
      endif()
      set(_work ${_fuzz_dir}/settings-${_name}-corpus)
      add_test(NAME flash_engine_settings_${_name}
               COMMAND sh -c "mkdir -p ${_work} && exec ${_exe} -max_total_time=${_settings_fuzz_seconds} -max_len=4096 -timeout=10 -rss_limit_mb=2048 -artifact_prefix=${_fuzz_dir}/${_name}- ${_work} ${_corpus}"
               WORKING_DIRECTORY ${_fuzz_dir})
      set_tests_properties(flash_engine_settings_${_name} PROPERTIES TIMEOUT 120 LABELS fuzz)
    endforeach()
    add_custom_target(flash_engine_settings_fuzzers ALL DEPENDS ${_fuzzers})
  else()
    add_custom_target(flash_engine_settings_fuzzers)
    foreach(_name IniParserFuzz CommandLineFuzz)
      add_test(NAME flash_engine_settings_${_name}
               COMMAND ${CMAKE_COMMAND} -E echo "clang++ not found: fuzz target ${_name} skipped")
      set_tests_properties(flash_engine_settings_${_name} PROPERTIES SKIP_REGULAR_EXPRESSION "skipped")
    endforeach()
  endif()
endif()

# Called by flash-engine/CMakeLists.txt once the module exists: the settings
# tests link the whole engine and the engine's test world, like the engine's
# own tests (the BIOS's condition-data answer is scripted by the tests).
function(flash_engine_settings_add_tests)
  flash_engine_test(flash_engine_settings_tests ${FLASH_ENGINE_SETTINGS_TESTS}
    ${CMAKE_CURRENT_SOURCE_DIR}/test/support/ZapciDouble.cpp)
  flash_engine_settings_add_benchmarks()
endfunction()

# Benchmark of the settings load and the command-line parse (Google Benchmark).
function(flash_engine_settings_add_benchmarks)
  if(BUILD_BENCHMARKS AND benchmark_FOUND)
    add_executable(flash_engine_settings_bench ${FLASH_ENGINE_SETTINGS_DIR}/bench/SettingsBench.cpp
      ${FLASH_ENGINE_TEST_SUPPORT} ${CMAKE_CURRENT_SOURCE_DIR}/test/support/ZapciDouble.cpp)
    target_include_directories(flash_engine_settings_bench PRIVATE
      ${CMAKE_CURRENT_SOURCE_DIR}/test ${CMAKE_CURRENT_SOURCE_DIR}/test/support)
    target_link_libraries(flash_engine_settings_bench PRIVATE qFlashSec_v1_obj benchmark::benchmark)
    project_host_target(flash_engine_settings_bench)
  endif()
endfunction()

# The earlier engine's own parts (qFlash only): entry and the 33-member
# protocol, the packed functional switch, the region maps and planning, the
# image checks and the write path, the package reader. Included by
# flash-engine/CMakeLists.txt.
#
#   FLASH_ENGINE_EARLIER_SOURCES  sources of the qFlash module
#   flash_engine_earlier_add_tests() builds its tests once the module exists.

set(FLASH_ENGINE_EARLIER_DIR ${CMAKE_CURRENT_LIST_DIR})

set(FLASH_ENGINE_EARLIER_SOURCES
  ${FLASH_ENGINE_EARLIER_DIR}/EarlierEntry.cpp
  ${FLASH_ENGINE_EARLIER_DIR}/EarlierMembers.cpp
  ${FLASH_ENGINE_EARLIER_DIR}/EarlierSwitch.cpp
  ${FLASH_ENGINE_EARLIER_DIR}/RegionMaps.cpp
  ${FLASH_ENGINE_EARLIER_DIR}/EarlierImageChecks.cpp
  ${FLASH_ENGINE_EARLIER_DIR}/EarlierWrite.cpp
  ${FLASH_ENGINE_EARLIER_DIR}/PackageFd.cpp
  ${FLASH_ENGINE_EARLIER_DIR}/EarlierEngine.h
  ${FLASH_ENGINE_EARLIER_DIR}/EarlierInternal.h)

set(FLASH_ENGINE_EARLIER_TESTS
  ${FLASH_ENGINE_EARLIER_DIR}/../Zapci/test/FakeBios.cpp
  ${FLASH_ENGINE_EARLIER_DIR}/../Zapci/test/ZapciWorld.cpp
  ${FLASH_ENGINE_EARLIER_DIR}/test/EarlierEntryTest.cpp
  ${FLASH_ENGINE_EARLIER_DIR}/test/EarlierSwitchTest.cpp
  ${FLASH_ENGINE_EARLIER_DIR}/test/RegionPlanTest.cpp
  ${FLASH_ENGINE_EARLIER_DIR}/test/EarlierWriteTest.cpp
  ${FLASH_ENGINE_EARLIER_DIR}/test/EarlierImageTest.cpp)

# The unit tests link the qFlash objects (variant 1) with the engine's test
# world and the scripted fake BIOS.
function(flash_engine_earlier_add_tests)
  add_executable(flash_engine_earlier_tests ${FLASH_ENGINE_EARLIER_TESTS} ${FLASH_ENGINE_TEST_SUPPORT})
  target_include_directories(flash_engine_earlier_tests PRIVATE
    ${FLASH_ENGINE_EARLIER_DIR} ${FLASH_ENGINE_EARLIER_DIR}/test
    ${CMAKE_CURRENT_SOURCE_DIR}/test ${CMAKE_CURRENT_SOURCE_DIR}/test/support
    ${FLASH_ENGINE_FLASH_DIR} ${FLASH_ENGINE_FLASH_DIR}/test
    ${FLASH_ENGINE_ZAPCI_DIR} ${FLASH_ENGINE_ZAPCI_DIR}/test)
  target_link_libraries(flash_engine_earlier_tests PRIVATE qFlash_v1_obj acpi_tables_standin enginepack_lib
    GTest::gtest_main ${CMAKE_DL_LIBS})
  target_compile_definitions(flash_engine_earlier_tests PRIVATE
    FLASH_ENGINE_EARLIER_TEST_DATA="${FLASH_ENGINE_EARLIER_DIR}/test/data"
    FIRMWARE_IMAGE_ROOT="${FIRMWARE_IMAGE_ROOT}")
  # The delivered images: host images of both variants (the PE32+ ones come
  # with the target sub-build).
  add_dependencies(flash_engine_earlier_tests qFlash_v1 qFlash_v2)
  project_host_target(flash_engine_earlier_tests)
  gtest_discover_tests(flash_engine_earlier_tests DISCOVERY_TIMEOUT 60)
endfunction()

# Fuzz targets of the earlier engine's outside input: the FD package read by
# LoadPackageFD and the ZAPCI 17h answer through the alone placement. Built
# with clang and libFuzzer on the settings code's fuzz support, run by CTest
# for a bounded time from the seed corpora in test/fuzz/corpus.
if(NOT PLATFORM_TARGET_BUILD AND NOT TARGET flash_engine_earlier_fuzzers)
  set(_earlier_fuzz_seconds 10)
  find_program(FLASH_ENGINE_FUZZ_CLANGXX NAMES clang++ clang++-19 clang++-18 clang++-17 clang++-16 clang++-15 clang++-14)
  set(_earlier_fuzz_targets PackageFdFuzz RegionMapFuzz)
  if(FLASH_ENGINE_FUZZ_CLANGXX AND FLASH_ENGINE_FUZZ_COMMON)
    # The settings code's fuzz base (settings, helpers, platform libraries
    # and the fakes of the console, log and pool) and the fakes of the rest
    # of the engine these two units call.
    set(_engine ${CMAKE_SOURCE_DIR}/flash-engine)
    set(_earlier_fuzz_common ${FLASH_ENGINE_FUZZ_COMMON} ${FLASH_ENGINE_EARLIER_DIR}/test/fuzz/EarlierFuzzSupport.cpp)
    set(_earlier_fuzz_includes)
    foreach(_dir Include Settings Earlier Earlier/test/fuzz Flash Zapci Zapci2 Secure Support Package Hooks MultiFd)
      list(APPEND _earlier_fuzz_includes -I${_engine}/${_dir})
    endforeach()
    set(_earlier_fuzz_flags
      -std=c++20 -g -O1 -DPLATFORM_HOST_BUILD=1 -DBOARD_VARIANT=1 -DFLASH_ENGINE_EARLIER_BUILD=1
      -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
      -I${CMAKE_SOURCE_DIR}/platform/Include ${_earlier_fuzz_includes})
    set(_earlier_fuzz_dir ${CMAKE_BINARY_DIR}/fuzz)
    set(_earlier_fuzzers)
    foreach(_name IN LISTS _earlier_fuzz_targets)
      if(_name STREQUAL "PackageFdFuzz")
        set(_unit ${FLASH_ENGINE_EARLIER_DIR}/PackageFd.cpp)
        set(_corpus package)
      else()
        set(_unit ${FLASH_ENGINE_EARLIER_DIR}/RegionMaps.cpp)
        set(_corpus regionmap)
      endif()
      set(_exe ${_earlier_fuzz_dir}/flash_engine_earlier_${_name})
      add_custom_command(
        OUTPUT ${_exe}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${_earlier_fuzz_dir}
        COMMAND ${FLASH_ENGINE_FUZZ_CLANGXX} ${_earlier_fuzz_flags} -o ${_exe}
                ${FLASH_ENGINE_EARLIER_DIR}/test/fuzz/${_name}.cpp ${_unit} ${_earlier_fuzz_common}
        DEPENDS ${FLASH_ENGINE_EARLIER_DIR}/test/fuzz/${_name}.cpp ${_unit} ${_earlier_fuzz_common}
                ${FLASH_ENGINE_EARLIER_DIR}/test/fuzz/EarlierFuzzSupport.h ${FLASH_ENGINE_EARLIER_DIR}/EarlierEngine.h
        COMMENT "Building fuzz target ${_name} with clang and libFuzzer"
        VERBATIM)
      list(APPEND _earlier_fuzzers ${_exe})
      set(_work ${_earlier_fuzz_dir}/earlier-${_name}-corpus)
      add_test(NAME flash_engine_earlier_${_name}
               COMMAND sh -c "mkdir -p ${_work} && exec ${_exe} -max_total_time=${_earlier_fuzz_seconds} -max_len=8192 -timeout=10 -rss_limit_mb=2048 -artifact_prefix=${_earlier_fuzz_dir}/earlier-${_name}- ${_work} ${FLASH_ENGINE_EARLIER_DIR}/test/fuzz/corpus/${_corpus}"
               WORKING_DIRECTORY ${_earlier_fuzz_dir})
      set_tests_properties(flash_engine_earlier_${_name} PROPERTIES TIMEOUT 120 LABELS fuzz)
    endforeach()
    add_custom_target(flash_engine_earlier_fuzzers ALL DEPENDS ${_earlier_fuzzers})
  else()
    add_custom_target(flash_engine_earlier_fuzzers)
    foreach(_name IN LISTS _earlier_fuzz_targets)
      add_test(NAME flash_engine_earlier_${_name}
               COMMAND ${CMAKE_COMMAND} -E echo "clang++ not found: fuzz target ${_name} skipped")
      set_tests_properties(flash_engine_earlier_${_name} PROPERTIES SKIP_REGULAR_EXPRESSION "skipped")
    endforeach()
  endif()
endif()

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
  ${FLASH_ENGINE_EARLIER_DIR}/test/EarlierSwitchTest.cpp)

# The unit tests link the qFlash objects (variant 1) with the engine's test
# world and the scripted fake BIOS.
function(flash_engine_earlier_add_tests)
  add_executable(flash_engine_earlier_tests ${FLASH_ENGINE_EARLIER_TESTS} ${FLASH_ENGINE_TEST_SUPPORT})
  target_include_directories(flash_engine_earlier_tests PRIVATE
    ${FLASH_ENGINE_EARLIER_DIR} ${FLASH_ENGINE_EARLIER_DIR}/test
    ${CMAKE_CURRENT_SOURCE_DIR}/test ${CMAKE_CURRENT_SOURCE_DIR}/test/support
    ${FLASH_ENGINE_FLASH_DIR} ${FLASH_ENGINE_FLASH_DIR}/test
    ${FLASH_ENGINE_ZAPCI_DIR} ${FLASH_ENGINE_ZAPCI_DIR}/test)
  target_link_libraries(flash_engine_earlier_tests PRIVATE qFlash_v1_obj acpi_tables_standin GTest::gtest_main)
  target_compile_definitions(flash_engine_earlier_tests PRIVATE
    FLASH_ENGINE_EARLIER_TEST_DATA="${FLASH_ENGINE_EARLIER_DIR}/test/data")
  project_host_target(flash_engine_earlier_tests)
  gtest_discover_tests(flash_engine_earlier_tests DISCOVERY_TIMEOUT 60)
endfunction()

# The engine's flash road: new image checks, permission rules, normal flash
# and the main flash sequence. Included by flash-engine/CMakeLists.txt.
#
#   FLASH_ENGINE_FLASH_SOURCES  sources of the engine module
#   FLASH_ENGINE_FLASH_TESTS    unit tests (engine objects, the engine's test
#                               world and the scripted fake BIOS)
#   flash_engine_flash_add_tests() builds them once the module exists.

set(FLASH_ENGINE_FLASH_DIR ${CMAKE_CURRENT_LIST_DIR})

set(FLASH_ENGINE_FLASH_SOURCES
  ${FLASH_ENGINE_FLASH_DIR}/ImageChecks.cpp
  ${FLASH_ENGINE_FLASH_DIR}/Permission.cpp
  ${FLASH_ENGINE_FLASH_DIR}/NormalFlash.cpp
  ${FLASH_ENGINE_FLASH_DIR}/FlashSequence.cpp
  ${FLASH_ENGINE_FLASH_DIR}/Commands.cpp
  ${FLASH_ENGINE_FLASH_DIR}/PreservedAreas.cpp
  ${FLASH_ENGINE_FLASH_DIR}/FlashEngineFlash.h)

set(FLASH_ENGINE_FLASH_TESTS
  ${FLASH_ENGINE_FLASH_DIR}/../Zapci/test/FakeBios.cpp
  ${FLASH_ENGINE_FLASH_DIR}/../Zapci/test/ZapciWorld.cpp
  ${FLASH_ENGINE_FLASH_DIR}/test/FlashRoadTest.cpp
  ${FLASH_ENGINE_FLASH_DIR}/test/WriteCommandTest.cpp)

function(flash_engine_flash_add_tests)
  flash_engine_test(flash_engine_flash_tests ${FLASH_ENGINE_FLASH_TESTS})
  target_include_directories(flash_engine_flash_tests PRIVATE
    ${FLASH_ENGINE_FLASH_DIR} ${FLASH_ENGINE_FLASH_DIR}/test ${FLASH_ENGINE_ZAPCI_DIR} ${FLASH_ENGINE_ZAPCI_DIR}/test)
  target_link_libraries(flash_engine_flash_tests PRIVATE acpi_tables_standin)
endfunction()

# The engine's support services: the variables kept across a secure-flash
# reset, the command of the run after it, password gates and line input,
# the copy on the EFI system partition, CMOS and the wake-up alarm, the
# banner, the hex dump and the ACPI table lookup. Included by
# flash-engine/CMakeLists.txt.
#
#   FLASH_ENGINE_SUPPORT_SOURCES  sources of the engine module
#   FLASH_ENGINE_SUPPORT_TESTS    unit tests (engine objects, the engine's
#                                 test world and the scripted fake BIOS)
#   flash_engine_support_add_tests() builds them once the module exists.

set(FLASH_ENGINE_SUPPORT_DIR ${CMAKE_CURRENT_LIST_DIR})

set(FLASH_ENGINE_SUPPORT_SOURCES
  ${FLASH_ENGINE_SUPPORT_DIR}/KeptVariables.cpp
  ${FLASH_ENGINE_SUPPORT_DIR}/SecureUpdateRun.cpp
  ${FLASH_ENGINE_SUPPORT_DIR}/SupportConsole.cpp
  ${FLASH_ENGINE_SUPPORT_DIR}/EngineSupport.h)

set(FLASH_ENGINE_SUPPORT_TESTS
  ${FLASH_ENGINE_SUPPORT_DIR}/test/KeptVariablesTest.cpp
  ${FLASH_ENGINE_SUPPORT_DIR}/test/SecureUpdateRunTest.cpp
  ${FLASH_ENGINE_SUPPORT_DIR}/test/SupportConsoleTest.cpp)

function(flash_engine_support_add_tests)
  flash_engine_test(flash_engine_support_tests ${FLASH_ENGINE_SUPPORT_TESTS}
    ${CMAKE_CURRENT_SOURCE_DIR}/Zapci/test/FakeBios.cpp)
  target_include_directories(flash_engine_support_tests PRIVATE
    ${FLASH_ENGINE_SUPPORT_DIR} ${FLASH_ENGINE_SUPPORT_DIR}/test
    ${CMAKE_CURRENT_SOURCE_DIR}/Zapci ${CMAKE_CURRENT_SOURCE_DIR}/Zapci/test
    ${CMAKE_CURRENT_SOURCE_DIR}/Zapci2 ${CMAKE_CURRENT_SOURCE_DIR}/Flash)
  target_link_libraries(flash_engine_support_tests PRIVATE board_cores)
endfunction()

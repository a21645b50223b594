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
  ${FLASH_ENGINE_SUPPORT_DIR}/Passwords.cpp
  ${FLASH_ENGINE_SUPPORT_DIR}/EspCopy.cpp
  ${FLASH_ENGINE_SUPPORT_DIR}/CmosAlarm.cpp
  ${FLASH_ENGINE_SUPPORT_DIR}/AcpiLookup.cpp
  ${FLASH_ENGINE_SUPPORT_DIR}/EngineSupport.h)

set(FLASH_ENGINE_SUPPORT_TESTS
  ${FLASH_ENGINE_SUPPORT_DIR}/test/KeptVariablesTest.cpp
  ${FLASH_ENGINE_SUPPORT_DIR}/test/SecureUpdateRunTest.cpp
  ${FLASH_ENGINE_SUPPORT_DIR}/test/SupportConsoleTest.cpp
  ${FLASH_ENGINE_SUPPORT_DIR}/test/PasswordsTest.cpp
  ${FLASH_ENGINE_SUPPORT_DIR}/test/AcpiAlarmTest.cpp)

function(flash_engine_support_add_tests)
  flash_engine_test(flash_engine_support_tests ${FLASH_ENGINE_SUPPORT_TESTS}
    ${CMAKE_CURRENT_SOURCE_DIR}/Zapci/test/FakeBios.cpp)
  target_include_directories(flash_engine_support_tests PRIVATE
    ${FLASH_ENGINE_SUPPORT_DIR} ${FLASH_ENGINE_SUPPORT_DIR}/test
    ${CMAKE_CURRENT_SOURCE_DIR}/Zapci ${CMAKE_CURRENT_SOURCE_DIR}/Zapci/test
    ${CMAKE_CURRENT_SOURCE_DIR}/Zapci2 ${CMAKE_CURRENT_SOURCE_DIR}/Flash)
  target_link_libraries(flash_engine_support_tests PRIVATE board_cores setup_password_standin)
  # On a booted board: the BIOS's dispatcher, the board's CMOS, PM1 and file
  # systems (its own program: the unit tests above script the OEM password
  # calls the dispatcher answers here).
  if(TARGET ZapciDispatcherStandIn)
    flash_engine_test(flash_engine_support_board_tests ${FLASH_ENGINE_SUPPORT_DIR}/test/SupportBoardTest.cpp)
    target_include_directories(flash_engine_support_board_tests PRIVATE
      ${FLASH_ENGINE_SUPPORT_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/Zapci ${CMAKE_CURRENT_SOURCE_DIR}/Zapci/test)
    target_link_libraries(flash_engine_support_board_tests PRIVATE ZapciDispatcherStandIn acpi_publisher_standin board_cores board)
    target_compile_definitions(flash_engine_support_board_tests PRIVATE FIRMWARE_IMAGE_ROOT="${FIRMWARE_IMAGE_DIR}/host")
  endif()
endfunction()

# The engine's ZAPCI layer: call interface and stubs, support and platform
# queries, ROM map/read/write/completion calls and the set-up of a flash
# run. Included by flash-engine/CMakeLists.txt.
#
#   FLASH_ENGINE_ZAPCI_SOURCES    sources of the engine module
#   FLASH_ENGINE_ZAPCI_LIBRARIES  firmware libraries they need
#   FLASH_ENGINE_ZAPCI_TESTS      unit tests (engine objects, the engine's
#                                 test world and a scripted fake BIOS)
#   flash_engine_zapci_add_tests() builds them once the module exists.

set(FLASH_ENGINE_ZAPCI_DIR ${CMAKE_CURRENT_LIST_DIR})

set(FLASH_ENGINE_ZAPCI_SOURCES
  ${FLASH_ENGINE_ZAPCI_DIR}/ZapciInterface.cpp
  ${FLASH_ENGINE_ZAPCI_DIR}/ZapciQueries.cpp
  ${FLASH_ENGINE_ZAPCI_DIR}/ZapciRom.cpp
  ${FLASH_ENGINE_ZAPCI_DIR}/ZapciSetup.cpp
  ${FLASH_ENGINE_ZAPCI_DIR}/ZapciInternal.h
  ${CMAKE_CURRENT_LIST_DIR}/../Include/ZapciCalls.h)

set(FLASH_ENGINE_ZAPCI_LIBRARIES SmiCallLib UefiRuntimeServicesTableLib)

set(FLASH_ENGINE_ZAPCI_TESTS
  ${FLASH_ENGINE_ZAPCI_DIR}/test/FakeBios.cpp
  ${FLASH_ENGINE_ZAPCI_DIR}/test/ZapciWorld.cpp
  ${FLASH_ENGINE_ZAPCI_DIR}/test/ZapciInterfaceTest.cpp
  ${FLASH_ENGINE_ZAPCI_DIR}/test/ZapciQueriesTest.cpp
  ${FLASH_ENGINE_ZAPCI_DIR}/test/ZapciRomTest.cpp
  ${FLASH_ENGINE_ZAPCI_DIR}/test/ZapciSetupTest.cpp
  ${FLASH_ENGINE_ZAPCI_DIR}/test/ZapciBoardTest.cpp
  ${FLASH_ENGINE_ZAPCI_DIR}/test/ZapciDispatcherBoardTest.cpp)

function(flash_engine_zapci_add_tests)
  flash_engine_test(flash_engine_zapci_tests ${FLASH_ENGINE_ZAPCI_TESTS})
  target_include_directories(flash_engine_zapci_tests PRIVATE ${FLASH_ENGINE_ZAPCI_DIR} ${FLASH_ENGINE_ZAPCI_DIR}/test)
  target_link_libraries(flash_engine_zapci_tests PRIVATE acpi_tables_standin board)
  # The dispatcher-on-a-booted-board tests: the BIOS's stand-in and the cores.
  if(TARGET ZapciDispatcherStandIn)
    target_link_libraries(flash_engine_zapci_tests PRIVATE ZapciDispatcherStandIn acpi_publisher_standin)
    target_compile_definitions(flash_engine_zapci_tests PRIVATE FIRMWARE_IMAGE_ROOT="${FIRMWARE_IMAGE_DIR}/host")
  endif()
endfunction()

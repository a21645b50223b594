# The engine's OEM hooks: status and progress hooks, hook mode, the native
# ME update of the ME-only run and the completion variable. Included by
# flash-engine/CMakeLists.txt.
#
#   FLASH_ENGINE_HOOKS_SOURCES  sources of the engine module
#   FLASH_ENGINE_HOOKS_TESTS    unit tests (engine objects, the engine's test
#                               world, the scripted fake BIOS and the hook
#                               producers' stand-ins)
#   flash_engine_hooks_add_tests() builds them once the module exists.

set(FLASH_ENGINE_HOOKS_DIR ${CMAKE_CURRENT_LIST_DIR})

set(FLASH_ENGINE_HOOKS_SOURCES
  ${FLASH_ENGINE_HOOKS_DIR}/OemHooks.cpp
  ${FLASH_ENGINE_HOOKS_DIR}/NativeMe.cpp
  ${FLASH_ENGINE_HOOKS_DIR}/OemFlashHooks.h
  ${FLASH_ENGINE_HOOKS_DIR}/HooksInternal.h)

set(FLASH_ENGINE_HOOKS_TESTS
  ${FLASH_ENGINE_HOOKS_DIR}/../Zapci/test/FakeBios.cpp
  ${FLASH_ENGINE_HOOKS_DIR}/../Zapci2/test/Zapci2TestSupport.cpp
  ${FLASH_ENGINE_HOOKS_DIR}/test/OemHooksTest.cpp
  ${FLASH_ENGINE_HOOKS_DIR}/test/NativeMeTest.cpp
  ${FLASH_ENGINE_HOOKS_DIR}/test/FlashCompleteHookTest.cpp)

function(flash_engine_hooks_add_tests)
  flash_engine_test(flash_engine_hooks_tests ${FLASH_ENGINE_HOOKS_TESTS})
  target_include_directories(flash_engine_hooks_tests PRIVATE
    ${FLASH_ENGINE_HOOKS_DIR} ${FLASH_ENGINE_HOOKS_DIR}/test
    ${FLASH_ENGINE_HOOKS_DIR}/../Zapci ${FLASH_ENGINE_HOOKS_DIR}/../Zapci/test
    ${FLASH_ENGINE_HOOKS_DIR}/../Zapci2 ${FLASH_ENGINE_HOOKS_DIR}/../Zapci2/test)
  target_link_libraries(flash_engine_hooks_tests PRIVATE OemFlashHooksStandIn)
  # The ME-only run against the BIOS's dispatcher on a booted board.
  if(TARGET ZapciDispatcherStandIn)
    target_sources(flash_engine_hooks_tests PRIVATE ${FLASH_ENGINE_HOOKS_DIR}/test/NativeMeBoardTest.cpp)
    target_link_libraries(flash_engine_hooks_tests PRIVATE ZapciDispatcherStandIn acpi_publisher_standin board)
    target_compile_definitions(flash_engine_hooks_tests PRIVATE FIRMWARE_IMAGE_ROOT="${FIRMWARE_IMAGE_DIR}/host")
  endif()
endfunction()

# The engine's second family of ZAPCI calls: EC flash, secure hand-over,
# OEM secure flash and factory copy, OEM extra data, native ME and OEM
# password, image checks by the BIOS and ROM selection. Included by
# flash-engine/CMakeLists.txt.
#
#   FLASH_ENGINE_ZAPCI2_SOURCES   sources of the engine module
#   FLASH_ENGINE_ZAPCI2_TESTS     unit tests (engine objects, the engine's
#                                 test world and the scripted fake BIOS)
#   flash_engine_zapci2_add_tests() builds them once the module exists.

set(FLASH_ENGINE_ZAPCI2_DIR ${CMAKE_CURRENT_LIST_DIR})

set(FLASH_ENGINE_ZAPCI2_SOURCES
  ${FLASH_ENGINE_ZAPCI2_DIR}/ZapciEc.cpp
  ${FLASH_ENGINE_ZAPCI2_DIR}/ZapciSecure.cpp
  ${FLASH_ENGINE_ZAPCI2_DIR}/ZapciOemData.cpp
  ${FLASH_ENGINE_ZAPCI2_DIR}/ZapciImageCheck.cpp
  ${FLASH_ENGINE_ZAPCI2_DIR}/Zapci2Internal.h
  ${FLASH_ENGINE_ZAPCI2_DIR}/ZapciCalls2.h)

set(FLASH_ENGINE_ZAPCI2_TESTS
  ${FLASH_ENGINE_ZAPCI2_DIR}/test/Zapci2TestSupport.cpp
  ${FLASH_ENGINE_ZAPCI2_DIR}/test/ZapciEcTest.cpp
  ${FLASH_ENGINE_ZAPCI2_DIR}/test/ZapciSecureTest.cpp
  ${FLASH_ENGINE_ZAPCI2_DIR}/test/ZapciOemDataTest.cpp
  ${FLASH_ENGINE_ZAPCI2_DIR}/test/ZapciImageCheckTest.cpp
  ${FLASH_ENGINE_ZAPCI2_DIR}/test/Zapci2DispatcherBoardTest.cpp)

function(flash_engine_zapci2_add_tests)
  # The fake BIOS of the first ZAPCI family is reused as it stands.
  flash_engine_test(flash_engine_zapci2_tests ${FLASH_ENGINE_ZAPCI2_TESTS}
    ${CMAKE_CURRENT_SOURCE_DIR}/Zapci/test/FakeBios.cpp)
  target_include_directories(flash_engine_zapci2_tests PRIVATE
    ${FLASH_ENGINE_ZAPCI2_DIR} ${FLASH_ENGINE_ZAPCI2_DIR}/test
    ${CMAKE_CURRENT_SOURCE_DIR}/Zapci ${CMAKE_CURRENT_SOURCE_DIR}/Zapci/test)
  # The calls against the BIOS's dispatcher on a booted board.
  if(TARGET ZapciDispatcherStandIn)
    target_link_libraries(flash_engine_zapci2_tests PRIVATE ZapciDispatcherStandIn acpi_publisher_standin board)
    target_compile_definitions(flash_engine_zapci2_tests PRIVATE FIRMWARE_IMAGE_ROOT="${FIRMWARE_IMAGE_DIR}/host")
  endif()
endfunction()

# The engine's Multi-FD image selection. Included by
# flash-engine/CMakeLists.txt.
#
#   FLASH_ENGINE_MULTI_FD_SOURCES  sources of the engine module
#   FLASH_ENGINE_MULTI_FD_TESTS    unit tests (engine objects, the engine's
#                                  test world, the scripted fake BIOS and the
#                                  I/O and PCI producers' stand-in)
#   flash_engine_multi_fd_add_tests() builds them once the module exists.

set(FLASH_ENGINE_MULTI_FD_DIR ${CMAKE_CURRENT_LIST_DIR})

set(FLASH_ENGINE_MULTI_FD_SOURCES
  ${FLASH_ENGINE_MULTI_FD_DIR}/MultiFd.cpp
  ${FLASH_ENGINE_MULTI_FD_DIR}/MultiFd.h)

set(FLASH_ENGINE_MULTI_FD_TESTS
  ${FLASH_ENGINE_MULTI_FD_DIR}/test/MultiFdTest.cpp
  ${FLASH_ENGINE_MULTI_FD_DIR}/test/MultiFdBiosTest.cpp
  ${FLASH_ENGINE_MULTI_FD_DIR}/../Zapci/test/FakeBios.cpp
  ${FLASH_ENGINE_MULTI_FD_DIR}/../Zapci2/test/Zapci2TestSupport.cpp)

function(flash_engine_multi_fd_add_tests)
  flash_engine_test(flash_engine_multi_fd_tests ${FLASH_ENGINE_MULTI_FD_TESTS})
  target_include_directories(flash_engine_multi_fd_tests PRIVATE ${FLASH_ENGINE_MULTI_FD_DIR} ${FLASH_ENGINE_MULTI_FD_DIR}/test
    ${FLASH_ENGINE_MULTI_FD_DIR}/../Zapci ${FLASH_ENGINE_MULTI_FD_DIR}/../Zapci/test
    ${FLASH_ENGINE_MULTI_FD_DIR}/../Zapci2 ${FLASH_ENGINE_MULTI_FD_DIR}/../Zapci2/test)
  target_link_libraries(flash_engine_multi_fd_tests PRIVATE RootBridgeIoStandIn)
  # Two simulated boards, told apart by what the board model answers.
  if(TARGET board_cores)
    target_sources(flash_engine_multi_fd_tests PRIVATE ${FLASH_ENGINE_MULTI_FD_DIR}/test/MultiFdBoardTest.cpp)
    target_link_libraries(flash_engine_multi_fd_tests PRIVATE board board_cores acpi_publisher_standin)
    target_compile_definitions(flash_engine_multi_fd_tests PRIVATE FIRMWARE_IMAGE_ROOT="${FIRMWARE_IMAGE_DIR}/host")
  endif()
endfunction()

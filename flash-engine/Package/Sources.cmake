# The front end's package blocks (packaged mode, argument list, settings
# text, ROM-file extraction, resources) and the ME update through the
# shell. Included by flash-engine/CMakeLists.txt.
#
#   FLASH_ENGINE_PACKAGE_SOURCES  sources of the engine module
#   FLASH_ENGINE_PACKAGE_TESTS    unit tests (engine objects, the engine's
#                                 test world, packages from tools/enginepack)
#   flash_engine_package_add_tests() builds them once the module exists.

set(FLASH_ENGINE_PACKAGE_DIR ${CMAKE_CURRENT_LIST_DIR})

set(FLASH_ENGINE_PACKAGE_SOURCES
  ${FLASH_ENGINE_PACKAGE_DIR}/FrontEndPackage.cpp
  ${FLASH_ENGINE_PACKAGE_DIR}/ExternalMe.cpp
  ${FLASH_ENGINE_PACKAGE_DIR}/FrontEndPackage.h)

set(FLASH_ENGINE_PACKAGE_TESTS
  ${FLASH_ENGINE_PACKAGE_DIR}/test/PackageTestWorld.cpp
  ${FLASH_ENGINE_PACKAGE_DIR}/test/FrontEndPackageTest.cpp
  ${FLASH_ENGINE_PACKAGE_DIR}/test/ExternalMeTest.cpp)

function(flash_engine_package_add_tests)
  flash_engine_test(flash_engine_package_tests ${FLASH_ENGINE_PACKAGE_TESTS})
  target_include_directories(flash_engine_package_tests PRIVATE
    ${FLASH_ENGINE_PACKAGE_DIR} ${FLASH_ENGINE_PACKAGE_DIR}/test)
  # Packages are made by the front-end package builder.
  target_link_libraries(flash_engine_package_tests PRIVATE enginepack_lib)

  # The delivered engine on the booted board through the shell front end.
  add_executable(flash_engine_package_board_tests ${FLASH_ENGINE_PACKAGE_DIR}/test/PackageBoardTest.cpp)
  target_link_libraries(flash_engine_package_board_tests PRIVATE scenario GTest::gtest_main)
  add_dependencies(flash_engine_package_board_tests qFlashSec_v1)
  project_host_target(flash_engine_package_board_tests)
  gtest_discover_tests(flash_engine_package_board_tests DISCOVERY_TIMEOUT 60)
endfunction()

# The engine's signed-image paths: the run after a secure-flash reset, PFAT
# and OEM secure flash, RBU images and the image's own region table.
# Included by flash-engine/CMakeLists.txt.
#
#   FLASH_ENGINE_SECURE_SOURCES  sources of the engine module
#   FLASH_ENGINE_SECURE_TESTS    unit tests (engine objects, the engine's test
#                                world, the scripted fake BIOS and doubles of
#                                the second ZAPCI family)
#   flash_engine_secure_add_tests() builds them once the module exists.

set(FLASH_ENGINE_SECURE_DIR ${CMAKE_CURRENT_LIST_DIR})

set(FLASH_ENGINE_SECURE_SOURCES
  ${FLASH_ENGINE_SECURE_DIR}/RbuImage.cpp
  ${FLASH_ENGINE_SECURE_DIR}/PfatFlash.cpp
  ${FLASH_ENGINE_SECURE_DIR}/OemSecureFlash.cpp
  ${FLASH_ENGINE_SECURE_DIR}/RegionTable.cpp
  ${FLASH_ENGINE_SECURE_DIR}/SecureRun.cpp
  ${FLASH_ENGINE_SECURE_DIR}/SecureFlash.h)

set(FLASH_ENGINE_SECURE_TESTS
  ${FLASH_ENGINE_SECURE_DIR}/../Zapci/test/FakeBios.cpp
  ${FLASH_ENGINE_SECURE_DIR}/../Zapci/test/ZapciWorld.cpp
  ${FLASH_ENGINE_SECURE_DIR}/test/SecureDoubles.cpp
  ${FLASH_ENGINE_SECURE_DIR}/test/RbuImageTest.cpp
  ${FLASH_ENGINE_SECURE_DIR}/test/PfatFlashTest.cpp
  ${FLASH_ENGINE_SECURE_DIR}/test/OemSecureFlashTest.cpp
  ${FLASH_ENGINE_SECURE_DIR}/test/RegionTableTest.cpp
  ${FLASH_ENGINE_SECURE_DIR}/test/SecureRunTest.cpp
  ${FLASH_ENGINE_SECURE_DIR}/test/ShellWiringTest.cpp)

function(flash_engine_secure_add_tests)
  flash_engine_test(flash_engine_secure_tests ${FLASH_ENGINE_SECURE_TESTS})
  target_include_directories(flash_engine_secure_tests PRIVATE
    ${FLASH_ENGINE_SECURE_DIR} ${FLASH_ENGINE_SECURE_DIR}/test
    ${FLASH_ENGINE_FLASH_DIR} ${FLASH_ENGINE_FLASH_DIR}/test
    ${FLASH_ENGINE_ZAPCI_DIR} ${FLASH_ENGINE_ZAPCI_DIR}/test
    ${FLASH_ENGINE_ZAPCI2_DIR})
  # zlib's crc32 is the oracle of the RBU CRC.
  find_package(ZLIB REQUIRED)
  target_link_libraries(flash_engine_secure_tests PRIVATE acpi_tables_standin ZLIB::ZLIB)
endfunction()

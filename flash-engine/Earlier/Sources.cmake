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

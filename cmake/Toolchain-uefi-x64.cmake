# Target build for X64 UEFI images (PE32+): clang and lld-link, freestanding.
include(${CMAKE_CURRENT_LIST_DIR}/Toolchain-uefi-common.cmake)
firmware_target_toolchain(X64)

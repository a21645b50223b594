# Target build for IA32 UEFI images (PE32, the PEIMs): clang and lld-link, freestanding.
include(${CMAKE_CURRENT_LIST_DIR}/Toolchain-uefi-common.cmake)
firmware_target_toolchain(IA32)

# Shared body of the two target toolchains. The system is "Generic" so that
# CMake applies no host or Windows conventions: objects are compiled by clang
# for the *-windows targets, archived with llvm-ar and linked by lld-link.
include(${CMAKE_CURRENT_LIST_DIR}/FirmwareTargetFlags.cmake)

macro(firmware_target_toolchain arch)
  set(CMAKE_SYSTEM_NAME Generic)
  if("${arch}" STREQUAL "X64")
    set(CMAKE_SYSTEM_PROCESSOR x86_64)
    set(_flags ${FIRMWARE_TARGET_X64_FLAGS})
  else()
    set(CMAKE_SYSTEM_PROCESSOR i686)
    set(_flags ${FIRMWARE_TARGET_IA32_FLAGS})
  endif()
  set(PLATFORM_TARGET_ARCH ${arch} CACHE STRING "Target architecture of this build (IA32 or X64)")

  find_program(FIRMWARE_CLANG   NAMES clang clang-14 REQUIRED)
  find_program(FIRMWARE_CLANGXX NAMES clang++ clang++-14 REQUIRED)
  find_program(FIRMWARE_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
  find_program(FIRMWARE_LLVM_AR NAMES llvm-ar llvm-ar-14 REQUIRED)
  find_program(FIRMWARE_LLVM_RANLIB NAMES llvm-ranlib llvm-ranlib-14 REQUIRED)

  set(CMAKE_C_COMPILER   ${FIRMWARE_CLANG})
  set(CMAKE_CXX_COMPILER ${FIRMWARE_CLANGXX})
  set(CMAKE_AR           ${FIRMWARE_LLVM_AR} CACHE FILEPATH "" FORCE)
  set(CMAKE_RANLIB       ${FIRMWARE_LLVM_RANLIB} CACHE FILEPATH "" FORCE)
  set(CMAKE_LINKER       ${FIRMWARE_LLD_LINK} CACHE FILEPATH "" FORCE)
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

  string(REPLACE ";" " " _flag_string "${_flags}")
  set(CMAKE_C_FLAGS_INIT   "${_flag_string}")
  set(CMAKE_CXX_FLAGS_INIT "${_flag_string}")
  set(CMAKE_EXECUTABLE_SUFFIX ".efi")
  set(CMAKE_C_LINK_EXECUTABLE   "<CMAKE_LINKER> /nologo <LINK_FLAGS> <OBJECTS> <LINK_LIBRARIES> /out:<TARGET>")
  set(CMAKE_CXX_LINK_EXECUTABLE "<CMAKE_LINKER> /nologo <LINK_FLAGS> <OBJECTS> <LINK_LIBRARIES> /out:<TARGET>")
  set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
  # Header dependencies: the Generic system gives clang no depfile flags, and
  # without them a changed header leaves objects built against the old one
  # in the next incremental build of the images.
  set(CMAKE_DEPFILE_FLAGS_C   "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
  set(CMAKE_DEPFILE_FLAGS_CXX "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
endmacro()

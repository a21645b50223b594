# Host build settings shared by every project target.
# Project code builds with warnings as errors; third-party code is not compiled here.
set(PROJECT_HOST_WARNINGS -Wall -Wextra -Werror)

if(ENABLE_SANITIZERS)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# project_host_target(<target>): apply the project's warning set to a host target.
function(project_host_target target)
  target_compile_options(${target} PRIVATE ${PROJECT_HOST_WARNINGS})
endfunction()

# Firmware build helpers (add_firmware_library, add_firmware_module).
include(${CMAKE_CURRENT_LIST_DIR}/FirmwareModules.cmake)

# libFuzzer targets of firmware code (add_variant_fuzz_target).
include(${CMAKE_CURRENT_LIST_DIR}/FuzzTargets.cmake)

# Firmware build helpers: add_firmware_library() and add_firmware_module().
#
# Every firmware library and module exists once per board variant (1 and/or
# 2; sources see BOARD_VARIANT=<n>). The host build (the normal CMake build)
# makes objects for unit tests and host images (.so) for the board model; the
# target sub-builds (PLATFORM_TARGET_BUILD=ON, one per architecture, driven by
# the `target-images` target) make PE32/PE32+ images with clang and lld-link.
#
#   add_firmware_library(<Name>
#       SOURCES <common sources>
#       [HOST_SOURCES <host-build only>] [TARGET_SOURCES <target builds only>]
#       [IA32_SOURCES ...] [X64_SOURCES ...]
#       [LIBRARIES <firmware libraries>] [INCLUDES <dirs>] [DEFINES <defs>]
#       [VARIANTS 1 2] [CONSTRUCTOR <fn>] [DESTRUCTOR <fn>] [BASE])
#     -> static library <Name>_v<N> per variant. CONSTRUCTOR/DESTRUCTOR name
#        functions with the phase's entry signature (or `RETURN_STATUS fn (VOID)`
#        when BASE is given) that the module glue calls in link order.
#
#   add_firmware_module(<Name> TYPE <type> ENTRY <fn> FILE_GUID <guid>
#       SOURCES ... [HOST_SOURCES ...] [TARGET_SOURCES ...]
#       [LIBRARIES ...] [INCLUDES ...] [DEFINES ...] [VARIANTS 1 2] [UNLOAD <fn>]
#       [AFTER <module> ...] [NOT_IN_FLASH_IMAGE])
#     TYPE: PEIM DXE_DRIVER DXE_RUNTIME_DRIVER DXE_SMM_DRIVER DXE_SMM_COMBINED
#           UEFI_DRIVER UEFI_APPLICATION
#     FILE_GUID: the module's FFS file name (registry format), fixed for good:
#           the flash image carries the module under it and the boot runner
#           finds the module's host image by it.
#     <Name>.depex beside the CMakeLists.txt (optional): the dependency
#           expression, e.g. "gEfiPeiReadOnlyVariable2PpiGuid AND NOT gFooGuid";
#           a combined driver gives its SMM expression under a "[SMM]" line.
#     AFTER: modules this one follows in its volume (the order in which
#           files without dependencies between them are dispatched).
#     NOT_IN_FLASH_IMAGE: not a BIOS deliverable (samples, test modules, the
#           flash tool engine): built, but left out of the board images.
#     -> <Name>_v<N>_obj    object library: the module without entry glue (unit tests)
#        <Name>_v<N>        host image build/images/host/v<N>/<Name>.so
#        target image       build/images/<ia32|x64>/v<N>/<Name>.efi (target sub-build)
#        a row in build/images/modules-v<N>.txt (the image builder's and the
#        boot runner's list of modules: file name, type, depex, images)
#
# Host-only targets of a folder (tests, tools) should sit inside
# `if(NOT PLATFORM_TARGET_BUILD)`; the target sub-builds only build images.

include_guard(GLOBAL)

set(FIRMWARE_PLATFORM_INCLUDE_DIR ${CMAKE_SOURCE_DIR}/platform/Include)
set(FIRMWARE_DEFAULT_VARIANTS 1 2)
set(FIRMWARE_MODULE_TYPES PEIM DXE_DRIVER DXE_RUNTIME_DRIVER DXE_SMM_DRIVER DXE_SMM_COMBINED UEFI_DRIVER UEFI_APPLICATION)

if(PLATFORM_TARGET_BUILD)
  # clang for the *-windows targets is taken for an MSVC-like compiler on the
  # Generic system, and CMake then asks it for no dependency file: without
  # one, Ninja would not rebuild an object when a header it includes changes.
  foreach(_lang C CXX)
    set(CMAKE_DEPFILE_FLAGS_${_lang} "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
    set(CMAKE_${_lang}_DEPFILE_FORMAT gcc)
  endforeach()
  # Firmware is freestanding: a target sub-build needs no package. Host-only
  # code in the firmware folders (unit tests, tools) is configured but never
  # built here, so its package look-ups must not stop the configure step.
  macro(find_package _fp_name)
    set(_fp_args ${ARGN})
    list(REMOVE_ITEM _fp_args REQUIRED)
    _find_package(${_fp_name} ${_fp_args} QUIET)
  endmacro()
  # Unknown Foo::Bar link items of host-only targets stay plain names.
  cmake_policy(SET CMP0028 OLD)
  if(NOT FIRMWARE_IMAGE_ROOT)
    set(FIRMWARE_IMAGE_ROOT ${CMAKE_BINARY_DIR}/images)
  endif()
  string(TOLOWER "${PLATFORM_TARGET_ARCH}" FIRMWARE_ARCH_DIR)
  # clang for the *-windows targets on a "Generic" system gets no dependency
  # file flags from CMake: without them a changed header rebuilds nothing and
  # the images keep stale objects.
  set(CMAKE_DEPFILE_FLAGS_C "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
  set(CMAKE_DEPFILE_FLAGS_CXX "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
  if(NOT TARGET firmware-target-images)
    add_custom_target(firmware-target-images)
  endif()
else()
  set(FIRMWARE_IMAGE_ROOT ${CMAKE_BINARY_DIR}/images)
endif()

# Compile settings every firmware target gets.
function(_firmware_common target variant)
  target_include_directories(${target} PUBLIC ${FIRMWARE_PLATFORM_INCLUDE_DIR})
  target_compile_definitions(${target} PUBLIC BOARD_VARIANT=${variant})
  target_compile_features(${target} PUBLIC cxx_std_20)
  if(PLATFORM_TARGET_BUILD)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    # Warnings are shown but not fatal here: the host build (g++, -Werror) is
    # the gate; clang's extra diagnostics must not break every image at once.
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
  else()
    target_compile_definitions(${target} PUBLIC PLATFORM_HOST_BUILD=1)
    # Host firmware keeps unwind tables and exceptions: the board model
    # unwinds a running phase through firmware frames on a reset.
    target_compile_options(${target} PRIVATE -fvisibility=hidden -fno-strict-aliasing -funwind-tables -fexceptions)
    project_host_target(${target})
    target_compile_options(${target} PRIVATE -Wno-unused-parameter -Wno-missing-field-initializers)
  endif()
endfunction()

# Picks the sources of this build out of the parsed argument lists.
macro(_firmware_sources out)
  set(${out} ${ARG_SOURCES})
  if(PLATFORM_TARGET_BUILD)
    list(APPEND ${out} ${ARG_TARGET_SOURCES})
    if(PLATFORM_TARGET_ARCH STREQUAL "IA32")
      list(APPEND ${out} ${ARG_IA32_SOURCES})
    else()
      list(APPEND ${out} ${ARG_X64_SOURCES})
    endif()
  else()
    list(APPEND ${out} ${ARG_HOST_SOURCES})
  endif()
endmacro()

function(add_firmware_library name)
  cmake_parse_arguments(ARG "BASE" "CONSTRUCTOR;DESTRUCTOR"
    "SOURCES;HOST_SOURCES;TARGET_SOURCES;IA32_SOURCES;X64_SOURCES;LIBRARIES;INCLUDES;DEFINES;VARIANTS" ${ARGN})
  if(NOT ARG_VARIANTS)
    set(ARG_VARIANTS ${FIRMWARE_DEFAULT_VARIANTS})
  endif()
  _firmware_sources(sources)
  foreach(v IN LISTS ARG_VARIANTS)
    set(t ${name}_v${v})
    if(sources)
      add_library(${t} STATIC ${sources})
      set(scope PUBLIC)
    else()
      add_library(${t} INTERFACE)
      set(scope INTERFACE)
    endif()
    if(PLATFORM_TARGET_BUILD AND sources)
      set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
    if(sources)
      _firmware_common(${t} ${v})
    else()
      target_include_directories(${t} INTERFACE ${FIRMWARE_PLATFORM_INCLUDE_DIR})
    endif()
    if(ARG_INCLUDES)
      target_include_directories(${t} ${scope} ${ARG_INCLUDES})
    endif()
    if(ARG_DEFINES)
      target_compile_definitions(${t} ${scope} ${ARG_DEFINES})
    endif()
    foreach(lib IN LISTS ARG_LIBRARIES)
      target_link_libraries(${t} ${scope} ${lib}_v${v})
    endforeach()
    set_target_properties(${t} PROPERTIES
      FIRMWARE_LIBRARIES "${ARG_LIBRARIES}"
      FIRMWARE_CONSTRUCTOR "${ARG_CONSTRUCTOR}"
      FIRMWARE_DESTRUCTOR "${ARG_DESTRUCTOR}"
      FIRMWARE_BASE_HOOKS "${ARG_BASE}")
  endforeach()
endfunction()

# Libraries every module links, by build.
function(_firmware_implicit_libraries out type)
  set(libs PlatformGuids)
  if(type STREQUAL "PEIM")
    set(glue PeimEntryPoint)
  elseif(type STREQUAL "UEFI_APPLICATION")
    set(glue UefiApplicationEntryPoint)
    list(APPEND libs UefiBootServicesTableLib UefiRuntimeServicesTableLib)
  else()
    set(glue UefiDriverEntryPoint)
    list(APPEND libs UefiBootServicesTableLib UefiRuntimeServicesTableLib)
  endif()
  set(${out} ${libs} PARENT_SCOPE)
  set(${out}_GLUE ${glue} PARENT_SCOPE)
endfunction()

function(add_firmware_module name)
  cmake_parse_arguments(ARG "NOT_IN_FLASH_IMAGE" "TYPE;ENTRY;UNLOAD;FILE_GUID"
    "SOURCES;HOST_SOURCES;TARGET_SOURCES;IA32_SOURCES;X64_SOURCES;LIBRARIES;INCLUDES;DEFINES;VARIANTS;AFTER" ${ARGN})
  if(NOT ARG_TYPE IN_LIST FIRMWARE_MODULE_TYPES)
    message(FATAL_ERROR "add_firmware_module(${name}): TYPE must be one of ${FIRMWARE_MODULE_TYPES}")
  endif()
  if(NOT ARG_ENTRY)
    message(FATAL_ERROR "add_firmware_module(${name}): ENTRY is required")
  endif()
  # (CMake's regular expressions have no {n} repeat.)
  set(_x "[0-9A-Fa-f]")
  string(REPEAT "${_x}" 4 _x4)
  string(REPEAT "${_x}" 8 _x8)
  string(REPEAT "${_x}" 12 _x12)
  set(_guid_pattern "^${_x8}-${_x4}-${_x4}-${_x4}-${_x12}$")
  if(NOT ARG_FILE_GUID)
    message(FATAL_ERROR "add_firmware_module(${name}): FILE_GUID is required: the module's FFS file name, "
      "a GUID of its own in registry format (e.g. FILE_GUID 3F2504E0-4F89-41D3-9A0C-0305E82C3301), never changed once given")
  endif()
  if(NOT ARG_FILE_GUID MATCHES "${_guid_pattern}")
    message(FATAL_ERROR "add_firmware_module(${name}): FILE_GUID '${ARG_FILE_GUID}' is not a GUID in registry format")
  endif()
  string(TOUPPER "${ARG_FILE_GUID}" ARG_FILE_GUID)
  set(depex_file ${CMAKE_CURRENT_SOURCE_DIR}/${name}.depex)
  if(NOT EXISTS ${depex_file})
    set(depex_file "-")
  endif()
  if(NOT ARG_VARIANTS)
    set(ARG_VARIANTS ${FIRMWARE_DEFAULT_VARIANTS})
  endif()
  # One row per variant for the module list of the board images and the boot
  # runner (host build only: the target sub-builds make images, no lists).
  if(NOT PLATFORM_TARGET_BUILD)
    if(ARG_TYPE STREQUAL "PEIM")
      set(_arch ia32)
    else()
      set(_arch x64)
    endif()
    if(ARG_NOT_IN_FLASH_IMAGE)
      set(_in_flash 0)
    else()
      set(_in_flash 1)
    endif()
    string(REPLACE ";" "," _after "${ARG_AFTER}")
    if(NOT _after)
      set(_after "-")
    endif()
    get_property(_known GLOBAL PROPERTY FIRMWARE_MODULE_FILE_GUIDS)
    foreach(_entry IN LISTS _known)
      string(REPLACE "=" ";" _pair "${_entry}")
      list(GET _pair 0 _other_guid)
      list(GET _pair 1 _other_name)
      if(_other_guid STREQUAL ARG_FILE_GUID AND NOT _other_name STREQUAL name)
        message(FATAL_ERROR "add_firmware_module(${name}): FILE_GUID ${ARG_FILE_GUID} is already the file name of ${_other_name}")
      endif()
    endforeach()
    set_property(GLOBAL APPEND PROPERTY FIRMWARE_MODULE_FILE_GUIDS "${ARG_FILE_GUID}=${name}")
    foreach(v IN LISTS ARG_VARIANTS)
      set_property(GLOBAL APPEND PROPERTY FIRMWARE_MODULE_ROWS_V${v}
        "${ARG_FILE_GUID}\t${name}\t${ARG_TYPE}\t${_in_flash}\t${depex_file}\t${FIRMWARE_IMAGE_ROOT}/${_arch}/v${v}/${name}.efi\t${_after}")
      set_property(GLOBAL APPEND PROPERTY FIRMWARE_MODULE_VARIANTS ${v})
    endforeach()
  endif()
  if(PLATFORM_TARGET_BUILD)
    if(ARG_TYPE STREQUAL "PEIM")
      set(arch IA32)
    else()
      set(arch X64)
    endif()
    if(NOT arch STREQUAL PLATFORM_TARGET_ARCH)
      return()
    endif()
  endif()
  _firmware_sources(sources)
  _firmware_implicit_libraries(implicit ${ARG_TYPE})
  # Service-table libraries first: their constructors set gBS/gST/gRT before
  # any other library constructor runs.
  set(all_libs ${implicit} ${ARG_LIBRARIES})
  list(REMOVE_DUPLICATES all_libs)

  foreach(v IN LISTS ARG_VARIANTS)
    set(obj ${name}_v${v}_obj)
    add_library(${obj} OBJECT ${sources})
    _firmware_common(${obj} ${v})
    if(ARG_INCLUDES)
      target_include_directories(${obj} PUBLIC ${ARG_INCLUDES})
    endif()
    if(ARG_DEFINES)
      target_compile_definitions(${obj} PUBLIC ${ARG_DEFINES})
    endif()
    foreach(lib IN LISTS all_libs)
      target_link_libraries(${obj} PUBLIC ${lib}_v${v})
    endforeach()
    if(PLATFORM_TARGET_BUILD)
      set_target_properties(${obj} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()

    # Generated list functions (constructors, entry, unload, destructors).
    set(autogen ${CMAKE_CURRENT_BINARY_DIR}/${name}_v${v}_AutoGen.cpp)
    string(REPLACE ";" "," libs_field "${all_libs}")
    set(unload_field "${ARG_UNLOAD}")
    if(NOT unload_field)
      set(unload_field "-")
    endif()
    set_property(GLOBAL APPEND PROPERTY FIRMWARE_AUTOGEN_JOBS "${autogen}|${ARG_TYPE}|${ARG_ENTRY}|${unload_field}|${v}|${libs_field}")
    # Written now as a placeholder so the source exists; finalised at the end of configure.
    if(NOT EXISTS ${autogen})
      file(WRITE ${autogen} "// generated\n")
    endif()

    set(image ${name}_v${v})
    if(PLATFORM_TARGET_BUILD)
      add_executable(${image} ${autogen})
      _firmware_common(${image} ${v})
      target_link_libraries(${image} PRIVATE ${obj} ${implicit_GLUE}_v${v} CompilerIntrinsicsLib_v${v})
      if(ARG_TYPE STREQUAL "DXE_RUNTIME_DRIVER")
        set(subsystem efi_runtime_driver)
      elseif(ARG_TYPE STREQUAL "UEFI_APPLICATION")
        set(subsystem efi_application)
      else()
        set(subsystem efi_boot_service_driver)
      endif()
      string(REPLACE ";" " " link_flags "${FIRMWARE_TARGET_LINK_FLAGS}")
      set_target_properties(${image} PROPERTIES
        OUTPUT_NAME ${name}
        SUFFIX ".efi"
        EXCLUDE_FROM_ALL TRUE
        LINK_FLAGS "${link_flags} /subsystem:${subsystem}"
        RUNTIME_OUTPUT_DIRECTORY ${FIRMWARE_IMAGE_ROOT}/${FIRMWARE_ARCH_DIR}/v${v})
      add_dependencies(firmware-target-images ${image})
    else()
      add_library(${image} MODULE ${autogen})
      _firmware_common(${image} ${v})
      target_link_libraries(${image} PRIVATE ${obj} ${implicit_GLUE}_v${v} HostImageGlue_v${v})
      set(version_script ${CMAKE_BINARY_DIR}/firmware-host-image.map)
      # The entry glue lives in archives: pull both exports in explicitly.
      target_link_options(${image} PRIVATE -Wl,--version-script=${version_script}
        -Wl,--undefined=_ModuleEntryPoint -Wl,--undefined=HostImageAttach)
      if(NOT ENABLE_SANITIZERS)
        target_link_options(${image} PRIVATE -Wl,--no-undefined)
      endif()
      set_target_properties(${image} PROPERTIES
        OUTPUT_NAME ${name}
        PREFIX ""
        SUFFIX ".so"
        LINK_DEPENDS ${version_script}
        LIBRARY_OUTPUT_DIRECTORY ${FIRMWARE_IMAGE_ROOT}/host/v${v})
    endif()
  endforeach()
endfunction()

# Version script of host images: only the two entry points leave the image.
if(NOT PLATFORM_TARGET_BUILD)
  file(WRITE ${CMAKE_BINARY_DIR}/firmware-host-image.map.in
    "{\n  global:\n    _ModuleEntryPoint;\n    HostImageAttach;\n  local:\n    *;\n};\n")
  configure_file(${CMAKE_BINARY_DIR}/firmware-host-image.map.in ${CMAKE_BINARY_DIR}/firmware-host-image.map COPYONLY)
endif()

# Library constructors and destructors of a module, in link order (depth-first,
# dependencies before their users, each library once).
function(_firmware_collect_hooks variant libs out_ctors out_dtors)
  set(visited)
  set(order)
  # Iterative post-order walk.
  set(stack)
  foreach(lib IN LISTS libs)
    list(APPEND stack "enter:${lib}")
  endforeach()
  list(REVERSE stack)
  while(stack)
    list(POP_BACK stack item)
    string(REGEX REPLACE "^(enter|leave):" "" lib "${item}")
    if(item MATCHES "^leave:")
      list(APPEND order ${lib})
      continue()
    endif()
    if(lib IN_LIST visited)
      continue()
    endif()
    list(APPEND visited ${lib})
    list(APPEND stack "leave:${lib}")
    if(TARGET ${lib}_v${variant})
      get_target_property(deps ${lib}_v${variant} FIRMWARE_LIBRARIES)
      if(deps)
        set(rev ${deps})
        list(REVERSE rev)
        foreach(dep IN LISTS rev)
          if(NOT dep IN_LIST visited)
            list(APPEND stack "enter:${dep}")
          endif()
        endforeach()
      endif()
    endif()
  endwhile()
  set(ctors)
  set(dtors)
  foreach(lib IN LISTS order)
    if(TARGET ${lib}_v${variant})
      get_target_property(c ${lib}_v${variant} FIRMWARE_CONSTRUCTOR)
      get_target_property(d ${lib}_v${variant} FIRMWARE_DESTRUCTOR)
      get_target_property(b ${lib}_v${variant} FIRMWARE_BASE_HOOKS)
      if(c)
        list(APPEND ctors "${c}:${b}")
      endif()
      if(d)
        list(APPEND dtors "${d}:${b}")
      endif()
    endif()
  endforeach()
  list(REVERSE dtors)
  set(${out_ctors} ${ctors} PARENT_SCOPE)
  set(${out_dtors} ${dtors} PARENT_SCOPE)
endfunction()

function(_firmware_write_autogen job)
  string(REPLACE "|" ";" fields "${job}")
  list(GET fields 0 file)
  list(GET fields 1 type)
  list(GET fields 2 entry)
  list(GET fields 3 unload)
  list(GET fields 4 variant)
  list(GET fields 5 libs_field)
  string(REPLACE "," ";" libs "${libs_field}")
  if(unload STREQUAL "-")
    set(unload "")
  endif()
  _firmware_collect_hooks(${variant} "${libs}" ctors dtors)

  if(type STREQUAL "PEIM")
    set(params "IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES **PeiServices")
    set(args "FileHandle, PeiServices")
    set(unused "(VOID)FileHandle;\n  (VOID)PeiServices;")
    set(ctor_list ProcessPeimLibraryConstructorList)
    set(dtor_list ProcessPeimLibraryDestructorList)
    set(entry_list ProcessPeimEntryPointList)
  else()
    set(params "IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable")
    set(args "ImageHandle, SystemTable")
    set(unused "(VOID)ImageHandle;\n  (VOID)SystemTable;")
    set(ctor_list ProcessLibraryConstructorList)
    set(dtor_list ProcessLibraryDestructorList)
    set(entry_list ProcessModuleEntryPointList)
  endif()

  set(text "// Generated by add_firmware_module(): do not edit.\n#include <Library/ModuleEntryPoint.h>\n\n")
  foreach(hook IN LISTS ctors dtors)
    string(REPLACE ":" ";" parts "${hook}")
    list(GET parts 0 fn)
    list(LENGTH parts n)
    set(base FALSE)
    if(n GREATER 1)
      list(GET parts 1 base)
    endif()
    if(base)
      string(APPEND text "RETURN_STATUS EFIAPI ${fn} (VOID);\n")
    else()
      string(APPEND text "EFI_STATUS EFIAPI ${fn} (${params});\n")
    endif()
  endforeach()
  string(APPEND text "EFI_STATUS EFIAPI ${entry} (${params});\n")
  if(unload)
    string(APPEND text "EFI_STATUS EFIAPI ${unload} (IN EFI_HANDLE ImageHandle);\n")
  endif()

  string(APPEND text "\nEFI_STATUS EFIAPI\n${ctor_list} (${params})\n{\n  EFI_STATUS  Status = EFI_SUCCESS;\n")
  foreach(hook IN LISTS ctors)
    string(REPLACE ":" ";" parts "${hook}")
    list(GET parts 0 fn)
    list(LENGTH parts n)
    set(base FALSE)
    if(n GREATER 1)
      list(GET parts 1 base)
    endif()
    if(base)
      string(APPEND text "  Status = ${fn} ();\n")
    else()
      string(APPEND text "  Status = ${fn} (${args});\n")
    endif()
    string(APPEND text "  if (EFI_ERROR (Status)) {\n    return Status;\n  }\n")
  endforeach()
  string(APPEND text "  ${unused}\n  return Status;\n}\n")

  string(APPEND text "\nVOID EFIAPI\n${dtor_list} (${params})\n{\n")
  foreach(hook IN LISTS dtors)
    string(REPLACE ":" ";" parts "${hook}")
    list(GET parts 0 fn)
    list(LENGTH parts n)
    set(base FALSE)
    if(n GREATER 1)
      list(GET parts 1 base)
    endif()
    if(base)
      string(APPEND text "  ${fn} ();\n")
    else()
      string(APPEND text "  ${fn} (${args});\n")
    endif()
  endforeach()
  string(APPEND text "  ${unused}\n}\n")

  string(APPEND text "\nEFI_STATUS EFIAPI\n${entry_list} (${params})\n{\n  return ${entry} (${args});\n}\n")

  if(NOT type STREQUAL "PEIM")
    if(unload)
      string(APPEND text "\nBOOLEAN EFIAPI ModuleHasUnloadHook (VOID) { return TRUE; }\n")
      string(APPEND text "EFI_STATUS EFIAPI ProcessModuleUnloadList (IN EFI_HANDLE ImageHandle) { return ${unload} (ImageHandle); }\n")
    else()
      string(APPEND text "\nBOOLEAN EFIAPI ModuleHasUnloadHook (VOID) { return FALSE; }\n")
      string(APPEND text "EFI_STATUS EFIAPI ProcessModuleUnloadList (IN EFI_HANDLE ImageHandle) { (VOID)ImageHandle; return EFI_UNSUPPORTED; }\n")
    endif()
  endif()

  # Rewrite only on change so that unchanged modules do not rebuild.
  set(old "")
  if(EXISTS ${file})
    file(READ ${file} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${file} "${text}")
  endif()
endfunction()

# build/images/modules-v<N>.txt: one tab-separated row per module of the
# variant: file GUID, name, type, in the flash image (1/0), depex file (or -),
# target image, modules it follows in its volume (comma-separated, or -).
function(_firmware_write_module_lists)
  get_property(variants GLOBAL PROPERTY FIRMWARE_MODULE_VARIANTS)
  if(NOT variants)
    return()
  endif()
  list(REMOVE_DUPLICATES variants)
  foreach(v IN LISTS variants)
    get_property(rows GLOBAL PROPERTY FIRMWARE_MODULE_ROWS_V${v})
    set(text "# Modules of board variant ${v} (written by add_firmware_module(); do not edit).\n")
    string(APPEND text "# file GUID\tname\ttype\tin flash image\tdepex file\ttarget image\tafter\n")
    foreach(row IN LISTS rows)
      string(APPEND text "${row}\n")
    endforeach()
    set(file ${FIRMWARE_IMAGE_ROOT}/modules-v${v}.txt)
    set(old "")
    if(EXISTS ${file})
      file(READ ${file} old)
    endif()
    if(NOT old STREQUAL text)
      file(WRITE ${file} "${text}")
    endif()
  endforeach()
endfunction()

function(_firmware_finalize)
  get_property(jobs GLOBAL PROPERTY FIRMWARE_AUTOGEN_JOBS)
  foreach(job IN LISTS jobs)
    _firmware_write_autogen("${job}")
  endforeach()
  if(NOT PLATFORM_TARGET_BUILD)
    _firmware_write_module_lists()
  endif()
  # A target sub-build never builds host tests, but it configures them: give
  # the host-only packages they name a stand-in so that configuring succeeds.
  if(PLATFORM_TARGET_BUILD)
    foreach(imported GTest::gtest GTest::gtest_main GTest::gmock GTest::gmock_main GTest::GTest GTest::Main
                     benchmark::benchmark benchmark::benchmark_main Threads::Threads
                     OpenSSL::Crypto OpenSSL::SSL ZLIB::ZLIB)
      if(NOT TARGET ${imported})
        add_library(${imported} INTERFACE IMPORTED GLOBAL)
      endif()
    endforeach()
  endif()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _firmware_finalize)

# The target images: one sub-build of this source tree per architecture,
# configured with the target toolchain, driven by `target-images` (part of
# `all` when BUILD_TARGET_IMAGES is ON).
set(FIRMWARE_TARGET_JOBS 2 CACHE STRING "Parallel jobs of each target sub-build (the machine is shared)")
# The target images are the shipped artefacts: RELEASE unless a debug set is
# asked for (-DFIRMWARE_TARGET_BUILD=DEBUG, e.g. for a board with a serial port).
set(FIRMWARE_TARGET_BUILD RELEASE CACHE STRING "Firmware build of the PE target images: RELEASE or DEBUG")
set_property(CACHE FIRMWARE_TARGET_BUILD PROPERTY STRINGS DEBUG RELEASE)
if(NOT PLATFORM_TARGET_BUILD AND NOT FIRMWARE_TARGET_BUILD MATCHES "^(DEBUG|RELEASE)$")
  message(FATAL_ERROR "FIRMWARE_TARGET_BUILD must be DEBUG or RELEASE, not '${FIRMWARE_TARGET_BUILD}'")
endif()
if(NOT PLATFORM_TARGET_BUILD)
  if(BUILD_TARGET_IMAGES)
    add_custom_target(target-images ALL)
  else()
    add_custom_target(target-images)
  endif()
  include(ExternalProject)
  foreach(arch IA32 X64)
    string(TOLOWER ${arch} arch_lower)
    ExternalProject_Add(target-images-${arch_lower}
      SOURCE_DIR ${CMAKE_SOURCE_DIR}
      BINARY_DIR ${CMAKE_BINARY_DIR}/target-${arch_lower}
      CMAKE_GENERATOR Ninja
      CMAKE_ARGS
        -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/Toolchain-uefi-${arch_lower}.cmake
        -DCMAKE_BUILD_TYPE=Release
        -DPLATFORM_TARGET_BUILD=ON
        -DPLATFORM_TARGET_ARCH=${arch}
        -DFIRMWARE_BUILD=${FIRMWARE_TARGET_BUILD}
        -DFIRMWARE_IMAGE_ROOT=${FIRMWARE_IMAGE_ROOT}
        -DBUILD_TARGET_IMAGES=OFF
        -DBUILD_BENCHMARKS=OFF
        -DENABLE_SANITIZERS=OFF
        # Host-only packages other folders look up while configuring (never built here).
        -DGTest_DIR=${GTest_DIR}
        -DCMAKE_LIBRARY_ARCHITECTURE=${CMAKE_LIBRARY_ARCHITECTURE}
        -DCMAKE_HAVE_PTHREAD_H=1
        -DCMAKE_HAVE_LIBC_PTHREAD=1
      BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target firmware-target-images -j ${FIRMWARE_TARGET_JOBS}
      INSTALL_COMMAND ""
      TEST_COMMAND ""
      BUILD_ALWAYS TRUE
      EXCLUDE_FROM_ALL TRUE
      USES_TERMINAL_BUILD TRUE)
    add_dependencies(target-images target-images-${arch_lower})
  endforeach()
endif()

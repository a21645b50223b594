# Compiler and linker flags of the target (PE32/PE32+) builds, shared by the
# toolchain files and by the tests that check the freestanding rules.
set(FIRMWARE_TARGET_COMMON_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fshort-wchar -nostdlibinc -fno-stack-protector -mno-stack-arg-probe
  -ffunction-sections -fdata-sections -fno-strict-aliasing
  -DPLATFORM_TARGET_BUILD=1)
set(FIRMWARE_TARGET_X64_FLAGS  --target=x86_64-unknown-windows -mno-red-zone -DMDE_CPU_X64=1 ${FIRMWARE_TARGET_COMMON_FLAGS})
set(FIRMWARE_TARGET_IA32_FLAGS --target=i686-unknown-windows -march=i686 -DMDE_CPU_IA32=1 ${FIRMWARE_TARGET_COMMON_FLAGS})
set(FIRMWARE_TARGET_LINK_FLAGS /nodefaultlib /entry:_ModuleEntryPoint /opt:ref /debug:none /Brepro)

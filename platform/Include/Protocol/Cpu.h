/** @file
  CPU architectural protocol: cache flushes, interrupt state, interrupt
  handlers, the processor's timers and memory attributes.
**/
#ifndef PLATFORM_PROTOCOL_CPU_H_
#define PLATFORM_PROTOCOL_CPU_H_

#include <Uefi.h>

// Declares the table of processor services that the DXE core and drivers call through one protocol
// instance. Each service takes that instance as This and reports through EFI_STATUS, so values
// such as the interrupt state or a timer count come back through OUT pointers. Two data fields
// follow the functions and describe limits the caller has to respect.
#define EFI_CPU_ARCH_PROTOCOL_GUID \
  { 0x26BACCB1, 0x6F42, 0x11D4, { 0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81 } }

typedef struct _EFI_CPU_ARCH_PROTOCOL EFI_CPU_ARCH_PROTOCOL;

typedef enum {
  EfiCpuFlushTypeWriteBackInvalidate,
  EfiCpuFlushTypeWriteBack,
  EfiCpuFlushTypeInvalidate,
  // Not an operation but the bound: valid flush types are below it, here 0 to 2.
  EfiCpuMaxFlushType
} EFI_CPU_FLUSH_TYPE;

typedef enum {
  EfiCpuInit,
  EfiCpuMaxInitType
} EFI_CPU_INIT_TYPE;

// Signed and as wide as a pointer, so it holds processor vector numbers directly.
typedef INTN  EFI_EXCEPTION_TYPE;
typedef VOID  *EFI_SYSTEM_CONTEXT;  ///< opaque here: no handler reads it
typedef VOID (EFIAPI *EFI_CPU_INTERRUPT_HANDLER)(IN EFI_EXCEPTION_TYPE InterruptType, IN EFI_SYSTEM_CONTEXT SystemContext);

// The range is given as a physical start and a byte length; an implementation may flush more than
// was asked, since caches work in whole lines.
typedef EFI_STATUS (EFIAPI *EFI_CPU_FLUSH_DATA_CACHE)(IN EFI_CPU_ARCH_PROTOCOL *This, IN EFI_PHYSICAL_ADDRESS Start,
                                                      IN UINT64 Length, IN EFI_CPU_FLUSH_TYPE FlushType);
typedef EFI_STATUS (EFIAPI *EFI_CPU_ENABLE_INTERRUPT)(IN EFI_CPU_ARCH_PROTOCOL *This);
typedef EFI_STATUS (EFIAPI *EFI_CPU_DISABLE_INTERRUPT)(IN EFI_CPU_ARCH_PROTOCOL *This);
typedef EFI_STATUS (EFIAPI *EFI_CPU_GET_INTERRUPT_STATE)(IN EFI_CPU_ARCH_PROTOCOL *This, OUT BOOLEAN *State);
typedef EFI_STATUS (EFIAPI *EFI_CPU_INIT)(IN EFI_CPU_ARCH_PROTOCOL *This, IN EFI_CPU_INIT_TYPE InitType);
// Passing NULL as InterruptHandler removes the handler installed for InterruptType.
typedef EFI_STATUS (EFIAPI *EFI_CPU_REGISTER_INTERRUPT_HANDLER)(IN EFI_CPU_ARCH_PROTOCOL *This,
                                                                IN EFI_EXCEPTION_TYPE InterruptType,
                                                                IN EFI_CPU_INTERRUPT_HANDLER InterruptHandler);
/// TimerValue: the timer's count; TimerPeriod (optional): femtoseconds per count.
typedef EFI_STATUS (EFIAPI *EFI_CPU_GET_TIMER_VALUE)(IN EFI_CPU_ARCH_PROTOCOL *This, IN UINT32 TimerIndex,
                                                     OUT UINT64 *TimerValue, OUT UINT64 *TimerPeriod OPTIONAL);
// Attributes is a mask of EFI_MEMORY_* bits for the whole range, which has to suit the granularity
// the processor can control.
typedef EFI_STATUS (EFIAPI *EFI_CPU_SET_MEMORY_ATTRIBUTES)(IN EFI_CPU_ARCH_PROTOCOL *This,
                                                           IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length,
                                                           IN UINT64 Attributes);

// Callers reach members by offset and the structure has no revision field, so inserting or
// reordering one would misdirect existing callers.
struct _EFI_CPU_ARCH_PROTOCOL {
  EFI_CPU_FLUSH_DATA_CACHE            FlushDataCache;
  EFI_CPU_ENABLE_INTERRUPT            EnableInterrupt;
  EFI_CPU_DISABLE_INTERRUPT           DisableInterrupt;
  EFI_CPU_GET_INTERRUPT_STATE         GetInterruptState;
  EFI_CPU_INIT                        Init;
  EFI_CPU_REGISTER_INTERRUPT_HANDLER  RegisterInterruptHandler;
  EFI_CPU_GET_TIMER_VALUE             GetTimerValue;
  EFI_CPU_SET_MEMORY_ATTRIBUTES       SetMemoryAttributes;
  // Bounds TimerIndex of GetTimerValue: with 1 timer, only index 0 is valid.
  UINT32                              NumberOfTimers;
  // Byte alignment that buffers used for DMA need.
  UINT32                              DmaBufferAlignment;
};

extern EFI_GUID  gEfiCpuArchProtocolGuid;

#endif // PLATFORM_PROTOCOL_CPU_H_

// Shared names of the test-only sample modules: their PPI, HOB and protocol
// GUIDs and the records they exchange.
#pragma once

#include <Uefi.h>

#define SAMPLE_PPI_GUID \
  { 0x5a3c1d10, 0x71e2, 0x4c3b, { 0x9e, 0x21, 0x10, 0x22, 0x33, 0x44, 0x55, 0x01 } }
#define SAMPLE_HOB_GUID \
  { 0x5a3c1d10, 0x71e2, 0x4c3b, { 0x9e, 0x21, 0x10, 0x22, 0x33, 0x44, 0x55, 0x02 } }
#define SAMPLE_HOB_READER_PROTOCOL_GUID \
  { 0x5a3c1d10, 0x71e2, 0x4c3b, { 0x9e, 0x21, 0x10, 0x22, 0x33, 0x44, 0x55, 0x03 } }
#define SAMPLE_DUAL_PROTOCOL_GUID \
  { 0x5a3c1d10, 0x71e2, 0x4c3b, { 0x9e, 0x21, 0x10, 0x22, 0x33, 0x44, 0x55, 0x04 } }
#define SAMPLE_RUNTIME_PROTOCOL_GUID \
  { 0x5a3c1d10, 0x71e2, 0x4c3b, { 0x9e, 0x21, 0x10, 0x22, 0x33, 0x44, 0x55, 0x05 } }
#define SAMPLE_VARIABLE_GUID \
  { 0x5a3c1d10, 0x71e2, 0x4c3b, { 0x9e, 0x21, 0x10, 0x22, 0x33, 0x44, 0x55, 0x06 } }

// PPI the sample PEIM installs.
typedef struct {
  UINT32  Magic;
} SAMPLE_PPI;
#define SAMPLE_PPI_MAGIC  0x50504931u  // "PPI1"

// Data of the sample GUID HOB.
typedef struct {
  UINT32  Magic;
  UINT32  BootMode;
  CHAR8   Text[24];
} SAMPLE_HOB_DATA;
#define SAMPLE_HOB_MAGIC  0x484F4231u  // "HOB1"

// What the DXE reader found in the HOB list.
typedef struct {
  BOOLEAN          Found;
  SAMPLE_HOB_DATA  Data;
} SAMPLE_HOB_READER_PROTOCOL;

// One instance of the dual driver (DXE or SMM) and its module globals.
typedef struct {
  BOOLEAN  InSmm;
  UINT32   *Counter;      // address of the instance's module global
  UINT32   CounterAtEntry;
} SAMPLE_DUAL_PROTOCOL;

// The runtime driver's kept pointer and what it pointed at before.
typedef struct {
  VOID     **KeptPointer;  // address of the module global that holds it
  VOID     *Before;
  BOOLEAN  Converted;
} SAMPLE_RUNTIME_PROTOCOL;

// Software SMI values of the sample SMM driver.
#define SAMPLE_SWSMI_REGISTERS  0x5A  // RAX = RBX + 1, RCX = 0xC0FFEE
#define SAMPLE_SWSMI_BUFFER     0x5B  // RBX = buffer, RCX = length; RAX = 0 or 1 (refused)

// Software SMI values of the multi-processor sample SMM driver. Results come
// back in RAX (and RBX) of the caller's registers.
#define SAMPLE_SWSMI_MP_MSR        0x70  // every thread writes MSR 0x1A4 = 0x100 + its APIC id; RAX = threads started
#define SAMPLE_SWSMI_MP_RENDEZVOUS 0x71  // all threads gather under a spin lock; RAX = arrived, RBX = released
#define SAMPLE_SWSMI_MP_PARK       0x72  // the others arrive and wait for a later SMI; RAX = arrived
#define SAMPLE_SWSMI_MP_RELEASE    0x73  // the parked ones leave; RAX = left
#define SAMPLE_SWSMI_MP_DEADLOCK   0x74  // processor 1 and the monarch wait for each other forever
#define SAMPLE_SWSMI_MP_HANDSHAKE  0x75  // processor 1 waits for its caller, then answers; RAX = answer
#define SAMPLE_SWSMI_MP_WHO        0x76  // each thread stores its executing index by its APIC id; RAX = mismatches
#define SAMPLE_MP_HANDSHAKE_ANSWER 0xACC

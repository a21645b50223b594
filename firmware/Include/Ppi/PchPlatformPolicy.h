/** @file
  The PEI PCH platform policy (PCH_PLATFORM_POLICY_PPI): how the PCH
  initialisation code (outside the system) brings up the PCH in PEI, with
  the three callbacks through which it performs the HSIO-version handshake
  with the server ME before it programs the HSIO lanes. The PPI interface is
  the record itself; every sub-record is a separate allocation the member
  points to.

  The IOBP table pointers and their counts form two byte-packed pairs
  (pointer immediately followed by its UINT16 count, nothing between the
  pairs): they are kept together in PCH_PEI_IOBP_TABLES, whose alignment of 1
  places the pairs right after SataConfig; every other member has natural
  alignment.
**/
#ifndef FIRMWARE_PPI_PCH_PLATFORM_POLICY_H_
#define FIRMWARE_PPI_PCH_PLATFORM_POLICY_H_

#include <PiPei.h>
#include <Protocol/PchPlatformPolicy.h>

#define PCH_PLATFORM_POLICY_PPI_GUID \
  { 0x15344673, 0xD365, 0x4BE2, { 0x85, 0x13, 0x14, 0x97, 0xCC, 0x07, 0x61, 0x1D } }

extern EFI_GUID  gPchPlatformPolicyPpiGuid;

#define PCH_PLATFORM_POLICY_PPI_REVISION  4

/// HSIO-version handshake, step 1: wait for ME ready, send GETHsioVER, wait
/// for its acknowledgement (*ElapsedUs: the time waited for it).
typedef EFI_STATUS (EFIAPI *PCH_MPHY_GET_HSIO_VERSION) (IN VOID *Ignored, OUT UINT32 *ElapsedUs);
/// Step 2: the version the ME left (HECI-1 configuration offset 0x68).
typedef EFI_STATUS (EFIAPI *PCH_MPHY_READ_HSIO_VERSION) (IN VOID *Ignored, OUT UINT32 *Value);
/// Step 3: end the handshake.
typedef EFI_STATUS (EFIAPI *PCH_MPHY_END_HSIO_HANDSHAKE) (VOID);

typedef struct {
  UINT32  Address;   ///< PCH IOBP sideband address
  UINT32  AndMask;
  UINT32  OrValue;
} IOBP_TABLE_ENTRY;

typedef struct {
  UINT8  EnableGbe : 1;
  UINT8  Rsvdbits  : 7;
} PCH_PEI_GBE_CONFIG;

typedef struct {
  UINT8  PmsyncEnable     : 1;
  UINT8  C0TransmitEnable : 1;
  UINT8  PinSelection     : 1;
  UINT8  Rsvdbits         : 5;
} PCH_PEI_MEMORY_THROTTLING_PIN;

typedef struct {
  UINT8                          Enable   : 1;
  UINT8                          Rsvdbits : 7;
  PCH_PEI_MEMORY_THROTTLING_PIN  PinSetting[2];
} PCH_PEI_MEMORY_THROTTLING;

typedef struct {
  PCH_PEI_MEMORY_THROTTLING  *MemoryThrottling;
  UINT8                      *ThermalAux;         ///< two bytes
} PCH_PEI_THERMAL_MANAGEMENT;

typedef struct {
  UINT8   Enable;
  UINT32  Base;
} PCH_PEI_HPET_CONFIG;

typedef struct {
  UINT8  TestMode : 1;
  UINT8  RsvdBits : 7;
  UINT8  PortTrace[6][6];
} PCH_PEI_SATA_TRACE_CONFIG;

typedef struct {
  UINT32                     SataMode;        ///< 32-bit enumeration
  PCH_PEI_SATA_TRACE_CONFIG  *SataTraceConfig;
} PCH_PEI_SATA_CONFIG;

typedef struct {
  UINT32  PcieSpeed[8];                       ///< 32-bit enumerations
} PCH_PEI_PCIE_CONFIG;

typedef struct {
  UINT8  IoApicId;
  UINT8  ApicRangeSelect;
  UINT8  IoApicEntry24_39 : 1;
  UINT8  Rsvdbits         : 7;
} PCH_PEI_IOAPIC_CONFIG;

typedef struct {
  UINT8   EcPresent : 1;
  UINT8   SmmBwp    : 1;
  UINT8   Rsvdbits  : 6;
  UINT32  TempMemBaseAddr;
} PCH_PEI_PLATFORM_DATA;

#pragma pack(1)
typedef struct {
  IOBP_TABLE_ENTRY  *IobpTable;
  UINT16            IobpCount;
  IOBP_TABLE_ENTRY  *IobpTable2;
  UINT16            IobpCount2;
} PCH_PEI_IOBP_TABLES;
#pragma pack()

typedef struct {
  UINT8                        Revision;
  UINT8                        BusNumber;
  UINT32                       Rcba;
  UINT16                       PmBase;
  UINT16                       GpioBase;
  PCH_PEI_GBE_CONFIG           *GbeConfig;
  PCH_PEI_THERMAL_MANAGEMENT   *ThermalMgmt;
  PCH_PEI_HPET_CONFIG          *HpetConfig;
  UINT32                       Port80Route;   ///< 32-bit enumeration
  PCH_PEI_SATA_CONFIG          *SataConfig;
  PCH_PEI_IOBP_TABLES          Iobp;
  PCH_MPHY_GET_HSIO_VERSION    MphyGetHsioVersion;
  PCH_MPHY_READ_HSIO_VERSION   MphyReadHsioVersion;
  PCH_MPHY_END_HSIO_HANDSHAKE  MphyEndHsioHandshake;
  VOID                         *Reserved;
  PCH_PEI_PCIE_CONFIG          *PcieConfig;
  PCH_PEI_IOAPIC_CONFIG        *IoApicConfig;
  PCH_PEI_PLATFORM_DATA        *PlatformData;
  PCH_USB_CONFIG               *UsbConfig;
} PCH_PLATFORM_POLICY_PPI;

static_assert (sizeof (PCH_PEI_IOBP_TABLES) == 2 * sizeof (VOID *) + 4, "IOBP pairs are byte-packed");
static_assert (OFFSET_OF (PCH_PLATFORM_POLICY_PPI, Iobp) == OFFSET_OF (PCH_PLATFORM_POLICY_PPI, SataConfig) + sizeof (VOID *),
               "the IOBP pairs follow SataConfig");
static_assert (OFFSET_OF (PCH_PLATFORM_POLICY_PPI, MphyGetHsioVersion) % sizeof (VOID *) == 0, "callbacks aligned");
static_assert (sizeof (VOID *) != 8 || OFFSET_OF (PCH_PLATFORM_POLICY_PPI, MphyGetHsioVersion) == 80, "callbacks (64-bit)");
static_assert (sizeof (VOID *) != 4 || OFFSET_OF (PCH_PLATFORM_POLICY_PPI, MphyGetHsioVersion) == 44, "callbacks (32-bit)");

#endif // FIRMWARE_PPI_PCH_PLATFORM_POLICY_H_

/** @file
  SMM control on the PCH: the private record of EFI_SMM_CONTROL2_PROTOCOL and
  the PM registers the driver programs (I/O offsets from PMBASE).
**/
#ifndef SMI_TRIGGER_RUNTIME_DXE_H_
#define SMI_TRIGGER_RUNTIME_DXE_H_

#include <PiDxe.h>
#include <Protocol/SmmControl2.h>

#define SMM_CONTROL_PRIVATE_DATA_SIGNATURE  SIGNATURE_32 ('i', '4', 's', 'c')

typedef struct {
  UINT32                     Signature;
  EFI_HANDLE                 Handle;
  EFI_SMM_CONTROL2_PROTOCOL  SmmControl;
} SMM_CONTROL_PRIVATE_DATA;

//
// PM registers (I/O, from PMBASE).
//
#define R_PCH_ACPI_PM1_STS          0x00   ///< 16 bits
#define R_PCH_ACPI_PM1_EN           0x02   ///< 16 bits
#define R_PCH_ACPI_PM1_CNT          0x04
#define B_PCH_ACPI_PM1_CNT_SCI_EN   BIT0
#define R_PCH_ACPI_GPE0_STS_1       0x20   ///< first series
#define R_PCH_ACPI_GPE0_STS_1_HIGH  0x24
#define R_PCH_ACPI_GPE0_EN_1        0x28
#define R_PCH_ACPI_GPE0_EN_1_HIGH   0x2C
#define R_PCH_SMI_EN                0x30
#define B_PCH_SMI_EN_GBL_SMI        BIT0
#define B_PCH_SMI_EN_EOS            BIT1
#define B_PCH_SMI_EN_APMC           BIT5
#define B_PCH_SMI_EN_KEEP           BIT7   ///< the one bit the load keeps
#define R_PCH_SMI_STS               0x34
#define B_PCH_SMI_STS_APM           BIT5
#define R_PCH_ALT_GP_SMI_EN         0x38   ///< first series, 16 bits
#define R_PCH_ALT_GP_SMI_STS        0x3A   ///< first series, 16 bits
#define R_PCH_DEVACT_STS            0x44   ///< 16 bits
#define R_PCH_ACPI_GPE0_STS_2       0x8C   ///< second series
#define R_PCH_ACPI_GPE0_EN_2        0x9C   ///< second series

//
// Second series: the alternate-GPI SMI registers in the GPIO block.
//
#define R_PCH_LPC_GPIO_BASE         0x48
#define B_PCH_LPC_GPIO_BASE_BAR     0xFF80
#define R_PCH_LPC_GPIO_CNT          0x4C
#define B_PCH_LPC_GPIO_CNT_EN       BIT4
#define R_PCH_GPIO_ALT_GPI_SMI_STS  0x50
#define R_PCH_GPIO_ALT_GPI_SMI_EN   0x54

#define R_PCH_APM_CNT               0xB2
#define PM1_STS_CLEAR_ON_SMI        0x0800

extern SMM_CONTROL_PRIVATE_DATA  mSmmControl;
extern UINT16                    mAcpiBaseAddr;

EFI_STATUS EFIAPI SmmControlDriverEntryInit (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

#endif // SMI_TRIGGER_RUNTIME_DXE_H_

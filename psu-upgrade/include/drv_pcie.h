// PCI Express configuration window (ECAM) mapped from the memory device.
#pragma once

#include "psu_types.h"

#define DRV_PCIE_ECAM_BASE 0xE0000000u
#define DRV_PCIE_ECAM_SIZE 0x10000000u

// Offset of a configuration register in the window.
constexpr UI32_T DRV_PCIE_Cfg_Offset(UI32_T bus, UI32_T device, UI32_T function, UI32_T reg)
{
  return (bus << 20) | (device << 15) | (function << 12) | reg;
}

BOOLEAN_T DRV_PCIE_Init(void);
// The accessors answer all ones (reads) or do nothing (writes) when the window is not
// mapped or the access would leave it.
UI8_T DRV_PCIE_Reg_Read(UI32_T offset);
UI32_T DRV_PCIE_Reg_Read_Word(UI32_T offset);
void DRV_PCIE_Reg_Write(UI32_T offset, UI8_T value);
void DRV_PCIE_Reg_Write_Word(UI32_T offset, UI16_T value);
void DRV_PCIE_Reg_Write_DWord(UI32_T offset, UI32_T value);
// TRUE once DRV_PCIE_Init has mapped the window.
BOOLEAN_T DRV_PCIE_Is_Mapped(void);

// Flag-filtered debug print of the runtime units.
#pragma once

#include "psu_types.h"

// Flag words used by the units.
#define DBG_FLAG_DRV_ERROR 0x1u
#define DBG_FLAG_I2C_TRACE 0x84u
#define DBG_FLAG_I2C_DELAY_TRACE 0x4u
#define DBG_FLAG_CHASSISD_INIT 0x8000000u
#define DBG_FLAG_TTY_ERROR 0x4000001u
#define DBG_FLAG_TTY_NOTICE 0x4000002u
#define DBG_FLAG_TTY_CHAR 0x4000004u
#define DBG_FLAG_TTY_BLOCKED 0x4000006u
#define DBG_FLAG_TTY_STATE 0x4000000u
#define DBG_FLAG_TTY_RESOURCE 0xC000000u

// Prints when printing is on and every bit of flags is enabled in the mask.
// Returns the number of characters printed, 0 when filtered.
int DBG_PRINTF(UI32_T flags, const char *format, ...) __attribute__((format(printf, 2, 3)));
UI32_T DBG_PRINTF_Get_Flag(void);
void DBG_PRINTF_Set_Flag(UI32_T enable, UI32_T flags);
// Current on/off state (1 on, 0 off).
UI32_T DBG_PRINTF_Get_Enable(void);

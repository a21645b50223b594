// The plain names of FlashLayout.h as firmware of variant 1 sees them.
#define BOARD_VARIANT 1
#define FLASH_LAYOUT_SELECT_SUITE FlashLayoutHeaderVariant1
#include "FlashLayoutSelectTest.inc"

// The plain names of FlashLayout.h as firmware of variant 2 sees them.
#define BOARD_VARIANT 2
#define FLASH_LAYOUT_SELECT_SUITE FlashLayoutHeaderVariant2
#include "FlashLayoutSelectTest.inc"

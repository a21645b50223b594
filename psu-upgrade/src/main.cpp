/*
 * Hands the command line to voltreflash_main and returns its result as exit status.
 */
#include "voltreflash.h"

int main(int argc, char **argv) { return voltreflash_main(argc, argv); }

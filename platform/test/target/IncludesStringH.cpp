// Must not compile with the target flags: no C library there.
#include <string.h>
int Probe () { return 0; }

// Must not compile with the target flags: no C++ standard library there.
#include <vector>
int Probe () { return 0; }

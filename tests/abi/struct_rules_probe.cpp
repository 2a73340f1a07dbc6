// Compiles the library's compile-time checks of the public structs against
// the 1.0 layout (host/struct_rules.h) on their own, so that a build can run
// them under other compiler options than the library's (-fshort-enums).
#include "host/struct_rules.h"

#pragma once
// Console trace: fixed messages printed with printf, the message itself being
// the format, with no line break and no explicit flush. The macro only accepts
// string literals, so no message can ever be taken as a conversion.

#include <cstdio>

#define QM_TRACE(literal) static_cast<void>(std::printf("" literal))

#pragma once
// Console trace: fixed messages printed with printf, the message itself being
// the format, with no line break and no explicit flush. Only the contract's
// process-wide session prints; other sessions keep quiet. The macro only
// accepts string literals, so no message can ever be taken as a conversion.

#include <cstdio>

namespace qm {

struct Trace {
    bool toStdout = false;
};

}  // namespace qm

#define QM_TRACE(trace, literal)                                                  \
    do {                                                                          \
        if ((trace).toStdout) static_cast<void>(std::printf("" literal));         \
    } while (false)

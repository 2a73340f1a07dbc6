#pragma once

namespace qm {

// Single-shot commands on the write channel; outcome in ResetThreadResults /
// EraseThreadResults, the opening's code in ErrorStatusWrite.
void ResetDevice();
void EraseDevice();

}  // namespace qm

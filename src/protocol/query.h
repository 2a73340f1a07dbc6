#pragma once

namespace qm {

// Asks the device for its memory map and geometry and rebuilds the images.
// Results in QueryThreadResults, progressStatus, the memory map and geometry.
void QueryDevice();

}  // namespace qm

#pragma once
// One plain sentence on why the last update failed, from the library's state.

#include <string>

#include "platform/platform.h"

namespace qm::cli {

std::string explainUpdateFailure(platform::Platform& os, const std::string& hexFile);
std::string explainResetFailure(platform::Platform& os);

}  // namespace qm::cli

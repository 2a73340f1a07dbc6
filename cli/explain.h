#pragma once
// One sentence on why the last update or reset failed, for standard error:
// the message of the contract session's last error.

#include <string>

namespace qm::cli {

std::string explainUpdateFailure();
std::string explainResetFailure();

}  // namespace qm::cli

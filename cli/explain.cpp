#include "explain.h"

#include "host/contract.h"

namespace qm::cli {

std::string explainUpdateFailure() {
    const Error& e = host::contract().session.lastError;
    return e ? e.message : "the update failed";
}

std::string explainResetFailure() {
    const host::ContractState& c = host::contract();
    if (c.session.lastError) return c.session.lastError.message;
    return "the reset report could not be written to the device";
}

}  // namespace qm::cli

#pragma once
// The process-wide session behind the two exports, with the variables only
// the exports write. Its behaviour is the contract's: the console trace, the
// fixed waits, the wire bytes and the result codes.

#include <cstdint>

#include "protocol/session.h"

namespace qm::host {

struct ContractState {
    ContractState() { session.trace.toStdout = true; }

    Session session;
    bool Status = false;  // result of the last device search
};

// The one instance; not guarded (calls into the exports must not overlap).
ContractState& contract();

// The two exports' sequences over `c`, on the platform installed now.
void issueDeviceReset(ContractState& c);
bool performFirmwareUpdate(ContractState& c, const char* hexFileToUse);

}  // namespace qm::host

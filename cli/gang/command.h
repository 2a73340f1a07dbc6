#pragma once
// A gang command as the command-line host shows it: what `quillmere update
// --all`, `--device PATH` given several times, and `verify`/`reset` with the
// same choice run.

#include <ostream>

#include "gang.h"

namespace qm::gang {

struct Presentation {
    bool json = false;      // one JSON object on `out` instead of the summary table
    bool quiet = false;     // no live view
    bool terminal = false;  // `err` is a terminal: live lines redrawn in place
    unsigned width = 80;    // of the terminal
};

// Runs the command: the live view on `err`, then the summary table (or, with
// `json`, the JSON object) on `out`. SIGINT cancels every device while it
// runs. Returns the exit status (RunResult::exitCode()).
// `result` (may be NULL) receives the run's result.
int runCommand(const Options& options, const Presentation& presentation, std::ostream& out, std::ostream& err,
               RunResult* result = nullptr, Clock* clock = nullptr);

}  // namespace qm::gang

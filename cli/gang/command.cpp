/*
 * Runs one gang command from start to finish: the Runner feeds the live view while it works, and
 * once it has ended the warnings, notes and any refusal go to `err` and the table or JSON to
 * `out`.
 */
#include "command.h"

#include "render.h"

namespace qm::gang {

int runCommand(const Options& options, const Presentation& presentation, std::ostream& out, std::ostream& err,
               RunResult* resultOut, Clock* clock) {
    LiveView view(err, presentation.terminal, presentation.width);
    Runner runner(options, presentation.quiet ? nullptr : &view, clock);
    RunResult result;
    {
        // Declared after the runner, so the handler is gone before the runner is.
        const InterruptCancels ctrlC(runner);
        result = runner.run();
    }
    // What the single-device update tells on its error stream, told once for the run.
    if (!presentation.quiet)
        for (const std::string& w : result.warnings) err << "warning: " << w << '\n';
    if (!presentation.quiet)
        for (const std::string& n : result.notes) err << n << '\n';
    if (result.refused) err << "quillmere: " << commandName(result.command) << " refused: " << result.refusalCause << '\n';
    err.flush();
    if (presentation.json)
        out << toJson(result).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    else
        out << summaryTable(result);
    out.flush();
    // Taken before the move below empties `result`.
    const int exit = result.exitCode();
    if (resultOut) *resultOut = std::move(result);
    return exit;
}

}  // namespace qm::gang

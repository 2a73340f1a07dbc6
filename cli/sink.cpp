/*
 * Writes a command's messages and stage progress to one stream, filtered by verbosity. Messages
 * and stage names go through line(), which closes an open bar first so that text never lands on
 * the bar's row. progress() remembers the stage, its start time and the last step shown, and uses
 * them to decide whether a report deserves output. On a terminal it redraws one row until the
 * stage completes or endProgress() closes it.
 */
#include "sink.h"

#include <algorithm>

#include "text.h"

namespace qm::cli {

const char* stageName(qm_stage stage) {
    switch (stage) {
        case QM_STAGE_QUERY: return "querying";
        case QM_STAGE_ERASE: return "erasing";
        case QM_STAGE_WAIT: return "waiting for the device";
        case QM_STAGE_PROGRAM: return "programming";
        case QM_STAGE_VERIFY: return "verifying";
        case QM_STAGE_READ: return "reading";
        case QM_STAGE_RESET: return "resetting";
    }
    return "working";
}

void ConsoleSink::line(const std::string& text) {
    endProgress();
    std::fputs(text.c_str(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

void ConsoleSink::step(const std::string& text) {
    if (verbosity_ != Verbosity::Quiet) line(text);
}
void ConsoleSink::warning(const std::string& text) {
    if (verbosity_ != Verbosity::Quiet) line("warning: " + text);
}
void ConsoleSink::error(const std::string& text) { line("quillmere: " + text); }
void ConsoleSink::trace(const std::string& text) {
    if (verbosity_ == Verbosity::Verbose) line("trace: " + text);
}

namespace {

std::string duration(double seconds) { return durationText(seconds); }

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::string ConsoleSink::amountText(std::uint64_t done, std::uint64_t total, double seconds) {
    return progressText(done, total, seconds);
}

// The bar gets the columns left after label, percentage, brackets and the free column. With label
// "verifying", 50 of 100, width 40 and no detail, room is 40 - 1 - 14 - 2 = 23, so 11 cells are
// '#' and 12 are '.'. A zero total counts as 100%, and done is capped at total.
std::string ConsoleSink::bar(const char* label, std::uint64_t done, std::uint64_t total, int width, const std::string& detail) {
    const unsigned percent = total ? static_cast<unsigned>(std::min<std::uint64_t>(done, total) * 100 / total) : 100;
    std::string head = std::string(label) + " ";
    std::string tail = " " + std::to_string(percent) + "%";
    // One column stays free: a terminal wraps a line that fills its last column.
    int room = width - 1 - static_cast<int>(head.size() + tail.size()) - 2;
    // The detail and its two spaces must leave the bar at least 10 cells, or the detail is
    // dropped.
    if (!detail.empty() && room - 2 - static_cast<int>(detail.size()) >= 10) {
        tail += "  " + detail;
        room -= 2 + static_cast<int>(detail.size());
    }
    if (room < 4) {
        std::string shortLine = head + tail.substr(1);
        if (static_cast<int>(shortLine.size()) > width - 1) shortLine = head + std::to_string(percent) + "%";
        // A zero or negative width must not reach the cast, where it would become a huge size.
        if (static_cast<int>(shortLine.size()) > width - 1) shortLine.resize(static_cast<std::size_t>(std::max(width - 1, 0)));
        return shortLine;
    }
    const int filled = static_cast<int>(static_cast<std::uint64_t>(room) * percent / 100);
    return head + "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(room - filled), '.') + "]" + tail;
}

void ConsoleSink::progress(qm_stage stage, std::uint64_t done, std::uint64_t total) {
    if (verbosity_ == Verbosity::Verbose)
        line("trace: " + std::string(stageName(stage)) + " " + std::to_string(done) + "/" + std::to_string(total));
    if (verbosity_ == Verbosity::Quiet) return;
    const bool measured = stage == QM_STAGE_PROGRAM || stage == QM_STAGE_VERIFY || stage == QM_STAGE_READ;
    // A new stage restarts the clock and forgets the last step, so even a first report of 0% is
    // shown. Unmeasured stages print their name here, and only when that first report has done ==
    // 0.
    if (static_cast<int>(stage) != shownStage_) {
        shownStage_ = static_cast<int>(stage);
        shownStep_ = -1;
        stageStart_ = std::chrono::steady_clock::now();
        if (!measured) {
            if (done == 0) line(stageName(stage));
            return;
        }
    }
    if (stage == QM_STAGE_WAIT && total != 0 && done >= total) {
        // The end of a wait: how long it took.
        line("waited " + duration(secondsSince(stageStart_)) + " for the device");
        // Forgetting the stage lets a second wait right after this one announce itself and be
        // timed afresh.
        shownStage_ = -1;
        return;
    }
    if (!measured || total == 0) return;
    const double seconds = secondsSince(stageStart_);
    // Rounded down: 19 of 43 gives 4, shown as 40%. A jump over several tenths prints only the
    // last one reached.
    const int tenth = static_cast<int>(std::min<std::uint64_t>(done, total) * 10 / total);
    if (terminal_) {
        // Redrawn at each percent, and at least every quarter second for the rate.
        const int percent = static_cast<int>(std::min<std::uint64_t>(done, total) * 100 / total);
        const auto now = std::chrono::steady_clock::now();
        // A finished stage passes this test whatever the timing, so the bar ends on its final
        // state.
        if (percent == shownStep_ && done < total && now - lastDraw_ < std::chrono::milliseconds(250)) return;
        shownStep_ = percent;
        lastDraw_ = now;
        // The carriage return goes back over the old bar, and the escape sequence erases what a
        // longer one left behind.
        std::fputs(("\r" + bar(stageName(stage), done, total, width_, amountText(done, total, seconds)) + "\x1b[K").c_str(), out_);
        std::fflush(out_);
        barOpen_ = true;
        if (done >= total) endProgress();
    } else if (tenth != shownStep_) {
        shownStep_ = tenth;
        std::fprintf(out_, "%s: %d%% (%s)\n", stageName(stage), tenth * 10, amountText(done, total, seconds).c_str());
        std::fflush(out_);
    }
}

void ConsoleSink::endProgress() {
    if (!barOpen_) return;
    std::fputc('\n', out_);
    std::fflush(out_);
    barOpen_ = false;
}

}  // namespace qm::cli

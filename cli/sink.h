#pragma once
// Where a command's human output goes. The device flows write through a Sink,
// never to a stream of their own, so that another host (several devices at
// once, say) can give each flow a sink of its own.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include <quillmere/session.h>

namespace qm::cli {

class Sink {
public:
    virtual ~Sink() = default;
    virtual void step(const std::string& line) = 0;     // a step begins (not with -q)
    virtual void warning(const std::string& line) = 0;  // not with -q
    virtual void error(const std::string& line) = 0;    // always
    virtual void trace(const std::string& line) = 0;    // only with -v
    // Bytes `done` of `total` of a stage; called often.
    virtual void progress(qm_stage stage, std::uint64_t done, std::uint64_t total) = 0;
    // Ends a progress display left open.
    virtual void endProgress() = 0;
    // Whether trace() lines are shown (worth formatting).
    virtual bool tracing() const { return false; }
};

enum class Verbosity { Quiet, Normal, Verbose };

// Lines on one stream (standard error); a progress bar fitted to the
// terminal's width when the stream is a terminal, one plain line per tenth
// otherwise.
class ConsoleSink final : public Sink {
public:
    ConsoleSink(std::FILE* out, Verbosity verbosity, bool terminal, int width)
        : out_(out), verbosity_(verbosity), terminal_(terminal), width_(width) {}
    void step(const std::string& line) override;
    void warning(const std::string& line) override;
    void error(const std::string& line) override;
    void trace(const std::string& line) override;
    void progress(qm_stage stage, std::uint64_t done, std::uint64_t total) override;
    void endProgress() override;
    bool tracing() const override { return verbosity_ == Verbosity::Verbose; }

    // The bar for `width` columns (what a terminal line shows), with
    // `detail` after the percentage where it fits (dropped before the bar).
    static std::string bar(const char* label, std::uint64_t done, std::uint64_t total, int width,
                           const std::string& detail = "");
    // "19.4 of 43.0 KiB, 12.3 KiB/s, 2 s left" after `seconds` of a stage;
    // the rate and the time left once a stage has run for a moment.
    static std::string amountText(std::uint64_t done, std::uint64_t total, double seconds);

private:
    void line(const std::string& text);
    std::FILE* out_;
    Verbosity verbosity_;
    bool terminal_;
    int width_;
    bool barOpen_ = false;
    int shownStage_ = -1;
    int shownStep_ = -1;
    std::chrono::steady_clock::time_point stageStart_{};
    std::chrono::steady_clock::time_point lastDraw_{};
};

const char* stageName(qm_stage stage);

}  // namespace qm::cli

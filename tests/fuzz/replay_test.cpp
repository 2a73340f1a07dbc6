/*
 * Replays stored fuzz inputs as ordinary tests, so an input that breaks an invariant is reported
 * without a fuzzer. A target pairs a check with the name of its input folder, and replay hands
 * each file's bytes to that check and turns the strings it returns into test failures. Contract
 * state is reset before and after each replay test. A separate test gathers the statuses that the
 * session seeds reach and compares them with a fixed list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "checks/device_answers_check.h"
#include "checks/hex_loader_check.h"
#include "checks/round_trip_check.h"
#include "checks/session_calls_check.h"
#include "quillmere/session.h"
#include "support/sim_fixture.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using Check = std::function<std::vector<std::string>(const std::uint8_t*, std::size_t)>;

struct Target {
    // Also the folder name below regressions and corpus, so the two must be renamed together.
    const char* name;
    Check check;
};
// GoogleTest finds this overload through the argument's namespace and prints the name in place of
// the raw bytes of the struct.
void PrintTo(const Target& t, std::ostream* out) { *out << t.name; }

// Inputs of one folder, in name order; dot files (.gitkeep) are not inputs.
std::vector<fs::path> inputs(const fs::path& dir) {
    std::vector<fs::path> out;
    // With an error code the iterator is simply empty for a folder that cannot be opened, so the
    // caller gets an empty list and no exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.is_regular_file() && entry.path().filename().string().front() != '.') out.push_back(entry.path());
    // Directory order is unspecified; sorting makes failures come in the same order on every run.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::uint8_t> bytesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FuzzReplay : public ::testing::TestWithParam<Target> {
protected:
    FuzzReplay() { test::resetContractState(); }
    ~FuzzReplay() override { test::resetContractState(); }

    void replay(const char* folder) {
        const fs::path dir = fs::path(QM_FUZZ_DIR) / folder / GetParam().name;
        // A missing folder fails, an empty one passes.
        ASSERT_TRUE(fs::is_directory(dir)) << dir;
        for (const fs::path& file : inputs(dir)) {
            const std::vector<std::uint8_t> bytes = bytesOf(file);
            ::testing::internal::CaptureStdout();  // the update's console trace
            const std::vector<std::string> problems = GetParam().check(bytes.data(), bytes.size());
            (void)::testing::internal::GetCapturedStdout();
            // Does not stop the loop, so one bad input does not hide those after it.
            for (const std::string& p : problems) ADD_FAILURE() << file << ": " << p;
        }
    }
};

// Inputs that once broke an invariant: each must hold now.
TEST_P(FuzzReplay, RegressionInputsHoldEveryInvariant) { replay("regressions"); }

// The seeds cover each target's main paths (success, and each kind of refusal).
TEST_P(FuzzReplay, SeedInputsHoldEveryInvariant) {
    // Needed because replay accepts an empty folder: without it a lost corpus would pass with
    // nothing checked.
    ASSERT_FALSE(inputs(fs::path(QM_FUZZ_DIR) / "corpus" / GetParam().name).empty());
    replay("corpus");
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay,
                         ::testing::Values(Target{"hex_loader", fuzz::CheckHexLoaderInput},
                                           Target{"device_answers", fuzz::CheckDeviceAnswersInput},
                                           Target{"session_calls",
                                                  [](const std::uint8_t* d, std::size_t n) {
                                                      // The check can also take a third argument, so the
                                                      // lambda settles on the call with two that Check
                                                      // expects.
                                                      return fuzz::CheckSessionCallsInput(d, n);
                                                  }},
                                           Target{"round_trip", fuzz::CheckRoundTripInput}),
                         [](const auto& p) { return std::string(p.param.name); });

// The session target's seeds reach each failure the session path has beyond
// the plain ones: the fuzzer starts from every exit it is meant to explore.
TEST(FuzzSeeds, SessionCallsReachEveryFailureExit) {
    // Shared by the calls below, so the seeds together have to cover the list.
    std::set<int> reached;
    for (const fs::path& file : inputs(fs::path(QM_FUZZ_DIR) / "corpus" / "session_calls")) {
        const std::vector<std::uint8_t> bytes = bytesOf(file);
        ::testing::internal::CaptureStdout();
        const std::vector<std::string> problems = fuzz::CheckSessionCallsInput(bytes.data(), bytes.size(), &reached);
        (void)::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(problems.empty()) << file;
    }
    for (const qm_status st : {QM_OK, QM_ERR_DEVICE_CHANGED, QM_ERR_TRANSFER, QM_ERR_NOT_READY, QM_ERR_MAP_CHANGED,
                               QM_ERR_OPEN, QM_ERR_NO_ANSWER, QM_ERR_VERIFY, QM_ERR_CANCELLED, QM_ERR_WRITE, QM_ERR_READ,
                               QM_ERR_NOT_FOUND})
        EXPECT_TRUE(reached.count(st)) << qm_status_name(st) << " is reached by no seed";
}

}  // namespace
}  // namespace qm

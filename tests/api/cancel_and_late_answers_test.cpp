// Cancels and late answers as a host program meets them on a node that
// behaves as real ones do (writes=blocking, late-answers=on): the call after
// each kind of early end passes, no answer of an abandoned request is taken
// for a later one, a cancel reaches a load from a silent pipe, and a request
// never outlives the call it was made during.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "example_device.h"
#include "host/simulated.h"
#include "quillmere/session.h"
#include "support/sim_paths.h"
#include "support/temp_file.h"

namespace qm {
namespace {

using test::commands;
using test::inside;

const test::TempFile& exampleFile() {
    static const test::TempFile file(example::exampleHexText());
    return file;
}

class Node : public ::testing::Test {
protected:
    ~Node() override { qm_close(session); }
    void open(const std::string& keys) {
        path = test::uniqueSimPath("late", keys);
        char error[256] = "unset";
        ASSERT_EQ(qm_open(path.c_str(), &session, error, sizeof error), QM_OK) << error;
        sim = inside(path);
    }
    void loaded() {
        ASSERT_EQ(qm_query(session, nullptr), QM_OK) << qm_last_error(session);
        ASSERT_EQ(qm_load_hex(session, exampleFile().path().c_str(), nullptr, nullptr), QM_OK)
            << qm_last_error(session);
    }
    // qm_cancel() on the session once the device has received `count` reports
    // of `command` (counted from now), as another thread would at that moment.
    void cancelAtReport(std::uint8_t command, std::size_t count) {
        std::size_t seen = 0;
        sim.device->behaviour.rewriteAnswers = [this, command, count, seen](const sim::Report& in,
                                                                            std::vector<sim::Report>&) mutable {
            if (in[1] == command && ++seen == count) qm_cancel(session);
        };
    }
    void stopCancelling() { sim.device->behaviour.rewriteAnswers = nullptr; }

    std::string path;
    host::SimulatedDevice sim;
    qm_session* session = nullptr;
};

// --- The call after each kind of early end -------------------------------------------------------

struct AfterCase {
    const char* name;
    const char* keys;
    // Ends a call early, leaving answers on their way; returns that call's status.
    std::function<qm_status(class After&)> endEarly;
    qm_status endedWith;
    std::function<void(class After&)> next;  // asserts that the next calls pass
};
void PrintTo(const AfterCase& c, std::ostream* os) { *os << c.name; }

class After : public Node, public ::testing::WithParamInterface<AfterCase> {
public:
    // Test-side access for the table's functions.
    qm_session* s() { return session; }
    host::SimulatedDevice& device() { return sim; }
    void arm(std::uint8_t command, std::size_t count) { cancelAtReport(command, count); }
    void load() { loaded(); }
};

TEST_P(After, TheNextCallPassesAndTakesNoLateAnswer) {
    const AfterCase& c = GetParam();
    open(c.keys);
    const qm_status ended = c.endEarly(static_cast<After&>(*this));
    stopCancelling();
    ASSERT_EQ(ended, c.endedWith) << qm_last_error(session);
    c.next(static_cast<After&>(*this));
}

constexpr const char* kSlowAnswers = "memory=example&late-answers=on&writes=blocking&answer-latency=20000";
constexpr const char* kBusyNode = "memory=example&late-answers=on&writes=blocking&busy-after-erase=3000&pacing=usb-full-speed";

// The call's status, once answers are known to be left on their way.
qm_status leavingAnswers(After& t, qm_status st) {
    EXPECT_TRUE(t.device().device->nextAnswerTime().has_value()) << "no answer was left on its way";
    return st;
}
qm_status verifyCancelledMidway(After& t) {
    t.load();
    t.arm(CMD_READ_DATA, 15);
    return leavingAnswers(t, qm_verify(t.s()));
}
qm_status readCancelledMidway(After& t) {
    t.load();
    t.arm(CMD_READ_DATA, 15);
    return leavingAnswers(t, qm_read(t.s()));
}
// The cancelled query's answer, on its way, tells another packet size (40):
// the next query must report the device's own (56).
void staleQueryAnswer(After& t) {
    qm_session* session = t.s();
    t.device().device->behaviour.rewriteAnswers = [session](const sim::Report& in, std::vector<sim::Report>& out) {
        if (in[1] != CMD_QUERY || out.empty()) return;
        out[0][kQueryPacketDataSizeOffset] = 40;
        qm_cancel(session);
    };
}
qm_status queryCancelledBeforeItsAnswer(After& t) {
    staleQueryAnswer(t);
    return leavingAnswers(t, qm_query(t.s(), nullptr));
}
qm_status readyWaitThatTimedOut(After& t) {
    t.load();
    EXPECT_EQ(qm_erase(t.s()), QM_OK) << qm_last_error(t.s());
    // The device is busy 3 s: the query stays with the node's writer, and
    // reaches the device (to be answered) only once the call has ended.
    const qm_status st = qm_wait_ready(t.s(), 1000);
    EXPECT_EQ(commands(*t.device().device, CMD_QUERY), 1u) << "only the map's query has reached the device";
    return st;
}

void queryGivesTheDevicesMap(After& t) {
    qm_memory_map map = QM_INIT(qm_memory_map);
    ASSERT_EQ(qm_query(t.s(), &map), QM_OK) << qm_last_error(t.s());
    EXPECT_EQ(map.bytes_per_address, 2u);
    EXPECT_EQ(map.bytes_per_packet, 56u);
    EXPECT_EQ(map.region_count, 2u);
}
void readyWaitPasses(After& t) { ASSERT_EQ(qm_wait_ready(t.s(), 0), QM_OK) << qm_last_error(t.s()); }
void verifyPasses(After& t) { ASSERT_EQ(qm_verify(t.s()), QM_OK) << qm_last_error(t.s()); }
void readThenVerifyPass(After& t) {
    ASSERT_EQ(qm_read(t.s()), QM_OK) << qm_last_error(t.s());
    ASSERT_EQ(qm_load_hex(t.s(), exampleFile().path().c_str(), nullptr, nullptr), QM_OK);
    ASSERT_EQ(qm_verify(t.s()), QM_OK) << qm_last_error(t.s());
}
void programmedAndVerified(After& t) {
    ASSERT_EQ(qm_wait_ready(t.s(), 0), QM_OK) << qm_last_error(t.s());
    EXPECT_EQ(commands(*t.device().device, CMD_QUERY), 3u) << "the carried query reached the device, and the new one";
    ASSERT_EQ(qm_program(t.s()), QM_OK) << qm_last_error(t.s());
    ASSERT_EQ(qm_verify(t.s()), QM_OK) << qm_last_error(t.s());
}
// The same update again, at once: verified and reset, and the cancelled one
// sent no reset to the device it had not verified.
qm_status updateCancelledInItsVerify(After& t) {
    t.arm(CMD_READ_DATA, 15);
    return qm_update(t.s(), exampleFile().path().c_str(), nullptr, nullptr);
}
void updatePassesAndTheCancelledOneSentNoReset(After& t) {
    EXPECT_EQ(commands(*t.device().device, CMD_RESET), 0u);
    ASSERT_EQ(qm_update(t.s(), exampleFile().path().c_str(), nullptr, nullptr), QM_OK) << qm_last_error(t.s());
    qm_device_state state = QM_DEVICE_UNTOUCHED;
    ASSERT_EQ(qm_get_device_state(t.s(), &state), QM_OK);
    EXPECT_EQ(state, QM_DEVICE_RESET);
    EXPECT_EQ(commands(*t.device().device, CMD_RESET), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, After,
    ::testing::Values(
        AfterCase{"query_after_a_cancelled_verify", kSlowAnswers, verifyCancelledMidway, QM_ERR_CANCELLED,
                  queryGivesTheDevicesMap},
        AfterCase{"ready_wait_after_a_cancelled_verify", kSlowAnswers, verifyCancelledMidway, QM_ERR_CANCELLED,
                  readyWaitPasses},
        AfterCase{"verify_after_a_cancelled_verify", kSlowAnswers, verifyCancelledMidway, QM_ERR_CANCELLED,
                  verifyPasses},
        AfterCase{"query_after_a_cancelled_read", kSlowAnswers, readCancelledMidway, QM_ERR_CANCELLED,
                  queryGivesTheDevicesMap},
        AfterCase{"read_and_verify_after_a_cancelled_read", kSlowAnswers, readCancelledMidway, QM_ERR_CANCELLED,
                  readThenVerifyPass},
        AfterCase{"query_after_a_query_cancelled_before_its_answer", kSlowAnswers, queryCancelledBeforeItsAnswer,
                  QM_ERR_CANCELLED, queryGivesTheDevicesMap},
        AfterCase{"update_after_an_update_cancelled_in_its_verify", kSlowAnswers, updateCancelledInItsVerify,
                  QM_ERR_CANCELLED, updatePassesAndTheCancelledOneSentNoReset},
        AfterCase{"program_and_verify_after_a_ready_wait_that_timed_out", kBusyNode, readyWaitThatTimedOut,
                  QM_ERR_NOT_READY, programmedAndVerified}),
    [](const auto& row) { return std::string(row.param.name); });

// A session closed while an answer to its query is on its way: the session
// opened next on the device does not take it for its own.
TEST_F(Node, ALateAnswerToAClosedSessionIsNotTheNextSessions) {
    open(kSlowAnswers);
    qm_session* first = session;
    sim.device->behaviour.rewriteAnswers = [first](const sim::Report& in, std::vector<sim::Report>& out) {
        if (in[1] != CMD_QUERY || out.empty()) return;
        out[0][kQueryPacketDataSizeOffset] = 40;
        qm_cancel(first);
    };
    ASSERT_EQ(qm_query(session, nullptr), QM_ERR_CANCELLED);
    sim.device->behaviour.rewriteAnswers = nullptr;
    qm_close(session);
    session = nullptr;
    char error[256];
    ASSERT_EQ(qm_open(path.c_str(), &session, error, sizeof error), QM_OK) << error;
    qm_memory_map map = QM_INIT(qm_memory_map);
    ASSERT_EQ(qm_query(session, &map), QM_OK) << qm_last_error(session);
    EXPECT_EQ(map.bytes_per_packet, 56u) << "the closed session's answer was taken";
}

// --- Who a request made during a call ends ------------------------------------------------------

struct CancelFromProgress {
    qm_session* session = nullptr;
    qm_stage stage;
    std::uint64_t done;
};

void cancelAt(qm_session* session, CancelFromProgress& at) {
    qm_set_progress(
        session,
        [](void* context, qm_stage stage, std::uint64_t done, std::uint64_t) {
            const auto* c = static_cast<CancelFromProgress*>(context);
            if (stage == c->stage && done == c->done) qm_cancel(c->session);
        },
        &at);
}

// Made at the query's last report, nothing after which looks at it.
TEST_F(Node, ARequestTooLateForACallThatSucceededEndsTheNextOne) {
    open("");
    CancelFromProgress at{session, QM_STAGE_QUERY, 1};
    cancelAt(session, at);
    EXPECT_EQ(qm_query(session, nullptr), QM_OK) << qm_last_error(session);
    qm_set_progress(session, nullptr, nullptr);
    EXPECT_EQ(qm_query(session, nullptr), QM_ERR_CANCELLED) << "the host's next step stops";
    EXPECT_EQ(qm_query(session, nullptr), QM_OK) << qm_last_error(session);
}

// The same request, the call failing after it for its own reason (a family
// the library does not know): the failure uses the request up.
TEST_F(Node, ACallThatFailsUsesUpARequestMadeDuringIt) {
    open("family=0");
    CancelFromProgress at{session, QM_STAGE_QUERY, 1};
    cancelAt(session, at);
    EXPECT_EQ(qm_query(session, nullptr), QM_ERR_UNUSABLE_DEVICE) << qm_last_error(session);
    qm_set_progress(session, nullptr, nullptr);
    EXPECT_EQ(qm_query(session, nullptr), QM_ERR_UNUSABLE_DEVICE) << "not ended by the used-up request";
}

// --- A load from a pipe whose writer stays silent ------------------------------------------------

#ifndef _WIN32
TEST_F(Node, ACancelEndsALoadFromASilentPipeAndTheNextCallRuns) {
    open("");
    ASSERT_EQ(qm_query(session, nullptr), QM_OK);
    const std::string fifo = ::testing::TempDir() + "quillmere-silent-" + std::to_string(::getpid()) + ".hex";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A writer holds the pipe open and sends nothing.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        qm_cancel(session);
    });
    const qm_status st = qm_load_hex(session, fifo.c_str(), nullptr, nullptr);
    canceller.join();
    ::close(writer);
    ::unlink(fifo.c_str());
    EXPECT_EQ(st, QM_ERR_CANCELLED) << qm_last_error(session);
    EXPECT_EQ(qm_query(session, nullptr), QM_OK) << "the request did not outlive the load: " << qm_last_error(session);
}
#endif

}  // namespace
}  // namespace qm

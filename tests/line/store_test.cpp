// The record store on both engines: the schema made on first use and once,
// numbers handed out once and in order, the range's end a refusal, records
// kept once per id, numbers of failed devices void for good.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <thread>

#include "engines.h"
#include "store.h"

namespace qm::line {
namespace {

using test::Engine;

class StoreOn : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        std::string skip;
        address = test::freshStore(GetParam(), folder, skip);
        if (!skip.empty()) {
            if (GetParam() == Engine::Postgres && ::geteuid() == 0) FAIL() << "the PostgreSQL server could not start: " << skip;
            GTEST_SKIP() << skip;
        }
    }
    std::int64_t count(Store& s, const std::string& sql) { return std::stoll(*s.query(sql).at(0).at(0)); }

    test::TempFolder folder;
    StoreAddress address;
};

Record recordFor(const std::string& id, std::optional<std::int64_t> number, const std::string& result) {
    Record r;
    r.id = id;
    r.at = utcNow();
    r.station = "s1";
    r.jobSha256 = std::string(64, 'a');
    r.firmwareSha256 = std::string(64, 'b');
    r.series = "widget";
    r.number = number;
    r.serialText = number ? std::to_string(*number) : "";
    r.serialSource = number ? "store" : "";
    r.result = result;
    r.failureKind = result == "ok" ? "" : "verify";
    r.deviceState = result == "ok" ? "reset" : "verify failed";
    r.durationS = 1.5;
    return r;
}

TEST_P(StoreOn, TheSchemaIsMadeOnceAndItsVersionKept) {
    Store a(address), b(address);
    a.connect();
    b.connect();  // a second first use finds it made
    EXPECT_EQ(count(a, "SELECT count(*) FROM quillmere_schema"), 1);
    EXPECT_EQ(count(a, "SELECT max(version) FROM quillmere_schema"), kSchemaVersion);
    // A store of a later schema is refused, not written.
    a.query("INSERT INTO quillmere_schema (version) VALUES (99)");
    Store c(address);
    try {
        c.connect();
        FAIL() << "a newer schema was taken";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("schema version 99, newer than this quillmere knows"), std::string::npos) << e.what();
    }
}

TEST_P(StoreOn, NumbersComeInOrderAndTheRangeEndsWithARefusal) {
    Store s(address);
    for (std::int64_t want = 5; want <= 7; ++want)
        EXPECT_EQ(s.allocate("widget", 5, 7, "s1", "r" + std::to_string(want), "j"), want);
    EXPECT_EQ(s.allocate("widget", 5, 7, "s1", "r8", "j"), std::nullopt);
    EXPECT_EQ(s.allocate("widget", 5, 7, "s1", "r9", "j"), std::nullopt);  // still refused, never wrapped
    // A job with a later range on the same series goes on from its own first.
    EXPECT_EQ(s.allocate("widget", 100, 200, "s1", "r10", "j"), 100);
    // ... and one with an earlier first never goes back below the counter.
    EXPECT_EQ(s.allocate("widget", 1, 200, "s1", "r11", "j"), 101);
    // Another series counts on its own.
    EXPECT_EQ(s.allocate("gadget", 1, 2, "s1", "r12", "j"), 1);
    EXPECT_EQ(count(s, "SELECT count(*) FROM serial_numbers WHERE state = 'given'"), 6);
}

TEST_P(StoreOn, ARecordLandsOnceAndDecidesItsNumbersState) {
    Store s(address);
    const auto good = s.allocate("widget", 1, 100, "s1", "good", "j");
    const auto bad = s.allocate("widget", 1, 100, "s1", "bad", "j");
    ASSERT_TRUE(good && bad);
    for (int i = 0; i < 3; ++i) {  // sent again after a lost answer: still once
        s.put(recordFor("good", good, "ok"));
        s.put(recordFor("bad", bad, "failed"));
    }
    s.put(recordFor("none", std::nullopt, "failed"));
    EXPECT_EQ(count(s, "SELECT count(*) FROM device_records"), 3);
    EXPECT_EQ(*s.query("SELECT state FROM serial_numbers WHERE record_id = 'good'").at(0).at(0), "used");
    EXPECT_EQ(*s.query("SELECT state FROM serial_numbers WHERE record_id = 'bad'").at(0).at(0), "void");
    // A void number is never given again.
    EXPECT_EQ(s.allocate("widget", 1, 100, "s1", "next", "j"), 3);
    // A record with the same id but other content does not replace the first.
    Record changed = recordFor("good", good, "failed");
    s.put(changed);
    EXPECT_EQ(*s.query("SELECT result FROM device_records WHERE id = 'good'").at(0).at(0), "ok");
    EXPECT_EQ(*s.query("SELECT state FROM serial_numbers WHERE record_id = 'good'").at(0).at(0), "used");
}

TEST_P(StoreOn, NumbersOfAStoppedStationWithoutARecordBecomeVoid) {
    Store s(address);
    const auto a = s.allocate("widget", 1, 100, "s1", "a", "j");
    const auto b = s.allocate("widget", 1, 100, "s1", "b", "j");
    const auto other = s.allocate("widget", 1, 100, "s2", "c", "j");
    s.put(recordFor("a", a, "ok"));
    EXPECT_EQ(s.voidOrphans("s1"), 1u);  // b: given, never recorded
    EXPECT_EQ(*s.query("SELECT state FROM serial_numbers WHERE record_id = 'b'").at(0).at(0), "void");
    EXPECT_EQ(*s.query("SELECT state FROM serial_numbers WHERE record_id = 'c'").at(0).at(0), "given");  // another station's
    EXPECT_EQ(s.voidOrphans("s1"), 0u);
    (void)b;
    (void)other;
}

// Many connections asking at once, as many stations do: every number once.
TEST_P(StoreOn, ConnectionsAskingAtOnceGetEveryNumberOnce) {
    constexpr int kThreads = 8, kEach = 25;
    std::vector<std::vector<std::int64_t>> got(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            try {
                Store s(address);
                for (int i = 0; i < kEach; ++i) {
                    const auto n = s.allocate("widget", 1, 1000000, "s" + std::to_string(t),
                                              "t" + std::to_string(t) + "-" + std::to_string(i), "j");
                    if (n) got[static_cast<std::size_t>(t)].push_back(*n);
                }
            } catch (const StoreError&) {
                ++failures;
            }
        });
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(failures.load(), 0);
    std::set<std::int64_t> all;
    for (const auto& v : got)
        for (const std::int64_t n : v) EXPECT_TRUE(all.insert(n).second) << n << " given twice";
    EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), kThreads * kEach);  // none skipped
    Store s(address);
    EXPECT_EQ(count(s, "SELECT count(DISTINCT number) FROM serial_numbers"), kThreads * kEach);
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreOn, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         [](const auto& p) { return test::engineName(p.param); });

}  // namespace
}  // namespace qm::line

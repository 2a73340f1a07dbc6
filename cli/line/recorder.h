#pragma once
// Writes each device's record off the device's path: the device's thread
// only queues it. A thread of its own keeps every record not yet in the store
// in the station's spool file (written whole: a new file in the same folder,
// synced, renamed over; removed once it is empty), then sends them. While
// the store cannot be reached they stay in the spool and are sent again
// every `retryMs`, and at the next start. A record lands once: its id is the
// station's, and the store keeps the first copy of an id.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store.h"

namespace qm::line {

// Reads the spool at `path` (none: empty). Throws std::runtime_error for a
// spool that cannot be read.
std::vector<Record> readSpool(const std::string& path);
// Writes `records` to `path` whole (an empty list removes the file). Only a
// regular file is replaced. Throws std::runtime_error.
void writeSpool(const std::string& path, const std::vector<Record>& records);

class Recorder {
public:
    Recorder(Store& store, std::string spoolPath, std::uint32_t retryMs = 1000);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Takes over what an earlier run left in the spool (before start()).
    void adopt(std::vector<Record> records);
    // One round before start(): spool, send; true when nothing is left.
    bool sendNow() { return pass(); }
    void start();
    void add(Record record);
    // Sends what is pending, trying until `boundMs` passed; stops the thread.
    // Returns how many records are still only in the spool (or only in memory
    // when even the spool could not be written).
    std::size_t finish(std::uint32_t boundMs);

    bool storeReachable() const { return reachable_.load(); }
    std::size_t sent() const { return sent_.load(); }
    std::string lastError() const;
    // Whether every record not yet sent is in the spool file.
    bool spooled() const { return spooled_.load(); }

private:
    void loop();
    bool pass();   // one round: spool, send; true when nothing is left
    void spool();  // writes what is unsent to the spool (the writer thread's)

    Store& store_;
    std::string spoolPath_;
    std::chrono::milliseconds retry_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Record> incoming_;
    std::vector<Record> unsent_;  // the writer thread's, in the spool
    bool stopping_ = false;
    std::string lastError_;   // the store's last failure
    std::string spoolError_;  // the spool's last failure
    std::atomic<bool> reachable_{true};
    std::atomic<bool> spooled_{true};
    std::atomic<std::size_t> sent_{0};
    std::atomic<std::size_t> left_{0};
    std::thread thread_;
};

}  // namespace qm::line

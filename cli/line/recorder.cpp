/*
 * Passes records from the threads that call add() to the store through one writer thread, with the
 * spool file in between. add() queues into incoming_ under lock_; pass() moves that queue to
 * unsent_, spools it, sends it and rewrites the spool with what remains. unsent_ has no lock of
 * its own: it belongs to whichever thread runs pass(). So adopt() and sendNow() come before
 * start(), and finish() joins the writer before it runs pass() itself.
 */
#include "recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "output.h"

namespace qm::line {

using nlohmann::json;

std::vector<Record> readSpool(const std::string& path) {
    std::vector<Record> out;
    // With O_NOFOLLOW a symbolic link at the end of the path fails to open and ends in the throw
    // below; a missing file alone counts as an empty spool.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return out;
        throw std::runtime_error("the spool " + path + " cannot be opened: " + std::strerror(errno));
    }
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    // Saved because close() may overwrite errno.
    const int readErrno = errno;
    ::close(fd);
    if (n < 0) throw std::runtime_error("the spool " + path + " cannot be read: " + std::strerror(readErrno));
    try {
        const json j = json::parse(text);
        if (j.value("schema", "") != "quillmere-spool") throw std::runtime_error("not a spool");
        // One bad record rejects the whole file: if the good ones were returned, the next
        // writeSpool() would replace the file and drop the rest.
        for (const json& r : j.at("records")) out.push_back(recordFromJson(r));
    } catch (const std::exception& e) {
        throw std::runtime_error("the spool " + path + " is damaged (" + e.what() +
                                 "); move it away to start the station, and keep it: its records are not in the store");
    }
    return out;
}

void writeSpool(const std::string& path, const std::vector<Record>& records) {
    struct stat st{};
    // lstat() judges a symbolic link itself, not its target, so a link is refused as well.
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode))
        throw std::runtime_error("the spool " + path + " is not a regular file; it is left as it is");
    if (records.empty()) {
        // Not synced: a removal lost in a crash only sends records again, which the store keeps once.
        if (exists && ::unlink(path.c_str()) != 0)
            throw std::runtime_error("the spool " + path + " cannot be removed: " + std::strerror(errno));
        return;
    }
    json j{{"schema", "quillmere-spool"}, {"version", 1}, {"records", json::array()}};
    for (const Record& r : records) j["records"].push_back(toJson(r));
    // With the replace handler, bytes that are not valid UTF-8 become U+FFFD instead of making
    // dump() throw.
    const std::string text = j.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
    // Whole or not at all, synced with its folder, by the rule every writer follows.
    std::string why;
    if (!cli::writeOutputFile(path, text, true, why))
        throw std::runtime_error("the spool " + path + " cannot be written: " + why);
}

Recorder::Recorder(Store& store, std::string spoolPath, std::uint32_t retryMs)
    : store_(store), spoolPath_(std::move(spoolPath)), retry_(retryMs) {}

Recorder::~Recorder() {
    // A std::thread destroyed while joinable ends the program; after finish() it is no longer
    // joinable and nothing happens here.
    if (thread_.joinable()) finish(0);
}

void Recorder::adopt(std::vector<Record> records) {
    left_ += records.size();
    for (Record& r : records) unsent_.push_back(std::move(r));
}

void Recorder::start() { thread_ = std::thread([this] { loop(); }); }

void Recorder::add(Record record) {
    {
        const std::lock_guard<std::mutex> g(lock_);
        incoming_.push_back(std::move(record));
        ++left_;
    }
    wake_.notify_one();
}

std::string Recorder::lastError() const {
    const std::lock_guard<std::mutex> g(lock_);
    // spoolError_ is not cleared by a later good write, so spooled_ decides whether it still
    // counts.
    if (spooled_.load() || spoolError_.empty()) return lastError_;
    return lastError_.empty() ? spoolError_ : lastError_ + "; and " + spoolError_;
}

// A failed write does not throw, so pass() goes on to the store; spooled_ at false makes the next
// pass write again.
void Recorder::spool() {
    try {
        writeSpool(spoolPath_, unsent_);
        spooled_.store(true);
    } catch (const std::exception& e) {
        spooled_.store(false);
        const std::lock_guard<std::mutex> g(lock_);
        spoolError_ = e.what();
    }
}

bool Recorder::pass() {
    bool fresh = false;
    {
        const std::lock_guard<std::mutex> g(lock_);
        fresh = !incoming_.empty();
        while (!incoming_.empty()) {
            unsent_.push_back(std::move(incoming_.front()));
            incoming_.pop_front();
        }
    }
    if (unsent_.empty()) return true;
    // First on the station's disk, so that a station killed now loses nothing.
    if (fresh || !spooled_.load()) spool();
    std::size_t done = 0;
    try {
        // On a StoreError `done` stays 0 and the whole batch is kept for the next round.
        store_.putAll(unsent_);  // one transaction for what ended together
        done = unsent_.size();
        reachable_.store(true);
    } catch (const StoreError& e) {
        reachable_.store(!e.unreachable);
        const std::lock_guard<std::mutex> g(lock_);
        lastError_ = e.what();
    }
    if (done != 0) {
        unsent_.erase(unsent_.begin(), unsent_.begin() + static_cast<std::ptrdiff_t>(done));
        sent_ += done;
        left_ -= done;
        spool();
    }
    return unsent_.empty();
}

void Recorder::loop() {
    for (;;) {
        const bool empty = pass();
        std::unique_lock<std::mutex> g(lock_);
        // Read under the same lock finish() sets it under, so a stop requested during pass() is
        // seen before the wait.
        if (stopping_) return;  // finish() sends the rest
        const auto woken = [this] { return stopping_ || !incoming_.empty(); };
        if (empty) wake_.wait(g, woken);
        else wake_.wait_for(g, retry_, woken);
    }
}

// Even with a bound of 0 one pass() runs. The bound is checked between passes, so a slow pass can
// overrun it; with a retry of 1000 ms the pauses are 200 ms.
std::size_t Recorder::finish(std::uint32_t boundMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    if (thread_.joinable()) {
        {
            const std::lock_guard<std::mutex> g(lock_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    // What is left: tried again until the bound.
    while (!pass() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(retry_, std::chrono::milliseconds(200)));
    return left_.load();
}

}  // namespace qm::line


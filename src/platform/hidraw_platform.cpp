#include "platform/hidraw_platform.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

// An unnumbered report as hidraw delivers it: the 64 bytes after the id byte.
constexpr std::size_t kReportPayload = kReportSize - 1;
// First handle value of an event. Channel handles are file descriptors, which
// never reach INT_MAX, so the two kinds cannot collide.
constexpr Handle kFirstEvent = 0x80000000u;
// sysfs attributes read here are a few hundred bytes at most.
constexpr std::size_t kMaxAttributeBytes = 4096;
// Bound of the walk from a HID device up to its USB device.
constexpr int kMaxParentSteps = 64;

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

std::uint64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000u;
}

// --- Text helpers ---------------------------------------------------------------

std::optional<std::string> readAttribute(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[512];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMaxAttributeBytes) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// 1 to 8 hex digits, nothing else, at most `max`.
std::optional<std::uint32_t> parseHex(std::string_view text, std::uint32_t max) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        std::uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        else
            return std::nullopt;
        value = value * 16 + digit;
    }
    if (value > max) return std::nullopt;
    return value;
}

std::string_view trimLineEnd(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

struct HidId {
    std::uint32_t bus;
    std::uint32_t vendor;
    std::uint32_t product;
};

// HID_ID=<bus>:<vendor>:<product>, hex, as the kernel writes it (%04X:%08X:%08X).
std::optional<HidId> parseHidId(std::string_view uevent) {
    constexpr std::string_view key = "HID_ID=";
    while (!uevent.empty()) {
        const std::size_t end = uevent.find('\n');
        const std::string_view line = uevent.substr(0, end);
        uevent = end == std::string_view::npos ? std::string_view{} : uevent.substr(end + 1);
        if (line.substr(0, key.size()) != key) continue;

        std::string_view fields = line.substr(key.size());
        std::optional<std::uint32_t> parts[3];
        for (int i = 0; i < 3; ++i) {
            const std::size_t colon = fields.find(':');
            if ((i < 2) != (colon != std::string_view::npos)) return std::nullopt;
            parts[i] = parseHex(fields.substr(0, colon), 0xFFFF);
            if (!parts[i]) return std::nullopt;
            if (i < 2) fields = fields.substr(colon + 1);
        }
        return HidId{*parts[0], *parts[1], *parts[2]};
    }
    return std::nullopt;
}

bool isWithin(const fs::path& root, const fs::path& p) {
    const auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
    return r == root.end() && q != p.end();
}

// The USB device a HID device belongs to, with its revision: found by walking
// up from the HID device. Only the nearest USB device counts, and only when
// its ids are the HID device's own; a HID device on another bus (a Bluetooth
// one behind a USB adapter, say) has none here. Each attribute is read once,
// and a read that fails (the device going while it is listed) means no match.
struct UsbDeviceFound {
    fs::path path;
    std::uint16_t revision;
};

std::optional<UsbDeviceFound> usbDeviceOf(const fs::path& sysRoot, const fs::path& hidDevice, const HidId& id) {
    constexpr std::uint32_t kBusUsb = 0x03;
    if (id.bus != kBusUsb) return std::nullopt;
    fs::path p = hidDevice.parent_path();
    for (int step = 0; step < kMaxParentSteps && isWithin(sysRoot, p); ++step, p = p.parent_path()) {
        const auto bcd = readAttribute(p / "bcdDevice");
        if (!bcd) continue;
        const auto vendor = readAttribute(p / "idVendor");
        const auto product = readAttribute(p / "idProduct");
        const auto vendorId = vendor ? parseHex(trimLineEnd(*vendor), 0xFFFF) : std::nullopt;
        const auto productId = product ? parseHex(trimLineEnd(*product), 0xFFFF) : std::nullopt;
        const auto revision = parseHex(trimLineEnd(*bcd), 0xFFFF);
        if (vendorId == id.vendor && productId == id.product && revision)
            return UsbDeviceFound{p, static_cast<std::uint16_t>(*revision)};
        return std::nullopt;
    }
    return std::nullopt;
}

// A node of the listing, described from its HID device's directory. A device
// that is unplugged while it is described is not listed: its directory is
// gone once the attributes have been read.
std::optional<HidInterface> describe(const fs::path& sysRoot, const fs::path& hidDevice, std::string path,
                                     bool details) {
    const auto uevent = readAttribute(hidDevice / "uevent");
    const auto id = uevent ? parseHidId(*uevent) : std::nullopt;
    if (!id) return std::nullopt;
    HidInterface hid;
    hid.path = std::move(path);
    hid.vendorId = static_cast<std::uint16_t>(id->vendor);
    hid.productId = static_cast<std::uint16_t>(id->product);
    if (const auto usb = usbDeviceOf(sysRoot, hidDevice, *id)) {
        hid.hasRevision = true;
        hid.revision = usb->revision;
        if (details) {
            if (const auto serial = readAttribute(usb->path / "serial"))
                hid.serialNumber = std::string(trimLineEnd(*serial));
            hid.portPath = usb->path.filename().string();
        }
    }
    struct stat st {};
    if (::stat((hidDevice / "uevent").c_str(), &st) != 0) return std::nullopt;
    return hid;
}

// "<major>:<minor>" of a character device number, as sysfs writes it in `dev`.
std::string deviceNumberText(dev_t number) {
    return std::to_string(major(number)) + ":" + std::to_string(minor(number));
}

// --- Transfers ----------------------------------------------------------------------

// One write of a whole report, report id byte included: hidraw takes byte 0 as
// the report id and sends the 64 bytes after it.
std::uint32_t writeOnce(int fd, const std::uint8_t* report) {
    for (;;) {
        const ssize_t n = ::write(fd, report, kReportSize);
        if (n == static_cast<ssize_t>(kReportSize)) return 0;
        if (n >= 0) return EIO;  // short write
        if (errno != EINTR) return static_cast<std::uint32_t>(errno);
    }
}

// One read of a report. hidraw delivers the 64 bytes of an unnumbered report;
// the report id 0 goes in front. `report` is touched only on success. The read
// asks for one byte more than a report so that a longer one is seen, not cut.
std::uint32_t readOnce(int fd, std::uint8_t* report) {
    std::uint8_t received[kReportSize];
    for (;;) {
        const ssize_t n = ::read(fd, received, sizeof received);
        if (n == static_cast<ssize_t>(kReportPayload)) {
            report[0] = 0;
            std::memcpy(report + 1, received, kReportPayload);
            return 0;
        }
        if (n > static_cast<ssize_t>(kReportPayload)) return EMSGSIZE;
        if (n >= 0) return EIO;  // short report, or the node has gone
        if (errno != EINTR) return static_cast<std::uint32_t>(errno);
    }
}

// Waits until `fd` is ready for `events` or `deadlineMs` has passed. 0 also
// when poll reports an error or hang-up: the transfer that follows tells which.
std::uint32_t pollUntil(int fd, short events, std::uint64_t deadlineMs) {
    for (;;) {
        const std::uint64_t now = monotonicMs();
        if (now >= deadlineMs) return ETIMEDOUT;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<std::uint64_t>(deadlineMs - now, INT_MAX)));
        if (r > 0) return 0;
        if (r < 0 && errno != EINTR) return static_cast<std::uint32_t>(errno);
    }
}

// One write of a whole report on the writer's thread: a node that is not a
// real hidraw node (a pipe, a socket) may take O_NONBLOCK at its word, so a
// refusal for now is waited out with poll, within the transfer bound.
std::uint32_t writeWithin(int fd, const std::uint8_t* report) {
    const std::uint64_t deadline = monotonicMs() + kReportTransferTimeoutMs;
    for (;;) {
        std::uint32_t code = writeOnce(fd, report);
        if (!wouldBlock(static_cast<int>(code))) return code;
        if ((code = pollUntil(fd, POLLOUT, deadline)) != 0) return code;
    }
}

std::atomic<std::size_t> liveWriters{0};

}  // namespace

// The writer of one write channel. Everything in it is guarded by `lock`
// (the backend's mutex is taken before it, never after). The thread owns the
// descriptor from the channel's closing on.
struct HidrawPlatform::Writer {
    struct Job {
        Transfer* owner;  // null once abandoned: nobody waits for it
        std::array<std::uint8_t, kReportSize> bytes;
    };
    explicit Writer(int descriptor) : fd(descriptor) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() {
        if (wake >= 0) ::close(wake);
    }

    const int fd;
    int wake = -1;  // eventfd, signalled at every completion
    std::mutex lock;
    std::condition_variable work;
    std::deque<Job> queued;                  // the front is in the kernel while `busy`
    std::map<Transfer*, std::uint32_t> done;  // completed, not yet collected
    bool busy = false;
    bool closing = false;

    // A failed write leaves the counter set (it wakes the writer all the
    // same), a failed read leaves nothing to clear: neither result matters,
    // but the package build's fortified headers insist they are looked at.
    void signal() const {
        const std::uint64_t one = 1;
        if (::write(wake, &one, sizeof one) < 0) return;
    }
    void clearSignal() const {
        std::uint64_t count = 0;
        if (::read(wake, &count, sizeof count) < 0) return;
    }

    static void run(const std::shared_ptr<Writer>& w) {
        std::unique_lock<std::mutex> guard(w->lock);
        for (;;) {
            w->work.wait(guard, [&] { return !w->queued.empty() || w->closing; });
            if (w->queued.empty()) break;  // closing, nothing left to carry
            const Job job = w->queued.front();
            w->busy = true;
            guard.unlock();
            const std::uint32_t code = writeWithin(w->fd, job.bytes.data());
            guard.lock();
            w->busy = false;
            Transfer* const owner = w->queued.front().owner;
            w->queued.pop_front();
            if (owner) {
                w->done[owner] = code;
                w->signal();
            }
            if (w->closing && w->queued.empty()) break;
        }
        if (w->closing) ::close(w->fd);
    }
};

// --- Construction ---------------------------------------------------------------------

HidrawPlatform::HidrawPlatform() : HidrawPlatform("/sys", "/dev") {}

HidrawPlatform::HidrawPlatform(std::string sysRoot, std::string devRoot)
    : sysRoot_(std::move(sysRoot)), devRoot_(std::move(devRoot)), nextEvent_(kFirstEvent) {}

HidrawPlatform::~HidrawPlatform() {
    for (const Handle h : channels_) {
        const auto w = writers_.find(h);
        if (w == writers_.end()) {
            ::close(static_cast<int>(h));
            continue;
        }
        // Its writer closes it once the kernel lets go of what it carries.
        const std::lock_guard<std::mutex> guard(w->second->lock);
        for (auto& job : w->second->queued) job.owner = nullptr;
        w->second->closing = true;
        w->second->work.notify_one();
    }
}

std::size_t HidrawPlatform::writersLeftBehind() { return liveWriters.load(); }

int HidrawPlatform::descriptorOf(Handle channel) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return channels_.count(channel) ? static_cast<int>(channel) : -1;
}

std::size_t HidrawPlatform::openChannels() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return channels_.size();
}

std::size_t HidrawPlatform::openEvents() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
}

std::size_t HidrawPlatform::transfersInFlight() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return inFlight_.size();
}

// --- Devices ------------------------------------------------------------------------------

std::uint32_t HidrawPlatform::listHidInterfaces(std::vector<HidInterface>& out, bool details) {
    out.clear();
    try {
        std::error_code ec;
        const fs::path root = fs::canonical(sysRoot_, ec);
        if (ec) return 0;  // no sysfs: nothing attached that this backend can see
        const fs::path classDir = root / "class" / "hidraw";
        std::vector<std::pair<unsigned long, HidInterface>> found;
        for (fs::directory_iterator it(classDir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            constexpr std::string_view prefix = "hidraw";
            const std::string_view digits = std::string_view(name).substr(std::min(name.size(), prefix.size()));
            if (name.compare(0, prefix.size(), prefix) != 0 || digits.empty() || digits.size() > 9 ||
                !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            // The node's HID device; without a well-formed HID_ID it is not listed.
            std::error_code linkError;
            const fs::path device = fs::canonical(it->path() / "device", linkError);
            if (linkError) continue;
            if (auto hid = describe(root, device, devRoot_ + "/" + name, details))
                found.emplace_back(std::stoul(std::string(digits)), std::move(*hid));
        }
        // Ascending N, numerically: hidraw2 before hidraw10.
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& entry : found) out.push_back(std::move(entry.second));
        return 0;
    } catch (const std::bad_alloc&) {
        out.clear();
        return ENOMEM;
    }
}

// The node behind the descriptor, found in sysfs by its device number: the
// identity of what is really open, whatever the path now names.
std::uint32_t HidrawPlatform::identify(Handle channel, HidInterface& out) {
    const int fd = descriptorOf(channel);
    if (fd < 0) return EBADF;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return static_cast<std::uint32_t>(errno);
    if (!S_ISCHR(st.st_mode)) return ENODEV;
    try {
        const std::string number = deviceNumberText(st.st_rdev);
        std::error_code ec;
        const fs::path root = fs::canonical(sysRoot_, ec);
        if (ec) return ENODEV;
        for (fs::directory_iterator it(root / "class" / "hidraw", ec), end; !ec && it != end; it.increment(ec)) {
            const auto dev = readAttribute(it->path() / "dev");
            if (!dev || trimLineEnd(*dev) != number) continue;
            std::error_code linkError;
            const fs::path device = fs::canonical(it->path() / "device", linkError);
            if (linkError) return ENODEV;
            auto hid = describe(root, device, devRoot_ + "/" + it->path().filename().string(), true);
            if (!hid) return ENODEV;
            out = std::move(*hid);
            return 0;
        }
        return ENODEV;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

// A node's age: since its inode last changed or was written (creation, or
// udev setting its owner and mode), whichever is earlier.
std::optional<std::uint32_t> HidrawPlatform::nodeAgeMs(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const auto ms = [](const timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1000 + static_cast<std::int64_t>(t.tv_nsec) / 1'000'000;
    };
    const std::int64_t since = std::min(ms(st.st_ctim), ms(st.st_mtim));
    const std::int64_t age = ms(now) - since;
    if (age < 0) return 0u;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(age, UINT32_MAX));
}

bool HidrawPlatform::isPermissionDenied(std::uint32_t code) const { return code == EACCES || code == EPERM; }

// --- Channels ------------------------------------------------------------------------------

std::uint32_t HidrawPlatform::openChannel(const std::string& path, Access access, ChannelMode, Handle& out) {
    out = kInvalidHandle;
    if (path.empty()) return ENOENT;
    if (path.find('\0') != std::string::npos) return EINVAL;
    // Both modes open the same way: transfers never block in the kernel; the
    // blocking form waits with poll, bounded.
    const int flags = (access == Access::Write ? O_WRONLY : O_RDONLY) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd;
    do fd = ::open(path.c_str(), flags);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return static_cast<std::uint32_t>(errno);
    try {
        const std::lock_guard<std::mutex> lock(mutex_);
        channels_.insert(static_cast<Handle>(fd));
    } catch (...) {
        ::close(fd);
        return ENOMEM;
    }
    out = static_cast<Handle>(fd);
    return 0;
}

std::uint32_t HidrawPlatform::writeReport(Handle channel, const std::uint8_t* report, std::uint32_t timeoutMs) {
    const int fd = descriptorOf(channel);
    if (fd < 0) return EBADF;
    const std::uint64_t deadline = monotonicMs() + timeoutMs;
    for (;;) {
        std::uint32_t code = writeOnce(fd, report);
        if (!wouldBlock(static_cast<int>(code))) return code;
        if ((code = pollUntil(fd, POLLOUT, deadline)) != 0) return code;
    }
}

std::uint32_t HidrawPlatform::readReport(Handle channel, std::uint8_t* report, std::uint32_t timeoutMs) {
    const int fd = descriptorOf(channel);
    if (fd < 0) return EBADF;
    const std::uint64_t deadline = monotonicMs() + timeoutMs;
    for (;;) {
        // A report already there is taken also with a bound of 0.
        std::uint32_t code = readOnce(fd, report);
        if (!wouldBlock(static_cast<int>(code))) return code;
        if ((code = pollUntil(fd, POLLIN, deadline)) != 0) return code;
    }
}

void HidrawPlatform::closeHandle(Handle handle) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (channels_.erase(handle)) {
        // What is still in flight on the channel is abandoned: its buffer is
        // never touched again, and it reads as completed with an error.
        for (auto it = inFlight_.begin(); it != inFlight_.end();) {
            if ((*it)->channel == handle) {
                (*it)->inFlight = false;
                (*it)->error = ECANCELED;
                it = inFlight_.erase(it);
            } else {
                ++it;
            }
        }
        const auto w = writers_.find(handle);
        if (w == writers_.end()) {
            ::close(static_cast<int>(handle));
            return;
        }
        // A report the kernel carries is left to the writer, which closes the
        // descriptor after it; reports queued behind it are dropped.
        const std::shared_ptr<Writer> writer = w->second;
        writers_.erase(w);
        const std::lock_guard<std::mutex> guard(writer->lock);
        if (writer->busy) {
            writer->queued.erase(writer->queued.begin() + 1, writer->queued.end());
            writer->queued.front().owner = nullptr;
        } else {
            writer->queued.clear();
        }
        writer->done.clear();
        writer->closing = true;
        writer->work.notify_one();
        return;
    }
    events_.erase(handle);
}

// --- Pipelined transfers ------------------------------------------------------------------------

// No wait ever happens on an event, so an event is only a counted token.
Handle HidrawPlatform::createEvent() {
    try {
        const std::lock_guard<std::mutex> lock(mutex_);
        const Handle h = nextEvent_++;
        events_.insert(h);
        return h;
    } catch (const std::bad_alloc&) {
        return kInvalidHandle;
    }
}

void HidrawPlatform::setEvent(Handle) {}

namespace {
std::uint32_t perform(const Transfer& transfer) {
    const int fd = static_cast<int>(transfer.channel);
    return transfer.isRead ? readOnce(fd, transfer.buffer) : writeOnce(fd, transfer.buffer);
}
}  // namespace

// Hands a write to the channel's writer, started at the first one.
std::uint32_t HidrawPlatform::queueWrite(Transfer& transfer) {
    try {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!channels_.count(transfer.channel)) return EBADF;
        std::shared_ptr<Writer>& writer = writers_[transfer.channel];
        if (!writer) {
            auto made = std::make_shared<Writer>(static_cast<int>(transfer.channel));
            made->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (made->wake < 0) {
                writers_.erase(transfer.channel);
                return static_cast<std::uint32_t>(errno);
            }
            try {
                ++liveWriters;
                std::thread([made] {
                    Writer::run(made);
                    --liveWriters;
                }).detach();
            } catch (const std::system_error&) {
                --liveWriters;
                writers_.erase(transfer.channel);
                return EAGAIN;
            }
            writer = std::move(made);
        }
        Writer::Job job{&transfer, {}};
        std::memcpy(job.bytes.data(), transfer.buffer, kReportSize);
        inFlight_.insert(&transfer);
        const std::lock_guard<std::mutex> guard(writer->lock);
        try {
            writer->queued.push_back(job);
        } catch (...) {
            inFlight_.erase(&transfer);
            throw;
        }
        writer->work.notify_one();
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    transfer.inFlight = true;
    return kInFlight;
}

// A read is performed when a report is there now, else left in flight.
std::uint32_t HidrawPlatform::start(Transfer& transfer) {
    if (!transfer.isRead) return queueWrite(transfer);
    if (descriptorOf(transfer.channel) < 0) return EBADF;
    const std::uint32_t code = perform(transfer);
    if (code == 0) {
        transfer.inFlight = false;
        transfer.error = 0;
        return 0;
    }
    if (!wouldBlock(static_cast<int>(code))) return code;
    try {
        const std::lock_guard<std::mutex> lock(mutex_);
        inFlight_.insert(&transfer);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    transfer.inFlight = true;
    return kInFlight;
}

std::uint32_t HidrawPlatform::startWrite(Handle channel, const std::uint8_t* report, Transfer& transfer) {
    transfer.channel = channel;
    transfer.isRead = false;
    // The write only reads the buffer; the transfer keeps one pointer for both directions.
    transfer.buffer = const_cast<std::uint8_t*>(report);
    transfer.error = 0;
    return start(transfer);
}

std::uint32_t HidrawPlatform::startRead(Handle channel, std::uint8_t* report, Transfer& transfer) {
    transfer.channel = channel;
    transfer.isRead = true;
    transfer.buffer = report;
    transfer.error = 0;
    return start(transfer);
}

bool HidrawPlatform::isComplete(Transfer& transfer) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!inFlight_.count(&transfer)) return !transfer.inFlight;
        if (!transfer.isRead) {
            const auto w = writers_.find(transfer.channel);
            if (w == writers_.end()) return false;  // cannot be: closing ends the transfer
            const std::lock_guard<std::mutex> guard(w->second->lock);
            const auto d = w->second->done.find(&transfer);
            if (d == w->second->done.end()) return false;
            transfer.error = d->second;
            w->second->done.erase(d);
            inFlight_.erase(&transfer);
            transfer.inFlight = false;
            return true;
        }
    }
    pollfd p{static_cast<int>(transfer.channel), static_cast<short>(transfer.isRead ? POLLIN : POLLOUT), 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready == 0 || (ready < 0 && errno == EINTR)) return false;

    const std::uint32_t code = ready < 0 ? static_cast<std::uint32_t>(errno) : perform(transfer);
    if (wouldBlock(static_cast<int>(code))) return false;
    const std::lock_guard<std::mutex> lock(mutex_);
    inFlight_.erase(&transfer);
    transfer.inFlight = false;
    transfer.error = code;
    return true;
}

void HidrawPlatform::waitForTransfers(Transfer* const* transfers, std::size_t count, std::uint32_t timeoutMs) {
    std::vector<pollfd> nodes;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < count; ++i) {
            const Transfer& t = *transfers[i];
            if (!inFlight_.count(transfers[i])) {
                if (t.inFlight) return;  // completed (abandoned) since it was last tested
                continue;
            }
            if (t.isRead) {
                nodes.push_back(pollfd{static_cast<int>(t.channel), POLLIN, 0});
                continue;
            }
            const auto w = writers_.find(t.channel);
            if (w == writers_.end()) continue;
            const std::lock_guard<std::mutex> guard(w->second->lock);
            // The signal is cleared before the look, so that a completion
            // after the look wakes the poll.
            w->second->clearSignal();
            if (w->second->done.count(transfers[i])) return;
            nodes.push_back(pollfd{w->second->wake, POLLIN, 0});
        }
    }
    if (nodes.empty()) {
        sleep(timeoutMs);
        return;
    }
    // Ready, an error the transfer will tell, a signal, or the time is up:
    // the caller tests its transfers again in each case.
    static_cast<void>(::poll(nodes.data(), nodes.size(), static_cast<int>(std::min<std::uint32_t>(timeoutMs, INT_MAX))));
}

bool HidrawPlatform::abandon(Transfer& transfer) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!inFlight_.erase(&transfer)) return false;
    transfer.inFlight = false;
    transfer.error = ECANCELED;
    if (transfer.isRead) return false;  // performed on the caller's thread only
    const auto w = writers_.find(transfer.channel);
    if (w == writers_.end()) return false;
    Writer& writer = *w->second;
    const std::lock_guard<std::mutex> guard(writer.lock);
    if (const auto d = writer.done.find(&transfer); d != writer.done.end()) {
        transfer.error = d->second;  // it completed first
        writer.done.erase(d);
        return false;
    }
    for (auto job = writer.queued.begin(); job != writer.queued.end(); ++job) {
        if (job->owner != &transfer) continue;
        if (job == writer.queued.begin() && writer.busy) {
            job->owner = nullptr;  // the kernel carries it: left to the writer
            return true;
        }
        writer.queued.erase(job);
        return false;
    }
    return false;
}

// --- Timing and errors ------------------------------------------------------------------------------

void HidrawPlatform::sleep(std::uint32_t ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::uint32_t HidrawPlatform::tickCount() { return static_cast<std::uint32_t>(monotonicMs()); }

std::string HidrawPlatform::describeError(std::uint32_t code) { return std::strerror(static_cast<int>(code)); }

// The native backend of the Linux build, over the real /sys and /dev, or over
// <root>/sys and <root>/dev when QUILLMERE_HIDRAW_ROOT names a root (the test
// suite's stand-in trees). Programs running with raised privileges ignore it.
Platform& nativePlatform() {
    static HidrawPlatform platform = [] {
        const char* root = secure_getenv(kHidrawRootVariable);
        if (!root || !*root) return HidrawPlatform();
        return HidrawPlatform(std::string(root) + "/sys", std::string(root) + "/dev");
    }();
    return platform;
}

}  // namespace qm::platform

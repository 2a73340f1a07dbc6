/*
 * Maps a Windows-style device search and overlapped I/O interface onto Linux hidraw nodes.
 * getClassDevs takes a snapshot of sysfs and stores it under a token; the enumerate and detail
 * calls then look up entries in that stored list by index, and destroyDeviceInfoList drops it. The
 * path found there goes to openChannel, whose descriptor doubles as the channel handle. Transfers
 * are either bounded waits with poll (writeReport, readReport) or started and later driven forward
 * by isComplete, with inFlight_ holding the pending ones. Search calls leave their result in
 * lastError_, while channel calls return a code directly.
 */
#include "platform/hidraw_platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

// HID device interface class {4D1E55B2-F16F-11CF-88CB-001111000030}: the only
// interface class this backend lists.
constexpr Guid kHidInterfaceClass = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
// HID device setup class, as a device element carries it.
constexpr Guid kHidDeviceClass = {0x745A17A0, 0x74D3, 0x11D0, {0xB6, 0xFE, 0x00, 0xA0, 0xC9, 0x0F, 0x57, 0xDA}};

constexpr std::uint32_t kErrorNotEnoughMemory = 8;
constexpr std::uint32_t kErrorInvalidUserBuffer = 1784;
constexpr std::uint32_t kSpintActive = 1;

// An unnumbered report as hidraw delivers it: the 64 bytes after the id byte.
constexpr std::size_t kReportPayload = kReportBytes - 1;
// First handle value of an event. Channel handles are file descriptors, which
// never reach INT_MAX, so the two kinds cannot collide.
constexpr Handle kFirstEvent = 0x80000000u;
// sysfs attributes read here are a few hundred bytes at most.
constexpr std::size_t kMaxAttributeBytes = 4096;
// Bound of the walk from a HID device up to its USB device.
constexpr int kMaxParentSteps = 64;

// POSIX lets the two constants differ, so both are tested. A success code of 0 matches neither.
bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Uses the monotonic clock so that a change of the wall clock cannot stretch or cut a deadline.
// Seconds are widened to 64 bits before the multiplication: 5 s and 250,000,000 ns give 5250.
std::uint64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000u;
}

// --- Text helpers ---------------------------------------------------------------

std::optional<std::string> readAttribute(const fs::path& path) {
    // Reads to end of file in chunks, since one read may return only part. Failure to open, a read
    // error and a text over the limit all give nullopt, while an empty file gives an empty string.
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
    // Eight digits are the most that fit 32 bits, so the loop below cannot overflow. With a limit
    // of 0xFFFF, "00001234" passes as 0x1234 and "00010000" is refused.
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

// sysfs text ends in a newline, which parseHex would refuse as a non-digit.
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
    // Takes the first line that starts with the key and lets it decide: a malformed one gives
    // nullopt and later lines are not tried. HID_ID=0003:00001234:00005678 yields bus 3, vendor
    // 0x1234, product 0x5678.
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
            // The first two fields need a colon after them and the third must have none, so both a
            // missing and a fourth field are refused.
            if ((i < 2) != (colon != std::string_view::npos)) return std::nullopt;
            parts[i] = parseHex(fields.substr(0, colon), 0xFFFF);
            if (!parts[i]) return std::nullopt;
            if (i < 2) fields = fields.substr(colon + 1);
        }
        return HidId{*parts[0], *parts[1], *parts[2]};
    }
    return std::nullopt;
}

// Compares whole path elements, so /sys contains /sys/devices but not /system. The root itself
// does not count as within, which ends the upward walk of usbRevision there.
bool isWithin(const fs::path& root, const fs::path& p) {
    const auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
    return r == root.end() && q != p.end();
}

// Revision of the USB device a HID device belongs to: its bcdDevice, found by
// walking up from the HID device. Only the nearest USB device counts, and only
// when its ids are the HID device's own; a HID device on another bus (a
// Bluetooth one behind a USB adapter, say) has no revision here.
std::uint32_t usbRevision(const fs::path& sysRoot, const fs::path& hidDevice, const HidId& id) {
    constexpr std::uint32_t kBusUsb = 0x03;
    if (id.bus != kBusUsb) return 0;
    fs::path p = hidDevice.parent_path();
    for (int step = 0; step < kMaxParentSteps && isWithin(sysRoot, p); ++step, p = p.parent_path()) {
        const auto bcd = readAttribute(p / "bcdDevice");
        if (!bcd) continue;
        const auto vendor = readAttribute(p / "idVendor");
        const auto product = readAttribute(p / "idProduct");
        const auto vendorId = vendor ? parseHex(trimLineEnd(*vendor), 0xFFFF) : std::nullopt;
        const auto productId = product ? parseHex(trimLineEnd(*product), 0xFFFF) : std::nullopt;
        const auto revision = parseHex(trimLineEnd(*bcd), 0xFFFF);
        // An empty optional never equals a value, so an unreadable or malformed id fails the
        // comparison. Either way the search ends at this device, and 0 ends up as REV_0000 in the
        // hardware id.
        if (vendorId == id.vendor && productId == id.product && revision) return *revision;
        return 0;
    }
    return 0;
}

std::u16string widenAscii(std::string_view text) { return {text.begin(), text.end()}; }

// Builds a double-terminated list, the most specific id first. For vendor 0x1234, product 0x5678
// and revision 0x0100 the ids have 30 and 21 characters, and with their terminators and the
// closing one the result is 54 units, or 108 bytes.
std::u16string hardwareIds(const HidId& id, std::uint32_t revision) {
    char first[40];
    char second[32];
    std::snprintf(first, sizeof first, "HID\\VID_%04X&PID_%04X&REV_%04X", static_cast<unsigned>(id.vendor),
                  static_cast<unsigned>(id.product), static_cast<unsigned>(revision));
    std::snprintf(second, sizeof second, "HID\\VID_%04X&PID_%04X", static_cast<unsigned>(id.vendor),
                  static_cast<unsigned>(id.product));
    std::u16string multi = widenAscii(first);
    multi.push_back(u'\0');
    multi += widenAscii(second);
    multi.push_back(u'\0');
    multi.push_back(u'\0');
    return multi;
}

// UTF-8 to UTF-16; bytes that are not UTF-8 become U+FFFD.
std::u16string utf8ToUtf16(std::string_view in) {
    std::u16string out;
    for (std::size_t i = 0; i < in.size();) {
        const auto b = static_cast<unsigned char>(in[i]);
        const std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        char32_t c = length == 1 ? b : length == 2 ? (b & 0x1Fu) : length == 3 ? (b & 0x0Fu) : (b & 0x07u);
        bool valid = length != 0 && i + length <= in.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(in[i + k]);
            valid = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3Fu);
        }
        // Smallest code point that needs each length, indexed by length. It refuses overlong
        // forms: C0 80 decodes to 0, below the 0x80 a two-byte sequence must reach. Surrogates and
        // values above 0x10FFFF are refused as well.
        static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (valid) valid = c >= kSmallest[length] && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
        if (!valid) {
            out.push_back(u'\xFFFD');
            // Skips a single byte, not the length claimed, so a valid character right after a
            // broken lead byte is still decoded.
            ++i;
            continue;
        }
        // Code points from 0x10000 up need a surrogate pair: U+1F600 leaves 0xF600 after the
        // subtraction, giving D83D and DE00.
        if (c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
        i += length;
    }
    return out;
}

// UTF-16 to UTF-8; false for an unpaired surrogate.
bool utf16ToUtf8(const char16_t* in, std::string& out) {
    for (; *in; ++in) {
        char32_t c = *in;
        if (c >= 0xD800 && c <= 0xDBFF) {
            // Reading in[1] is within bounds because the string ends in 0; a high surrogate in
            // last place sees that 0 and is refused.
            if (in[1] < 0xDC00 || in[1] > 0xDFFF) return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (in[1] - 0xDC00);
            ++in;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return true;
}

// --- Transfers ----------------------------------------------------------------------

// One write of a whole report, report id byte included: hidraw takes byte 0 as
// the report id and sends the 64 bytes after it.
std::uint32_t writeOnce(int fd, const std::uint8_t* report) {
    for (;;) {
        const ssize_t n = ::write(fd, report, kReportBytes);
        if (n == static_cast<ssize_t>(kReportBytes)) return 0;
        if (n >= 0) return EIO;  // short write
        // Only an interrupted call is repeated. EAGAIN goes back to the caller, which decides
        // whether to wait (writeReport) or keep the transfer pending (start, isComplete).
        if (errno != EINTR) return static_cast<std::uint32_t>(errno);
    }
}

// One read of a report. hidraw delivers the 64 bytes of an unnumbered report;
// the report id 0 goes in front. `report` is touched only on success. The read
// asks for one byte more than a report so that a longer one is seen, not cut.
std::uint32_t readOnce(int fd, std::uint8_t* report) {
    std::uint8_t received[kReportBytes];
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
        // The clock is read anew on each pass, so an interrupted poll resumes with only the time
        // left. When poll times out it returns 0, and a later pass reports ETIMEDOUT here.
        const std::uint64_t now = monotonicMs();
        if (now >= deadlineMs) return ETIMEDOUT;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<std::uint64_t>(deadlineMs - now, INT_MAX)));
        if (r > 0) return 0;
        if (r < 0 && errno != EINTR) return static_cast<std::uint32_t>(errno);
    }
}

}  // namespace

// --- Construction ---------------------------------------------------------------------

HidrawPlatform::HidrawPlatform() : HidrawPlatform("/sys", "/dev") {}

HidrawPlatform::HidrawPlatform(std::string sysRoot, std::string devRoot, std::uint32_t transferTimeoutMs)
    : sysRoot_(std::move(sysRoot)),
      devRoot_(std::move(devRoot)),
      transferTimeoutMs_(transferTimeoutMs),
      nextEvent_(kFirstEvent) {}

HidrawPlatform::~HidrawPlatform() {
    for (const Handle h : channels_) ::close(static_cast<int>(h));
}

// Turns a caller's handle into a descriptor only while it is in channels_, so events, closed
// channels and descriptors opened elsewhere give -1 and never reach a system call.
int HidrawPlatform::descriptorOf(Handle channel) const {
    return channels_.count(channel) ? static_cast<int>(channel) : -1;
}

// --- Device search ----------------------------------------------------------------------

std::vector<HidrawPlatform::Interface> HidrawPlatform::snapshot() const {
    std::vector<Interface> found;
    std::error_code ec;
    // The root is made canonical because the device paths below are too; isWithin compares the two
    // element by element and would fail on an unresolved link. A missing sysfs gives an empty
    // list, not an error.
    const fs::path root = fs::canonical(sysRoot_, ec);
    if (ec) return found;
    const fs::path classDir = root / "class" / "hidraw";
    for (fs::directory_iterator it(classDir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        constexpr std::string_view prefix = "hidraw";
        // min keeps substr from throwing on a name shorter than the prefix. At most nine digits
        // are accepted, so stoul cannot overflow.
        const std::string_view digits = std::string_view(name).substr(std::min(name.size(), prefix.size()));
        if (name.compare(0, prefix.size(), prefix) != 0 || digits.empty() || digits.size() > 9 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;

        // The node's HID device; without a well-formed HID_ID it is not listed.
        const fs::path device = fs::canonical(it->path() / "device", ec);
        // A node that vanishes or cannot be resolved is skipped without ending the walk.
        if (ec) {
            ec.clear();
            continue;
        }
        const auto uevent = readAttribute(device / "uevent");
        const auto id = uevent ? parseHidId(*uevent) : std::nullopt;
        if (!id) continue;

        Interface node;
        node.number = std::stoul(std::string(digits));
        node.path = utf8ToUtf16(devRoot_ + "/" + name);
        node.hardwareIds = hardwareIds(*id, usbRevision(root, device, *id));
        found.push_back(std::move(node));
    }
    // Ascending N, numerically: hidraw2 before hidraw10.
    std::sort(found.begin(), found.end(), [](const Interface& a, const Interface& b) { return a.number < b.number; });
    return found;
}

// A class other than HID gives a valid but empty set, so the caller meets the end of the list and
// not an error. The set is fixed at this moment: devices plugged in later appear only in a new
// one. The flags are ignored.
DevInfoSet HidrawPlatform::getClassDevs(const Guid& classGuid, std::uint32_t) {
    try {
        std::vector<Interface> members;
        if (classGuid == kHidInterfaceClass) members = snapshot();
        const DevInfoSet set = nextSet_++;
        sets_.emplace(set, std::move(members));
        lastError_ = 0;
        return set;
    } catch (...) {
        lastError_ = kErrorNotEnoughMemory;
        return kInvalidDevInfoSet;
    }
}

// Lookup shared by the four query methods. It tells an unknown set from an index past the end, and
// the latter is how enumeration ends. The pointer refers into the stored set and must not be used
// after destroyDeviceInfoList.
const HidrawPlatform::Interface* HidrawPlatform::interfaceAt(DevInfoSet set, std::uint32_t index) {
    const auto it = sets_.find(set);
    if (it == sets_.end()) {
        lastError_ = kErrorInvalidHandle;
        return nullptr;
    }
    if (index >= it->second.size()) {
        lastError_ = kErrorNoMoreItems;
        return nullptr;
    }
    return &it->second[index];
}

bool HidrawPlatform::enumDeviceInterfaces(DevInfoSet set, const Guid& classGuid, std::uint32_t index,
                                          InterfaceRecord& record) {
    if (record.cbSize != sizeof record) return lastError_ = kErrorInvalidUserBuffer, false;
    if (!interfaceAt(set, index)) return false;
    record.interfaceClassGuid = classGuid;
    record.flags = kSpintActive;
    // Keeps the index in the record, from which getDeviceInterfaceDetail later finds the same
    // entry.
    record.reserved = index;
    lastError_ = 0;
    return true;
}

bool HidrawPlatform::enumDeviceInfo(DevInfoSet set, std::uint32_t index, DeviceRecord& record) {
    if (record.cbSize != sizeof record) return lastError_ = kErrorInvalidUserBuffer, false;
    const Interface* node = interfaceAt(set, index);
    if (!node) return false;
    record.classGuid = kHidDeviceClass;
    // Adding 1 keeps hidraw0 from getting 0: it becomes 1, and hidraw3 becomes 4.
    record.devInst = static_cast<std::uint32_t>(node->number + 1);
    record.reserved = index;
    lastError_ = 0;
    return true;
}

bool HidrawPlatform::getDeviceRegistryProperty(DevInfoSet set, DeviceRecord& record, std::uint32_t property,
                                               std::uint8_t* buffer, std::uint32_t bufferSize,
                                               std::uint32_t* requiredSize) {
    if (requiredSize) *requiredSize = 0;
    const Interface* node = interfaceAt(set, record.reserved);
    if (!node) return lastError_ = kErrorInvalidParameter, false;
    if (property != kSpdrpHardwareId) return lastError_ = kErrorInvalidData, false;
    const auto needed = static_cast<std::uint32_t>(node->hardwareIds.size() * sizeof(char16_t));
    // Set before the size test, so a first call with no buffer learns the size and a second one
    // fetches the data.
    if (requiredSize) *requiredSize = needed;
    if (!buffer || bufferSize < needed) return lastError_ = kErrorInsufficientBuffer, false;
    std::memcpy(buffer, node->hardwareIds.data(), needed);
    lastError_ = 0;
    return true;
}

bool HidrawPlatform::getDeviceInterfaceDetail(DevInfoSet set, InterfaceRecord& record, std::uint8_t* detail,
                                              std::uint32_t detailSize, std::uint32_t* requiredSize) {
    const Interface* node = interfaceAt(set, record.reserved);
    if (!node) return lastError_ = kErrorInvalidParameter, false;
    // The terminator is counted and copied: /dev/hidraw3 has 12 characters, so it takes 26 bytes
    // after the fixed offset.
    const std::size_t pathBytes = (node->path.size() + 1) * sizeof(char16_t);
    const auto needed = static_cast<std::uint32_t>(kDetailPathOffset + pathBytes);
    if (requiredSize) *requiredSize = needed;
    if (!detail || detailSize < needed) return lastError_ = kErrorInsufficientBuffer, false;
    std::uint32_t cbSize;
    // memcpy because the caller's byte buffer need not be aligned for a 32-bit value. The caller
    // writes cbSize there before the call, and only the path is filled in.
    std::memcpy(&cbSize, detail, sizeof cbSize);
    if (cbSize != kDetailFixedPartSize) return lastError_ = kErrorInvalidUserBuffer, false;
    std::memcpy(detail + kDetailPathOffset, node->path.c_str(), pathBytes);
    lastError_ = 0;
    return true;
}

void HidrawPlatform::destroyDeviceInfoList(DevInfoSet set) {
    lastError_ = sets_.erase(set) ? 0 : kErrorInvalidHandle;
}

// --- Channels ------------------------------------------------------------------------------

std::uint32_t HidrawPlatform::openChannel(const char16_t* path, Access access, ChannelMode, Handle& out) {
    out = kInvalidHandle;
    if (!path || !*path) return ENOENT;
    // Both modes open the same way: transfers never block in the kernel; the
    // blocking form waits with poll, bounded.
    const int flags = (access == Access::Write ? O_WRONLY : O_RDONLY) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    try {
        std::string file;
        if (!utf16ToUtf8(path, file)) return EILSEQ;
        int fd;
        do fd = ::open(file.c_str(), flags);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) return static_cast<std::uint32_t>(errno);
        // The descriptor is not yet in channels_, so nothing else would close it if the insert
        // throws. The rethrow reaches the outer handler.
        try {
            channels_.insert(static_cast<Handle>(fd));
        } catch (...) {
            ::close(fd);
            throw;
        }
        out = static_cast<Handle>(fd);
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

std::uint32_t HidrawPlatform::writeReport(Handle channel, const std::uint8_t* report) {
    const int fd = descriptorOf(channel);
    if (fd < 0) return EBADF;
    const std::uint64_t deadline = monotonicMs() + transferTimeoutMs_;
    for (;;) {
        std::uint32_t code = writeOnce(fd, report);
        if (!wouldBlock(static_cast<int>(code))) return code;
        if ((code = pollUntil(fd, POLLOUT, deadline)) != 0) return code;
    }
}

std::uint32_t HidrawPlatform::readReport(Handle channel, std::uint8_t* report) {
    const int fd = descriptorOf(channel);
    if (fd < 0) return EBADF;
    const std::uint64_t deadline = monotonicMs() + transferTimeoutMs_;
    for (;;) {
        std::uint32_t code = pollUntil(fd, POLLIN, deadline);
        if (code != 0) return code;
        code = readOnce(fd, report);
        if (!wouldBlock(static_cast<int>(code))) return code;
    }
}

void HidrawPlatform::closeHandle(Handle handle) {
    if (channels_.erase(handle)) {
        // What is still in flight on the channel is abandoned: its buffer is
        // never touched again, its record reads as completed.
        for (auto it = inFlight_.begin(); it != inFlight_.end();) {
            // Pending entries go before the descriptor is closed, because the system may give the
            // same number to the next open, and isComplete would then run an old transfer on a new
            // channel.
            if (it->second.channel == handle) {
                it->first->InternalHigh = 0;
                it->first->Internal = kStatusCancelled;
                it = inFlight_.erase(it);
            } else {
                ++it;
            }
        }
        ::close(static_cast<int>(handle));
        return;
    }
    events_.erase(handle);
}

// --- Overlapped form ------------------------------------------------------------------------------

// No wait ever happens on an event, so an event is only a counted token.
Handle HidrawPlatform::createEvent() {
    try {
        const Handle h = nextEvent_++;
        events_.insert(h);
        return h;
    } catch (const std::bad_alloc&) {
        return kInvalidHandle;
    }
}

void HidrawPlatform::setEvent(Handle) {}

// Writes the outcome where the caller looks for it: a full report length and status 0, or length 0
// and a translated status. isComplete later reads Internal.
void HidrawPlatform::complete(Overlapped& record, std::uint32_t code) {
    record.InternalHigh = code == 0 ? kReportBytes : 0;
    record.Internal = code == 0 ? 0 : statusFromErrno(static_cast<int>(code));
}

std::uint32_t HidrawPlatform::perform(const Transfer& transfer) {
    const int fd = static_cast<int>(transfer.channel);
    return transfer.isRead ? readOnce(fd, transfer.readBuffer) : writeOnce(fd, transfer.writeBuffer);
}

// Performs the transfer when the node is ready now, else leaves it in flight.
std::uint32_t HidrawPlatform::start(Overlapped& record, const Transfer& transfer) {
    if (descriptorOf(transfer.channel) < 0) return EBADF;
    // A reused record drops the transfer it stood for before, so a record has at most one entry in
    // flight.
    inFlight_.erase(&record);
    const std::uint32_t code = perform(transfer);
    if (code == 0) {
        complete(record, 0);
        return 0;
    }
    if (!wouldBlock(static_cast<int>(code))) return code;
    try {
        // The map holds pointers, not copies: both the record and the report buffer must stay
        // alive and in place until the transfer completes or the channel is closed.
        inFlight_.emplace(&record, transfer);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    record.InternalHigh = 0;
    record.Internal = kStatusPending;
    return kErrorIoPending;
}

std::uint32_t HidrawPlatform::startWrite(Handle channel, const std::uint8_t* report, Overlapped& record) {
    return start(record, Transfer{channel, false, nullptr, report});
}

std::uint32_t HidrawPlatform::startRead(Handle channel, std::uint8_t* report, Overlapped& record) {
    return start(record, Transfer{channel, true, report, nullptr});
}

// Does the pending work itself: no thread or kernel queue runs it, so a transfer moves forward
// only when this is called.
bool HidrawPlatform::isComplete(Overlapped& record) {
    const auto it = inFlight_.find(&record);
    // A record with no entry was finished in start, here or by closeHandle, so its stored status
    // answers.
    if (it == inFlight_.end()) return record.Internal != kStatusPending;

    const Transfer& transfer = it->second;
    pollfd p{static_cast<int>(transfer.channel), static_cast<short>(transfer.isRead ? POLLIN : POLLOUT), 0};
    // A zero timeout makes this a test, not a wait. Error and hang-up conditions also count as
    // ready, and perform then reports the actual outcome.
    const int ready = ::poll(&p, 1, 0);
    if (ready == 0 || (ready < 0 && errno == EINTR)) return false;

    const std::uint32_t code = ready < 0 ? static_cast<std::uint32_t>(errno) : perform(transfer);
    if (wouldBlock(static_cast<int>(code))) return false;
    // transfer refers into this entry and must not be used after the erase; code already holds the
    // result.
    inFlight_.erase(it);
    complete(record, code);
    return true;
}

// --- Timing and errors ------------------------------------------------------------------------------

void HidrawPlatform::sleep(std::uint32_t ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    // 1500 ms splits into 1 s and 500,000,000 ns, as nanosleep wants less than a second of
    // nanoseconds. The call writes the unslept time back to left, so a signal does not shorten the
    // pause.
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Wraps to 0 after 2^32 ms, about 49.7 days, so intervals should be taken as unsigned differences.
std::uint32_t HidrawPlatform::tickCount() { return static_cast<std::uint32_t>(monotonicMs()); }

std::string HidrawPlatform::describeError(std::uint32_t code) { return std::strerror(static_cast<int>(code)); }

// The native backend of the Linux build, over the real /sys and /dev, or over
// <root>/sys and <root>/dev when QUILLMERE_HIDRAW_ROOT names a root (the test
// suite's stand-in trees). Programs running with raised privileges ignore it.
Platform& nativePlatform() {
    // Built once, on the first call, so the variable is read only then and later changes to it
    // have no effect.
    static HidrawPlatform platform = [] {
        const char* root = secure_getenv(kHidrawRootVariable);
        if (!root || !*root) return HidrawPlatform();
        return HidrawPlatform(std::string(root) + "/sys", std::string(root) + "/dev");
    }();
    return platform;
}

}  // namespace qm::platform

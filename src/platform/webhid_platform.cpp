/*
 * Carries the platform interface over WebHID through JavaScript calls on Module.qmHid, testing for
 * outcomes and suspending the C++ stack between tests so that the browser's event loop can run.
 * Channels and events take their handles from one counter, so no number names both. A pipelined
 * transfer keeps its device and send id in its own system bytes and stays in inFlight_ until poll,
 * abandon or closeHandle settles it. Reports have 65 bytes above and 64 at the bridge, so calls
 * pass report + 1 and reads set byte 0 to 0.
 */
#include "platform/webhid_platform.h"

#include <emscripten.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// The bridge's side (web/engine/hid-bridge.js). Outcomes it hands back are
// small numbers this file turns into errno values: 0 done, 1 the device is
// gone, 2 the browser refused the transfer, 3 the device would not open;
// -1 still under way.
// clang-format off
EM_JS(int, qm_hid_count, (), { return Module.qmHid.count(); });
EM_JS(int, qm_hid_vendor, (int device), { return Module.qmHid.vendorId(device); });
EM_JS(int, qm_hid_product, (int device), { return Module.qmHid.productId(device); });
EM_JS(int, qm_hid_gone, (int device), { return Module.qmHid.gone(device) ? 1 : 0; });
EM_ASYNC_JS(int, qm_hid_open, (int device), { return await Module.qmHid.open(device); });
// The delta is +1 when a read channel opens and -1 when it closes; the two must balance for each
// device.
EM_JS(void, qm_hid_reader, (int device, int delta), { Module.qmHid.reader(device, delta); });
// The slice copies the 64 bytes out of the WebAssembly heap, so the caller may reuse its buffer as
// soon as this returns. A positive result is the send's id; callers negate any other to get an
// outcome, so -2 becomes EIO.
EM_JS(int, qm_hid_send, (int device, const std::uint8_t* bytes), {
    return Module.qmHid.send(device, HEAPU8.slice(bytes, bytes + 64));
});
EM_JS(int, qm_hid_send_state, (int id), { return Module.qmHid.sendState(id); });
EM_JS(void, qm_hid_forget, (int id), { Module.qmHid.forget(id); });
// Leaves `out` untouched when it returns 0, so a caller can offer the same buffer again on each
// test.
EM_JS(int, qm_hid_take, (int device, std::uint8_t* out), {
    const report = Module.qmHid.take(device);
    if (!report) return 0;
    HEAPU8.set(report, out);
    return 1;
});
// Callers test their condition again after each wait, so returning early does no harm.
EM_ASYNC_JS(void, qm_hid_wait, (int ms), { await Module.qmHid.wait(ms); });
EM_ASYNC_JS(void, qm_hid_delay, (int ms), { await Module.qmHid.delay(ms); });
// clang-format on

namespace qm::platform {

namespace {

std::uint32_t errnoOf(int outcome) {
    switch (outcome) {
    case 0: return 0;
    case 1: return ENODEV;
    case 3: return EACCES;
    // Outcome 2 and any number not listed end here.
    default: return EIO;
    }
}

// "webhid:N" -> N, or -1.
int deviceOf(const std::string& path) {
    const std::size_t n = std::strlen(kWebHidPrefix);
    // Rejects a missing number and more than six digits, which keeps the index below 1,000,000 and
    // the int arithmetic from overflowing.
    if (path.compare(0, n, kWebHidPrefix) != 0 || path.size() == n || path.size() > n + 6) return -1;
    int index = 0;
    for (std::size_t i = n; i < path.size(); ++i) {
        if (path[i] < '0' || path[i] > '9') return -1;
        index = index * 10 + (path[i] - '0');
    }
    return index < qm_hid_count() ? index : -1;
}

// The step through 64 bits matters: converting a double too large for 32 bits directly would be
// undefined, whereas the second cast just wraps, about every 49.7 days.
std::uint32_t now() { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(emscripten_get_now())); }

// Milliseconds left until `deadline` (0 once it passed).
std::uint32_t leftUntil(std::uint32_t start, std::uint32_t bound) {
    // Unsigned subtraction stays right across the wrap: start 0xFFFFFFF0 and now 0x10 give 32
    // spent, so a bound of 5000 leaves 4968.
    const std::uint32_t spent = now() - start;
    return spent >= bound ? 0 : bound - spent;
}

}  // namespace

std::uint32_t WebHidPlatform::listHidInterfaces(std::vector<HidInterface>& out, bool details) {
    out.clear();
    const int count = qm_hid_count();
    for (int i = 0; i < count; ++i) {
        // A device that is gone is skipped but keeps its index, so with device 0 gone the next one
        // is still listed as "webhid:1".
        if (qm_hid_gone(i)) continue;
        HidInterface hid;
        hid.path = kWebHidPrefix + std::to_string(i);
        hid.vendorId = static_cast<std::uint16_t>(qm_hid_vendor(i));
        hid.productId = static_cast<std::uint16_t>(qm_hid_product(i));
        // WebHID tells neither serial number nor revision; the port path is
        // the browser's own choice of device, which is what tells them apart.
        if (details) hid.portPath = "webhid-" + std::to_string(i);
        out.push_back(std::move(hid));
    }
    return 0;
}

std::uint32_t WebHidPlatform::identify(Handle h, HidInterface& out) {
    const auto it = channels_.find(h);
    if (it == channels_.end()) return EBADF;
    if (qm_hid_gone(it->second.device)) return ENODEV;
    // Reached only after both checks, so a failed call leaves `out` as it was; the reset clears
    // any old revision and serial number.
    out = HidInterface{};
    out.path = kWebHidPrefix + std::to_string(it->second.device);
    out.vendorId = static_cast<std::uint16_t>(qm_hid_vendor(it->second.device));
    out.productId = static_cast<std::uint16_t>(qm_hid_product(it->second.device));
    out.portPath = "webhid-" + std::to_string(it->second.device);
    return 0;
}

std::optional<std::uint32_t> WebHidPlatform::nodeAgeMs(const std::string&) { return std::nullopt; }

// EACCES is also what errnoOf makes of outcome 3, so a device that would not open counts as
// refused access.
bool WebHidPlatform::isPermissionDenied(std::uint32_t code) const { return code == EACCES; }

// The mode is ignored: a channel opened here serves both blocking and pipelined calls.
std::uint32_t WebHidPlatform::openChannel(const std::string& path, Access access, ChannelMode, Handle& out) {
    out = kInvalidHandle;
    const int device = deviceOf(path);
    if (device < 0) return ENOENT;
    if (qm_hid_gone(device)) return ENODEV;
    // The handle is made and the reader counted only after the open succeeds, so a failure has
    // nothing to undo.
    if (const std::uint32_t code = errnoOf(qm_hid_open(device)); code != 0) return code;
    const Handle h = next_++;
    channels_[h] = Channel{device, access};
    if (access == Access::Read) qm_hid_reader(device, +1);
    out = h;
    return 0;
}

// Null for an unknown handle and for the wrong direction alike, so writing on a read channel gives
// EBADF.
WebHidPlatform::Channel* WebHidPlatform::channel(Handle h, Access access) {
    const auto it = channels_.find(h);
    return it == channels_.end() || it->second.access != access ? nullptr : &it->second;
}

std::uint32_t WebHidPlatform::writeReport(Handle h, const std::uint8_t* report, std::uint32_t timeoutMs) {
    Channel* ch = channel(h, Access::Write);
    if (!ch) return EBADF;
    const int device = ch->device;
    // One start time bounds the whole call: with 5000 ms, an earlier send that settles after 3000
    // leaves the new one 2000.
    const std::uint32_t start = now();
    // Waits for the send `id` within this call's bound: its outcome, or -1
    // when the bound passed first (the send stays unsettled).
    const auto settle = [&](int id) -> int {
        for (;;) {
            // The state is tested before the clock, so a timeout of 0 still picks up a send that
            // has already settled.
            if (const int state = qm_hid_send_state(id); state >= 0) {
                qm_hid_forget(id);
                return state;
            }
            const std::uint32_t left = leftUntil(start, timeoutMs);
            if (left == 0) return -1;
            qm_hid_wait(static_cast<int>(left));
        }
    };
    // An earlier write timed out, but its send may still reach the device. It has to settle first,
    // or a retry of the same report could deliver it twice.
    if (ch->unsettledSend) {
        const bool same = std::memcmp(ch->unsettledReport.data(), report + 1, ch->unsettledReport.size()) == 0;
        const int earlier = ch->unsettledSend;
        const int state = settle(earlier);
        // The new report has not been sent here; the earlier send stays recorded for the next
        // call.
        if (state < 0) return ETIMEDOUT;
        ch->unsettledSend = 0;
        // A retry takes the earlier send's outcome, even a failure. The record is already cleared,
        // so another call with this report sends it afresh.
        if (same) return errnoOf(state);  // this report went out already
    }
    const int id = qm_hid_send(device, report + 1);
    if (id <= 0) return errnoOf(-id);
    const int state = settle(id);
    if (state >= 0) return errnoOf(state);
    // The id and a copy of the 64 bytes are kept so that the next call can recognise a retry,
    // whatever the caller does with its buffer.
    ch->unsettledSend = id;
    std::memcpy(ch->unsettledReport.data(), report + 1, ch->unsettledReport.size());
    return ETIMEDOUT;
}

std::uint32_t WebHidPlatform::readReport(Handle h, std::uint8_t* report, std::uint32_t timeoutMs) {
    Channel* ch = channel(h, Access::Read);
    if (!ch) return EBADF;
    const int device = ch->device;
    const std::uint32_t start = now();
    for (;;) {
        // Taking comes before the gone and time checks, so a report already there is delivered
        // even from a device that has left or with a timeout of 0.
        if (qm_hid_take(device, report + 1)) {
            report[0] = 0;
            return 0;
        }
        if (qm_hid_gone(device)) return ENODEV;
        const std::uint32_t left = leftUntil(start, timeoutMs);
        if (left == 0) return ETIMEDOUT;
        qm_hid_wait(static_cast<int>(left));
    }
}

void WebHidPlatform::closeHandle(Handle h) {
    if (h == kInvalidHandle) return;
    // Erasing yields 1 for an event, which needs nothing more, and 0 for anything else.
    if (events_.erase(h)) return;
    const auto it = channels_.find(h);
    if (it == channels_.end()) return;
    // What is in flight on it is abandoned: no buffer is written after this.
    for (auto t = inFlight_.begin(); t != inFlight_.end();) {
        if ((*t)->channel == h) {
            Pending p;
            std::memcpy(&p, (*t)->system, sizeof p);
            // Reads are stored with send id 0, so only writes have something to forget.
            if (p.send) qm_hid_forget(p.send);
            finish(**t, ECANCELED);
            t = inFlight_.erase(t);
        } else {
            ++t;
        }
    }
    if (it->second.access == Access::Read) qm_hid_reader(it->second.device, -1);
    if (it->second.unsettledSend) qm_hid_forget(it->second.unsettledSend);
    // Erased last, because the steps above still read the channel's device, access and unsettled
    // send.
    channels_.erase(it);
}

// A send was copied when it started: giving it up only forgets it, and the
// browser may still deliver it.
bool WebHidPlatform::abandon(Transfer& transfer) {
    // A transfer that already completed is no longer in the set, so its outcome is kept and the
    // result is false.
    if (!inFlight_.erase(&transfer)) return false;
    Pending p;
    std::memcpy(&p, transfer.system, sizeof p);
    const bool sent = !transfer.isRead && p.send;
    if (sent) qm_hid_forget(p.send);
    finish(transfer, ECANCELED);
    return sent;
}

Handle WebHidPlatform::createEvent() {
    const Handle h = next_++;
    events_.insert(h);
    return h;
}

// Waits are for transfers, not events: nothing waits on an event by itself.
void WebHidPlatform::setEvent(Handle) {}

// Leaves inFlight_ alone: closeHandle calls this while iterating over the set, so each caller does
// its own erasing.
void WebHidPlatform::finish(Transfer& t, std::uint32_t error) {
    t.error = error;
    t.inFlight = false;
}

std::uint32_t WebHidPlatform::startWrite(Handle h, const std::uint8_t* report, Transfer& transfer) {
    const Channel* ch = channel(h, Access::Write);
    if (!ch) return EBADF;
    const int id = qm_hid_send(ch->device, report + 1);
    if (id <= 0) return errnoOf(-id);
    const Pending p{ch->device, id};
    std::memcpy(transfer.system, &p, sizeof p);
    transfer.channel = h;
    // The bytes were copied by the send, so the transfer needs no pointer to the caller's report.
    transfer.buffer = nullptr;
    transfer.isRead = false;
    transfer.error = 0;
    transfer.inFlight = true;
    inFlight_.insert(&transfer);
    return kInFlight;
}

std::uint32_t WebHidPlatform::startRead(Handle h, std::uint8_t* report, Transfer& transfer) {
    const Channel* ch = channel(h, Access::Read);
    if (!ch) return EBADF;
    if (qm_hid_gone(ch->device)) return ENODEV;
    transfer.channel = h;
    transfer.buffer = report;
    transfer.isRead = true;
    transfer.error = 0;
    // A report already there completes the read at once, and the transfer never enters inFlight_.
    if (qm_hid_take(ch->device, report + 1)) {
        report[0] = 0;
        transfer.inFlight = false;
        return 0;
    }
    // From here the caller's buffer must stay valid until the read completes, is abandoned or its
    // channel closes, since poll writes into it.
    const Pending p{ch->device, 0};
    std::memcpy(transfer.system, &p, sizeof p);
    transfer.inFlight = true;
    inFlight_.insert(&transfer);
    return kInFlight;
}

// Tests once without waiting. Reports are taken per device, so among several reads in flight on
// one device, whichever is polled first gets the next report.
bool WebHidPlatform::poll(Transfer& t) {
    if (!t.inFlight) return true;
    Pending p;
    std::memcpy(&p, t.system, sizeof p);
    if (t.isRead) {
        if (qm_hid_take(p.device, t.buffer + 1)) {
            t.buffer[0] = 0;
            finish(t, 0);
        } else if (qm_hid_gone(p.device)) {
            finish(t, ENODEV);
        }
    } else {
        const int state = qm_hid_send_state(p.send);
        if (state >= 0) {
            // The outcome is already in `state`, and a finished transfer is never asked about
            // again, so the id can go.
            qm_hid_forget(p.send);
            finish(t, errnoOf(state));
        }
    }
    if (t.inFlight) return false;
    inFlight_.erase(&t);
    return true;
}

bool WebHidPlatform::isComplete(Transfer& transfer) { return poll(transfer); }

void WebHidPlatform::waitForTransfers(Transfer* const* transfers, std::size_t count, std::uint32_t timeoutMs) {
    const std::uint32_t start = now();
    for (;;) {
        bool any = false;
        for (std::size_t i = 0; i < count; ++i)
            if (transfers[i] && transfers[i]->inFlight && poll(*transfers[i])) any = true;
        if (any) return;
        const std::uint32_t left = leftUntil(start, timeoutMs);
        if (left == 0) return;
        qm_hid_wait(static_cast<int>(left));
    }
}

// Capped because a larger value would turn negative as an int: 3,000,000,000 becomes
// 2,147,483,647.
void WebHidPlatform::sleep(std::uint32_t ms) { qm_hid_delay(static_cast<int>(ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : ms)); }

std::uint32_t WebHidPlatform::tickCount() { return now(); }

std::string WebHidPlatform::describeError(std::uint32_t code) {
    switch (code) {
    case 0: return "no error";
    case ENODEV: return "the browser no longer sees the device";
    case ETIMEDOUT: return "the device did not answer in time";
    case EIO: return "the browser could not send the report";
    case EACCES: return "the browser could not open the device (another program or tab may be using it)";
    case ECANCELED: return "the transfer was abandoned";
    case EBADF: return "the channel is not open";
    case ENOENT: return "no such device was chosen in the browser";
    default: {
        char text[32];
        std::snprintf(text, sizeof text, "error %u", static_cast<unsigned>(code));
        return text;
    }
    }
}

Platform& nativePlatform() {
    // Built on first use and shared by every caller, so handles and transfers in flight belong to
    // this one instance.
    static WebHidPlatform platform;
    return platform;
}

}  // namespace qm::platform

#include "link/search.h"

#include <cstdlib>
#include <cstring>

#include "link/device_path.h"
#include "platform/platform.h"

namespace qm {
namespace {

constexpr char16_t kIdText[] = u"Vid_04d8&Pid_003c";
constexpr std::uint32_t kMaxInterfaces = 10'000'000;

// Culture-independent lower case. The id text is ASCII, so besides A-Z only the
// two code points whose simple lower-case mapping is ASCII can affect a match.
char16_t toLowerInvariant(char16_t c) {
    if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c - u'A' + u'a');
    if (c == 0x0130) return u'i';  // LATIN CAPITAL LETTER I WITH DOT ABOVE
    if (c == 0x212A) return u'k';  // KELVIN SIGN
    return c;
}

// First string of a REG_MULTI_SZ value: up to its first NUL, never beyond `bytes`.
bool firstStringContainsIdText(const std::uint8_t* buffer, std::uint32_t bytes) {
    const std::size_t units = bytes / sizeof(char16_t);
    std::size_t length = 0;
    auto unitAt = [buffer](std::size_t i) {
        char16_t c;
        std::memcpy(&c, buffer + i * sizeof(char16_t), sizeof c);
        return c;
    };
    while (length < units && unitAt(length) != u'\0') ++length;

    constexpr std::size_t idLength = sizeof kIdText / sizeof kIdText[0] - 1;
    if (length < idLength) return false;
    for (std::size_t start = 0; start + idLength <= length; ++start) {
        std::size_t k = 0;
        while (k < idLength && toLowerInvariant(unitAt(start + k)) == toLowerInvariant(kIdText[k])) ++k;
        if (k == idLength) return true;
    }
    return false;
}

struct SetGuard {
    platform::Platform& os;
    platform::DevInfoSet set;
    ~SetGuard() { os.destroyDeviceInfoList(set); }
};

struct HeapBlock {
    std::uint8_t* p;
    ~HeapBlock() { std::free(p); }
};

}  // namespace

bool TryToFindHIDDeviceFromVIDPID() {
    platform::Platform& os = platform::current();
    const SetGuard guard{os, os.getClassDevs(InterfaceClassGuid, platform::kDigcfPresent | platform::kDigcfDeviceInterface)};

    for (std::uint32_t i = 0; i < kMaxInterfaces; ++i) {
        platform::InterfaceRecord interfaceRecord{};
        interfaceRecord.cbSize = sizeof interfaceRecord;
        if (!os.enumDeviceInterfaces(guard.set, InterfaceClassGuid, i, interfaceRecord)) return false;

        platform::DeviceRecord deviceRecord{};
        deviceRecord.cbSize = sizeof deviceRecord;
        if (!os.enumDeviceInfo(guard.set, i, deviceRecord)) return false;

        // Size query: expected to fail for want of a buffer; only the size counts.
        std::uint32_t idBytes = 0;
        os.getDeviceRegistryProperty(guard.set, deviceRecord, platform::kSpdrpHardwareId, nullptr, 0, &idBytes);
        // malloc(0) may legitimately return null; one byte keeps "no memory" distinct.
        const HeapBlock ids{static_cast<std::uint8_t*>(std::malloc(idBytes ? idBytes : 1))};
        if (!ids.p) return false;
        // An interface whose hardware id cannot be read is not the bootloader's
        // as far as anyone can tell: pass over it, so that a device listed ahead
        // of the bootloader cannot hide it.
        if (!os.getDeviceRegistryProperty(guard.set, deviceRecord, platform::kSpdrpHardwareId, ids.p, idBytes,
                                          nullptr))
            continue;
        if (!firstStringContainsIdText(ids.p, idBytes)) continue;

        std::uint32_t detailBytes = 0;
        os.getDeviceInterfaceDetail(guard.set, interfaceRecord, nullptr, 0, &detailBytes);
        // Never smaller than the record's fixed part, whatever the platform says.
        if (detailBytes < sizeof(InterfaceDetailRecord)) detailBytes = sizeof(InterfaceDetailRecord);
        auto* detail = static_cast<InterfaceDetailRecord*>(std::malloc(detailBytes));
        link::holderTake(detail, detailBytes);
        if (!detail) return false;
        std::memset(detail, 0, detailBytes);
        detail->cbSize = platform::kDetailFixedPartSize;
        return os.getDeviceInterfaceDetail(guard.set, interfaceRecord, reinterpret_cast<std::uint8_t*>(detail),
                                           detailBytes, nullptr);
    }
    return false;
}

}  // namespace qm

#include "platform/setupapi_search.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace qm::platform::setupapi {
namespace {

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
bool firstStringContains(const std::uint8_t* buffer, std::uint32_t bytes, const std::u16string& text) {
    const std::size_t units = bytes / sizeof(char16_t);
    std::size_t length = 0;
    auto unitAt = [buffer](std::size_t i) {
        char16_t c;
        std::memcpy(&c, buffer + i * sizeof(char16_t), sizeof c);
        return c;
    };
    while (length < units && unitAt(length) != u'\0') ++length;

    const std::size_t idLength = text.size();
    if (length < idLength) return false;
    for (std::size_t start = 0; start + idLength <= length; ++start) {
        std::size_t k = 0;
        while (k < idLength && toLowerInvariant(unitAt(start + k)) == toLowerInvariant(text[k])) ++k;
        if (k == idLength) return true;
    }
    return false;
}

struct SetGuard {
    Api& api;
    DevInfoSet set;
    ~SetGuard() { api.destroyDeviceInfoList(set); }
};

struct HeapBlock {
    std::uint8_t* p;
    ~HeapBlock() { std::free(p); }
};

// Path of a filled detail record: from byte 4 up to its NUL or the end of the allocation.
std::u16string pathOf(const std::uint8_t* detail, std::uint32_t bytes) {
    std::u16string path;
    for (std::size_t at = kDetailPathOffset; at + sizeof(char16_t) <= bytes; at += sizeof(char16_t)) {
        char16_t c;
        std::memcpy(&c, detail + at, sizeof c);
        if (c == u'\0') break;
        path.push_back(c);
    }
    return path;
}

}  // namespace

std::u16string idText(std::uint16_t vendorId, std::uint16_t productId) {
    char text[24];
    std::snprintf(text, sizeof text, "Vid_%04x&Pid_%04x", unsigned{vendorId}, unsigned{productId});
    return {text, text + std::strlen(text)};
}

bool findFirstInterface(Api& api, std::uint16_t vendorId, std::uint16_t productId, std::u16string& path) {
    const std::u16string text = idText(vendorId, productId);
    const SetGuard guard{api, api.getClassDevs(kHidInterfaceClass, kDigcfPresent | kDigcfDeviceInterface)};

    for (std::uint32_t i = 0; i < kMaxInterfaces; ++i) {
        InterfaceRecord interfaceRecord{};
        interfaceRecord.cbSize = sizeof interfaceRecord;
        if (!api.enumDeviceInterfaces(guard.set, kHidInterfaceClass, i, interfaceRecord)) return false;

        DeviceRecord deviceRecord{};
        deviceRecord.cbSize = sizeof deviceRecord;
        if (!api.enumDeviceInfo(guard.set, i, deviceRecord)) return false;

        // Size query: expected to fail for want of a buffer; only the size counts.
        std::uint32_t idBytes = 0;
        api.getDeviceRegistryProperty(guard.set, deviceRecord, kSpdrpHardwareId, nullptr, 0, &idBytes);
        // malloc(0) may legitimately return null; one byte keeps "no memory" distinct.
        const HeapBlock ids{static_cast<std::uint8_t*>(std::malloc(idBytes ? idBytes : 1))};
        if (!ids.p) return false;
        // An interface whose hardware id cannot be read is not the bootloader's
        // as far as anyone can tell: pass over it, so that a device listed ahead
        // of the bootloader cannot hide it.
        if (!api.getDeviceRegistryProperty(guard.set, deviceRecord, kSpdrpHardwareId, ids.p, idBytes, nullptr))
            continue;
        if (!firstStringContains(ids.p, idBytes, text)) continue;

        std::uint32_t detailBytes = 0;
        api.getDeviceInterfaceDetail(guard.set, interfaceRecord, nullptr, 0, &detailBytes);
        // Never smaller than the record's fixed part, whatever the system says.
        if (detailBytes < kDetailFixedPartSize) detailBytes = kDetailFixedPartSize;
        const HeapBlock detail{static_cast<std::uint8_t*>(std::malloc(detailBytes))};
        if (!detail.p) return false;
        std::memset(detail.p, 0, detailBytes);
        const std::uint32_t cbSize = kDetailFixedPartSize;
        std::memcpy(detail.p, &cbSize, sizeof cbSize);  // the record may be only the 6-byte fixed part
        if (!api.getDeviceInterfaceDetail(guard.set, interfaceRecord, detail.p, detailBytes, nullptr)) return false;
        path = pathOf(detail.p, detailBytes);
        return true;
    }
    return false;
}

}  // namespace qm::platform::setupapi

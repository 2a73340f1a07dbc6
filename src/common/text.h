#pragma once
// UTF-8 and UTF-16 conversions for paths and messages.

#include <string>
#include <string_view>

namespace qm {

// Ill-formed input becomes U+FFFD, one per maximal ill-formed part.
std::u16string utf8ToUtf16(std::string_view in);
std::string utf16ToUtf8(std::u16string_view in);
// False (and `out` unchanged) for an unpaired surrogate.
bool utf16ToUtf8Strict(std::u16string_view in, std::string& out);

// Text a device supplies (serial number, names), made safe for a terminal or a
// log: control characters (C0, DEL, C1) become \xNN, ill-formed UTF-8 U+FFFD.
std::string escapeDeviceText(std::string_view in);

}  // namespace qm

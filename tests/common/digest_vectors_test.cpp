// SHA-256 and CRC-32 against published values, fed in pieces of every kind.
// Built twice: against the library's digests (nettle and zlib natively), and
// against the portable ones of the WebAssembly build.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/digest.h"

namespace qm {
namespace {

std::string hexOf(const std::array<std::uint8_t, 32>& digest) {
    std::string s;
    char two[3];
    for (std::uint8_t b : digest) {
        std::snprintf(two, sizeof two, "%02x", b);
        s += two;
    }
    return s;
}

// --- The digests against published values ------------------------------------------------------
TEST(Digests, Sha256AndCrc32MatchPublishedValuesWhateverThePieces) {
    const std::string million(1000000, 'a');
    const struct {
        std::string text;
        const char* sha256;
        std::uint32_t crc32;
    } rows[] = {
        // FIPS 180-2 examples, and the CRC-32 check value of "123456789".
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", 0x352441C2},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", 0x171A3F5F},
        {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", 0xDC25BFBC},
        {"123456789", "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225", 0xCBF43926},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text.substr(0, 20));
        for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65537}}) {
            Sha256 sha;
            ASSERT_TRUE(sha.ok());
            std::uint32_t crc = 0;
            const auto* p = reinterpret_cast<const std::uint8_t*>(row.text.data());
            for (std::size_t at = 0; at < row.text.size(); at += piece) {
                const std::size_t n = std::min(piece, row.text.size() - at);
                sha.update(p + at, n);
                crc = crc32Update(crc, p + at, n);
            }
            std::array<std::uint8_t, 32> digest{};
            ASSERT_TRUE(sha.finish(digest));
            EXPECT_EQ(hexOf(digest), row.sha256);
            EXPECT_EQ(crc, row.crc32);
            EXPECT_FALSE(sha.ok());  // finished: takes no more bytes
        }
    }
}

}  // namespace
}  // namespace qm

// One copy of the firmware's images for several sessions (qm_share_images):
// each device programmed and verified from it as from a load of its own, the
// copy never written, kept while any session holds it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "example_device.h"
#include "hex_writer.h"
#include "host/simulated.h"
#include "quillmere/session.h"
#include "support/sim_paths.h"
#include "support/temp_file.h"

namespace qm {
namespace {

using test::inside;

std::string uniquePath(const std::string& keys = "") { return test::uniqueSimPath("share", keys); }

const test::TempFile& exampleFile() {
    static const test::TempFile file(example::exampleHexText());
    return file;
}

// The example's program memory (its configuration words left out).
void expectHolds(const sim::SimDevice& device) {
    for (const auto& [at, bytes] : example::firmwareFor(example::defaultDevice()))
        for (std::size_t k = 0; k < bytes.size() && at < 0xF80000u * 2; ++k)
            ASSERT_EQ(device.model().readByte(at + k), bytes[k]) << "byte address " << at + k;
}

struct Sessions {
    ~Sessions() {
        for (qm_session* s : all) qm_close(s);
    }
    qm_session* open(const std::string& path) {
        qm_session* s = nullptr;
        char error[256] = "";
        EXPECT_EQ(qm_open(path.c_str(), &s, error, sizeof error), QM_OK) << error;
        all.push_back(s);
        return s;
    }
    std::vector<qm_session*> all;
};

const std::uint8_t* image(qm_session* s, std::uint32_t region) {
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    return qm_get_image(s, region, &bytes, &size) == QM_OK ? bytes : nullptr;
}

// Shared before the query (the session never makes images of its own) and
// after it: both devices are programmed and verified from the one copy, also
// after the session that loaded it is closed.
TEST(SharedImages, DevicesAreProgrammedAndVerifiedFromOneCopy) {
    for (const bool beforeQuery : {true, false}) {
        SCOPED_TRACE(beforeQuery ? "shared before the query" : "shared after the query");
        Sessions sessions;
        const std::string a = uniquePath(), b = uniquePath();
        qm_session* source = sessions.open(a);
        qm_session* other = sessions.open(b);
        ASSERT_EQ(qm_query(source, nullptr), QM_OK);
        qm_load_options leaveOut = QM_INIT(qm_load_options);
        leaveOut.flags = QM_HEX_LEAVE_OUT_UNVERIFIED;
        ASSERT_EQ(qm_load_hex(source, exampleFile().path().c_str(), &leaveOut, nullptr), QM_OK) << qm_last_error(source);
        if (beforeQuery) {
            ASSERT_EQ(qm_share_images(other, source), QM_OK) << qm_last_error(other);
        }
        ASSERT_EQ(qm_query(other, nullptr), QM_OK);
        if (!beforeQuery) {
            ASSERT_EQ(qm_share_images(other, source), QM_OK) << qm_last_error(other);
        }
        ASSERT_NE(image(source, 0), nullptr);
        EXPECT_EQ(image(other, 0), image(source, 0)) << "one copy, not two";
        // The loaded session may go: the copy stays for the one that shares it.
        for (qm_session* s : {source, other}) {
            ASSERT_EQ(qm_erase(s), QM_OK);
            ASSERT_EQ(qm_wait_ready(s, 0), QM_OK);
        }
        qm_close(source);
        sessions.all.erase(sessions.all.begin());
        ASSERT_EQ(qm_program(other), QM_OK) << qm_last_error(other);
        ASSERT_EQ(qm_verify(other), QM_OK) << qm_last_error(other);
        expectHolds(*inside(b).device);
        // What the load left out is left out here too: no report reached the configuration region.
        std::size_t configWrites = 0;
        for (const auto& report : inside(b).device->received())
            if (report[1] == CMD_PROGRAM && report[2] == 0x00 && report[3] == 0x00 && report[4] == 0xF8) ++configWrites;
        EXPECT_EQ(configWrites, 0u);
    }
}

// A session that writes its images (a load, a read) makes its own first:
// the other's stay as they were.
TEST(SharedImages, WritingGivesTheWriterImagesOfItsOwn) {
    struct Case {
        const char* name;
        qm_status (*write)(qm_session*);
    };
    const Case cases[] = {
        {"read", [](qm_session* s) { return qm_read(s); }},
        {"read of one region", [](qm_session* s) { return qm_read_region(s, 0); }},
        {"load", [](qm_session* s) {
             static const char text[] = ":020000040000FA\n:0108000055A2\n:00000001FF\n";
             return qm_load_hex_memory(s, text, sizeof text - 1, nullptr, nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool writerIsSource : {false, true}) {
            SCOPED_TRACE(writerIsSource ? "the source writes" : "the sharer writes");
            Sessions sessions;
            qm_session* source = sessions.open(uniquePath());
            qm_session* other = sessions.open(uniquePath());
            ASSERT_EQ(qm_query(source, nullptr), QM_OK);
            ASSERT_EQ(qm_load_hex(source, exampleFile().path().c_str(), nullptr, nullptr), QM_OK);
            ASSERT_EQ(qm_query(other, nullptr), QM_OK);
            ASSERT_EQ(qm_share_images(other, source), QM_OK);
            std::size_t size = 0;
            const std::uint8_t* shared = nullptr;
            ASSERT_EQ(qm_get_image(source, 0, &shared, &size), QM_OK);
            const std::vector<std::uint8_t> before(shared, shared + size);
            qm_session* writer = writerIsSource ? source : other;
            qm_session* keeper = writerIsSource ? other : source;
            ASSERT_EQ(c.write(writer), QM_OK) << qm_last_error(writer);
            EXPECT_NE(image(writer, 0), image(keeper, 0));
            ASSERT_EQ(image(keeper, 0), shared);
            EXPECT_EQ(std::memcmp(image(keeper, 0), before.data(), size), 0) << "the shared copy was written";
            // The blank device read back: blank images, not the file's.
            if (std::string(c.name) == "read") {
                EXPECT_EQ(image(writer, 0)[0], 0xFF);
            }
        }
    }
}

TEST(SharedImages, RefusedWithoutALoadOrForAnotherMap) {
    Sessions sessions;
    qm_session* source = sessions.open(uniquePath());
    qm_session* small = sessions.open(uniquePath("region=1:0x400:0x1000&region=3:0xF80000:0xC"));
    qm_session* fresh = sessions.open(uniquePath());
    ASSERT_EQ(qm_query(source, nullptr), QM_OK);
    EXPECT_EQ(qm_share_images(fresh, source), QM_ERR_WRONG_STATE) << "nothing loaded";
    EXPECT_EQ(qm_share_images(source, source), QM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(qm_share_images(fresh, nullptr), QM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(qm_share_images(nullptr, source), QM_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(qm_load_hex(source, exampleFile().path().c_str(), nullptr, nullptr), QM_OK);
    ASSERT_EQ(qm_query(small, nullptr), QM_OK);
    const std::uint8_t* own = image(small, 0);
    EXPECT_EQ(qm_share_images(small, source), QM_ERR_INVALID_ARGUMENT);
    EXPECT_NE(std::string(qm_last_error(small)).find("memory maps differ"), std::string::npos) << qm_last_error(small);
    EXPECT_EQ(image(small, 0), own) << "nothing changed";
    // Declared before the query of a device with another map: the query makes images of its own.
    qm_session* later = sessions.open(uniquePath("region=1:0x400:0x1000&region=3:0xF80000:0xC"));
    ASSERT_EQ(qm_share_images(later, source), QM_OK);
    ASSERT_EQ(qm_query(later, nullptr), QM_OK);
    ASSERT_NE(image(later, 0), nullptr);
    EXPECT_NE(image(later, 0), image(source, 0));
    EXPECT_EQ(image(later, 0)[0], 0xFF) << "blank, as after any query";
}

}  // namespace
}  // namespace qm

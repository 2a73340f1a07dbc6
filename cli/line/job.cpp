#include "job.h"

#include <nettle/sha2.h>

#include <cstdio>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "exit_codes.h"
#include "input.h"
#include "text.h"

namespace qm::line {

using nlohmann::json;

// Hashes the bytes exactly as given, so even a changed space or line ending in a job yields
// another digest. The lower-case result matters: firmwareFault() compares digests as plain
// strings.
std::string sha256Hex(const std::string& bytes) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    return cli::lowerHex(digest, sizeof digest);
}

namespace {

// A fault of the job's text: caught once in parseJob() and told as a sentence.
struct Fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Refuses a non-object first, which lets the callers use contains() and operator[] straight after.
// Unknown keys are refused because an ignored one would silently leave a default in force:
// "over_firmwares" would otherwise load as over_firmware being false.
void onlyKeys(const json& object, const std::string& where, std::initializer_list<const char*> keys) {
    if (!object.is_object()) throw Fault(where + " must be a JSON object");
    const std::set<std::string> known(keys.begin(), keys.end());
    for (auto it = object.begin(); it != object.end(); ++it)
        if (!known.count(it.key()))
            throw Fault(where + " has an unknown key \"" + cli::printable(it.key()) + "\" (a misspelt setting?)");
}

// Accepts a JSON integer, a string of decimal digits or a "0x" string. A fraction or an exponent
// form such as 1e3 is held as floating point by the JSON library and falls through to the last
// refusal, so no value is ever rounded.
std::uint64_t number(const json& v, const std::string& what) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        if (v.get<std::int64_t>() < 0) throw Fault(what + " must not be negative");
        return v.get<std::uint64_t>();
    }
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        // The prefix counts only with something after it. A bare "0x" is therefore scanned as
        // decimal and refused at its 'x'. For "0x400" the scan starts at index 2 and n goes 4, 64,
        // 1024.
        const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
        const std::size_t from = hex ? 2 : 0;
        // 16 hex digits fill 64 bits and the largest 64-bit value has 20 decimal digits. Leading
        // zeros count towards these limits.
        if (s.size() == from || s.size() - from > (hex ? 16u : 20u)) throw Fault(what + " is not a number: \"" + cli::printable(s) + "\"");
        std::uint64_t n = 0;
        for (std::size_t i = from; i < s.size(); ++i) {
            const char c = s[i];
            unsigned d;
            if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
            else if (hex && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else if (hex && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
            else throw Fault(what + " is not a number: \"" + cli::printable(s) + "\"");
            const unsigned base = hex ? 16 : 10;
            // Tested before multiplying, since unsigned arithmetic would wrap unnoticed. With n =
            // 1844674407370955161 a next digit 5 still fits and gives UINT64_MAX, while for 6 the
            // quotient drops to 1844674407370955160 and the value is refused.
            if (n > (UINT64_MAX - d) / base) throw Fault(what + " is too large");
            n = n * base + d;
        }
        return n;
    }
    throw Fault(what + " must be a number (or a \"0x\" string)");
}

// The callers narrow the result to 8 or 32 bits, so `most` has to be no more than their target
// type holds. Without the limit a 256 meant for a byte would be stored as 0.
std::uint64_t numberAtMost(const json& v, const std::string& what, std::uint64_t most) {
    const std::uint64_t n = number(v, what);
    if (n > most) throw Fault(what + " is " + std::to_string(n) + ", at most " + std::to_string(most));
    return n;
}

std::string text(const json& v, const std::string& what) {
    if (!v.is_string()) throw Fault(what + " must be a string");
    return v.get<std::string>();
}

// A missing key reads as false; a present one must be a real JSON boolean, so 1 or "true" is
// refused. A setting whose default is true needs its own test for absence, as in parseGang().
bool flag(const json& object, const char* key, const std::string& where) {
    if (!object.contains(key)) return false;
    if (!object[key].is_boolean()) throw Fault(where + "." + key + " must be true or false");
    return object[key].get<bool>();
}

// Joins by text alone, without touching the disk: "app.hex" in folder "/jobs" becomes
// "/jobs/app.hex". Absolute paths stay as they are, and an empty folder leaves the path relative
// to the working directory.
std::string resolve(const std::string& folder, const std::string& path) {
    if (path.empty() || path[0] == '/' || folder.empty()) return path;
    return folder + "/" + path;
}

// Packs the octets with the first one highest: 02:00:5e:10:00:00 becomes 0x02005E100000. Any break
// out of the loop before the end of the text leaves i short of s.size(), which the final test
// turns into a refusal, as it does a wrong octet count.
std::uint64_t macAddress(const std::string& s) {
    std::uint64_t v = 0;
    unsigned octets = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned o = 0, digits = 0;
        // Reads up to three digits, so that an octet of one or three digits is seen as such and
        // fails the test for exactly two. The cap also keeps o small on a long run of digits.
        while (i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i])) && digits < 3) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
            o = o * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
            ++digits;
            ++i;
        }
        if (digits != 2) break;
        v = (v << 8) | o;
        ++octets;
        if (i == s.size()) break;
        if (s[i] != ':' && s[i] != '-') break;
        ++i;
    }
    if (octets != 6 || i != s.size())
        throw Fault("serial.mac_base is not a MAC address (six octets such as 02:00:5e:10:00:00): \"" + cli::printable(s) + "\"");
    return v;
}

// Checks only the shape and the range of each number here; whether the map as a whole is usable is
// decided later in parseJob(), by the updater's own check.
void parseDevice(const json& d, qm_memory_map& map) {
    onlyKeys(d, "device", {"bytes_per_address", "bytes_per_packet", "regions"});
    if (!d.contains("bytes_per_address") || !d.contains("bytes_per_packet") || !d.contains("regions"))
        throw Fault("device must give bytes_per_address, bytes_per_packet and regions (the memory map the firmware is for)");
    map.bytes_per_address = static_cast<std::uint8_t>(numberAtMost(d["bytes_per_address"], "device.bytes_per_address", 255));
    map.bytes_per_packet = static_cast<std::uint8_t>(numberAtMost(d["bytes_per_packet"], "device.bytes_per_packet", 255));
    const json& regions = d["regions"];
    // The upper bound must hold before the loop below, which writes into the fixed array
    // map.regions by index.
    if (!regions.is_array() || regions.empty() || regions.size() > QM_MAX_REGIONS)
        throw Fault("device.regions must be a list of 1 to " + std::to_string(QM_MAX_REGIONS) + " regions");
    for (std::size_t i = 0; i < regions.size(); ++i) {
        const std::string where = "device.regions[" + std::to_string(i) + "]";
        onlyKeys(regions[i], where, {"type", "address", "size"});
        if (!regions[i].contains("type") || !regions[i].contains("address") || !regions[i].contains("size"))
            throw Fault(where + " must give type, address and size");
        map.regions[i].type = static_cast<std::uint8_t>(numberAtMost(regions[i]["type"], where + ".type", 255));
        map.regions[i].address = static_cast<std::uint32_t>(numberAtMost(regions[i]["address"], where + ".address", UINT32_MAX));
        map.regions[i].size = static_cast<std::uint32_t>(numberAtMost(regions[i]["size"], where + ".size", UINT32_MAX));
    }
    map.region_count = static_cast<std::uint32_t>(regions.size());
}

// The format is settled first because it decides which other keys are allowed. A key that belongs
// to another format is refused instead of ignored, so an engineer learns that the setting would
// have had no effect. Rules that span several fields are left to ruleFault() at the end.
void parseSerial(const json& s, SerialRule& rule) {
    onlyKeys(s, "serial", {"series", "format", "address", "width", "endian", "prefix", "case", "first", "last",
                           "mac_base", "count", "over_firmware", "keep_existing"});
    if (!s.contains("format") || !s.contains("address")) throw Fault("serial must give its format and address");
    const std::string format = text(s["format"], "serial.format");
    if (format == "binary") rule.format = SerialFormat::Binary;
    else if (format == "decimal") rule.format = SerialFormat::Decimal;
    else if (format == "hex") rule.format = SerialFormat::Hex;
    else if (format == "mac") rule.format = SerialFormat::Mac;
    else throw Fault("serial.format must be binary, decimal, hex or mac, not \"" + cli::printable(format) + "\"");
    rule.address = static_cast<std::uint32_t>(numberAtMost(s["address"], "serial.address", UINT32_MAX));
    const bool mac = rule.format == SerialFormat::Mac;
    // A MAC address takes 6 and the other formats start from 4; a given width replaces either, and
    // ruleFault() judges the outcome.
    rule.width = mac ? 6 : 4;
    if (s.contains("width")) rule.width = static_cast<unsigned>(numberAtMost(s["width"], "serial.width", 1000));
    if (s.contains("endian")) {
        if (rule.format != SerialFormat::Binary) throw Fault("serial.endian belongs to a binary counter only");
        const std::string e = text(s["endian"], "serial.endian");
        if (e != "little" && e != "big") throw Fault("serial.endian must be little or big");
        rule.bigEndian = e == "big";
    }
    const bool digits = rule.format == SerialFormat::Decimal || rule.format == SerialFormat::Hex;
    if (s.contains("prefix")) {
        if (!digits) throw Fault("serial.prefix belongs to a decimal or hex serial number only");
        rule.prefix = text(s["prefix"], "serial.prefix");
    }
    if (s.contains("case")) {
        if (rule.format != SerialFormat::Hex) throw Fault("serial.case belongs to a hex serial number only");
        const std::string c = text(s["case"], "serial.case");
        if (c != "upper" && c != "lower") throw Fault("serial.case must be upper or lower");
        rule.lowercase = c == "lower";
    }
    if (mac) {
        if (!s.contains("mac_base") || !s.contains("count"))
            throw Fault("a MAC address serial must give mac_base and count (how many addresses the block holds)");
        if (s.contains("last")) throw Fault("a MAC address serial gives count, not last");
        rule.macBase = macAddress(text(s["mac_base"], "serial.mac_base"));
        rule.first = s.contains("first") ? number(s["first"], "serial.first") : 0;
        const std::uint64_t count = number(s["count"], "serial.count");
        // Zero has to be refused before the next line, where count - 1 would wrap to the largest
        // value.
        if (count == 0) throw Fault("serial.count must be at least 1");
        // Both sides are arranged so that neither can wrap. The range is inclusive: first 0 and
        // count 1000 give last 999.
        if (count - 1 > UINT64_MAX - rule.first) throw Fault("serial.count is too large");
        rule.last = rule.first + count - 1;
    } else {
        if (s.contains("mac_base") || s.contains("count")) throw Fault("mac_base and count belong to a MAC address serial only");
        if (!s.contains("last")) throw Fault("serial must give last, the end of its range (a range that ends is refused, never wrapped)");
        // These formats count from 1 when first is left out, whereas a MAC block starts at 0, so
        // that its first address can be the base itself.
        rule.first = s.contains("first") ? number(s["first"], "serial.first") : 1;
        rule.last = number(s["last"], "serial.last");
    }
    if (s.contains("series")) rule.series = text(s["series"], "serial.series");
    rule.overFirmware = flag(s, "over_firmware", "serial");
    rule.keepExisting = flag(s, "keep_existing", "serial");
    // Must stay after all the assignments above, since it looks at the completed rule, defaults
    // included.
    if (const std::string fault = ruleFault(rule); !fault.empty()) throw Fault(fault);
}

void parseGang(const json& g, Job& job) {
    onlyKeys(g, "gang", {"all", "count", "wait_s", "devices", "ready_bound_ms"});
    // flag() alone would turn a missing "all" into false, but the default is true.
    job.all = g.contains("all") ? flag(g, "all", "gang") : true;
    if (g.contains("count")) job.count = static_cast<std::size_t>(numberAtMost(g["count"], "gang.count", 127));
    // The limit of one day keeps the product at 86400000 milliseconds or less, which fits 32 bits.
    if (g.contains("wait_s")) job.waitMs = static_cast<std::uint32_t>(numberAtMost(g["wait_s"], "gang.wait_s", 86400) * 1000);
    if (g.contains("ready_bound_ms"))
        job.readyBoundMs = static_cast<std::uint32_t>(numberAtMost(g["ready_bound_ms"], "gang.ready_bound_ms", 3600000));
    if (g.contains("devices")) {
        if (!g["devices"].is_array()) throw Fault("gang.devices must be a list of device paths");
        for (const json& d : g["devices"]) job.devices.push_back(text(d, "gang.devices[]"));
    }
    // A count of 0 means none was asked for, whether the key is missing or says 0, and then a
    // waiting time has nothing to wait for.
    if (job.count == 0 && job.waitMs != 0) throw Fault("gang.wait_s needs gang.count: the number of devices to wait for");
}

// Takes lower-case digits only, so the text must go through lower() first, as parseJob() does.
bool isSha256(const std::string& s) {
    if (s.size() != 64) return false;
    for (const char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// The job's path, folder, text and digest are set before parsing, so a refused JobLoad still
// carries them along with whatever fields were read before the fault. `ok` stays false until the
// very end.
JobLoad parseJob(const std::string& jobText, const std::string& path, const std::string& folder) {
    JobLoad out;
    Job& job = out.job;
    job.path = path;
    job.folder = folder;
    job.text = jobText;
    job.sha256 = sha256Hex(jobText);
    try {
        json j;
        try {
            j = json::parse(jobText);
        } catch (const json::parse_error& e) {
            // Rethrown as a Fault so that broken JSON takes the same way out as a wrong setting,
            // with the job's path in front of the sentence.
            throw Fault(std::string("it is not JSON (") + e.what() + ")");
        }
        onlyKeys(j, "the job", {"schema", "version", "name", "firmware", "device", "serial", "store", "gang"});
        // Comparing the JSON value with a string is false for any other type, so no separate type
        // check is needed.
        if (!j.contains("schema") || j["schema"] != "quillmere-job")
            throw Fault("it is not a job: \"schema\" must be \"quillmere-job\"");
        if (!j.contains("version") || !j["version"].is_number_integer() || j["version"].get<int>() != 1)
            throw Fault("its version is not 1, the one this quillmere reads");
        job.name = j.contains("name") ? text(j["name"], "name") : "";
        if (!j.contains("firmware")) throw Fault("it names no firmware");
        onlyKeys(j["firmware"], "firmware", {"file", "sha256"});
        if (!j["firmware"].contains("file") || !j["firmware"].contains("sha256"))
            throw Fault("firmware must give the file and its sha256");
        job.firmwarePath = resolve(folder, text(j["firmware"]["file"], "firmware.file"));
        job.firmwareSha256 = lower(text(j["firmware"]["sha256"], "firmware.sha256"));
        if (!isSha256(job.firmwareSha256)) throw Fault("firmware.sha256 is not 64 hexadecimal digits");
        if (!j.contains("device")) throw Fault("it names no device memory map (\"device\")");
        parseDevice(j["device"], job.map);
        if (j.contains("serial")) {
            job.serialize = true;
            parseSerial(j["serial"], job.serial);
        }
        if (j.contains("store")) {
            onlyKeys(j["store"], "store", {"sqlite", "postgresql"});
            // Equal answers mean that both keys are there or neither is; either way there is no
            // single store to use.
            if (j["store"].contains("sqlite") == j["store"].contains("postgresql"))
                throw Fault("store must give one of sqlite (a file) and postgresql (a connection string)");
            if (j["store"].contains("sqlite")) job.sqlitePath = resolve(folder, text(j["store"]["sqlite"], "store.sqlite"));
            else job.postgresql = text(j["store"]["postgresql"], "store.postgresql");
        } else {
            // Built from the job's path itself, which needs no resolving: "/jobs/a.json" gives
            // "/jobs/a.db", and a name without that ending, such as "a.txt", gives "a.txt.db".
            std::string base = path;
            const std::size_t slash = base.find_last_of('/');
            if (base.size() > 5 && base.compare(base.size() - 5, 5, ".json") == 0 &&
                (slash == std::string::npos || slash < base.size() - 5))
                base.resize(base.size() - 5);
            job.sqlitePath = base + ".db";
        }
        if (j.contains("gang")) parseGang(j["gang"], job);
    } catch (const Fault& f) {
        out.exit = cli::kExitBadInput;
        out.fault = "the job " + cli::printable(path) + " is refused: " + f.what();
        return out;
    }
    // The map must be one the updater can use (the check of an empty file tells).
    qm_hex_report report = QM_INIT(qm_hex_report);
    char error[512] = "";
    // The probe is a lone end-of-file record, 12 bytes with its newline. Only an invalid argument
    // speaks of the map; any other status would concern the empty file, so it is passed over.
    if (qm_check_hex_memory(":00000001FF\n", 12, &job.map, nullptr, &report, error, sizeof error) ==
        QM_ERR_INVALID_ARGUMENT) {
        out.exit = cli::kExitBadInput;
        out.fault = "the job " + cli::printable(path) + " is refused: its memory map cannot be used: " + cli::printable(error);
        return out;
    }
    // Runs after the map check because the serial's place is judged against the regions of that
    // map.
    if (job.serialize)
        if (const std::string fault = placementFault(job.serial, job.map); !fault.empty()) {
            out.exit = cli::kExitBadInput;
            out.fault = "the job " + cli::printable(path) + " is refused: " + fault;
            return out;
        }
    out.ok = true;
    return out;
}

namespace {

// Starts each check with a fresh report, so counts from an earlier run cannot leak into a
// comparison, and makes the library's message printable before it goes into a sentence.
qm_status check(const std::string& text, const qm_memory_map& map, qm_hex_report& report, std::string& error) {
    char e[512] = "";
    report = QM_INIT(qm_hex_report);
    const qm_status s = qm_check_hex_memory(text.data(), text.size(), &map, nullptr, &report, e, sizeof e);
    error = cli::printable(e);
    return s;
}

}  // namespace

// Returns an empty string when the firmware suits the job, otherwise the sentence to show. The
// digest comes first: there is no use in explaining the records of a file that is not the one the
// job names.
std::string firmwareFault(const Job& job, const std::string& firmware) {
    const std::string name = cli::printable(job.firmwarePath);
    const std::string digest = sha256Hex(firmware);
    if (digest != job.firmwareSha256)
        return "the firmware file " + name + " is not the job's: its SHA-256 is " + digest + ", the job's " +
               job.firmwareSha256;
    qm_hex_report base;
    std::string error;
    if (const qm_status s = check(firmware, job.map, base, error); s != QM_OK)
        return "the firmware file " + name + " cannot be programmed into the job's device: " + error +
               " (" + qm_status_name(s) + ")";
    // The load can succeed although some data lies outside the map, so the status alone is not
    // enough and dropped bytes are a refusal of their own.
    if (base.bytes_dropped != 0)
        return "the firmware file " + name + " has " + std::to_string(base.bytes_dropped) +
               " bytes outside the job's memory map, which would not be programmed: another device's file?";
    if (!job.serialize) return "";
    // Does the value land on bytes the firmware sets? Two values that differ in
    // every byte: each byte the file sets conflicts with at least one of them.
    for (const std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
        const std::vector<std::uint8_t> value(valueSize(job.serial), fill);
        const std::optional<std::string> text =
            withRecords(firmware, valueRecords(job.map.bytes_per_address, job.serial.address, value));
        if (!text) return "the firmware file " + name + " has no end-of-file record";
        qm_hex_report with;
        if (check(*text, job.map, with, error) != QM_OK) return "the firmware with a serial number cannot be loaded: " + error;
        // An incomplete check may have missed a conflict in either run, and the comparison below
        // needs both counts. This holds even when over_firmware is set.
        if (!with.conflict_check_complete || !base.conflict_check_complete)
            return "the serial number's bytes could not be checked against the firmware's (memory ran out)";
        // Only a rise over the firmware's own count is blamed on the serial number, because the
        // file may already contain records that disagree with each other. If the file alone has 2
        // conflicting bytes, 2 with the value is accepted and 3 is not.
        if (with.conflicting_bytes > base.conflicting_bytes && !job.serial.overFirmware) {
            char at[32];
            std::snprintf(at, sizeof at, "0x%X", static_cast<unsigned>(job.serial.address));
            return std::string("the serial number at device address ") + at + " would replace bytes the firmware " + name +
                   " sets; move it, or say \"over_firmware\": true in the job if that is meant";
        }
    }
    return "";
}

// Each stage runs only if the one before it passed, and a read failure keeps the status
// readInput() gave instead of the general bad-input one.
JobLoad loadJob(const std::string& path) {
    std::string text, error;
    if (const int code = cli::readInput(path, text, error)) {
        JobLoad out;
        out.exit = code;
        out.fault = "the job cannot be read: " + error;
        return out;
    }
    const std::size_t slash = path.find_last_of('/');
    // "a/b.json" gives "a", "b.json" gives an empty folder, and "/b.json" needs its own case
    // because cutting at index 0 would lose the root.
    const std::string folder = slash == std::string::npos ? "" : slash == 0 ? "/" : path.substr(0, slash);
    JobLoad out = parseJob(text, path, folder);
    if (!out.ok) return out;
    if (const int code = cli::readInput(out.job.firmwarePath, out.firmware, error)) {
        // parseJob() has already set ok to true, so each later refusal has to take it back.
        out.ok = false;
        out.exit = code;
        out.fault = "the job " + cli::printable(path) + " is refused: its firmware cannot be read: " + error;
        return out;
    }
    if (const std::string fault = firmwareFault(out.job, out.firmware); !fault.empty()) {
        out.ok = false;
        out.exit = cli::kExitBadInput;
        out.fault = "the job " + cli::printable(path) + " is refused: " + fault;
    }
    return out;
}

}  // namespace qm::line

// Manifests: what a backup is, as manifest.json in its directory.
#include "backup_store.h"

#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <nlohmann/json.hpp>

#include "bitmap.h"

using json = nlohmann::json;

namespace zepagent {

namespace {

// Demanded before any other field is looked at, so changing it makes the manifests already stored
// unreadable.
constexpr const char *FORMAT = "zepbackup-1";

std::string hex64(std::uint64_t v)
{
    // Room for 16 digits and the terminator. Short values are padded with zeros: 255 becomes
    // 00000000000000ff.
    char buf[17];
    std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

bool parse_hex64(const std::string &s, std::uint64_t *out)
{
    // A seventeenth digit would push the first one out of the 64 bits unnoticed. Fewer than 16
    // digits are accepted, though hex64() always writes 16.
    if (s.empty() || s.size() > 16)
        return false;
    std::uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return false;
        // For "1f", v goes from 0 to 1 and then to 1 * 16 + 15 = 31. Capital digits have been
        // refused above.
        v = v << 4 | static_cast<std::uint64_t>(d);
    }
    *out = v;
    return true;
}

}  // namespace

const char *kind_name(BackupKind k) { return k == BackupKind::full ? "full" : "incremental"; }

// Manifests keep these values and read_backup() compares against them, so another algorithm here
// would make existing backups fail their checksums.
std::uint64_t block_checksum(const void *data, std::size_t len) { return XXH3_64bits(data, len); }

std::uint32_t Manifest::block_length(std::uint64_t block) const
{
    const std::uint64_t start = block * block_size;
    // Keeps the subtraction below from wrapping. With 4096-byte blocks and a volume of 10000
    // bytes, block 1 has 4096 bytes, block 2 has 10000 - 8192 = 1808, and block 3 has 0.
    if (start >= volume_length)
        return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(block_size, volume_length - start));
}

std::string Manifest::to_json_text() const
{
    json j;
    j["format"] = FORMAT;
    j["uuid"] = uuid.hex();
    j["parent_uuid"] = is_full() ? std::string() : parent.hex();
    j["kind"] = kind_name(kind);
    j["seq"] = seq;
    j["volume_length"] = volume_length;
    j["volume_start"] = volume_start;
    j["block_size"] = block_size;
    j["time"] = time_text;
    j["time_unix"] = time_unix;
    j["source"] = source;
    j["checksum"] = "xxh3_64";
    json sums = json::array();
    // The order matters: read_backup() matches the checksum at position i with the i-th block the
    // backup stores, not with block number i.
    for (std::uint64_t c : checksums)
        sums.push_back(hex64(c));
    j["checksums"] = std::move(sums);
    j["image_digest"] = hex64(image_digest);
    j["data_file"] = "data.zbk";
    if (!is_full())
        j["bitmap_file"] = "bitmap.bin";
    j["data_bytes"] = data_bytes;
    j["stored_blocks"] = stored_blocks;
    j["zero_blocks"] = zero_blocks;
    j["compressed_blocks"] = compressed_blocks;
    // dump() throws if a string such as source is not valid UTF-8.
    return j.dump(1) + "\n";
}

std::string Manifest::dir_name() const
{
    char name[64];
    // Padding makes names sort by seq up to 999999: seq 42 gives a name starting with 000042-. A
    // larger seq just widens the name.
    std::snprintf(name, sizeof(name), "%06llu-%s", static_cast<unsigned long long>(seq), uuid.hex().c_str());
    return name;
}

namespace {

// A field holding a whole number from 0 up: "" or what is wrong with it.
std::string unsigned_field(const json &j, const char *key, std::uint64_t *out)
{
    const auto it = j.find(key);
    if (it == j.end())
        return std::string("no ") + key;
    // The parser keeps only non-negative integers that fit 64 bits as unsigned, so -1, 3.0 and
    // larger numbers are all refused here.
    if (!it->is_number_unsigned())
        return std::string(key) + " is not a whole number from 0 up";
    *out = it->get<std::uint64_t>();
    return "";
}

// A string field that may be absent but must otherwise hold `want`: "" or what is wrong.
std::string fixed_field(const json &j, const char *key, const std::string &want)
{
    const auto it = j.find(key);
    if (it == j.end() || (it->is_string() && it->get<std::string>() == want))
        return "";
    return std::string(key) + " is not \"" + want + "\"";
}

// The identity of a backup and its parent: "" or what is wrong.
std::string parse_identity(const json &j, Manifest &m)
{
    // at() and get() throw on a missing field or one of another type; from_json_text() catches
    // that and reports it.
    const auto uuid = Uuid::from_hex(j.at("uuid").get<std::string>());
    if (!uuid || uuid->is_zero())
        return "bad uuid";
    m.uuid = *uuid;
    const std::string kind = j.at("kind").get<std::string>();
    // An absent parent counts as an empty one, which a full backup needs and an incremental one
    // fails on below.
    const std::string parent = j.value("parent_uuid", std::string());
    if (kind == "full") {
        m.kind = BackupKind::full;
        return parent.empty() ? "" : "a full backup with a parent";
    }
    if (kind != "incremental")
        return "unknown kind " + kind;
    m.kind = BackupKind::incremental;
    const auto p = Uuid::from_hex(parent);
    if (!p || p->is_zero())
        return "bad parent uuid";
    // A chain that leads back to its own start would never reach a full backup.
    if (*p == m.uuid)
        return "a backup that is its own parent";
    m.parent = *p;
    return "";
}

// The numbers of a manifest, each in its range: "" or what is wrong.
std::string parse_numbers(const json &j, Manifest &m)
{
    // Read at full width and compared before it is narrowed to 32 bits; narrowed first, 2^32 +
    // BLOCK_SIZE would pass for BLOCK_SIZE.
    std::uint64_t block_size = 0;
    for (const auto &[key, out] : {std::pair<const char *, std::uint64_t *>{"seq", &m.seq},
                                   {"volume_length", &m.volume_length},
                                   {"volume_start", &m.volume_start},
                                   {"block_size", &block_size},
                                   {"data_bytes", &m.data_bytes},
                                   {"stored_blocks", &m.stored_blocks},
                                   {"zero_blocks", &m.zero_blocks},
                                   {"compressed_blocks", &m.compressed_blocks}})
        if (std::string why = unsigned_field(j, key, out); !why.empty())
            return why;
    if (m.seq < 1 || m.seq > MAX_SEQ)
        return "seq " + std::to_string(m.seq) + " is not from 1 to " + std::to_string(MAX_SEQ);
    if (block_size != BLOCK_SIZE)
        return "unsupported block size";
    m.block_size = static_cast<std::uint32_t>(block_size);
    if (m.volume_length == 0)
        return "an empty volume";
    // Compares without adding, as the sum could wrap: a start of 2^64 - 10 with a length of 20
    // would seem to end at 10.
    if (m.volume_start > UINT64_MAX - m.volume_length)
        return "the volume ends beyond 2^64 bytes";
    if (const auto t = j.find("time_unix"); t != j.end()) {
        // Signed, unlike the fields above, so times before 1970 pass. An absent field leaves the
        // member as it was.
        if (!t->is_number_integer())
            return "time_unix is not a whole number";
        m.time_unix = t->get<std::int64_t>();
    }
    return "";
}

// The checksums and what must agree with them: "" or what is wrong.
std::string parse_checksums(const json &j, Manifest &m)
{
    const json &sums = j.at("checksums");
    // An incremental backup may list fewer checksums than the volume has blocks; a full one is
    // held to the exact count further down.
    if (!sums.is_array() || sums.size() > m.block_count())
        return "more checksums than the volume has blocks";
    for (const auto &c : sums) {
        std::uint64_t v;
        if (!c.is_string() || !parse_hex64(c.get<std::string>(), &v))
            return "bad checksum";
        m.checksums.push_back(v);
    }
    if (!parse_hex64(j.at("image_digest").get<std::string>(), &m.image_digest))
        return "bad image digest";
    if (m.is_full() && m.checksums.size() != m.block_count())
        return "full backup without a checksum for every block";
    if (m.stored_blocks != m.checksums.size())
        return "stored_blocks " + std::to_string(m.stored_blocks) + " for " + std::to_string(m.checksums.size()) +
               " checksums";
    // The first test keeps the subtraction in the second from wrapping. With 10 stored and 4 zero
    // blocks, 6 compressed ones pass and 7 do not.
    if (m.zero_blocks > m.stored_blocks || m.compressed_blocks > m.stored_blocks - m.zero_blocks)
        return "more zero and compressed blocks than stored blocks";
    return "";
}

}  // namespace

std::optional<Manifest> Manifest::from_json_text(const std::string &text, std::string *error)
{
    try {
        const json j = json::parse(text);
        if (!j.is_object() || j.value("format", std::string()) != FORMAT) {
            *error = "unknown manifest format";
            return std::nullopt;
        }
        Manifest m;
        // The order is needed: parse_checksums() relies on the kind set here and on the numbers
        // read next. Each step runs only while why is empty, so the first fault found is the one
        // reported.
        std::string why = parse_identity(j, m);
        if (why.empty())
            why = parse_numbers(j, m);
        if (why.empty())
            why = parse_checksums(j, m);
        // read_backup() opens data.zbk by its fixed name, whatever the manifest says, so a
        // manifest naming another file is refused rather than ignored.
        for (const auto &[key, want] : {std::pair<const char *, const char *>{"checksum", "xxh3_64"},
                                        {"data_file", "data.zbk"},
                                        {"bitmap_file", "bitmap.bin"}})
            if (why.empty())
                why = fixed_field(j, key, want);
        if (!why.empty()) {
            *error = why;
            return std::nullopt;
        }
        m.time_text = j.value("time", std::string());
        // prune() counts backups by this text, so those without a source are counted together as
        // one volume.
        m.source = j.value("source", std::string());
        return m;
    } catch (const std::exception &e) {
        *error = std::string("unreadable manifest: ") + e.what();
        return std::nullopt;
    }
}

}  // namespace zepagent

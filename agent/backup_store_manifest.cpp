// Manifests: what a backup is, as manifest.json in its directory.
#include "backup_store.h"

#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "bitmap.h"

using json = nlohmann::json;

namespace zepagent {

namespace {

constexpr const char *FORMAT = "zepbackup-1";

// Pads to 16 digits, so 255 becomes 00000000000000ff; the 17th byte is for the terminator.
// Checksums are kept as strings because many JSON readers hold numbers as doubles, which are exact
// only up to 53 bits.
std::string hex64(std::uint64_t v)
{
    char buf[17];
    std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// Accepts 1 to 16 lowercase digits, without prefix or sign, and leaves *out alone on failure.
bool parse_hex64(const std::string &s, std::uint64_t *out)
{
    // Sixteen digits fill 64 bits exactly; a longer string would push its first digits out of the
    // value.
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
        // Each digit moves the earlier ones up by four bits: "1f" gives 1, then 1 * 16 + 15 = 31.
        v = v << 4 | static_cast<std::uint64_t>(d);
    }
    *out = v;
    return true;
}

}  // namespace

const char *kind_name(BackupKind k) { return k == BackupKind::full ? "full" : "incremental"; }

std::uint64_t block_checksum(const void *data, std::size_t len) { return XXH3_64bits(data, len); }

// The last block may be short. With 100000 bytes in blocks of 65536, block 0 has 65536 bytes,
// block 1 has 34464 and block 2 has 0.
std::uint32_t Manifest::block_length(std::uint64_t block) const
{
    const std::uint64_t start = block * block_size;
    if (start >= volume_length)
        return 0;
    // The minimum is taken in 64 bits, since the rest of a large volume may not fit in 32; the
    // result is at most block_size and does.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(block_size, volume_length - start));
}

// The directory is left out, as list() fills it in from where the manifest was found. The
// checksum, data_file and bitmap_file entries describe the backup but are not read back by
// from_json_text.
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
    // The JSON library sorts object keys by default, so the order of the assignments above does
    // not show in the file.
    return j.dump(1) + "\n";
}

// Entries read with at() are required: a missing one throws, and the handler at the end turns that
// into nullopt with *error. Those read with value() fall back to a default when absent, but a
// wrong type still throws.
std::optional<Manifest> Manifest::from_json_text(const std::string &text, std::string *error)
{
    try {
        const json j = json::parse(text);
        if (j.at("format").get<std::string>() != FORMAT) {
            *error = "unknown manifest format";
            return std::nullopt;
        }
        Manifest m;
        const auto uuid = Uuid::from_hex(j.at("uuid").get<std::string>());
        if (!uuid) {
            *error = "bad uuid";
            return std::nullopt;
        }
        m.uuid = *uuid;
        const std::string kind = j.at("kind").get<std::string>();
        if (kind == "full") {
            m.kind = BackupKind::full;
        } else if (kind == "incremental") {
            m.kind = BackupKind::incremental;
            const auto parent = Uuid::from_hex(j.at("parent_uuid").get<std::string>());
            if (!parent) {
                *error = "bad parent uuid";
                return std::nullopt;
            }
            m.parent = *parent;
        } else {
            *error = "unknown kind " + kind;
            return std::nullopt;
        }
        m.seq = j.at("seq").get<std::uint64_t>();
        m.volume_length = j.at("volume_length").get<std::uint64_t>();
        m.volume_start = j.at("volume_start").get<std::uint64_t>();
        m.block_size = j.at("block_size").get<std::uint32_t>();
        // Restore and verify use block buffers of BLOCK_SIZE bytes, so no other size is accepted.
        // The check also comes before block_count(), which divides by this value.
        if (m.block_size != BLOCK_SIZE) {
            *error = "unsupported block size";
            return std::nullopt;
        }
        m.time_text = j.value("time", std::string());
        m.time_unix = j.value("time_unix", std::int64_t{0});
        m.source = j.value("source", std::string());
        for (const auto &c : j.at("checksums")) {
            std::uint64_t v;
            if (!parse_hex64(c.get<std::string>(), &v)) {
                *error = "bad checksum";
                return std::nullopt;
            }
            m.checksums.push_back(v);
        }
        if (!parse_hex64(j.at("image_digest").get<std::string>(), &m.image_digest)) {
            *error = "bad image digest";
            return std::nullopt;
        }
        m.data_bytes = j.value("data_bytes", std::uint64_t{0});
        m.stored_blocks = j.value("stored_blocks", std::uint64_t{0});
        m.zero_blocks = j.value("zero_blocks", std::uint64_t{0});
        m.compressed_blocks = j.value("compressed_blocks", std::uint64_t{0});
        // An incremental's count cannot be checked here because it depends on bitmap.bin;
        // merge_chain_checksums and read_backup compare it later.
        if (m.is_full() && m.checksums.size() != m.block_count()) {
            *error = "full backup without a checksum for every block";
            return std::nullopt;
        }
        return m;
    } catch (const std::exception &e) {
        *error = std::string("unreadable manifest: ") + e.what();
        return std::nullopt;
    }
}

}  // namespace zepagent

// Writing a backup: data.zbk record by record, then the bitmap and the manifest, and the move of
// the finished backup into place.
#include "backup_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "backup_store_internal.h"

namespace fs = std::filesystem;

namespace zepagent {

using namespace store_internal;

namespace {

// True only when every byte was written, flushed if sync asks for it, and the close succeeded. A
// failure can leave a short file behind, which commit() clears away with the whole partial
// directory.
bool write_file_synced(const fs::path &p, const void *data, std::size_t len, bool sync)
{
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const auto *c = static_cast<const std::uint8_t *>(data);
    std::size_t left = len;
    while (left) {
        const ssize_t n = ::write(fd, c, left);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        c += n;
        left -= static_cast<std::size_t>(n);
    }
    const bool ok = !sync || ::fsync(fd) == 0;
    // The close comes first in the expression, so the descriptor is released even when the fsync
    // failed.
    return ::close(fd) == 0 && ok;
}

// Makes a rename inside dir durable, as far as that works: a failure here is not reported.
void sync_dir(const fs::path &dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

BackupWriter::~BackupWriter()
{
    if (!done_)
        abort();
}

bool BackupWriter::write_raw(const void *p, std::size_t len) { return std::fwrite(p, 1, len, data_) == len; }

// Blocks must come in exactly the order of blocks_: with {3, 7} planned, handing in 7 first fails.
// A refusal sticks in failed_, so later calls and commit() fail too. May wait in submit() until
// store_blocks() frees a place.
bool BackupWriter::add_block(std::uint64_t block, const std::uint8_t *data)
{
    if (done_ || failed_ || store_failed_.load() || next_ >= blocks_.size() || blocks_[next_] != block) {
        failed_ = true;
        return false;
    }
    encoder_->submit(block, data, m_.block_length(block));
    ++next_;
    return true;
}

// Appends the header and then the payload, so a zero block takes up a header alone. The counters
// and checksums change only after both writes succeeded.
bool BackupWriter::write_block(const EncodedBlock &e)
{
    const RecordHeader r{e.block, static_cast<std::uint32_t>(e.payload.size()), e.encoding};
    if (!write_raw(&r, sizeof(r)) || (!e.payload.empty() && !write_raw(e.payload.data(), e.payload.size())))
        return false;
    m_.data_bytes += sizeof(r) + r.stored_len;
    m_.checksums.push_back(e.checksum);
    image_checksums_[e.block] = e.checksum;
    ++m_.stored_blocks;
    m_.zero_blocks += e.encoding == ENC_ZERO;
    m_.compressed_blocks += e.encoding == ENC_ZSTD;
    return true;
}

// After a failed write the rest is only taken back, so that the caller never waits for room.
void BackupWriter::store_blocks()
{
    while (const EncodedBlock *e = encoder_->next()) {
        if (!store_failed_.load() && !write_block(*e))
            store_failed_ = true;
        encoder_->pop();
    }
}

bool BackupWriter::finish_storing()
{
    // finish() must precede the join, or store_blocks() would wait in next() forever. Once joined,
    // a further call only reports the result.
    if (store_thread_.joinable()) {
        encoder_->finish();
        store_thread_.join();
    }
    return !store_failed_.load();
}

bool BackupWriter::commit(std::string *error)
{
    auto fail = [&](const std::string &why) {
        if (error)
            *error = why;
        abort();
        return false;
    };
    // After a successful commit abort() finds done_ set, so a second commit() fails without
    // removing anything.
    if (done_)
        return fail("backup already finished");
    if (failed_)
        return fail("writing the backup failed");
    if (next_ != blocks_.size())
        return fail("backup incomplete: " + std::to_string(next_) + " of " + std::to_string(blocks_.size()) +
                    " blocks");
    // Past this join no other thread writes to data_ or m_.
    if (!finish_storing())
        return fail("writing the backup failed");
    if (std::fflush(data_) != 0 || (sync_ && ::fsync(fileno(data_)) != 0))
        return fail("cannot flush data.zbk");
    if (std::fclose(data_) != 0) {
        // fclose gives up the stream even when it fails, so abort() must not close it again.
        data_ = nullptr;
        return fail("cannot close data.zbk");
    }
    data_ = nullptr;
    if (!m_.is_full() && !write_file_synced(partial_dir_ / "bitmap.bin", bitmap_.data(), bitmap_.size(), sync_))
        return fail("cannot write bitmap.bin");
    m_.image_digest = digest_of(image_checksums_);
    // Taken before the scan and kept in scope past the rename, so the sequence number and the
    // parent check still hold when the backup appears.
    StoreLock lock;
    std::string why;
    if (!lock.take(store_dir_, lock_wait_, &why))
        return fail(why);
    const StoreScan s = BackupStore(store_dir_).scan();
    if (!s.ok)
        return fail(s.error);
    if (s.highest_seq >= MAX_SEQ)
        return fail("the store " + store_dir_.string() + " has used its last sequence number " + std::to_string(MAX_SEQ));
    if (!m_.is_full() && std::none_of(s.backups.begin(), s.backups.end(), [&](const Manifest &b) { return b.uuid == m_.parent; }))
        return fail("its parent " + m_.parent.hex() + " was deleted from the store while the backup was written");
    // With 41 as the highest number in the scan, this backup becomes 42.
    m_.seq = s.highest_seq + 1;
    const std::string text = m_.to_json_text();
    if (!write_file_synced(partial_dir_ / "manifest.json", text.data(), text.size(), sync_))
        return fail("cannot write manifest.json");
    const fs::path final_dir = store_dir_ / m_.dir_name();
    std::error_code ec;
    // All files are complete by now, so the final name never shows a half-written backup.
    fs::rename(partial_dir_, final_dir, ec);
    if (ec)
        return fail("cannot move the backup into place: " + ec.message());
    if (sync_)
        sync_dir(store_dir_);
    m_.dir = final_dir;
    done_ = true;
    release_partial();
    return true;
}

void BackupWriter::release_partial()
{
    if (partial_fd_ >= 0)
        ::close(partial_fd_);
    partial_fd_ = -1;
}

// The storing thread is joined before data_ is closed under it. Removal errors are ignored, and
// done_ makes later add_block() calls fail.
void BackupWriter::abort()
{
    finish_storing();
    if (data_) {
        std::fclose(data_);
        data_ = nullptr;
    }
    if (!done_ && !partial_dir_.empty()) {
        std::error_code ec;
        fs::remove_all(partial_dir_, ec);
    }
    release_partial();
    done_ = true;
}

}  // namespace zepagent

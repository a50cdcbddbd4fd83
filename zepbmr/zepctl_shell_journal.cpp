// Front end of the live-restore driver: the journal of changed bitmap bytes. Every change of a
// byte of the increment or bdchanged bitmap is appended, in order, to the session's journal; the
// agent collects the filled journal while a spare takes the next changes, so it keeps its copy of
// both bitmaps current without reading them whole.
#include <cstring>
#include <utility>

#include "kern/mm.h"
#include "zepbmr/zepctl_shell.h"

namespace zepbmr {

namespace {

constexpr std::uint32_t BDCHANGED_ENTRY = 1u << 31;

// The 24-byte record the agent's readbuf points at: its two buffers in, what was delivered out.
struct collection {
    std::uint64_t bytes;
    std::uint64_t positions;
    std::uint32_t count;
    std::uint32_t capacity;
};
static_assert(sizeof(collection) == 24);

void release_journal(bitmapoffset *j)
{
    if (!j)
        return;
    kern::kfree(j->bitmap_pos);
    kern::kfree(j->bitmap_byte);
    kern::kfree(j);
}

void append(bitmapoffset *j, std::uint32_t entry, std::uint8_t byte)
{
    j->bitmap_byte[j->pos] = byte;
    j->bitmap_pos[j->pos] = entry;
    ++j->pos;
}

// Copies the entries of from into the empty journal to, which is at least as large.
void copy_entries(bitmapoffset *to, const bitmapoffset *from)
{
    std::memcpy(to->bitmap_byte, from->bitmap_byte, from->pos);
    std::memcpy(to->bitmap_pos, from->bitmap_pos, from->pos * sizeof(std::uint32_t));
    to->pos = from->pos;
}

bool journal_full(session *s) { return s->bitmap_offset_cur->pos >= s->bitmap_offset_cur->size; }

// The journal is full: both journals are replaced by ones of twice the capacity, the entries
// of both kept (the spare holds entries a failed copy to the agent left undelivered). Allocates
// with no lock held; a collection that swapped the journal meanwhile leaves room, and the new
// journals go unused.
int grow_and_append(session *s, std::uint32_t entry, std::uint8_t byte)
{
    sess_ctl *ctl = ctl_of(s);
    kern::down(&ctl->sess_journal_sem);
    zepbitmap_lock(s, 1);
    const std::uint32_t size = s->bitmap_offset_cur->size;
    zepbitmap_lock(s, 0);
    bitmapoffset *cur = malloc_bitmapoffset(static_cast<std::int32_t>(size * 2));
    bitmapoffset *spare = cur ? malloc_bitmapoffset(static_cast<std::int32_t>(size * 2)) : nullptr;
    if (!spare) {
        release_journal(cur);
        kern::up(&ctl->sess_journal_sem);
        return -1;
    }
    zepbitmap_lock(s, 1);
    if (journal_full(s)) {
        copy_entries(cur, s->bitmap_offset_cur);
        copy_entries(spare, s->bitmap_offset_copy);
        std::swap(s->bitmap_offset_cur, cur);
        std::swap(s->bitmap_offset_copy, spare);
        append(s->bitmap_offset_cur, entry, byte);
    } else {
        append(s->bitmap_offset_cur, entry, byte);
    }
    zepbitmap_lock(s, 0);
    // The old pair after a growth, the unused new pair otherwise.
    release_journal(cur);
    release_journal(spare);
    kern::up(&ctl->sess_journal_sem);
    return 0;
}

}  // namespace

bitmapoffset *malloc_bitmapoffset(std::int32_t size)
{
    if (size <= 0)
        return nullptr;
    auto *j = static_cast<bitmapoffset *>(kern::kzalloc(sizeof(bitmapoffset), kern::GFP_KERNEL));
    if (!j)
        return nullptr;
    const auto n = static_cast<std::size_t>(size);
    j->bitmap_pos = static_cast<std::uint32_t *>(kern::kmalloc(n * sizeof(std::uint32_t), kern::GFP_KERNEL));
    j->bitmap_byte = static_cast<std::uint8_t *>(kern::kmalloc(n, kern::GFP_KERNEL));
    if (!j->bitmap_pos || !j->bitmap_byte) {
        release_journal(j);
        return nullptr;
    }
    j->pos = 0;
    j->size = static_cast<std::uint32_t>(size);
    return j;
}

void free_bitmapoffset(session *s)
{
    release_journal(std::exchange(s->bitmap_offset_cur, nullptr));
    release_journal(std::exchange(s->bitmap_offset_copy, nullptr));
}

int add_bitmapoffset(session *s, std::uint32_t pos, std::uint8_t byte, int type)
{
    const std::uint32_t entry = type ? pos | BDCHANGED_ENTRY : pos;
    zepbitmap_lock(s, 1);
    if (!journal_full(s)) {
        append(s->bitmap_offset_cur, entry, byte);
        zepbitmap_lock(s, 0);
        return 0;
    }
    zepbitmap_lock(s, 0);
    return grow_and_append(s, entry, byte);
}

namespace {

bool holds_entries(const bitmapoffset *j) { return j && j->pos != 0; }

}  // namespace

// Entries a failed copy left in the spare count too.
int ishave_bitmapoffset(session *s)
{
    zepbitmap_lock(s, 1);
    const int have = holds_entries(s->bitmap_offset_cur) || holds_entries(s->bitmap_offset_copy) ? 1 : 0;
    zepbitmap_lock(s, 0);
    return have;
}

// Hands the filled journal to the agent: swapped with the spare under the lock, copied out with
// none held. Entries a failed copy could not deliver stay in the spare and are delivered first by
// the next collection, the journal's newer entries after them by the one after.
int get_bitmapoffset(session *s, readbuf *rb)
{
    rb->start_pos = 0;
    rb->buflen = 0;
    sess_ctl *ctl = ctl_of(s);
    kern::down(&ctl->sess_journal_sem);
    int ret = 0;
    collection rec{};
    zepbitmap_lock(s, 1);
    const bool undelivered = holds_entries(s->bitmap_offset_copy);
    const bool empty = !undelivered && (!holds_entries(s->bitmap_offset_cur) || s->bitmap_offset_cur->size == 0);
    zepbitmap_lock(s, 0);
    if (empty) {
        ret = 0;
    } else if (zep_copy_from_user(&rec, reinterpret_cast<const void *>(rb->buf), sizeof(rec))) {
        ret = -1;
    } else {
        zepbitmap_lock(s, 1);
        if (!undelivered)
            std::swap(s->bitmap_offset_cur, s->bitmap_offset_copy);
        bitmapoffset *out = s->bitmap_offset_copy;
        zepbitmap_lock(s, 0);
        // Only a growth replaces the spare, and it waits for sess_journal_sem.
        rec.count = out->pos;
        rec.capacity = out->size;
        if (zep_copy_to_user(reinterpret_cast<void *>(rec.bytes), out->bitmap_byte, out->pos) ||
            zep_copy_to_user(reinterpret_cast<void *>(rec.positions), out->bitmap_pos,
                             out->pos * sizeof(std::uint32_t)) ||
            zep_copy_to_user(reinterpret_cast<void *>(rb->buf), &rec, sizeof(rec))) {
            ret = -1;
        } else {
            zepbitmap_lock(s, 1);
            out->pos = 0;
            zepbitmap_lock(s, 0);
        }
    }
    kern::up(&ctl->sess_journal_sem);
    return ret;
}

void clear_bitmapoffset(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    kern::down(&ctl->sess_journal_sem);
    zepbitmap_lock(s, 1);
    for (bitmapoffset *j : {s->bitmap_offset_cur, s->bitmap_offset_copy})
        if (j)
            j->pos = 0;
    zepbitmap_lock(s, 0);
    kern::up(&ctl->sess_journal_sem);
}

}  // namespace zepbmr

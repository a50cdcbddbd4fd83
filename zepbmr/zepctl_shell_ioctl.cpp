// Front end of the live-restore driver: the control device "tarnelctl". Its file operations, the
// binding of a file to a session, the module-wide commands and the session commands.
//
// A file bound to a session holds a reference on its records, and so does every call for its
// duration: a session detached through one file stays readable (stopped) for the others until
// they are closed or bound elsewhere. Commands that attach volumes or change what the whole
// driver does need the administrator capability: anyone who can open the device could otherwise
// attach any block device and write blocks to it through a restore.
#include <cerrno>

#include "kern/fs.h"
#include "kern/printk.h"
#include "kern/sched.h"
#include "kern/uaccess.h"
#include "zepbmr/zepctl_shell.h"
#include "zepbmr/zepctl_shell_internal.h"

namespace zepbmr {

namespace {

constexpr unsigned IOC_NOOP = 0xCA00;        // answers -13
constexpr unsigned IOC_RESERVED = 0xC018CA10;   // answers -22
constexpr unsigned long BARE_ALL_ONES = ~0UL;

// ---- Binding ----------------------------------------------------------------------------------

// The file's session with a reference for the call; null when none is bound.
session *pin_bound(kern::file *f)
{
    kern::spin_lock(&sess_lock);
    auto *s = static_cast<session *>(f->private_data);
    if (s)
        session_get_locked(s);
    kern::spin_unlock(&sess_lock);
    return s;
}

// Binds the file to s (whose reference for the binding the caller holds), or unbinds it (s
// null), dropping the reference of the session it was bound to.
void bind_file(kern::file *f, session *s)
{
    kern::spin_lock(&sess_lock);
    auto *old = static_cast<session *>(f->private_data);
    f->private_data = s;
    kern::spin_unlock(&sess_lock);
    if (old)
        session_put(old);
}

// ---- Module-wide commands -----------------------------------------------------------------------

// The agent's threads are stopped by SIGUSR1 (and SIGTERM unless all is asked); nothing blocks
// SIGKILL or SIGSTOP.
void block_agent_signals(bool all_but_usr1)
{
    kern::sigset_t set;
    kern::sigfillset(&set);
    kern::sigdelset(&set, SIGUSR1);
    if (!all_but_usr1)
        kern::sigdelset(&set, SIGTERM);
    kern::sigdelset(&set, SIGKILL);
    kern::sigdelset(&set, SIGSTOP);
    kern::sigprocmask(SIG_BLOCK, &set, nullptr);
}

long init_dev_command(kern::file *f, unsigned long arg)
{
    if (arg == 0 || arg == BARE_ALL_ONES) {
        block_agent_signals(arg == BARE_ALL_ONES);
        return 0;
    }
    if (!kern::capable(kern::CAP_SYS_ADMIN))
        return -EPERM;
    devno d;
    if (kern::copy_from_user(&d, reinterpret_cast<const void *>(arg), sizeof(d)))
        return -EACCES;
    session *s = nullptr;
    bool created = false;
    const int ret = init_dev(static_cast<kern::dev_t>(d.major << 20 | (d.minor & 0xFFFFF)), &s, &created);
    if (ret)
        return ret;
    bind_file(f, s);
    if (created)
        block_agent_signals(true);
    return 0;
}

// Saves the bitmaps of every session in live restore, one after the other.
long save_bitmap_command(unsigned long arg)
{
    std::int32_t count = 0;
    if (kern::copy_from_user(&count, reinterpret_cast<const void *>(arg), sizeof(count)))
        return -EACCES;
    // A save that failed is told: the area's header still names the copy saved before, so the
    // agent must not count on the bitmaps of this one.
    bool failed = false;
    for_each_restoring([count, &failed](session *s) { failed |= save_bitmap(s, count) != 0; });
    return failed ? -EIO : 0;
}

// A value takes effect only while the setting is not negative; the bare values always do.
long set_autorecovery_command(unsigned long arg)
{
    if (arg == 0) {
        g_autorecovery = 0;
        return 0;
    }
    if (arg == BARE_ALL_ONES) {
        g_autorecovery = -2;
        return 0;
    }
    std::int32_t value = 0;
    if (kern::copy_from_user(&value, reinterpret_cast<const void *>(arg), sizeof(value)))
        return -EACCES;
    if (g_autorecovery.load() >= 0)
        g_autorecovery = value;
    return 0;
}

long get_autorecovery_endio(unsigned long arg)
{
    kern::printk("%s: autorecovery bi_end_io is %p.\n", "zepctl_unlock_ioctl",
                 reinterpret_cast<void *>(bio_end_io_autorecovery));
    const auto address = reinterpret_cast<std::uint64_t>(bio_end_io_autorecovery);
    return static_cast<long>(kern::copy_to_user(reinterpret_cast<void *>(arg), &address, sizeof(address)));
}

bool is_global(unsigned cmd)
{
    return cmd == IOC_NOOP || cmd == ZEPBMR_IOC_INIT_DEV || cmd == ZEPBMR_IOC_SAVE_BITMAP ||
           cmd == ZEPBMR_IOC_SET_AUTORECOVERY || cmd == IOC_RESERVED || cmd == ZEPBMR_IOC_END_VOLRESTORE;
}

long global_command(kern::file *f, unsigned cmd, unsigned long arg)
{
    const bool needs_admin =
        cmd == ZEPBMR_IOC_SAVE_BITMAP || cmd == ZEPBMR_IOC_END_VOLRESTORE || cmd == ZEPBMR_IOC_SET_AUTORECOVERY;
    if (needs_admin && !kern::capable(kern::CAP_SYS_ADMIN))
        return -EPERM;
    switch (cmd) {
    case ZEPBMR_IOC_INIT_DEV: return init_dev_command(f, arg);
    case ZEPBMR_IOC_SAVE_BITMAP: return save_bitmap_command(arg);
    case ZEPBMR_IOC_SET_AUTORECOVERY: return set_autorecovery_command(arg);
    case ZEPBMR_IOC_END_VOLRESTORE: return end_volrestore(reinterpret_cast<void *>(arg));
    case IOC_RESERVED: return -EINVAL;
    default: return -EACCES;
    }
}

// ---- Session commands ---------------------------------------------------------------------------

template <class T>
bool copy_in(T *rec, unsigned long arg)
{
    return kern::copy_from_user(rec, reinterpret_cast<const void *>(arg), sizeof(T)) == 0;
}

long copy_back(unsigned long arg, const readbuf &rb)
{
    return static_cast<long>(kern::copy_to_user(reinterpret_cast<void *>(arg), &rb, sizeof(rb)));
}

long session_command(session *s, unsigned cmd, unsigned long arg)
{
    void *uarg = reinterpret_cast<void *>(arg);
    volinfo vi;
    resultinfo ri;
    readbuf rb;
    long ret;
    switch (cmd) {
    case ZEPBMR_IOC_TAKE_SNAPSHOT:
        return copy_in(&vi, arg) ? take_snapshot(s, &vi, uarg) : -EACCES;
    case ZEPBMR_IOC_RELEASE_SNAPSHOT:
        return copy_in(&ri, arg) ? release_snapshot(s, &ri) : -EACCES;
    case ZEPBMR_IOC_IS_SNAPSHOT_EXIST:
        return copy_in(&vi, arg) ? is_snapshot_exist(s, uarg) : -EACCES;
    case ZEPBMR_IOC_GET_VERIFYINFO: return get_verifyinfo(s, uarg);
    case ZEPBMR_IOC_RELEASE_VOLRESTORE: return release_volrestore(s);
    case ZEPBMR_IOC_GET_AUTORECOVERY_ENDIO: return get_autorecovery_endio(arg);
    default: break;
    }
    if (!copy_in(&rb, arg))
        return -EACCES;
    switch (cmd) {
    case ZEPBMR_IOC_TAKE_VOLRESTORE:
    case ZEPBMR_IOC_GET_INCREMENTBITMAP: {
        ret = cmd == ZEPBMR_IOC_TAKE_VOLRESTORE ? take_volrestore(s, &rb) : get_incrementbitmap(s, &rb);
        const long copied = copy_back(arg, rb);
        return ret ? ret : copied;
    }
    case ZEPBMR_IOC_MAINTAIN_BEGIN:
        ret = maintain_begin(s, &rb);
        return ret ? ret : copy_back(arg, rb);
    case ZEPBMR_IOC_MAINTAIN_END: return maintain_end(s, &rb);
    case ZEPBMR_IOC_SET_EXCEPTIONBITMAP: return set_exceptionbitmap(s, reinterpret_cast<const void *>(rb.buf), rb.buflen);
    case ZEPBMR_IOC_SET_BITMAPRANGE: return bind_savebitmap(s, &rb);
    default: return -EACCES;
    }
}

bool is_maintenance(unsigned cmd) { return cmd == ZEPBMR_IOC_MAINTAIN_BEGIN || cmd == ZEPBMR_IOC_MAINTAIN_END; }

// Commands any thread of the agent may send; the others only the thread that attached last.
bool any_thread(unsigned cmd) { return is_maintenance(cmd) || cmd == ZEPBMR_IOC_GET_AUTORECOVERY_ENDIO; }

// A session command, the session pinned for the call: its owner checked, one maintenance call
// at a time, then inside the session as a user.
long bound_command(kern::file *f, session *s, unsigned cmd, unsigned long arg)
{
    sess_ctl *ctl = ctl_of(s);
    kern::spin_lock(&sess_lock);
    const bool owner = ctl->pid_work == kern::current()->pid;
    kern::spin_unlock(&sess_lock);
    if (!owner && !any_thread(cmd))
        return -EINVAL;
    if (is_maintenance(cmd) && kern::down_interruptible(&ctl->sess_maintain_sem))
        return -EINTR;
    long ret = zep_user_get(s);
    if (ret == 0 && cmd == ZEPBMR_IOC_EXIT_DEV) {
        ret = exit_dev(s);
        bind_file(f, nullptr);
    } else if (ret == 0) {
        ret = session_command(s, cmd, arg);
        zep_user_put(s);
    }
    if (is_maintenance(cmd))
        kern::up(&ctl->sess_maintain_sem);
    return ret;
}

// ---- File operations ----------------------------------------------------------------------------

bool unloading() { return zepctl_major.load() == 0 || g_cur_sess.load() == STOPPING_ALL; }

long zepctl_unlock_ioctl(kern::file *f, unsigned int cmd, unsigned long arg)
{
    if (unloading())
        return -1;
    if (is_global(cmd))
        return global_command(f, cmd, arg);
    session *s = pin_bound(f);
    if (!s)
        return cmd == ZEPBMR_IOC_GET_AUTORECOVERY_ENDIO ? get_autorecovery_endio(arg) : -EINVAL;
    const long ret = bound_command(f, s, cmd, arg);
    session_put(s);
    return ret;
}

// The gates of the agent's data channel: exactly one request read, one answer written.
template <class Call>
ssize_t channel_call(kern::file *f, Call call)
{
    if (unloading())
        return -1;
    session *s = pin_bound(f);
    if (!s)
        return -1;
    ssize_t ret = -1;
    if (zep_user_get(s) == 0) {
        const std::uint32_t st = s->status.load();
        if (!unloading() && (st == SESS_SNAPSHOT || st == SESS_VOLRESTORE))
            ret = call(s);
        zep_user_put(s);
    }
    session_put(s);
    return ret;
}

ssize_t zepctl_read(kern::file *f, char *ubuf, size_t count, kern::loff_t * /*pos*/)
{
    if (count != REQUEST_SIZE)
        return -1;
    return channel_call(f, [&](session *s) { return static_cast<ssize_t>(core_read(s, ubuf, REQUEST_SIZE)); });
}

ssize_t zepctl_write(kern::file *f, const char *ubuf, size_t count, kern::loff_t * /*pos*/)
{
    if (!ubuf || count != ANSWER_SIZE)
        return -1;
    return channel_call(f, [&](session *s) { return static_cast<ssize_t>(core_write(s, ubuf, ANSWER_SIZE)); });
}

unsigned int zepctl_poll(kern::file * /*f*/, kern::poll_table * /*wait*/) { return 0; }

int zepctl_open(kern::inode * /*ino*/, kern::file *f)
{
    f->private_data = nullptr;
    return 0;
}

// Closing leaves the session attached; only the file's binding goes.
int zepctl_release(kern::inode * /*ino*/, kern::file *f)
{
    bind_file(f, nullptr);
    return 0;
}

}  // namespace

const kern::file_operations zepctl_ops = {
    .owner = &zepbmr_module,
    .read = zepctl_read,
    .write = zepctl_write,
    .poll = zepctl_poll,
    .unlocked_ioctl = zepctl_unlock_ioctl,
    .open = zepctl_open,
    .release = zepctl_release,
};

}  // namespace zepbmr

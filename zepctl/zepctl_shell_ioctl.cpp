// Front end of the snapshot driver: the control device /dev/zepctl. Its handles, the install and
// teardown of sessions, the module-wide settings, the session commands and the agent's data
// channel (read and write on a worker handle).
#include <cerrno>
#include <cstddef>

#include "kern/fs.h"
#include "kern/printk.h"
#include "kern/sched.h"
#include "kern/uaccess.h"
#include "zepctl_shell.h"
#include "zepctl_shell_internal.h"

namespace zepctl {

// ---- The control device -----------------------------------------------------------------

namespace {

// A session lives while a handle is attached to it or a call of a handle is in progress on
// it; the last of them frees a stopped session.
session *pin_session(kern::file *f)
{
    kern::spin_lock(&sess_lock);
    auto *s = static_cast<session *>(f->private_data);
    if (s)
        ctl_of(s)->sess_refs++;
    kern::spin_unlock(&sess_lock);
    return s;
}

void unpin_session(session *s)
{
    if (!s)
        return;
    kern::spin_lock(&sess_lock);
    sess_ctl *ctl = ctl_of(s);
    const bool last = --ctl->sess_refs == 0 && ctl->sess_unlinked;
    kern::spin_unlock(&sess_lock);
    if (last)
        _destroy_session(s);
}

// sess_lock held.
void attach_handle(kern::file *f, session *s)
{
    f->private_data = s;
    ctl_of(s)->sess_refs++;
}

void detach_handle(kern::file *f)
{
    kern::spin_lock(&sess_lock);
    auto *s = static_cast<session *>(f->private_data);
    f->private_data = nullptr;
    kern::spin_unlock(&sess_lock);
    unpin_session(s);
}

// Holds a session for the duration of one call on a handle.
struct pinned_session {
    explicit pinned_session(kern::file *f) : s(pin_session(f)) {}
    ~pinned_session() { unpin_session(s); }
    pinned_session(const pinned_session &) = delete;
    pinned_session &operator=(const pinned_session &) = delete;
    session *s;
};

kern::dev_t devno_to_dev(const devno &d) { return (d.major << 20) | (d.minor & 0xFFFFF); }

// The session installed for dev (sess_lock held).
session *find_session(kern::dev_t dev)
{
    for (session *s = g_sess_head; s; s = s->next)
        if (ctl_of(s)->sess_dev == dev)
            return s;
    return nullptr;
}

// Attaches the handle to the session of dev when there is one (sess_lock held): -EEXIST then,
// -EINVAL when the handle is attached already (a concurrent install or init on the same handle
// may have attached it meanwhile), 0 when the device has no session yet.
int attach_to_existing(kern::file *f, kern::dev_t dev)
{
    if (f->private_data)
        return -EINVAL;
    if (session *existing = find_session(dev)) {
        attach_handle(f, existing);
        return -EEXIST;
    }
    return 0;
}

// Puts a new session on the list with the handle attached, unless another install for the device
// won the race since the search; on failure the session is freed.
int link_new_session(kern::file *f, session *s, kern::dev_t dev)
{
    kern::spin_lock(&sess_lock);
    int ret = attach_to_existing(f, dev);
    if (ret) {
        kern::spin_unlock(&sess_lock);
        free_session(s);
        return ret;
    }
    ret = init_sess_core(s);
    if (ret == 0) {
        zep_set_mb(&s->status, SESS_INIT);
        s->bu_count = 0;
        s->next = g_sess_head;
        g_sess_head = s;
        attach_handle(f, s);
    }
    kern::spin_unlock(&sess_lock);
    if (ret) {
        free_session(s);
        kern::printk("%s: Install driver for device [MAJOR:MINOR=%u:%u] failed, ret=%d\n", "install_dev",
                     dev_major(dev), dev_minor(dev), ret);
    }
    return ret;
}

// Starts the new session's threads; without them the session is taken down again.
int start_new_session(kern::file *f, session *s, kern::dev_t dev)
{
    if (start_session_threads(s)) {
        zep_down(s);
        stop_session(s);
        detach_handle(f);
        kern::printk("%s: Install driver for device [MAJOR:MINOR=%u:%u] failed, ret=%d\n", "install_dev",
                     dev_major(dev), dev_minor(dev), 1);
        return 1;
    }
    if (gbu_queue_depth != 0)
        kern::printk("%s: Bu queue depth: %d, anticipatory queue depth: %d\n", "install_dev",
                     gbu_queue_depth.load(), gbu_pre_queue_depth.load());
    kern::printk("%s: Install driver for device [MAJOR:MINOR=%u:%u] success\n", "install_dev", dev_major(dev),
                 dev_minor(dev));
    return 0;
}

int install_dev(kern::file *f, const void *uarg)
{
    devno d;
    if (kern::copy_from_user(&d, uarg, sizeof(d)))
        return -EACCES;
    const kern::dev_t dev = devno_to_dev(d);

    kern::spin_lock(&sess_lock);
    int ret = attach_to_existing(f, dev);
    kern::spin_unlock(&sess_lock);
    if (ret)
        return ret;

    session *s = nullptr;
    ret = alloc_session(dev, &s);
    if (ret)
        return ret;
    ret = link_new_session(f, s, dev);
    if (ret)
        return ret;
    return start_new_session(f, s, dev);
}

int init_dev(kern::file *f, const void *uarg)
{
    devno d;
    if (kern::copy_from_user(&d, uarg, sizeof(d)))
        return -EACCES;
    const kern::dev_t dev = devno_to_dev(d);
    kern::spin_lock(&sess_lock);
    session *s = find_session(dev);
    int ret = 0;
    if (f->private_data)
        ret = -EINVAL;
    else if (!s)
        ret = -ENODEV;
    else if (ctl_of(s)->pid_work != 0)
        ret = -EEXIST;
    else {
        ctl_of(s)->pid_work = kern::current()->pid;
        attach_handle(f, s);
    }
    kern::spin_unlock(&sess_lock);
    return ret;
}

int uninstall_dev(kern::file *f, session *s)
{
    sess_ctl *ctl = ctl_of(s);
    const kern::dev_t dev = ctl->sess_dev;
    // A command holding sess_sem while it waits for the agent gives up first.
    wake_all_waiters(ctl);
    zep_down(s);
    if (s->status == SESS_STOPPED) {
        zep_up(s);
    } else if (ctl->pid_work != 0) {
        // The worker's exit finishes the teardown.
        zep_set_mb(&s->status, SESS_STOPPED);
        wake_all_waiters(ctl);
        zep_up(s);
    } else {
        stop_session(s);
        detach_handle(f);
    }
    kern::printk("%s: Uninstall driver for device [MAJOR:MINOR=%u:%u] success\n", __func__, dev_major(dev),
                 dev_minor(dev));
    return 0;
}

int exit_dev(kern::file *f, session *s)
{
    if (!s)
        return -EINVAL;
    sess_ctl *ctl = ctl_of(s);
    zep_down(s);
    if (ctl->pid_work.exchange(0) == 0) {
        zep_up(s);
        return -EINVAL;
    }
    if (s->status != SESS_STOPPED) {
        zep_up(s);
        return 0;
    }
    stop_session(s);
    detach_handle(f);
    return 0;
}

// Module-wide flow-control values. A record with a negative field is refused whole.
int set_ctlparas(const void *uarg)
{
    ctlparas p;
    const int ret = kern::copy_from_user(&p, uarg, sizeof(p)) ? -EACCES : 0;
    if (p.queue_depth < 0 || p.pre_queue_depth < 0 || p.throughput < 0)
        return -EINVAL;
    if (p.queue_depth)
        gbu_queue_depth = p.queue_depth;
    if (p.pre_queue_depth)
        gbu_pre_queue_depth = p.pre_queue_depth;
    if (p.throughput)
        gthroughput = static_cast<std::uint64_t>(p.throughput);
    if (p.autorecovery_endio)
        g_autorecovery_address = p.autorecovery_endio;
    if (p.autorecovery_endio || g_autorecovery_address)
        kern::printk("%s: g_autorecovery_address is %p\n", "zepctl_unlock_ioctl",
                     reinterpret_cast<void *>(g_autorecovery_address.load()));
    gsnapshotstatus = 1;
    if (p.queue_depth || p.pre_queue_depth || p.throughput)
        kern::printk("%s: Set bu queue depth: %d, anticipatory queue depth: %d, throughput: %llu(M/min)\n",
                     "zepctl_unlock_ioctl", gbu_queue_depth.load(), gbu_pre_queue_depth.load(),
                     static_cast<unsigned long long>(gthroughput.load()));
    if (p.throughput)
        gthroughput = gthroughput * 1048576 / 60;
    return ret;
}

template <class T>
bool copy_record_in(T *rec, const void *uarg)
{
    return kern::copy_from_user(rec, uarg, sizeof(T)) == 0;
}

long take_command(session *s, void *uarg, unsigned variant)
{
    volinfo in;
    if (!copy_record_in(&in, uarg))
        return -EACCES;
    if (variant & TAKE_NOFREEZE)
        kern::printk("%s: Take snapshot in non-freeze mode.\n", "zepctl_unlock_ioctl");
    return take_snapshot(s, &in, uarg, variant);
}

long release_command(session *s, const void *uarg, bool noret)
{
    resultinfo ri;
    if (!copy_record_in(&ri, uarg))
        return -EACCES;
    const int ret = release_snapshot(s, &ri);
    return noret ? 0 : ret;
}

long session_command(session *s, unsigned cmd, void *uarg)
{
    // The agent's address is only a number: one near the top of the address space must not wrap
    // as a pointer would.
    const std::uintptr_t buflen_at = reinterpret_cast<std::uintptr_t>(uarg) + offsetof(readbuf, buflen);
    auto *ubuflen = uarg ? reinterpret_cast<std::uint8_t *>(buflen_at) : nullptr;
    readbuf rb;
    switch (cmd) {
    case ZEPCTL_IOC_GET_VERIFYINFO: return get_verifyinfo(s, uarg);
    case ZEPCTL_IOC_IS_SNAPSHOT_EXIST: return is_snapshot_exist(s, uarg);
    case ZEPCTL_IOC_TAKE_SNAPSHOT: return take_command(s, uarg, 0);
    case ZEPCTL_IOC_TAKE_SNAPSHOT_ONLYTRACK: return take_command(s, uarg, TAKE_ONLYTRACK);
    case ZEPCTL_IOC_TAKE_SNAPSHOT_NOFREEZE: return take_command(s, uarg, TAKE_NOFREEZE);
    case ZEPCTL_IOC_RELEASE_SNAPSHOT: return release_command(s, uarg, false);
    case ZEPCTL_IOC_RELEASE_SNAPSHOT_NORET: return release_command(s, uarg, true);
    case ZEPCTL_IOC_SET_EXCEPTIONBITMAP:
        if (!copy_record_in(&rb, uarg))
            return -EACCES;
        return set_exceptionbitmap(s, reinterpret_cast<void *>(rb.buf), rb.buflen);
    case ZEPCTL_IOC_GET_INCREMENTBITMAP:
        if (!copy_record_in(&rb, uarg))
            return -EACCES;
        return get_incrementbitmap(s, reinterpret_cast<void *>(rb.buf), rb.buflen, ubuflen);
    case ZEPCTL_IOC_GET_SNAPSHOTBITMAP:
        if (!copy_record_in(&rb, uarg))
            return -EACCES;
        return get_snapshotbitmap(s, reinterpret_cast<void *>(rb.buf), rb.buflen);
    case ZEPCTL_IOC_GET_DATA:
        if (!copy_record_in(&rb, uarg))
            return -EACCES;
        return get_data(s, rb.start_pos, reinterpret_cast<void *>(rb.buf), rb.buflen, ubuflen);
    default: return -EACCES;
    }
}

long zepctl_unlock_ioctl(kern::file *f, unsigned int cmd, unsigned long arg)
{
    if (zepctl_major == 0)
        return -1;
    const bool for_unattached = cmd == ZEPCTL_IOC_INSTALL_DEV || cmd == ZEPCTL_IOC_INIT_DEV ||
                                cmd == ZEPCTL_IOC_SET_CTLPARAS || cmd == ZEPCTL_IOC_TARNEL_FINISH_NOTIFY;
    // Administrators only: anyone who can open the device could otherwise attach any disk and take sessions over.
    if (for_unattached && !kern::capable(kern::CAP_SYS_ADMIN))
        return -EPERM;
    void *uarg = reinterpret_cast<void *>(arg);
    pinned_session pin(f);
    session *s = pin.s;
    if (for_unattached != (s == nullptr))
        return -EINVAL;
    switch (cmd) {
    case ZEPCTL_IOC_INSTALL_DEV: return install_dev(f, uarg);
    case ZEPCTL_IOC_INIT_DEV: return init_dev(f, uarg);
    case ZEPCTL_IOC_SET_CTLPARAS: return set_ctlparas(uarg);
    case ZEPCTL_IOC_TARNEL_FINISH_NOTIFY: return tarnel_finish_notify(uarg);
    case ZEPCTL_IOC_UNINSTALL_DEV: return uninstall_dev(f, s);
    case ZEPCTL_IOC_EXIT_DEV: return exit_dev(f, s);
    default: break;
    }
    // A command counts as a user of the session, so a teardown waits for it.
    session_user user(s);
    return session_command(s, cmd, uarg);
}

int zepctl_open(kern::inode * /*ino*/, kern::file *f)
{
    f->private_data = nullptr;
    return 0;
}

int zepctl_release(kern::inode * /*ino*/, kern::file *f)
{
    pinned_session pin(f);
    if (pin.s) {
        exit_dev(f, pin.s);
        detach_handle(f);
    }
    return 0;
}

ssize_t zepctl_read(kern::file *f, char *ubuf, size_t count, kern::loff_t * /*pos*/)
{
    pinned_session pin(f);
    if (!pin.s)
        return core_read(nullptr, ubuf, static_cast<std::uint32_t>(count));
    session_user user(pin.s);
    return core_read(pin.s, ubuf, static_cast<std::uint32_t>(count));
}

ssize_t zepctl_write(kern::file *f, const char *ubuf, size_t count, kern::loff_t * /*pos*/)
{
    pinned_session pin(f);
    if (!pin.s)
        return core_write(nullptr, ubuf, static_cast<std::uint32_t>(count));
    session_user user(pin.s);
    return core_write(pin.s, ubuf, static_cast<std::uint32_t>(count));
}

unsigned int zepctl_poll(kern::file * /*f*/, kern::poll_table * /*wait*/) { return 0; }

}  // namespace

const kern::file_operations zepctl_ops = {
    .owner = &zepctl_module,
    .read = zepctl_read,
    .write = zepctl_write,
    .poll = zepctl_poll,
    .unlocked_ioctl = zepctl_unlock_ioctl,
    .open = zepctl_open,
    .release = zepctl_release,
};

}  // namespace zepctl

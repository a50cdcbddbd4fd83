// Front end of the live-restore driver: module load and unload, and the reboot notifier that
// asks the agent to end every live restore before the machine goes down.
#include "kern/fs.h"
#include "kern/printk.h"
#include "zepbmr/zepctl_shell.h"
#include "zepbmr/zepctl_shell_internal.h"

namespace zepbmr {

namespace {

constexpr const char *DRIVER_VERSION = "1.2.13";

int zepctl_init();
void zepctl_exit();

// Runs before every other reboot notifier.
kern::notifier_block zepctl_notifier{.notifier_call = zepctl_notify_reboot, .priority = 0x7FFFFFFF};

}  // namespace

std::atomic<std::uint32_t> zepctl_major{0};
std::atomic<session *> g_cur_sess{nullptr};
kern::module zepbmr_module{.name = "zepbmr",
                           .init = zepctl_init,
                           .exit = zepctl_exit,
                           .version = DRIVER_VERSION,
                           .description = "Zep Tarnel live-restore driver"};

// Each live restore is asked to end, one after the other; each may wait for the agent as long as
// a release does.
int zepctl_notify_reboot(kern::notifier_block * /*nb*/, unsigned long /*code*/, void * /*data*/)
{
    for_each_restoring([](session *s) { release_volrestore(s); });
    return kern::NOTIFY_OK;
}

namespace {

int zepctl_init()
{
    kern::printk("%s: Zep Tarnel driver version %s\n", "zepctl_init", DRIVER_VERSION);
    g_autorecovery = -1;
    g_cur_sess = nullptr;
    g_sess_head = nullptr;
    kern::spin_lock_init(&sess_lock);
    const int cmajor = kern::__register_chrdev(0, 0, 256, "tarnelctl", &zepctl_ops);
    if (cmajor < 0)
        return cmajor;
    const int ret = zepssbd_register_major();
    if (ret) {
        kern::__unregister_chrdev(static_cast<unsigned>(cmajor), 0, 256, "tarnelctl");
        return ret;
    }
    zepctl_major = static_cast<std::uint32_t>(cmajor);
    kern::register_reboot_notifier(&zepctl_notifier);
    return 0;
}

// Every entry point refuses first, then every session is torn down, then what loading
// registered goes.
void zepctl_exit()
{
    g_cur_sess = STOPPING_ALL;
    release_dev();
    forget_hooked_queues();
    kern::__unregister_chrdev(zepctl_major, 0, 256, "tarnelctl");
    zepctl_major = 0;
    zepssbd_unregister_major();
    kern::unregister_reboot_notifier(&zepctl_notifier);
}

}  // namespace

}  // namespace zepbmr

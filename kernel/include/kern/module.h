// Loadable modules: init and exit functions, references that keep a module loaded, reboot
// notifiers, and the check that an address is the entry of a function of the running host.
#pragma once

#include <atomic>
#include <string>

#include "kern/types.h"

namespace kern {

struct module {
    std::string name;
    int (*init)() = nullptr;      // returns 0 or a negative error; a failure leaves it unloaded
    void (*exit)() = nullptr;
    std::atomic<int> refcnt{0};   // references held by open files, open block devices, users
    std::atomic<bool> live{false};
};

// References: try_module_get fails (returns false) while the module is not live.
// A null module is the built-in "kernel" and always succeeds.
bool try_module_get(module *mod);
void __module_get(module *mod);
void module_put(module *mod);
int module_refcount(const module *mod);

// Load runs init and marks the module live; unload is refused with -EBUSY while references are
// held, otherwise runs exit. Both return 0 or a negative error.
int load_module(module *mod);
int unload_module(module *mod);

// Reboot notifiers.
constexpr unsigned long SYS_DOWN = 0x0001;
constexpr unsigned long SYS_HALT = 0x0002;
constexpr unsigned long SYS_POWER_OFF = 0x0003;
constexpr int NOTIFY_DONE = 0x0000;
constexpr int NOTIFY_OK = 0x0001;

struct notifier_block {
    int (*notifier_call)(notifier_block *nb, unsigned long action, void *data) = nullptr;
    notifier_block *next = nullptr;
    int priority = 0;
};

int register_reboot_notifier(notifier_block *nb);
int unregister_reboot_notifier(notifier_block *nb);
// Calls every registered notifier with the action, as a reboot would.
void kernel_restart_notify(unsigned long action);

// True when addr is the first instruction of a function of the running program.
bool is_function_entry(const void *addr);

}  // namespace kern

// Loadable modules: init and exit functions, references that keep a module loaded, modules
// found and loaded by name with their information, reboot notifiers, and the check that an
// address is the entry of a function of the running host.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "kern/types.h"

namespace kern {

struct module;

// Makes a module record known by name for as long as the record exists: every module linked
// into the host is installed, the way a module file under /lib/modules is, and can be found and
// loaded by name. A member of the record; nothing else constructs one.
class module_registration {
public:
    explicit module_registration(module *mod);
    ~module_registration();
    module_registration(const module_registration &) = delete;
    module_registration &operator=(const module_registration &) = delete;

private:
    module *mod_;
};

struct module {
    std::string name;
    int (*init)() = nullptr;      // returns 0 or a negative error; a failure leaves it unloaded
    void (*exit)() = nullptr;
    std::atomic<int> refcnt{0};   // references held by open files, open block devices, users
    std::atomic<bool> live{false};
    // What modinfo shows besides the name; empty when the module does not say.
    std::string version;
    std::string description;
    module_registration registration{this};   // installs the record by its name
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

// Modules by name. find_module gives the installed record of that name, loaded or not (the
// first one installed when several share it), or null. request_module and delete_module load and
// unload it as load_module and unload_module do, with their results; -ENOENT when no module of
// that name is installed.
module *find_module(std::string_view name);
int request_module(std::string_view name);
int delete_module(std::string_view name);

// A module's information as modinfo shows it.
struct module_info {
    std::string name;
    std::string version;
    std::string description;

    // "name:", "version:" and "description:" lines, the value at column 17; a field the module
    // leaves empty has no line.
    std::string text() const;
};
// The information of an installed module, or nothing when no module of that name is installed.
std::optional<module_info> modinfo(std::string_view name);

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

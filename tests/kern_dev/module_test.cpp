// Modules: load and unload with their references, modules by name and their information, reboot
// notifiers, and the check of function entries.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kern/fs.h"
#include "kern/module.h"
#include "kern/syscalls.h"

namespace {

// A module whose init registers a control device and whose exit removes it, as the drivers do.
struct ctl_module_state {
    int inits = 0;
    int exits = 0;
    // A nonzero value makes ctl_init fail with it.
    int init_result = 0;
    // Kept from ctl_init so that ctl_exit can unregister the same device.
    int major = 0;
};
ctl_module_state ctl;
// A global record, so it can be found by name throughout the run. The by-name tests below rely on
// that, whether it is loaded or not.
kern::module ctl_module{.name = "ctlmod"};

int ctl_open(kern::inode *, kern::file *) { return 0; }
const kern::file_operations ctl_fops = {.owner = &ctl_module, .open = ctl_open};

int ctl_init()
{
    ctl.inits++;
    // Fails before the device is registered, so nothing has to be undone. That matters because
    // ctl_exit is not called after a failed init.
    if (ctl.init_result)
        return ctl.init_result;
    ctl.major = kern::register_chrdev(0, "ctlmod", &ctl_fops);
    return 0;
}

void ctl_exit()
{
    ctl.exits++;
    kern::unregister_chrdev(static_cast<unsigned>(ctl.major), "ctlmod");
}

TEST(Module, UnloadIsRefusedWhileADeviceIsOpen)
{
    // The state is global, so counts and results from another test must be cleared before the
    // hooks run.
    ctl = {};
    ctl_module.init = ctl_init;
    ctl_module.exit = ctl_exit;
    ASSERT_EQ(kern::load_module(&ctl_module), 0);
    EXPECT_EQ(ctl.inits, 1);
    // A second load is turned away before the init hook runs, which is why inits stays at 1.
    EXPECT_EQ(kern::load_module(&ctl_module), -EEXIST);
    EXPECT_EQ(ctl.inits, 1);
    ASSERT_GT(ctl.major, 0);
    ASSERT_EQ(kern::mknod("/dev/ctlmod", kern::MKDEV(ctl.major, 0)), 0);

    int fd = kern::sys_open("/dev/ctlmod", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(kern::module_refcount(&ctl_module), 1);
    // The open file holds a reference. A refused unload must change nothing: the exit hook has not
    // run and the module is still live.
    EXPECT_EQ(kern::unload_module(&ctl_module), -EBUSY);
    EXPECT_EQ(ctl.exits, 0);
    EXPECT_TRUE(ctl_module.live.load());

    EXPECT_EQ(kern::sys_close(fd), 0);
    EXPECT_EQ(kern::unload_module(&ctl_module), 0);
    EXPECT_EQ(ctl.exits, 1);
    EXPECT_EQ(kern::unload_module(&ctl_module), -ENOENT);
    // The exit hook unregistered the device, but the node is still there, so the open fails with
    // -ENXIO.
    EXPECT_EQ(kern::sys_open("/dev/ctlmod", O_RDWR), -ENXIO);

    // Loaded again, the same node reaches the device once more.
    ASSERT_EQ(kern::load_module(&ctl_module), 0);
    // The node still carries the major from the first load, so this works only if the second
    // registration is given the same number again.
    fd = kern::sys_open("/dev/ctlmod", O_RDWR);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(kern::sys_close(fd), 0);
    EXPECT_EQ(kern::unload_module(&ctl_module), 0);
    kern::unlink_node("/dev/ctlmod");
}

TEST(Module, FailedInitLeavesTheModuleUnloaded)
{
    ctl = {};
    ctl.init_result = -ENOMEM;
    ctl_module.init = ctl_init;
    ctl_module.exit = ctl_exit;
    EXPECT_EQ(kern::load_module(&ctl_module), -ENOMEM);
    EXPECT_FALSE(ctl_module.live.load());
    // A module whose init failed is not live, so no reference can be taken on it and there is
    // nothing to unload.
    EXPECT_FALSE(kern::try_module_get(&ctl_module));
    EXPECT_EQ(kern::unload_module(&ctl_module), -ENOENT);
    // Running the exit hook here would unregister a device that was never registered.
    EXPECT_EQ(ctl.exits, 0);
}

TEST(Module, DeviceOfAModuleThatIsNotLiveCannotBeOpened)
{
    // This record is never loaded. Its device can still be registered, because the owner is
    // checked only when a file is opened.
    kern::module idle{.name = "idle"};
    const kern::file_operations fops = {.owner = &idle};
    int major = kern::register_chrdev(0, "idle", &fops);
    ASSERT_GT(major, 0);
    ASSERT_EQ(kern::mknod("/dev/idle", kern::MKDEV(major, 0)), 0);
    EXPECT_EQ(kern::sys_open("/dev/idle", O_RDONLY), -ENXIO);
    // The open that failed to get its owner must not leave a count behind.
    EXPECT_EQ(kern::module_refcount(&idle), 0);
    kern::unregister_chrdev(major, "idle");
    kern::unlink_node("/dev/idle");
}

TEST(Module, References)
{
    kern::module mod{.name = "refs"};
    EXPECT_FALSE(kern::try_module_get(&mod));  // not loaded
    ASSERT_EQ(kern::load_module(&mod), 0);
    EXPECT_TRUE(kern::try_module_get(&mod));
    // Unlike try_module_get, this has no result to report a failure, so it suits a caller that
    // knows the module is loaded, as here, where a reference is already held.
    kern::__module_get(&mod);
    EXPECT_EQ(kern::module_refcount(&mod), 2);
    EXPECT_EQ(kern::unload_module(&mod), -EBUSY);
    // The count goes from 2 to 1 and the unload is still refused. Only the second put brings it to
    // 0 and lets the module go.
    kern::module_put(&mod);
    EXPECT_EQ(kern::unload_module(&mod), -EBUSY);
    kern::module_put(&mod);
    EXPECT_EQ(kern::module_refcount(&mod), 0);
    EXPECT_EQ(kern::unload_module(&mod), 0);
    EXPECT_FALSE(kern::try_module_get(&mod));

    // The built-in kernel (null) can always be referenced.
    EXPECT_TRUE(kern::try_module_get(nullptr));
    // Putting the null module does nothing, so code may pair get and put without asking whether an
    // owner is set.
    kern::module_put(nullptr);
    EXPECT_EQ(kern::module_refcount(nullptr), 0);
}

// ---------------------------------------------------------------------------------------------

int named_inits = 0;
int named_exits = 0;
int named_init()
{
    ++named_inits;
    return 0;
}
void named_exit() { ++named_exits; }

TEST(ModuleByName, ARecordIsInstalledByItsNameForAsLongAsItExists)
{
    EXPECT_EQ(kern::find_module("ctlmod"), &ctl_module);
    EXPECT_EQ(kern::find_module("byname"), nullptr);
    {
        // Constructing the record is enough to install it, and the end of this block removes it
        // again. No load is involved.
        kern::module mod{.name = "byname"};
        EXPECT_EQ(kern::find_module("byname"), &mod);
        // A second record of the same name does not hide the first.
        kern::module twin{.name = "byname"};
        EXPECT_EQ(kern::find_module("byname"), &mod);
    }
    // Both records are gone by now, so neither the first nor its twin may still be found under the
    // name.
    EXPECT_EQ(kern::find_module("byname"), nullptr);
    EXPECT_EQ(kern::find_module(""), nullptr);
}

TEST(ModuleByName, LoadAndUnloadByNameGiveTheResultsOfTheRecordsLoad)
{
    named_inits = named_exits = 0;
    kern::module mod{.name = "byname", .init = named_init, .exit = named_exit};
    // Gives 0 or an error just as load_module would, and runs the same init hook.
    ASSERT_EQ(kern::request_module("byname"), 0);
    EXPECT_EQ(named_inits, 1);
    EXPECT_TRUE(mod.live.load());
    // Loading by name and by record look at the same live state, so either is refused once the
    // module is loaded, and the init hook is not run again.
    EXPECT_EQ(kern::request_module("byname"), -EEXIST);
    EXPECT_EQ(kern::load_module(&mod), -EEXIST);
    EXPECT_EQ(named_inits, 1);

    ASSERT_TRUE(kern::try_module_get(&mod));
    // A reference taken through the record also blocks the removal by name.
    EXPECT_EQ(kern::delete_module("byname"), -EBUSY);
    kern::module_put(&mod);
    EXPECT_EQ(kern::delete_module("byname"), 0);
    EXPECT_EQ(named_exits, 1);
    EXPECT_FALSE(mod.live.load());
    EXPECT_EQ(kern::delete_module("byname"), -ENOENT);   // installed, but not loaded

    // Loaded by record, unloaded by name: one and the same module.
    ASSERT_EQ(kern::load_module(&mod), 0);
    EXPECT_EQ(kern::delete_module("byname"), 0);
    // One load went by name and one by record, and the refused ones did not count, so both hooks
    // ran exactly twice.
    EXPECT_EQ(named_inits, 2);
    EXPECT_EQ(named_exits, 2);
}

TEST(ModuleByName, AFailedInitByNameLeavesTheModuleUnloaded)
{
    kern::module mod{.name = "byname", .init = [] { return -ENODEV; }};
    EXPECT_EQ(kern::request_module("byname"), -ENODEV);
    EXPECT_FALSE(mod.live.load());
    // The name is known, but the failed init left the module not live, so there is nothing to
    // delete.
    EXPECT_EQ(kern::delete_module("byname"), -ENOENT);
}

TEST(ModuleByName, AnUnknownNameIsNotFound)
{
    EXPECT_EQ(kern::find_module("nosuchmod"), nullptr);
    EXPECT_EQ(kern::request_module("nosuchmod"), -ENOENT);
    EXPECT_EQ(kern::delete_module("nosuchmod"), -ENOENT);
    EXPECT_FALSE(kern::modinfo("nosuchmod").has_value());
    // Names are whole: neither a prefix nor an extension of an installed name is found.
    EXPECT_EQ(kern::request_module("ctlmo"), -ENOENT);
    EXPECT_EQ(kern::request_module("ctlmod2"), -ENOENT);
}

TEST(ModuleByName, ModinfoShowsVersionAndDescription)
{
    kern::module mod{.name = "infomod", .version = "2.0.1", .description = "A module that says what it is"};
    const auto info = kern::modinfo("infomod");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->name, "infomod");
    EXPECT_EQ(info->version, "2.0.1");
    EXPECT_EQ(info->description, "A module that says what it is");
    // Labels are padded so that the values start in the same column: "name:" with 11 blanks and
    // "description:" with 4 both take 16 characters.
    EXPECT_EQ(info->text(), "name:           infomod\n"
                            "version:        2.0.1\n"
                            "description:    A module that says what it is\n");
    // It is there whether the module is loaded or not.
    ASSERT_EQ(kern::request_module("infomod"), 0);
    EXPECT_EQ(kern::modinfo("infomod")->version, "2.0.1");
    EXPECT_EQ(kern::delete_module("infomod"), 0);

    // A module that does not say has empty fields and only its name line.
    const auto plain = kern::modinfo("ctlmod");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->version, "");
    EXPECT_EQ(plain->description, "");
    EXPECT_EQ(plain->text(), "name:           ctlmod\n");
}

// ---------------------------------------------------------------------------------------------

std::vector<std::string> reboot_calls;

// Carries a label and an answer along with each block, so one callback can serve every notifier in
// the test.
struct named_notifier {
    kern::notifier_block nb;   // first, so the callback can find its record
    const char *name;
    int result;
};

int record_call(kern::notifier_block *nb, unsigned long action, void *data)
{
    // The block is the first member, so its address is also that of the whole record. Moving it
    // would make this cast point to the wrong place.
    auto *n = reinterpret_cast<named_notifier *>(nb);
    // Yields entries such as "top:3". A data pointer that is not null would add ":data", so the
    // expected lists below also check that none is passed.
    reboot_calls.push_back(std::string(n->name) + ":" + std::to_string(action) + (data ? ":data" : ""));
    // Read at the time of the call, so a test can change a notifier's answer while it is
    // registered.
    return n->result;
}

TEST(RebootNotifier, CalledByPriorityHighestFirstThenInOrderOfRegistration)
{
    reboot_calls.clear();
    named_notifier low1{{record_call, nullptr, 0}, "low1", kern::NOTIFY_DONE};
    named_notifier top{{record_call, nullptr, 0x7FFFFFFF}, "top", kern::NOTIFY_OK};
    named_notifier mid{{record_call, nullptr, 5}, "mid", kern::NOTIFY_OK};
    named_notifier low2{{record_call, nullptr, 0}, "low2", kern::NOTIFY_OK};
    named_notifier neg{{record_call, nullptr, -3}, "neg", kern::NOTIFY_OK};
    // Registered out of priority order on purpose of the check: neg comes before mid but must be
    // called after it, while low1 and low2 share priority 0 and keep this order.
    for (auto *n : {&low1, &top, &neg, &mid, &low2})
        ASSERT_EQ(kern::register_reboot_notifier(&n->nb), 0);
    // A block can be in the chain only once. The refused attempt leaves the order alone, and mid
    // is called a single time below.
    EXPECT_EQ(kern::register_reboot_notifier(&mid.nb), -EEXIST);

    kern::kernel_restart_notify(kern::SYS_POWER_OFF);
    EXPECT_EQ(reboot_calls, (std::vector<std::string>{"top:3", "mid:3", "low1:3", "low2:3", "neg:3"}));

    reboot_calls.clear();
    EXPECT_EQ(kern::unregister_reboot_notifier(&mid.nb), 0);
    EXPECT_EQ(kern::unregister_reboot_notifier(&mid.nb), -ENOENT);
    // A notifier that answers with the stop bit ends the chain.
    low1.result = 0x8000 | kern::NOTIFY_OK;
    // top answers without the stop bit, so the chain goes on to low1, which ends it. low2 and neg
    // are therefore not called, and mid has already been removed.
    kern::kernel_restart_notify(kern::SYS_DOWN);
    EXPECT_EQ(reboot_calls, (std::vector<std::string>{"top:1", "low1:1"}));

    // These records live on this function's stack, so they must leave the chain before it returns.
    // mid is left out because it is already unregistered.
    for (auto *n : {&low1, &top, &low2, &neg})
        EXPECT_EQ(kern::unregister_reboot_notifier(&n->nb), 0);
    reboot_calls.clear();
    kern::kernel_restart_notify(kern::SYS_HALT);
    EXPECT_TRUE(reboot_calls.empty());
}

// ---------------------------------------------------------------------------------------------

__attribute__((noinline)) int plain_function(int x) { return x * 3 + 1; }
// Static, so it has no symbol visible to other modules. The check must know its entry all the
// same. Not inlining it keeps a real body with an address of its own.
__attribute__((noinline)) static long local_function(long x) { return x ^ 0x5a5a; }
int data_word = 42;

TEST(FunctionEntry, TrueOnlyForTheFirstInstructionOfAFunction)
{
    auto addr = [](auto fn) { return reinterpret_cast<const void *>(fn); };
    // Goes through an integer because standard C++ has no arithmetic on void pointers.
    auto plus = [](const void *p, uintptr_t n) { return reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(p) + n); };
    // 2 * 3 + 1 is 7, and 0 ^ 0x5a5a is 0x5a5a.
    EXPECT_EQ(plain_function(2) + local_function(0), 7 + 0x5a5a);  // both really exist

    EXPECT_TRUE(kern::is_function_entry(addr(&plain_function)));
    EXPECT_TRUE(kern::is_function_entry(addr(&local_function)));
    EXPECT_TRUE(kern::is_function_entry(addr(&kern::sys_open)));
    EXPECT_TRUE(kern::is_function_entry(addr(&record_call)));

    int on_stack = 0;
    auto on_heap = std::make_unique<int>(0);
    struct not_entry {
        const char *what;
        const void *address;
    };
    // Being in executable memory is not enough, as the first two cases show: one byte past an
    // entry must already be refused. Others, such as null and all ones, cannot be read in a user
    // process, so the check has to answer false without faulting on them.
    for (const not_entry &c : {not_entry{"inside a function", plus(addr(&plain_function), 1)},
                               not_entry{"inside a library function", plus(addr(&kern::sys_open), 4)},
                               not_entry{"data", &data_word},
                               not_entry{"constant", &ctl_fops},
                               not_entry{"stack", &on_stack},
                               not_entry{"heap", on_heap.get()},
                               not_entry{"null", nullptr},
                               not_entry{"small", reinterpret_cast<const void *>(0x1234)},
                               not_entry{"kernel-like", reinterpret_cast<const void *>(0xffffffff81000000UL)},
                               not_entry{"all ones", reinterpret_cast<const void *>(~0UL)}})
        EXPECT_FALSE(kern::is_function_entry(c.address)) << c.what;
}

}  // namespace

#include "host.h"

#include "control.h"
#include "kern/module.h"
#include "kern/syscalls.h"

namespace zepagent {

DriverHost::~DriverHost() { unload(); }

bool DriverHost::load(std::string *error)
{
    const int ret = kern::request_module(DRIVER_NAME);
    if (ret != 0) {
        *error = "loading the snapshot driver failed: " + error_text(ret);
        return false;
    }
    loaded_ = true;
    const int n = ensure_control_node();
    if (n != 0) {
        *error = "making " + std::string(CONTROL_NODE) + " failed: " + error_text(n);
        return false;
    }
    return true;
}

int DriverHost::unload()
{
    if (!loaded_)
        return 0;
    kern::unlink_node(CONTROL_NODE);
    const int ret = kern::delete_module(DRIVER_NAME);
    if (ret == 0)
        loaded_ = false;
    return ret;
}

}  // namespace zepagent

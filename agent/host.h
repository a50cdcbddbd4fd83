// The snapshot driver loaded into this process, with its control node made: what a program
// that drives backups through the driver sets up first.
#pragma once

#include <string>

namespace zepagent {

class DriverHost {
public:
    DriverHost() = default;
    // Unloads the driver if it is still loaded.
    ~DriverHost();
    DriverHost(const DriverHost &) = delete;
    DriverHost &operator=(const DriverHost &) = delete;

    // Loads the driver by its module name, as modprobe would, and makes its control node: false
    // with *error on failure.
    bool load(std::string *error);
    // Removes the control node and unloads the driver: 0 or the unload's error (a driver still
    // in use stays loaded).
    int unload();

private:
    bool loaded_ = false;
};

}  // namespace zepagent

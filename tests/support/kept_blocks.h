// The simplest agent's side of a session's data channel: every block the driver preserved and
// queued is kept by its position, and every data request is answered from what was kept (zeros
// for a block never seen). The transport is the caller's: the engine's core_read/core_write, or
// sys_read/sys_write on a handle of the control device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "zepctl/zepctl_def.h"

namespace testsupport {

class kept_blocks {
public:
    static constexpr std::size_t BLOCK = 65536;

    enum class message { block, request, notice };

    // Serves one message read from the channel: for a queued block, read(buf, BLOCK) takes it; for
    // a data request, write(buf, BLOCK) sends the block back. Says what the message was.
    template <class Read, class Write>
    message serve(const zepctl::readbuf &msg, Read &&read, Write &&write)
    {
        std::vector<std::uint8_t> block(BLOCK);
        if (msg.buf == 0) {
            if (read(block.data(), BLOCK) == static_cast<long>(BLOCK)) {
                std::lock_guard<std::mutex> lock(mu_);
                blocks_[msg.start_pos] = std::move(block);
            }
            return message::block;
        }
        if (static_cast<std::int64_t>(msg.start_pos) < 0)
            return message::notice;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = blocks_.find(msg.start_pos);
            if (it != blocks_.end())
                block = it->second;
        }
        write(block.data(), BLOCK);
        return message::request;
    }

    std::size_t size() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return blocks_.size();
    }

private:
    mutable std::mutex mu_;
    std::map<std::uint64_t, std::vector<std::uint8_t>> blocks_;
};

}  // namespace testsupport

// An agent for the lifecycle tests of the live-restore driver: its maintenance thread answers
// CMD_INIT at once and CMD_RELEASE either at once or only once the test lets it (so a test can
// keep a release waiting and look at who else got one meanwhile), and records every command in
// an order shared by all agents of a test; its optional reader answers fetches from the backup.
// Everything goes through the control device's system calls, as the real agent's do.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/zepbmr_dev/bmr_dev_fixture.h"

namespace bmrdev {

// The commands the agents of a test received, in the order they received them ("<name>:init",
// "<name>:release").
class command_log {
public:
    void add(const std::string &event)
    {
        std::lock_guard<std::mutex> g(lock_);
        events_.push_back(event);
    }
    std::vector<std::string> events() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return events_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> events_;
};

struct lifecycle_agent_options {
    bool maintain = true;          // a maintenance thread answers the commands
    bool hold_releases = false;    // a CMD_RELEASE is answered only after let_releases_go()
    bool serve_requests = false;   // a reader thread answers fetches from the backup
};

class lifecycle_agent {
public:
    lifecycle_agent(int fd, std::string name, command_log *log, lifecycle_agent_options o = {})
        : fd_(fd), name_(std::move(name)), log_(log), o_(o)
    {
        if (o_.maintain)
            maintenance_ = std::make_unique<testsupport::bounded_thread>([this] { maintenance(); });
        if (o_.serve_requests)
            reader_ = std::make_unique<testsupport::bounded_thread>([this] { reader(); });
    }
    ~lifecycle_agent() { stop(); }
    lifecycle_agent(const lifecycle_agent &) = delete;
    lifecycle_agent &operator=(const lifecycle_agent &) = delete;

    // The agent dies: its threads leave the driver (a signal cuts their waits short) and end.
    void stop()
    {
        stop_ = true;
        let_releases_go();
        for (auto *t : {maintenance_.get(), reader_.get()}) {
            if (!t)
                continue;
            t->signal(SIGUSR1);
            t->finish_within(std::chrono::seconds(10), "a thread of agent " + name_);
        }
        maintenance_.reset();
        reader_.reset();
    }

    void let_releases_go()
    {
        {
            std::lock_guard<std::mutex> g(gate_lock_);
            gate_open_ = true;
        }
        gate_cv_.notify_all();
    }

    std::atomic<int> inits{0};
    std::atomic<int> releases{0};              // CMD_RELEASE received
    std::atomic<int> release_answers{0};       // and answered
    std::atomic<long> last_release_answer{1};  // MAINTAIN_END's result for the last one
    std::atomic<long> last_begin{1};           // MAINTAIN_BEGIN's last result
    std::atomic<int> other_commands{0};        // a command no agent expects
    std::atomic<int> errors{0};                // results no agent expects
    std::atomic<int> answered{0};              // fetches answered by the reader

private:
    void answer_release(const readbuf &rb)
    {
        ++releases;
        log_->add(name_ + ":release");
        if (o_.hold_releases) {
            std::unique_lock<std::mutex> g(gate_lock_);
            if (!gate_cv_.wait_for(g, std::chrono::seconds(60), [&] { return gate_open_; }))
                ++errors;   // the test never let it go
        }
        readbuf ans{};
        ans.start_pos = CMD_RELEASE;
        ans.buf = rb.buf;   // the releaser's token
        last_release_answer = ioc(fd_, ZEPBMR_IOC_MAINTAIN_END, &ans);
        ++release_answers;
    }

    void maintenance()
    {
        std::vector<std::uint8_t> bytes(1 << 16);
        std::vector<std::uint32_t> positions(1 << 16);
        while (!stop_) {
            journal_record rec{uarg(bytes.data()), uarg(positions.data()), 0, 0};
            readbuf rb{};
            rb.buflen = 2;
            rb.buf = uarg(&rec);
            const long r = ioc(fd_, ZEPBMR_IOC_MAINTAIN_BEGIN, &rb);
            last_begin = r;
            if (r == 0 && rb.start_pos == CMD_INIT) {
                ++inits;
                log_->add(name_ + ":init");
                readbuf ans{};
                ans.start_pos = CMD_INIT;
                if (ioc(fd_, ZEPBMR_IOC_MAINTAIN_END, &ans) != 0)
                    ++errors;
            } else if (r == 0 && rb.start_pos == CMD_RELEASE) {
                answer_release(rb);
            } else if (r == 0) {
                ++other_commands;
            } else if (r == -ENODEV || r == -1 || r == -EINVAL || r == -EINTR || r == -EBADF) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));   // no restore (any more)
            } else if (r != -EBUSY && r != -EAGAIN) {
                ++errors;
            }
        }
    }

    void reader()
    {
        std::vector<std::uint8_t> msg(ANSWER_SIZE);
        while (!stop_) {
            readbuf rq{};
            const long r = kern::sys_read(fd_, &rq, REQUEST_SIZE);
            if (r != static_cast<long>(REQUEST_SIZE)) {
                if (r != -EAGAIN && r != -EINTR && r != -EBUSY)
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                continue;
            }
            const std::vector<std::uint8_t> block = backup_block(rq.start_pos);
            std::memcpy(msg.data(), &rq, sizeof(rq));
            std::memcpy(msg.data() + sizeof(rq), block.data(), BLOCK);
            if (kern::sys_write(fd_, msg.data(), ANSWER_SIZE) == static_cast<long>(ANSWER_SIZE))
                ++answered;
        }
    }

    int fd_;
    std::string name_;
    command_log *log_;
    lifecycle_agent_options o_;
    std::atomic<bool> stop_{false};
    std::mutex gate_lock_;
    std::condition_variable gate_cv_;
    bool gate_open_ = false;
    std::unique_ptr<testsupport::bounded_thread> maintenance_;
    std::unique_ptr<testsupport::bounded_thread> reader_;
};

}  // namespace bmrdev

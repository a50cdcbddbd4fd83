#include "control.h"

#include <chrono>
#include <cstring>

#include "bitmap.h"

namespace zepagent {

// ------------------------------------------------------------------------------------------------
// The control device and the session commands
// ------------------------------------------------------------------------------------------------

int ensure_control_node() { return ensure_device_node(CONTROL_NODE, DRIVER_NAME); }

Fd open_control(int *error) { return open_device(CONTROL_NODE, DRIVER_NAME, error); }

long control_ioctl(int fd, unsigned cmd, void *record) { return device_ioctl(fd, cmd, record); }

long install_dev(int fd, kern::dev_t dev)
{
    zepctl::devno d{kern::MAJOR(dev), kern::MINOR(dev)};
    return control_ioctl(fd, zepctl::ZEPCTL_IOC_INSTALL_DEV, &d);
}

long init_dev(int fd, kern::dev_t dev)
{
    zepctl::devno d{kern::MAJOR(dev), kern::MINOR(dev)};
    return control_ioctl(fd, zepctl::ZEPCTL_IOC_INIT_DEV, &d);
}

long exit_dev(int fd) { return control_ioctl(fd, zepctl::ZEPCTL_IOC_EXIT_DEV, nullptr); }

long uninstall_dev(int fd) { return control_ioctl(fd, zepctl::ZEPCTL_IOC_UNINSTALL_DEV, nullptr); }

long is_snapshot_exist(int fd, zepctl::volinfo *vi) { return control_ioctl(fd, zepctl::ZEPCTL_IOC_IS_SNAPSHOT_EXIST, vi); }

long take_snapshot(int fd, zepctl::volinfo *vi) { return control_ioctl(fd, zepctl::ZEPCTL_IOC_TAKE_SNAPSHOT, vi); }

long get_verify_info(int fd, zepctl::volinfo *vi) { return control_ioctl(fd, zepctl::ZEPCTL_IOC_GET_VERIFYINFO, vi); }

long get_increment_bitmap(int fd, std::vector<std::uint8_t> &bitmap)
{
    zepctl::readbuf rb{};
    rb.buflen = bitmap.size();
    rb.buf = reinterpret_cast<std::uint64_t>(bitmap.data());
    return control_ioctl(fd, zepctl::ZEPCTL_IOC_GET_INCREMENTBITMAP, &rb);
}

long release_snapshot(int fd, std::int32_t result, const Uuid &uuid)
{
    zepctl::resultinfo res{};
    res.result = result;
    std::memcpy(res.uuid, uuid.bytes.data(), 16);
    return control_ioctl(fd, zepctl::ZEPCTL_IOC_RELEASE_SNAPSHOT, &res);
}

int set_flow_control(std::int32_t queue_depth, std::int32_t pre_queue_depth, std::int32_t throughput_mib_per_min)
{
    int err = 0;
    Fd fd = open_control(&err);
    if (!fd.valid())
        return err;
    zepctl::ctlparas p{};
    p.queue_depth = queue_depth;
    p.pre_queue_depth = pre_queue_depth;
    p.throughput = throughput_mib_per_min;
    return static_cast<int>(control_ioctl(fd.get(), zepctl::ZEPCTL_IOC_SET_CTLPARAS, &p));
}

// ------------------------------------------------------------------------------------------------
// The status views
// ------------------------------------------------------------------------------------------------

int enable_status_output() { return write_proc_file(std::string(PROC_DIR) + "/enable_show", PROC_ACCESS_CODE); }

DriverMemory read_driver_memory()
{
    DriverMemory m;
    int err = 0;
    std::string text = read_proc_file(std::string(PROC_DIR) + "/meminfo", &err);
    if (err == 0 && text.empty() && enable_status_output() == 0)
        text = read_proc_file(std::string(PROC_DIR) + "/meminfo", &err);
    if (err != 0 || text.empty())
        return m;
    const long long bu = status_value(text, "bu_count");
    const long long bitmaps = status_value(text, "total_bitmap_len");
    const long long pages = status_value(text, "total_page_usage");
    if (bu < 0 || bitmaps < 0 || pages < 0)
        return m;
    m.valid = true;
    m.bu_count = static_cast<std::uint64_t>(bu);
    m.total_bitmap_len = static_cast<std::uint64_t>(bitmaps);
    m.total_page_usage = static_cast<std::uint64_t>(pages);
    return m;
}

void MemorySampler::start()
{
    stop_ = false;
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            const DriverMemory m = read_driver_memory();
            if (m.valid) {
                std::uint64_t prev = max_bu_.load();
                while (m.bu_count > prev && !max_bu_.compare_exchange_weak(prev, m.bu_count)) {
                }
                samples_.fetch_add(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
}

void MemorySampler::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

// ------------------------------------------------------------------------------------------------
// The data channel
// ------------------------------------------------------------------------------------------------

ChannelReader::ChannelReader(int fd, PreservedStore &store) : fd_(fd), store_(store) {}

ChannelReader::~ChannelReader() { stop(); }

void ChannelReader::start()
{
    if (thread_.joinable())
        return;
    stop_ = false;
    // The driver takes an agent for dead when a writer waits on a full queue and the agent's
    // last read is 30 s old, or when it has never read. A read the driver refuses for its size
    // still counts as the agent's read: made here, it covers the time until the thread's first
    // read, however late the thread gets the processor.
    device_read(fd_, nullptr, 0);
    thread_ = std::thread([this] { run(); });
    // The thread publishes its task so that stop() can signal it.
    while (!task_.load())
        std::this_thread::yield();
}

void ChannelReader::stop()
{
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    kern::task_struct *t = task_.load();
    kern::send_sig(SIGINT, t, 1);
    thread_.join();
    kern::put_task_struct(t);
    task_ = nullptr;
}

bool ChannelReader::wait_notice(std::int64_t code, int timeout_ms)
{
    if (code > -1 || code < -4)
        return false;
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return notice_seen_[-code] > 0 || stop_.load(); }) &&
           notice_seen_[-code] > 0;
}

void ChannelReader::hold(bool on)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        hold_ = on;
    }
    cv_.notify_all();
}

void ChannelReader::run()
{
    kern::task_struct *self = kern::current();
    kern::get_task_struct(self);
    task_ = self;
    std::vector<std::uint8_t> block(BLOCK_SIZE);
    unsigned failures_in_row = 0;
    while (!stop_.load()) {
        zepctl::readbuf msg{};
        const ssize_t n = device_read(fd_, &msg, sizeof(msg));
        if (n == -EINTR) {
            // Our own stop signal, or a stray one: clear it and look at the stop mark.
            kern::flush_signals(self);
            continue;
        }
        if (n != static_cast<ssize_t>(sizeof(msg))) {
            ++errors_;
            // The session is gone or the channel refuses: do not spin on it.
            if (++failures_in_row > 50)
                break;
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait_for(lock, std::chrono::milliseconds(2), [&] { return stop_.load(); });
            continue;
        }
        failures_in_row = 0;
        if (hold_.load()) {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [&] { return !hold_.load() || stop_.load(); });
            if (stop_.load())
                break;
        }
        if (msg.buf == 0)
            take_block(msg, block);
        else if (static_cast<std::int64_t>(msg.start_pos) >= 0)
            answer_request(msg, block);
        else
            note_notice(static_cast<std::int64_t>(msg.start_pos));
    }
    kern::flush_signals(self);
}

// A preserved block heads the driver's queue: take it.
void ChannelReader::take_block(const zepctl::readbuf &msg, std::vector<std::uint8_t> &block)
{
    const ssize_t got = device_read(fd_, block.data(), BLOCK_SIZE);
    if (got == static_cast<ssize_t>(BLOCK_SIZE)) {
        ++blocks_;
        if (!store_.put(msg.start_pos, block.data()))
            store_failed_ = true;
    } else {
        ++errors_;
    }
}

// The snapshot needs a block the agent holds.
void ChannelReader::answer_request(const zepctl::readbuf &msg, std::vector<std::uint8_t> &block)
{
    ++requests_;
    // The driver keeps the request open when it could not copy the block in: write it again a
    // few times.
    bool answered = false;
    if (store_.get(msg.start_pos, block.data())) {
        for (int attempt = 0; attempt < 3 && !answered; ++attempt)
            answered = device_write(fd_, block.data(), BLOCK_SIZE) != -EACCES;
    }
    if (!answered) {
        // Nothing to give: give the snapshot up, so the reader waiting for it fails at once
        // instead of reading wrong data.
        ++unanswered_;
        device_write(fd_, nullptr, BLOCK_SIZE);
    }
}

void ChannelReader::note_notice(std::int64_t code)
{
    ++notices_;
    if (code == zepctl::MSG_SESSION_RESET)
        saw_reset_ = true;
    if (code <= -1 && code >= -4) {
        std::lock_guard<std::mutex> lock(mu_);
        ++notice_seen_[-code];
    }
    cv_.notify_all();
}

}  // namespace zepagent

// The submission functions that queues of this host were given by their drivers: the only
// functions a driver may accept when an address of one comes back from user space.
#include <algorithm>
#include <mutex>
#include <vector>

#include "kern/blkdev.h"

namespace kern {

namespace {

std::mutex registry_lock;
std::vector<make_request_fn *> &registry()
{
    static std::vector<make_request_fn *> fns;
    return fns;
}

}  // namespace

void blk_register_make_request_fn(make_request_fn *fn)
{
    std::lock_guard<std::mutex> lock(registry_lock);
    auto &fns = registry();
    if (fn && std::find(fns.begin(), fns.end(), fn) == fns.end())
        fns.push_back(fn);
}

bool blk_known_make_request_fn(make_request_fn *fn)
{
    std::lock_guard<std::mutex> lock(registry_lock);
    auto &fns = registry();
    return fn && std::find(fns.begin(), fns.end(), fn) != fns.end();
}

bool blk_queue_own_make_request_fn(const request_queue *q, make_request_fn *fn)
{
    return q && fn && q->own_make_request_fn == fn;
}

}  // namespace kern

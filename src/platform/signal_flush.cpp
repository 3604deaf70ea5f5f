#include "platform/signal_flush.h"

#include <atomic>
#include <csignal>

namespace platform {

namespace {

constexpr int ENTRIES = 8;

// An entry is in use while its function is set; the context is written
// before the function, so a handler never sees a function without its
// context.
struct Entry {
    std::atomic<SignalFlush> flush{nullptr};
    std::atomic<void*> context{nullptr};
};

Entry g_entries[ENTRIES];

}  // namespace

bool flush_at_signal(SignalFlush flush, void* context) {
    for (Entry& e : g_entries) {
        if (e.flush.load() != nullptr) continue;
        e.context.store(context);
        e.flush.store(flush);
        return true;
    }
    return false;
}

void no_flush_at_signal(void* context) {
    for (Entry& e : g_entries)
        if (e.context.load() == context) e.flush.store(nullptr);
}

void run_signal_flushes() {
    for (Entry& e : g_entries) {
        SignalFlush f = e.flush.load();
        if (f) f(e.context.load());
    }
}

namespace {

constexpr int RESCUES = 4;

struct Rescue {
    std::atomic<FaultRescue> rescue{nullptr};
    std::atomic<void*> context{nullptr};
};

Rescue g_rescues[RESCUES];

}  // namespace

bool rescue_at_fault(FaultRescue rescue, void* context) {
    for (Rescue& r : g_rescues) {
        if (r.rescue.load() != nullptr) continue;
        r.context.store(context);
        r.rescue.store(rescue);
        return true;
    }
    return false;
}

void no_rescue_at_fault(void* context) {
    for (Rescue& r : g_rescues)
        if (r.context.load() == context) r.rescue.store(nullptr);
}

bool run_fault_rescues(void* address) {
    for (Rescue& r : g_rescues) {
        FaultRescue f = r.rescue.load();
        if (f && f(r.context.load(), address)) return true;
    }
    return false;
}

}  // namespace platform

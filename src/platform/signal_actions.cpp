#include "platform/signal_actions.h"

#include <atomic>
#include <csignal>

namespace platform {

namespace {

constexpr int ENTRIES = 8;

// An entry is in use while its function is set; the context is written
// before the function, so a handler never sees a function without its
// context.
struct Entry {
    std::atomic<SignalAction> action{nullptr};
    std::atomic<void*> context{nullptr};
};

Entry g_entries[ENTRIES];

}  // namespace

bool run_at_signal(SignalAction action, void* context) {
    for (Entry& e : g_entries) {
        if (e.action.load() != nullptr) continue;
        e.context.store(context);
        e.action.store(action);
        return true;
    }
    return false;
}

void no_run_at_signal(void* context) {
    for (Entry& e : g_entries)
        if (e.context.load() == context) e.action.store(nullptr);
}

void run_signal_actions() {
    for (Entry& e : g_entries) {
        SignalAction f = e.action.load();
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

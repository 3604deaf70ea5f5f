// signal_actions.h - what runs when a signal ends the program.
//
// Whoever holds something that must not be lost at such an end (the
// console's or a trace file's buffered output, this copy's place on a shared
// bus) lists a function that sees to it using async-signal-safe calls alone;
// the signal handlers of install_signal_exits() run every listed one before
// the program ends.
#ifndef PLATFORM_SIGNAL_ACTIONS_H
#define PLATFORM_SIGNAL_ACTIONS_H

namespace platform {

using SignalAction = void (*)(void* context);

// Lists action(context); false when the table (8 entries) is full.
bool run_at_signal(SignalAction action, void* context);
// Takes every entry with this context off the list.
void no_run_at_signal(void* context);
// Runs the listed functions (from a signal handler, or before an _exit).
void run_signal_actions();

// A memory fault (SIGBUS) that the owner of the memory can repair, such as a
// shared mapping whose file was cut short under it: rescue(context, address)
// says whether the address was its own and is usable again (then the faulting
// access is made again); async-signal-safe calls only.  Every other fault
// ends the program as before.
using FaultRescue = bool (*)(void* context, void* address);
bool rescue_at_fault(FaultRescue rescue, void* context);  // false when the table (4 entries) is full
void no_rescue_at_fault(void* context);
bool run_fault_rescues(void* address);

// Lists action(context) while it lives; a null context lists nothing.
class AtSignal {
public:
    AtSignal(SignalAction action, void* context) : context_(context) {
        if (context_) run_at_signal(action, context_);
    }
    ~AtSignal() {
        if (context_) no_run_at_signal(context_);
    }
    AtSignal(const AtSignal&) = delete;
    AtSignal& operator=(const AtSignal&) = delete;

private:
    void* context_;
};

// The same for a fault's rescue.
class AtFault {
public:
    AtFault(FaultRescue rescue, void* context) : context_(context) {
        if (context_) rescue_at_fault(rescue, context_);
    }
    ~AtFault() {
        if (context_) no_rescue_at_fault(context_);
    }
    AtFault(const AtFault&) = delete;
    AtFault& operator=(const AtFault&) = delete;

private:
    void* context_;
};

}  // namespace platform

#endif

// signal_flush.h - buffered output written out when a signal ends the program.
//
// Whoever buffers output (the console, a trace file) lists a function that
// writes out what it holds using async-signal-safe calls alone; the signal
// handlers of install_signal_exits() run every listed one before the
// program ends.
#ifndef PLATFORM_SIGNAL_FLUSH_H
#define PLATFORM_SIGNAL_FLUSH_H

namespace platform {

using SignalFlush = void (*)(void* context);

// Lists flush(context); false when the table (8 entries) is full.
bool flush_at_signal(SignalFlush flush, void* context);
// Takes every entry with this context off the list.
void no_flush_at_signal(void* context);
// Runs the listed functions (from a signal handler, or before an _exit).
void run_signal_flushes();

// A memory fault (SIGBUS) that the owner of the memory can repair, such as a
// shared mapping whose file was cut short under it: rescue(context, address)
// says whether the address was its own and is usable again (then the faulting
// access is made again); async-signal-safe calls only.  Every other fault
// ends the program as before.
using FaultRescue = bool (*)(void* context, void* address);
bool rescue_at_fault(FaultRescue rescue, void* context);  // false when the table (4 entries) is full
void no_rescue_at_fault(void* context);
bool run_fault_rescues(void* address);

}  // namespace platform

#endif

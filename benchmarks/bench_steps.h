// bench_steps.h - the bench's steps that more than one benchmark times.
#ifndef BENCHMARKS_BENCH_STEPS_H
#define BENCHMARKS_BENCH_STEPS_H

#include <benchmark/benchmark.h>

#include <cstdint>

#include "XR71.h"
#include "platform/script_console.h"

namespace bench_steps {

// The steps of one automatic-test pass in the driver's order; the name of
// the first that failed, or nullptr.
inline const char* autotest_pass() {
    using namespace xr71;
    parms.detail = 'n';
    parms.msg_byte = 0xC0;
    load_regs();
    FIFO_Test();
    if (test_error) return "FIFO test";
    x_count_test();
    if (test_error) return "transfer counter test";
    asynch_test();
    if (test_error) return "asynchronous test";
    dma_cdb_test();
    if (test_error) return "DMA CDB test";
    synch_test(0);
    if (test_error) return "synchronous test";
    return nullptr;
}

// The driver's automatic test (key 4) turns select-with-ATN, DMA and burst
// mode on and off from pass to pass, in a cycle of six: its test word goes
// 1, 2, 3, 6, 7, 0 (bit 0 ATN, bit 1 DMA, bit 2 burst), and the passes
// without DMA move their data by the CPU.  This is that cycle, the passes
// a user's run of key 4 makes; autotest_pass() alone is the first pass,
// with the settings at start (ATN, DMA, no burst).
inline const char* autotest_cycle() {
    static constexpr uint16_t WORDS[] = {1, 2, 3, 6, 7, 0};
    for (uint16_t word : WORDS) {
        xr71::parms.atn = (word & 1) ? 'y' : 'n';
        xr71::parms.DMA = (word & 2) ? 'y' : 'n';
        xr71::parms.burst = (word & 4) ? 'y' : 'n';
        if (const char* failed = autotest_pass()) return failed;
    }
    return nullptr;
}
constexpr int CYCLE_PASSES = 6;

// One Read(6) `cdb` of 16 KiB by DMA through DATA_DRIVER an iteration; the
// console's output is dropped, and shown when a read fails.
inline void time_read16k(benchmark::State& state, platform::ScriptConsole& console, const uint8_t (&cdb)[6]) {
    for (auto _ : state) {
        for (uint16_t i = 0; i < 6; ++i) xr71::cdb[i] = cdb[i];
        xr71::DATA_DRIVER('r', 6, 16384);
        if (xr71::scsi_error) {
            state.SkipWithError(("the read failed: " + console.take_output()).c_str());
            break;
        }
        console.take_output();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16384);
}

}  // namespace bench_steps

#endif

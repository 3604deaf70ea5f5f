// Fuzz target: the bench runs a command (as initiator, or target mode) on a
// machine whose SCSI bus is a named bus in shared memory, while the input
// plays a peer process on the same cable: it drives whatever lines it likes
// in its slot and writes arbitrary words into the segment at every step of
// the machine's time.  Nothing may read or write outside an array, and every
// wait of the bench must end (the console ends the run when none does).
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "XR71.h"
#include "emu/machine.h"
#include "emu/scsi/shared_bus.h"
#include "app/machine_ports.h"
#include "platform/script_console.h"
#include "fuzz/fuzz_cable.h"

namespace {

namespace L = emu::shared_layout;

// Polls for a key that the bench may make after the input is spent.
constexpr uint64_t AFTER_INPUT_POLLS = 600;

void run_bench_step(int which) {
    using namespace xr71;
    switch (which) {
    case 0: tur(); break;
    case 1:
        cdb[0] = 0x08, cdb[1] = 0, cdb[2] = 1, cdb[3] = 0, cdb[4] = 3, cdb[5] = 0;
        DATA_DRIVER('r', 6, 1536);
        break;
    case 2:
        cdb[0] = 0x0A, cdb[1] = 0, cdb[2] = 1, cdb[3] = 0, cdb[4] = 3, cdb[5] = 0;
        DATA_DRIVER('w', 6, 1536);
        break;
    case 3: sync_nego(200, 8); break;
    case 4: DMA_CDB('r'); break;
    default:
        parms.mid = 0;
        parms.tid = 7;
        load_regs();
        target_mode();
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    static fuzz::Cable cable("fzb");
    if (!cable.wipe()) return 0;
    std::string err;
    auto backing = emu::SharedBusBacking::attach(cable.name(), &err);
    auto peer = emu::SharedBusBacking::attach(cable.name(), &err);
    if (!backing || !peer) return 0;
    L::Segment& seg = backing->segment();
    const int peer_id = in.ConsumeIntegralInRange<int>(0, 6);
    peer->claim(peer_id);

    emu::Machine m({}, std::move(backing));
    m.scheduler().set_host_clock(false);
    auto* words = reinterpret_cast<uint32_t*>(&seg.slots[0]);
    const size_t nwords =
        static_cast<size_t>(reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(&seg) + sizeof(L::Segment)) - words);
    // Once the input is spent the peer does nothing more: the bench gets a
    // little longer to finish (a time-out, say) and then its input ends, as
    // a run whose every step is already known need not be made.
    platform::ScriptConsole after_input("", AFTER_INPUT_POLLS);
    after_input.send_to(nullptr);  // what the bench prints is not looked at: not kept
    bool spent = false;
    // The peer acts whenever this machine's time moves.
    emu::Poller peer_acts(m.scheduler(), [&] {
        if (in.remaining_bytes() == 0) {
            if (!spent) platform::install_console(&after_input);
            spent = true;
            return;
        }
        switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
        case 1:
        case 2:
            peer->set_slot(peer_id, emu::BusLines{in.ConsumeIntegral<uint16_t>(), in.ConsumeIntegral<uint8_t>()});
            break;
        case 3: words[in.ConsumeIntegralInRange<size_t>(0, nwords - 1)] = in.ConsumeIntegral<uint32_t>(); break;
        default: break;  // a step of time in which the peer does nothing
        }
    });

    app::MachineInstallation installation(m);
    platform::ScriptConsole console("", 20'000);
    console.send_to(nullptr);
    platform::ConsoleBackend* previous = platform::install_console(&console);
    xr71::reset_state();
    try {
        xr71::init();
        xr71::parms.timeout = 1;  // the shortest selection time-out (within AFTER_INPUT_POLLS): more inputs a second
        xr71::load_regs();
        run_bench_step(in.ConsumeIntegralInRange<int>(0, 5));
    } catch (const platform::EndOfInput&) {
    } catch (const platform::ProgramExit&) {}
    platform::install_console(previous);
    return 0;
}

// The platform's inline port path over the emulated machine: every access
// the bench makes through inportb/outportb must do what the machine's own
// in() and out() do, value, virtual time and access count alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "app/machine_ports.h"
#include "platform/busy_wait.h"
#include "platform/ports.h"
#include "platform/script_console.h"

namespace {

// Two machines built alike: one installed behind the platform's ports, one
// driven through in()/out() alone.  Each step does the same to both.
struct Twins {
    explicit Twins(const emu::MachineConfig& config) : inline_side(config), direct(config), installation(inline_side) {}
    emu::Machine inline_side;
    emu::Machine direct;
    app::MachineInstallation installation;
    // Timers that fall due exactly at the end of an access (a multiple of
    // the I/O cycle): the interrupt must show at the same poll on both.
    emu::Timer inline_timer{inline_side.scheduler(), [this] { raise(inline_side); }};
    emu::Timer direct_timer{direct.scheduler(), [this] { raise(direct); }};
    static void raise(emu::Machine& m) { m.chip()->core().interrupt.raise(emu::spx::INT_FUNCTION_COMPLETE, 4); }

    // A gated poller on each, as a shared bus has one: a word another
    // process moves, and a poll that takes the move in and shows it in the
    // chip's STATUS (its phase bits), as news from the bus would.
    struct Gate {
        explicit Gate(emu::Machine& m)
            : poller(
                  m.scheduler(), [this, &m] { take(m); }, emu::PollGate{&word, &seen}) {
            m.scheduler().set_host_clock(false);  // time moves by the steps alone
        }
        void take(emu::Machine& m) {
            ++polls;
            if (word == seen) return;
            seen = word;
            m.chip()->core().status.set_phase(static_cast<uint8_t>(word & 7));
        }
        uint32_t word = 0, seen = 0;
        uint64_t polls = 0;
        emu::Poller poller;
    };
    std::unique_ptr<Gate> inline_gate, direct_gate;
    void add_gates() {
        inline_gate = std::make_unique<Gate>(inline_side);
        direct_gate = std::make_unique<Gate>(direct);
    }
    // The other process writes to the bus.
    void move_gates() {
        ++inline_gate->word;
        ++direct_gate->word;
    }

    void expect_same(const char* what, uint16_t port, int step) {
        ASSERT_EQ(inline_side.now(), direct.now())
            << what << " " << std::hex << port << " at step " << std::dec << step;
        ASSERT_EQ(inline_side.other_accesses(), direct.other_accesses())
            << what << " " << std::hex << port << " at step " << std::dec << step;
        if (inline_gate) {
            ASSERT_EQ(inline_gate->polls, direct_gate->polls)
                << what << " " << std::hex << port << " at step " << std::dec << step;
        }
    }
};

uint16_t chip_port(std::mt19937& rng) { return static_cast<uint16_t>(0x100 + rng() % 16); }

// A value for a write that keeps the selection time-out within a few hundred
// accesses, so that timers fall due during the accesses under test.
uint8_t value_for(uint16_t port, std::mt19937& rng) {
    switch (port) {
    case 0x105: return static_cast<uint8_t>(1 + rng() % 2);  // TIMEOUT
    case 0x109: return static_cast<uint8_t>(1 + rng() % 2);  // CLOCKCONV
    case 0x103: {                                            // CMD: local ones, DMA NOPs, selections
        static const uint8_t commands[] = {0x00, 0x80, 0x01, 0x02, 0x82, 0x03, 0x41, 0x42, 0xC2, 0x44, 0x10, 0x90};
        return commands[rng() % sizeof commands];
    }
    default: return static_cast<uint8_t>(rng());
    }
}

// 60 000 random steps, the same to both twins, compared after each.  With
// gates, the other process moves its word at random steps, in runs of
// accesses long enough for the host sample's span to pass unmoved.
void run_random_steps(Twins& t) {
    ASSERT_NE(platform::installed_ports()->window().base, platform::PortWindow::NO_PORTS);
    ASSERT_EQ(platform::inportb(0x104), t.direct.in(0x104)) << "the first access, through the backend";
    std::mt19937 rng(71);
    int status_polls = 0;
    for (int step = 0; step < 60000; ++step) {
        if (t.inline_gate && rng() % 600 < 3) t.move_gates();
        const unsigned kind = rng() % 100;
        if (kind < 55) {  // the busy wait's poll
            const uint8_t a = platform::inportb(0x104), b = t.direct.in(0x104);
            ASSERT_EQ(a, b) << "STATUS at step " << step;
            t.expect_same("poll", 0x104, step);
            ++status_polls;
        } else if (kind < 75) {
            const uint16_t port = chip_port(rng);
            const uint8_t a = platform::inportb(port), b = t.direct.in(port);
            ASSERT_EQ(a, b) << "read of " << std::hex << port << " at step " << std::dec << step;
            t.expect_same("read", port, step);
        } else if (kind < 95) {
            const uint16_t port = chip_port(rng);
            const uint8_t v = value_for(port, rng);
            platform::outportb(port, v);
            t.direct.out(port, v);
            t.expect_same("write", port, step);
        } else if (kind < 97) {  // the DMA controller and an unmapped port
            const uint16_t ports[] = {0x00, 0x06, 0x08, 0x0B, 0x83, 0x200};
            const uint16_t port = ports[rng() % 6];
            if (rng() % 2) {
                ASSERT_EQ(platform::inportb(port), t.direct.in(port)) << std::hex << port;
            } else {
                const uint8_t v = static_cast<uint8_t>(rng());
                platform::outportb(port, v);
                t.direct.out(port, v);
            }
            t.expect_same("other port", port, step);
        } else if (kind < 99) {
            const emu::Nanos in = emu::Machine::IO_CYCLE * (1 + rng() % 20);
            t.inline_timer.arm_in(in);
            t.direct_timer.arm_in(in);
        } else {  // the chip changed from inside, as an engine or a test does it
            const unsigned what = rng() % 5;
            for (emu::Machine* m : {&t.inline_side, &t.direct}) {
                emu::ChipCore& core = m->chip()->core();
                switch (what) {
                case 0: core.interrupt.raise(0x18, 4); break;
                case 1: core.counter.count(3); break;
                case 2: core.status.set_phase(static_cast<uint8_t>(step & 7)); break;
                case 3: core.status.set_parity_error(); break;
                default: core.counter.set_zero(); break;
                }
            }
        }
    }
    EXPECT_GT(t.direct.now(), emu::Nanos{0});
    EXPECT_GT(status_polls, 30000);
}

const emu::MachineConfig CONFIGS[] = {
    {}, {true, emu::ChipConfig{0x11, {true, 5, true}}},  // 40 MHz part, FIFO and counter faults
};

TEST(InlinePorts, EveryAccessDoesWhatTheMachineDoes) {
    for (const emu::MachineConfig& config : CONFIGS) {
        Twins t(config);
        run_random_steps(t);
    }
}

// On a bus shared with another process: an access is inline only while
// the gate's word is where the poller saw it, no timer falls due and no
// host sample is due, exactly as the machine's own path decides.
TEST(InlinePorts, EveryAccessDoesWhatTheMachineDoesBehindAGatedPoller) {
    for (const emu::MachineConfig& config : CONFIGS) {
        Twins t(config);
        t.add_gates();
        run_random_steps(t);
        // Both sides of the gate were taken: polls of moved words and of
        // samples, and runs of accesses between them that polled nothing.
        EXPECT_GT(t.direct_gate->polls, 300u);
        EXPECT_LT(t.direct_gate->polls, 30000u);
    }
}

// Pushes onto the FIFO up to and past full, from an oldest byte anywhere in
// its ring: what each push leaves (the count in FIFOFLAGS, the gross error
// in STATUS, the bytes popped back) is what the machine's own push leaves.
TEST(InlinePorts, FifoPushesUpToAndPastFullDoWhatTheMachineDoes) {
    struct Case {
        int popped_first;  // moves the oldest byte's slot along the ring
        int pushes;
    };
    const Case cases[] = {{0, 15}, {0, 16}, {0, 17}, {5, 16}, {5, 20}, {15, 18}};
    for (const emu::MachineConfig& config : CONFIGS) {
        Twins t(config);
        ASSERT_EQ(platform::inportb(0x104), t.direct.in(0x104)) << "the first access, through the backend";
        uint8_t next = 1;
        for (const Case& c : cases) {
            const std::string at = "popped " + std::to_string(c.popped_first) + ", pushes " + std::to_string(c.pushes);
            // A chip reset clears the gross error; a flush empties the FIFO.
            for (const uint8_t cmd : {uint8_t{0x02}, uint8_t{0x00}, uint8_t{0x01}}) {
                platform::outportb(0x103, cmd);
                t.direct.out(0x103, cmd);
            }
            for (int i = 0; i < c.popped_first; ++i) {
                platform::outportb(0x102, 0xEE);
                t.direct.out(0x102, 0xEE);
                ASSERT_EQ(platform::inportb(0x102), t.direct.in(0x102)) << at;
            }
            for (int i = 0; i < c.pushes; ++i, ++next) {
                platform::outportb(0x102, next);
                t.direct.out(0x102, next);
                ASSERT_EQ(platform::inportb(0x107), t.direct.in(0x107)) << at << ": FIFOFLAGS after push " << i;
                ASSERT_EQ(platform::inportb(0x104), t.direct.in(0x104)) << at << ": STATUS after push " << i;
                t.expect_same("push", 0x102, i);
            }
            const uint8_t status = platform::inportb(0x104);
            ASSERT_EQ(status, t.direct.in(0x104)) << at;
            EXPECT_EQ(status & 0x40, c.pushes > 16 ? 0x40 : 0) << at << ": gross error";
            for (int i = 0; i < 17; ++i) ASSERT_EQ(platform::inportb(0x102), t.direct.in(0x102)) << at << ": pop " << i;
        }
    }
}

TEST(InlinePorts, AnotherBackendInstalledOverTheMachineSeesEveryAccess) {
    emu::Machine m;
    app::MachineInstallation installation(m);
    struct Counting final : platform::PortBackend {
        int ins = 0, outs = 0;
        uint8_t in(uint16_t) override { return static_cast<uint8_t>(++ins); }
        void out(uint16_t, uint8_t) override { ++outs; }
    };
    {
        Counting counting;
        platform::PortBackend* previous = platform::install_ports(&counting);
        EXPECT_EQ(platform::inportb(0x104), 1);
        EXPECT_EQ(platform::inportb(0x100), 2);
        platform::outportb(0x100, 1);
        platform::outportb(0x103, 0x80);
        EXPECT_EQ(counting.ins, 2);
        EXPECT_EQ(counting.outs, 2);
        EXPECT_EQ(m.now(), emu::Nanos{0}) << "the machine was not touched";
        platform::install_ports(previous);
    }
    const emu::Nanos before = m.now();
    platform::inportb(0x104);
    EXPECT_EQ(m.now(), before + emu::Machine::IO_CYCLE) << "the machine answers again";
    {
        Counting left_installed;
        platform::install_ports(&left_installed);
    }
    EXPECT_EQ(platform::installed_ports(), nullptr) << "a backend that goes leaves the empty bus";
    EXPECT_EQ(platform::inportb(0x104), 0xFF);
    platform::install_ports(&installation.ports());
}

// The bench's busy wait, made poll by poll and by wait_for_bits(): the same
// virtual time at its end, the same key left waiting (or the script's end at
// the same poll), the same polls of a gated poller.
struct WaitCase {
    const char* what;
    std::string script;
    emu::Nanos due;  // the interrupt, from the first access's end on
    bool gated = false;
};
struct WaitEnd {
    emu::Nanos now = 0;
    bool ended = false;  // the script's end, at a wait too long
    bool key = false;
    uint8_t status = 0;
    uint64_t gate_polls = 0;
    friend bool operator==(const WaitEnd&, const WaitEnd&) = default;
};

WaitEnd wait_once(const WaitCase& c, bool passing) {
    emu::Machine m;
    app::MachineInstallation installation(m);
    platform::ScriptConsole console(c.script, 1'000'000);
    platform::ConsoleBackend* previous = platform::install_console(&console);
    uint32_t word = 0, seen = 0;
    uint64_t gate_polls = 0;
    std::unique_ptr<emu::Poller> poller;
    if (c.gated) {
        m.scheduler().set_host_clock(false);
        poller = std::make_unique<emu::Poller>(
            m.scheduler(), [&] { ++gate_polls; }, emu::PollGate{&word, &seen});
    }
    emu::Timer timer(m.scheduler(), [&m] { m.chip()->core().interrupt.raise(emu::spx::INT_FUNCTION_COMPLETE, 4); });
    platform::inportb(0x100);  // the window is taken at the first access
    timer.arm_in(c.due);
    WaitEnd end;
    try {
        if (passing) platform::wait_for_bits(0x104, 0x80);
        else
            while (!platform::kbhit() && !(platform::inportb(0x104) & 0x80)) {}
        end.key = platform::kbhit();
        end.status = platform::inportb(0x104);
    } catch (const platform::EndOfInput&) {
        end.ended = true;
    }
    end.now = m.now();
    end.gate_polls = gate_polls;
    platform::install_console(previous);
    return end;
}

TEST(BusyWait, PassesOverQuietPollsWithTheTimeKeysAndValueOfPollingEachOne) {
    constexpr emu::Nanos C = emu::Machine::IO_CYCLE;
    const WaitCase cases[] = {
        {"due at the end of a poll", "", 37 * C},
        {"due inside a poll", "", 37 * C + 400},
        {"due at once", "", 0},
        {"a key first", "@{20}x", 37 * C},
        {"a key at the poll before", "@{36}x", 37 * C},
        {"a key at the same poll", "@{37}x", 37 * C},
        {"a key at the poll after", "@{38}x", 37 * C},
        {"a key waiting from the start", "@x", 37 * C},
        {"a long wait", "@{2999999}x", 3'000'000 * C + 1},
        {"longer than the script waits", "", 1'500'000 * C},
        {"behind a gated poller", "", 700 * C, true},
        {"behind a gated poller, a key first", "@{300}x", 700 * C, true},
    };
    for (const WaitCase& c : cases) {
        const WaitEnd polled = wait_once(c, false), passed = wait_once(c, true);
        EXPECT_EQ(passed.now, polled.now) << c.what;
        EXPECT_EQ(passed.ended, polled.ended) << c.what;
        EXPECT_EQ(passed.key, polled.key) << c.what;
        EXPECT_EQ(passed.status, polled.status) << c.what;
        EXPECT_EQ(passed.gate_polls, polled.gate_polls) << c.what;
    }
}

}  // namespace

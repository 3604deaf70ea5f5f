// scsi_bus.h - the SCSI-2 parallel bus: eight IDs on one cable.
//
// What the cable carries
// ----------------------
// Every device that is attached at an ID owns one drive slot: the signals it
// asserts (BSY, SEL, ATN, RST, C/D, I/O, MSG, REQ, ACK, DBP) and the data
// lines DB7-0 it pulls.  The bus value is the wired-OR of all slots, as the
// cable makes it; a device sees only that value, never another device's slot.
// Whenever the combined value changes, every attached device except the one
// whose drive changed gets ScsiDevice::bus_changed() (synchronously; a change
// made from inside a notification is delivered after the current round, so
// nobody sees a half-updated bus and nothing recurses without bound).
//
// Control signals are modelled edge by edge.  The REQ/ACK handshake of an
// information phase is not: moving a 16 KiB data phase as 65536 edges would
// cost an event per edge.  Instead the target and the initiator each hand the
// bus a TransferEndpoint, the bus works out from both sides' settings how
// many bytes can move, what every byte's REQ and ACK times are (asynchronous
// handshake or synchronous period/offset), and whether the receiver loses or
// mis-latches any of them, then completes the whole chunk with ONE timer at
// the time its last handshake ends.  Data is committed at that moment, in
// bulk (the endpoints read and write whole spans, e.g. through the 8237's
// bulk link or the disk's block buffer).  The bus trace still sees every byte.
//
// Phases, as the SCSI-2 standard defines them:
//   bus free      BSY and SEL false
//   arbitration   arbitrate(): bus free for BUS_FREE_DELAY, then BSY + own ID
//                 bit; after ARBITRATION_DELAY the highest ID on the data lines
//                 wins and asserts SEL; the others withdraw and try again at
//                 the next bus free.  The winner is told after BUS_CLEAR_DELAY
//                 + BUS_SETTLE_DELAY and goes on by driving its own slot.
//   selection     initiator: own and target ID bits, ATN when it wants MESSAGE
//                 OUT, then releases BSY (SEL stays).  The target sees
//                 is_selection() for its ID and answers with BSY; the
//                 initiator sees BSY and releases SEL and the data lines.  The
//                 initiator keeps its own selection time-out.
//   reselection   target: SEL and I/O with both ID bits, releases BSY; the
//                 initiator sees is_reselection() and answers with BSY; the
//                 target asserts BSY and releases SEL; the initiator then
//                 releases its BSY.  The target sends IDENTIFY in MESSAGE IN.
//   information   the target drives MSG, C/D, I/O (Phase below) and then calls
//                 request(): REQ is asserted for its endpoint.  The initiator
//                 calls acknowledge() with its endpoint when it is willing to
//                 transfer (before or after the REQ).  The chunk runs when both
//                 are there.  At its end REQ is released; the target calls
//                 request() again for more bytes or changes the phase.
//   reset         pulse_reset(): RST for RESET_HOLD; on the assertion every
//                 slot but the resetting device's RST is released, every
//                 transfer and arbitration is cancelled and every device gets
//                 bus_reset() (release everything, drop synchronous agreements).
//
// One chunk, in detail
// --------------------
// request(target_ep) + acknowledge(initiator_ep): the bus asks both offer()
// for the current phase.  n = min(sender.count, receiver.count).  n == 0 on
// either side leaves REQ asserted and nothing moves: the target waits (it may
// give up only by dropping the phase: withdraw() or a reset).  Otherwise the
// times are computed (see "Timing") and a timer is armed for the end.  At the
// end, in this order: sender.send() fills the n bytes; losses and
// corruptions of the receiver are applied; receiver.receive() gets what it
// latched; REQ drops (ACK stays when the initiator asked hold_last_ack, until
// release_ack()); the initiator's transferred() runs, then the target's (the
// target's is deferred until release_ack() when ACK is held).  A target that
// wants more bytes in the same phase calls request() again from its
// transferred(); an initiator that still wants to move bytes calls
// acknowledge() again (an acknowledge() stays pending across chunks only
// when the initiator passes keep = true).
//
// abort_transfer() (the initiator's chip reset, a reset of the bus) ends a
// running chunk early: the bytes whose handshakes have completed by now are
// committed and both sides get transferred() with aborted = true.
//
// Timing (virtual nanoseconds)
// ----------------------------
// Asynchronous byte: REQ -> ACK takes the initiator's response, ACK -> REQ
// false the target's, REQ false -> ACK false the initiator's, ACK false ->
// next REQ the target's: 2 x (initiator.response + target.response).
// Synchronous byte (data phases only, both sides sync_offset > 0): the
// target pulses REQ at most once per target sync_period and at most
// target sync_offset REQs ahead of the ACKs; the initiator pulses ACK at most
// once per its own sync_period, never before the matching REQ.
// Each side's `burst`/`pace` limits when it has the next byte (sender) or
// room for it (receiver): the first `burst` bytes at once, then one per
// `pace` ns (a FIFO in front of a DMA channel).  The receiver ACKs a byte
// only when it has room for it.
//
// Synchronous rules, as on a real cable: the data receiver latches data on
// the sender's strobe (REQ in DATA IN, ACK in DATA OUT).
//   - a strobe that comes sooner after the previous one than the receiver's
//     latch period (Offer::latch_period, else its sync_period) less an
//     eighth (the slack of its latch, enough for periods rounded to a clock
//     or to the SDTR factor's 4 ns), or from a synchronous sender whose own
//     period is that short, is mis-latched: the receiver
//     gets the previous byte's value with this byte's parity bit (a parity
//     error whenever the two differ in parity);
//   - DATA IN: a REQ that finds the receiver already holding sync_offset
//     un-ACKed bytes (1 when the receiver is asynchronous) is lost: it is
//     counted and ACKed, but its byte never reaches the receiver.
// A sender that keeps within the receiver's period and offset moves every
// byte intact.  Asynchronous senders are always safe.  Non-data phases are
// always asynchronous.
//
// Backing
// -------
// The line state and the drive slots live in a BusBacking.  LocalBusBacking
// keeps them in this process.  A named bus in shared memory (several
// processes, every value read from it untrusted, a dead peer's slot released,
// delays on the monotonic clock) is another backing of the same interface;
// everything above the slots (notifications, transfers, arbitration timers)
// stays in ScsiBus.  Its BusLink carries what crosses between processes:
// other processes' edges (taken in by poll() as time advances), their
// resets, and the chunks of a transfer whose two sides sit in different
// processes (shared_bus.h).
#ifndef EMU_SCSI_BUS_H
#define EMU_SCSI_BUS_H

#include <array>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emu/core/scheduler.h"

namespace emu {

// ---------------------------------------------------------------- signals --

namespace sig {
constexpr uint16_t BSY = 1u << 0;
constexpr uint16_t SEL = 1u << 1;
constexpr uint16_t ATN = 1u << 2;
constexpr uint16_t RST = 1u << 3;
constexpr uint16_t CD = 1u << 4;  // C/D: true = command/status/message
constexpr uint16_t IO = 1u << 5;  // I/O: true = towards the initiator
constexpr uint16_t MSG = 1u << 6;
constexpr uint16_t REQ = 1u << 7;
constexpr uint16_t ACK = 1u << 8;
constexpr uint16_t DBP = 1u << 9;  // data parity (odd)
constexpr uint16_t PHASE_LINES = MSG | CD | IO;
}  // namespace sig

// The bus as a device sees it, or one device's drive slot.
struct BusLines {
    uint16_t signals = 0;  // sig::*
    uint8_t data = 0;      // DB7-0

    constexpr bool has(uint16_t s) const { return (signals & s) == s; }
    constexpr bool any(uint16_t s) const { return (signals & s) != 0; }
    friend bool operator==(const BusLines&, const BusLines&) = default;
};

// A BusLines kept in one 32-bit word (signals in bits 15-0, data in 23-16),
// for the bus's own state that every edge writes and reads back at once: a
// whole load of a value just stored as two narrower fields would wait for
// both stores to complete (a store-forwarding stall per edge).
class PackedLines {
public:
    PackedLines() = default;
    PackedLines(const BusLines& b) : word_(b.signals | static_cast<uint32_t>(b.data) << 16) {}
    operator BusLines() const {
        if constexpr (std::endian::native == std::endian::little && sizeof(BusLines) == 4)
            return std::bit_cast<BusLines>(word_);  // its padding byte is bits 31-24, always 0
        else return BusLines{static_cast<uint16_t>(word_), static_cast<uint8_t>(word_ >> 16)};
    }
    uint32_t word() const { return word_; }
    static PackedLines from_word(uint32_t w) {
        PackedLines p;
        p.word_ = w;
        return p;
    }
    // The lines of both (the wired-OR of two drivers).
    PackedLines& operator|=(PackedLines other) {
        word_ |= other.word_;
        return *this;
    }
    // True when this asserts nothing that `other` does not.
    bool within(PackedLines other) const { return (word_ & ~other.word_) == 0; }
    friend bool operator==(PackedLines a, PackedLines b) { return a.word_ == b.word_; }
    friend bool operator==(PackedLines a, const BusLines& b) { return a == PackedLines(b); }

private:
    uint32_t word_ = 0;
};

constexpr int BUS_IDS = 8;
constexpr uint8_t id_bit(int id) { return static_cast<uint8_t>(1u << (id & 7)); }

// Odd parity: DBP is set when DB7-0 hold an even number of ones.
constexpr bool odd_parity_bit(uint8_t v) {
    v ^= v >> 4;
    v ^= v >> 2;
    v ^= v >> 1;
    return (v & 1) == 0;
}

// Information transfer phases; the value is MSG:C/D:I/O, which is also what
// the SPXR71 shows in the low three bits of its status register.
enum class Phase : uint8_t {
    DataOut = 0,
    DataIn = 1,
    Command = 2,
    Status = 3,
    MessageOut = 6,
    MessageIn = 7,
};

constexpr bool is_data_phase(Phase p) { return p == Phase::DataOut || p == Phase::DataIn; }
// True when the target sends (I/O asserted).
constexpr bool to_initiator(Phase p) { return (static_cast<uint8_t>(p) & 1) != 0; }
// MSG:C/D:I/O bits of a line state; 4 and 5 are reserved (no phase).
constexpr uint8_t phase_bits(uint16_t signals) {
    return static_cast<uint8_t>(((signals & sig::MSG) ? 4 : 0) | ((signals & sig::CD) ? 2 : 0) |
                                ((signals & sig::IO) ? 1 : 0));
}
// The phase a chip's status register shows: MSG:C/D:I/O while the bus is in
// an information transfer phase (BSY true, SEL false), 0 otherwise.  SCSI-2
// gives these lines a meaning only then; during arbitration, selection and
// reselection (whose I/O is no phase) and at bus free they read as 0.
constexpr uint8_t shown_phase_bits(uint16_t signals) {
    return ((signals & sig::BSY) && !(signals & sig::SEL)) ? phase_bits(signals) : 0;
}
constexpr uint16_t phase_signals(Phase p) {
    uint8_t b = static_cast<uint8_t>(p);
    return static_cast<uint16_t>(((b & 4) ? sig::MSG : 0) | ((b & 2) ? sig::CD : 0) | ((b & 1) ? sig::IO : 0));
}
const char* phase_name(Phase p);  // "DATA OUT", "MESSAGE IN", ...

// Line-state tests a device needs (all on the combined bus value).
constexpr bool is_bus_free(const BusLines& b) { return !b.any(sig::BSY | sig::SEL); }
// Selection of `id`: SEL, no BSY, no I/O, `id`'s bit on the data lines.
constexpr bool is_selection(const BusLines& b, int id) {
    return b.has(sig::SEL) && !b.any(sig::BSY | sig::IO) && (b.data & id_bit(id));
}
// Reselection of initiator `id`: SEL and I/O, no BSY, `id`'s bit on the data lines.
constexpr bool is_reselection(const BusLines& b, int id) {
    return b.has(sig::SEL | sig::IO) && !b.any(sig::BSY) && (b.data & id_bit(id));
}
// The other ID of a selection/reselection data byte (lowest bit other than
// `own`), or -1 when there is none or more than one.
int other_id(uint8_t data, int own);

// SCSI-2 bus timing, virtual nanoseconds.
namespace timing {
constexpr Nanos BUS_SETTLE = 400;
constexpr Nanos ARBITRATION = 2400;
constexpr Nanos BUS_FREE = 800;
constexpr Nanos BUS_CLEAR = 800;
constexpr Nanos BUS_SET = 1800;
constexpr Nanos DATA_RELEASE = 400;
constexpr Nanos DESKEW = 45;
constexpr Nanos DISCONNECTION = 200'000;
constexpr Nanos RESET_HOLD = 25'000;
constexpr Nanos SELECTION_ABORT = 200'000;
constexpr Nanos SELECTION_TIMEOUT = 250'000'000;  // recommended; the chip uses its own register
}  // namespace timing

// -------------------------------------------------------------- transfers --

// What one side brings to the next chunk of an information phase.
struct Offer {
    // Sender: bytes it has to send.  Receiver: bytes it will take in all.
    // 0: this side does not take part (e.g. an initiator whose command is
    // for another phase): nothing moves, REQ stays.
    size_t count = 0;
    // Bytes it can supply (sender) or absorb (receiver) at once; after them
    // one byte per `pace` ns.  pace 0 = never limited.
    size_t burst = SIZE_MAX;
    Nanos pace = 0;
    // Asynchronous handshake: ns from seeing the peer's edge to answering.
    Nanos response = 50;
    // Synchronous settings of this side (used in data phases only, and only
    // when both sides have sync_offset > 0; otherwise the phase runs
    // asynchronously).  Target: REQ period and maximum REQs ahead.
    // Initiator: ACK period and the un-ACKed bytes it can hold.
    Nanos sync_period = 0;
    uint8_t sync_offset = 0;
    // Receiving synchronously: the shortest strobe spacing this side's
    // latch takes cleanly, which need not be the period it sends with (a
    // chip that strobes at whole clocks latches as fast as its clock
    // allows).  0: its sync_period.
    Nanos latch_period = 0;
    // Initiator only: after the last byte of the chunk keep ACK asserted
    // until release_ack() (the SCSI-2 message-in rule: the target waits).
    bool hold_last_ack = false;
    // Target receiving only: a promise that after a chunk of k bytes it
    // requests again at once, in the same phase, for count - k bytes with
    // settings no faster than these, until the count is used up (only a
    // reset, an abort or its initiator going away end it sooner).  A bus
    // whose initiator is in another process lets the sender go on from
    // chunk to chunk on it, without waiting for each new REQ to come across.
    bool stands = false;
};

// One byte's handshake as the bus model times it: when REQ and ACK are
// asserted and released, in ns after the chunk's start.
struct Strobe {
    Nanos req_on = 0, req_off = 0, ack_on = 0, ack_off = 0;
};

// What happened to a chunk, as both sides learn it in transferred().
struct TransferResult {
    Phase phase = Phase::DataOut;
    size_t handshakes = 0;                 // REQ/ACK pairs completed (the sender's count)
    size_t received = 0;                   // bytes that reached the receiver (handshakes - lost)
    size_t lost = 0;                       // synchronous REQs the receiver could not hold
    size_t mislatched = 0;                 // synchronous strobes faster than the receiver's period
    size_t first_parity_error = SIZE_MAX;  // index among received bytes, or SIZE_MAX
    bool aborted = false;                  // cut short by abort_transfer() or a bus reset
    bool synchronous = false;
    Nanos started = 0, ended = 0;
    // Each handshake's strobes, for an observer that asks for them
    // (BusObserver::wants_strobes), during its chunk() only; else nullptr.
    const Strobe* strobes = nullptr;
};

// One side of the REQ/ACK handshake: the target's for its phase, the
// initiator's for what it is willing to move.
class TransferEndpoint {
public:
    virtual ~TransferEndpoint() = default;
    // Asked when a chunk is about to start in `phase`.
    virtual Offer offer(Phase phase) = 0;
    // Sender side: write exactly n (<= offered count) bytes to dst.  Set
    // *bad_parity to the index of a byte sent with wrong parity (a knob of a
    // misbehaving device), or leave it at SIZE_MAX.
    virtual void send(Phase phase, uint8_t* dst, size_t n, size_t* bad_parity) {
        (void)phase, (void)dst, (void)n, (void)bad_parity;
    }
    // Receiver side: the n bytes latched (n <= offered count).
    // first_parity_error: index of the first byte whose parity was wrong, or
    // SIZE_MAX (the receiver decides whether it checks parity).
    virtual void receive(Phase phase, const uint8_t* data, size_t n, size_t first_parity_error) {
        (void)phase, (void)data, (void)n, (void)first_parity_error;
    }
    // The chunk is over (for the target: once ACK has been released).
    virtual void transferred(const TransferResult& result) = 0;
};

// ---------------------------------------------------------------- devices --

class ScsiBus;
class BusLink;
class ProtocolTimeout;

class ScsiDevice {
public:
    virtual ~ScsiDevice() = default;
    // The combined bus value changed (by another device's drive, or by the
    // bus itself for REQ/ACK).  `before` is the value this device saw last.
    virtual void bus_changed(const BusLines& now, const BusLines& before) { (void)now, (void)before; }
    // RST was asserted: by the time this runs every slot but the resetter's
    // RST is released.  Drop the connection and any synchronous agreement.
    virtual void bus_reset() {}
    // On a bus shared with other processes: the device at `id`, in another
    // process, is gone (it died or left the bus).  Its lines have dropped
    // already; a device connected to it ends that connection.
    virtual void peer_gone(int id) { (void)id; }
};

// What a protocol analyzer on the cable is told (bus_trace.h decodes it).
class BusObserver {
public:
    virtual ~BusObserver() = default;
    virtual void lines_changed(Nanos t, const BusLines& now, const BusLines& before) {
        (void)t, (void)now, (void)before;
    }
    // One chunk: the bytes as they were on the cable (the sender's values),
    // bad_parity the index of the first byte sent with wrong parity.
    virtual void chunk(const TransferResult& r, const uint8_t* data, size_t n, size_t bad_parity) {
        (void)r, (void)data, (void)n, (void)bad_parity;
    }
    // True when chunk() wants each handshake's strobes (a waveform).
    virtual bool wants_strobes() const { return false; }
    // The target's REQ is withdrawn, no chunk taken under it (its line
    // drops next).  A REQ line that drops without this had its chunk, whose
    // result may come in later from another process.
    virtual void withdrawn(Nanos t) { (void)t; }
    // On a bus shared with other processes: `missed` changes of the lines
    // went by before t unrecorded (this process looked too late); the next
    // lines_changed() is the cable as it is after them.
    virtual void gap(Nanos t, uint64_t missed) { (void)t, (void)missed; }
};

// Several observers on one bus (the trace and the waveform), told in the
// order they were added.
class BusObservers final : public BusObserver {
public:
    void add(BusObserver* observer) {
        if (observer) observers_.push_back(observer);
    }
    bool empty() const { return observers_.empty(); }
    void lines_changed(Nanos t, const BusLines& now, const BusLines& before) override {
        for (BusObserver* o : observers_) o->lines_changed(t, now, before);
    }
    void chunk(const TransferResult& r, const uint8_t* data, size_t n, size_t bad_parity) override {
        for (BusObserver* o : observers_) o->chunk(r, data, n, bad_parity);
    }
    bool wants_strobes() const override {
        for (const BusObserver* o : observers_)
            if (o->wants_strobes()) return true;
        return false;
    }
    void withdrawn(Nanos t) override {
        for (BusObserver* o : observers_) o->withdrawn(t);
    }
    void gap(Nanos t, uint64_t missed) override {
        for (BusObserver* o : observers_) o->gap(t, missed);
    }

private:
    std::vector<BusObserver*> observers_;
};

// -------------------------------------------------------------- backing ----

// Where the line state lives: one drive slot per ID and the wired-OR value.
// Implementations must tolerate any id (they ignore ids outside 0-7) and,
// for a shared backing, treat every value read back as untrusted (a slot
// can only ever contribute to the OR; nothing is used as an index unmasked).
class BusBacking {
public:
    virtual ~BusBacking() = default;
    virtual void set_slot(int id, const BusLines& drive) = 0;
    virtual BusLines slot(int id) const = 0;
    virtual BusLines combined() const = 0;
    // Releases every slot (bus reset); keep_id keeps only its RST.
    virtual void release_all(int keep_id) = 0;
    // A reset from a device that holds no slot (a chip whose ID is not its
    // own on this bus): the other processes are told as of any reset.
    virtual void announce_reset() {}
    // A bus shared with other processes links them (shared_bus.h); a bus in
    // this process alone has none.
    virtual BusLink* link() { return nullptr; }

    // Activity of other processes, for a wait that would rather sleep than
    // spin.  activity() is a change word: a count that every write to the
    // bus, by any process (lines, claims, transfer records, resets), moves
    // on; its value means nothing but "different from before".
    // wait_for_activity(seen, max) sleeps until the word differs from `seen`
    // or `max` has passed on the host's monotonic clock, and says whether it
    // differs (it may also return early, e.g. on a signal: look again).  Only
    // a process that has nothing else to do calls it: it blocks the thread.
    // A bus in this process alone never changes under us: its word stays 0
    // and the wait returns false at once.
    // Recording the cable (a --vcd or --trace): the edges of other
    // processes, each at the host's time it was made, so that a copy that
    // looks only now and then still draws every one.  start_capture() is
    // false where there are no such edges (this process alone); then
    // next_captured() gives nothing.  An edge's `missed`: changes that went
    // by unrecorded before it (the log ran over), its lines the cable as it
    // is now.
    struct CapturedEdge {
        Nanos host = 0;
        BusLines lines{};
        uint64_t missed = 0;
    };
    virtual bool start_capture() { return false; }
    virtual bool next_captured(CapturedEdge* edge) {
        (void)edge;
        return false;
    }
    // The lines as the captured edges so far and our own drives make them.
    virtual BusLines captured() const { return combined(); }

    virtual uint32_t activity() const { return 0; }
    virtual bool wait_for_activity(uint32_t seen, std::chrono::nanoseconds max) {
        (void)seen, (void)max;
        return false;
    }
    // The same wait as a descriptor, for a sleep that also waits for
    // something else (a key): poll() finds it readable once the word differs
    // from `seen` or another process on the bus has ended; -1 when there is
    // none (wait_for_activity() then).  *all_watched false: some process on
    // the bus could not be watched, so the sleep must still end every few
    // milliseconds to look for one that ended.
    virtual int activity_fd(uint32_t seen, bool* all_watched) {
        (void)seen, (void)all_watched;
        return -1;
    }
};

// What the ScsiBus of a bus shared with other processes tells them and asks
// of them (shared_bus.h).  A device of another process is represented here
// by the link's own endpoints (remote() tells them apart).  The chunk of an
// information phase runs in the process of its sender, with the link's
// endpoint standing in for the receiver; the receiver's process finishes its
// side with ScsiBus::remote_chunk_done() when the result comes in.
class BusLink {
public:
    virtual ~BusLink() = default;
    virtual void bind(ScsiBus* bus) = 0;  // nullptr: the bus goes away
    // attach(): takes id's drive slot; false (*why says who has it) while
    // another process has it.
    virtual bool claim(int id, std::string* why) = 0;
    virtual void unclaim(int id) = 0;  // detach()
    virtual bool remote(const TransferEndpoint* ep) const = 0;
    // A local target's REQ that no local initiator has taken (yet).
    virtual void requested(int id, TransferEndpoint* ep, Phase phase) = 0;
    virtual void withdrawn(int id) = 0;
    // A local initiator takes a remote target's REQ: true when the target's
    // process runs the chunk (it sends), false when this bus runs it.
    virtual bool acknowledged(int id, TransferEndpoint* ep, Phase phase, bool keep) = 0;
    // A chunk between two local devices starts: the REQ is taken here, and
    // nothing of another process may finish a chunk for these endpoints.
    virtual void local_chunk(int target_id, TransferEndpoint* target, TransferEndpoint* initiator) = 0;
    virtual bool running() const = 0;  // a chunk with a side in another process
    virtual void abort() = 0;          // abort_transfer() of such a chunk
    // Takes in what the other processes did; false when nothing had changed
    // since the last look (the cheap path: one word read).
    virtual bool poll() = 0;
    // The word and value at which poll() would find nothing (Scheduler's
    // PollGate); none: every advance polls.
    virtual PollGate poll_gate() { return {}; }
    // True once after another process left the bus free (it may be taken
    // again before this one looks).
    virtual bool bus_freed() = 0;
};

class LocalBusBacking final : public BusBacking {
public:
    // Inline: ScsiBus calls these through the final type, without a
    // virtual call, on every edge.
    void set_slot(int id, const BusLines& drive) override {
        if (id >= 0 && id < BUS_IDS) put(id, drive);
    }
    BusLines slot(int id) const override { return (id < 0 || id >= BUS_IDS) ? BusLines{} : BusLines(slots_[id]); }
    BusLines combined() const override { return combined_; }
    void release_all(int keep_id) override;

    PackedLines packed() const { return combined_; }
    // set_slot() of an id in 0-7; the combined lines after it.
    PackedLines put(int id, PackedLines drive) {
        uint32_t c = drive.word();
        if (slots_[id].within(drive)) {
            c |= combined_.word();  // a slot that only asserts more adds to the OR
        } else {
            // One that releases anything needs the others' lines, read
            // before this slot is written (without a branch per slot).
            for (int j = 0; j < BUS_IDS; ++j) c |= slots_[j].word() & (j == id ? 0u : ~0u);
        }
        slots_[id] = drive;
        combined_ = PackedLines::from_word(c);
        return combined_;
    }

private:
    void recombine();
    std::array<PackedLines, BUS_IDS> slots_{};
    PackedLines combined_{};
};

// ------------------------------------------------------------------ bus ----

class ScsiBus {
public:
    explicit ScsiBus(Scheduler& scheduler, std::unique_ptr<BusBacking> backing = nullptr);
    ~ScsiBus();
    ScsiBus(const ScsiBus&) = delete;
    ScsiBus& operator=(const ScsiBus&) = delete;

    // One device per ID; attach() replaces (and releases the slot of) any
    // device already there.  detach() releases the device's slot.  Ids
    // outside 0-7 are ignored.  On a shared bus an ID that a device of
    // another process holds is refused: false, *why names the holder.
    bool attach(int id, ScsiDevice* device, std::string* why = nullptr);
    void detach(int id);
    ScsiDevice* device(int id) const;
    // The IDs (bits) of the devices attached here.
    uint8_t local_ids() const { return attached_; }

    // On a bus shared with other processes the observer is told the other
    // processes' edges one by one, at their times, from the segment's edge
    // log (drawn when this process looks), and of any it missed.
    void set_observer(BusObserver* observer);

    // The lines whose changes the device at `id` acts on, for now (set bits
    // of `lines`; attach() sets them all).  A change of the others alone
    // still becomes what the device last saw (the `before` of its next
    // bus_changed()), but the call is spared: a device narrows its interest
    // only while such calls would do nothing.
    void set_interest(int id, const BusLines& lines) {
        if (id >= 0 && id < BUS_IDS) interest_[id] = PackedLines(lines).word();
    }
    static constexpr BusLines ALL_LINES{0xFFFF, 0xFF};

    // A device on the cable without an ID of its own here (a chip whose ID
    // another process holds, or that has not used one yet): it drives
    // nothing but is told of every reset, as the devices are.
    void watch(ScsiDevice* device);
    void unwatch(ScsiDevice* device);

    // One line for the user about the bus (an ID clash); nowhere by default.
    void set_notice(std::function<void(const std::string&)> notice) { notice_ = std::move(notice); }
    void notice(const std::string& text) const {
        if (notice_) notice_(text);
    }
    // Devices of other processes that are gone (ids as bits): each device
    // here is told (ScsiDevice::peer_gone).
    void peers_gone(uint8_t ids);

    // ---- lines
    BusLines lines() const { return local_ ? local_->combined() : backing_->combined(); }
    BusLines slot(int id) const { return local_ ? local_->slot(id) : backing_->slot(id); }
    // Sets `id`'s whole drive slot; REQ and ACK are the bus's own business
    // (request()/acknowledge()) and are kept as they are in the slot.
    void drive(int id, const BusLines& drive);
    // Asserts / releases some signals of `id`'s slot, keeping the rest.
    void assert_signals(int id, uint16_t signals);
    void release_signals(int id, uint16_t signals);
    // Puts `data` on `id`'s data lines with its odd parity on DBP.
    void drive_data(int id, uint8_t data);
    void release_data(int id);
    // Releases everything `id` drives (a device leaving the bus, bus free).
    void release(int id);

    // The information phase the target is driving: false while BSY is
    // false or the lines show a reserved code (MSG with C/D false).
    bool phase(Phase* out) const {
        const BusLines b = lines();
        if (!b.has(sig::BSY)) return false;
        const uint8_t bits = phase_bits(b.signals);
        if (bits == 4 || bits == 5) return false;
        if (out) *out = static_cast<Phase>(bits);
        return true;
    }

    // ---- arbitration
    // Waits for bus free (BUS_FREE), asserts BSY + id bit, after ARBITRATION
    // the highest ID asserting wins and asserts SEL; `won` is called after
    // BUS_CLEAR + BUS_SETTLE with the winner holding BSY, SEL and its ID bit.
    // Losers withdraw and retry at the next bus free.  A second call for the
    // same id replaces the first.  cancel_arbitration() withdraws.
    void arbitrate(int id, std::function<void()> won);
    void cancel_arbitration(int id);
    bool arbitrating(int id) const;

    // ---- information transfer
    // Target `id` asserts REQ in the phase it drives; `ep` must outlive the
    // chunk.  Ignored unless `id` drives BSY and a phase, and while another
    // target's REQ is pending (only one target is connected at a time: the
    // first one's REQ is not replaced).
    void request(int id, TransferEndpoint* ep);
    // Target withdraws a REQ that no chunk has taken (it changes its mind).
    void withdraw(int id);
    // Initiator `id` is willing to move bytes through `ep`.  keep: the
    // acknowledgement stays for the next REQ after a chunk too (a DMA
    // transfer across several target chunks); otherwise it is used once.
    void acknowledge(int id, TransferEndpoint* ep, bool keep = false);
    // The initiator withdraws its willingness (its command ended).
    void unacknowledge(int id);
    // Releases an ACK kept by hold_last_ack; the target's transferred() runs.
    void release_ack(int id);
    bool ack_held() const { return held_.active; }
    // Ends a running chunk now (see above).  No-op when none runs.
    void abort_transfer();
    bool transfer_running() const { return running_.active || (link_ && link_->running()); }
    bool request_pending() const { return req_.ep != nullptr; }
    int requesting_target() const { return req_.ep ? req_.id : -1; }

    // ---- reset
    // `id` asserts RST for RESET_HOLD (see above).
    void pulse_reset(int id);
    bool resetting() const;

    Scheduler& scheduler() { return scheduler_; }
    Nanos now() const { return scheduler_.now(); }
    // True when the bus is shared with other processes and this process's
    // time follows the host's clock: what the protocol times must then also
    // last its real duration (ProtocolTimeout).
    bool real_time() const { return link_ && scheduler_.follows_host_clock(); }

    // The backing's change word and its blocking wait (BusBacking above).
    uint32_t activity() const { return backing_->activity(); }
    bool wait_for_activity(uint32_t seen, std::chrono::nanoseconds max) {
        return backing_->wait_for_activity(seen, max);
    }
    int activity_fd(uint32_t seen, bool* all_watched) { return backing_->activity_fd(seen, all_watched); }

    // ---- a bus shared with other processes (shared_bus.h)
    // Takes in what the devices of other processes did since the last look:
    // line changes (told to the devices here as local ones are), resets,
    // chunks of transfers with a side there.  Runs whenever time advances.
    void poll();
    // The chunk between `target` and `initiator` (one of them the link's
    // stand-in for a device elsewhere) ran in the other process: the local
    // receiver gets the bytes that reached it and both sides are told, as at
    // the end of a local chunk.
    // The two sides' offers, when known, time its handshakes for an observer.
    void remote_chunk_done(int target_id, TransferEndpoint* target, int initiator_id, TransferEndpoint* initiator,
                           const TransferResult& result, const uint8_t* received, bool hold,
                           const Offer* target_offer = nullptr, const Offer* initiator_offer = nullptr);
    // A device of another process asserted RST.
    void remote_reset();

private:
    // Larger chunks are cut; the target simply requests again.
    static constexpr size_t MAX_CHUNK = 1u << 20;

    struct Side {
        int id = -1;
        TransferEndpoint* ep = nullptr;
        bool keep = false;
    };
    struct Running {
        bool active = false;
        Side target, initiator;
        Phase phase = Phase::DataOut;
        Offer tgt, ini;
        size_t n = 0;
        bool sync = false;
        Nanos start = 0;
    };
    struct Held {
        bool active = false;
        Side target;
        int initiator_id = -1;
        TransferResult result;
    };
    struct Arb {
        std::function<void()> won;
        bool active = false;
        bool contending = false;  // BSY + id asserted, waiting for the verdict
    };
    enum class ArbState { Idle, Contending, Won };

    void commit_drive(int id, BusLines drive);
    void commit_shared_drive(int id, const BusLines& drive);
    void lines_edge(const BusLines& before, const BusLines& after);
    void notify();
    // Starts the chunk when a REQ and an acknowledgement are both there and
    // nothing runs or holds the bus (the test inline: most calls find one
    // of them missing).
    void try_start() {
        if (running_.active || held_.active || !req_.ep || !ack_.ep || starting_) return;
        start_chunk();
    }
    void start_chunk();
    TransferResult commit(const Running& r, size_t k, bool aborted);
    void finish(bool aborted);
    void complete(const Side& target, const Side& initiator, const TransferResult& res, bool hold);
    void drop_connections();
    void take_in_lines();
    void draw_captured();
    void observe_lines(const BusLines& before, const BusLines& after);
    void remote_req_edge();
    void announce_reset(const BusLines& before);
    void schedule_arbitration();
    void arbitration_check();
    bool may_join() const;

    Scheduler& scheduler_;
    std::unique_ptr<BusBacking> backing_;
    LocalBusBacking* local_ = nullptr;  // backing_, when it is the bus of this process alone
    std::array<ScsiDevice*, BUS_IDS> devices_{};
    uint8_t attached_ = 0;                      // id bits of the devices_ that are there
    std::array<PackedLines, BUS_IDS> seen_{};   // what each device was last told
    std::array<uint32_t, BUS_IDS> interest_{};  // set_interest(), as PackedLines words
    BusObserver* observer_ = nullptr;
    std::vector<ScsiDevice*> watchers_;
    std::function<void(const std::string&)> notice_;
    bool notifying_ = false;
    bool renotify_ = false;

    Side req_, ack_;
    Running running_;
    Held held_;
    bool starting_ = false;
    std::vector<uint8_t> buffer_;  // the bytes on the cable
    std::vector<uint8_t> latch_;   // what the receiver latched, when that differs
    std::vector<uint32_t> lost_, mislatched_;
    std::vector<Strobe> strobes_;  // of the chunk being committed, for the observer

    std::array<Arb, BUS_IDS> arb_{};
    ArbState arb_state_ = ArbState::Idle;
    int winner_ = -1;
    Nanos free_since_ = 0;
    int resetter_ = -1;
    BusLink* link_ = nullptr;  // a bus shared with other processes
    PackedLines known_{};      // the lines as last taken in (edges are from here)
    // The observer follows the edge log (set_observer): the lines it was
    // last told, when, and whether that was an edge of the log.
    bool capture_ = false;
    BusLines drawn_lines_{};
    Nanos drawn_ = 0;
    bool drawn_from_log_ = false;
    std::unique_ptr<Poller> poller_;
    // Timers last: they are destroyed (and leave the scheduler) first.
    Timer chunk_timer_;
    std::unique_ptr<ProtocolTimeout> arb_timer_;  // the arbitration delays, the bus clear and settle
    std::unique_ptr<ProtocolTimeout> won_timer_;  // delays: real ones too on a shared bus
    Timer reset_timer_;
};

// A time-out the protocol sets against another device: the selection and
// reselection time-outs, a host's wait for a phase or a reselection.  It
// lasts its duration in virtual time; on a bus shared with other processes
// (whose scheduler follows the host's clock) also at least its duration on
// the host's monotonic clock, however fast this process's virtual time ran
// meanwhile.  So no other copy that is slow, traced, stopped or descheduled
// misses what a real cable would have given it time for (shared_bus.h, Time).
class ProtocolTimeout {
public:
    ProtocolTimeout(ScsiBus& bus, std::function<void()> action);
    ProtocolTimeout(const ProtocolTimeout&) = delete;
    ProtocolTimeout& operator=(const ProtocolTimeout&) = delete;

    void arm_in(Nanos duration);
    void arm_at(Nanos due);
    void cancel();
    bool armed() const { return timer_.armed(); }

private:
    void expired();

    ScsiBus& bus_;
    std::function<void()> action_;
    Nanos host_due_ = 0;  // 0: virtual time alone
    Timer timer_;
};

}  // namespace emu

#endif

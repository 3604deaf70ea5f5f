#include "emu/chip/spxr71_target.h"

#include <algorithm>
#include <cstring>

#include "emu/scsi/scsi_decode.h"

namespace emu {

using namespace spx;

namespace {
constexpr uint8_t FC = INT_FUNCTION_COMPLETE;
constexpr uint8_t BS = INT_BUS_SERVICE;
}  // namespace

// ------------------------------------------------------------ registers ---

namespace chip_bus {

constexpr uint32_t MIN_SYNC_CLOCKS = 4;  // the fastest the part strobes or latches

Nanos clock_ns(const ChipCore& core, uint32_t clocks) { return clocks * core.clock_period_ps() / 1000; }

void timing(const ChipCore& core, Phase phase, Offer& o) {
    const ChipSettings& s = core.settings;
    o.response = clock_ns(core, 1 + (s.sync_offset >> 4));
    if (is_data_phase(phase) && (s.sync_offset & 0x0F)) {
        // Five bits of clocks per byte; the part runs no faster than 4, so
        // 0-3 stand for 32-35.
        uint32_t clocks = s.sync_period & 0x1F;
        if (clocks < MIN_SYNC_CLOCKS) clocks += 32;
        // The period register paces the strobes the chip sends.  Its latch
        // takes strobes as close as the part runs, whatever period was
        // loaded: a count rounded up to whole clocks makes it send slower
        // than agreed, and it still receives at the agreed period.
        const Nanos floor = (s.config3 & 0x01) ? 0 : 200;
        o.sync_offset = s.sync_offset & 0x0F;
        o.sync_period = std::max(clock_ns(core, clocks), floor);
        o.latch_period = std::max(clock_ns(core, MIN_SYNC_CLOCKS), floor);
    }
}

uint32_t dma_room(const ChipCore& core, const Dma8237& dma, bool to_memory) {
    const int ch = core.dma.channel();
    const Dma8237::Channel& c = dma.channel(ch);
    if (c.masked || (dma.command() & 0x04) || c.service() == Dma8237::MODE_CASCADE) return 0;
    const uint8_t want = to_memory ? Dma8237::TRANSFER_WRITE : Dma8237::TRANSFER_READ;
    if (c.transfer() != want && c.transfer() != Dma8237::TRANSFER_VERIFY) return 0;
    return dma.bytes_to_terminal_count(ch);
}

}  // namespace chip_bus

// --------------------------------------------------------------- target ---

Spxr71Target::Spxr71Target(ChipCore& core, Dma8237& dma, Scheduler& scheduler, ScsiBus& bus)
    : core_(core),
      dma_controller_(dma),
      bus_(bus),
      settle_timer_(scheduler, [this] { requested(); }),
      selection_timer_(bus, [this] { reselection_timed_out(); }),
      steps_(bus) {}

Spxr71Target::~Spxr71Target() = default;

void Spxr71Target::set_id(int id) {
    if (id == id_) return;
    clear();  // the engine has taken the old slot off the bus
    id_ = id;
}

bool Spxr71Target::busy() const { return op_ != Op::None; }

bool Spxr71Target::selection_under_way() const {
    if (stage_ == Stage::Answering || op_ == Op::Selected) return true;
    return connected() && core_.interrupt.pending() &&
           (core_.interrupt.bits() & (INT_SELECTED | INT_SELECTED_ATN)) != 0;
}

bool Spxr71Target::hold(uint8_t command) {
    const uint8_t op = command & CMD_OPCODE;
    // A reselection written while a selection of ours is being answered
    // (0x44 found it waiting): the selection came first and wins, as in
    // start(); the command is taken and does nothing, and the selection's
    // interrupt tells the host what happened.
    if (op == CMD_RESELECT && !(command & CMD_DMA) && selection_under_way()) return true;
    if (held_ || (command & CMD_DMA) || !is_command(op, CommandClass::Target)) return false;
    if (!connected() || (op_ != Op::Send && op_ != Op::Receive)) return false;
    held_ = true;
    held_command_ = command;
    return true;
}

// ------------------------------------------------------------- commands ---

void Spxr71Target::start(uint8_t command) {
    const uint8_t op = command & CMD_OPCODE;
    const CommandInfo* info = command_info(op);
    core_.status.set_valid_group(false);
    if (!(command & CMD_DMA)) core_.counter.clear_zero();
    if (op == CMD_RESELECT) {
        // A selection of ours that came first (being answered, or its
        // interrupt not read yet) wins: the reselection does not start, and
        // the selection's interrupt tells the host what happened.
        if (selection_under_way()) return;
        if (active()) {
            core_.interrupt.raise(INT_ILLEGAL_COMMAND, 0);
            return;
        }
        op_ = Op::Reselect;
        command_ = op;
        dma_ = false;
        initiator_ = core_.settings.target_id();
        if (id_ < 0 || initiator_ == id_) {
            // Off the bus (another device has our ID), or reselecting our
            // own ID: nobody answers, it times out.
            stage_ = Stage::Reselecting;
            selection_timer_.arm_in(core_.selection_timeout());
            return;
        }
        stage_ = Stage::Arbitrating;
        bus_.arbitrate(id_, [this] { arbitration_won(); });
        return;
    }
    if (!connected()) {
        core_.interrupt.raise(INT_ILLEGAL_COMMAND, 0);
        return;
    }
    command_ = op;
    dma_ = (command & CMD_DMA) && info && info->dma_data;
    if (dma_) core_.dma.request(true);
    segment_ = segment_count_ = sent_ = 0;
    then_disconnect_ = false;
    fifo_send_ = !dma_;
    const size_t fifo = core_.fifo.count();
    switch (op) {
    case CMD_DISCONNECT: disconnect(); return;
    case CMD_SEND_MESSAGE:
    case CMD_SEND_MESSAGE_DISCONNECT:
        op_ = Op::Send;
        segments_[segment_count_++] = {Phase::MessageIn, fifo};
        then_disconnect_ = op == CMD_SEND_MESSAGE_DISCONNECT;
        break;
    case CMD_SEND_DATA:
        op_ = Op::Send;
        segments_[segment_count_++] = {Phase::DataIn, dma_ ? core_.counter.remaining() : fifo};
        break;
    case CMD_TERMINATE:
        op_ = Op::Send;
        segments_[segment_count_++] = {Phase::Status, std::min<size_t>(fifo, 1)};
        segments_[segment_count_++] = {Phase::MessageIn, fifo > 1 ? 1u : 0u};
        then_disconnect_ = true;
        break;
    case CMD_RECEIVE_MESSAGE:
        op_ = Op::Receive;
        left_ = 1;
        enter(Phase::MessageOut);
        return;
    case CMD_RECEIVE_DATA:
        op_ = Op::Receive;
        left_ = dma_ ? core_.counter.remaining() : ChipFifo::DEPTH - fifo;
        enter(Phase::DataOut);
        return;
    default: core_.interrupt.raise(INT_ILLEGAL_COMMAND, 0); return;
    }
    start_segment();
}

void Spxr71Target::start_segment() {
    const Segment& s = segments_[segment_];
    left_ = s.count;
    enter(s.phase);
}

void Spxr71Target::enter(Phase phase) {
    const BusLines before = bus_.slot(id_);
    phase_ = phase;
    settling_ = true;
    bus_.drive(id_, BusLines{static_cast<uint16_t>(sig::BSY | phase_signals(phase)), 0});
    core_.status.set_phase(shown_phase_bits(bus_.lines().signals));
    if (before.has(sig::BSY) && phase_bits(before.signals) == static_cast<uint8_t>(phase) && !before.any(sig::SEL))
        return requested();
    // A new phase on the lines: REQ after a bus settle delay.
    settle_timer_.arm_in(timing::BUS_SETTLE);
}

void Spxr71Target::requested() {
    settling_ = false;
    ask();
}

size_t Spxr71Target::available() const {
    const size_t fifo = core_.fifo.count();
    switch (op_) {
    case Op::Selected: return left_;
    case Op::Send:
        if (dma_) return std::min<size_t>(left_, fifo + chip_bus::dma_room(core_, dma_controller_, false));
        return std::min(left_, fifo);
    case Op::Receive:
        if (dma_)
            return std::min<size_t>(left_, ChipFifo::DEPTH - fifo + chip_bus::dma_room(core_, dma_controller_, true));
        if (command_ == CMD_RECEIVE_MESSAGE) return left_;  // a full FIFO drops it with a gross error
        return std::min(left_, ChipFifo::DEPTH - fifo);
    default: return 0;
    }
}

void Spxr71Target::ask() {
    if (op_ == Op::None || op_ == Op::Reselect) return;
    if (left_ == 0) {
        if (op_ == Op::Send) return send_step(TransferResult{});
        if (op_ == Op::Receive) return end(static_cast<uint8_t>(FC | (atn() ? BS : 0)), 0);
        return;
    }
    if (available() == 0) {
        if (op_ == Op::Send && !dma_) {
            // The host took the bytes out of the FIFO: nothing left to send.
            left_ = 0;
            return send_step(TransferResult{});
        }
        if (op_ == Op::Receive && !dma_) return end(static_cast<uint8_t>(FC | (atn() ? BS : 0)), 0);
        return;  // the DMA channel moves nothing: the transfer stalls
    }
    bus_.request(id_, this);
}

// ------------------------------------------------------------ selection ---

bool Spxr71Target::wants_selection(const BusLines& now) const {
    return enabled_ && id_ >= 0 && stage_ == Stage::Idle && op_ == Op::None && is_selection(now, id_) &&
           !bus_.slot(id_).any(sig::SEL | sig::BSY);
}

void Spxr71Target::answer_selection(const BusLines& now) {
    enabled_ = false;
    stage_ = Stage::Answering;
    op_ = Op::Selected;
    dma_ = false;
    held_ = false;
    initiator_ = other_id(now.data, id_);
    id_byte_ = now.data;
    selected_atn_ = now.has(sig::ATN);
    core_.status.set_valid_group(false);
    // Selected once it has stood for a bus settle delay: BSY answers.
    steps_.after_settle([this] {
        if (stage_ != Stage::Answering) return;
        if (is_selection(bus_.lines(), id_)) {
            bus_.assert_signals(id_, sig::BSY);
            return;
        }
        // The initiator gave up meanwhile: nothing was answered.
        stage_ = Stage::Idle;
        op_ = Op::None;
        initiator_ = -1;
        enabled_ = true;
    });
}

void Spxr71Target::selected_step(const TransferResult&) {
    if (left_ > 0) return ask();
    const uint8_t sel = selected_atn_ ? INT_SELECTED_ATN : INT_SELECTED;
    switch (sel_step_) {
    case 0:                                                        // the IDENTIFY is in
        if (atn()) return end(static_cast<uint8_t>(sel | BS), 2);  // more message bytes to come
        sel_step_ = 1;
        left_ = 1;
        return enter(Phase::Command);
    case 1:
        // The chip decodes the group code as SCSI-1 did, where groups 2-4
        // were reserved: a group 2 opcode (10 bytes in SCSI-2) is refused like
        // 3 and 4, with the valid-group status bit clear (the bench reports
        // "group 2, 3 or 4 Reserved Command").  The vendor groups 6 and 7
        // take the short, 6-byte form.
        if (group_code(opcode_) >= 2 && group_code(opcode_) <= 4) return end(static_cast<uint8_t>(sel | FC), 3);
        cdb_length_ = emu::cdb_length(opcode_);
        if (cdb_length_ == 0) cdb_length_ = 6;
        sel_step_ = 2;
        left_ = cdb_length_ - 1;
        return ask();
    default: core_.status.set_valid_group(true); return end(static_cast<uint8_t>(sel | FC), 4);
    }
}

// --------------------------------------------------------- reselection ---

void Spxr71Target::arbitration_won() {
    if (op_ != Op::Reselect || stage_ != Stage::Arbitrating) {
        bus_.release(id_);
        return;
    }
    stage_ = Stage::Reselecting;
    selection_timer_.arm_in(core_.selection_timeout());
    steps_.begin(id_, initiator_, sig::IO);
}

void Spxr71Target::reselection_answered() {
    // The initiator holds BSY: ours goes on, SEL and the IDs go off, and
    // IDENTIFY follows in MESSAGE IN.
    selection_timer_.cancel();
    enabled_ = false;  // connected: a 0x44 written for the wait is used up, as by a selection
    stage_ = Stage::Connected;
    op_ = Op::Send;
    segment_ = segment_count_ = sent_ = 0;
    segments_[segment_count_++] = {Phase::MessageIn, std::min<size_t>(core_.fifo.count(), 1)};
    then_disconnect_ = false;
    fifo_send_ = true;
    start_segment();
}

void Spxr71Target::reselection_timed_out() {
    if (op_ != Op::Reselect) return;
    steps_.cancel();
    bus_.cancel_arbitration(id_);
    if (id_ >= 0 && bus_.slot(id_).any(sig::SEL | sig::BSY)) bus_.release(id_);
    stage_ = Stage::Idle;
    initiator_ = -1;
    end(INT_DISCONNECT, 0);
}

// ------------------------------------------------------------- bus side ---

void Spxr71Target::bus_changed(const BusLines& now) {
    switch (stage_) {
    case Stage::Answering:
        if (now.has(sig::SEL) || !bus_.slot(id_).has(sig::BSY)) return;
        // The initiator let go of SEL: we are connected.
        stage_ = Stage::Connected;
        core_.fifo_push(id_byte_);
        sel_step_ = selected_atn_ ? 0 : 1;
        left_ = 1;
        return enter(selected_atn_ ? Phase::MessageOut : Phase::Command);
    case Stage::Arbitrating:
        // Selected by another initiator before our reselection has won the
        // bus: with selection enabled the reselection is given up and the
        // selection answered.
        if (enabled_ && is_selection(now, id_) && !bus_.slot(id_).any(sig::SEL | sig::BSY)) {
            bus_.cancel_arbitration(id_);
            stage_ = Stage::Idle;
            op_ = Op::None;
            initiator_ = -1;
            answer_selection(now);
        }
        return;
    case Stage::Reselecting:
        if (now.has(sig::BSY) && bus_.slot(id_).has(sig::SEL) && !bus_.slot(id_).has(sig::BSY) && !steps_.pending()) {
            // The initiator answered: our BSY too, and SEL goes two deskew
            // delays later, as MESSAGE IN begins.
            selection_timer_.cancel();
            bus_.assert_signals(id_, sig::BSY);
            steps_.after_deskews([this] {
                if (stage_ == Stage::Reselecting) reselection_answered();
            });
        }
        return;
    case Stage::Connected:
        if (!now.has(sig::BSY)) {
            // Our BSY is gone from under us: the connection is over.
            clear();
            core_.interrupt.raise(INT_DISCONNECT, 0);
        }
        return;
    default: return;
    }
}

void Spxr71Target::disconnect() {
    settle_timer_.cancel();
    core_.dma.request(false);
    // Off the connection before the lines go: releasing them may tell us of
    // edges of other processes meanwhile (a new selection already waiting),
    // which must not be taken for our BSY going from under us.
    stage_ = Stage::Idle;
    initiator_ = -1;
    op_ = Op::None;
    if (id_ >= 0) bus_.release(id_);
    core_.status.set_phase(shown_phase_bits(bus_.lines().signals));
}

void Spxr71Target::end(uint8_t int_bits, uint8_t seq) {
    op_ = Op::None;
    settling_ = false;
    settle_timer_.cancel();
    core_.dma.request(false);
    core_.interrupt.raise(int_bits, seq);
    if (!held_) return;
    held_ = false;
    if (int_bits == FC && connected()) start(held_command_);
}

void Spxr71Target::clear() {
    settle_timer_.cancel();
    selection_timer_.cancel();
    steps_.cancel();
    if (id_ >= 0 && stage_ == Stage::Arbitrating) bus_.cancel_arbitration(id_);
    stage_ = Stage::Idle;
    op_ = Op::None;
    held_ = false;
    enabled_ = false;
    settling_ = false;
    initiator_ = -1;
    core_.dma.request(false);
}

void Spxr71Target::reset_seen() { clear(); }

void Spxr71Target::peer_gone(int id) {
    if (id < 0 || id != initiator_ || (stage_ != Stage::Connected && stage_ != Stage::Answering)) return;
    if (bus_.transfer_running()) {
        bus_.abort_transfer();  // transferred(aborted) ends the connection
        if (stage_ == Stage::Idle) return;
    }
    held_ = false;
    bus_.withdraw(id_);
    disconnect();
    end(INT_DISCONNECT, 0);
}

void Spxr71Target::stop() {
    const bool on_bus = active();
    if (connected() && bus_.transfer_running()) bus_.abort_transfer();
    clear();
    if (on_bus && id_ >= 0) bus_.release(id_);
}

// ------------------------------------------------------------- transfer ---

Offer Spxr71Target::offer(Phase phase) {
    Offer o;
    chip_bus::timing(core_, phase, o);
    if (op_ == Op::None || phase != phase_ || settling_) {
        o.count = 0;
        return o;
    }
    o.count = available();
    if (dma_) {
        o.burst = op_ == Op::Send ? core_.fifo.count() : ChipFifo::DEPTH - core_.fifo.count();
        o.pace = core_.dma.byte_time();
        // Data the channel takes to memory in full: every chunk empties the
        // FIFO, and ask() requests the rest at once, as this offer says.
        o.stands = op_ == Op::Receive && is_data_phase(phase) &&
                   core_.fifo.count() + left_ <= chip_bus::dma_room(core_, dma_controller_, true);
    }
    return o;
}

void Spxr71Target::send(Phase, uint8_t* dst, size_t n, size_t*) {
    size_t k = core_.fifo.take(dst, n);
    if (k < n && dma_ && op_ == Op::Send) k += core_.dma.to_chip(dst + k, n - k);
    if (k < n) std::memset(dst + k, 0, n - k);  // nothing drives the lines: offer() rules this out
}

void Spxr71Target::receive(Phase, const uint8_t* data, size_t n, size_t first_parity_error) {
    if (first_parity_error != SIZE_MAX && core_.settings.parity_check()) core_.status.set_parity_error();
    if (n == 0) return;
    if (op_ == Op::Selected && sel_step_ == 1) opcode_ = data[0];
    core_.receive(data, n, op_ == Op::Receive && dma_);
}

void Spxr71Target::transferred(const TransferResult& r) {
    if (op_ == Op::None || op_ == Op::Reselect) return;
    if (r.aborted) {
        // The initiator went away in the middle of the phase (it was reset,
        // or on a shared bus its process ended): the connection is over, as
        // when our BSY goes from under us.
        held_ = false;
        disconnect();
        return end(INT_DISCONNECT, 0);
    }
    const size_t moved = std::min(r.handshakes, left_);
    left_ -= moved;
    if (dma_) core_.counter.count(static_cast<uint32_t>(moved));
    switch (op_) {
    case Op::Selected: return selected_step(r);
    case Op::Send:
        if (!is_data_phase(phase_)) sent_ = static_cast<uint8_t>(sent_ + moved);
        return send_step(r);
    case Op::Receive: return receive_step(r);
    default: return;
    }
}

void Spxr71Target::send_step(const TransferResult& r) {
    const bool last = segment_ + 1 >= segment_count_;
    if (fifo_send_ && last && left_ == 0) core_.counter.set_zero();  // the FIFO's count ran out
    if (r.handshakes > 0 && !is_data_phase(phase_) && atn()) {
        // The initiator wants MESSAGE OUT: stop after this byte.
        const uint8_t seq = command_ == CMD_TERMINATE ? sent_ : command_ == CMD_SEND_MESSAGE_DISCONNECT ? 1 : 0;
        return end(static_cast<uint8_t>(FC | BS), seq);
    }
    if (left_ > 0) return ask();
    if (!last) {
        ++segment_;
        return start_segment();
    }
    send_done();
}

void Spxr71Target::send_done() {
    if (!then_disconnect_) return end(static_cast<uint8_t>(FC | (atn() ? BS : 0)), 0);
    if (atn()) return end(static_cast<uint8_t>(FC | BS), command_ == CMD_TERMINATE ? sent_ : 1);
    disconnect();
    end(static_cast<uint8_t>(INT_DISCONNECT | FC), 2);
}

void Spxr71Target::receive_step(const TransferResult&) {
    if (left_ > 0) return ask();
    end(static_cast<uint8_t>(FC | (atn() ? BS : 0)), 0);
}

}  // namespace emu

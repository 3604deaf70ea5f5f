#include "emu/chip/spxr71_engine.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace emu {

using namespace spx;

namespace {
constexpr uint8_t FC = INT_FUNCTION_COMPLETE;
constexpr uint8_t BS = INT_BUS_SERVICE;
constexpr size_t PAD_CHUNK = 65536;  // pad bytes offered at a time
}  // namespace

Spxr71Engine::Spxr71Engine(ChipCore& core, Dma8237& dma, Scheduler& scheduler, ScsiBus& bus)
    : core_(core),
      dma_controller_(dma),
      scheduler_(scheduler),
      bus_(bus),
      target_side_(core, dma, scheduler, bus),
      selection_timer_(bus, [this] { selection_timed_out(); }),
      steps_(bus) {
    bus_.watch(&ear_);  // on the cable from the start: resets in and out
}

Spxr71Engine::~Spxr71Engine() {
    bus_.unwatch(&ear_);
    // The slot may hold another device by now, so the port is detached only while it is still the
    // one there.
    if (attached_ && bus_.device(id_) == &port_) bus_.detach(id_);
}

// Moves the port to the ID in the settings. It is called when a command needs the bus, so a
// changed ID setting takes effect with the next such command. If another device already sits in
// the wanted slot, no attach is tried and the chip stays unattached.
void Spxr71Engine::attach_at_own_id() {
    const int want = core_.settings.own_id();
    if (attached_ && want == id_ && bus_.device(id_) == &port_) return;
    if (attached_ && bus_.device(id_) == &port_) bus_.detach(id_);
    attached_ = false;
    connected_ = false;
    if (!bus_.device(want)) {
        std::string why;
        bus_.attach(want, &port_, &why);
        // On a shared bus the ID may belong to a device of another process:
        // then the chip does not drive the bus with it, its selections time
        // out, and the user is told once.
        attached_ = bus_.device(want) == &port_;
        id_ = want;
        if (attached_) {
            clash_told_ = -1;
            core_.status.set_phase(shown_phase_bits(bus_.lines().signals));
        } else if (!why.empty() && clash_told_ != want) {
            // Remembering the refused ID keeps repeated commands from repeating the notice. A
            // successful attach sets it back to -1, so a later clash is told again.
            clash_told_ = want;
            bus_.notice("the chip's ID clashes: " + why + "; the chip stays off the bus at that ID");
        }
    }
    target_side_.set_id(attached_ ? id_ : -1);
}

// ------------------------------------------------------------ commands ---

void Spxr71Engine::start(uint8_t command) {
    const uint8_t op = command & CMD_OPCODE;
    const bool dma = (command & CMD_DMA) != 0;
    if (!dma) core_.counter.clear_zero();  // count zero tells of the DMA command that set it
    core_.status.set_valid_group(false);   // it tells of the selection just received
    const CommandInfo* info = command_info(op);
    if (info && info->target_side) {
        if (op == CMD_RESELECT) {
            attach_at_own_id();
            if (connected_) {
                core_.interrupt.raise(INT_ILLEGAL_COMMAND, 0);
                return;
            }
            reselect_enabled_ = false;  // reselecting as a target, not waiting to be reselected
        }
        target_side_.start(command);
        return;
    }
    if (target_side_.active()) {
        // As a target the chip takes its own commands only.
        core_.interrupt.raise(INT_ILLEGAL_COMMAND, 0);
        return;
    }
    dma_ = dma;
    switch (op) {
    case CMD_SELECT:
    case CMD_SELECT_ATN:
    case CMD_SELECT_ATN_STOP:
        attach_at_own_id();
        cmd_ = op == CMD_SELECT_ATN_STOP ? Cmd::SelectStop : Cmd::Select;
        atn_ = op != CMD_SELECT;
        stage_ = SelStage::Arbitrating;
        message_sent_ = command_seen_ = false;
        if (dma_) core_.dma.request(true);
        if (!attached_ || connected_ || core_.settings.target_id() == id_) {
            // Nobody can answer this selection: it runs into its time-out.
            stage_ = SelStage::Selecting;
            selection_timer_.arm_in(core_.selection_timeout());
            return;
        }
        bus_.arbitrate(id_, [this] { arbitration_won(); });
        return;
    case CMD_TRANSFER:
    case CMD_TRANSFER_PAD:
    case CMD_COMPLETE:
    case CMD_MESSAGE_ACCEPTED: {
        Phase ph;
        if (!connected_ || !bus_.phase(&ph)) {
            core_.interrupt.raise(INT_ILLEGAL_COMMAND, 0);
            return;
        }
        start_phase_ = ph;
        got_status_ = false;
        cmd_ = op == CMD_TRANSFER       ? Cmd::Transfer
               : op == CMD_TRANSFER_PAD ? Cmd::Pad
               : op == CMD_COMPLETE     ? Cmd::Complete
                                        : Cmd::Accept;
        if (cmd_ == Cmd::Transfer && dma_) core_.dma.request(true);
        if (cmd_ == Cmd::Accept && bus_.ack_held()) {
            bus_.release_ack(id_);
            return;  // the target's next step ends it (its REQ, or leaving the bus)
        }
        service();
        return;
    }
    case CMD_ENABLE_SELECTION:
        attach_at_own_id();
        reselect_enabled_ = attached_;
        target_side_.enable_selection(attached_);
        if (attached_) bus_changed(bus_.lines(), bus_.lines());  // a (re)selection already waiting
        return;
    case CMD_DISABLE_SELECTION:
        reselect_enabled_ = false;
        target_side_.enable_selection(false);
        return;
    default: core_.interrupt.raise(INT_ILLEGAL_COMMAND, 0); return;
    }
}

void Spxr71Engine::arbitration_won() {
    if (cmd_ != Cmd::Select && cmd_ != Cmd::SelectStop) {
        bus_.release(id_);
        return;
    }
    stage_ = SelStage::Selecting;
    selection_timer_.arm_in(core_.selection_timeout());
    steps_.begin(id_, core_.settings.target_id(), atn_ ? sig::ATN : 0);
}

void Spxr71Engine::selection_timed_out() {
    steps_.cancel();
    if (attached_ && !connected_) bus_.release(id_);
    end(INT_DISCONNECT, 0);
}

void Spxr71Engine::end(uint8_t int_bits, uint8_t seq) {
    cmd_ = Cmd::None;
    if (acked_) {
        bus_.unacknowledge(id_);
        acknowledging(false);
    }
    hold_ = false;
    core_.dma.request(false);
    core_.interrupt.raise(int_bits, seq);
}

void Spxr71Engine::stop_everything() {
    cmd_ = Cmd::None;
    selection_timer_.cancel();
    steps_.cancel();
    core_.dma.request(false);
    if (attached_) {
        bus_.cancel_arbitration(id_);
        if (acked_ && bus_.transfer_running()) bus_.abort_transfer();
        bus_.unacknowledge(id_);
    }
    acknowledging(false);
    hold_ = false;
}

bool Spxr71Engine::hold(uint8_t command) { return cmd_ == Cmd::None && target_side_.hold(command); }

void Spxr71Engine::chip_reset() {
    target_side_.stop();
    stop_everything();
    if (attached_) bus_.release(id_);
    connected_ = false;
    reselect_enabled_ = false;
}

void Spxr71Engine::own_id_set() {
    if (busy() || connected_ || target_side_.active()) return;  // the next bus command takes it
    attach_at_own_id();
}

void Spxr71Engine::bus_reset() {
    // A chip whose ID another process holds drives nothing on the cable,
    // RST included: the copies that own the bus go on undisturbed.  Whether
    // it is free now is looked at first (its holder may have left).
    if (!busy() && !connected_ && !target_side_.active()) attach_at_own_id();
    if (attached_) {
        // RST first: it ends every connection and transfer on the cable at
        // once, ours included, so that the other devices learn of it by the
        // reset; nothing of ours is ended before it (an aborted transfer
        // would reach a device of another process as its initiator gone).
        resetting_ = true;
        bus_.pulse_reset(id_);
        resetting_ = false;
    }
    target_side_.stop();
    stop_everything();
    connected_ = false;
    reselect_enabled_ = false;
}

void Spxr71Engine::reset_seen() {
    target_side_.reset_seen();
    selection_timer_.cancel();
    steps_.cancel();
    cmd_ = Cmd::None;
    acknowledging(false);
    hold_ = false;
    connected_ = false;
    reselect_enabled_ = false;
    core_.dma.request(false);
    if (!resetting_ && !core_.settings.reset_interrupt_disabled()) core_.interrupt.raise(INT_BUS_RESET, 0);
}

// ---------------------------------------------------------- bus events ---

// bus_changed() has set the phase bits, and the chip is on the bus and not
// in use as a target.
void Spxr71Engine::selection_edge(const BusLines& now) {
    const bool selecting = (cmd_ == Cmd::Select || cmd_ == Cmd::SelectStop);
    if (target_side_.selection_enabled() && !connected_ && is_selection(now, id_) &&
        (cmd_ == Cmd::None || (selecting && stage_ == SelStage::Arbitrating))) {
        // Selected as a target: a selection of our own that has not won the
        // bus yet is given up.
        if (selecting) bus_.cancel_arbitration(id_);
        if (target_side_.wants_selection(now)) {
            cmd_ = Cmd::None;
            core_.dma.request(false);
            reselect_enabled_ = false;
            target_side_.answer_selection(now);
            return;
        }
    }
    if (selecting && stage_ == SelStage::Selecting && now.has(sig::BSY) && bus_.slot(id_).has(sig::SEL) &&
        !bus_.slot(id_).has(sig::BSY)) {
        // The target answered: SEL and the IDs go two deskew delays later,
        // ATN stays.
        selection_timer_.cancel();
        stage_ = SelStage::Connected;
        connected_ = true;
        target_ = core_.settings.target_id();
        steps_.after_deskews([this] {
            if (!connected_) return;
            bus_.release_signals(id_, sig::SEL);
            bus_.release_data(id_);
        });
    }

    if (reselect_enabled_ && !connected_ && (cmd_ == Cmd::None || (selecting && stage_ == SelStage::Arbitrating)) &&
        is_reselection(now, id_) && !bus_.slot(id_).has(sig::BSY)) {
        if (selecting) bus_.cancel_arbitration(id_);
        cmd_ = Cmd::Reselected;
        stage_ = SelStage::Selecting;
        dma_ = false;
        reselect_enabled_ = false;
        resel_byte_ = now.data;
        target_ = other_id(now.data, id_);
        // Reselected once it has stood for a bus settle delay: BSY answers.
        steps_.after_settle([this] {
            if (cmd_ == Cmd::Reselected && stage_ == SelStage::Selecting && is_reselection(bus_.lines(), id_))
                bus_.assert_signals(id_, sig::BSY);
        });
        return;
    }
    if (cmd_ == Cmd::Reselected && stage_ == SelStage::Selecting) {
        if (!now.has(sig::SEL) && now.has(sig::BSY) && bus_.slot(id_).has(sig::BSY)) {
            // The target holds BSY and dropped SEL: the connection is made.
            bus_.release_signals(id_, sig::BSY);
            stage_ = SelStage::Connected;
            connected_ = true;
            core_.fifo_push(resel_byte_);
        } else if (!now.has(sig::SEL)) {
            steps_.cancel();
            bus_.release(id_);  // the target gave up
            cmd_ = Cmd::None;
        }
    }

    if (connected_ && !now.has(sig::BSY)) {
        disconnected();
        return;
    }
    service();
}

void Spxr71Engine::disconnected() {
    connected_ = false;
    acknowledging(false);
    hold_ = false;
    bus_.release(id_);
    end(INT_DISCONNECT, 0);
}

// service() found a REQ to answer.
void Spxr71Engine::serve() {
    Phase ph;
    if (!bus_.phase(&ph)) return;
    switch (cmd_) {
    case Cmd::Select:
    case Cmd::SelectStop:
        if (ph == Phase::MessageOut && atn_ && !message_sent_) return take(false);
        // Stops before any command byte. The step is 0 if no message went out, 1 if the target
        // still asks for message bytes, and 2 if it has moved on.
        if (cmd_ == Cmd::SelectStop) return end(FC | BS, message_sent_ ? (ph == Phase::MessageOut ? 1 : 2) : 0);
        if (ph == Phase::Command) {
            command_seen_ = true;
            if (output_available() > 0) return take(false);
            // The target wants more command bytes than there are.
            return end(FC | BS, 4);
        }
        // Some other phase followed. Step 2 means the command phase never came, 3 that command
        // bytes were left over, 4 that all were sent. A target that takes 6 of 10 bytes gives 3.
        return end(FC | BS, command_seen_ ? (output_available() ? 3 : 4) : 2);
    case Cmd::Transfer:
        if (ph != start_phase_) return end(BS);
        // One byte only, with ACK held, so the driver can look at the message before Cmd::Accept
        // lets the target continue.
        if (ph == Phase::MessageIn) return take(true);
        if (to_initiator(ph)) {
            if (input_room() > 0) return take(false);
            if (!dma_) return end(FC);                           // the FIFO is full
            if (core_.counter.remaining() == 0) return end(BS);  // counted out, more to come
            return;                                              // the DMA channel takes nothing: the transfer stalls
        }
        if (output_available() > 0) return take(false);
        // Everything was sent and the target still asks in the same phase.
        return end(BS);
    case Cmd::Pad:
        // Padding ends only by a phase change here; the counter does not stop it.
        if (ph != start_phase_) return end(BS);
        return take(false);
    case Cmd::Complete:
        // The status byte is taken without holding ACK and the command goes on; the message byte
        // that follows ends it in transferred().
        if (ph == Phase::Status) return take(false);
        if (ph == Phase::MessageIn) return take(true);
        return end(BS);
    case Cmd::Accept: return end(BS);
    case Cmd::Reselected:
        if (ph == Phase::MessageIn) return take(true);
        // The target reselected but sent no message first, so only the connection is reported.
        return end(INT_RESELECTED | BS);
    case Cmd::None: return;
    }
}

void Spxr71Engine::take(bool hold) {
    acknowledging(true);
    hold_ = hold;
    bus_.acknowledge(id_, this);
}

// ------------------------------------------------------------ transfer ---

uint32_t Spxr71Engine::dma_room(bool to_memory) const { return chip_bus::dma_room(core_, dma_controller_, to_memory); }

// Bytes that can go out now. Under DMA the counter covers FIFO bytes too, so it caps the sum: 4 in
// the FIFO, 100 from memory and 10 left to count give 10.
size_t Spxr71Engine::output_available() const {
    const size_t f = core_.fifo.count();
    if (!dma_) return f;
    return std::min<size_t>(core_.counter.remaining(), f + dma_room(false));
}

size_t Spxr71Engine::input_room() const {
    const size_t room = ChipFifo::DEPTH - core_.fifo.count();
    if (!dma_) return room;
    return std::min<size_t>(core_.counter.remaining(), room + dma_room(true));
}

// Tells the bus how many bytes this command can move in the given phase, and how fast. The counts
// must match what send() can supply and receive() can store.
Offer Spxr71Engine::offer(Phase ph) {
    Offer o;
    chip_bus::timing(core_, ph, o);
    o.hold_last_ack = hold_;
    const bool input = to_initiator(ph);
    switch (cmd_) {
    case Cmd::Select:
    case Cmd::SelectStop:
        if (ph == Phase::MessageOut) {
            o.count = std::min<size_t>(1, output_available());
            if (cmd_ == Cmd::Select) bus_.release_signals(id_, sig::ATN);  // before the ACK of its only byte
        } else {
            o.count = output_available();
        }
        break;
    case Cmd::Transfer:
        if (ph == Phase::MessageIn) {
            o.count = 1;
        } else if (input) {
            o.count = input_room();
        } else {
            o.count = output_available();
            if (ph == Phase::MessageOut && o.count == 1) bus_.release_signals(id_, sig::ATN);
        }
        break;
    case Cmd::Pad: o.count = PAD_CHUNK; break;
    case Cmd::Complete:
    case Cmd::Reselected: o.count = 1; break;
    default: o.count = 0; break;
    }
    if (dma_ && (cmd_ == Cmd::Transfer || cmd_ == Cmd::Select || cmd_ == Cmd::SelectStop)) {
        // The burst is what the FIFO can supply or absorb by itself; further bytes depend on the
        // DMA channel, hence its byte time as the pace.
        o.burst = input ? ChipFifo::DEPTH - core_.fifo.count() : core_.fifo.count();
        o.pace = core_.dma.byte_time();
    }
    return o;
}

void Spxr71Engine::send(Phase, uint8_t* dst, size_t n, size_t*) {
    if (cmd_ == Cmd::Pad) {
        std::memset(dst, 0, n);
        return;
    }
    size_t k = core_.fifo.take(dst, n);
    if (k < n && dma_) k += core_.dma.to_chip(dst + k, n - k);
    if (k < n) std::memset(dst + k, 0, n - k);  // nothing drives the lines: offer() rules this out
}

void Spxr71Engine::receive(Phase ph, const uint8_t* data, size_t n, size_t first_parity_error) {
    // SIZE_MAX stands for no parity error. The data is stored even when there is one.
    if (first_parity_error != SIZE_MAX && core_.settings.parity_check()) core_.status.set_parity_error();
    if (cmd_ == Cmd::Pad) return;
    // Only a DMA transfer outside message-in may go to memory; status, messages and reselection
    // bytes stay in the FIFO.
    core_.receive(data, n, dma_ && cmd_ == Cmd::Transfer && ph != Phase::MessageIn);
}

void Spxr71Engine::transferred(const TransferResult& r) {
    acknowledging(false);
    const bool held = hold_;
    hold_ = false;
    if (cmd_ == Cmd::None || r.aborted) return;
    if (dma_ && cmd_ != Cmd::Complete)
        core_.counter.count(static_cast<uint32_t>(to_initiator(r.phase) ? r.received : r.handshakes));
    switch (cmd_) {
    case Cmd::Select:
    case Cmd::SelectStop:
        if (r.phase == Phase::MessageOut) message_sent_ = true;
        break;
    case Cmd::Transfer:
    case Cmd::Complete:
        if (held) end(FC);
        break;
    case Cmd::Reselected:
        if (held) end(INT_RESELECTED | FC);
        break;
    default: break;
    }
}

}  // namespace emu

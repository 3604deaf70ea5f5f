#include "emu/scsi/scsi_target.h"

#include <algorithm>
#include <cstring>

#include "emu/scsi/scsi_defs.h"

namespace emu {

// ----------------------------------------------------------------- SDTR

SdtrAgreement answer_sdtr(const SdtrLimits& limits, const TargetFaults& faults, uint8_t period_factor, uint8_t offset) {
    SdtrAgreement a;
    // Offset 0 asks for asynchronous transfers, which need no period: only a
    // synchronous request is refused for its period.
    if (faults.sdtr_reject_all || (offset > 0 && period_factor < faults.sdtr_reject_below)) {
        a.reject = true;
        return a;
    }
    a.period_factor = std::max(period_factor, limits.min_period_factor);
    a.offset = std::min(offset, limits.max_offset);
    if (faults.sdtr_answer_period >= 0) a.period_factor = static_cast<uint8_t>(faults.sdtr_answer_period);
    if (faults.sdtr_answer_offset >= 0) a.offset = static_cast<uint8_t>(faults.sdtr_answer_offset);
    return a;
}
// ----------------------------------------------------------- the target

namespace {

TargetConfig sane(TargetConfig c) {
    c.id &= 7;
    return c;
}

}  // namespace

ScsiTarget::ScsiTarget(ScsiBus& bus, const TargetConfig& config, CommandSet& commands)
    : bus_(bus),
      config_(sane(config)),
      commands_(commands),
      settle_timer_(bus.scheduler(), [this] { phase_settled(); }),
      reselect_timer_(bus.scheduler(), [this] { reselect_due(); }),
      reselect_timeout_(bus, [this] { reselect_timed_out(); }),
      steps_(bus) {
    bus_.attach(config_.id, this);
}

ScsiTarget::~ScsiTarget() {
    if (bus_.device(config_.id) == this) bus_.detach(config_.id);
}

// ---- bus events

void ScsiTarget::bus_changed(const BusLines& now, const BusLines& before) {
    if (now.has(sig::RST)) return;  // bus_reset() follows
    const int id = config_.id;
    switch (state_) {
    case State::idle:
    case State::arbitrating:
        if (is_selection(now, id)) {
            const uint8_t others = static_cast<uint8_t>(now.data & ~id_bit(id));
            if (others & (others - 1)) return;  // more than two IDs: not for us
            if (!selection_asked_) {
                selection_asked_ = true;
                selection_answered_ = commands_.reachable();
            }
            if (!selection_answered_ || steps_.pending()) return;
            // Selected once it has stood for a bus settle delay: BSY answers.
            steps_.after_settle([this, id] {
                const BusLines l = bus_.lines();
                if ((state_ != State::idle && state_ != State::arbitrating) || !is_selection(l, id)) return;
                const uint8_t rest = static_cast<uint8_t>(l.data & ~id_bit(id));
                if (rest & (rest - 1)) return;
                selected(rest ? other_id(l.data, id) : -1);
            });
        } else {
            selection_asked_ = false;
        }
        break;
    case State::selected:
        if (!now.has(sig::SEL)) connect();
        break;
    case State::reselecting:
        if (now.has(sig::BSY) && !bus_.slot(id).has(sig::BSY)) {
            // The initiator answered: our BSY too, and SEL goes two deskew
            // delays later, as MESSAGE IN begins.
            reselect_timeout_.cancel();
            bus_.assert_signals(id, sig::BSY);
            steps_.after_deskews([this] {
                if (state_ == State::reselecting) reselect_answered();
            });
        }
        break;
    case State::connected:
        // ATN while a REQ waits unanswered: the initiator wants to talk first.
        if (!hung_ && now.has(sig::ATN) && !before.has(sig::ATN) && phase_ != Phase::MessageOut &&
            bus_.requesting_target() == id && !bus_.transfer_running()) {
            bus_.withdraw(id);
            enter(Phase::MessageOut);
        }
        break;
    }
}

void ScsiTarget::bus_reset() {
    selection_asked_ = false;
    steps_.cancel();
    settle_timer_.cancel();
    reselect_timer_.cancel();
    reselect_timeout_.cancel();
    bus_.cancel_arbitration(config_.id);
    set_state(State::idle);
    hung_ = false;
    waiting_reselection_ = false;
    reselect_on_answer_ = false;
    process_ = Process{};
    parked_ = Process{};
    clear_connection();
    commands_.drop();
    commands_.reset();
    agreement_.fill(SdtrAgreement{});
}

void ScsiTarget::device_reset() {
    bus_.release(config_.id);
    bus_reset();
}

// ---- selection and the connection

void ScsiTarget::selected(int initiator) {
    if (state_ == State::arbitrating) {
        bus_.cancel_arbitration(config_.id);
        set_state(State::idle);
    }
    reselect_timer_.cancel();
    set_state(State::selected);
    process_ = Process{};
    process_.initiator = initiator;
    process_.busy_reply = waiting_reselection_;
    clear_connection();
    // Last: the initiator may answer BSY at once (its SEL dropping reaches
    // us in the state it is meant for).
    bus_.assert_signals(config_.id, sig::BSY);
}

void ScsiTarget::die() {
    steps_.cancel();
    settle_timer_.cancel();
    reselect_timer_.cancel();
    reselect_timeout_.cancel();
    bus_.cancel_arbitration(config_.id);
    bus_.release(config_.id);
    set_state(State::idle);
    hung_ = false;
    waiting_reselection_ = false;
    reselect_on_answer_ = false;
    holding_ = false;
    process_ = Process{};
    parked_ = Process{};
    clear_connection();
    commands_.drop();
}

void ScsiTarget::connect() {
    selection_asked_ = false;
    set_state(State::connected);
    hung_ = false;
    proceed();
}

void ScsiTarget::clear_connection() {
    msg_in_len_ = msg_in_pos_ = 0;
    msg_in_starts_ = 0;
    after_msg_ = AfterMessage::nothing;
    last_msg_len_ = 0;
    last_after_ = AfterMessage::nothing;
    msg_out_len_ = msg_out_need_ = 0;
    msg_out_parity_ = false;
    out_action_ = OutAction::nothing;
    rejected_ = 0xFF;
    data_parity_ = false;
    pending_sdtr_ = SdtrAgreement{};
    holding_ = false;
    atn_ignored_ = identify_in_ = reject_now_ = msg_out_dropped_ = ask_again_ = asked_again_ = false;
}

// What comes next in this I/O process.
void ScsiTarget::proceed() {
    if (state_ != State::connected || hung_) return;
    Process& p = process_;
    if (bus_.lines().has(sig::ATN) && !atn_ignored_) return enter(Phase::MessageOut);
    if (msg_in_pos_ < msg_in_len_) return enter(Phase::MessageIn);
    if (!p.command_started) return enter(Phase::Command);
    if (p.awaiting_plan) return wait_for_answer();
    if (p.data_pos < p.data_len) {
        if (p.fault_message_due) {
            p.fault_message_due = false;
            const uint8_t m = static_cast<uint8_t>(config_.faults.message_before_data);
            queue_message(&m, 1, AfterMessage::nothing);
            return enter(Phase::MessageIn);
        }
        if (p.disconnect_due) {
            p.disconnect_due = false;
            const uint8_t m[2] = {scsi::SAVE_DATA_POINTER, scsi::DISCONNECT};
            queue_message(m, 2, AfterMessage::disconnect);
            return enter(Phase::MessageIn);
        }
        return enter(p.data_dir == DataDirection::in ? Phase::DataIn : Phase::DataOut);
    }
    if (!p.status_ready && !p.awaiting_status) {
        const int st = p.busy_reply ? scsi::BUSY : commands_.finish();
        if (!p.busy_reply && commands_.lost()) return die();
        if (st == CommandSet::LATER) p.awaiting_status = true;
        else set_status(p, static_cast<uint8_t>(st));
    }
    if (p.awaiting_status) return wait_for_answer();
    if (p.status_pos < p.status_len) {
        if (config_.faults.message_before_status >= 0 && !p.status_message_sent) {
            p.status_message_sent = true;
            const uint8_t m = static_cast<uint8_t>(config_.faults.message_before_status);
            queue_message(&m, 1, AfterMessage::nothing);
            return enter(Phase::MessageIn);
        }
        return enter(Phase::Status);
    }
    if (!p.complete_queued) {
        p.complete_queued = true;
        const uint8_t m = scsi::COMMAND_COMPLETE;
        queue_message(&m, 1, AfterMessage::complete);
        return enter(Phase::MessageIn);
    }
    bus_free();
}

void ScsiTarget::enter(Phase phase) {
    phase_ = phase;
    bus_.drive(config_.id, BusLines{static_cast<uint16_t>(sig::BSY | phase_signals(phase)), 0});
    const bool hang = (phase == Phase::Command && hangs(TargetHang::command)) ||
                      (is_data_phase(phase) && hangs(TargetHang::data)) ||
                      (phase == Phase::Status && hangs(TargetHang::status)) ||
                      (phase == Phase::MessageIn && after_msg_ == AfterMessage::complete && hangs(TargetHang::message));
    if (hang) {
        hung_ = true;  // the phase lines stay, REQ never comes; a bus reset ends it
        return;
    }
    settle_timer_.arm_in(timing::BUS_SETTLE);
}

void ScsiTarget::phase_settled() {
    if (state_ != State::connected || hung_) return;
    if (phase_ != Phase::MessageOut && bus_.lines().has(sig::ATN) && !atn_ignored_) return enter(Phase::MessageOut);
    atn_ignored_ = false;
    request();
}

void ScsiTarget::request() { bus_.request(config_.id, this); }

void ScsiTarget::bus_free() {
    settle_timer_.cancel();
    bus_.release(config_.id);
    set_state(State::idle);
    hung_ = false;
    if (!waiting_reselection_ && commands_.busy()) commands_.drop();
    process_ = Process{};
    clear_connection();
    if (waiting_reselection_ && !hangs(TargetHang::reselect))
        reselect_timer_.arm_in(std::max(config_.reselect_delay, timing::DISCONNECTION));
}

// ---- transfers

Offer ScsiTarget::offer(Phase phase) {
    Offer o;
    o.response = RESPONSE;
    const Process& p = process_;
    switch (phase) {
    case Phase::MessageOut: o.count = 1; break;
    case Phase::Command: o.count = p.cdb_len ? p.cdb_len - std::min(p.cdb_pos, p.cdb_len) : 1; break;
    case Phase::DataIn:
    case Phase::DataOut: {
        o.count = static_cast<size_t>(p.data_len - std::min(p.data_pos, p.data_len));
        if (p.req_pace > 0) {
            o.burst = 1;
            o.pace = p.req_pace;
        }
        if (p.initiator >= 0) {
            const SdtrAgreement& a = agreement_[p.initiator];
            if (a.offset > 0) {
                o.sync_period = Nanos{a.period_factor} * 4;
                o.sync_offset = a.offset;
            }
        }
        break;
    }
    case Phase::Status: o.count = p.status_len - std::min(p.status_pos, p.status_len); break;
    case Phase::MessageIn: o.count = msg_in_len_ - std::min(msg_in_pos_, msg_in_len_); break;
    }
    if (phase != phase_) o.count = 0;  // not the phase the target drives
    return o;
}

void ScsiTarget::send(Phase phase, uint8_t* dst, size_t n, size_t* bad_parity) {
    const TargetFaults& f = config_.faults;
    Process& p = process_;
    auto mark = [&](ParityPhase which, uint64_t first) {
        if (f.parity_phase == which && f.parity_index >= first && f.parity_index - first < n)
            *bad_parity = static_cast<size_t>(f.parity_index - first);
    };
    auto copy = [&](const uint8_t* src, size_t have) {
        const size_t k = std::min(n, have);
        std::memcpy(dst, src, k);
        if (k < n) std::memset(dst + k, 0, n - k);
    };
    switch (phase) {
    case Phase::DataIn:
        commands_.read_data(p.data_pos, dst, n);
        mark(ParityPhase::data_in, p.data_pos);
        break;
    case Phase::Status:
        copy(p.status.data() + std::min(p.status_pos, p.status.size()),
             p.status.size() - std::min(p.status_pos, p.status.size()));
        mark(ParityPhase::status, p.status_pos);
        break;
    case Phase::MessageIn:
        copy(msg_in_.data() + std::min(msg_in_pos_, msg_in_len_), msg_in_len_ - std::min(msg_in_pos_, msg_in_len_));
        mark(ParityPhase::message_in, p.message_in_sent);
        break;
    default: std::memset(dst, 0, n); break;
    }
}

void ScsiTarget::receive(Phase phase, const uint8_t* data, size_t n, size_t first_parity_error) {
    Process& p = process_;
    switch (phase) {
    case Phase::MessageOut:
        for (size_t k = 0; k < n; ++k) {
            if (k >= first_parity_error) msg_out_parity_ = true;
            message_byte(data[k]);
        }
        break;
    case Phase::Command:
        for (size_t k = 0; k < n; ++k) {
            if (k >= first_parity_error) p.cdb_parity = true;
            if (p.cdb_len == 0) p.cdb_len = std::clamp<size_t>(commands_.command_length(data[k]), 1, p.cdb.size());
            if (p.cdb_pos < p.cdb_len && p.cdb_pos < p.cdb.size()) p.cdb[p.cdb_pos++] = data[k];
        }
        break;
    case Phase::DataOut: {
        const size_t good = std::min(n, first_parity_error);
        commands_.write_data(p.data_pos, data, good);
        if (good < n) {
            data_parity_ = true;
            commands_.fail(scsi::ABORTED_COMMAND, scsi::ASC_SCSI_PARITY_ERROR, 0);
        }
        break;
    }
    default: break;
    }
}

void ScsiTarget::transferred(const TransferResult& r) {
    if (state_ != State::connected || r.phase != phase_) return;
    Process& p = process_;
    const bool atn = bus_.lines().has(sig::ATN);
    switch (r.phase) {
    case Phase::MessageOut:
        if (out_action_ == OutAction::abort) {
            // This initiator's command ends without status; so does its
            // disconnected one, if it is waiting for reselection.
            out_action_ = OutAction::nothing;
            if (p.busy_reply && waiting_reselection_ && parked_.initiator == p.initiator) {
                waiting_reselection_ = false;
                parked_ = Process{};
                commands_.drop();
            }
            return bus_free();  // drops the unit's command unless another one is parked
        }
        if (out_action_ == OutAction::device_reset) return device_reset();
        if (reject_now_) {
            // Rejected before its next byte is asked for, ATN or not.
            reject_now_ = false;
            reject_message();
            atn_ignored_ = true;
            return enter(Phase::MessageIn);
        }
        if (atn && identify_in_ && config_.faults.command_after_identify) {
            identify_in_ = false;
            atn_ignored_ = true;
            return proceed();
        }
        identify_in_ = false;
        if (atn) return request();  // more message bytes to come
        return message_out_done();
    case Phase::Command:
        if (p.cdb_len && p.cdb_pos >= p.cdb_len) return command_received();
        if (atn) return enter(Phase::MessageOut);
        return request();
    case Phase::DataIn:
    case Phase::DataOut:
        p.data_pos += r.handshakes;
        if (data_parity_) p.data_len = std::min(p.data_len, p.data_pos);
        if (p.data_pos < p.data_len && !atn) return request();
        return proceed();
    case Phase::Status:
        p.status_pos += r.handshakes;
        if (p.status_pos < p.status_len && !atn) return request();
        return proceed();
    case Phase::MessageIn:
        msg_in_pos_ += r.handshakes;
        p.message_in_sent += static_cast<uint32_t>(r.handshakes);
        return message_in_done();
    }
}

// ---- MESSAGE IN

void ScsiTarget::queue_message(const uint8_t* bytes, size_t n, AfterMessage after) {
    if (msg_in_pos_ >= msg_in_len_) {
        msg_in_len_ = msg_in_pos_ = 0;
        msg_in_starts_ = 0;
    }
    if (n == 0 || n > msg_in_.size() - msg_in_len_) return;  // no room: the message is dropped
    std::memcpy(msg_in_.data() + msg_in_len_, bytes, n);
    msg_in_starts_ |= static_cast<uint16_t>(1u << msg_in_len_);
    msg_in_len_ += n;
    if (after != AfterMessage::nothing) after_msg_ = after;
    std::memcpy(last_msg_.data(), bytes, n);
    last_msg_len_ = n;
    last_after_ = after;
}

void ScsiTarget::message_in_done() {
    const bool all_sent = msg_in_pos_ >= msg_in_len_;
    const int ini = process_.initiator;
    if (bus_.lines().has(sig::ATN)) {
        // The initiator answers the byte just sent (MESSAGE REJECT, most
        // likely).  The rest of the queue is dropped; only a message that went
        // out whole keeps its effect, and the target stays connected.
        size_t first = msg_in_pos_ ? msg_in_pos_ - 1 : 0;  // the message holding the last byte sent
        while (first > 0 && !(msg_in_starts_ & (1u << first))) --first;
        rejected_ = msg_in_[first];
        if (all_sent && after_msg_ == AfterMessage::sdtr && ini >= 0) agreement_[ini] = pending_sdtr_;
        msg_in_len_ = msg_in_pos_ = 0;
        msg_in_starts_ = 0;
        after_msg_ = AfterMessage::nothing;
        return enter(Phase::MessageOut);
    }
    if (!all_sent) return request();
    if (process_.dies) return die();  // the IDENTIFY of the reselection was all it could send
    const AfterMessage act = after_msg_;
    msg_in_len_ = msg_in_pos_ = 0;
    msg_in_starts_ = 0;
    after_msg_ = AfterMessage::nothing;
    rejected_ = 0xFF;
    switch (act) {
    case AfterMessage::nothing: return proceed();
    case AfterMessage::disconnect: return disconnect_now();
    case AfterMessage::complete:
    case AfterMessage::bus_free: return bus_free();
    case AfterMessage::sdtr:
        if (ini >= 0) agreement_[ini] = pending_sdtr_;
        if (config_.faults.no_command_after_sdtr && !process_.command_started) return bus_free();
        return proceed();
    }
}

void ScsiTarget::disconnect_now() {
    parked_ = process_;
    waiting_reselection_ = true;
    reselect_on_answer_ = false;
    reselect_tries_ = 0;
    bus_free();
}

// ---- MESSAGE OUT

void ScsiTarget::message_byte(uint8_t b) {
    if (msg_out_len_ < msg_out_.size()) msg_out_[msg_out_len_] = b;
    ++msg_out_len_;
    if (msg_out_len_ == 1) {
        if (b == scsi::EXTENDED_MESSAGE) return;  // its length comes next
        msg_out_need_ = (b >= 0x20 && b <= 0x2F) ? 2 : 1;
    } else if (msg_out_len_ == 2 && msg_out_[0] == scsi::EXTENDED_MESSAGE) {
        msg_out_need_ = 2 + (b ? size_t{b} : 256);
    } else if (msg_out_len_ == 3 && msg_out_[0] == scsi::EXTENDED_MESSAGE && msg_out_[1] == 3 && b == scsi::SDTR_CODE &&
               config_.faults.sdtr_no_answer == SdtrNoAnswer::reject_early && !msg_out_parity_) {
        msg_out_dropped_ = true;
        reject_now_ = true;
    }
    if (msg_out_need_ && msg_out_len_ >= msg_out_need_) {
        if (!msg_out_parity_ && !msg_out_dropped_) message_complete();
        msg_out_len_ = msg_out_need_ = 0;
        msg_out_parity_ = msg_out_dropped_ = false;
    }
}

void ScsiTarget::message_complete() {
    const uint8_t* m = msg_out_.data();
    const size_t len = std::min(msg_out_len_, msg_out_.size());
    Process& p = process_;
    const uint8_t code = m[0];
    if (code & scsi::IDENTIFY) {
        if (!p.command_started) {
            p.lun = code & 0x07;
            p.privilege = (code & 0x40) != 0;
            identify_in_ = true;
        }
        return;
    }
    switch (code) {
    case scsi::EXTENDED_MESSAGE:
        if (len == 5 && msg_out_len_ == 5 && m[1] == 3 && m[2] == scsi::SDTR_CODE)
            return answer_sdtr_request(m[3], m[4]);
        return reject_message();
    case scsi::ABORT: out_action_ = OutAction::abort; return;
    case scsi::BUS_DEVICE_RESET: out_action_ = OutAction::device_reset; return;
    case scsi::MESSAGE_REJECT: return apply_reject();
    case scsi::NO_OPERATION: return;
    case scsi::INITIATOR_DETECTED_ERROR:
        if (p.command_started && !p.busy_reply && !p.status_ready) {
            commands_.fail(scsi::ABORTED_COMMAND, scsi::ASC_INITIATOR_DETECTED_ERROR, 0);
            p.data_len = std::min(p.data_len, p.data_pos);
        }
        return;
    case scsi::MESSAGE_PARITY_ERROR:
        if (last_msg_len_ == 0) return reject_message();
        {
            const std::array<uint8_t, 16> again = last_msg_;
            const size_t n = last_msg_len_;
            const AfterMessage after = last_after_;
            if (after == AfterMessage::complete) process_.complete_queued = true;
            queue_message(again.data(), n, after);
        }
        return;
    default: return reject_message();
    }
}

void ScsiTarget::reject_message() {
    const uint8_t m = scsi::MESSAGE_REJECT;
    queue_message(&m, 1, AfterMessage::nothing);
}

void ScsiTarget::answer_sdtr_request(uint8_t period_factor, uint8_t offset) {
    const int ini = process_.initiator;
    const SdtrNoAnswer no_answer = config_.faults.sdtr_no_answer;
    if (no_answer == SdtrNoAnswer::command) {
        if (ini >= 0) agreement_[ini] = SdtrAgreement{};
        return;
    }
    if (no_answer == SdtrNoAnswer::again && !asked_again_) {
        asked_again_ = ask_again_ = true;  // once a connection: the message sent again is answered
        return;
    }
    const SdtrAgreement a = answer_sdtr(config_.sdtr, config_.faults, period_factor, offset);
    if (a.reject || ini < 0) {
        if (ini >= 0) agreement_[ini] = SdtrAgreement{};
        return reject_message();
    }
    pending_sdtr_ = a;
    const uint8_t m[5] = {scsi::EXTENDED_MESSAGE, 3, scsi::SDTR_CODE, a.period_factor, a.offset};
    queue_message(m, 5, AfterMessage::sdtr);
}

void ScsiTarget::apply_reject() {
    const int ini = process_.initiator;
    if (rejected_ == scsi::EXTENDED_MESSAGE && ini >= 0) agreement_[ini] = SdtrAgreement{};
    // A rejected SAVE DATA POINTER or DISCONNECT: the queue is gone, so the
    // target stays connected and moves the data now.  Anything else rejected
    // changes nothing.
    rejected_ = 0xFF;
}

void ScsiTarget::message_out_done() {
    msg_out_len_ = msg_out_need_ = 0;  // an unfinished message is dropped
    msg_out_parity_ = msg_out_dropped_ = false;
    if (ask_again_) {
        ask_again_ = false;
        return request();  // still MESSAGE OUT: the initiator sends its messages again
    }
    proceed();
}

void ScsiTarget::command_received() {
    Process& p = process_;
    p.command_started = true;
    if (p.busy_reply) return proceed();
    const CommandPlan plan =
        p.cdb_parity ? commands_.refuse(unit_initiator(), scsi::ABORTED_COMMAND, scsi::ASC_SCSI_PARITY_ERROR, 0)
                     : commands_.start(unit_initiator(), p.lun, p.cdb.data(), p.cdb_len);
    if (commands_.lost()) return die();
    if (plan.pending) p.awaiting_plan = true;
    else take_plan(p, plan, true);
    proceed();
}

bool ScsiTarget::may_disconnect(const Process& p) const {
    const DisconnectPolicy pol = config_.disconnect;
    return p.initiator >= 0 && (pol == DisconnectPolicy::always || (pol == DisconnectPolicy::honour && p.privilege));
}

void ScsiTarget::take_plan(Process& p, const CommandPlan& plan, bool may_disconnect_for_data) {
    p.data_dir = plan.direction;
    p.data_len = plan.length;
    p.data_pos = 0;
    p.req_pace = plan.req_pace;
    if (plan.media_access && plan.length > 0) {
        p.disconnect_due = may_disconnect_for_data && may_disconnect(p);
        p.fault_message_due = config_.faults.message_before_data >= 0;
    }
}

void ScsiTarget::set_status(Process& p, uint8_t status) {
    p.status_ready = true;
    p.status = {status, status};
    p.status_len = config_.faults.extra_status_byte ? 2 : 1;
    p.status_pos = 0;
}

// ---- waiting for the command set

void ScsiTarget::wait_for_answer() {
    Process& p = process_;
    if (!p.wait_disconnect_tried && may_disconnect(p)) {
        p.wait_disconnect_tried = true;
        const uint8_t m[2] = {scsi::SAVE_DATA_POINTER, scsi::DISCONNECT};
        queue_message(m, 2, AfterMessage::disconnect);
        return enter(Phase::MessageIn);
    }
    holding_ = true;  // the phase lines stay and no REQ comes until the answer
}

ScsiTarget::Process* ScsiTarget::waiting_process() {
    if (state_ == State::connected && (process_.awaiting_plan || process_.awaiting_status)) return &process_;
    if (waiting_reselection_ && (parked_.awaiting_plan || parked_.awaiting_status)) return &parked_;
    return nullptr;
}

void ScsiTarget::command_answered(const CommandPlan& plan) {
    Process* p = waiting_process();
    if (!p || !p->awaiting_plan || plan.pending) return;
    p->awaiting_plan = false;
    take_plan(*p, plan, p == &process_ && !p->wait_disconnect_tried);
    answered(*p);
}

void ScsiTarget::status_answered(uint8_t status) {
    Process* p = waiting_process();
    if (!p || !p->awaiting_status) return;
    p->awaiting_status = false;
    set_status(*p, status);
    answered(*p);
}

void ScsiTarget::command_lost() {
    if (state_ == State::connected && (process_.awaiting_plan || process_.awaiting_status)) return die();
    if (!waiting_reselection_ || !(parked_.awaiting_plan || parked_.awaiting_status)) return;
    parked_.awaiting_plan = parked_.awaiting_status = false;
    parked_.dies = true;
    if (reselect_on_answer_) {
        reselect_on_answer_ = false;
        reselect_due();
    }
}

void ScsiTarget::answered(Process& p) {
    if (&p == &process_) {
        if (holding_) {
            holding_ = false;
            proceed();
        }
        return;
    }
    if (reselect_on_answer_) {
        reselect_on_answer_ = false;
        reselect_due();
    }
}

// ---- reselection

void ScsiTarget::reselect_due() {
    if (!waiting_reselection_ || state_ != State::idle) return;
    if (parked_.awaiting_plan || parked_.awaiting_status) {
        reselect_on_answer_ = true;  // the delay is over; the answer is not in yet
        return;
    }
    set_state(State::arbitrating);
    bus_.arbitrate(config_.id, [this] { reselect_won(); });
}

void ScsiTarget::reselect_won() {
    const int id = config_.id;
    if (state_ != State::arbitrating || !waiting_reselection_) {
        bus_.release(id);
        return;
    }
    set_state(State::reselecting);
    steps_.begin(id, parked_.initiator, sig::IO);
    reselect_timeout_.arm_in(RESELECT_TIMEOUT);
}

void ScsiTarget::reselect_answered() {
    reselect_timeout_.cancel();
    waiting_reselection_ = false;
    process_ = parked_;
    process_.wait_disconnect_tried = false;
    parked_ = Process{};
    clear_connection();
    set_state(State::connected);
    hung_ = false;
    const uint8_t identify = static_cast<uint8_t>(scsi::IDENTIFY | (process_.lun > 0 ? process_.lun : 0));
    queue_message(&identify, 1, AfterMessage::nothing);
    enter(Phase::MessageIn);  // BSY and the phase; SEL and the IDs are released
}

void ScsiTarget::reselect_timed_out() {
    if (state_ != State::reselecting) return;
    steps_.cancel();
    bus_.release(config_.id);
    set_state(State::idle);
    if (++reselect_tries_ < RESELECT_TRIES) {
        reselect_timer_.arm_in(std::max(config_.reselect_delay, timing::DISCONNECTION));
        return;
    }
    waiting_reselection_ = false;  // the initiator is gone: the command is dropped
    parked_ = Process{};
    commands_.drop();
}

}  // namespace emu

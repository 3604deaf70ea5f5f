#include "emu/devices/host/scsi_host.h"

#include <algorithm>
#include <cstring>

#include "emu/scsi/scsi_decode.h"
#include "emu/scsi/scsi_defs.h"

namespace emu {

namespace {

std::string time_text(Nanos t) {
    if (t % 1'000'000'000 == 0) return format("%llu s", static_cast<unsigned long long>(t / 1'000'000'000));
    if (t % 1'000'000 == 0) return format("%llu ms", static_cast<unsigned long long>(t / 1'000'000));
    if (t % 1'000 == 0) return format("%llu us", static_cast<unsigned long long>(t / 1'000));
    return format("%llu ns", static_cast<unsigned long long>(t));
}

// "status GOOD", "status CHECK CONDITION", "status 3F (reserved)".
std::string status_text(uint8_t s) {
    const std::string name = describe_status(s);
    return name.compare(0, 7, "status ") == 0 ? name : "status " + name;
}

}  // namespace

const char* ScsiHost::op_name(HostOp op) {
    switch (op) {
    case HostOp::test_unit_ready: return "TEST UNIT READY";
    case HostOp::inquiry: return "INQUIRY";
    case HostOp::request_sense: return "REQUEST SENSE";
    case HostOp::read6: return "READ(6)";
    case HostOp::read10: return "READ(10)";
    case HostOp::write6: return "WRITE(6)";
    case HostOp::write10: return "WRITE(10)";
    case HostOp::sdtr: return "TEST UNIT READY";
    case HostOp::wait: return "wait";
    case HostOp::raw: return "the command";
    }
    return "?";
}

// ------------------------------------------------------------- results ----

std::string format_host_result(int host_id, const HostResult& r) {
    std::string outcome;
    if (r.sdtr.asked) {
        if (r.sdtr.answered) outcome = format("SDTR %u/%u", r.sdtr.period_factor, r.sdtr.offset);
        else if (r.sdtr.rejected) outcome = "SDTR rejected";
    }
    if (r.status_valid) {
        if (!outcome.empty()) outcome += ", ";
        outcome += describe_status(r.status);
    } else if (!r.selected) {
        outcome = r.selection_timeout ? "selection time-out" : "not selected";
    }
    if (r.data_bytes) outcome += format(", %llu bytes", static_cast<unsigned long long>(r.data_bytes));
    if (outcome.empty()) outcome = "no status";
    std::string line = format("host %d: %zu ", host_id, r.number) + r.command + ": " + outcome + ": ";
    line += r.passed ? "pass" : "FAIL: " + r.reason;
    return line;
}

std::string ScsiHost::summary() const {
    size_t commands = 0;
    for (const HostCommand& c : config_.commands) commands += c.op != HostOp::wait;
    size_t passed = 0;
    for (const HostResult& r : results_) passed += r.passed;
    std::string text = format("host %d -> target %d: %zu command%s, %zu passed, %zu failed", id_, config_.target,
                              commands, commands == 1 ? "" : "s", passed, results_.size() - passed);
    if (results_.size() < commands) text += format(", %zu not run", commands - results_.size());
    text += "\n";
    for (const HostResult& r : results_) text += "  " + format_host_result(id_, r) + "\n";
    return text;
}

// ------------------------------------------------------------- the host ---

ScsiHost::ScsiHost(ScsiBus& bus, HostConfig config) : ScsiHost(bus, std::move(config), false) {
    in_wait_ = true;  // the start delay is a wait before the first statement
    step_timer_.arm_in(config_.start_delay);
}

ScsiHost::ScsiHost(ScsiBus& bus, HostConfig config, Driven) : ScsiHost(bus, std::move(config), true) {}

ScsiHost::ScsiHost(ScsiBus& bus, HostConfig config, bool driven)
    : bus_(bus),
      config_(std::move(config)),
      id_(config_.id & 7),
      step_timer_(bus.scheduler(), [this] { step_due(); }),
      wait_timer_(bus, [this] { wait_expired(); }),
      command_timer_(bus, [this] { command_expired(); }),
      steps_(bus) {
    if (driven) config_.commands.clear();
    driven_ = driven;
    bus_.attach(id_, this);
}

bool ScsiHost::run(const HostCommand& command, CommandDone done) {
    if (running()) return false;
    step_timer_.cancel();
    in_wait_ = false;
    driven_command_ = command;
    driven_done_ = std::move(done);
    ++index_;
    begin(driven_command_);
    return true;
}

ScsiHost::~ScsiHost() {
    if (bus_.device(id_) == this) bus_.detach(id_);
}

void ScsiHost::schedule_next(bool after_command) {
    if (index_ >= config_.commands.size()) {
        state_ = State::done;
        if (done_) done_();
        return;
    }
    const HostCommand& c = config_.commands[index_];
    Nanos d = 0;
    if (c.delay) d = *c.delay;
    else if (after_command && c.op != HostOp::wait) d = config_.defaults.with(c.settings).gap;
    step_timer_.arm_in(d);
}

void ScsiHost::step_due() {
    if (in_wait_) {
        in_wait_ = false;
        return schedule_next(false);
    }
    if (state_ != State::idle || index_ >= config_.commands.size()) return;
    const HostCommand& c = config_.commands[index_++];
    if (c.op == HostOp::wait) {
        in_wait_ = true;
        step_timer_.arm_in(c.wait);
        return;
    }
    begin(c);
}

void ScsiHost::begin(const HostCommand& c) {
    run_ = Run{};
    Run& r = run_;
    r.cmd = &c;
    r.set = config_.defaults.with(c.settings);
    r.result.number = index_;
    r.result.command = c.text;
    r.result.started = bus_.now();
    r.result.sdtr.asked = c.sdtr;
    r.target = c.target >= 0 ? (c.target & 7) : config_.target;

    const bool atn = c.sdtr || r.set.atn;
    r.privilege = atn && r.set.disc;
    const uint8_t lun = r.set.lun & 7;
    if (atn) {
        const uint8_t identify =
            static_cast<uint8_t>(scsi::IDENTIFY | (r.privilege ? scsi::IDENTIFY_DISCONNECT : 0) | lun);
        queue_message(&identify, 1, MessageKind::identify);
    }
    if (c.sdtr) {
        const uint8_t sdtr[5] = {scsi::EXTENDED_MESSAGE, 3, scsi::SDTR_CODE, c.period_factor, c.offset};
        queue_message(sdtr, 5, MessageKind::sdtr);
    }

    const uint8_t lun_bits = static_cast<uint8_t>(lun << 5);
    const uint64_t bytes = static_cast<uint64_t>(c.blocks) * r.set.block_size;
    auto six = [&](uint8_t opcode, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4) {
        r.cdb = {opcode, b1, b2, b3, b4, 0};
        r.cdb_len = 6;
    };
    auto ten = [&](uint8_t opcode) {
        r.cdb = {opcode,
                 lun_bits,
                 static_cast<uint8_t>(c.lba >> 24),
                 static_cast<uint8_t>(c.lba >> 16),
                 static_cast<uint8_t>(c.lba >> 8),
                 static_cast<uint8_t>(c.lba),
                 0,
                 static_cast<uint8_t>(c.blocks >> 8),
                 static_cast<uint8_t>(c.blocks),
                 0};
        r.cdb_len = 10;
    };
    const uint8_t lba6_hi = static_cast<uint8_t>(lun_bits | ((c.lba >> 16) & 0x1F));
    switch (c.op) {
    case HostOp::test_unit_ready:
    case HostOp::sdtr:
    case HostOp::wait: six(0x00, lun_bits, 0, 0, 0); break;
    case HostOp::inquiry:
        six(0x12, lun_bits, 0, 0, c.allocation);
        r.role = DataRole::in;
        r.length = c.allocation;
        r.keep_reply = true;
        break;
    case HostOp::request_sense:
        six(0x03, lun_bits, 0, 0, c.allocation);
        r.role = DataRole::in;
        r.length = c.allocation ? c.allocation : 4;  // SCSI-2: 0 asks for 4 bytes
        r.keep_reply = true;
        break;
    case HostOp::read6:
    case HostOp::write6:
        six(c.op == HostOp::read6 ? 0x08 : 0x0A, lba6_hi, static_cast<uint8_t>(c.lba >> 8), static_cast<uint8_t>(c.lba),
            static_cast<uint8_t>(c.blocks & 0xFF));  // 256 blocks go out as 0
        break;
    case HostOp::read10: ten(0x28); break;
    case HostOp::write10: ten(0x2A); break;
    case HostOp::raw:
        r.cdb_len = std::min<size_t>(c.raw_cdb_len, r.cdb.size());
        std::copy_n(c.raw_cdb.begin(), r.cdb_len, r.cdb.begin());
        if (c.buffer && c.buffer_length) {
            r.role = c.buffer_in ? DataRole::in : DataRole::out;
            r.length = c.buffer_length;
        }
        break;
    }
    if (c.op == HostOp::read6 || c.op == HostOp::read10) {
        r.role = DataRole::in;
        r.length = bytes;
        if (c.read_check == ReadCheck::pattern) {
            r.compare = true;
            r.expected = c.data;
        } else if (c.read_check == ReadCheck::last) {
            for (auto it = writes_.rbegin(); it != writes_.rend(); ++it) {
                if (it->first != bytes) continue;
                r.compare = true;
                r.expected = it->second;
                break;
            }
        }
    } else if (c.op == HostOp::write6 || c.op == HostOp::write10) {
        r.role = DataRole::out;
        r.length = bytes;
        r.expected = c.data;
    }

    if (id_ == r.target) {
        fail(format("the target's bus ID %d is the host's own", id_));
        return end();
    }
    command_timer_.arm_in(r.set.command_timeout);
    arbitrate();
}

void ScsiHost::arbitrate() {
    state_ = State::arbitrating;
    wait_timer_.arm_in(run_.set.phase_timeout);
    bus_.arbitrate(id_, [this] { won(); });
}

void ScsiHost::won() {
    if (state_ != State::arbitrating) return;
    wait_timer_.cancel();
    state_ = State::selecting;
    wait_timer_.arm_in(run_.set.selection_timeout);
    steps_.begin(id_, run_.target, run_.mo_len > run_.mo_pos ? sig::ATN : 0);  // BSY goes: the selection phase
}

void ScsiHost::answered_selection() {
    wait_timer_.cancel();
    run_.result.selected = true;
    state_ = State::connected;
    BusLines d;
    if (run_.mo_len > run_.mo_pos) d.signals = sig::ATN;
    wait_timer_.arm_in(run_.set.phase_timeout);
    bus_.drive(id_, d);  // SEL and the IDs off
    bus_.acknowledge(id_, this, true);
}

void ScsiHost::reconnected() {
    Run& r = run_;
    state_ = State::connected;
    r.expect_identify = true;
    r.pos = r.saved;  // a reselection restores the pointers
    r.have_phase = false;
    wait_timer_.arm_in(r.set.phase_timeout);
    bus_.release_signals(id_, sig::BSY);
    if (state_ == State::connected) bus_.acknowledge(id_, this, true);
}

void ScsiHost::bus_changed(const BusLines& now, const BusLines& before) {
    if (now.has(sig::RST)) return;
    switch (state_) {
    case State::selecting:
        // The target's BSY: SEL and the IDs go two deskew delays later.
        if (now.has(sig::BSY) && !bus_.slot(id_).has(sig::BSY) && !steps_.pending())
            steps_.after_deskews([this] {
                if (state_ == State::selecting) answered_selection();
            });
        break;
    case State::connected:
        if (!now.has(sig::BSY)) return connected_bus_free();
        if (now.has(sig::REQ) && phase_bits(now.signals) == static_cast<uint8_t>(Phase::MessageOut))
            drop_atn_for_last_byte();
        break;
    case State::disconnected:
        if (!is_reselection(before, id_)) answer_reselection(now);
        break;
    case State::reselected:
        if (now.has(sig::SEL)) break;
        if (bus_.slot(id_).has(sig::BSY)) {
            reconnected();
        } else {
            steps_.cancel();  // the target gave up before we answered
            state_ = State::disconnected;
        }
        break;
    default: break;  // a reselection nobody waits for is not answered
    }
}

// Waiting after a DISCONNECT: our target's reselection is answered with BSY.
void ScsiHost::answer_reselection(const BusLines& now) {
    if (!is_reselection(now, id_) || other_id(now.data, id_) != run_.target) return;
    state_ = State::reselected;
    wait_timer_.arm_in(run_.set.phase_timeout);
    // Reselected once it has stood for a bus settle delay: BSY answers.
    steps_.after_settle([this] {
        if (state_ == State::reselected && is_reselection(bus_.lines(), id_)) bus_.assert_signals(id_, sig::BSY);
    });
}

void ScsiHost::bus_reset() {
    agreed_period_ = agreed_offset_ = 0;
    switch (state_) {
    case State::arbitrating:
    case State::selecting:
    case State::connected:
    case State::disconnected:
    case State::reselected:
        fail("bus reset");
        end();
        break;
    default: break;
    }
}

void ScsiHost::connected_bus_free() {
    Run& r = run_;
    const HostCommand& c = *r.cmd;
    wait_timer_.cancel();
    bus_.unacknowledge(id_);
    bus_.release(id_);
    if (r.disconnect) {
        r.disconnect = false;
        ++r.disconnects;
        if (!r.privilege && r.disconnects == 1) fail("the target disconnected without the privilege");
        if (r.disconnects > RECONNECT_LIMIT) {
            fail(format("more than %d disconnections", RECONNECT_LIMIT));
            return end();
        }
        state_ = State::disconnected;
        wait_timer_.arm_in(r.set.reselect_timeout);
        // The target of another process may have gone bus free and be
        // reselecting already: one look at the cable took in both.
        return answer_reselection(bus_.lines());
    }
    if (r.complete) return end();
    if (c.sdtr && r.cdb_pos == 0 && (r.result.sdtr.answered || r.result.sdtr.rejected)) {
        // The target answered the SDTR and left without taking a command: all
        // a lone sdtr asks for.
        if (c.op != HostOp::sdtr) fail("the target went bus free after the SDTR answer; the command did not run");
        return end();
    }
    fail(r.have_phase ? "unexpected bus free after " + std::string(phase_name(r.phase))
                      : std::string("unexpected bus free before any phase"));
    end();
}

void ScsiHost::wait_expired() {
    Run& r = run_;
    const std::string t = time_text(r.set.phase_timeout);
    switch (state_) {
    case State::arbitrating:
        bus_.cancel_arbitration(id_);
        fail("the bus was not free for " + t + "; the host could not arbitrate");
        return end();
    case State::selecting: r.result.selection_timeout = true; return end();
    case State::connected:
        if (bus_.transfer_running()) {
            wait_timer_.arm_in(r.set.phase_timeout);  // bytes are moving
            return;
        }
        if (r.cut_off) {
            // The reason is given: the host stopped answering this target.
        } else if (r.complete) fail("the target kept the bus " + t + " after COMMAND COMPLETE");
        else if (r.disconnect) fail("the target kept the bus " + t + " after DISCONNECT");
        else {
            Phase on_lines;
            if (bus_.phase(&on_lines)) fail("no REQ from the target for " + t + " in " + phase_name(on_lines));
            else if (r.have_phase) fail("no REQ from the target for " + t + " after " + phase_name(r.phase));
            else fail("no REQ from the target for " + t + " after the selection");
        }
        return end();
    case State::disconnected:
        fail("no reselection within " + time_text(r.set.reselect_timeout) + " of the disconnection");
        return end();
    case State::reselected: fail("the target kept SEL " + t + " after the host answered its reselection"); return end();
    default: return;
    }
}

void ScsiHost::command_expired() {
    if (state_ == State::idle || state_ == State::done) return;
    fail("the command took longer than " + time_text(run_.set.command_timeout));
    end();
}

void ScsiHost::end() {
    Run& r = run_;
    steps_.cancel();
    wait_timer_.cancel();
    command_timer_.cancel();
    if (state_ == State::arbitrating) bus_.cancel_arbitration(id_);
    state_ = State::idle;
    bus_.unacknowledge(id_);
    bus_.release(id_);
    evaluate();

    HostResult& res = r.result;
    res.ended = bus_.now();
    res.passed = r.reasons.empty();
    res.reason.clear();
    for (const std::string& why : r.reasons) {
        if (!res.reason.empty()) res.reason += "; ";
        res.reason += why;
    }
    if (r.more_reasons) res.reason += format("; and %zu more", r.more_reasons);
    if (r.role == DataRole::out && res.status_valid && res.status == scsi::GOOD && r.reached == r.length) {
        // One entry per length: the latest is all a read asks for.
        std::erase_if(writes_, [&](const auto& w) { return w.first == r.length; });
        writes_.emplace_back(r.length, r.expected);
    }
    if (driven_) {
        // Nothing is kept: the caller has the result.
        // A copy: the callback may start the next command, which starts a new Run.
        CommandDone done = std::move(driven_done_);
        driven_done_ = nullptr;
        const HostResult result = res;
        if (done) done(result);
        return;
    }
    results_.push_back(res);
    if (sink_) sink_(results_.back());
    schedule_next(true);
}

void ScsiHost::fail(std::string reason) {
    for (const std::string& had : run_.reasons)
        if (had == reason) return;  // a target that repeats itself is told once
    if (run_.reasons.size() < REASON_LIMIT) run_.reasons.push_back(std::move(reason));
    else ++run_.more_reasons;
}

void ScsiHost::evaluate() {
    Run& r = run_;
    const HostCommand& c = *r.cmd;
    HostResult& res = r.result;
    res.status_valid = r.status_count > 0;
    res.status = r.status[0];
    if (!res.selected) {
        if (res.selection_timeout && c.expect != HostExpect::timeout)
            fail(format("selection time-out: ID %d did not answer within ", r.target) +
                 time_text(r.set.selection_timeout));
        return;
    }
    if (c.expect == HostExpect::timeout)
        fail(format("ID %d answered the selection; a time-out was expected", r.target));

    if (c.sdtr) {
        const HostSdtrOutcome& s = res.sdtr;
        const std::string got = s.answered ? format("SDTR %u/%u", s.period_factor, s.offset) : "MESSAGE REJECT";
        if (!r.sdtr_sent) {
            fail("the target never took the SDTR");
        } else if (!s.answered && !s.rejected) {
            fail("no answer to the SDTR");
        } else if (c.answer == SdtrExpect::values &&
                   !(s.answered && s.period_factor == c.answer_period && s.offset == c.answer_offset)) {
            fail("SDTR answer " + got + format(", expected %u/%u", c.answer_period, c.answer_offset));
        } else if (c.answer == SdtrExpect::reject && !s.rejected) {
            fail("SDTR answer " + got + ", expected MESSAGE REJECT");
        } else if (c.answer == SdtrExpect::async && s.answered && s.offset != 0) {
            fail("SDTR answer " + got + ", expected an asynchronous one");
        }
    }
    // A lone sdtr that the target left after the answer ran no command.
    if (c.op == HostOp::sdtr && r.cdb_pos == 0 && !res.status_valid && (res.sdtr.answered || res.sdtr.rejected)) return;

    if (!res.status_valid) {
        if (r.reasons.empty()) fail("no status");  // otherwise the reason given says why
    } else {
        if (r.status_count > 1) fail(format("%zu status bytes", r.status_count));
        uint8_t want = scsi::GOOD;
        bool judged = true;
        switch (c.expect) {
        case HostExpect::good: want = scsi::GOOD; break;
        case HostExpect::check: want = scsi::CHECK_CONDITION; break;
        case HostExpect::busy: want = scsi::BUSY; break;
        case HostExpect::status: want = c.expect_status; break;
        default: judged = false; break;
        }
        if (judged && res.status != want) fail(status_text(res.status) + ", expected " + describe_status(want));
    }
    if (r.command_pad)
        fail(format("the target asked for %llu command bytes after the %zu of the CDB",
                    static_cast<unsigned long long>(r.command_pad), r.cdb_len));
    if (r.surplus)
        fail(format("the target moved %llu data bytes beyond the %llu of %s",
                    static_cast<unsigned long long>(r.surplus), static_cast<unsigned long long>(r.length),
                    op_name(c.op)));
    if (c.bytes && res.data_bytes != *c.bytes)
        fail(format("%llu data bytes moved, expected %llu", static_cast<unsigned long long>(res.data_bytes),
                    static_cast<unsigned long long>(*c.bytes)));
    if (!res.status_valid || res.status != scsi::GOOD) return;

    const bool media =
        c.op == HostOp::read6 || c.op == HostOp::read10 || c.op == HostOp::write6 || c.op == HostOp::write10;
    if (media && !c.bytes && r.reached < r.length)
        fail(format("%llu of %llu bytes moved", static_cast<unsigned long long>(r.reached),
                    static_cast<unsigned long long>(r.length)));
    if (r.mismatches)
        fail(format("data differ from %s at byte %llu (expected %02X, got %02X), %llu bytes in all",
                    r.expected.text().c_str(), static_cast<unsigned long long>(r.first_mismatch), r.mismatch_expected,
                    r.mismatch_got, static_cast<unsigned long long>(r.mismatches)));
    if (c.op == HostOp::request_sense) {
        const size_t got = static_cast<size_t>(std::min<uint64_t>(r.reached, r.reply.size()));
        auto field = [&](const std::optional<uint8_t>& want, size_t at, uint8_t mask, const char* name) {
            if (!want) return;
            if (got <= at) fail(format("the sense data has %zu bytes, no %s", got, name));
            else if ((r.reply[at] & mask) != *want)
                fail(format("%s %02X, expected %02X", name, r.reply[at] & mask, *want));
        };
        field(c.sense_key, 2, 0x0F, "sense key");
        field(c.sense_asc, 12, 0xFF, "ASC");
        field(c.sense_ascq, 13, 0xFF, "ASCQ");
    }
}

}  // namespace emu

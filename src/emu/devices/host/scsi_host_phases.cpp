// The host's side of the information phases: the messages it takes and
// answers, and the bytes of every phase.
#include "emu/devices/host/scsi_host.h"

#include <algorithm>
#include <cstring>

#include "emu/scsi/scsi_decode.h"
#include "emu/scsi/scsi_defs.h"

namespace emu {

// ------------------------------------------------------------- messages ---

void ScsiHost::queue_message(const uint8_t* bytes, size_t n, MessageKind kind) {
    Run& r = run_;
    if (r.mo_pos >= r.mo_len) r.mo_pos = r.mo_len = 0;
    if (n > r.mo.size() - r.mo_len) {
        fail("no room for another message to the target");
        return;
    }
    std::memcpy(r.mo.data() + r.mo_len, bytes, n);
    for (size_t k = 0; k < n; ++k) r.mo_kind[r.mo_len + k] = kind;
    r.mo_len += n;
}

void ScsiHost::drop_atn_for_last_byte() {
    // ATN goes while the REQ of the last queued byte is up, before its ACK.
    const Run& r = run_;
    if (r.mo_len - r.mo_pos <= 1 && bus_.slot(id_).has(sig::ATN)) bus_.release_signals(id_, sig::ATN);
}

void ScsiHost::answer_with(uint8_t message, MessageKind kind) {
    const size_t before = run_.mo_len - run_.mo_pos;
    queue_message(&message, 1, kind);
    if (run_.mo_len - run_.mo_pos > before) run_.answer_pending = true;
}

void ScsiHost::message_byte(uint8_t b) {
    Run& r = run_;
    if (r.mi_need == 0) {
        r.mi_count = 0;
        r.mi[r.mi_count++] = b;
        if (b == scsi::EXTENDED_MESSAGE || (b >= 0x20 && b <= 0x2F)) {
            r.mi_need = 2;  // the length byte, or the second byte of a two-byte message
            return;
        }
        r.mi_need = 1;
        return message_complete();
    }
    if (r.mi_count < r.mi.size()) r.mi[r.mi_count] = b;
    ++r.mi_count;
    if (r.mi[0] == scsi::EXTENDED_MESSAGE && r.mi_count == 2) r.mi_need = 2 + (b ? b : 256u);
    if (r.mi_count >= r.mi_need) message_complete();
}

void ScsiHost::message_complete() {
    Run& r = run_;
    const uint8_t b = r.mi[0];
    const size_t count = r.mi_count;
    r.mi_need = 0;
    if (r.expect_identify) {
        r.expect_identify = false;
        if (b & scsi::IDENTIFY) {
            if ((b & 7) != (r.set.lun & 7)) fail(format("reselected for LUN %u, expected %u", b & 7u, r.set.lun & 7u));
            return;
        }
        fail("the target reselected without IDENTIFY (its first message was " + message_label(b) + ")");
    }
    if (b & scsi::IDENTIFY) {
        fail(message_label(b) + " from the target outside a reselection, rejected");
        return answer_with(scsi::MESSAGE_REJECT, MessageKind::reject);
    }
    switch (b) {
    case scsi::COMMAND_COMPLETE: r.complete = true; return;
    case scsi::SAVE_DATA_POINTER: r.saved = r.pos; return;
    case scsi::RESTORE_POINTERS: r.pos = r.saved; return;
    case scsi::DISCONNECT: r.disconnect = true; return;
    case scsi::MESSAGE_REJECT:
        switch (r.last_sent) {
        case MessageKind::sdtr:
            r.result.sdtr.rejected = true;
            agreed_period_ = agreed_offset_ = 0;
            return;
        case MessageKind::identify: return fail("the target rejected IDENTIFY");
        case MessageKind::none: return fail("MESSAGE REJECT before the host sent a message");
        default: return fail("the target rejected the host's own MESSAGE REJECT or PARITY ERROR");
        }
    case scsi::EXTENDED_MESSAGE:
        if (count == 5 && r.mi[2] == scsi::SDTR_CODE) return sdtr_answer(r.mi[3], r.mi[4]);
        fail(format("extended message %02X from the target, rejected", count > 2 ? r.mi[2] : 0));
        return answer_with(scsi::MESSAGE_REJECT, MessageKind::reject);
    default:
        fail("unexpected " + message_label(b) + " from the target, rejected");
        return answer_with(scsi::MESSAGE_REJECT, MessageKind::reject);
    }
}

void ScsiHost::sdtr_answer(uint8_t period, uint8_t offset) {
    Run& r = run_;
    HostSdtrOutcome& s = r.result.sdtr;
    if (!r.sdtr_sent || s.answered || s.rejected) {
        // The target opens a negotiation of its own: the host stays asynchronous.
        return answer_with(scsi::MESSAGE_REJECT, MessageKind::reject);
    }
    s.answered = true;
    s.period_factor = period;
    s.offset = offset;
    const HostCommand& c = *r.cmd;
    if (offset > c.offset || (offset > 0 && period < c.period_factor)) {
        fail(format("SDTR answer %u/%u is faster or further ahead than the %u/%u asked; rejected", period, offset,
                    c.period_factor, c.offset));
        agreed_period_ = agreed_offset_ = 0;
        return answer_with(scsi::MESSAGE_REJECT, MessageKind::reject);
    }
    agreed_period_ = offset ? period : 0;
    agreed_offset_ = offset;
}

// ------------------------------------------------------------- transfers --

void ScsiHost::note_phase(Phase p) {
    Run& r = run_;
    if (r.have_phase && r.phase == p) return;
    r.have_phase = true;
    r.phase = p;
    if (r.expect_identify && p != Phase::MessageIn) {
        r.expect_identify = false;
        fail(std::string("the target reselected without IDENTIFY (it went to ") + phase_name(p) + ")");
    }
    if (is_data_phase(p) && !r.wrong_phase_noted) {
        const bool mine = r.role != DataRole::none && (p == Phase::DataIn) == (r.role == DataRole::in);
        if (!mine) {
            r.wrong_phase_noted = true;
            fail(std::string(phase_name(p)) + " phase, which " + op_name(r.cmd->op) + " does not have");
        }
    }
}

Offer ScsiHost::offer(Phase phase) {
    Offer o;
    o.response = RESPONSE;
    if (state_ != State::connected) return o;  // count 0: nothing moves
    note_phase(phase);
    Run& r = run_;
    const bool messages_left = r.message_bytes < MESSAGE_LIMIT;
    o = offer_for(phase, messages_left);
    if (o.count == 0 && !r.cut_off) {
        r.cut_off = true;
        fail(std::string("the host stopped answering REQ in ") + phase_name(phase) + ": too many bytes");
    }
    return o;
}

Offer ScsiHost::offer_for(Phase phase, bool messages_left) {
    Run& r = run_;
    Offer o;
    o.response = RESPONSE;
    switch (phase) {
    case Phase::MessageOut:
        drop_atn_for_last_byte();
        o.count = messages_left ? 1 : 0;
        break;
    case Phase::Command:
        if (r.cdb_pos < r.cdb_len) o.count = r.cdb_len - r.cdb_pos;
        else o.count = r.command_pad < COMMAND_PAD_LIMIT ? 1 : 0;
        break;
    case Phase::DataOut:
    case Phase::DataIn: {
        const bool mine = r.role != DataRole::none && (phase == Phase::DataIn) == (r.role == DataRole::in);
        const uint64_t remaining = mine && r.pos < r.length ? r.length - r.pos : 0;
        const uint64_t allowance = r.surplus < SURPLUS_LIMIT ? SURPLUS_LIMIT - r.surplus : 0;
        o.count = static_cast<size_t>(remaining ? remaining : allowance);
        if (agreed_offset_) {
            o.sync_period = static_cast<Nanos>(agreed_period_) * 4;
            o.sync_offset = agreed_offset_;
        }
        break;
    }
    case Phase::Status: o.count = messages_left ? 1 : 0; break;
    case Phase::MessageIn:
        o.count = messages_left ? 1 : 0;
        o.hold_last_ack = true;
        break;
    }
    return o;
}

void ScsiHost::send(Phase phase, uint8_t* dst, size_t n, size_t* bad_parity) {
    (void)bad_parity;
    Run& r = run_;
    switch (phase) {
    case Phase::MessageOut:
        for (size_t k = 0; k < n; ++k) {
            ++r.message_bytes;
            if (r.mo_pos < r.mo_len) {
                r.last_sent = r.mo_kind[r.mo_pos];
                if (r.last_sent == MessageKind::sdtr) r.sdtr_sent = true;
                dst[k] = r.mo[r.mo_pos++];
            } else {
                r.last_sent = MessageKind::nop;  // asked with nothing to say
                dst[k] = scsi::NO_OPERATION;
            }
        }
        return;
    case Phase::Command:
        for (size_t k = 0; k < n; ++k) {
            if (r.cdb_pos < r.cdb_len) {
                dst[k] = r.cdb[r.cdb_pos++];
            } else {
                dst[k] = 0;
                ++r.command_pad;
            }
        }
        return;
    case Phase::DataOut: {
        size_t k = 0;
        if (r.role == DataRole::out && r.pos < r.length) {
            const size_t m = static_cast<size_t>(std::min<uint64_t>(n, r.length - r.pos));
            if (r.cmd->op == HostOp::raw) std::memcpy(dst, r.cmd->buffer + r.pos, m);
            else r.expected.fill(r.pos, dst, m);
            r.pos += m;
            r.reached = std::max(r.reached, r.pos);
            k = m;
        }
        if (k < n) {
            std::memset(dst + k, 0, n - k);
            r.surplus += n - k;
        }
        return;
    }
    default:
        std::memset(dst, 0, n);  // not a phase the host sends in
        return;
    }
}

void ScsiHost::data_in(const uint8_t* data, size_t n, size_t first_parity_error) {
    Run& r = run_;
    if (first_parity_error != SIZE_MAX && !r.data_parity_noted) {
        r.data_parity_noted = true;
        fail(format("parity error in DATA IN at byte %llu",
                    static_cast<unsigned long long>(r.pos + first_parity_error)));
    }
    size_t k = 0;
    if (r.role == DataRole::in && r.pos < r.length) {
        const size_t m = static_cast<size_t>(std::min<uint64_t>(n, r.length - r.pos));
        if (r.cmd->op == HostOp::raw) std::memcpy(r.cmd->buffer + r.pos, data, m);
        if (r.keep_reply) {
            // INQUIRY and REQUEST SENSE: at most 255 bytes, and the reply holds 256.
            for (size_t j = 0; j < m && r.pos + j < r.reply.size(); ++j) r.reply[r.pos + j] = data[j];
        }
        if (r.compare) {
            uint8_t want[512];
            for (size_t done = 0; done < m;) {
                const size_t step = std::min(m - done, sizeof want);
                r.expected.fill(r.pos + done, want, step);
                if (std::memcmp(want, data + done, step) != 0) {
                    for (size_t j = 0; j < step; ++j) {
                        if (want[j] == data[done + j]) continue;
                        if (r.mismatches++ == 0) {
                            r.first_mismatch = r.pos + done + j;
                            r.mismatch_expected = want[j];
                            r.mismatch_got = data[done + j];
                        }
                    }
                }
                done += step;
            }
        }
        r.pos += m;
        r.reached = std::max(r.reached, r.pos);
        k = m;
    }
    r.surplus += n - k;  // taken and dropped
}

void ScsiHost::receive(Phase phase, const uint8_t* data, size_t n, size_t first_parity_error) {
    Run& r = run_;
    switch (phase) {
    case Phase::DataIn: return data_in(data, n, first_parity_error);
    case Phase::Status:
        for (size_t k = 0; k < n; ++k) {
            ++r.message_bytes;
            if (r.status_count < r.status.size()) r.status[r.status_count] = data[k];
            ++r.status_count;
        }
        if (first_parity_error != SIZE_MAX) fail("parity error in STATUS");
        return;
    case Phase::MessageIn:
        for (size_t k = 0; k < n; ++k) {
            ++r.message_bytes;
            if (first_parity_error != SIZE_MAX && k >= first_parity_error) {
                // The target sends the whole message again after MESSAGE PARITY ERROR.
                fail("parity error in MESSAGE IN");
                r.mi_need = 0;
                answer_with(scsi::MESSAGE_PARITY_ERROR, MessageKind::parity_error);
                return;
            }
            message_byte(data[k]);
        }
        return;
    default: return;
    }
}

void ScsiHost::transferred(const TransferResult& result) {
    if (state_ != State::connected) return;
    Run& r = run_;
    wait_timer_.arm_in(r.set.phase_timeout);
    switch (result.phase) {
    case Phase::DataIn:
    case Phase::DataOut:
        r.result.data_bytes += result.handshakes;
        if (result.lost)
            fail(format("%zu bytes lost in synchronous %s (the target ran more than %u REQs ahead)", result.lost,
                        phase_name(result.phase), agreed_offset_));
        if (result.mislatched)
            fail(format("%zu bytes mis-latched in synchronous %s (strobes faster than %u ns)", result.mislatched,
                        phase_name(result.phase), agreed_period_ * 4u));
        break;
    case Phase::MessageIn:
        if (r.answer_pending) {
            r.answer_pending = false;
            bus_.assert_signals(id_, sig::ATN);  // before ACK drops: the target must listen
        }
        bus_.release_ack(id_);
        break;
    default: break;
    }
}

}  // namespace emu

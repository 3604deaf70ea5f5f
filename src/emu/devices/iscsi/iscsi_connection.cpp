#include "emu/devices/iscsi/iscsi_connection.h"

#include <algorithm>
#include <cstring>

namespace emu {

namespace {

// Serial number arithmetic (RFC 1982) on 32 bits.
bool sn_less(uint32_t a, uint32_t b) { return a != b && static_cast<int32_t>(a - b) < 0; }

}  // namespace

IscsiConnection::IscsiConnection(PortalServices& portal)
    : portal_(portal),
      login_([&portal](const std::string& name) { return portal.known_target(name); }, portal.chap()) {}

IscsiConnection::~IscsiConnection() { drop_tasks(); }

void IscsiConnection::drop_tasks() {
    // A task on the bus stays until it comes back; it then finds no owner.
    for (auto& t : tasks_) {
        if (t->queued && !portal_.withdraw(t.get())) {
            t->owner = nullptr;
            t.release();  // the portal frees it when the bus is done with it
        }
    }
    tasks_.clear();
}

void IscsiConnection::close(std::string why) {
    if (closing_) return;
    closing_ = true;
    close_reason_ = std::move(why);
    drop_tasks();
}

void IscsiConnection::receive(const uint8_t* data, size_t n) {
    while (n > 0 && !closing_) {
        size_t used = 0;
        const PduReader::Status s = reader_.feed(data, n, &used);
        data += used;
        n -= used;
        if (s == PduReader::Status::error) return close(reader_.error());
        if (s == PduReader::Status::need_more) return;
        pdu(reader_.take());
    }
}

uint32_t IscsiConnection::max_cmd_sn() const {
    const uint32_t waiting = static_cast<uint32_t>(std::min<size_t>(tasks_.size(), WINDOW));
    return exp_cmd_sn_ + (WINDOW - waiting) - 1;
}

void IscsiConnection::seq_fields(Pdu& p, bool status) {
    p.set_u32(24, stat_sn_);
    if (status) ++stat_sn_;
    p.set_u32(28, exp_cmd_sn_);
    p.set_u32(32, max_cmd_sn());
}

void IscsiConnection::send(Pdu& p, bool status) {
    seq_fields(p, status);
    const bool digests = state_ == State::full;
    p.serialize(out_, digests && params_.header_digest, digests && params_.data_digest);
}

bool IscsiConnection::outside_window(const Pdu& p) const {
    // RFC 7143 3.2.2.1: a non-immediate command outside the window is
    // silently ignored.
    if (p.immediate() || !cmd_sn_known_) return false;
    const uint32_t sn = p.u32(24);
    return sn_less(sn, exp_cmd_sn_) || sn_less(max_cmd_sn(), sn);
}

void IscsiConnection::command_sn(const Pdu& p) {
    const uint32_t sn = p.u32(24);
    if (!cmd_sn_known_) {
        exp_cmd_sn_ = sn;
        cmd_sn_known_ = true;
    }
    if (!p.immediate() && sn == exp_cmd_sn_) ++exp_cmd_sn_;
}

void IscsiConnection::reject(const Pdu& p, uint8_t reason) {
    Pdu r = Pdu::make(iscsi::REJECT);
    r.bhs[2] = reason;
    r.set_u32(16, iscsi::RESERVED_TAG);
    r.data.assign(p.bhs.begin(), p.bhs.end());
    send(r, true);
}

void IscsiConnection::pdu(const Pdu& p) {
    if (state_ == State::login) {
        if (p.opcode() != iscsi::LOGIN_REQUEST) return close("a PDU other than a login before the login ended");
        return login(p);
    }
    switch (p.opcode()) {
    case iscsi::SCSI_COMMAND: return command(p);
    case iscsi::DATA_OUT: return data_out(p);
    case iscsi::NOP_OUT: return nop_out(p);
    case iscsi::TEXT_REQUEST: return text(p);
    case iscsi::LOGOUT_REQUEST: return logout(p);
    case iscsi::TASK_MANAGEMENT: return task_management(p);
    case iscsi::LOGIN_REQUEST: return reject(p, iscsi::REJECT_PROTOCOL_ERROR);
    case iscsi::SNACK: return reject(p, iscsi::REJECT_PROTOCOL_ERROR);  // error recovery level 0
    default: return reject(p, iscsi::REJECT_NOT_SUPPORTED);
    }
}

// ------------------------------------------------------------- login ------

void IscsiConnection::login(const Pdu& p) {
    if (!cmd_sn_known_) {
        exp_cmd_sn_ = p.u32(24);
        cmd_sn_known_ = true;
        std::copy(p.bhs.begin() + 8, p.bhs.begin() + 14, isid_.begin());
    }
    Pdu r;
    const LoginNegotiator::Outcome o = login_.handle(p, &r);
    std::copy(isid_.begin(), isid_.end(), r.bhs.begin() + 8);
    r.set_u32(16, p.task_tag());
    if (o == LoginNegotiator::Outcome::failed) {
        send(r, true);
        portal_.log("login from " + (login_.initiator_name().empty() ? "an initiator" : login_.initiator_name()) +
                    " refused: " + login_.failure());
        return close("login refused");
    }
    if (o == LoginNegotiator::Outcome::full_feature) {
        tsih_ = portal_.new_tsih();
        r.set_u16(14, tsih_);
        send(r, true);
        state_ = State::full;
        params_ = login_.params();
        target_id_ = login_.discovery() ? -1 : portal_.target_id(login_.target_name());
        reader_.set_digests(params_.header_digest, params_.data_digest);
        reader_.set_max_data(LoginNegotiator::OUR_MAX_RECV);
        return;
    }
    send(r, true);
}

// ------------------------------------------------------------- commands ---

void IscsiConnection::check_condition(PortalTask& t, uint8_t key, uint8_t asc, uint8_t ascq) {
    t.status = 0x02;
    t.sense.assign(18, 0);
    t.sense[0] = 0x70;
    t.sense[2] = key;
    t.sense[7] = 10;
    t.sense[12] = asc;
    t.sense[13] = ascq;
}

void IscsiConnection::command(const Pdu& p) {
    if (login_.discovery()) return reject(p, iscsi::REJECT_PROTOCOL_ERROR);
    if (outside_window(p)) return;
    if (tasks_.size() >= 2 * WINDOW) return reject(p, iscsi::REJECT_PROTOCOL_ERROR);
    for (const auto& t : tasks_)
        if (t->tag == p.task_tag()) return reject(p, iscsi::REJECT_INVALID_FIELD);
    command_sn(p);
    auto t = std::make_unique<PortalTask>();
    t->owner = this;
    t->tag = p.task_tag();
    t->cmd_sn = p.u32(24);
    t->target_id = target_id_;
    t->lun = p.lun();
    std::copy(p.bhs.begin() + 32, p.bhs.begin() + 48, t->cdb.begin());
    t->read = (p.bhs[1] & 0x40) != 0;
    t->write = (p.bhs[1] & 0x20) != 0;
    t->expected = p.u32(20);
    if (t->read && t->write) {
        // Bidirectional commands are not SCSI-2's.
        check_condition(*t, 0x05, 0x24, 0x00);
        t->read = t->write = false;
        t->expected = 0;
        answer(*t);
        return;
    }
    if (t->expected > MAX_TASK_DATA) {
        check_condition(*t, 0x05, 0x24, 0x00);
        const bool write = t->write;
        t->read = t->write = false;
        answer(*t);
        if (write) return close("a write of more than " + std::to_string(MAX_TASK_DATA) + " bytes");
        return;
    }
    if (!t->read && !t->write) t->expected = 0;
    if (t->write) {
        if (!p.data.empty()) {
            if (!params_.immediate_data || p.data.size() > params_.first_burst || p.data.size() > t->expected)
                return close("immediate data beyond what was negotiated");
            t->buffer.assign(p.data.begin(), p.data.end());
            t->received = static_cast<uint32_t>(p.data.size());
        }
        t->unsolicited_done = p.final() || params_.initial_r2t;
        if (!p.final() && params_.initial_r2t) return close("unsolicited data with InitialR2T=Yes");
    } else if (!p.data.empty()) {
        return close("data with a command that sends none");
    }
    tasks_.push_back(std::move(t));
    advance();
}

void IscsiConnection::data_out(const Pdu& p) {
    PortalTask* t = nullptr;
    for (auto& each : tasks_)
        if (each->tag == p.task_tag()) t = each.get();
    if (!t || !t->write || t->queued) return close("Data-Out for no write that waits for data");
    const uint32_t ttt = p.u32(20);
    const uint32_t offset = p.u32(40);
    const uint64_t end = static_cast<uint64_t>(offset) + p.data.size();
    const bool solicited = ttt != iscsi::RESERVED_TAG;
    if (solicited ? ttt != t->r2t_tag || end > t->r2t_end : (t->unsolicited_done || end > params_.first_burst))
        return close("Data-Out that was not asked for");
    if (offset != t->received || end > t->expected) return close("Data-Out out of order or beyond the command");
    // DataSN counts the Data-Out PDUs of each sequence (an R2T's, or the unsolicited one) from 0.
    uint32_t& data_sn = solicited ? t->solicited_data_sn : t->unsolicited_data_sn;
    if (p.u32(36) != data_sn)
        return close("a Data-Out with DataSN " + std::to_string(p.u32(36)) + ", expected " + std::to_string(data_sn));
    ++data_sn;
    if (t->buffer.size() < end) t->buffer.resize(static_cast<size_t>(end));
    if (!p.data.empty()) std::memcpy(t->buffer.data() + offset, p.data.data(), p.data.size());
    t->received = static_cast<uint32_t>(end);
    if (p.final()) {
        if (solicited) t->r2t_tag = iscsi::RESERVED_TAG;
        else t->unsolicited_done = true;
    }
    advance();
}

void IscsiConnection::send_r2t(PortalTask& t) {
    Pdu r = Pdu::make(iscsi::R2T);
    r.set_lun_field(lun_field_of(t.lun));
    r.set_u32(16, t.tag);
    t.r2t_tag = next_ttt_++;
    if (next_ttt_ == iscsi::RESERVED_TAG) next_ttt_ = 1;
    r.set_u32(20, t.r2t_tag);
    r.set_u32(36, t.r2t_sn++);
    r.set_u32(40, t.received);
    const uint32_t want = std::min(params_.max_burst, t.expected - t.received);
    r.set_u32(44, want);
    t.r2t_end = t.received + want;
    t.solicited_data_sn = 0;
    send(r, false);
}

void IscsiConnection::advance() {
    if (closing_ || tasks_.empty()) return;
    PortalTask& t = *tasks_.front();
    if (t.queued) return;
    if (!t.ready()) {
        if (t.unsolicited_done && t.r2t_tag == iscsi::RESERVED_TAG) send_r2t(t);
        return;
    }
    if (t.read) t.buffer.assign(t.expected, 0);
    t.queued = true;
    portal_.queue(&t);
}

void IscsiConnection::answer(PortalTask& t) {
    const uint64_t lun_field = lun_field_of(t.lun);
    if (t.failed) {
        Pdu r = Pdu::make(iscsi::SCSI_RESPONSE);
        r.bhs[2] = 0x01;  // target failure: the bus did not carry the command
        r.set_u32(16, t.tag);
        send(r, true);
        return;
    }
    const uint64_t moved = std::min<uint64_t>(t.moved, t.expected);
    uint8_t residual_flags = 0;
    uint32_t residual = 0;
    if (t.read || t.write) {
        if (t.moved > t.expected) {
            residual_flags = 0x04;
            residual = static_cast<uint32_t>(std::min<uint64_t>(t.moved - t.expected, UINT32_MAX));
        } else if (t.moved < t.expected) {
            residual_flags = 0x02;
            residual = static_cast<uint32_t>(t.expected - t.moved);
        }
    }
    const bool with_sense = !t.sense.empty();
    if (t.read && moved > 0) {
        const uint32_t segment = std::max<uint32_t>(params_.initiator_max_recv, 512);
        uint32_t data_sn = 0;
        uint64_t burst = 0;
        for (uint64_t at = 0; at < moved;) {
            const uint64_t n = std::min<uint64_t>({segment, moved - at, params_.max_burst - burst});
            Pdu d = Pdu::make(iscsi::DATA_IN, false);
            const bool last = at + n == moved;
            burst += n;
            if (last || burst >= params_.max_burst) {
                d.bhs[1] |= iscsi::FINAL;
                burst = 0;
            }
            const bool status_here = last && !with_sense;
            if (status_here) {
                d.bhs[1] |= 0x01 | residual_flags;
                d.bhs[3] = t.status;
                d.set_u32(44, residual);
            }
            d.set_lun_field(lun_field);
            d.set_u32(16, t.tag);
            d.set_u32(20, iscsi::RESERVED_TAG);
            d.set_u32(36, data_sn++);
            d.set_u32(40, static_cast<uint32_t>(at));
            d.data.assign(t.buffer.begin() + static_cast<ptrdiff_t>(at),
                          t.buffer.begin() + static_cast<ptrdiff_t>(at + n));
            // StatSN only with the status; the other fields are the same.
            seq_fields(d, status_here);
            if (!status_here) d.set_u32(24, 0);
            d.serialize(out_, params_.header_digest, params_.data_digest);
            at += n;
        }
        if (!with_sense) return;
    }
    Pdu r = Pdu::make(iscsi::SCSI_RESPONSE);
    r.bhs[1] |= residual_flags;
    r.bhs[3] = t.status;
    r.set_u32(16, t.tag);
    r.set_u32(44, residual);
    if (t.read && moved > 0) r.set_u32(36, 0);
    if (with_sense) {
        const size_t n = std::min<size_t>(t.sense.size(), 252);
        r.data.push_back(static_cast<uint8_t>(n >> 8));
        r.data.push_back(static_cast<uint8_t>(n));
        r.data.insert(r.data.end(), t.sense.begin(), t.sense.begin() + static_cast<ptrdiff_t>(n));
    }
    send(r, true);
}

void IscsiConnection::task_done(PortalTask* task) {
    auto it = std::find_if(tasks_.begin(), tasks_.end(), [task](const auto& t) { return t.get() == task; });
    if (it == tasks_.end()) return;
    std::unique_ptr<PortalTask> t = std::move(*it);
    tasks_.erase(it);
    if (!t->aborted && !closing_) answer(*t);
    for (auto h = held_.begin(); h != held_.end();) {
        if (h->referenced == t->tag) {
            Pdu r = Pdu::make(iscsi::TASK_RESPONSE);
            r.bhs[2] = 0;
            r.set_u32(16, h->tag);
            send(r, true);
            h = held_.erase(h);
        } else {
            ++h;
        }
    }
    advance();
}

// ------------------------------------------------------------- the rest ---

void IscsiConnection::nop_out(const Pdu& p) {
    if (outside_window(p)) return;
    command_sn(p);
    if (p.task_tag() == iscsi::RESERVED_TAG) return;  // an answer to a NOP-In of ours
    Pdu r = Pdu::make(iscsi::NOP_IN);
    r.set_lun_field(p.lun_field());
    r.set_u32(16, p.task_tag());
    r.set_u32(20, iscsi::RESERVED_TAG);
    const size_t n = std::min<size_t>(p.data.size(), params_.initiator_max_recv);
    r.data.assign(p.data.begin(), p.data.begin() + static_cast<ptrdiff_t>(n));
    send(r, true);
}

void IscsiConnection::text(const Pdu& p) {
    if (outside_window(p)) return;
    command_sn(p);
    Pdu r = Pdu::make(iscsi::TEXT_RESPONSE);
    r.set_lun_field(p.lun_field());
    r.set_u32(16, p.task_tag());
    r.set_u32(20, iscsi::RESERVED_TAG);
    if (!p.final()) return reject(p, iscsi::REJECT_NOT_SUPPORTED);  // long text requests: never needed here
    TextKeys keys, answer;
    if (!keys.parse(p.data.data(), p.data.size())) return reject(p, iscsi::REJECT_INVALID_FIELD);
    for (const auto& [key, value] : keys.pairs()) {
        if (key == "SendTargets") {
            for (const std::string& name : portal_.target_names()) {
                const bool wanted = value == "All"  ? login_.discovery() || name == login_.target_name()
                                    : value.empty() ? name == login_.target_name()
                                                    : value == name;
                if (!wanted) continue;
                answer.add("TargetName", name);
                answer.add("TargetAddress", address_ + ",1");
            }
        } else {
            answer.add(key, "NotUnderstood");
        }
    }
    r.data = answer.encode();
    if (r.data.size() > params_.initiator_max_recv) r.data.resize(params_.initiator_max_recv);
    send(r, true);
}

void IscsiConnection::logout(const Pdu& p) {
    if (outside_window(p)) return;
    command_sn(p);
    const uint8_t reason = p.bhs[1] & 0x7F;
    Pdu r = Pdu::make(iscsi::LOGOUT_RESPONSE);
    r.set_u32(16, p.task_tag());
    if (reason == 2) {
        r.bhs[2] = 2;  // connection recovery is not supported
        send(r, true);
        return;
    }
    drop_tasks();
    r.bhs[2] = 0;
    send(r, true);
    closing_ = true;
    close_reason_ = "logged out";
}

void IscsiConnection::task_management(const Pdu& p) {
    if (outside_window(p)) return;
    command_sn(p);
    const uint8_t function = p.bhs[1] & 0x7F;
    Pdu r = Pdu::make(iscsi::TASK_RESPONSE);
    r.set_u32(16, p.task_tag());
    auto abort_task = [&](PortalTask& t) -> bool {  // true: gone now; false: on the bus
        if (t.queued && !portal_.withdraw(&t)) {
            t.aborted = true;
            return false;
        }
        return true;
    };
    switch (function) {
    case 1: {  // ABORT TASK
        const uint32_t ref = p.u32(20);
        auto it = std::find_if(tasks_.begin(), tasks_.end(), [ref](const auto& t) { return t->tag == ref; });
        if (it != tasks_.end()) {
            if (!abort_task(**it)) {
                held_.push_back({p.task_tag(), ref});
                return;  // answered when the bus gives the task back
            }
            tasks_.erase(it);
        }
        r.bhs[2] = 0;
        break;
    }
    case 2:    // ABORT TASK SET
    case 4: {  // CLEAR TASK SET
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            if (abort_task(**it)) it = tasks_.erase(it);
            else ++it;
        }
        r.bhs[2] = 0;
        break;
    }
    case 5:    // LOGICAL UNIT RESET
    case 6:    // TARGET WARM RESET
    case 7: {  // TARGET COLD RESET
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            if (abort_task(**it)) it = tasks_.erase(it);
            else ++it;
        }
        portal_.reset_bus();  // the task on the bus comes back failed
        r.bhs[2] = 0;
        break;
    }
    default: r.bhs[2] = 5; break;  // function not supported
    }
    send(r, true);
    advance();
}

}  // namespace emu

// scripted_initiator.h - a small scripted initiator for driving a target on
// the bus in tests.
#ifndef TESTS_SUPPORT_SCRIPTED_INITIATOR_H
#define TESTS_SUPPORT_SCRIPTED_INITIATOR_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "emu/core/scheduler.h"
#include "emu/scsi/scsi_bus.h"

namespace support {

using namespace emu;
using Bytes = std::vector<uint8_t>;

// An initiator at ID 7 that runs one command as scripted and logs what the
// target does: each new phase the target requests in ("MO", "CMD", "DI",
// "DO", "ST", "MI"), "FREE" at bus free and "RESEL" when reselected.
struct ScriptedInitiator : ScsiDevice, TransferEndpoint {
    static constexpr int ID = 7;

    ScsiBus& bus;
    // Armed by start() and cancelled when the target answers with BSY; if it fires first,
    // timed_out() gives the selection up.
    Timer selection_timer;

    // Script.
    int target = 0;
    bool atn = false;
    Bytes message_out;  // IDENTIFY first, then any other messages
    Bytes cdb;
    Bytes data_out;
    size_t bad_parity_cdb = SIZE_MAX;   // CDB byte sent with bad parity
    size_t bad_parity_data = SIZE_MAX;  // data-out byte sent with bad parity
    std::map<uint8_t, Bytes> answer;    // message-in byte -> messages sent back with ATN (once)
    bool answer_reselection = true;
    // A target that asks for the messages again (REQ in MESSAGE OUT after
    // the last) gets all of them once more, with ATN.
    bool resend_when_asked = false;
    Nanos sync_period = 0;  // own synchronous settings for data phases
    uint8_t sync_offset = 0;

    // What happened.
    std::string log;
    Bytes msg_in, status, data_in;
    // Index of the first bad byte among the bytes received since start(), or SIZE_MAX.
    size_t data_parity_error = SIZE_MAX, status_parity_error = SIZE_MAX, msg_parity_error = SIZE_MAX;
    std::vector<TransferResult> data_chunks;
    bool selection_timeout = false;
    // Counts reselections that go unanswered as well. start() does not clear this or the two times
    // below.
    int reselections_seen = 0;
    Nanos freed_at = 0, reselected_at = 0;

    // start() leads from idle to selecting, BSY to connected, and loss of BSY back to idle. From
    // idle a reselection passes through reselected to connected again, with the script positions
    // kept.
    enum class State { idle, selecting, connected, reselected } state = State::idle;
    // Next byte to send of each script. They live across phases, so a phase that comes in pieces
    // or is resumed after a reselection goes on where it stopped.
    size_t mo_pos = 0, cdb_pos = 0, out_pos = 0;
    // False makes the next phase go into the log even if it equals last_phase, as after "RESEL" or
    // "FREE".
    bool last_was_phase = false;
    Phase last_phase = Phase::DataOut;

    explicit ScriptedInitiator(ScsiBus& b) : bus(b), selection_timer(b.scheduler(), [this] { timed_out(); }) {
        bus.attach(ID, this);
    }
    ~ScriptedInitiator() override { bus.detach(ID); }

    // Begins selection at once, without arbitration. The bus has to be free; if not, the assertion
    // returns from here with the script loaded but nothing driven. A negative identify leaves the
    // IDENTIFY message out, and with no extra messages either, selection is made without ATN.
    void start(int tgt, int identify, Bytes command, Bytes extra_messages = {}, Bytes out = {}) {
        target = tgt;
        message_out.clear();
        if (identify >= 0) message_out.push_back(static_cast<uint8_t>(identify));
        message_out.insert(message_out.end(), extra_messages.begin(), extra_messages.end());
        atn = !message_out.empty();
        cdb = std::move(command);
        data_out = std::move(out);
        log.clear();
        msg_in.clear();
        status.clear();
        data_in.clear();
        data_chunks.clear();
        data_parity_error = status_parity_error = msg_parity_error = SIZE_MAX;
        selection_timeout = false;
        mo_pos = cdb_pos = out_pos = 0;
        last_was_phase = false;
        ASSERT_TRUE(is_bus_free(bus.lines()));
        // Set before the lines are driven, so that bus_changed() already takes a BSY as the answer
        // to this selection.
        state = State::selecting;
        bus.drive(ID, BusLines{static_cast<uint16_t>(sig::SEL | (atn ? sig::ATN : 0)), 0});
        // Both IDs as bits: for target 0 this is 0x80 | 0x01 = 0x81.
        bus.drive_data(ID, static_cast<uint8_t>(id_bit(ID) | id_bit(tgt)));
        selection_timer.arm_in(timing::SELECTION_TIMEOUT);
    }

    void note(const char* what) {
        if (!log.empty()) log += ' ';
        log += what;
    }
    static const char* name(Phase p) {
        switch (p) {
        case Phase::DataOut: return "DO";
        case Phase::DataIn: return "DI";
        case Phase::Command: return "CMD";
        case Phase::Status: return "ST";
        case Phase::MessageOut: return "MO";
        case Phase::MessageIn: return "MI";
        }
        return "?";
    }

    void timed_out() {
        if (state != State::selecting) return;
        bus.release(ID);
        state = State::idle;
        selection_timeout = true;
    }

    void bus_changed(const BusLines& now, const BusLines& before) override {
        if (now.has(sig::RST)) return;
        switch (state) {
        case State::selecting:
            if (now.has(sig::BSY)) {
                selection_timer.cancel();
                bus.drive(ID, BusLines{static_cast<uint16_t>(atn ? sig::ATN : 0), 0});
                state = State::connected;
                bus.acknowledge(ID, this, true);
            }
            break;
        case State::idle:
            if (is_reselection(now, ID) && !is_reselection(before, ID)) {
                ++reselections_seen;
                if (!answer_reselection) break;
                bus.assert_signals(ID, sig::BSY);
                state = State::reselected;
                reselected_at = bus.now();
            }
            break;
        case State::reselected:
            if (!now.has(sig::SEL)) {
                bus.release_signals(ID, sig::BSY);
                state = State::connected;
                note("RESEL");
                last_was_phase = false;
                bus.acknowledge(ID, this, true);
            }
            break;
        case State::connected:
            if (!now.has(sig::BSY)) {
                bus.unacknowledge(ID);
                bus.release(ID);
                state = State::idle;
                note("FREE");
                last_was_phase = false;
                freed_at = bus.now();
                break;
            }
            if (now.has(sig::REQ) && !before.has(sig::REQ)) {
                const Phase p = static_cast<Phase>(phase_bits(now.signals));
                if (!last_was_phase || p != last_phase) note(name(p));
                last_was_phase = true;
                last_phase = p;
                if (p == Phase::MessageOut && mo_pos >= message_out.size() && resend_when_asked && mo_pos > 0) {
                    resend_when_asked = false;
                    const Bytes again(message_out.begin(), message_out.end());
                    message_out.insert(message_out.end(), again.begin(), again.end());
                    bus.assert_signals(ID, sig::ATN);
                }
                // ATN drops before the last message byte.
                if (p == Phase::MessageOut && mo_pos + 1 >= message_out.size()) bus.release_signals(ID, sig::ATN);
            }
            break;
        }
    }

    Offer offer(Phase phase) override {
        Offer o;
        o.response = 50;
        switch (phase) {
        case Phase::MessageOut: o.count = message_out.size() - mo_pos; break;
        case Phase::Command: o.count = cdb.size() - cdb_pos; break;
        case Phase::DataOut: o.count = data_out.size() - out_pos; break;
        case Phase::DataIn: o.count = size_t{1} << 30; break;
        case Phase::Status: o.count = 16; break;
        case Phase::MessageIn:
            // One byte at a time with its ACK held, which gives transferred() the chance to raise
            // ATN before the target can go on.
            o.count = 1;
            o.hold_last_ack = true;
            break;
        }
        // Command, status and message phases are asynchronous in SCSI whatever was agreed for
        // data.
        if (is_data_phase(phase)) {
            o.sync_period = sync_period;
            o.sync_offset = sync_offset;
        }
        return o;
    }

    // Relies on n staying within the count that offer() gave, as the source is not checked for its
    // end.
    void send(Phase phase, uint8_t* dst, size_t n, size_t* bad) override {
        auto from = [&](const Bytes& src, size_t& pos, size_t bad_at) {
            for (size_t k = 0; k < n; ++k) dst[k] = src[pos + k];
            // Turns the script index into one within this piece: bad_at 5 with pos 4 and n 4 gives
            // 1. SIZE_MAX matches no piece and leaves *bad untouched.
            if (bad_at >= pos && bad_at < pos + n) *bad = bad_at - pos;
            pos += n;
        };
        if (phase == Phase::MessageOut) from(message_out, mo_pos, SIZE_MAX);
        if (phase == Phase::Command) from(cdb, cdb_pos, bad_parity_cdb);
        if (phase == Phase::DataOut) from(data_out, out_pos, bad_parity_data);
    }

    void receive(Phase phase, const uint8_t* data, size_t n, size_t pe) override {
        Bytes* to = phase == Phase::DataIn ? &data_in : phase == Phase::Status ? &status : &msg_in;
        size_t* err = phase == Phase::DataIn   ? &data_parity_error
                      : phase == Phase::Status ? &status_parity_error
                                               : &msg_parity_error;
        // Taken before the bytes are appended: with 8 held and an error at 3 of this piece, the
        // index is 11.
        if (pe != SIZE_MAX && *err == SIZE_MAX) *err = to->size() + pe;
        to->insert(to->end(), data, data + n);
    }

    void transferred(const TransferResult& r) override {
        if (is_data_phase(r.phase)) data_chunks.push_back(r);
        if (r.phase != Phase::MessageIn) return;
        // Every message-in byte is looked up as it arrives, so a byte inside a longer message can
        // match a key as well.
        auto it = answer.find(msg_in.back());
        if (it != answer.end()) {
            // mo_pos stands after what was already sent, so the next message-out phase sends just
            // these.
            message_out.insert(message_out.end(), it->second.begin(), it->second.end());
            answer.erase(it);
            bus.assert_signals(ID, sig::ATN);  // before ACK drops: the target must listen
        }
        bus.release_ack(ID);
    }
};

}  // namespace support

#endif

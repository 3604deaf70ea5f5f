// shared_link.h - the transfer records of one attachment of a shared bus:
// the BusLink that carries a chunk whose two sides sit in different
// processes (shared_bus.h, "Transfers between processes").  Made by
// SharedBusBacking; nothing else uses it.
#ifndef EMU_SHARED_LINK_H
#define EMU_SHARED_LINK_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "emu/scsi/scsi_bus.h"
#include "emu/scsi/shared_bus.h"

namespace emu {

// The transfer records of one attachment: the initiator's or the target's
// side of a chunk whose other side is in another process (shared_bus.h).
class SharedTransferLink final : public BusLink {
public:
    explicit SharedTransferLink(SharedBusBacking& backing)
        : backing_(backing), seg_(backing.segment()), t_(backing.segment().transfer) {}

    void bind(ScsiBus* bus) override {
        bus_ = bus;
        clear();
    }
    bool claim(int id, std::string* why) override { return backing_.claim(id, why); }
    void unclaim(int id) override;
    bool remote(const TransferEndpoint* ep) const override {
        return ep && (ep == &stand_in_target_ || ep == &stand_in_initiator_);
    }
    void requested(int id, TransferEndpoint* ep, Phase phase) override;
    void withdrawn(int id) override;
    bool acknowledged(int id, TransferEndpoint* ep, Phase phase, bool keep) override;
    void local_chunk(int target_id, TransferEndpoint* target, TransferEndpoint* initiator) override;
    bool running() const override { return flight_.role != Role::None; }
    void abort() override;
    bool poll() override;
    PollGate poll_gate() override { return {&seg_.header.changes, backing_.taken_changes_word()}; }
    bool bus_freed() override { return backing_.take_remote_free(); }

    // A bus reset: nothing that was under way goes on.
    void clear() {
        pub_ = Published{};
        taking_ = Taking{};
        remote_ = Standing{};
        flight_ = Flight{};
        held_remote_ = HeldAck{};
        held_local_ = HeldAck{};
    }

private:
    bool told_lost_ = false;  // that the segment was lost
    // Stands, on this bus, for the target or the initiator in another process.
    class StandIn final : public TransferEndpoint {
    public:
        StandIn(SharedTransferLink& link, bool is_target) : link_(link), is_target_(is_target) {}
        Offer offer(Phase phase) override { return link_.stand_in_offer(phase); }
        void send(Phase, uint8_t* dst, size_t n, size_t*) override { std::memset(dst, 0, n); }
        void receive(Phase, const uint8_t* data, size_t n, size_t first_parity_error) override {
            link_.latched(data, n, first_parity_error);
        }
        void transferred(const TransferResult& r) override { link_.stand_in_done(is_target_, r); }

    private:
        SharedTransferLink& link_;
        const bool is_target_;
    };

    // A local target's REQ, published for initiators elsewhere.
    struct Published {
        bool active = false;
        uint32_t rq = 0;
        int id = -1;
        TransferEndpoint* ep = nullptr;
        Phase phase = Phase::DataOut;
        Offer offer;
    };
    // What the parts of one request have moved so far, as a Result
    // record gives it.
    struct Parts {
        uint32_t part = 0;
        uint32_t handshakes = 0, received = 0, lost = 0, mislatched = 0;
        uint32_t parity = 0xFFFFFFFF;  // index among the bytes received, or none
        uint32_t duration = 0;
    };
    // A remote target's REQ that the stand-in holds on this bus.
    struct Standing {
        bool active = false;
        uint32_t rq = 0;
        int id = -1;
        Phase phase = Phase::DataOut;
        Offer offer;         // what is left of it, once parts have gone
        bool taken = false;  // our initiator has answered it
        Parts sent;          // the parts sent under it so far
        // Parts sent that the target's process has not been told of yet
        // (their result goes out with the last one, or at the next clock
        // look), with our initiator's id and the flags of the last.
        bool unpublished = false;
        int initiator_id = -1;
        uint32_t flags = 0;
    };
    // A local target's request that stands (Offer::stands): the parts of it
    // that our side has taken.
    struct Taking {
        bool active = false;
        uint32_t rq = 0;
        int id = -1;
        Phase phase = Phase::DataOut;
        Parts taken;
    };
    // Runs: this process sends and runs the chunk; Waits: it receives.
    enum class Role : uint8_t { None, Runs, Waits };
    struct Flight {
        Role role = Role::None;
        uint32_t rq = 0;
        int target_id = -1, initiator_id = -1;
        TransferEndpoint* local = nullptr;
        bool local_is_target = false;
        Phase phase = Phase::DataOut;
        Offer local_offer;   // what our side offered (Waits: the limit of the result)
        Offer remote_offer;  // what the other side offered (Runs: the stand-in's offer)
    };
    struct HeldAck {
        bool active = false;
        uint32_t rq = 0;
        int initiator_id = -1;
    };

    Offer stand_in_offer(Phase phase) const {
        if (flight_.role == Role::Runs && phase == flight_.phase) return flight_.remote_offer;
        return Offer{};  // count 0: nothing moves
    }
    void latched(const uint8_t* data, size_t n, size_t first_parity_error);
    void stand_in_done(bool is_target, const TransferResult& r);
    // One change of state a step (false: none was due), each kind of it
    // taken by one of the functions after it, in this order.
    bool step();
    bool answer_taken();
    bool result_taken();
    TransferResult result_since(const Parts& had, Phase ph) const;
    bool release_taken();
    bool abort_taken();
    bool stale_request_dropped(bool have_req);
    enum class Take : uint8_t { Nothing, Done, Later };
    Take request_taken(bool have_req, bool have_ack);
    bool peer_gone_ended();
    void end_waiting();
    void publish(shared_layout::Record<shared_layout::REQUEST_WORDS>& rec, uint32_t rq, uint32_t state, int id,
                 Phase phase, const Offer* offer, bool announce = true);
    void publish_result(const Flight& f, const Parts& p, uint32_t flags);
    static void add_part(Parts& p, const TransferResult& r, size_t received);
    void publish_parts();
    void before_record();
    void bump_transfer();
    void prefetch_lines() const;
    // Virtual time between two reads of the host clock for the look for
    // dead peers.
    static constexpr Nanos CLOCK_LOOK = 1'000'000;
    template <size_t N>
    struct Cached {
        bool valid = false;
        uint32_t seq = 0;
        std::array<uint32_t, N> words{};
        // False while a writer is at it; the words are the last ones read whole.
        bool read(shared_layout::Record<N>& r);
    };

    SharedBusBacking& backing_;
    shared_layout::Segment& seg_;
    shared_layout::Transfer& t_;
    ScsiBus* bus_ = nullptr;
    StandIn stand_in_target_{*this, true};
    StandIn stand_in_initiator_{*this, false};

    Published pub_;
    Taking taking_;
    Standing remote_;
    Flight flight_;
    HeldAck held_remote_;  // target side: the initiator elsewhere holds ACK
    HeldAck held_local_;   // initiator side: ours holds it; its release goes out
    uint32_t last_rq_ = 0;
    uint32_t handled_rq_ = 0;  // the remote REQ last served (not taken up again)
    size_t out_received_ = 0;  // Runs: what the stand-in receiver latched
    size_t out_base_ = 0;      // Runs: where in the data area it goes
    std::vector<uint8_t> inbox_;

    bool polling_ = false;
    bool retry_ = false;
    uint32_t seen_claims_ = 0;
    Nanos next_clock_look_ = 0;
    Cached<shared_layout::REQUEST_WORDS> req_, ack_;
    Cached<shared_layout::RESULT_WORDS> res_;
    uint8_t others_ = 0;  // ids other attachments held at the last look
    Nanos next_sweep_ = 0;
};

}  // namespace emu

#endif

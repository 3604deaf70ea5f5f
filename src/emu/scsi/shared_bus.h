// shared_bus.h - a SCSI bus in POSIX shared memory: several xr71 processes
// on one cable, as an engineer with two adapters in two PCs would have it.
//
// The segment
// -----------
// "/xr71-bus-NAME", NAME 1-32 of A-Z a-z 0-9 _ -.  The first process
// creates it (O_CREAT|O_EXCL, then fchmod 0600 whatever the umask) and writes
// the header; the others open it only when it belongs to their own user, has
// no group or other permission bits and is exactly this layout's size, and
// then only when the header (magic, version, size) is this layout's.  Every
// attachment holds a shared flock() on it; the last one to leave (its
// destructor, or leave_from_signal()) gets the exclusive lock, marks the
// header `removed` and unlinks the name, and an attachment that finds the
// mark looks the name up again.  A process killed with SIGKILL cannot remove
// it: a later run attaches to it again (the slots of processes that are gone
// are taken back) and removes it when it leaves last.
//
// Layout (shared_layout below): header | 8 drive slots | transfer area |
// edge log.
//   header   magic, version, size; `resets`, bumped by every RST a process
//            asserts; `frees`, bumped by every write that leaves the bus free
//            (an arbitration elsewhere may take it before a process looks,
//            SCSI-2 lets it join in); `changes`, the change word: bumped
//            after every write of any process, when all its words are in
//            place, once for a group of writes that go out together (a
//            poller that finds it where it was reads nothing else, and the
//            OR of the slots is made again only when it moved; a sleeper
//            waits on it with a futex); `sleepers`, set by a process before
//            it sleeps on `changes` and cleared by the first writer, which
//            then wakes every sleeper (a writer makes no system call while
//            nobody sleeps; a sleeper that died costs one needless wake);
//            `claims`, bumped by every change of a slot's owner (claimed,
//            released, taken back from a dead process), so that a poller
//            looks at the owners only when one changed.
//   slot     owner (pid << 32 | token of the attachment, 0 when free), a
//            start word (token << 32 | the owner's process start time, so a
//            reused pid is not taken for the owner), the lines (signals |
//            data << 16) and the slot's own write count, both written by
//            the owner alone with plain stores.
//   transfer three records, each written by one side under a sequence
//            lock with plain stores, two words (released, aborted) and the
//            bytes of one chunk.
//   edges    a ring of the slot writes (id, lines, the host's monotonic
//            time), written while `captures` (the attachments that record
//            the cable) is nonzero, each entry before the store it
//            announces; a recording copy reads it when it looks, to draw
//            the edges it slept through (shared_edges.cpp).
//
// Writes and their order.  The words that have one writer are written with
// plain (release) stores; the shared counts of the header are the only
// read-modify-writes.  What one step of a process writes goes out as one
// group: the slot lines first (a line that changes and changes back within
// the group is not written at all: the others could not have seen it
// anyway), then the records and words that refer to them, then one move of
// the change word.  A record is therefore never visible before the lines it
// refers to, and a poller that finds the change word moved finds all of the
// group in place.  A reset or a bus that went free puts the lines out at
// once, before its count moves.
//
// Trust
// -----
// Every word read from the segment is untrusted: signals are masked to the
// ten bus lines and data to eight bits, ids to three bits, phases must be
// one of the six, counts and lengths are clamped to the data area and to
// what the local side offered, times to a millisecond a byte.  A peer that
// writes anything at all can make the protocol fail, but never makes this
// process read or write outside its arrays.  (A peer of the same user could
// also shrink the segment under us, which no mapping survives; that is out
// of reach, as kill() is.)
//
// Slots, peers, resets
// --------------------
// An attachment (one SharedBusBacking, one ScsiBus) writes only the slots it
// has claimed: ScsiBus::attach() claims the device's ID, and a program can
// claim IDs up front with claim() for a clear error ("SCSI ID 0 on bus x is
// in use by process 1234").  combined() is the OR of the claimed slots.
// A process that exits releases its slots (the destructor); one that dies
// (kill -9) is found by the survivors, which look every few milliseconds:
// its pid is gone (kill(pid, 0) gives ESRCH), a zombie, or now another
// process (start time); they clear its slots, and their devices see the
// lines drop as from any other edge.  A live process that merely does not
// poll (at its menu, stopped) keeps its lines, as a powered device does.
// A bus reset is a count in the header: the resetter's RST goes out in its
// slot, and every other attachment, on seeing the count move, resets its
// side (ScsiBus::remote_reset()) however short the pulse was.
//
// Time
// ----
// Each copy keeps its own virtual time: every port access costs its I/O
// cycle, the chip's and the devices' timers run on it, and the trace shows
// it.  On a shared bus the ScsiBus registers a Poller: the scheduler's clock
// then never runs slower than the host's monotonic clock (scheduler.h), and
// every advance of time first takes in the other processes' news.  A busy
// copy's virtual time runs ahead of the host's (it emulates faster than the
// hardware); a copy that waits at its menu, is stopped, traced or
// descheduled falls behind for a while and catches up at its next advance.
// Two copies' virtual times are therefore not the same clock and nothing
// compares them; what crosses between them is only the order of events
// (lines, records), never a time stamp.
//
// What the protocol times against another device lasts at least its real
// duration, on the host's monotonic clock, as well as its virtual one
// (ProtocolTimeout, scsi_bus.h):
//   - the selection and reselection time-outs of the chip (its time-out
//     register), of the disk and of the scripted host;
//   - the host device's waits for a phase, a reselection or the end of a
//     command;
//   - the bus free, arbitration, bus clear and bus settle delays of an
//     arbitration (so that a copy that saw the bus free as late as it may
//     still joins in).
// Everything else is a handshake, and SCSI lets a target hold the bus
// between two handshakes as long as it likes: nothing across processes
// times a handshake, a chunk or a phase.  A chunk whose other side is in
// another process waits for that side's record however long it takes.
// So no host load, trace, debugger pause (SIGSTOP) or scheduling delay of
// either copy can make a legal exchange fail: a slow copy only takes longer,
// as a slow device on a real cable does; a selection it has not answered
// after the selection time-out's real duration fails, as a real one would.
// What ends a wait early is a peer that is gone (below), a reset, or the
// local operator's key.
//
// Transfers between processes
// ---------------------------
// The in-process bus moves an information phase in chunks with both sides'
// settings known (scsi_bus.h).  Across processes the same happens, in the
// sender's process, so that every rule of the in-process bus holds as it is
// (asynchronous always safe; a synchronous sender faster or further ahead
// than the receiver is set for loses or mis-latches bytes, the same ones):
//   1. The target requests: REQ goes out in its slot and, when no initiator
//      here takes it, a Request record {rq, id, phase, target's offer}.
//   2. The initiator's process stands in a local endpoint for the target
//      (request()) while REQ is on the target's slot; its initiator
//      acknowledges, and it writes an Acknowledge record {rq, id, phase,
//      its offer}: "posted" when the target sends, "taken" when it sends
//      itself.
//   3. The sender's process runs the chunk with a stand-in for the receiver
//      whose offer is the published one (count at most DATA_CAPACITY, so a
//      chunk fits the data area; the target simply requests again), and
//      writes the bytes the receiver latched and a Result record.
//   4. The receiver's process finishes its side (remote_chunk_done()).
//      A target receiver whose offer stands (Offer::stands) is not asked
//      to request again for each chunk: its initiator's process takes the
//      next chunk under the same request at once, the result saying how
//      many parts there are now and what all of them moved, the bytes of
//      each part after the last one's in the data area; the last part (the
//      count used up, or a chunk that was not clean) says so.  The result
//      goes out with the last part, or at the sender's next look at the
//      host's clock (a millisecond of its virtual time) when that is slow to
//      come.  The target's process takes every part it has not taken yet as
//      one chunk, and its next REQ under that request writes no record; a
//      REQ it withdraws instead ends the request, and its sender stops.
//   5. An ACK held on a message byte is released by the initiator's process
//      with a Release word; the target's process then releases it too.
//   An abort (the initiator's chip reset) writes an Abort word; the sender's
//   process then ends its chunk early.
// No step waits: each side moves on when it polls and finds the other's
// record, so two attachments in one thread work as well as two processes.
// A dead or vanished peer's records are dropped with its slot; a chunk this
// side waits for then ends as aborted.  The process that did not send the
// chunk traces the bytes as they were received.
#ifndef EMU_SHARED_BUS_H
#define EMU_SHARED_BUS_H

#include <array>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "emu/scsi/scsi_bus.h"

namespace emu {

namespace shared_layout {

constexpr uint32_t MAGIC = 0x53554231;  // "1BUS" in memory
constexpr uint32_t VERSION = 7;
constexpr size_t DATA_CAPACITY = 65536;   // the largest chunk between processes
constexpr uint32_t SIGNAL_MASK = 0x03FF;  // sig::BSY .. sig::DBP

// Record states.
constexpr uint32_t REQUESTING = 1, WITHDRAWN = 2;  // Request
constexpr uint32_t POSTED = 1, TAKEN = 2;          // Acknowledge
// Offer flags.
constexpr uint32_t OFFER_HOLD = 1, OFFER_STANDS = 2;
// Result flags.  RESULT_LAST: no further part comes under this request.
constexpr uint32_t RESULT_ABORTED = 1, RESULT_SYNC = 2, RESULT_HOLD = 4, RESULT_LAST = 8;

struct Header {
    uint32_t magic;
    uint32_t version;
    uint32_t size;
    uint32_t resets;
    uint32_t frees;     // bumped by every write that leaves the bus free
    uint32_t changes;   // the change word: bumped after every write of anyone
    uint32_t sleepers;  // nonzero while a process may sleep on `changes`
    uint32_t removed;   // nonzero once the last attachment took the name away
    uint32_t claims;    // bumped by every change of a slot's owner
    uint32_t reserved[6];
};

// Slots and records each have a cache line of their own: a process that
// writes one does not take the line of another from the processes that
// read it (the header's words, which every group of writes moves, share
// one).
constexpr size_t LINE = 64;

struct alignas(LINE) Slot {
    uint64_t owner;
    uint64_t start;
    uint32_t lines;
    uint32_t writes;
};

// One record: `seq` is odd while its writer is at it.
template <size_t N>
struct alignas(LINE) Record {
    uint32_t seq;
    uint32_t word[N];
};

// Words of an offer, in Request and Acknowledge after rq, state, id, phase.
enum OfferWord {
    O_COUNT,
    O_BURST,
    O_PACE,
    O_RESPONSE,
    O_SYNC_PERIOD,
    O_SYNC_OFFSET,
    O_LATCH_PERIOD,
    O_FLAGS,
    OFFER_WORDS
};
enum RequestWord { R_RQ, R_STATE, R_ID, R_PHASE, R_OFFER, REQUEST_WORDS = R_OFFER + OFFER_WORDS };
// A result's counts and duration are those of every part of its request
// so far (X_PART of them); the bytes of the parts follow one another in the
// data area.
enum ResultWord {
    X_RQ,
    X_PART,
    X_PHASE,
    X_TARGET,
    X_INITIATOR,
    X_HANDSHAKES,
    X_RECEIVED,
    X_LOST,
    X_MISLATCHED,
    X_PARITY,
    X_FLAGS,
    X_DURATION,
    RESULT_WORDS
};

struct Transfer {
    Record<REQUEST_WORDS> request;              // the target's side
    Record<REQUEST_WORDS> acknowledge;          // the initiator's side
    Record<RESULT_WORDS> result;                // the sender's side
    alignas(LINE) uint32_t released;            // rq whose held ACK the initiator released
    uint32_t aborted;                           // rq the receiver gave up
    alignas(LINE) uint8_t data[DATA_CAPACITY];  // what the receiver latched
};

// The edge log: while some attachment records the cable (`captures`
// nonzero), every store of a slot's lines is appended to a ring first, with
// the host's monotonic clock: entry i at ring[i % EDGE_RING], its `seq`
// 2i+1 while written and 2i+2 once complete (a reader that finds another
// value knows the entry is not there yet or was written over).
constexpr size_t EDGE_RING = 4096;      // a power of two
constexpr uint32_t EDGE_ID_SHIFT = 24;  // lines: signals | data << 16 | id << 24

struct Edge {
    uint64_t seq;
    uint64_t host;  // host_monotonic() of the store
    uint32_t lines;
    uint32_t reserved;
};

struct EdgeLog {
    alignas(LINE) uint32_t captures;  // attachments that read the log
    alignas(LINE) uint64_t head;      // entries ever begun
    alignas(LINE) Edge ring[EDGE_RING];
};

struct Segment {
    alignas(LINE) Header header;
    Slot slots[BUS_IDS];
    Transfer transfer;
    EdgeLog edges;
};

}  // namespace shared_layout

// True for 1-32 characters of A-Z a-z 0-9 _ -.
bool valid_bus_name(std::string_view name);
// "/xr71-bus-NAME".
std::string bus_segment_name(std::string_view name);
// Removes the bus's name (the segment goes once nobody maps it).  False when
// the name is bad or there was no such bus.
bool unlink_bus(std::string_view name);

class SharedTransferLink;
class SharedBusWake;

class SharedBusBacking final : public BusBacking {
public:
    // Attaches to the bus NAME, creating it when there is none.  nullptr with
    // *error set for a bad name, a segment of another user or open to other
    // users, one that is not a bus of this layout, or a system error.
    static std::unique_ptr<SharedBusBacking> attach(std::string_view name, std::string* error);
    ~SharedBusBacking() override;  // releases every slot it holds; the last one out removes the bus
    // The same as the program is ended by a signal (async-signal-safe): the
    // slots are let go and the last one out removes the bus.
    static void leave_from_signal(void* self);
    // From a SIGBUS handler (async-signal-safe): a fault at `address` inside
    // the segment means that its file was cut short (truncated) under us.
    // The segment is replaced by private zeroed memory, so that this copy
    // goes on alone: the others are gone from it as dead peers are, its own
    // devices stay.  True when the address was the segment's.
    static bool rescue_from_signal(void* self, void* address);
    // The segment was lost so (its file cut short).
    bool lost() const { return lost_ != 0; }
    SharedBusBacking(const SharedBusBacking&) = delete;
    SharedBusBacking& operator=(const SharedBusBacking&) = delete;

    // Takes id's slot for this attachment.  False (with *error saying who has
    // it) while a live process or another attachment holds it.
    bool claim(int id, std::string* error = nullptr);
    void unclaim(int id);
    bool owns(int id) const { return id >= 0 && id < BUS_IDS && (owned_ & id_bit(id)); }
    // True when some attachment holds id's slot (according to the segment).
    bool claimed(int id) const;
    const std::string& name() const { return name_; }

    // BusBacking.  set_slot() ignores slots this attachment does not hold;
    // release_all() releases only those (the others release theirs when they
    // see the reset).
    void set_slot(int id, const BusLines& drive) override;
    BusLines slot(int id) const override;
    BusLines combined() const override;
    void release_all(int keep_id) override;
    void announce_reset() override;
    BusLink* link() override;
    uint32_t activity() const override;
    bool wait_for_activity(uint32_t seen, std::chrono::nanoseconds max) override;
    int activity_fd(uint32_t seen, bool* all_watched) override;  // shared_wake.h
    // Every write ends here: the change word moves on, sleepers wake.  Inside
    // a group (below) only once, when the group ends.
    void touch();
    // A group of writes that go out together (nested groups are one): the
    // slot lines are stored when a record is to follow (put_lines()) or the
    // group ends, and the change word moves once, at its end.
    void begin_group() { ++group_; }
    void end_group();
    // The slot lines written since the last store go out now (before a
    // record that refers to them).
    void put_lines() {
        if (dirty_) store_lines();
    }
    // The change word as of the last look of poll() and of our own writes
    // since (a word still there means no other process wrote anything).
    uint32_t taken_changes() const { return taken_changes_; }
    void set_taken_changes(uint32_t c) { taken_changes_ = c; }
    // Where that value is kept, for the scheduler's gate (a poll is due when
    // the change word differs from it).
    const uint32_t* taken_changes_word() const { return &taken_changes_; }

    // Clears the slots of attachments whose process is gone; returns their ids.
    uint8_t sweep();
    void note_free(bool was_free);  // after a write: count a bus that went free
    // True once for every reset another attachment announced since the last call.
    bool take_remote_reset();
    // True once after another attachment left the bus free.
    bool take_remote_free();
    uint32_t claims() const;
    shared_layout::Segment& segment() { return *seg_; }

    // Recording the cable (shared_edges.cpp): from start_capture() on, every
    // attachment logs its slot writes, and next_captured() gives the edges of
    // the others' slots one by one, in the order they were made, with the
    // lines as they were then.
    bool start_capture() override;
    bool next_captured(CapturedEdge* edge) override;
    BusLines captured() const override;

private:
    SharedBusBacking(std::string name, shared_layout::Segment* seg, int fd);
    void leave();
    uint64_t owner_word() const;
    bool owner_gone(uint32_t pid, bool check_start, uint32_t start) const;

    std::string name_;
    std::string path_;
    shared_layout::Segment* seg_ = nullptr;
    int fd_ = -1;  // holds the shared lock while we are on the bus
    volatile sig_atomic_t lost_ = 0;
    int pid_ = 0;
    uint32_t token_ = 0;
    uint32_t start_time_ = 0;
    uint8_t owned_ = 0;
    std::array<uint32_t, BUS_IDS> own_lines_{};  // what we drive: the segment's copy may be scribbled on
    uint32_t seen_resets_ = 0;
    uint32_t seen_frees_ = 0;
    uint32_t taken_changes_ = 0xFFFFFFFF;  // none taken in yet
    // The OR of the slots other attachments hold, as of the change word
    // cached_changes_ (our own line writes move it on: they leave it true),
    // and the OR of what we drive.
    mutable uint32_t cached_changes_ = 0;
    mutable bool cache_valid_ = false;
    mutable BusLines others_{};
    BusLines own_{};
    void own_changed();
    void store_lines();
    // The group of writes under way: its depth, whether it wrote anything,
    // and the slots whose lines are not stored yet.
    int group_ = 0;
    bool touched_ = false;
    uint8_t dirty_ = 0;
    mutable bool log_edges_ = false;                // someone records: the stores are logged (shared_edges.cpp)
    std::array<uint32_t, BUS_IDS> stored_lines_{};  // what the segment was last given
    std::unique_ptr<SharedTransferLink> link_;
    std::unique_ptr<SharedBusWake> wake_;  // made by the first activity_fd()
    // The edge log (shared_edges.cpp): our entries go in before the store
    // they announce; as a reader, the next entry to take and the others'
    // slots as the log has them.
    // The stores of a write (store_lines) look at the log's `captures` as
    // of the last time the others' OR was made again (combined(): the change
    // word had moved, as start_capture() moves it), so that a write while
    // nobody records reads nothing more of the segment and stays a leaf
    // (store_lines_logged() is its copy that logs); the rare others (claims,
    // sweeps) look at the word itself.
    [[gnu::cold]] void store_lines_logged();
    void log_edge_now(int id, uint32_t lines) {
        if (std::atomic_ref<uint32_t>(seg_->edges.captures).load(std::memory_order_acquire) != 0)
            append_edge(id, lines);
    }
    [[gnu::cold]] void append_edge(int id, uint32_t lines);
    void stop_capture();
    void resync_capture();
    bool capturing_ = false;
    uint64_t edge_cursor_ = 0;
    std::array<uint32_t, BUS_IDS> logged_{};
};

}  // namespace emu

#endif

// shared_edges.cpp - the edge log of a shared bus segment (shared_bus.h):
// what a copy that records the cable reads when it looks, so that the edges
// other copies made while it slept are drawn one by one at their times, not
// merged into the one change it would otherwise find.
//
// Writers.  Only while the log's `captures` count is nonzero (a writer
// looks at it when the others' OR is made again, so a write while nobody
// records costs one test of a flag of its own): an entry is begun with a move of `head`,
// written under its sequence word, and only then is the slot stored.  So
// every line a reader finds in a slot has its entry begun before it.
//
// Readers.  A reader keeps the others' slots as the log has them
// (logged_), takes the entries in order from its cursor, and stops at one
// that is not complete yet (it looks again next time).  An entry written
// over, or a head that is more than the ring ahead (or behind: scribbled),
// is a gap: the reader says how many changes it missed, takes the others'
// slots as they are now and goes on from the head.  Every word read is
// untrusted: the id is three bits, the lines the ten signals and the data.
#include <atomic>
#include <bit>

#include "emu/core/scheduler.h"
#include "emu/scsi/shared_bus.h"
#include "emu/scsi/shared_words.h"

namespace emu {

namespace L = shared_layout;
using namespace shared_words;

static_assert(std::has_single_bit(L::EDGE_RING));

namespace {

uint64_t fetch_add64(uint64_t& w) { return std::atomic_ref<uint64_t>(w).fetch_add(1, std::memory_order_acq_rel); }
void store64_relaxed(uint64_t& w, uint64_t v) { std::atomic_ref<uint64_t>(w).store(v, std::memory_order_relaxed); }
uint64_t load64_relaxed(uint64_t& w) { return std::atomic_ref<uint64_t>(w).load(std::memory_order_relaxed); }

BusLines lines_of(uint32_t v) {
    return BusLines{static_cast<uint16_t>(v & L::SIGNAL_MASK), static_cast<uint8_t>(v >> 16)};
}

}  // namespace

void SharedBusBacking::append_edge(int id, uint32_t lines) {
    L::EdgeLog& log = seg_->edges;
    const uint64_t i = fetch_add64(log.head);
    L::Edge& e = log.ring[i & (L::EDGE_RING - 1)];
    store64_relaxed(e.seq, 2 * i + 1);
    std::atomic_thread_fence(std::memory_order_release);
    store64_relaxed(e.host, host_monotonic());
    store(e.lines, (lines & 0x00FFFFFFu) | (static_cast<uint32_t>(id & 7) << L::EDGE_ID_SHIFT),
          std::memory_order_relaxed);
    store64(e.seq, 2 * i + 2);
}

// store_lines() while someone records: each store announced first.
void SharedBusBacking::store_lines_logged() {
    for (unsigned ids = dirty_ & owned_; ids; ids &= ids - 1) {
        const int id = std::countr_zero(ids);
        const uint32_t v = own_lines_[id];
        if (v == stored_lines_[id]) continue;
        L::Slot& s = seg_->slots[id];
        append_edge(id, v);
        store(s.lines, v);
        bump_own(s.writes);
        stored_lines_[id] = v;
        touched_ = true;
    }
    dirty_ = 0;
}

bool SharedBusBacking::start_capture() {
    if (!capturing_) {
        bump(seg_->edges.captures);  // first: from now on the writers log
        log_edges_ = true;
        capturing_ = true;
        resync_capture();
        touch();  // the writers look at `captures` again when the change word moved
    }
    return true;
}

void SharedBusBacking::stop_capture() {
    if (!capturing_) return;
    capturing_ = false;
    std::atomic_ref<uint32_t>(seg_->edges.captures).fetch_sub(1, std::memory_order_acq_rel);
}

// The head first, then the slots: an entry begun after the head was read
// is taken again, which only sets its slot to what it already is.
void SharedBusBacking::resync_capture() {
    edge_cursor_ = load64(seg_->edges.head);
    for (int id = 0; id < BUS_IDS; ++id) {
        const BusLines s = owns(id) ? BusLines{} : slot(id);
        logged_[id] = s.signals | (static_cast<uint32_t>(s.data) << 16);
    }
}

BusLines SharedBusBacking::captured() const {
    BusLines c = own_;
    for (int id = 0; id < BUS_IDS; ++id) {
        if (owns(id)) continue;
        const BusLines s = lines_of(logged_[id]);
        c.signals |= s.signals;
        c.data |= s.data;
    }
    return c;
}

bool SharedBusBacking::next_captured(CapturedEdge* edge) {
    if (!capturing_) return false;
    L::EdgeLog& log = seg_->edges;
    uint64_t missed = 0;
    auto gap = [&](uint64_t head) {
        missed += head > edge_cursor_ ? head - edge_cursor_ : 1;
        resync_capture();
        edge_cursor_ = head;
    };
    for (;;) {
        const BusLines before = captured();
        const uint64_t head = load64(log.head);
        if (head == edge_cursor_) break;
        if (head < edge_cursor_ || head - edge_cursor_ > L::EDGE_RING) {
            gap(head);
            continue;
        }
        L::Edge& e = log.ring[edge_cursor_ & (L::EDGE_RING - 1)];
        const uint64_t want = 2 * edge_cursor_ + 2;
        const uint64_t s = load64(e.seq);
        if (s != want) {
            // Not complete yet: looked at again next time, unless its writer
            // has had the time of half the ring (it died at it).
            if (s < want && head - edge_cursor_ <= L::EDGE_RING / 2) break;
            gap(head);
            continue;
        }
        const uint64_t host = load64_relaxed(e.host);
        const uint32_t v = load(e.lines, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (load64_relaxed(e.seq) != want) {
            gap(head);
            continue;
        }
        ++edge_cursor_;
        const int id = static_cast<int>((v >> L::EDGE_ID_SHIFT) & 7);
        if (owns(id)) continue;  // our own edges are drawn as we make them
        logged_[id] = v & (L::SIGNAL_MASK | 0x00FF0000u);
        const BusLines now = captured();
        if (now == before && missed == 0) continue;
        edge->host = host;
        edge->lines = now;
        edge->missed = missed;
        return true;
    }
    if (missed == 0) return false;
    edge->host = host_monotonic();
    edge->lines = captured();
    edge->missed = missed;
    return true;
}

}  // namespace emu

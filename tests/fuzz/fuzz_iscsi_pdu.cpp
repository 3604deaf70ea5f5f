// Fuzz target: any byte stream from an initiator into one of the portal's
// connections.  The input's first byte chooses whether a valid login (with
// or without digests) comes first, so that the full-feature phase is
// reached; the rest arrives in pieces whose sizes the input chooses.  Tasks
// the connection hands over are answered at once with data and sense that
// the input gives.  Nothing may read or write outside its buffers, the
// output must stay a sequence of whole PDUs, and the memory held (the
// output, the task buffers) stays within the connection's bounds.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "emu/devices/iscsi/iscsi_connection.h"
#include "emu/devices/iscsi/iscsi_pdu.h"
#include "support/iscsi_peer.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    iscsi_peer::FakePortal portal;
    emu::IscsiConnection c(portal);
    const uint8_t mode = in.ConsumeIntegral<uint8_t>();
    const bool digests = (mode & 2) != 0;
    if (mode & 1) {
        iscsi_peer::log_in(c, digests ? "HeaderDigest=CRC32C;DataDigest=CRC32C;MaxRecvDataSegmentLength=4096"
                                      : "InitialR2T=No;MaxRecvDataSegmentLength=512");
        check(c.full_feature());
        c.output().clear();
    }
    emu::PduReader out_reader;
    out_reader.set_digests((mode & 1) && digests, (mode & 1) && digests);
    out_reader.set_max_data(1u << 24);
    while (in.remaining_bytes() > 0 && !c.closing()) {
        const size_t n = in.ConsumeIntegralInRange<size_t>(1, 4096);
        const std::vector<uint8_t> piece = in.ConsumeBytes<uint8_t>(n);
        c.receive(piece.data(), piece.size());
        // Tasks come back at once: status, some data moved, maybe sense.
        while (!portal.queued.empty()) {
            emu::PortalTask* t = portal.queued.front();
            portal.queued.erase(portal.queued.begin());
            check(t->buffer.size() <= emu::IscsiConnection::MAX_TASK_DATA);
            check(!t->read || t->buffer.size() == t->expected);
            t->status = in.ConsumeBool() ? 0 : 2;
            t->moved = in.ConsumeIntegralInRange<uint64_t>(0, t->expected + 64ull);
            if (t->status == 2) t->sense = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
            t->failed = in.ConsumeIntegralInRange<int>(0, 15) == 0;
            c.task_done(t);
        }
        // The output so far must frame as PDUs (digests on once the login is done).
        std::vector<uint8_t>& out = c.output();
        check(out.size() < (64u << 20));
        size_t at = 0;
        while (at < out.size()) {
            size_t used = 0;
            const emu::PduReader::Status s = out_reader.feed(out.data() + at, out.size() - at, &used);
            check(s != emu::PduReader::Status::error);
            at += used;
            if (s != emu::PduReader::Status::ready) break;
            out_reader.take();
        }
        out.erase(out.begin(), out.begin() + static_cast<ptrdiff_t>(at));
        if (!(mode & 1) && c.full_feature()) {
            // A login of the fuzzer's own: its digests are not known here.
            break;
        }
    }
    return 0;
}

// The waveform writer: a 16 KiB DATA IN chunk as the bus reports it (REQ,
// the chunk, REQ dropped), written as one handshake per byte through the
// buffered writer that --vcd uses, to /dev/null.  Counters: cable bytes per
// second and dump bytes per cable byte.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "emu/scsi/buffered_file_writer.h"
#include "emu/scsi/bus_vcd.h"

namespace {

// Counts what reaches the file, as a sink of the writer would not.
void BM_VcdDataIn16K(benchmark::State& state) {
    const int fd = ::open("/dev/null", O_WRONLY);
    if (fd < 0) {
        state.SkipWithError("/dev/null cannot be opened");
        return;
    }
    emu::BufferedFileWriter out(fd, true);
    size_t dumped = 0;
    emu::BusVcd counted([&](std::string_view s) { dumped += s.size(); }, "xr71 bench", 0);
    emu::BusVcd vcd(out, "xr71 bench", 0);
    std::vector<uint8_t> data(16 * 1024);
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * 7);
    const uint16_t data_in = emu::sig::BSY | emu::phase_signals(emu::Phase::DataIn);
    emu::Nanos t = 1000;
    auto one_chunk = [&](emu::BusVcd& v) {
        v.lines_changed(t, emu::BusLines{static_cast<uint16_t>(data_in | emu::sig::REQ), 0}, emu::BusLines{});
        emu::TransferResult r;
        r.phase = emu::Phase::DataIn;
        r.handshakes = r.received = data.size();
        r.started = t;
        r.ended = t + 200 * data.size();
        v.chunk(r, data.data(), data.size(), SIZE_MAX);
        v.lines_changed(r.ended, emu::BusLines{data_in, 0}, emu::BusLines{});
        t = r.ended + 1000;
    };
    one_chunk(counted);
    counted.finish();
    t = 1000;
    for (auto _ : state) one_chunk(vcd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    state.counters["dump_bytes_per_byte"] = static_cast<double>(dumped) / static_cast<double>(data.size());
}
BENCHMARK(BM_VcdDataIn16K);

}  // namespace

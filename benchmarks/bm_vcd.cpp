// The waveform writer: a 16 KiB DATA IN chunk as the bus reports it (REQ,
// the chunk, REQ dropped), written as one handshake per byte through the
// buffered writer.  BM_VcdDataIn16K writes inline to /dev/null; the ToFile
// and ToNull variants write as --vcd does (written behind, whole lines), to
// a regular file (emptied now and then, outside the timing, so that the
// disk does not fill) and to /dev/null.  Counters: cable bytes per second
// and dump bytes per cable byte.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "emu/core/buffered_file_writer.h"
#include "emu/scsi/bus_vcd.h"

namespace {

enum class Target { NullInline, NullBehind, FileBehind };

void run_data_in(benchmark::State& state, Target target) {
    std::string path = "/dev/null";
    if (target == Target::FileBehind) {
        const char* dir = std::getenv("TMPDIR");
        path = std::string(dir && *dir ? dir : "/tmp") + "/xr71-bm-vcd-" + std::to_string(::getpid()) + ".vcd";
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        state.SkipWithError((path + " cannot be opened").c_str());
        return;
    }
    const auto mode = target == Target::NullInline ? emu::BufferedFileWriter::Mode::Inline
                                                   : emu::BufferedFileWriter::Mode::WriteBehind;
    auto out = std::make_unique<emu::BufferedFileWriter>(fd, true, emu::BufferedFileWriter::DEFAULT_CAPACITY, mode);
    if (target != Target::NullInline) out->set_lines(true);
    size_t dumped = 0;
    emu::BusVcd counted([&](std::string_view s) { dumped += s.size(); }, "xr71 bench", 0);
    auto vcd = std::make_unique<emu::BusVcd>(*out, "xr71 bench", 0);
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
    size_t chunks = 0;
    for (auto _ : state) {
        one_chunk(*vcd);
        if (target == Target::FileBehind && ++chunks % 256 == 0) {  // about 240 MB
            state.PauseTiming();
            out->flush();
            if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) state.SkipWithError("cannot empty the file");
            state.ResumeTiming();
        }
    }
    vcd->finish();
    out->flush();
    vcd.reset();
    out.reset();
    if (target == Target::FileBehind) ::unlink(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    state.counters["dump_bytes_per_byte"] = static_cast<double>(dumped) / static_cast<double>(data.size());
}

void BM_VcdDataIn16K(benchmark::State& state) { run_data_in(state, Target::NullInline); }
void BM_VcdDataIn16KToNull(benchmark::State& state) { run_data_in(state, Target::NullBehind); }
void BM_VcdDataIn16KToFile(benchmark::State& state) { run_data_in(state, Target::FileBehind); }
BENCHMARK(BM_VcdDataIn16K);
BENCHMARK(BM_VcdDataIn16KToNull);
BENCHMARK(BM_VcdDataIn16KToFile);

}  // namespace

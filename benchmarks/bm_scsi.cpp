// Whole SCSI commands through the bench on the emulated machine: the chip's
// bus engine, the SCSI bus and the disk, with the bench polling the status
// register as it does on real hardware.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "XR71.h"
#include "bench_steps.h"
#include "emu/machine.h"
#include "emu/devices/disk/scsi_disk.h"
#include "app/machine_ports.h"
#include "platform/script_console.h"

namespace {

// A machine with a disk at ID 0, installed for the bench, with the bench
// initialised as at program start.
struct BenchMachine {
    explicit BenchMachine(uint32_t block_size, const std::string& image = {}) {
        emu::DiskConfig cfg;
        cfg.block_size = block_size;
        cfg.image_path = image;
        std::string err;
        auto disk = emu::ScsiDisk::create(machine.bus(), cfg, &err);
        if (disk) machine.add_device(std::move(disk));
        ok = err.empty();
        previous = platform::install_console(&console);
        xr71::reset_state();
        xr71::init();
        xr71::parms.detail = 'n';
    }
    ~BenchMachine() { platform::install_console(previous); }

    emu::Machine machine;
    app::MachineInstallation installation{machine};
    // No keys: the waits end on the chip alone, however many polls they take.
    platform::ScriptConsole console{"", UINT64_MAX / 2};
    platform::ConsoleBackend* previous = nullptr;
    bool ok = false;
};

// Read(6) of 16 KiB (4 blocks of 4096 at block 256) by DMA through
// DATA_DRIVER: selection, data in, status, message, bus free.
void BM_Read16K(benchmark::State& state) {
    BenchMachine b(4096);
    xr71::parms.blksize = 4096;
    xr71::parms.blkcount = 4;
    xr71::load_regs();
    const uint8_t cdb[6] = {0x08, 0x00, 0x01, 0x00, 0x04, 0x00};
    bench_steps::time_read16k(state, b.console, cdb);
}
BENCHMARK(BM_Read16K);

// Write(6) of the same 16 KiB to a disk whose blocks are kept in an image
// file: what the bench's writes cost with --disk-image.
void BM_Write16KImage(benchmark::State& state) {
    char path[] = "/tmp/xr71-bench-image-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0 || ::ftruncate(fd, 1024 * 4096) != 0) {
        state.SkipWithError("no image file");
        return;
    }
    ::close(fd);
    {
        BenchMachine b(4096, path);
        if (!b.ok) {
            state.SkipWithError(("the disk could not be made: " + b.console.take_output()).c_str());
        } else {
            xr71::parms.blksize = 4096;
            xr71::parms.blkcount = 4;
            xr71::load_regs();
            for (uint32_t i = 0; i < 16384; ++i) xr71::dmabyte[static_cast<uint16_t>(i)] = static_cast<uint8_t>(i * 7);
            const uint8_t cdb[6] = {0x0A, 0x00, 0x01, 0x00, 0x04, 0x00};
            for (auto _ : state) {
                for (uint16_t i = 0; i < 6; ++i) xr71::cdb[i] = cdb[i];
                xr71::DATA_DRIVER('w', 6, 16384);
                if (xr71::scsi_error) {
                    state.SkipWithError(("the write failed: " + b.console.take_output()).c_str());
                    break;
                }
                b.console.take_output();
            }
        }
    }
    // The blocks reached the file.
    std::vector<uint8_t> back(16384);
    const int rfd = ::open(path, O_RDONLY);
    const bool stored = rfd >= 0 && ::pread(rfd, back.data(), back.size(), 256 * 4096) == 16384 && back[1] == 7 &&
                        back[16383] == static_cast<uint8_t>(16383 * 7);
    if (rfd >= 0) ::close(rfd);
    ::unlink(path);
    if (!stored && state.iterations() > 0) state.SkipWithError("the image does not hold the written blocks");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16384);
}
BENCHMARK(BM_Write16KImage);

// What the same 16 KiB cost as a plain memory copy.  Source and destination
// sit half a page apart in one allocation: buffers a multiple of 4 KiB
// apart make every load look as if it depended on the store before it, and
// the copy runs many times slower than any copy the machine really makes.
void BM_Memcpy16K(benchmark::State& state) {
    constexpr size_t N = 16384, APART = N + 2048;
    std::vector<uint8_t> both(APART + N + 64);
    uint8_t* src = both.data();
    uint8_t* dst = both.data() + APART;
    std::memset(src, 0x5A, N);
    for (auto _ : state) {
        std::memcpy(dst, src, N);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
    if (dst[N - 1] != 0x5A) state.SkipWithError("the copy did not arrive");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16384);
}
BENCHMARK(BM_Memcpy16K);

// The whole Test Unit Ready of the bench.
void BM_TestUnitReady(benchmark::State& state) {
    BenchMachine b(512);
    for (auto _ : state) {
        xr71::tur();
        if (xr71::scsi_error) {
            state.SkipWithError(("Test Unit Ready failed: " + b.console.take_output()).c_str());
            break;
        }
        b.console.take_output();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TestUnitReady);

}  // namespace

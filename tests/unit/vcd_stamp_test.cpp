// The waveform's time stamps, moved on by their steps, read as the times
// formatted anew; and a dump is the same text whichever way it goes out
// (a sink, a file through buffers of any size, written behind or not).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "emu/core/buffered_file_writer.h"
#include "emu/scsi/bus_vcd.h"
#include "emu/scsi/vcd_stamp.h"

namespace emu {
namespace {

std::string stamp_line(uint64_t t) {
    std::string line = "#";
    line += std::to_string(t);
    line += '\n';
    return line;
}

TEST(VcdStamp, EveryStepReadsAsTheTimeFormattedAnew) {
    struct Case {
        uint64_t start;
        std::vector<uint64_t> steps;  // repeated until past `count` stamps
        int count;
    };
    const Case cases[] = {
        {0, {1}, 1200},                                  // 0..1199: one digit to four
        {0, {50, 50, 100, 7}, 5000},                     // steps that change and repeat
        {99'999'990, {1, 3}, 40},                        // over 10^8, where the last eight digits wrap
        {999'999'950, {25}, 10},                         // nine digits to ten
        {199'999'999, {99'999'999, 1, 99'999'998}, 30},  // the largest steps added, carries all the way
        {5, {100'000'000, 123'456'789'012ull}, 20},      // steps formatted anew
        {18'446'744'073'709'551'000ull, {97}, 10},       // near the end of 64 bits
        {1'000'000'000'000ull, {0, 9, 0, 91}, 40},       // zero steps
    };
    for (const Case& c : cases) {
        VcdStamp stamp(c.start);
        uint64_t t = c.start;
        EXPECT_EQ(stamp.line(), stamp_line(t));
        for (int k = 0; k < c.count; ++k) {
            const uint64_t step = c.steps[static_cast<size_t>(k) % c.steps.size()];
            if (t > UINT64_MAX - step) break;
            t += step;
            stamp.advance_to(t);
            ASSERT_EQ(stamp.line(), stamp_line(t)) << "from " << c.start << ", stamp " << k;
            ASSERT_EQ(stamp.value(), t);
        }
    }
    // An earlier time (which the dump never asks for) is still its own.
    VcdStamp back(1'234'567'890);
    back.advance_to(1'000);
    EXPECT_EQ(back.line(), "#1000\n");
}

// A DATA IN chunk (the target sends, REQ and ACK one byte apart), a DATA
// OUT chunk (the initiator sends) and a synchronous one whose REQs run ahead
// of the ACKs, as the bus reports them.
void draw(BusVcd& v) {
    std::vector<uint8_t> data(3000);
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * 37 + (k >> 3));
    Nanos t = 99'000'000;  // the stamps cross 10^8
    const Phase phases[] = {Phase::DataIn, Phase::DataOut, Phase::DataIn};
    for (int k = 0; k < 3; ++k) {
        const uint16_t lines = sig::BSY | phase_signals(phases[k]);
        v.lines_changed(t, BusLines{lines, 0}, BusLines{});
        v.lines_changed(t + 10, BusLines{static_cast<uint16_t>(lines | sig::REQ), 0}, BusLines{});
        TransferResult r;
        r.phase = phases[k];
        r.handshakes = r.received = data.size();
        r.started = t + 10;
        std::vector<Strobe> strobes;
        if (k == 2) {  // 100 ns apart, the ACKs 15 behind
            for (size_t i = 0; i < data.size(); ++i) {
                const Nanos req = 100 * i, ack = 100 * (i + 15);
                strobes.push_back(Strobe{req, req + 50, ack, ack + 50});
            }
            r.strobes = strobes.data();
            r.ended = r.started + strobes.back().ack_off;
        } else {
            r.ended = r.started + 173 * data.size();
        }
        v.chunk(r, data.data(), data.size(), k == 1 ? 1234 : SIZE_MAX);
        v.lines_changed(r.ended, BusLines{lines, 0}, BusLines{});
        t = r.ended + 777;
    }
    v.finish();
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(VcdOutput, TheSameDumpThroughASinkAndThroughFileBuffersOfAnySize) {
    std::string expected;
    {
        BusVcd v([&](std::string_view s) { expected.append(s); }, "xr71 test", 0, 98'999'000);
        draw(v);
    }
    ASSERT_GT(expected.size(), 200'000u);
    // Every stamp is the next time, in digits as written anew.
    std::istringstream lines(expected);
    std::string line;
    uint64_t last = 0;
    size_t stamps = 0;
    while (std::getline(lines, line))
        if (!line.empty() && line[0] == '#') {
            const uint64_t t = std::stoull(line.substr(1));
            EXPECT_EQ(line + '\n', stamp_line(t));
            EXPECT_GE(t, last);
            last = t;
            ++stamps;
        }
    EXPECT_GT(stamps, 20'000u);

    const std::string path = "/tmp/xr71-vcd-out-" + std::to_string(::getpid()) + ".vcd";
    for (const size_t capacity : {size_t{40}, size_t{100}, size_t{4093}, BufferedFileWriter::DEFAULT_CAPACITY})
        for (const auto mode : {BufferedFileWriter::Mode::Inline, BufferedFileWriter::Mode::WriteBehind}) {
            {
                auto out = BufferedFileWriter::create(path, capacity, mode);
                ASSERT_TRUE(out);
                out->set_lines(true);
                BusVcd v(*out, "xr71 test", 0, 98'999'000);
                draw(v);
                ASSERT_TRUE(out->flush());
            }
            const std::string got = slurp(path);
            EXPECT_EQ(got.size(), expected.size()) << "capacity " << capacity;
            EXPECT_TRUE(got == expected) << "capacity " << capacity;
        }
    // Bounded: the longest run of whole lines within the bound.
    for (const uint64_t limit : {uint64_t{1000}, uint64_t{65'536 + 17}, uint64_t{150'001}}) {
        {
            auto out = BufferedFileWriter::create(path);
            ASSERT_TRUE(out);
            out->set_lines(true);
            out->set_limit(limit, "", -1);
            BusVcd v(*out, "xr71 test", 0, 98'999'000);
            draw(v);
            out->flush();
        }
        const std::string got = slurp(path);
        const size_t whole = expected.rfind('\n', limit - 1) + 1;
        EXPECT_EQ(got, expected.substr(0, whole)) << "limit " << limit;
    }
    ::unlink(path.c_str());
}

}  // namespace
}  // namespace emu

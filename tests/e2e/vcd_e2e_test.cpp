// The waveform of a run, read by a real logic analyzer's decoder: sigrok-cli
// (scripts/install-deps.sh installs it) decodes the dump with its parallel
// decoder clocked on ACK, and the bytes must be those the bus trace shows.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e/child.h"
#include "support/e2e/fed_child.h"

namespace {

using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Decode {
    int status = -1;  // sigrok-cli's wait status
    std::vector<uint8_t> bytes;
    std::string out;
};

// sigrok-cli -I vcd -i FILE -P parallel:clk=ACK:d0=DB0:...:d7=DB7, the
// bytes of its "parallel-1: xx" lines.  `input_options` go after "-I vcd"
// (":compress=N" shortens idle stretches, as a shared bus's real-time gaps
// would cost the decoder a sample per nanosecond).
Decode sigrok_decode(const std::string& vcd, const std::string& input_options = "") {
    Decode d;
    std::string cmd = "sigrok-cli -I vcd" + input_options + " -i '" + vcd + "' -P parallel:clk=ACK";
    for (int k = 0; k < 8; ++k) cmd += ":d" + std::to_string(k) + "=DB" + std::to_string(k);
    cmd += " 2>/dev/null";
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) return d;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) d.out.append(buf, n);
    d.status = pclose(p);
    std::istringstream in(d.out);
    for (std::string line; std::getline(in, line);) {
        unsigned v;
        if (std::sscanf(line.c_str(), "parallel-1: %x", &v) == 1) d.bytes.push_back(static_cast<uint8_t>(v));
    }
    return d;
}

// sigrok-cli 0.7.2 often ends with status 134 (an abort in its Python
// runtime's shutdown) after it has printed the whole decode; the decode is
// judged by what it printed, so 0 and that abort both count as finished.
bool decoder_finished(const Decode& d) {
    if (d.status == -1) return false;
    if (WIFEXITED(d.status)) return WEXITSTATUS(d.status) == 0 || WEXITSTATUS(d.status) == 134;
    return WIFSIGNALED(d.status) && WTERMSIG(d.status) == SIGABRT;
}

// The bytes the trace shows, phase by phase, in order: every byte of the
// CDB, status and messages; for a data phase its length, its first 16 bytes
// as the trace prints them, the rest from `data_byte` (the buffer's pattern),
// after checking that the 16 the trace shows follow that pattern.
std::vector<uint8_t> bytes_in_trace(const std::string& trace, uint8_t (*data_byte)(size_t), std::string* why) {
    static const char* const PHASES[] = {"MESSAGE OUT  ", "MESSAGE IN  ", "COMMAND  ",
                                         "STATUS  ",      "DATA OUT  ",   "DATA IN  "};
    std::vector<uint8_t> out;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        const size_t us = line.find(" us  ");
        if (us == std::string::npos) continue;
        std::string rest = line.substr(us + 5);
        for (const char* ph : PHASES) {
            if (rest.rfind(ph, 0) != 0) continue;
            rest = rest.substr(std::string(ph).size());
            size_t total = 0;
            const bool data = std::string(ph).rfind("DATA", 0) == 0;
            if (data) {
                total = std::stoul(rest);
                rest = rest.substr(rest.find("bytes  ") + 7);
            }
            // The bytes in hex, up to the two spaces before the decoding.
            std::vector<uint8_t> shown;
            std::istringstream hexes(rest.substr(0, rest.find("  ")));
            for (std::string h; hexes >> h;)
                if (h.size() == 2 && std::isxdigit(h[0]) && std::isxdigit(h[1]))
                    shown.push_back(static_cast<uint8_t>(std::stoul(h, nullptr, 16)));
            if (!data) {
                out.insert(out.end(), shown.begin(), shown.end());
                break;
            }
            for (size_t k = 0; k < total; ++k) {
                if (k < shown.size() && shown[k] != data_byte(k)) *why = "the trace's data is not the pattern: " + line;
                out.push_back(data_byte(k));
            }
            break;
        }
    }
    return out;
}

uint8_t counting_from_10(size_t k) { return static_cast<uint8_t>(0x10 + k); }

std::string hex(const std::vector<uint8_t>& v, size_t from, size_t n) {
    std::string s;
    char b[4];
    for (size_t k = from; k < v.size() && k < from + n; ++k) {
        std::snprintf(b, sizeof b, "%02x ", v[k]);
        s += b;
    }
    return s;
}

TEST(VcdDecodedBySigrok, AWriteAndAReadGiveTheTracesBytesInOrder) {
    const std::string base = "/tmp/xr71-vcd-e2e-" + std::to_string(getpid());
    const std::string trace_path = base + ".trace", vcd_path = base + ".vcd";
    // Buffer counting up from 0x10, Write(6) of it, Read(6) back, quit.
    e2e::PipedRun run = e2e::run_piped({"--trace=" + trace_path, "--vcd=" + vcd_path}, "i10\ne0a\n e08\n q");
    const std::string trace = slurp(trace_path);
    Decode d = sigrok_decode(vcd_path);
    std::remove(trace_path.c_str());
    std::remove(vcd_path.c_str());
    ASSERT_TRUE(run.status && WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0) << run.err;
    ASSERT_TRUE(decoder_finished(d)) << "sigrok-cli status " << d.status << " (is it installed?)\n" << d.out;

    std::string why;
    std::vector<uint8_t> expected = bytes_in_trace(trace, counting_from_10, &why);
    EXPECT_EQ(why, "");
    // IDENTIFY, the CDB, 1536 bytes, status, COMMAND COMPLETE; twice.
    ASSERT_EQ(expected.size(), 2u * (1 + 6 + 1536 + 1 + 1)) << trace;
    EXPECT_EQ(hex(expected, 1, 6), "0a 00 01 00 03 00 ") << trace;
    EXPECT_EQ(hex(expected, 7, 4), "10 11 12 13 ") << trace;
    // The parallel decoder prints a byte at the next rising clock edge, so
    // the run's very last byte (the read's COMMAND COMPLETE) has none.
    expected.pop_back();
    ASSERT_EQ(d.bytes.size(), expected.size()) << d.out.substr(0, 2000);
    for (size_t k = 0; k < expected.size(); ++k)
        ASSERT_EQ(d.bytes[k], expected[k])
            << "byte " << k << ": decoded " << hex(d.bytes, k, 8) << "; trace " << hex(expected, k, 8);
}

TEST(VcdDecodedBySigrok, TwoBenchesOnASharedBusEachRecordTheSameBytes) {
    const std::string bus = "vcd-" + std::to_string(getpid());
    const std::string base = "/tmp/xr71-" + bus;
    const std::string vcd_a = base + "-a.vcd", vcd_b = base + "-b.vcd", trace_b = base + "-b.trace";
    struct Cleanup {
        std::vector<std::string> files;
        std::string bus;
        ~Cleanup() {
            for (const auto& f : files) std::remove(f.c_str());
            shm_unlink(("/xr71-bus-" + bus).c_str());
        }
    } cleanup{{vcd_a, vcd_b, trace_b}, bus};

    // A: own ID 0, the initiator at 7, target mode.  B: the initiator, a
    // Write(6) and a Read(6) of the buffer counting up from 0x10.
    {
        e2e::PtyChild a({"--bus=" + bus, "--vcd=" + vcd_a});
        ASSERT_TRUE(a.started());
        ASSERT_TRUE(a.wait_for(e2e::ANY_PROMPT)) << a.screen();
        a.type("sm0\nt7\nqt");
        ASSERT_TRUE(a.wait_for("hit any key to Exit")) << a.screen();
        e2e::PipedRun b =
            e2e::run_piped({"--bus=" + bus, "--vcd=" + vcd_b, "--trace=" + trace_b}, "i10\ne0a\n e08\n q", 30s);
        ASSERT_TRUE(b.status && WIFEXITED(*b.status) && WEXITSTATUS(*b.status) == 0) << b.err << b.out;
        const size_t mark = a.screen().size();
        a.type("x");
        ASSERT_TRUE(a.wait_for("\n ? ", mark)) << a.screen().substr(mark);
        a.type("q");
        const auto status = a.wait_exit();
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << a.screen().substr(mark);
    }
    Decode da = sigrok_decode(vcd_a, ":compress=10000");
    Decode db = sigrok_decode(vcd_b, ":compress=10000");
    ASSERT_TRUE(decoder_finished(da)) << da.status;
    ASSERT_TRUE(decoder_finished(db)) << db.status;
    std::string why;
    std::vector<uint8_t> expected = bytes_in_trace(slurp(trace_b), counting_from_10, &why);
    EXPECT_EQ(why, "");
    ASSERT_EQ(expected.size(), 2u * (1 + 6 + 1536 + 1 + 1));
    expected.pop_back();  // the last byte has no next clock edge (see above)
    auto first_difference = [&expected](const std::vector<uint8_t>& got) {
        size_t k = 0;
        while (k < got.size() && k < expected.size() && got[k] == expected[k]) ++k;
        return "sizes " + std::to_string(got.size()) + "/" + std::to_string(expected.size()) +
               ", first difference at " + std::to_string(k) + ": decoded " + hex(got, k > 4 ? k - 4 : 0, 12) +
               "; trace " + hex(expected, k > 4 ? k - 4 : 0, 12);
    };
    EXPECT_EQ(db.bytes, expected) << "initiator's side: " << first_difference(db.bytes);
    EXPECT_EQ(da.bytes, expected) << "target's side " << da.bytes.size() << " " << expected.size() << " "
                                  << hex(da.bytes, da.bytes.size() - 4, 4);
}

// The phase each moment of a dump is in: MSG:C/D:I/O while BSY is on and SEL
// off, from `from` to the next change of those lines; and every rising REQ
// and ACK with the time of the data lines' last change before it.
struct PhaseSpan {
    unsigned long from, to;
    int phase;  // MSG:C/D:I/O, -1 when no information phase
};
struct Strobes {
    std::vector<PhaseSpan> spans;
    std::vector<unsigned long> req, ack;      // rising edges
    size_t data_at_req = 0, data_at_ack = 0;  // rising at the instant DB7-0 change
};

Strobes read_strobes(const std::string& vcd) {
    Strobes out;
    std::map<char, std::string> name_of;
    std::istringstream in(vcd);
    std::string w;
    while (in >> w && w != "$enddefinitions")
        if (w == "$var") {
            std::string type, width, id, name;
            in >> type >> width >> id >> name;
            name_of[id[0]] = name;
        }
    std::map<std::string, bool> level;
    unsigned long t = 0;
    int shown = -1;
    bool req_rose = false, ack_rose = false, data_moved = false;
    auto close = [&] {
        const int ph =
            level["BSY"] && !level["SEL"] ? (level["MSG"] ? 4 : 0) | (level["CD"] ? 2 : 0) | (level["IO"] ? 1 : 0) : -1;
        if (ph != shown) {
            if (!out.spans.empty()) out.spans.back().to = t;
            out.spans.push_back({t, ~0ul, ph});
            shown = ph;
        }
        if (req_rose) out.req.push_back(t), out.data_at_req += data_moved;
        if (ack_rose) out.ack.push_back(t), out.data_at_ack += data_moved;
        req_rose = ack_rose = data_moved = false;
    };
    while (in >> w) {
        if (w[0] == '#') {
            close();
            t = std::stoul(w.substr(1));
        } else if ((w[0] == '0' || w[0] == '1') && w.size() == 2 && name_of.count(w[1])) {
            const std::string& n = name_of[w[1]];
            const bool v = w[0] == '1';
            if (n == "REQ" && v && !level[n]) req_rose = true;
            if (n == "ACK" && v && !level[n]) ack_rose = true;
            if (n.rfind("DB", 0) == 0 && n != "DBP" && level[n] != v) data_moved = true;
            level[n] = v;
        }
    }
    close();
    return out;
}

int phase_at(const Strobes& s, unsigned long t) {
    for (const PhaseSpan& p : s.spans)
        if (t >= p.from && t < p.to) return p.phase;
    return -1;
}

// sigrok-cli clocked on `clock`, with sample numbers: the bytes latched at
// edges that fall in `phase` (samples are nanoseconds: 1 ns timescale).
std::vector<uint8_t> sigrok_in_phase(const std::string& vcd, const char* clock, const Strobes& s, int phase,
                                     bool* finished) {
    std::string cmd = "sigrok-cli -I vcd -i '" + vcd + "' --protocol-decoder-samplenum -P parallel:clk=" + clock;
    for (int k = 0; k < 8; ++k) cmd += ":d" + std::to_string(k) + "=DB" + std::to_string(k);
    cmd += " 2>/dev/null";
    Decode d;
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) d.out.append(buf, n);
    d.status = pclose(p);
    *finished = decoder_finished(d);
    std::vector<uint8_t> bytes;
    std::istringstream in(d.out);
    for (std::string line; std::getline(in, line);) {
        unsigned long from, to;
        unsigned v;
        if (std::sscanf(line.c_str(), "%lu-%lu parallel-1: %x", &from, &to, &v) == 3 && phase_at(s, from) == phase)
            bytes.push_back(static_cast<uint8_t>(v));
    }
    return bytes;
}

// After an agreement of 100 ns and offset 15 the data phases show the
// target up to 15 REQs ahead of the ACKs, one period apart, and a decoder
// clocked on REQ (DATA IN) and on ACK (DATA OUT) reads the trace's bytes.
TEST(VcdDecodedBySigrok, SynchronousBurstsAtTheAgreedPeriodAndOffset) {
    const std::string base = "/tmp/xr71-vcd-sync-" + std::to_string(getpid());
    const std::string trace_path = base + ".trace", vcd_path = base + ".vcd";
    // FAST clock and FAST SCSI, period 4 (100 ns), offset 15; SDTR; a
    // Write(6) and a Read(6) of the buffer counting up from 0x10.
    e2e::PipedRun run =
        e2e::run_piped({"--trace=" + trace_path, "--vcd=" + vcd_path}, "sFyvyp4\no15\nqe50\n i10\ne0a\n e08\n q");
    const std::string trace = slurp(trace_path), vcd = slurp(vcd_path);
    bool in_done = false, out_done = false;
    const Strobes s = read_strobes(vcd);
    const std::vector<uint8_t> in = sigrok_in_phase(vcd_path, "REQ", s, 1, &in_done);
    const std::vector<uint8_t> out = sigrok_in_phase(vcd_path, "ACK", s, 0, &out_done);
    std::remove(trace_path.c_str());
    std::remove(vcd_path.c_str());
    ASSERT_TRUE(run.status && WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0) << run.err;
    ASSERT_NE(trace.find("SDTR period factor 25 (100 ns) offset 15"), std::string::npos) << trace;
    ASSERT_TRUE(in_done && out_done) << "sigrok-cli did not finish (is it installed?)";
    std::vector<uint8_t> expected(1536);
    for (size_t k = 0; k < expected.size(); ++k) expected[k] = counting_from_10(k);
    EXPECT_EQ(out, expected) << "DATA OUT on ACK";
    EXPECT_EQ(in, expected) << "DATA IN on REQ";

    // In each data phase: REQs at least a period apart, at most 15 ahead of
    // the ACKs, and ahead by more than one somewhere (a burst).
    for (const int ph : {0, 1}) {
        SCOPED_TRACE(ph ? "DATA IN" : "DATA OUT");
        std::vector<unsigned long> req, ack;
        for (unsigned long t : s.req)
            if (phase_at(s, t) == ph) req.push_back(t);
        for (unsigned long t : s.ack)
            if (phase_at(s, t) == ph) ack.push_back(t);
        ASSERT_EQ(req.size(), 1536u);
        ASSERT_EQ(ack.size(), 1536u);
        size_t most_ahead = 0, acked = 0;
        for (size_t j = 1; j < req.size(); ++j) {
            EXPECT_GE(req[j] - req[j - 1], 100u) << "REQ " << j;
            while (acked < j && ack[acked] <= req[j]) ++acked;
            most_ahead = std::max(most_ahead, j + 1 - acked);
        }
        EXPECT_LE(most_ahead, 15u);
        EXPECT_GT(most_ahead, 1u) << "the target never ran ahead of the ACKs";
    }
}

// What a dump shows of selections and handshakes, as words: for each
// selection or reselection, the states of BSY (B), ATN (A), I/O (I) and the
// data lines while SEL is on, and whether BSY is on as SEL goes ("SEL B80
// BA81 -A81 BA81 | B"); for each information phase with a handshake, its
// name and REQ/ACK counts ("DI 1536/1536"), "!" after it when a strobe rose
// at the instant the data it latches changed (REQ in the target's phases,
// ACK in the initiator's).
std::vector<std::string> edge_story(const std::string& vcd) {
    std::vector<std::string> story;
    std::map<char, std::string> name_of;
    std::istringstream in(vcd);
    std::string w;
    while (in >> w && w != "$enddefinitions")
        if (w == "$var") {
            std::string type, width, id, name;
            in >> type >> width >> id >> name;
            name_of[id[0]] = name;
        }
    std::map<std::string, bool> lv, before;
    auto data = [&] {
        unsigned d = 0;
        for (int k = 0; k < 8; ++k) d |= lv["DB" + std::to_string(k)] ? 1u << k : 0;
        return d;
    };
    static const char* const NAMES[8] = {"DO", "DI", "CMD", "ST", "?", "?", "MO", "MI"};
    int phase = -1;
    unsigned reqs = 0, acks = 0, bad = 0;
    std::string sel, last_state;
    auto close_phase = [&] {
        if (phase >= 0 && (reqs || acks))
            story.push_back(std::string(NAMES[phase]) + " " + std::to_string(reqs) + "/" + std::to_string(acks) +
                            (bad ? "!" : ""));
        reqs = acks = bad = 0;
    };
    auto block = [&] {
        bool data_moved = false;
        for (int k = 0; k < 8; ++k) data_moved |= lv["DB" + std::to_string(k)] != before["DB" + std::to_string(k)];
        if (lv["SEL"]) {
            char st[16];
            std::snprintf(st, sizeof st, "%s%s%s%02X", lv["BSY"] ? "B" : "-", lv["ATN"] ? "A" : "", lv["IO"] ? "I" : "",
                          data());
            if (!before["SEL"]) {
                close_phase();
                phase = -1;
                sel = "SEL";
                last_state.clear();
            }
            if (st != last_state) sel += std::string(" ") + st;
            last_state = st;
        } else if (before["SEL"]) {
            story.push_back(sel + " | " + (lv["BSY"] ? "B" : "-"));
        }
        const int ph = lv["BSY"] && !lv["SEL"] ? (lv["MSG"] ? 4 : 0) | (lv["CD"] ? 2 : 0) | (lv["IO"] ? 1 : 0) : -1;
        if (ph != phase) {
            close_phase();
            phase = ph;
        }
        if (lv["REQ"] && !before["REQ"]) ++reqs, bad += data_moved && (ph & 1);
        if (lv["ACK"] && !before["ACK"]) ++acks, bad += data_moved && !(ph & 1);
        before = lv;
    };
    while (in >> w) {
        if (w[0] == '#') {
            block();
        } else if ((w[0] == '0' || w[0] == '1') && w.size() == 2 && name_of.count(w[1])) {
            lv[name_of[w[1]]] = w[0] == '1';
        }
    }
    block();
    close_phase();
    return story;
}

std::string joined(const std::vector<std::string>& v, bool handshakes_only = false) {
    std::string s;
    for (const std::string& x : v)
        if (!handshakes_only || x.rfind("SEL", 0) != 0) s += (s.empty() ? "" : "; ") + x;
    return s;
}

// SCSI-2's selection with ATN of target 0 by 7, and reselection of 7 by 0:
// the winner's BSY and ID, both IDs (and ATN, or I/O) with BSY, BSY
// released, BSY from the other side, then SEL released with BSY on.
const char* const SELECTION_WITH_ATN = "SEL B80 BA81 -A81 BA81 | B";
const char* const RESELECTION = "SEL B01 BI81 -I81 BI81 | B";

// A Write(6) and a Read(6) with disconnection on the machine's own bus:
// every selection and reselection as SCSI-2 draws it, and every strobe after
// the data it latches.
TEST(VcdOfARun, SelectionsAndReselectionsAsScsi2DrawsThem) {
    const std::string vcd_path = "/tmp/xr71-vcd-sel-" + std::to_string(getpid()) + ".vcd";
    e2e::PipedRun run = e2e::run_piped({"--disk-disconnect=always", "--vcd=" + vcd_path}, "i10\ne0a\n e08\n q");
    const std::vector<std::string> story = edge_story(slurp(vcd_path));
    std::remove(vcd_path.c_str());
    ASSERT_TRUE(run.status && WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0) << run.err;
    const std::string once =
        std::string(SELECTION_WITH_ATN) + "; MO 1/1; CMD 6/6; MI 2/2; " + RESELECTION + "; MI 1/1; ";
    EXPECT_EQ(joined(story), once + "DO 1536/1536; ST 1/1; MI 1/1; " + once + "DI 1536/1536; ST 1/1; MI 1/1");
}

// The same on a bus shared by two copies: the disk in copy A, which sits at
// its menu, the initiator in copy B.  Both files show the same selections,
// reselections and handshakes: A, asleep when B arbitrates and selects,
// draws B's edges from the bus's edge log when it wakes, one by one.
TEST(VcdDecodedBySigrok, TwoCopiesOnASharedBusShowTheSameHandshakes) {
    const std::string bus = e2e::unique_name("vcdsel");
    const std::string base = "/tmp/xr71-" + bus;
    const std::string vcd_a = base + "-a.vcd", vcd_b = base + "-b.vcd";
    struct Cleanup {
        std::vector<std::string> files;
        std::string bus;
        ~Cleanup() {
            for (const auto& f : files) std::remove(f.c_str());
            shm_unlink(("/xr71-bus-" + bus).c_str());
        }
    } cleanup{{vcd_a, vcd_b}, bus};
    {
        e2e::FedChild a({"--bus=" + bus, "--disk", "--disk-disconnect=always", "--vcd=" + vcd_a});
        ASSERT_TRUE(a.started());
        a.type("sm6\nq");  // A's chip off the initiator's ID; then A waits at its menu
        std::this_thread::sleep_for(300ms);
        e2e::PipedRun b = e2e::run_piped({"--bus=" + bus, "--vcd=" + vcd_b}, "i10\ne0a\n e08\n q", 30s);
        ASSERT_TRUE(b.status && WIFEXITED(*b.status) && WEXITSTATUS(*b.status) == 0) << b.err << b.out;
        a.type("q");
        const auto status = a.wait_exit(5s);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
    const std::vector<std::string> sa = edge_story(slurp(vcd_a)), sb = edge_story(slurp(vcd_b));
    const std::string once =
        std::string(SELECTION_WITH_ATN) + "; MO 1/1; CMD 6/6; MI 2/2; " + RESELECTION + "; MI 1/1; ";
    EXPECT_EQ(joined(sb), once + "DO 1536/1536; ST 1/1; MI 1/1; " + once + "DI 1536/1536; ST 1/1; MI 1/1");
    EXPECT_EQ(joined(sa), joined(sb)) << "the disk's side";
    EXPECT_EQ(slurp(vcd_a).find("$dumpoff"), std::string::npos) << "a gap in the disk's side";
}

TEST(VcdOfARun, AFileThatCannotBeWrittenIsABadSetting) {
    e2e::PipedRun run = e2e::run_piped({"--vcd=/nonexistent-dir/w.vcd"}, "q");
    ASSERT_TRUE(run.status.has_value());
    EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 2);
    EXPECT_NE(run.err.find("--vcd=/nonexistent-dir/w.vcd: cannot write it"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
}

}  // namespace

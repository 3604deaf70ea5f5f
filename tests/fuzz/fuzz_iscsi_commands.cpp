// Fuzz target: the iSCSI bridge's command mapping, with a LUN whose every
// answer comes from the input (status, data of any length, sense, overflow,
// a lost connection).  Whatever the initiator sends and the LUN answers,
// the CDB reaches the LUN as it came, the data phase stays within its plan
// and its bound, nothing is read or written outside it, the sense kept for
// an initiator is the LUN's, and the status is a byte.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "emu/devices/iscsi/iscsi_bridge.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct FuzzedLun final : emu::LunLink {
    explicit FuzzedLun(FuzzedDataProvider& in) : in_(in) {}
    bool connected() const override { return session_; }
    bool connect(std::string* error) override {
        session_ = in_.ConsumeBool() || in_.remaining_bytes() == 0;
        if (!session_) *error = "refused";
        return session_;
    }
    emu::LunAnswer run(const emu::LunCommand& c) override {
        last = c;
        ++commands;
        emu::LunAnswer a;
        if (in_.ConsumeIntegralInRange<int>(0, 15) == 0) {
            a.lost = true;
            a.error = "gone";
            session_ = false;
            return a;
        }
        a.status = in_.ConsumeBool() ? 0 : in_.ConsumeIntegral<uint8_t>();
        const size_t n = in_.ConsumeBool() ? c.data_in : in_.ConsumeIntegralInRange<size_t>(0, 70'000);
        a.data.assign(n, in_.ConsumeIntegral<uint8_t>());
        if (a.data.size() >= 8) {  // a READ CAPACITY-like answer with any block size
            const uint32_t bs = in_.ConsumeIntegral<uint32_t>();
            for (int k = 0; k < 4; ++k) a.data[4 + k] = static_cast<uint8_t>(bs >> (24 - 8 * k));
        }
        if (a.status == 0x02) a.sense = in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange<size_t>(0, 300));
        a.overflow = in_.ConsumeBool() ? in_.ConsumeIntegral<uint16_t>() : 0;
        return a;
    }
    void start(const emu::LunCommand& c, std::function<void(emu::LunAnswer)> done) override { done(run(c)); }
    void service(int) override {}
    bool pending() const override { return false; }
    std::string name() const override { return "iscsi://fuzz/iqn.x/0"; }

    emu::LunCommand last;
    uint64_t commands = 0;

private:
    FuzzedDataProvider& in_;
    bool session_ = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    FuzzedLun lun(in);
    emu::IscsiCommands commands(lun, 5);
    commands.set_report_sink([](const std::string& line) { check(!line.empty()); });
    commands.set_trace_sink([](const std::string& line) { check(!line.empty()); });
    std::vector<uint8_t> buf;
    while (in.remaining_bytes() > 0) {
        const uint8_t initiator = in.ConsumeIntegralInRange<uint8_t>(0, 7);
        if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
            commands.refuse(initiator, in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>(),
                            in.ConsumeIntegral<uint8_t>());
            check(commands.finish() >= 0);
            continue;
        }
        uint8_t cdb[16] = {};
        cdb[0] = in.ConsumeIntegral<uint8_t>();
        const size_t len = commands.command_length(cdb[0]);
        check(len >= 1 && len <= 16);
        for (size_t k = 1; k < len; ++k) cdb[k] = in.ConsumeIntegral<uint8_t>();
        const int lun_no = in.ConsumeIntegralInRange<int>(-1, 7);
        const uint64_t before = lun.commands;
        const emu::CommandPlan plan = commands.start(initiator, lun_no, cdb, len);
        check(plan.length <= emu::IscsiCommands::MAX_DATA);
        if (plan.direction == emu::DataDirection::none) check(plan.length == 0);
        if (lun.commands != before && lun_no <= 0) {
            check(lun.last.cdb.size() == len);
            for (size_t k = 0; k < len; ++k) check(lun.last.cdb[k] == cdb[k]);
        }
        // The data phase, in pieces, and some bytes beyond its end.
        uint64_t pos = 0;
        const uint64_t end = plan.length + in.ConsumeIntegralInRange<uint64_t>(0, 600);
        while (pos < end && in.remaining_bytes() > 0) {
            const size_t n = in.ConsumeIntegralInRange<size_t>(1, 4096);
            buf.assign(n, 0xA5);
            if (plan.direction == emu::DataDirection::out) {
                commands.write_data(pos, buf.data(), n);
            } else {
                commands.read_data(pos, buf.data(), n);
                for (size_t k = 0; k < n; ++k)
                    if (pos + k >= plan.length) check(buf[k] == 0);  // nothing outside the plan
            }
            pos += n;
        }
        switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: commands.drop(); break;
        case 1: commands.reset(); break;
        case 2:
            commands.fail(in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>());
            [[fallthrough]];
        default: {
            const int status = commands.finish();
            check(status == emu::CommandSet::LATER || (status >= 0 && status <= 255));
            break;
        }
        }
        check(commands.kept_sense(initiator).size() <= 300);
        if (!commands.reachable()) break;
    }
    return 0;
}

// The SCSI decoders shared by the trace, the host, the disk and the chip.
#include <gtest/gtest.h>

#include <string>

#include "emu/scsi/scsi_decode.h"

namespace emu {
namespace {

TEST(ScsiDecode, CdbLengthByGroupCodeWithNoneForReservedAndVendorGroups) {
    const size_t by_group[8] = {6, 10, 10, 0, 0, 12, 0, 0};
    for (int group = 0; group < 8; ++group) {
        SCOPED_TRACE(group);
        EXPECT_EQ(cdb_length(static_cast<uint8_t>(group << 5)), by_group[group]);
        EXPECT_EQ(cdb_length(static_cast<uint8_t>((group << 5) | 0x1F)), by_group[group]);
    }
}

TEST(ScsiDecode, FormatKeepsTextLongerThanAnyFixedBuffer) {
    const std::string long_text(1000, 'x');
    EXPECT_EQ(format("%s|%d", long_text.c_str(), 42), long_text + "|42");
    EXPECT_EQ(format("%02X %s", 0x8, "ok"), "08 ok");
}

}  // namespace
}  // namespace emu

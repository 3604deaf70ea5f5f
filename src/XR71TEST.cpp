// XR71TEST.cpp - the automatic test: the endless regression loop and its
// write / read / compare transfer cases.
#include "XR71.h"

namespace xr71 {

namespace {

// Six-byte Write (rw 'w') or Read (rw 'r') of parms.blkcount blocks at
// logical block 256.
void rw6_cdb(char rw) {
    cdb[0] = (rw == 'w') ? 0x0A : 0x08;
    cdb[1] = 0x00;
    cdb[2] = 0x01;
    cdb[3] = 0x00;
    cdb[4] = static_cast<uint8_t>(parms.blkcount);
    cdb[5] = 0x00;
}

// Stops the loop after a failed step until the operator answers.  Returns 1
// when the operator quit.
int pause_point() {
    if (test_error == 0) return 0;
    do {
        cprintf("\n\nspace bar to continue or q to quit");
        temp = static_cast<int8_t>(getch());
    } while (temp != ' ' && temp != 'q' && temp != 'Q');
    if (temp == ' ') return 0;
    pause_flag = 0;
    return 1;
}

// A refused negotiation leaves the target connected where it stopped (the
// main menu would reset it after a failed action).  When the sweep takes the
// refusal for the target's speed limit and goes on, the bus and the chip are
// reset here, as the main menu does, so that the next selection finds the
// bus free.
void release_target() { reset_bus_and_chip(); }

// ----------------------------------------------- misaligned scatter/gather
// The read of the misaligned case: a Read(6) of the blocks just written,
// landing in dma_buf from offset 1 on, in two host DMA segments.  The first
// segment ends when the chip's counter runs out while the target still has
// data to send (DATA IN); the 8237 is then programmed for the second segment
// and the counter reloaded in the same phase.

// Selection with the Read(6), and any messages before the data.
void SG_select() {
    pause_flag = 1;
    rw6_cdb('r');
    select(6);
    isr(1);
    if (scsi_error) return;
    while ((status & 0x07) == 7) {
        Message_In('r');
        if (scsi_error) return;
    }
}

// The last data segment, then status and message.
void SG_finish(FarPtr start_addrs, uint16_t count) {
    dma_xfer_data(start_addrs, static_cast<int16_t>(count), 'r');
    isr(2);
    if (scsi_error) return;
    cmdcomp();
    isr(3);
    if (scsi_error) return;
    message();
    isr(4);
}

}  // namespace

// One six-byte command with a data phase of the configured length.
void EXSCSI(char rw) {
    rw6_cdb(rw);
    DATA_DRIVER(rw, 6, static_cast<int16_t>(byte_count & 0xFFFF));
}

namespace {

// Compares buffer bytes [first, end) with the incrementing pattern that holds
// start at offset 0; reports the first difference only, but always scans the
// whole range.  Never beyond the data buffer.
void compare_pattern(uint16_t first, uint32_t end, uint16_t start) {
    uint16_t k;
    uint8_t element, expect;
    uint32_t limit = end < DMA_BUF_SIZE ? end : DMA_BUF_SIZE;

    test_error = 0;
    // The bytes that match are passed over a run of adjacent memory at a
    // time (the buffer's offset wraps within its segment).
    for (k = first; k < limit;) {
        const uint8_t* p = &dmabyte[k];
        uint32_t room = 0x10000u - static_cast<uint16_t>(dmabyte.offset + k);
        uint32_t run = limit - k < room ? limit - k : room;
        uint32_t m = 0;
        uint8_t want = static_cast<uint8_t>(start + k);
        while (m < run && p[m] == static_cast<uint8_t>(want + m)) m++;
        k = static_cast<uint16_t>(k + m);
        if (m < run) break;
    }
    for (; k < limit; k++) {
        element = dmabyte[k];
        expect = static_cast<uint8_t>((start + k) & 0xFF);
        if (element != expect) {
            if (test_error == 0) {
                cprintf("ERROR!");
                cprintf("\n  error beginning at location %04X", k);
                cprintf("\n  buffer start = %04X", start);
                cprintf("\n  buffer value = %04X    expected %04X\n", element, expect);
            }
            test_error = 1;
        }
    }
}

}  // namespace

// Compares the buffer with the incrementing pattern from start over the
// length of the last transfer.
void check_buf(uint16_t start) { compare_pattern(0, byte_count, start); }

void asynch_test() {
    test_error = 0;
    cprintf("\nInitiator Asynchronous test .............. ");
    sync_nego(200, 0);
    if (scsi_error) {
        cprintf("\n  asynchronous negotiation failed");
        test_error = 1;
        return;
    }
    fillbuff('i', 0x10);
    EXSCSI('w');
    if (scsi_error) {
        cprintf("\n  ERROR in sending data!");
        test_error = 1;
        return;
    }
    fillbuff('d', 0xFF);
    EXSCSI('r');
    if (scsi_error) {
        cprintf("\n  ERROR in reading data!");
        test_error = 1;
        return;
    }
    check_buf(0x10);
    if (test_error) cprintf("FAIL\n  Data In not equal to Data Out");
    else cprintf("pass");
}

void dma_cdb_test() {
    test_error = 0;
    cprintf("\nDMA the CDB Test ......................... ");
    sync_nego(200, 0);
    if (scsi_error) {
        cprintf("\n  asynchronous negotiation failed");
        test_error = 1;
        return;
    }
    fillbuff('i', 0x50);
    DMA_CDB('w');
    if (scsi_error) {
        cprintf("\n  ERROR! in sending data");
        test_error = 1;
        return;
    }
    fillbuff('d', 0xFF);
    DMA_CDB('r');
    if (scsi_error) {
        cprintf("\n  ERROR! in reading data");
        test_error = 1;
        return;
    }
    check_buf(0x50);
    if (test_error) cprintf("FAIL\n  Data In not equal to Data Out");
    else cprintf("pass");
}

void synch_test(int16_t type) {
    uint16_t start;
    uint16_t period, offset;
    int16_t min_period, max_period, increment, max_offset;
    uint16_t first;

    test_error = 0;
    if (type == 0) cprintf("\nInitiator Synchronous test ...                            ");
    else cprintf("\nMisaligned Scatter/Gather ....                            ");

    start = 32;
    if (parms.FASTclk == 'y') {
        max_period = 875;
        min_period = 100;
        increment = 25;
    } else {
        max_period = 1000;
        min_period = 200;
        increment = 40;
    }

    for (period = max_period; period >= min_period; period -= increment) {
        max_offset = (parms.burst == 'y' || parms.DMA == 'y') ? 7 : 15;
        for (offset = max_offset; offset >= 1; offset--) {
            sync_nego(period, offset);
            if (scsi_error) {
                if (period <= 200) {
                    cprintf("\n  Target cannot support FAST SCSI transfer rate");
                    scsi_error = 0;
                    release_target();
                    return;
                }
                cprintf("\n\n  failed synchronous negotiation");
                test_error = 1;
                return;
            }
            for (i = 0; i < 28; i++) cprintf("\b");
            cprintf(" Period = %04d  Offset = %02d ", period, offset);

            fillbuff('i', start);
            EXSCSI('w');
            if (scsi_error) {
                cprintf("\n  ERROR in sending data!");
                test_error = 1;
                return;
            }
            fillbuff('d', 0xFF);
            if (type == 0) {
                EXSCSI('r');
                if (scsi_error) {
                    cprintf("\n  ERROR in reading data!");
                    test_error = 1;
                    return;
                }
                check_buf(start);
            } else {
                // The byte before the data, then the data one further along.
                dmabyte[0] = static_cast<uint8_t>(start - 1);
                SG_select();
                if (scsi_error) {
                    cprintf("\n  ERROR in reading data!");
                    test_error = 1;
                    return;
                }
                // Two odd, uneven segments; one when the transfer is too
                // short to split.
                first = static_cast<uint16_t>((byte_count / 2) | 1);
                if (first < byte_count) {
                    dma_xfer_data(dmabyte + 1, static_cast<int16_t>(first), 'r');
                    isr(13);
                    if (scsi_error) {
                        cprintf("\n  ERROR at scatter/gather segment boundary!");
                        test_error = 1;
                        return;
                    }
                } else {
                    first = 0;
                }
                SG_finish(dmabyte + static_cast<uint16_t>(1 + first), static_cast<uint16_t>(byte_count - first));
                if (scsi_error) {
                    cprintf("\n  ERROR in reading data!");
                    test_error = 1;
                    return;
                }
                // Every byte the read delivered, where it landed (offsets 1
                // to byte_count), and the byte before them, untouched.
                compare_pattern(0, byte_count + 1, static_cast<uint16_t>(start - 1));
            }
            if (test_error) {
                cprintf("FAIL\n  Data In not equal to Data Out");
                return;
            }
            start = start + 1;
        }
    }
    for (i = 0; i < 27; i++) cprintf("\b");
    for (i = 0; i < 26; i++) cprintf(" ");
    for (i = 0; i < 27; i++) cprintf("\b");
    cprintf("............ pass");
}

void test_driver() {
    platform::Date start, today;
    platform::TimeOfDay begin, now;
    int32_t start_time, current_time;
    int32_t elapsed_time, elapsed_days, elapsed_hours, elapsed_minutes;
    uint32_t pass_count = 0;
    uint16_t test_word = 0;

    test_error = 0;
    parms.detail = 'n';
    platform::get_date(&start);
    platform::get_time(&begin);
    start_time = platform::time_seconds();

    for (;;) {
        platform::get_date(&today);
        platform::get_time(&now);
        current_time = platform::time_seconds();

        // 32-bit wrap-around, as the clock's long did.
        elapsed_time = static_cast<int32_t>(static_cast<uint32_t>(current_time) - static_cast<uint32_t>(start_time));
        elapsed_days = elapsed_time / 86400;
        elapsed_time = elapsed_time - elapsed_days * 86400;
        elapsed_hours = elapsed_time / 3600;
        elapsed_time = elapsed_time - elapsed_hours * 3600;
        elapsed_minutes = elapsed_time / 60;

        clrscr();
        cprintf("\n\n*+*+*+*+*+*+*+*+*+*+*+*+*+*  SPX71 Automatic Test *+*+*+*+*+*+*+*+*+*+*+*+*+*");
        cprintf("\n\npass count      = %12lu d", static_cast<unsigned long>(pass_count));
        cprintf("\tStart test on %02d/%02d/%04d", start.month, start.day, start.year);
        cprintf("  at %02d:%02d", begin.hour, begin.minute);
        cprintf("\t\t\t\t\t\tcurrent loop  %02d/%02d/%04d", today.month, today.day, today.year);
        cprintf("  at %02d:%02d", now.hour, now.minute);
        cprintf("\n\t\t\t\t\t%d days", static_cast<int>(elapsed_days));
        cprintf("  %d hours", static_cast<int>(elapsed_hours));
        cprintf("  %d minutes", static_cast<int>(elapsed_minutes));
        cprintf("\nSelect with ATN = ");
        if (parms.atn == 'n') cprintf("No");
        else cprintf("Yes");

        parms.msg_byte = 0xC0;
        load_regs();

        FIFO_Test();
        if (pause_point()) return;
        x_count_test();
        if (pause_point()) return;
        asynch_test();
        if (pause_point()) return;
        dma_cdb_test();
        if (pause_point()) return;
        if (pause_point()) return;
        synch_test(0);
        if (pause_point()) return;
        if (RCB == 0x11 || RCB == 0xA2) {
            parms.blkcount = 3;
            parms.blksize = 512;
            byte_count = 1536;
            synch_test(1);
            if (pause_point()) return;
        }

        pass_count++;
        test_word = (test_word == 7) ? 0 : static_cast<uint16_t>(test_word + 1);
        if (test_word & 4) test_word |= 2;
        parms.atn = (test_word & 1) ? 'y' : 'n';
        parms.DMA = (test_word & 2) ? 'y' : 'n';
        parms.burst = (test_word & 4) ? 'y' : 'n';

        if (pass_count == 0 || test_error != 0) {
            cprintf("\n\n\n All tests complete");
            pause_flag = 1;
            return;
        }
    }
}

}  // namespace xr71

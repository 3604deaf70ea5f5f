// TARGET71.cpp - target mode: the adapter answers selections as a SCSI
// target and serves Test Unit Ready, Request Sense, Read and Write from the
// data buffer, with disconnect / reselect and SDTR answers.
#include "XR71.h"

namespace xr71 {

namespace {

constexpr uint16_t CMD_PORT = CHIP_BASE + REG_CMD;
constexpr uint16_t FIFO_PORT = CHIP_BASE + REG_FIFO;

// The sense data sent for a Request Sense: current error, ILLEGAL REQUEST.
constexpr uint8_t sense_data[8] = {0x70, 0x00, 0x05, 0x00, 0x00, 0x41, 0xFF, 0x00};
// After an operation code target mode does not serve: ILLEGAL REQUEST,
// INVALID COMMAND OPERATION CODE (20/00); six additional bytes, so that the
// whole of it fits the FIFO.
constexpr uint8_t invalid_opcode_sense[14] = {0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00,
                                              0x06, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00};

// A transfer the buffer and the 16-bit counter can take: 1 to 32 768 bytes.
int length_ok(uint32_t length) { return length != 0 && length <= DMA_BUF_SIZE; }

// The block count of a received command becomes parms.blkcount only when the
// buffer can take that many blocks, so that no later fill, display or
// transfer of the buffer runs past its end.  Returns 0 when it was refused.
int take_blkcount(uint16_t blocks) {
    if (!length_ok(static_cast<uint32_t>(parms.blksize) * blocks)) return 0;
    parms.blkcount = blocks;
    return 1;
}

// Read or write of `blocks` blocks; a length the buffer cannot take is
// answered with CHECK CONDITION, without a disconnect or a data phase.
void read_write(uint16_t blocks, void (*handler)()) {
    if (!take_blkcount(blocks)) {
        statbyte = 2;
        return;
    }
    handler();
}

// Status byte and Command Complete, then the disconnect.
void status_phase() {
    outportb(CMD_PORT, CMD_FLUSH_FIFO);
    outportb(FIFO_PORT, static_cast<uint8_t>(statbyte));
    outportb(FIFO_PORT, 0x00);
    if (parms.detail == 'y') cprintf("\nStatus and Message ... ");
    outportb(CMD_PORT, CMD_TERMINATE);
    isr(54);
    if (scsi_error) return;
    iocount++;
    cprintf("%cnumber IO's = %8lX h    %12lu d", 13, static_cast<unsigned long>(iocount),
            static_cast<unsigned long>(iocount));
}

// The target side of the QTV test: three single data bytes back to back.
void QTV_test() {
    cprintf("\n\nQTV Testing\n\n");
    take_blkcount(cdb[4]);
    if (ID_msg & 0x40) {
        dis_resel();
        if (scsi_error) return;
    }
    outportb(FIFO_PORT, 0x00);
    outportb(CMD_PORT, CMD_SEND_DATA);
    for (i = 0; i < 185; i++) {}
    outportb(FIFO_PORT, 0x00);
    outportb(CMD_PORT, CMD_SEND_DATA);
    for (i = 0; i < 20; i++) {}
    outportb(FIFO_PORT, 0x00);
    outportb(CMD_PORT, CMD_SEND_DATA);
    while (!kbhit()) {}
}

}  // namespace

void target_mode() {
    clrscr();
    cprintf("\n\n     Target Mode\nhit any key to Exit\n\n");
    // Whatever an earlier step left in the FIFO (an initiator that vanished
    // while the chip answered its selection, a step cut short) would be read
    // as the start of the next command.
    outportb(CMD_PORT, CMD_FLUSH_FIFO);

    for (;;) {
        outportb(CMD_PORT, CMD_ENABLE_SELECTION);

        while (!kbhit() && inportb(CHIP_BASE + REG_STATUS) < 0x80) {}
        if (kbhit()) {
            temp = static_cast<int8_t>(getch());
            return;
        }

        status = inportb(CHIP_BASE + REG_STATUS);
        seq = inportb(CHIP_BASE + REG_SEQSTEP) & 0x07;
        intstat = inportb(CHIP_BASE + REG_INTSTAT);
        fifo_flags = inportb(CHIP_BASE + REG_FIFOFLAGS) & 0x1F;

        if (intstat & 0x80) {
            cprintf("\n SCSI Reset Detected");
            load_regs();
        } else {
            if ((intstat & 0x07) == 0) {
                cprintf("\nInterrupt detected, but not Selection or Reselection");
                cprintf("\n  Status Register    = %02X", status);
                cprintf("\n  Interrupt Register = %02X", intstat);
                cprintf("\n  Sequence Step      = %02X", seq);
                cprintf("\n  FIFO Flags         = %02X", fifo_flags);
                cprintf("\n  Command Register   = %02X", inportb(CMD_PORT));
                scsi_error = 1;
                return;
            }
            if (parms.detail == 'y') {
                if (intstat & 0x01) cprintf("\n\nSelected");
                else if (intstat & 0x02) cprintf("\n\nSelected with ATN");
                else cprintf("\n\nReselected");
            }

            if ((status & 0x07) == 6 && intstat == 0x12) {
                serv_ATN();
                if (scsi_error) return;
            } else {
                if ((status & 0x08) == 0) {
                    cprintf("\n  group 2, 3 or 4 Reserved Command ! ");
                    for (i = 0; i < fifo_flags; i++) cprintf(" %02X", inportb(FIFO_PORT));
                    scsi_error = 1;
                    getch();
                    return;
                }

                // The bus ID byte of the selection comes first; the identify
                // message follows only when the initiator selected with ATN.
                // Without one, the command has no disconnect privilege.
                inportb(FIFO_PORT);
                if (intstat & 0x02) ID_msg = inportb(FIFO_PORT);
                else ID_msg = 0x80;
                fifo_flags = inportb(CHIP_BASE + REG_FIFOFLAGS) & 0x1F;
                if (fifo_flags > CDB_BUF_SIZE) fifo_flags = CDB_BUF_SIZE;
                for (i = 0; i < fifo_flags; i++) cdb[i] = inportb(FIFO_PORT);

                // Sense data lasts until the next command; a Request Sense
                // takes it.
                if (cdb[0] != 0x03 || cdb[5] == 0xAA) pending_sense = 0;
                if (cdb[5] == 0xAA) {
                    QTV_test();
                } else {
                    switch (cdb[0]) {
                    case 0x00: Ttest_ready(); break;
                    case 0x03: Trqsense(); break;
                    case 0x08: read_write(cdb[4], Tread); break;
                    case 0x0A: read_write(cdb[4], Twrite); break;
                    case 0x28: read_write(static_cast<uint16_t>(cdb[7] * 256 + cdb[8]), Tread); break;
                    case 0x2A: read_write(static_cast<uint16_t>(cdb[7] * 256 + cdb[8]), Twrite); break;
                    default:
                        // Not served here: CHECK CONDITION, and the sense
                        // tells why.
                        cprintf("\n unsupported command");
                        for (i = 0; i < fifo_flags; i++) cprintf("%02X ", cdb[i]);
                        statbyte = 2;
                        pending_sense = 1;
                        break;
                    }
                }

                if (scsi_error) return;
                status_phase();
                if (scsi_error) return;
            }
        }

        if (kbhit()) return;
    }
}

void serv_ATN() {
    uint16_t n, k, agreed, configured;
    int16_t period, offset, count;

    if (parms.detail == 'y') cprintf("\nMessage Out ... ");
    do {
        outportb(CMD_PORT, CMD_RECEIVE_MESSAGE);
        isr(57);
    } while (scsi_error == 0 && (intstat & 0x10));
    if (scsi_error) return;
    if (parms.detail == 'y') cprintf("complete");

    // Bus ID, identify, then the message; the FIFO is drained, what does not
    // fit SDTR_in is dropped.
    n = inportb(CHIP_BASE + REG_FIFOFLAGS) & 0x1F;
    for (k = 0; k < n; k++) {
        uint8_t b = inportb(FIFO_PORT);
        if (k < sizeof SDTR_in) SDTR_in[k] = b;
    }
    if (n > sizeof SDTR_in) n = sizeof SDTR_in;

    // A message too short to be an SDTR is not judged by bytes left over from
    // an earlier one.
    if (n < 7 || SDTR_in[2] != 0x01 || SDTR_in[3] != 0x03 || SDTR_in[4] != 0x01) {
        cprintf("\n  ERROR! Unsupported Message ");
        for (k = 0; k < n; k++) cprintf("%02X ", SDTR_in[k]);
        scsi_error = 1;
        return;
    }

    period = static_cast<int16_t>(SDTR_in[5] * 4);
    offset = SDTR_in[6];
    if (parms.detail == 'y') {
        cprintf("\n  SDTR Message received");
        for (k = 2; k <= 6; k++) cprintf(" %02X", SDTR_in[k]);
        cprintf("\n  Period = %d  Offset = %d", period, offset);
    }

    if (offset > 16) {
        cprintf("\n  ERROR! Offset out of range (zero minimum 16 maximum)");
        scsi_error = 1;
        return;
    }

    if (parms.FASTclk == 'y') {
        if (period < 100 || period > 1000) {
            cprintf("\n  ERROR! Period out of range (100 ns minimum 1000 ns maximum)");
            scsi_error = 1;
            return;
        }
        if (period < 200) parms.FAST_SCSI = 'y';
        count = static_cast<int16_t>(sync_clocks(static_cast<uint16_t>(period), 25));
    } else {
        if (period < 200 || period > 1000) {
            cprintf("\n  ERROR! Period out of range (200 ns minimum 1000 ns maximum)\n");
            outportb(CMD_PORT, CMD_FLUSH_FIFO);
            outportb(FIFO_PORT, 0x07);
            outportb(CMD_PORT, CMD_SEND_MESSAGE);
            if (parms.detail == 'y') cprintf("\nReject SDTR Message ... ");
            isr(55);
            if (parms.detail == 'y') cprintf("\nDisconnect\n");
            outportb(CMD_PORT, CMD_DISCONNECT);
            return;
        }
        count = static_cast<int16_t>(sync_clocks(static_cast<uint16_t>(period), 40));
    }

    // The answer offers no more than was asked for and than this side is
    // set up for; a period longer than the register holds is answered
    // asynchronous.  The configured offset stays for the next SDTR.
    agreed = offset < static_cast<int16_t>(parms.sync_offset) ? static_cast<uint16_t>(offset) : parms.sync_offset;
    if (agreed > SYNC_OFFSET_MAX) agreed = SYNC_OFFSET_MAX;
    if (count > static_cast<int16_t>(SYNC_PERIOD_MAX_CLOCKS)) agreed = 0;
    else parms.sync_period = static_cast<uint16_t>(count);
    if (parms.detail == 'y') {
        if (count > static_cast<int16_t>(SYNC_PERIOD_MAX_CLOCKS))
            cprintf("\n  Period takes %d clocks, more than the period register holds (%d): asynchronous", count,
                    SYNC_PERIOD_MAX_CLOCKS);
        cprintf("\n  Synchronous Transfer Period register set to %d (%d ns)", parms.sync_period,
                parms.sync_period * (parms.FASTclk == 'y' ? 25 : 40));
        cprintf("\n  Synchronous Offset register set to %d", agreed);
        cprintf("\nMessage In; SDTR message ... ");
    }

    for (k = 0; k < 4; k++) SDTR_out[k] = SDTR_in[k + 2];
    SDTR_out[4] = static_cast<uint8_t>(agreed);
    for (k = 0; k < 5; k++) outportb(FIFO_PORT, SDTR_out[k]);
    outportb(CMD_PORT, CMD_SEND_MESSAGE);
    isr(55);
    if (scsi_error) return;

    if (parms.detail == 'y') cprintf("\nDisconnnect\n");
    outportb(CMD_PORT, CMD_DISCONNECT);
    configured = parms.sync_offset;
    parms.sync_offset = agreed;
    load_regs();
    parms.sync_offset = configured;
}

void Ttest_ready() {
    cprintf("\nTest Unit Ready");
    outportb(CMD_PORT, CMD_FLUSH_FIFO);
    statbyte = 0;
}

void Trqsense() {
    const uint8_t* sense = pending_sense ? invalid_opcode_sense : sense_data;
    uint16_t length = pending_sense ? sizeof invalid_opcode_sense : sizeof sense_data;
    // No more than the allocation length; 0 asks for four bytes.
    uint16_t allocation = cdb[4] == 0 ? 4 : cdb[4];

    if (length > allocation) length = allocation;
    pending_sense = 0;
    outportb(CMD_PORT, CMD_FLUSH_FIFO);
    for (i = 0; i < static_cast<int16_t>(length); i++) outportb(FIFO_PORT, sense[i]);
    if (parms.detail == 'y') cprintf("\nRequest Sense Data In ... ");
    outportb(CMD_PORT, CMD_SEND_DATA);
    isr(52);
    statbyte = scsi_error ? 2 : 0;
}

void Tread() {
    uint32_t length = static_cast<uint32_t>(parms.blksize) * parms.blkcount;

    // A length of 0, or one the buffer or the counter cannot take, is
    // refused with CHECK CONDITION before any disconnect or data phase.
    if (!length_ok(length)) {
        statbyte = 2;
        return;
    }
    if (ID_msg & 0x40) dis_resel();
    if (scsi_error) return;
    if (parms.detail == 'y') cprintf("\nData In ... ");
    byte_count = length;
    initIBMdma(dmabyte, byte_count, 'w');
    outportb(CMD_PORT, CMD_FLUSH_FIFO);
    outportb(CHIP_BASE + REG_TCLO, static_cast<uint8_t>(byte_count & 0xFF));
    outportb(CHIP_BASE + REG_TCMID, static_cast<uint8_t>((byte_count >> 8) & 0xFF));
    outportb(CMD_PORT, CMD_DMA | CMD_NOP);
    outportb(CMD_PORT, CMD_DMA | CMD_SEND_DATA);
    isr(53);
    statbyte = scsi_error ? 2 : 0;
}

void Twrite() {
    uint32_t length = static_cast<uint32_t>(parms.blksize) * parms.blkcount;

    if (!length_ok(length)) {
        statbyte = 2;
        return;
    }
    if (ID_msg & 0x40) dis_resel();
    if (scsi_error) return;
    if (parms.detail == 'y') cprintf("\nData Out ... ");
    byte_count = length;
    initIBMdma(dmabyte, byte_count, 'r');
    outportb(CMD_PORT, CMD_FLUSH_FIFO);
    outportb(CHIP_BASE + REG_TCLO, static_cast<uint8_t>(byte_count & 0xFF));
    outportb(CHIP_BASE + REG_TCMID, static_cast<uint8_t>((byte_count >> 8) & 0xFF));
    outportb(CMD_PORT, CMD_DMA | CMD_RECEIVE_DATA);
    isr(53);
    statbyte = scsi_error ? 2 : 0;
}

void dis_resel() {
    if (parms.detail == 'y') cprintf("\nMessage In: Save Data pointers and Disconnect Message ... ");
    outportb(CMD_PORT, CMD_FLUSH_FIFO);
    outportb(FIFO_PORT, 0x02);
    outportb(FIFO_PORT, 0x04);
    outportb(CMD_PORT, CMD_SEND_MESSAGE_DISCONNECT);
    isr(54);
    if (scsi_error) return;
    for (i = 0; i < 800; i++) {}
    if (parms.detail == 'y') cprintf("\n\nReSelect ... ");
    outportb(FIFO_PORT, 0x80);
    outportb(CMD_PORT, CMD_RESELECT);
    isr(56);
}

}  // namespace xr71

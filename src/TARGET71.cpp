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
// After a command refused with CHECK CONDITION: ILLEGAL REQUEST with the
// additional sense code of pending_sense (0x20 INVALID COMMAND OPERATION
// CODE, 0x24 INVALID FIELD IN CDB), qualifier 0; six additional bytes, so
// that the whole of it fits the FIFO.
constexpr uint8_t ASC_AT = 12;
constexpr uint8_t illegal_request_sense[14] = {0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00,
                                               0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// A transfer the buffer and the 16-bit counter can take: 1 to 32 768 bytes.
int length_ok(uint32_t length) { return length != 0 && length <= DMA_BUF_SIZE; }

// Set while a command of another initiator is served between our disconnect
// and our reselection: it moves its data at once, without a disconnect of
// its own.
uint8_t serving_between = 0;

// Set when a bus reset came while a disconnected command waited for its
// reselection: the reset ended that command, which goes no further (no data,
// no status), and target mode waits for the next selection.
uint8_t reset_while_disconnected = 0;

// Read or write of `blocks` blocks.  No blocks (a 10-byte command's 0)
// moves no data and is GOOD; a length the buffer cannot take is answered
// CHECK CONDITION, INVALID FIELD IN CDB, without a disconnect or a data
// phase, and parms.blkcount keeps its value, so that no later fill, display
// or transfer of the buffer runs past its end.
void read_write(uint32_t blocks, void (*handler)()) {
    if (blocks == 0) {
        statbyte = 0;
        return;
    }
    if (!length_ok(static_cast<uint32_t>(parms.blksize) * blocks)) {
        statbyte = 2;
        pending_sense = 0x24;
        return;
    }
    parms.blkcount = static_cast<uint16_t>(blocks);
    handler();
}

// The bus ID of the initiator in a selection's bus ID byte: the bit beside
// our own.  A byte without exactly one other bit names nobody: the target
// setting is taken.
uint8_t initiator_of(uint8_t id_byte) {
    uint8_t others = static_cast<uint8_t>(id_byte & ~(1u << (parms.mid & 7)));
    if (others == 0 || (others & (others - 1)) != 0) return static_cast<uint8_t>(parms.tid & 7);
    uint8_t id = 0;
    while (!(others & 1)) {
        others >>= 1;
        id++;
    }
    return id;
}

// The synchronous settings agreed with the initiator whose command is
// served go into the chip before any data phase; asynchronous when it has
// not negotiated.
void load_initiator_sync() {
    outportb(CHIP_BASE + REG_SYNC_PERIOD, T_sync_period[T_initiator & 7]);
    outportb(CHIP_BASE + REG_SYNC_OFFSET, static_cast<uint8_t>((parms.REQ_ACK << 4) | T_sync_offset[T_initiator & 7]));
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
    if (length_ok(static_cast<uint32_t>(parms.blksize) * cdb[4])) parms.blkcount = cdb[4];
    if ((ID_msg & 0x40) && !serving_between) {
        dis_resel();
        if (scsi_error || reset_while_disconnected) return;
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

// The selection whose snapshot was just taken (not a bus reset): the
// command is read, served and ended with its status.
void serve_selection() {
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
        return;
    }
    if ((status & 0x08) == 0) {
        cprintf("\n  group 2, 3 or 4 Reserved Command ! ");
        for (i = 0; i < fifo_flags; i++) cprintf(" %02X", inportb(FIFO_PORT));
        scsi_error = 1;
        getch();
        return;
    }

    // The bus ID byte of the selection comes first: it names the initiator,
    // which a disconnected command reselects and whose synchronous
    // agreement its data phases use.  The identify message follows only
    // when the initiator selected with ATN; without one, the command has no
    // disconnect privilege.
    T_initiator = initiator_of(inportb(FIFO_PORT));
    if (intstat & 0x02) ID_msg = inportb(FIFO_PORT);
    else ID_msg = 0x80;
    fifo_flags = inportb(CHIP_BASE + REG_FIFOFLAGS) & 0x1F;
    if (fifo_flags > CDB_BUF_SIZE) fifo_flags = CDB_BUF_SIZE;
    for (i = 0; i < fifo_flags; i++) cdb[i] = inportb(FIFO_PORT);
    load_initiator_sync();

    // The target side of the bench's QTV test: its 6-byte read with control
    // byte AA.  Every other command is served as what it is.
    const int qtv = cdb[0] == 0x08 && cdb[5] == 0xAA;
    // Sense data lasts until the next command; a Request Sense takes it.
    if (cdb[0] != 0x03 || qtv) pending_sense = 0;
    if (qtv) {
        QTV_test();
    } else {
        switch (cdb[0]) {
        // Read(6) and Write(6): a transfer length of 0 means 256 blocks.
        case 0x00: Ttest_ready(); break;
        case 0x03: Trqsense(); break;
        case 0x08: read_write(cdb[4] == 0 ? 256u : cdb[4], Tread); break;
        case 0x0A: read_write(cdb[4] == 0 ? 256u : cdb[4], Twrite); break;
        case 0x28: read_write(static_cast<uint32_t>(cdb[7] * 256 + cdb[8]), Tread); break;
        case 0x2A: read_write(static_cast<uint32_t>(cdb[7] * 256 + cdb[8]), Twrite); break;
        default:
            // Not served here: CHECK CONDITION, and the sense tells why.
            cprintf("\n unsupported command");
            for (i = 0; i < fifo_flags; i++) cprintf("%02X ", cdb[i]);
            statbyte = 2;
            pending_sense = 0x20;
            break;
        }
    }

    if (scsi_error) return;
    if (reset_while_disconnected) {
        reset_while_disconnected = 0;
        return;
    }
    status_phase();
}

// Another initiator selected us while a disconnected command waited for its
// reselection: its command is served now, from start to status, and the
// disconnected one's state comes back afterwards.
void serve_between() {
    const uint8_t id = T_initiator, identify = ID_msg;
    const uint16_t blocks = parms.blkcount;
    uint8_t saved_cdb[CDB_BUF_SIZE];
    for (i = 0; i < static_cast<int16_t>(CDB_BUF_SIZE); i++) saved_cdb[i] = cdb[i];

    serving_between = 1;
    serve_selection();
    serving_between = 0;

    for (i = 0; i < static_cast<int16_t>(CDB_BUF_SIZE); i++) cdb[i] = saved_cdb[i];
    parms.blkcount = blocks;
    ID_msg = identify;
    T_initiator = id;
}

}  // namespace

void Tsync_reset() {
    for (uint16_t k = 0; k < 8; k++) T_sync_period[k] = T_sync_offset[k] = 0;
}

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
            // Every initiator is asynchronous again.  A selection the reset
            // cut short may have left its bus ID byte in the FIFO, in front
            // of the next one's.
            outportb(CMD_PORT, CMD_FLUSH_FIFO);
            cprintf("\n SCSI Reset Detected");
            Tsync_reset();
            load_regs();
        } else {
            serve_selection();
            if (scsi_error) return;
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
    // The bus ID byte names the initiator that negotiates.
    if (n > 0) T_initiator = initiator_of(SDTR_in[0]);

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
            T_sync_offset[T_initiator & 7] = 0;  // asynchronous with it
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
    // What was agreed holds for this initiator's data phases from now on,
    // until the next SDTR with it or a bus reset.
    T_sync_period[T_initiator & 7] = static_cast<uint8_t>(parms.sync_period);
    T_sync_offset[T_initiator & 7] = static_cast<uint8_t>(agreed);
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
    uint8_t refused[sizeof illegal_request_sense];
    for (i = 0; i < static_cast<int16_t>(sizeof refused); i++) refused[i] = illegal_request_sense[i];
    refused[ASC_AT] = pending_sense;
    const uint8_t* sense = pending_sense ? refused : sense_data;
    uint16_t length = pending_sense ? sizeof refused : sizeof sense_data;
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
    if ((ID_msg & 0x40) && !serving_between) dis_resel();
    if (scsi_error || reset_while_disconnected) return;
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
    if ((ID_msg & 0x40) && !serving_between) dis_resel();
    if (scsi_error || reset_while_disconnected) return;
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
    for (;;) {
        if (parms.detail == 'y') cprintf("\n\nReSelect ... ");
        // The initiator whose command it is; the identify byte goes into
        // the FIFO before selection is enabled, so it stands in front of
        // whatever a selection by another initiator brings meanwhile.
        outportb(CHIP_BASE + REG_DEST_ID, T_initiator);
        outportb(FIFO_PORT, 0x80);
        outportb(CMD_PORT, CMD_ENABLE_SELECTION);
        outportb(CMD_PORT, CMD_RESELECT);
        isr_wait();
        if (!kbhit() && (intstat & 0x80)) {
            // A bus reset: the initiator has forgotten the command, and every
            // initiator is asynchronous again.  The identify byte that waited
            // in the FIFO for the reselection goes: left there, it would
            // stand in front of the next selection's bus ID byte.
            outportb(CMD_PORT, CMD_FLUSH_FIFO);
            cprintf("\n SCSI Reset Detected");
            Tsync_reset();
            load_regs();
            reset_while_disconnected = 1;
            return;
        }
        if (kbhit() || !(intstat & 0x03)) break;
        // Selected by another initiator before our reselection won the bus:
        // the chip gave the reselection up.  That command is served first;
        // the identify byte we put in the FIFO is taken back.
        inportb(FIFO_PORT);
        fifo_flags = inportb(CHIP_BASE + REG_FIFOFLAGS) & 0x1F;
        serve_between();
        if (scsi_error) return;
    }
    outportb(CHIP_BASE + REG_DEST_ID, static_cast<uint8_t>(parms.tid));
    isr_end(56);
    if (!scsi_error) load_initiator_sync();  // a command served between may have loaded others
}

}  // namespace xr71

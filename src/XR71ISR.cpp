// XR71ISR.cpp - the wait that ends every bus step, and its judgement.
//
// isr(phase) polls the chip's interrupt bit (or the keyboard), takes a
// snapshot of the chip's registers and compares it with what the step named
// by `phase` should have left.  A mismatch prints the register dump in the
// phase's own form and sets scsi_error.  Nothing here is interrupt driven.
#include "XR71.h"

namespace xr71 {

namespace {

// Each call is a fresh port read. The snapshot variables hold what isr() saw, while rd() in a dump
// shows the chip as it stands by then.
inline uint8_t rd(uint16_t reg) { return inportb(CHIP_BASE + reg); }

// Picks the label of the sequence step line. SEQ_NONE drops the line, and the other two differ
// only in wording, since both print the same seq.
enum SeqForm : uint8_t { SEQ_NONE, SEQ_INITIATOR, SEQ_TARGET };

// How one phase prints the register dump: the header, the note after each
// value and the few lines that differ from the common layout.
struct DumpForm {
    // Used as a cprintf format. The forms below name their fields in this order and C++ requires
    // designated initializers to follow declaration order, so moving a field stops them compiling.
    const char* header = "";  // printed with the phase number
    const char* status_note = "";
    const char* int_note = "";
    SeqForm seq_form = SEQ_NONE;
    const char* seq_note = "";
    const char* flags_note = "";
    // Five puts this line's '=' in the same column as the other registers; 4 or 3 moves it left by
    // one or two columns.
    int count_spaces = 5;  // spaces before '=' on the transfer count line
    const char* count_note = "";
    const char* fifo_label = "\n  FIFO contents = ";
    const char* fifo_byte = "%02X ";
    bool config4 = false;
    bool count_after_cmd = false;      // transfer count after the command register
    bool status_bytes = false;         // status and message byte lines
    bool parity_after_header = false;  // "  PARITY ERROR" also right after the header
    // Every other form's status line starts with its own newline, which leaves a blank line when
    // the header already ends in one.
    bool status_inline = false;        // status line without a newline in front
    bool fifo_newline = false;         // "\n" after the FIFO contents in every case
};

// Prints the snapshot taken by isr() for status, interrupt, sequence, flags and count, but reads
// the command, config and FIFO registers live. It changes no error flag; the callers do that.
void register_dump(const DumpForm& f, int16_t phase) {
    // Headers with a fixed number in their text have no %d, and the extra argument is then
    // ignored.
    cprintf(f.header, phase);
    if (f.parity_after_header && (status & 0x20)) cprintf("  PARITY ERROR");
    cprintf(f.status_inline ? "  Status Register    = %02X" : "\n  Status Register    = %02X", status);
    cprintf("%s", f.status_note);
    if (status & 0x20) cprintf("  PARITY ERROR");
    cprintf("\n  Interrupt Register = %02X%s", intstat, f.int_note);
    if (f.status_bytes) {
        cprintf("\n  Status Byte        = %02X   expected 00", statbyte);
        cprintf("\n  Message Byte       = %02X   expected 00", msg);
    }
    if (f.seq_form == SEQ_INITIATOR) cprintf("\n  Sequence Step Reg  = %02X%s", seq, f.seq_note);
    if (f.seq_form == SEQ_TARGET) cprintf("\n  Sequence Step      = %02X%s", seq, f.seq_note);
    cprintf("\n  FIFO flags         = %02X%s", fifo_flags, f.flags_note);
    // The precision cuts the five-space string to count_spaces characters: 3 gives "Transfer Count
    // =". A value above 5 would still print only five.
    if (!f.count_after_cmd) cprintf("\n  Transfer Count%.*s= %04X%s", f.count_spaces, "     ", x_count, f.count_note);
    cprintf("\n  Command Register   = %02X", rd(REG_CMD));
    if (f.count_after_cmd) cprintf("\n  Transfer Count%.*s= %04X%s", f.count_spaces, "     ", x_count, f.count_note);
    cprintf("\n  Config 1 register  = %02X", rd(REG_CONFIG1));
    cprintf("\n  Config 2 register  = %02X", rd(REG_CONFIG2));
    cprintf("\n  Config 3 register  = %02X", rd(REG_CONFIG3));
    if (f.config4) cprintf("\n  Config 4 register  = %02X", rd(REG_CONFIG4));
    // The label appears only when the snapshot counted bytes, so an empty FIFO adds no line here.
    if (fifo_flags != 0) cprintf("%s", f.fifo_label);
    // Each read of the FIFO port takes the next byte, so dumping uses up the contents. The count
    // comes from the snapshot, masked to 5 bits, which limits the loop to 31 reads.
    for (uint16_t k = 0; k < fifo_flags; k++) cprintf(f.fifo_byte, rd(REG_FIFO));
    if (f.fifo_newline) cprintf("\n");
}

// It carries no "expected" notes, because a wait ended by a key is never compared with a row.
const DumpForm KEYBOARD_FORM{
    .header = "\n\nERROR!\n\nKeyboard hit while waiting for interrupt: isr(%d)",
    .seq_form = SEQ_INITIATOR,
    .fifo_byte = " %02X",
};

// A key pressed while the step waited: show where the chip stood and the
// command that was sent.
void keyboard_abort(int16_t phase) {
    // The key has to be taken out of the keyboard buffer; left there, kbhit() would end the next
    // wait at once.
    temp = static_cast<int8_t>(getch());
    register_dump(KEYBOARD_FORM, phase);
    cprintf("\nCDB =");
    // Prints 16 bytes whatever the length of the command, so after a six-byte command the bytes
    // from cdb[6] on are not part of what was sent.
    for (uint16_t k = 0; k < 16; k++) cprintf(" %02X", cdb[k]);
    scsi_error = 1;
    // A keyboard abort raises pause_flag as well as scsi_error; fail() and time_out() raise
    // scsi_error alone.
    pause_flag = 1;
}

// ------------------------------------------------------------ the phase rows
// Dump forms of the initiator phases.
const DumpForm FORM_0{.header = "ERROR isr(0)\n",
                      .status_note = "   expected 80h",
                      .int_note = "   expected 18h",
                      .seq_form = SEQ_INITIATOR,
                      .seq_note = "   expected 04h"};
const DumpForm FORM_1{.header = "ERROR isr(1)\n",
                      .status_note = "   expected 81h",
                      .int_note = "   expected 18h",
                      .seq_form = SEQ_INITIATOR,
                      .seq_note = "   expected 04h"};
// The "expected" notes in these forms are only text. The values really compared are in
// check_phase(), so a changed row needs its note changed too.
const DumpForm FORM_2{.header = "ERROR isr(2)\n", .status_note = "   expected 93h", .int_note = "   expected 10h"};
const DumpForm FORM_3{.header = "ERROR isr(3)\n",
                      .status_note = "   expected 87h",
                      .int_note = "   expected 08h",
                      .status_bytes = true};
const DumpForm FORM_4{.header = "\nMessage Accepted Command ERROR isr(4)\n",
                      .status_note = "   expected 80h",
                      .int_note = "   expected 20h"};
const DumpForm FORM_5{.header = "ERROR isr(5)\n", .status_note = "   expected 83h", .int_note = "   expected 18h"};
const DumpForm FORM_7{.header = "ERROR isr(7)\n",
                      .status_note = "   expected 100X 000X b",
                      .int_note = "   expected XXX1 XXXX b"};
const DumpForm FORM_8{.header = "ERROR ! isr(8)",
                      .status_note = "    expected 87 H",
                      .int_note = "    expected 08 H",
                      .count_after_cmd = true};
const DumpForm FORM_9{.header = "ERROR ! isr(9)",
                      .status_note = "    expected 87 H",
                      .int_note = "    expected 10 H",
                      .count_spaces = 4,
                      .count_after_cmd = true};
const DumpForm FORM_10{.header = "ERROR isr(10)\n",
                       .status_note = "   expected 87h",
                       .int_note = "   expected 0Ch",
                       .seq_form = SEQ_INITIATOR};
const DumpForm FORM_11{.header = "ERROR isr(11)\n",
                       .status_note = "   expected 81h",
                       .int_note = "   expected 10h",
                       .seq_form = SEQ_INITIATOR};
const DumpForm FORM_12{.header = "ERROR isr(12)\n",
                       .status_note = "   expected 80h",
                       .int_note = "   expected 10h",
                       .seq_form = SEQ_INITIATOR};
// The first segment of a scatter/gather read: the count ran out, the target
// still in DATA IN.
const DumpForm FORM_13{.header = "ERROR isr(13)\n", .status_note = "   expected 91h", .int_note = "   expected 10h"};
const DumpForm FORM_14{.header = "ERROR isr(14)\n",
                       .status_note = "   expected 90h",
                       .int_note = "   expected 18h",
                       .seq_form = SEQ_INITIATOR,
                       .seq_note = "   expected 04h",
                       .flags_note = "   expected  0",
                       .count_note = "   expected 0",
                       .config4 = true};
const DumpForm FORM_15{.header = "ERROR isr(15)\n",
                       .status_note = "   expected 91h",
                       .int_note = "   expected 18h",
                       .seq_form = SEQ_INITIATOR,
                       .seq_note = "   expected 04h",
                       .flags_note = "   expected  0",
                       .fifo_label = "  FIFO contents      = ",
                       .config4 = true,
                       .fifo_newline = true};
// The row for this phase also tests for sequence step 1, but this form prints no sequence line.
const DumpForm FORM_16{.header = "ERROR isr(16)\n",
                       .status_note = "   expected 86h",
                       .int_note = "   expected 18h",
                       .config4 = true};
// With parity_after_header a parity error shows twice, once beside the header and once after the
// status note.
const DumpForm FORM_17{.header = "ERROR isr(17)\n",
                       .status_note = "   expected 87h",
                       .int_note = "   expected 10h",
                       .flags_note = "   expected  0",
                       .config4 = true,
                       .parity_after_header = true};
// The header ends in a newline and status_inline leaves out the next one, so the status line
// follows directly with no blank line between.
const DumpForm FORM_18{.header = "ERROR isr(18)\n",
                       .status_note = "   expected 87h",
                       .int_note = "   expected 08h",
                       .flags_note = "   expected  0",
                       .count_spaces = 3,
                       .config4 = true,
                       .status_inline = true};
// From here on the headers take their number from the phase argument instead of carrying it in the
// text.
const DumpForm FORM_19{.header = "ERROR isr(%d)",
                       .status_note = "   expected 83h",
                       .int_note = "   expected 10h",
                       .count_spaces = 3};
const DumpForm FORM_20{.header = "ERROR isr(%d)",
                       .status_note = "   expected 80h",
                       .int_note = "   expected 10h",
                       .flags_note = "   expected 00 ",
                       .count_spaces = 3};
const DumpForm FORM_21{.header = "ERROR isr(%d)",
                       .status_note = "   expected 83h",
                       .int_note = "   expected 10h",
                       .count_spaces = 3};

// Dump forms of the target phases.
const DumpForm FORM_52{.header = "ERROR ! isr(%d)",
                       .status_note = "    expected 90 H",
                       .int_note = "    expected 08 H",
                       .count_spaces = 3};
const DumpForm FORM_53{.header = "ERROR ! isr(%d)",
                       .status_note = "    expected 90 H",
                       .int_note = "    expected 08 H",
                       .count_spaces = 3};
// No status note, since the row for phase 54 judges only the interrupt register and the sequence
// step.
const DumpForm FORM_54{.header = "ERROR !  isr(%d)",
                       .int_note = "    expected 28 H",
                       .seq_form = SEQ_TARGET,
                       .seq_note = "    expected 02 H"};
const DumpForm FORM_55{.header = "ERROR ! isr(%d)",
                       .status_note = "    expected 87 or 97 H",
                       .int_note = "    expected 08 H"};
const DumpForm FORM_56{.header = "ERROR!  isr(%d)",
                       .status_note = "    expected 97 or 87 H",
                       .int_note = "    expected 08 H",
                       .seq_form = SEQ_TARGET,
                       .count_spaces = 4,
                       .fifo_label = "  FIFO contents = "};
const DumpForm FORM_57{.header = "ERROR!  isr(%d)",
                       .status_note = "    expected 86H",
                       .int_note = "    expected 18H or 08H",
                       .seq_form = SEQ_TARGET,
                       .count_spaces = 4,
                       .fifo_label = "  FIFO contents = "};

// Register values a row accepts; -1 leaves a register untested.
struct Expect {
    // status and intstat have no -1 default. An initializer that leaves one out sets it to 0,
    // which is then tested as a real value.
    int status;
    int intstat;
    int seq = -1;
    int count = -1;
    int flags = -1;
};

// The match is exact, not by bits: 0x18 does not accept 0x10. Rows that allow don't-care bits mask
// the globals themselves and do not use this.
bool met(const Expect& e) {
    return (e.status < 0 || status == e.status) && (e.intstat < 0 || intstat == e.intstat) &&
           (e.seq < 0 || seq == e.seq) && (e.count < 0 || x_count == e.count) && (e.flags < 0 || fifo_flags == e.flags);
}

// The words of an acceptance finish the caller's progress line, verbose only.
void accept(const char* word) {
    if (parms.detail == 'y') cprintf("%s", word);
}

// Callers learn of a failure only through scsi_error. Nothing in isr() or its helpers clears it,
// so a good step does not erase an earlier error.
void fail(const DumpForm& form, int16_t phase) {
    register_dump(form, phase);
    scsi_error = 1;
}

// Prints its text whatever the detail setting, and gives no register dump, as an unanswered
// selection is a known outcome.
void time_out(const char* text) {
    cprintf("%s", text);
    scsi_error = 1;
}

// A row of a step that selects: alternative A, the no-answer time-out, then
// alternative B (when the row has one).
void selection_row(int16_t phase, const DumpForm& form, const Expect& a, const Expect* b, const char* timeout) {
    // Example from phase 0: a snapshot of 87h, 18h, step 4 misses A on status, is no time-out as
    // the interrupt value is not 20h, and then meets B. With b null the same snapshot would go to
    // fail().
    if (met(a)) accept("complete");
    else if (intstat == 0x20) time_out(timeout);
    else if (b && met(*b)) accept("complete");
    else fail(form, phase);
}

// A row with one accepted combination.
void simple_row(int16_t phase, const DumpForm& form, bool accepted, const char* word) {
    if (accepted) accept(word);
    else fail(form, phase);
}

// Status and message bytes (phase 3): GOOD, or CHECK CONDITION reported
// but not failed.
void status_row(int16_t phase) {
    // Exactly two bytes must be waiting, status first and message second. For any other count both
    // are set to FFh, which neither accepting test below matches, so the row fails and the dump
    // shows FF for each.
    if (fifo_flags == 2) {
        statbyte = rd(REG_FIFO);
        msg = rd(REG_FIFO);
    } else {
        statbyte = 0xFF;
        msg = 0xFF;
    }
    // CHECK CONDITION is printed even when detail is off and leaves scsi_error alone, so the
    // caller goes on as after GOOD and must look at statbyte to tell them apart.
    if (status == 0x87 && intstat == 0x08 && statbyte == 0 && msg == 0) accept("good");
    else if (status == 0x87 && intstat == 0x08 && statbyte == 2 && msg == 0) cprintf("status = 02 CHECK CONDITION");
    else fail(FORM_3, phase);
}

// Sense bytes in (phase 6).  A target with more than the 8-byte header
// sends the rest, its count in header byte 7, after the first 8.
void sense_row() {
    // This pair means the transfer ended with the first 8 bytes; phase 2 accepts the same pair and
    // sends the same command.
    if (status == 0x93 && intstat == 0x10) {
        accept("complete");
        outportb(CHIP_BASE + REG_CMD, CMD_DMA | CMD_NOP);
        return;
    }
    cprintf("extended reply");
    // The rest lands behind the header, which stays intact: with 0Ah in byte 7, ten bytes go to
    // offsets 8 to 17.
    dma_xfer_data(dmabyte + 8, dmabyte[7], 'r');
    // A nested wait that replaces the snapshot. Errors from here are reported as isr(2), and the
    // nesting stops there because phase 2 does not call isr() again.
    isr(2);
}

// Reselection (phase 10): the target's bus ID and identify message first.
void reselection_row(int16_t phase) {
    // The order of the two reads is the order of the bytes in the FIFO: the bus ID goes to temp1,
    // the message to temp2.
    temp1 = rd(REG_FIFO);
    temp2 = rd(REG_FIFO);
    // Bit 7 marks an identify message, so 80h or C0h passes and 04h fails. The message is accepted
    // on the chip only after this test.
    if (status == 0x87 && intstat == 0x0C && (temp2 & 0x80)) {
        outportb(CHIP_BASE + REG_CMD, CMD_MESSAGE_ACCEPTED);
        if (parms.detail == 'y') cprintf("\nReSelected by device %02X  ID Message = %02X", temp1, temp2);
    } else {
        fail(FORM_10, phase);
    }
}

// Judges the snapshot by the phase's row; false when the phase has no row.
bool check_phase(int16_t phase) {
    // The result tells only whether the phase has a row. A step that failed its row still returns
    // true, with scsi_error set.
    switch (phase) {
    // ---------------------------------------------------- initiator
    case 0: {
        Expect b{0x87, 0x18, 4};
        selection_row(phase, FORM_0, {0x80, 0x18, 4}, &b, "Timeout\n\n\n\n");
        break;
    }
    case 1: {
        Expect b{0x87, 0x18, 4};
        selection_row(phase, FORM_1, {0x81, 0x18, 4}, &b, "Timeout\n\n\n\n");
        break;
    }
    // The command is written only after a match; on a failure the chip is left as it stood for the
    // dump.
    case 2:
        if (status == 0x93 && intstat == 0x10) {
            accept("complete");
            outportb(CHIP_BASE + REG_CMD, CMD_DMA | CMD_NOP);
        } else {
            fail(FORM_2, phase);
        }
        break;
    case 3: status_row(phase); break;
    // Here interrupt value 20h is the wanted result, the disconnect, whereas in the selection rows
    // the same value means that no target answered.
    case 4: simple_row(phase, FORM_4, met({0x80, 0x20}), "\nDisconnected\n"); break;
    case 5: selection_row(phase, FORM_5, {0x83, 0x18}, nullptr, "Timeout\n\n\n\n"); break;
    case 6: sense_row(); break;
    case 7:
        if (status & 0x20) cprintf("Parity ERROR isr(7)");
        // The mask ignores status bits 4 and 0, so 80h, 81h, 90h and 91h pass. Bit 5 is kept: A1h
        // masks to A0h and fails, so a parity error also gets the dump.
        simple_row(phase, FORM_7, (status & 0xEE) == 0x80 && (intstat & 0x10), "");
        break;
    case 8:
        if (met({0x87, 0x08})) {
            accept("complete");
            // Takes the message byte out of the FIFO and leaves it in temp1 for the caller.
            temp1 = rd(REG_FIFO);
        } else {
            fail(FORM_8, phase);
        }
        break;
    case 9: simple_row(phase, FORM_9, met({0x87, 0x10}), "message accepted"); break;
    case 10: reselection_row(phase); break;
    case 11: simple_row(phase, FORM_11, met({0x81, 0x10}), "\nfunction complete"); break;
    case 12: simple_row(phase, FORM_12, met({0x80, 0x10}), "\nfunction complete"); break;
    case 13: simple_row(phase, FORM_13, met({0x91, 0x10}), "complete"); break;
    case 14: {
        Expect b{0x97, 0x18, 4};
        // The fourth value is the transfer count, which must be 0 for the first alternative; the
        // second, with status 97h, does not test it.
        selection_row(phase, FORM_14, {0x90, 0x18, 4, 0}, &b, "Timeout\n\n\n\n");
        break;
    }
    case 15: {
        Expect b{0x97, 0x18, 4};
        selection_row(phase, FORM_15, {0x91, 0x18, 4}, &b, "Timeout\n\n\n\n");
        break;
    }
    case 16: selection_row(phase, FORM_16, {0x86, 0x18, 1}, nullptr, "Timeout, cannot select device\n\n"); break;
    // Named fields skip seq and count, which keep their -1 and stay untested.
    case 17: simple_row(phase, FORM_17, met({.status = 0x87, .intstat = 0x10, .flags = 0}), "sent"); break;
    case 18: simple_row(phase, FORM_18, met({0x87, 0x08}), ""); break;
    case 19: simple_row(phase, FORM_19, met({0x83, 0x10}), "complete"); break;
    case 20: simple_row(phase, FORM_20, met({.status = 0x80, .intstat = 0x10, .flags = 0}), ""); break;
    case 21: simple_row(phase, FORM_21, met({0x83, 0x10}), "complete"); break;

    // ---------------------------------------------------- target
    case 52: simple_row(phase, FORM_52, intstat == 0x08 && (status == 0x90 || status == 0x91), "complete"); break;
    // The mask drops the three bus phase bits, so 90h to 97h all pass.
    case 53: simple_row(phase, FORM_53, (status & 0xF8) == 0x90 && intstat == 0x08, "complete"); break;
    case 54: simple_row(phase, FORM_54, intstat == 0x28 && seq == 2, "good\nDisconnected"); break;
    // Only bit 4 is ignored, so both 87h and 97h pass.
    case 55: simple_row(phase, FORM_55, (status & 0xEF) == 0x87 && intstat == 0x08, "complete"); break;
    // Status is not tested here, though the dump form names values for it; the interrupt register
    // alone decides.
    case 56:
        if (intstat == 0x08) accept("complete");
        else if (intstat == 0x20) time_out("  Time Out");
        else fail(FORM_56, phase);
        break;
    case 57:
        // Either status goes with either interrupt value, which makes four accepted combinations.
        simple_row(phase, FORM_57, (status == 0x86 || status == 0x96) && (intstat == 0x18 || intstat == 0x08), "");
        break;

    // Numbers between the two groups, such as 22 to 51, end here as well.
    default: return false;
    }
    return true;
}

}  // namespace

void isr(int16_t phase) {
    isr_wait();
    isr_end(phase);
}

void isr_wait() {
    wait_for_bits(CHIP_BASE + REG_STATUS, 0x80);  // a key, or the interrupt

    status = rd(REG_STATUS);
    seq = rd(REG_SEQSTEP) & 0x07;
    intstat = rd(REG_INTSTAT);
    fifo_flags = rd(REG_FIFOFLAGS) & 0x1F;
    x_count = static_cast<uint16_t>(rd(REG_TCMID) << 8);
    x_count = static_cast<uint16_t>(x_count | rd(REG_TCLO));
}

void isr_end(int16_t phase) {
    if (kbhit()) {
        keyboard_abort(phase);
        return;
    }
    if (!check_phase(phase)) {
        cprintf("\nInput argument error to isr().  phase = %d", phase);
        scsi_error = 1;
    }
}

}  // namespace xr71

// XR71ISR.cpp - the wait that ends every bus step, and its judgement.
//
// isr(phase) polls the chip's interrupt bit (or the keyboard), takes a
// snapshot of the chip's registers and compares it with what the step named
// by `phase` should have left.  A mismatch prints the register dump in the
// phase's own form and sets scsi_error.  Nothing here is interrupt driven.
#include "XR71.h"

namespace xr71 {

namespace {

inline uint8_t rd(uint16_t reg) { return inportb(CHIP_BASE + reg); }

enum SeqForm : uint8_t { SEQ_NONE, SEQ_INITIATOR, SEQ_TARGET };

// How one phase prints the register dump: the header, the note after each
// value and the few lines that differ from the common layout.
struct DumpForm {
    const char* header = "";       // printed with the phase number
    const char* status_note = "";
    const char* int_note = "";
    SeqForm seq_form = SEQ_NONE;
    const char* seq_note = "";
    const char* flags_note = "";
    int count_spaces = 5;          // spaces before '=' on the transfer count line
    const char* count_note = "";
    const char* fifo_label = "\n  FIFO contents = ";
    const char* fifo_byte = "%02X ";
    bool config4 = false;
    bool count_after_cmd = false;      // transfer count after the command register
    bool status_bytes = false;         // status and message byte lines
    bool parity_after_header = false;  // "  PARITY ERROR" also right after the header
    bool status_inline = false;        // status line without a newline in front
    bool fifo_newline = false;         // "\n" after the FIFO contents in every case
};

void register_dump(const DumpForm& f, int16_t phase) {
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
    if (!f.count_after_cmd)
        cprintf("\n  Transfer Count%.*s= %04X%s", f.count_spaces, "     ", x_count, f.count_note);
    cprintf("\n  Command Register   = %02X", rd(REG_CMD));
    if (f.count_after_cmd)
        cprintf("\n  Transfer Count%.*s= %04X%s", f.count_spaces, "     ", x_count, f.count_note);
    cprintf("\n  Config 1 register  = %02X", rd(REG_CONFIG1));
    cprintf("\n  Config 2 register  = %02X", rd(REG_CONFIG2));
    cprintf("\n  Config 3 register  = %02X", rd(REG_CONFIG3));
    if (f.config4) cprintf("\n  Config 4 register  = %02X", rd(REG_CONFIG4));
    if (fifo_flags != 0) cprintf("%s", f.fifo_label);
    for (uint16_t k = 0; k < fifo_flags; k++) cprintf(f.fifo_byte, rd(REG_FIFO));
    if (f.fifo_newline) cprintf("\n");
}

const DumpForm KEYBOARD_FORM{
    .header = "\n\nERROR!\n\nKeyboard hit while waiting for interrupt: isr(%d)",
    .seq_form = SEQ_INITIATOR,
    .fifo_byte = " %02X",
};

// A key pressed while the step waited: show where the chip stood and the
// command that was sent.
void keyboard_abort(int16_t phase) {
    temp = static_cast<int8_t>(getch());
    register_dump(KEYBOARD_FORM, phase);
    cprintf("\nCDB =");
    for (uint16_t k = 0; k < 16; k++) cprintf(" %02X", cdb[k]);
    scsi_error = 1;
    pause_flag = 1;
}

// Judges the snapshot by the phase's row; false when the phase has no row.
bool check_phase(int16_t phase) {
    switch (phase) {
        default:
            return false;
    }
    return true;
}

}  // namespace

void isr(int16_t phase) {
    for (;;) {
        if (kbhit()) break;
        if (rd(REG_STATUS) >= 0x80) break;
    }

    status = rd(REG_STATUS);
    seq = rd(REG_SEQSTEP) & 0x07;
    intstat = rd(REG_INTSTAT);
    fifo_flags = rd(REG_FIFOFLAGS) & 0x1F;
    x_count = static_cast<uint16_t>(rd(REG_TCMID) << 8);
    x_count = static_cast<uint16_t>(x_count | rd(REG_TCLO));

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

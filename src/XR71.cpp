// XR71.cpp - the bench's shared storage, main menu and front-end operations.
#include "XR71.h"

#include <cstring>

namespace xr71 {

parameters parms;
uint16_t status, intstat, seq, fifo_flags, x_count, statbyte, msg;
uint8_t scsi_error, cmd_error, pause_flag, test_error;
FarPtr dmabyte;
FarPtr cdb;
char synch_string[14];
uint8_t SDTR_out[16];
uint8_t SDTR_in[16];
uint8_t ID_msg;
uint8_t pending_sense;
uint8_t T_sync_period[8], T_sync_offset[8];
uint8_t T_initiator;
uint32_t byte_count;
// calc_abs_adrs() overwrites these on each programming of the DMA channel, for the data buffer and
// for the command buffer alike.
uint32_t abs_adrs, seg, off;
uint8_t msB, mdB, lsB;
uint8_t RCB, config1_image, config2_image, config3_image;
int8_t cmd, looprw, setup_cmd, temp;
uint16_t scsicmd;
// Shared loop counters: a function called from inside a loop over i or j must not use the same
// one, or the loop loses its place.
int16_t i, j;
int16_t temp1, temp2;
int16_t page, pagemax;
uint32_t iocount;

void reset_state() {
    parms = parameters{};
    status = intstat = seq = fifo_flags = x_count = statbyte = msg = 0;
    scsi_error = cmd_error = pause_flag = test_error = 0;
    dmabyte = cdb = FarPtr{};
    std::memset(synch_string, 0, sizeof synch_string);
    std::memset(SDTR_out, 0, sizeof SDTR_out);
    std::memset(SDTR_in, 0, sizeof SDTR_in);
    ID_msg = pending_sense = 0;
    std::memset(T_sync_period, 0, sizeof T_sync_period);
    std::memset(T_sync_offset, 0, sizeof T_sync_offset);
    T_initiator = 0;
    byte_count = abs_adrs = seg = off = 0;
    msB = mdB = lsB = 0;
    RCB = config1_image = config2_image = config3_image = 0;
    cmd = looprw = setup_cmd = temp = 0;
    scsicmd = 0;
    i = j = temp1 = temp2 = page = pagemax = 0;
    iocount = 0;
}

// ------------------------------------------------------------ port helpers
static inline uint8_t rd(uint16_t reg) { return inportb(CHIP_BASE + reg); }
static inline void wr(uint16_t reg, uint8_t value) { outportb(CHIP_BASE + reg, value); }

// A chip whose interrupt never clears is not answering either.
constexpr int MAX_PENDING_INTERRUPTS = 1000;

// ------------------------------------------------------------ main menu
static void print_menu() {
    clrscr();
    // main() has already acted on the last action's error by now, so the next action starts
    // without one.
    scsi_error = 0;
    // This is the address last given to the DMA channel: the data buffer after init(), but
    // possibly the command buffer after a DMA_CDB() that stopped early.
    cprintf("\n\n DMA Start Address = %06lX", static_cast<unsigned long>(abs_adrs));
    cprintf("\t\t\tCHIP BASE ADDRESS = %02X", CHIP_BASE);
    cprintf("\n\n********************* ORX SPXR71A/B AT Board Test Menu ********************\n");
    cprintf("\n  a .................... Qtv Test");
    cprintf("\n  b .................... display buffer memory");
    cprintf("\n  c .................... DMA CDB into FIFO");
    cprintf("\n  d .................... init buffer with decrementing pattern");
    cprintf("\n  e .................... execute an SCSI command");
    cprintf("\n  f .................... FIFO Test");
    cprintf("\n  g .................... Loop Sync Test");
    cprintf("\n  i .................... init buffer with incrementing pattern");
    cprintf("\n  j .................... fill buffer with alternating 0C 0D");
    cprintf("\n  l .................... loop on read or write");
    cprintf("\n  r .................... Read SPXR71 Registers");
    cprintf("\n  R .................... Reset SCSI bus");
    cprintf("\n  s .................... setup menu");
    cprintf("\n  t .................... target mode");
    cprintf("\n  x .................... Transfer Counter Test");
    cprintf("\n  4 .................... Automatic Test");
    cprintf("\n  q .................... Quit; exit this program");
    cprintf("\n\n ? ");
}

// Clears an interrupt left pending in the chip.  An empty socket reads all
// ones, so two 0xFF reads of the interrupt register while the status shows
// an interrupt mean there is no chip; so does an interrupt that will not clear.
static void check_pending_interrupt() {
    int repeats = 0;

    status = rd(REG_STATUS);
    while (status & 0x80) {
        intstat = rd(REG_INTSTAT);
        if (intstat == 0xFF) intstat = rd(REG_INTSTAT);
        if (intstat != 0xFF && (intstat & 0x80)) Tsync_reset();  // a bus reset by another device
        if (intstat == 0xFF || repeats == MAX_PENDING_INTERRUPTS) {
            cprintf("\nCHIP NOT RESPONDING\n");
            platform::terminate(1);
        }
        cprintf("INTERRUPT ");
        ++repeats;
        status = rd(REG_STATUS);
    }
}

// The period handed to a negotiation, in nanoseconds: sync_period input
// clocks of 25 ns (40 MHz) or 40 ns (25 MHz).
static uint16_t period_ns() { return static_cast<uint16_t>(parms.sync_period * (parms.FASTclk == 'y' ? 25 : 40)); }

// The parts whose input clock is 40 MHz, by the part code init() read.
static bool forty_mhz_part() { return RCB == 0x11 || RCB == 0x91 || RCB == 0xA2; }

static void qtv_test() {
    clrscr();
    looprw = 'r';
    parms.sync_period = 50;
    parms.sync_offset = 15;
    parms.FAST_SCSI = 'n';
    // The test's 25 MHz clock settings, unless the part runs at 40 MHz:
    // then the clock settings init() chose for it stay.
    if (!forty_mhz_part()) {
        parms.FASTclk = 'n';
        parms.clock = 5;
    }
    parms.detail = 'y';
    cprintf("\nSync Nego...");
    sync_nego(static_cast<uint16_t>(50 * 40), 15);
    cprintf("Complete");
    parms.detail = 'n';
    cprintf("\n\nDoing QTV Test...");
    cdb[0] = 0x08;  // read, logical block 0, one block, control byte 0xAA
    cdb[1] = 0x00;
    cdb[2] = 0x00;
    cdb[3] = 0x00;
    cdb[4] = 0x01;
    cdb[5] = 0xAA;
    DATA_DRIVER('r', 6, static_cast<int16_t>(byte_count & 0xFFFF));
    cprintf("Complete\n\n\n");
}

static void loop_sync_test() {
    clrscr();
    cprintf("\n\nLoop Sync Nego/Test Unit Ready Test\n\n");
    load_regs();
    do {
        // Each pass offers what the last one left in parms. If the target answered with offset 0,
        // every later pass asks for offset 0. The key that ends the loop is not read here; it also
        // satisfies the key wait in main(), because negotiate() sets pause_flag.
        sync_nego(period_ns(), parms.sync_offset);
    } while (!kbhit() && !scsi_error);
}

static void loop_rw_test() {
    clrscr();
    cprintf("\n\nLoop Read/Write Test\n\n");
    fillbuff('i', 0);
    // The loop flips the direction before using it, so starting from 'r' makes the first pass a
    // write. The pattern is on the target before the first read brings it back into the same
    // buffer.
    looprw = 'r';
    load_regs();
    do {
        looprw = (looprw == 'r') ? 'w' : 'r';
        cdb[0] = (looprw == 'r') ? 0x08 : 0x0A;  // logical block 256
        cdb[1] = 0x00;
        cdb[2] = 0x01;
        cdb[3] = 0x00;
        cdb[4] = static_cast<uint8_t>(parms.blkcount);
        cdb[5] = 0x00;
        load_regs();
        DATA_DRIVER(looprw, 6, static_cast<int16_t>(byte_count & 0xFFFF));
    } while (!kbhit() && !scsi_error);
}

// Runs the action of the key in cmd; false when the key is not in the menu.
static bool dispatch() {
    switch (cmd) {
    case 'a': qtv_test(); break;
    case 'b': dumpbuf(); break;
    case 'c':
        do {
            cprintf("\nread or write ? ");
            looprw = static_cast<int8_t>(to_lower(getche()));
        } while (looprw != 'r' && looprw != 'w');
        DMA_CDB(looprw);
        break;
    case 'd':
        cprintf("\n Initialize memory buffer with an decrementing pattern");
        do {
            cprintf("\n Enter starting value in hex ? ");
        } while (scan_hex(&j, &temp) == platform::NUMBER_DOES_NOT_FIT);
        fillbuff('d', static_cast<uint16_t>(j));
        break;
    case 'e':
        scsi_menu();
        if (cmd_error) cprintf("\n   Unsupported Command !");
        break;
    case 'f':
        FIFO_Test();
        pause_flag = 1;
        break;
    case 'g': loop_sync_test(); break;
    case 'i':
        cprintf("\n Initialize memory buffer with an incrementing pattern");
        do {
            cprintf("\n Enter starting value in hex ? ");
        } while (scan_hex(&j, &temp) == platform::NUMBER_DOES_NOT_FIT);
        fillbuff('i', static_cast<uint16_t>(j));
        break;
    case 'j': fillbuff('j', 0); break;
    case 'l': loop_rw_test(); break;
    case 'q': break;
    case 'r': read_regs(); break;
    case 'R':
        wr(REG_CMD, CMD_RESET_BUS);
        Tsync_reset();
        init();
        break;
    case 's': setup(); break;
    case 't':
        target_mode();
        if (scsi_error) {
            cprintf("\n\nhit any key to continue");
            temp = static_cast<int8_t>(getch());
        }
        break;
    case 'x': x_count_test(); break;
    case '4': test_driver(); break;
    default: return false;
    }
    return true;
}

int main() {
    // Must come before the menu: it sets the buffer pointers, the settings and the chip that the
    // actions rely on.
    init();
    do {
        print_menu();
        cmd = static_cast<int8_t>(getche());
        for (;;) {
            // Runs before each attempt at an action, because a leftover interrupt would look like
            // the new action's own. target_mode(), for one, waits on the same status bit.
            check_pending_interrupt();
            if (dispatch()) break;
            cprintf("\n\nInvalid response.  Enter a case sensitive letter ");
            cprintf("from the menu.\n\n ? ");
            cmd = static_cast<int8_t>(getche());
        }
        // The reset comes before the pause, so the bus is not left hanging while the program waits
        // for a key; the error messages stay on the screen meanwhile.
        if (scsi_error) reset_bus_and_chip();
        if (pause_flag == 1) {
            cprintf("\nhit any key to return to main menu");
            temp = static_cast<int8_t>(getch());
            pause_flag = 0;
        }
    } while (cmd != 'q');
    return 0;
}

// ------------------------------------------------------------ initialisation
void init() {
    dmabyte = FarPtr{DMA_BUF_SEG, 0};
    cdb = FarPtr{CDB_BUF_SEG, 0};

    parms.tid = 0;
    parms.mid = 7;
    parms.atn = 'y';
    parms.msg_byte = 0x80;
    parms.sync_offset = 0;
    parms.sync_period = 5;
    parms.blksize = 512;
    parms.blkcount = 3;
    parms.timeout = 153;
    parms.parity = 'y';
    parms.clock = 5;
    parms.burst = 'n';
    parms.detail = 'n';
    parms.FASTclk = 'n';
    parms.FAST_SCSI = 'n';
    parms.REQ_ACK = 0;
    parms.DMA = 'y';

    wr(REG_CMD, CMD_RESET_CHIP);
    wr(REG_CMD, CMD_DMA | CMD_NOP);  // no bus action
    wr(REG_CONFIG2, 0x40);           // part code into TC High/ID
    wr(REG_CMD, CMD_DMA | CMD_NOP);
    RCB = rd(REG_TCHI);
    wr(REG_CONFIG2, 0x00);

    if (forty_mhz_part()) {
        parms.clock = 0;
        parms.FASTclk = 'y';
        if (RCB == 0x11) parms.FAST_SCSI = 'y';
    }

    load_regs();
    initIBMdma(dmabyte, byte_count, 'w');
}

// After a failed action: the SCSI bus and the chip are reset, and the chip's
// registers loaded again from parms.
void reset_bus_and_chip() {
    wr(REG_CMD, CMD_RESET_BUS);
    Tsync_reset();
    wr(REG_CMD, CMD_RESET_CHIP);
    wr(REG_CMD, CMD_DMA | CMD_NOP);  // no bus action
    load_regs();
}

void load_regs() {
    // The offset register's low nibble holds offsets up to 15; a larger one
    // (16 from a negotiation) must not spill into the REQ/ACK nibble.
    uint16_t offset = parms.sync_offset > 15 ? 15 : parms.sync_offset;

    wr(REG_CLOCKCONV, static_cast<uint8_t>(parms.clock));
    wr(REG_TIMEOUT, static_cast<uint8_t>(parms.timeout));
    // Callers depend on this side effect: byte_count is the length the menu commands transfer. It
    // keeps the low 16 bits of the product, which is enough for the 16384 bytes setup allows and
    // the 32768 target mode accepts.
    byte_count = static_cast<uint16_t>(parms.blksize * parms.blkcount);
    wr(REG_TCLO, static_cast<uint8_t>(byte_count));
    wr(REG_TCMID, static_cast<uint8_t>(byte_count >> 8));
    wr(REG_DEST_ID, static_cast<uint8_t>(parms.tid));
    wr(REG_SYNC_PERIOD, static_cast<uint8_t>(parms.sync_period));
    // REQ/ACK timing goes into the high nibble and the offset into the low one: timing 2 with
    // offset 15 gives 0x2F.
    wr(REG_SYNC_OFFSET, static_cast<uint8_t>((parms.REQ_ACK << 4) | offset));

    // Own ID in the low three bits, parity checking in bit 4: ID 7 with parity gives 0x17.
    config1_image = static_cast<uint8_t>(parms.mid & 0x07);
    if (parms.parity == 'y') config1_image |= 0x10;
    config2_image = 0x08;
    config3_image = 0x00;
    // FAST SCSI and the fast clock are separate bits; with both set the register gets 0x03.
    if (parms.FAST_SCSI == 'y') config3_image |= 0x01;
    if (parms.FASTclk == 'y') config3_image |= 0x02;
    wr(REG_CONFIG1, config1_image);
    wr(REG_CONFIG2, config2_image);
    wr(REG_CONFIG3, config3_image);
}

// ------------------------------------------------------------ setup menu
static void ask_yes_no(const char* question, uint16_t* field) {
    // The field is overwritten by every key, also a wrong one, but the loop ends only on 'y' or
    // 'n'. Upper case is accepted because the key is lowered first.
    do {
        cprintf("%s", question);
        *field = static_cast<uint16_t>(to_lower(getche()));
    } while (*field != 'y' && *field != 'n');
}

// A number typed that 16 bits cannot hold is not the number typed: its
// prompt asks again.
static const int TOO_BIG = platform::NUMBER_DOES_NOT_FIT;

// Asks for a decimal number until it lies in [low, high].
static void ask_dec(const char* prompt, uint16_t* field, uint16_t low, uint16_t high) {
    int n;
    do {
        cprintf("%s", prompt);
        // The overflow result is tested before the range, since the field does not then hold the
        // number that was typed. Both bounds are included.
        n = scan_dec(field, &temp);
    } while (n == TOO_BIG || *field < low || *field > high);
}

static void ask_blkcount() {
    int n;
    do {
        cprintf("\n Block Size * Block Count = 16384 bytes maximum");
        // Divides by the block size, which therefore must not be 0. With 512 bytes per block the
        // prompt shows 32.
        cprintf("\n New Block Count in decimal (%d max) ? ", 16384 / parms.blksize);
        // The full product is compared, not the 16-bit byte_count: 512 times 128 is 65536, which
        // would wrap to 0 there, and is refused here.
        n = scan_dec(&parms.blkcount, &temp);
    } while (n == TOO_BIG || static_cast<uint32_t>(parms.blksize) * parms.blkcount > 16384);
}

static void print_setup_menu() {
    clrscr();
    cprintf("\n\n     **************************** Set-Up Menu ****************************\n");
    cprintf("\n  a - select with ATN ....................    %c", parms.atn);
    cprintf("\n  b - block size (bytes per block)........ %4d", parms.blksize);
    cprintf("\n  B - block count (blocks to transfer).... %4d", parms.blkcount);
    cprintf("\t  total bytes: %d", static_cast<int16_t>(parms.blksize * parms.blkcount));
    cprintf("\n  c - Check Parity .......................    %c", parms.parity);
    cprintf("\n  D - DMA Transfers during Data Phase.....    %c", parms.DMA);
    cprintf("\n  f - FAST SCSI ..........................    %c", parms.FAST_SCSI);
    cprintf("\n  F - FAST clock .........................    %c", parms.FASTclk);
    cprintf("\n  i - ID message byte ....................   %02X", parms.msg_byte);
    cprintf("\n  m - My ID ..............................   %02X", parms.mid);
    cprintf("\n  o - synchronous offset .................   %2d", parms.sync_offset);
    cprintf("\n  p - synchronous transfer period ........   %2d", parms.sync_period);
    cprintf("\n  z - clock conversion factor ............   %2d", parms.clock);
    cprintf("\n  r - Timeout register value..............  %3d", parms.timeout);
    cprintf("\n  t - Target ID ..........................    %d", parms.tid);
    cprintf("\n  v - Detailed Messages to CRT ...........    %c", parms.detail);
    cprintf("\n  1 - REQ/ACK Assert/Deassert nibble .....    %1d", parms.REQ_ACK);
    cprintf("\n  q - Exit this menu");
    cprintf("\n\n ? ");
}

// Runs the item of setup_cmd; false when the key is not an item.
static bool setup_item() {
    switch (setup_cmd) {
    case 'a':
        ask_yes_no("\n Select with Attention  (y/n) ?", &parms.atn);
        // select() sends the identify byte only when selecting with ATN, so it is asked for only
        // then. Item 'i' changes it on its own.
        if (parms.atn == 'y') {
            do {
                cprintf("\n ID Message byte in hex ?");
            } while (scan_hex(&parms.msg_byte, &temp) == TOO_BIG);
        }
        break;
    case 'b':
        // The block size is held to the 4096 its prompt names; 0 cannot
        // be used, since the block count's bound divides by it.
        ask_dec("\n New Block Size in decimal (4096 max) ? ", &parms.blksize, 1, 4096);
        // The old count may be too large for the new size, so it has to be entered again: 32
        // blocks fit at 512 bytes, but at 4096 they would be 131072 bytes.
        ask_blkcount();
        break;
    case 'B': ask_blkcount(); break;
    case 'c': ask_yes_no("\n Enable automatic Parity Checking ? ", &parms.parity); break;
    case 'D': ask_yes_no("\n Use DMA during Data Phase ? ", &parms.DMA); break;
    case 'f': ask_yes_no("\nSynchronous Transfer greater than 5.0 MB/s (y or n) ? ", &parms.FAST_SCSI); break;
    case 'F':
        ask_yes_no("\nExternal CLK = 40 MHz (y or n) ? ", &parms.FASTclk);
        // Keeps the conversion factor in step with the clock: 0 for 40 MHz, 5 for 25 MHz. Item 'z'
        // can still override it afterwards.
        parms.clock = (parms.FASTclk == 'y') ? 0 : 5;
        break;
    case 'i': do { cprintf("\nnew ID Message Byte in hex ? ");
        } while (scan_hex(&parms.msg_byte, &temp) == TOO_BIG);
        break;
    case 'm': ask_dec("\n New ID of this machine in decimal ? ", &parms.mid, 0, 7); break;
    case 'o': ask_dec("\nNew synchronous offset in decimal (0-15) ? ", &parms.sync_offset, 0, 15); break;
    case 'p': ask_dec("\n New Synchronous Period in decimal (4-35) ? ", &parms.sync_period, 4, 35); break;
    case 'z': do { cprintf("\n Enter Clock Conversion Factor (0,2,3,4,5,6,7)");
        } while (scan_dec(&parms.clock, &temp) == TOO_BIG || parms.clock == 1 || parms.clock > 7);
        break;
    case 'r': do { cprintf("\nNew decimal value to be loaded into Timeout register ?");
        } while (scan_dec(&parms.timeout, &temp) == TOO_BIG);
        break;
    case 't': ask_dec("\nnew Target ID in decimal (0-7) ? ", &parms.tid, 0, 7); break;
    case 'v':
        cprintf("\n Verbose mode during SCSI (y/n) ? ");
        // The key goes into temp first, so that anything but 'y' or 'n' leaves the setting as it
        // was. The other yes/no items ask again instead.
        temp = static_cast<int8_t>(to_lower(getche()));
        if (temp == 'y' || temp == 'n') parms.detail = static_cast<uint16_t>(temp);
        else cprintf("\n\nDetail setting not changed");
        break;
    case '1': ask_dec("\nnew REQ/ACK Assertion/Deasertion timing nibble (hex) ? ", &parms.REQ_ACK, 0, 15); break;
    default: return false;
    }
    return true;
}

void setup() {
    for (;;) {
        print_setup_menu();
        setup_cmd = static_cast<int8_t>(getche());
        for (;;) {
            if (setup_cmd == 'q') {
                // The items change only parms; the chip gets the new values, and byte_count is
                // recomputed, when the menu is left. A way out that skipped this would leave the
                // chip on the old settings.
                load_regs();
                return;
            }
            if (setup_item()) break;
            cprintf("Invalid response.  Enter a case sensitive letter ");
            cprintf("from the menu.\n ? ");
            setup_cmd = static_cast<int8_t>(getche());
        }
    }
}

// ------------------------------------------------------------ buffer fill and display
// Bytes of one transfer that the data buffer holds: a length taken from a
// received command can be larger than the buffer.
static uint32_t buffer_span() { return byte_count < DMA_BUF_SIZE ? byte_count : DMA_BUF_SIZE; }

// Bytes [k0, k0 + len) of the pattern, at p (adjacent memory).
// Each pattern repeats every 256 bytes: those are made, and copied on.
static void fill_run(uint8_t* p, uint32_t k0, uint32_t len, char pattern, uint8_t first) {
    uint32_t k;
    // Only the first 256 bytes, or fewer for a short run, are computed. k0 is the run's position
    // in the whole pattern, so a second run continues where the first stopped.
    uint32_t done = len < 256 ? len : 256;
    uint32_t n;
    switch (pattern) {
    case 'i':
        // The cast wraps at 256: starting from FE hex the bytes are FE, FF, 00, 01. The
        // decrementing case wraps the other way: 02, 01, 00, FF.
        for (k = 0; k < done; k++) p[k] = static_cast<uint8_t>(first + k0 + k);
        break;
    case 'd':
        for (k = 0; k < done; k++) p[k] = static_cast<uint8_t>(first - (k0 + k));
        break;
    case 'j':
        // Even positions get 0x00 and odd ones 0xFF; the starting value plays no part.
        for (k = 0; k < done; k++) p[k] = ((k0 + k) & 1) ? 0xFF : 0x00;
        break;
    default: return;
    }
    // [0, done) holds a whole number of periods: it is the next done bytes.
    while (done < len) {
        // The copied part doubles each time and never overlaps its source, because n is at most
        // done. For 1536 bytes it grows from 256 to 512 and 1024, and the last copy is cut to 512.
        n = len - done < done ? len - done : done;
        std::memcpy(p + done, p, n);
        done += n;
    }
}

// The buffer's first n bytes lie in at most two runs of adjacent memory: its
// offset wraps within the segment.
void fillbuff(char pattern, uint16_t start) {
    uint8_t first = static_cast<uint8_t>(start);

    // Takes the length from the present settings, so byte_count is right even if the last command
    // in target mode or a change in setup left another value.
    byte_count = static_cast<uint16_t>(parms.blksize * parms.blkcount);
    uint32_t n = buffer_span();
    // Bytes left before the offset wraps. With offset 0, as init() sets it, this is 65536 and a
    // single run is enough. With offset FF00 hex it is 256, and a fill of 1536 bytes puts the
    // other 1280 in a second run.
    uint32_t room = 0x10000u - dmabyte.offset;
    uint32_t run = n < room ? n : room;
    fill_run(&dmabyte[0], 0, run, pattern, first);
    if (run < n) fill_run(&dmabyte[static_cast<uint16_t>(run)], run, n - run, pattern, first);
}

void dumpbuf() {
    // Counts full pages of 256 bytes: 1536 bytes give 6. Limiting the length by buffer_span()
    // keeps the display inside the buffer after a long received command.
    pagemax = static_cast<int16_t>(buffer_span() / 256);
    page = 0;
    clrscr();
    for (;;) {
        cprintf("\n\n");
        for (j = 0; j < 16; j++) {
            cprintf("\n");
            // Page, row and column make the index: page 1, row 2, column 3 is byte 291.
            for (i = 0; i < 16; i++) cprintf("%02X  ", dmabyte[static_cast<uint16_t>(page * 256 + j * 16 + i)]);
        }
        page++;
        // Fewer than 256 bytes still show one page, and none is left.
        cprintf("\n\n   %d pages left.  ", pagemax > page ? pagemax - page : 0);
        cprintf("\n space bar to continue or q to quit");
        temp = static_cast<int8_t>(to_lower(getch()));
        if (temp == 'q') return;
        if (page >= pagemax) return;
    }
}

// ------------------------------------------------------------ registers and self-tests
void read_regs() {
    clrscr();
    cprintf("\n\nThe current SPXR7A/B register contents are: \n");
    cprintf("\n00  Transfer Counter                 =   %02X", rd(REG_TCLO));
    cprintf("\n01  Transfer Counter                 =   %02X", rd(REG_TCMID));
    // Showing this register changes the chip: the read takes a byte out of the FIFO, so the flags
    // printed further down no longer count it.
    cprintf("\n02  FIFO                             =   %02X", rd(REG_FIFO));
    cprintf("\n03  Command Register                 =   %02X", rd(REG_CMD));
    // Status is read before the interrupt register, because reading the latter clears the
    // interrupt that status reports.
    cprintf("\n04  Status Register                  =   %02X", rd(REG_STATUS));
    cprintf("\n04  Interrupt Status Register        =   %02X", rd(REG_INTSTAT));
    cprintf("\n06  Sequence Step Register           =   %02X", rd(REG_SEQSTEP));
    cprintf("\n07  FIFO Flags                       =   %02X", rd(REG_FIFOFLAGS));
    cprintf("\n08  Configuration 1 Register         =   %02X", rd(REG_CONFIG1));
    cprintf("\n09  Clock Conversion Factor              write only");
    cprintf("\n0A  Test Register                        write only");
    cprintf("\n0B  Configuration 2 Register         =   %02X", rd(REG_CONFIG2));
    cprintf("\n0C  Configuration 3 Register         =   %02X", rd(REG_CONFIG3));
    cprintf("\n0E  TC High/ID Register              =   %02X", rd(REG_TCHI));
    cprintf("\n\nHit any key to return to menu");
    temp = static_cast<int8_t>(getche());
}

void FIFO_Test() {
    cprintf("\n\nTesting FIFO ............................. ");
    test_error = 0;
    for (i = 0; i < 16; i++) {
        // Sixteen rounds of 16 bytes send each value from 0 to 255 once and fill the FIFO
        // completely each time. The FIFO must be empty on entry, or the counts and values compared
        // below are shifted.
        for (j = 0; j < 16; j++) wr(REG_FIFO, static_cast<uint8_t>(i * 16 + j));
        for (j = 0; j < 16; j++) {
            // The count is read before the data, because each data read lowers it by one. In round
            // 2 at byte 3 the expected count is 13 and the expected value 35.
            temp1 = rd(REG_FIFOFLAGS) & 0x1F;
            temp2 = rd(REG_FIFO);
            if (temp1 != 16 - j || temp2 != i * 16 + j) {
                test_error = 1;
                if (parms.detail == 'y') {
                    cprintf("\nERROR  FIFO  = %02x h  should be %02x h", temp2, i * 16 + j);
                    cprintf("\n       flags = %02d d  should be %02d d\n", temp1, 16 - j);
                }
            }
        }
    }
    cprintf(test_error ? "FAIL" : "pass");
}

void x_count_test() {
    test_error = 0;
    pause_flag = 1;
    cprintf("\nTesting Transfer Counter ................. ");
    x_count = 1;
    do {
        wr(REG_TCLO, static_cast<uint8_t>(x_count));
        wr(REG_TCMID, static_cast<uint8_t>(x_count >> 8));
        // The written bytes reach the counter only with a DMA command; this one does nothing else,
        // so the reads below return the loaded count.
        wr(REG_CMD, CMD_DMA | CMD_NOP);
        temp1 = static_cast<int16_t>(rd(REG_TCMID) * 256);
        temp1 = static_cast<int16_t>(temp1 + rd(REG_TCLO));
        // temp1 is signed, so counts from 0x8000 up are negative in it; the cast back makes the
        // comparison one of 16-bit patterns.
        if (static_cast<uint16_t>(temp1) != x_count) {
            test_error = 1;
            if (parms.detail == 'y')
                cprintf("\nERROR  Counter value = %04X    expected %04X", static_cast<uint16_t>(temp1), x_count);
        }
    } while (++x_count != 0);
    cprintf(test_error ? "FAIL" : "pass");
}

// ------------------------------------------------------------ SCSI command menu
void scsi_menu() {
    int16_t data_len;

    scsi_error = 0;
    cmd_error = 0;
    scsicmd = 0;
    // Both words are 12 characters long, so with the terminator they fit the 14-byte array, and
    // the menu line keeps its width.
    std::strcpy(synch_string, parms.sync_offset > 0 ? "Synchronous " : "Asynchronous");
    wr(REG_CMD, CMD_DMA | CMD_NOP);
    clrscr();
    cprintf("\n****************************** SCSI Command Menu *****************************\n");
    cprintf("\n  00 ............................. Test Unit Ready");
    cprintf("\n  03 ............................. Request Sense");
    cprintf("\n  08 ............................. Read");
    cprintf("\n  0a ............................. Write");
    cprintf("\n  28 ............................. Extended Read");
    cprintf("\n  2a ............................. Extended Write");
    cprintf("\n  50 ...Synchronous Negotiation... %s", synch_string);
    cprintf("\n  01 ............................. Delay Between Reqs");
    cprintf("\n\n ? ");
    // An opcode beyond 16 bits is no entry of the menu: nothing is sent.
    if (scan_hex(&scsicmd, nullptr) == platform::NUMBER_DOES_NOT_FIT) {
        cmd_error = 1;
        return;
    }

    // A length of 32768 becomes negative here. dma_xfer_data() and nonDMA_xfer_data() cast it back
    // to unsigned, so the count used is still right.
    data_len = static_cast<int16_t>(byte_count & 0xFFFF);
    uint8_t n = static_cast<uint8_t>(parms.blkcount);
    switch (scsicmd) {
    case 0x00: tur(); break;
    case 0x01:  // the read of entry 08 with control byte 0x01
        cdb[0] = 0x08;
        cdb[1] = 0x00;
        cdb[2] = 0x01;
        cdb[3] = 0x00;
        cdb[4] = n;
        cdb[5] = 0x01;
        DATA_DRIVER('r', 6, data_len);
        break;
    case 0x03:
        cprintf("\nRequest Sense  (display buffer memory to see sense data)\n");
        cdb[0] = 0x03;
        cdb[1] = 0x00;
        cdb[2] = 0x00;
        cdb[3] = 0x00;
        cdb[4] = 0xFF;
        cdb[5] = 0x00;
        rqsense(6);
        break;
    case 0x08:
    case 0x0A:
        cdb[0] = static_cast<uint8_t>(scsicmd);
        cdb[1] = 0x00;
        cdb[2] = 0x01;
        cdb[3] = 0x00;
        cdb[4] = n;
        cdb[5] = 0x00;
        DATA_DRIVER(scsicmd == 0x08 ? 'r' : 'w', 6, data_len);
        break;
    case 0x28:
    case 0x2A:
        cdb[0] = static_cast<uint8_t>(scsicmd);
        cdb[1] = 0x00;
        // Bytes 2 to 5 hold the block address, high byte first: 00 00 01 00 is block 256, the same
        // block that entries 08 and 0a use.
        cdb[2] = 0x00;
        cdb[3] = 0x00;
        cdb[4] = 0x01;
        cdb[5] = 0x00;
        cdb[6] = 0x00;
        // The ten-byte commands carry a 16-bit block count, high byte first: 300 blocks are sent
        // as 01 and 2C hex.
        cdb[7] = static_cast<uint8_t>(parms.blkcount >> 8);
        cdb[8] = static_cast<uint8_t>(parms.blkcount);
        cdb[9] = 0x00;
        DATA_DRIVER(scsicmd == 0x28 ? 'r' : 'w', 10, data_len);
        break;
    case 0x50:
        cprintf("\n\nSynchronous Negotiation");
        sync_nego(period_ns(), parms.sync_offset);
        break;
    default: cmd_error = 1; break;
    }
}

// ------------------------------------------------------------ initiator bus steps
void select(uint16_t cdb_len) {
    // Each command starts without an error from an earlier one. The function only starts the
    // selection; the caller has to follow with the isr() step that fits the command.
    scsi_error = 0;
    if (parms.atn == 'y') {
        if (parms.detail == 'y') cprintf("\nSelection with ATN ... ");
        // The FIFO must hold exactly what the chip is to send, so it is emptied first. An identify
        // byte and a ten-byte command take 11 of its 16 places.
        wr(REG_CMD, CMD_FLUSH_FIFO);
        wr(REG_FIFO, static_cast<uint8_t>(parms.msg_byte));
        for (i = 0; i < static_cast<int32_t>(cdb_len); i++) wr(REG_FIFO, cdb[static_cast<uint16_t>(i)]);
        wr(REG_CMD, CMD_SELECT_ATN);
    } else {
        if (parms.detail == 'y') cprintf("\nSelection without ATN ... ");
        wr(REG_CMD, CMD_FLUSH_FIFO);
        for (i = 0; i < static_cast<int32_t>(cdb_len); i++) wr(REG_FIFO, cdb[static_cast<uint16_t>(i)]);
        wr(REG_CMD, CMD_SELECT);
    }
}

// Bytes a transfer may move from start_addrs: the rest of the data buffer
// when it starts inside it.  A longer transfer is cut there; a target that
// goes on sending is then caught by the phase check.
static uint16_t room_from(FarPtr start_addrs, uint16_t count) {
    // Memory other than the data buffer, such as the command buffer, is not limited here and keeps
    // its count.
    if (start_addrs.segment != DMA_BUF_SEG || start_addrs.offset >= DMA_BUF_SIZE) return count;
    uint32_t room = DMA_BUF_SIZE - start_addrs.offset;
    return count > room ? static_cast<uint16_t>(room) : count;
}

void dma_xfer_data(FarPtr start_addrs, int16_t count, char rw) {
    // The count arrives signed but is meant as 16 unsigned bits. The function returns once the
    // chip is started; the caller waits with isr().
    uint16_t n = room_from(start_addrs, static_cast<uint16_t>(count));

    if (parms.detail == 'y') cprintf(rw == 'w' ? "\nData Out ... " : "\nData In ... ");
    // Both calls program the same count when nothing was cut: initIBMdma() writes only the low two
    // bytes of the length, so the sign extension never reaches the channel.
    if (n == static_cast<uint16_t>(count))
        initIBMdma(start_addrs, static_cast<uint32_t>(static_cast<int32_t>(count)), rw);
    else initIBMdma(start_addrs, n, rw);
    wr(REG_TCLO, static_cast<uint8_t>(n));
    wr(REG_TCMID, static_cast<uint8_t>(n >> 8));
    // Comes last, since the chip starts asking for bytes at once and the DMA channel and counter
    // must be ready by then.
    wr(REG_CMD, CMD_DMA | CMD_TRANSFER);
}

void nonDMA_xfer_data(FarPtr start_addrs, int16_t count, char rw) {
    uint16_t out_count, fifo_count;
    uint16_t total = room_from(start_addrs, static_cast<uint16_t>(count));

    // Only Data Out is possible here. DATA_DRIVER() and DMA_CDB() send every read through DMA,
    // even when parms.DMA is 'n'.
    if (rw != 'w') {
        cprintf("\nERROR! non-DMA Data In not supported !");
        scsi_error = 1;
        return;
    }
    if (parms.detail == 'y') cprintf("\nnon-DMA Data Out ... ");
    out_count = 0;
    do {
        // Full FIFO loads go out while more than 16 bytes remain; the last load always takes the
        // other branch, even when it is a full one. 40 bytes go as 16, 16 and 8, and 32 as 16 and
        // 16.
        if (static_cast<uint16_t>(total - out_count) > 16) {
            for (i = 0; i < 16; i++) wr(REG_FIFO, start_addrs[static_cast<uint16_t>(out_count + i)]);
            out_count = static_cast<uint16_t>(out_count + 16);
            wr(REG_CMD, CMD_TRANSFER);
            isr(20);
            if (scsi_error) return;
        } else {
            fifo_count = static_cast<uint16_t>(total - out_count);
            for (i = 0; i < static_cast<int32_t>(fifo_count); i++)
                wr(REG_FIFO, start_addrs[static_cast<uint16_t>(out_count + i)]);
            out_count = static_cast<uint16_t>(out_count + fifo_count);
            wr(REG_CMD, CMD_TRANSFER);
            // Step 21 is for the end of the whole byte_count. A transfer that stops at another
            // length, for instance one cut by room_from(), uses step 7.
            if (out_count == byte_count) isr(21);
            else isr(7);
            if (scsi_error) return;
        }
    } while (out_count < total);
}

void cmdcomp() {
    if (parms.detail == 'y') cprintf("\nStatus and Message ... ");
    // Old bytes are flushed so that the status and message bytes are alone in the FIFO. Callers
    // follow with isr(3), then message() and isr(4).
    wr(REG_CMD, CMD_FLUSH_FIFO);
    wr(REG_CMD, CMD_COMPLETE);
}

void message() {
    // The flush drops the status and message bytes, so they must have been looked at before this.
    // Accepting the message lets the target finish and release the bus.
    wr(REG_CMD, CMD_FLUSH_FIFO);
    wr(REG_CMD, CMD_MESSAGE_ACCEPTED);
}

void Message_In(char rw) {
    if (parms.detail == 'y') cprintf("\nMessage In ... ");
    // Handles a single message byte per call. dis_resel() sends 02 and then 04, so the caller's
    // loop comes here twice: first for Save Data Pointers, then for Disconnect.
    wr(REG_CMD, CMD_TRANSFER);
    isr(8);
    if (scsi_error) return;
    if (temp1 == 0x02) {  // Save Data Pointers
        if (parms.detail == 'y') {
            cprintf(" ... Save Data Pointers");
            cprintf("\nclear ACK ...");
        }
        wr(REG_CMD, CMD_MESSAGE_ACCEPTED);
        isr(9);
        return;
    }
    if (temp1 == 0x04) {  // Disconnect: wait for the reselection
        if (parms.detail == 'y') cprintf(" ... Disconnect Message");
        wr(REG_CMD, CMD_MESSAGE_ACCEPTED);
        isr(4);
        if (scsi_error) return;
        // The chip can answer the target's reselection only once this is enabled, so it follows
        // directly after the disconnect. The last step number then depends on the direction: 11
        // for a read, 12 for a write.
        wr(REG_CMD, CMD_ENABLE_SELECTION);
        isr(10);
        isr(rw == 'r' ? 11 : 12);
        return;
    }
    cprintf(" ... received unsupported message = %02X hex", temp1);
    scsi_error = 1;
}

// ------------------------------------------------------------ synchronous negotiation
// The clocks between the chip's strobes for a period setting: the
// register keeps five bits, and 0-3 stand for 32-35.
static uint16_t register_clocks(uint16_t sync_period) {
    uint16_t clocks = sync_period & 0x1F;
    return clocks < 4 ? static_cast<uint16_t>(clocks + 32) : clocks;
}

// Why the chip cannot keep to an SDTR answer of `factor` and `offset`, given
// what was offered and the clock count the period takes (0: it can).  An
// answer of offset 0 is asynchronous and always kept.
enum { SDTR_USABLE, SDTR_OFFSET_ABOVE_OFFER, SDTR_PERIOD_BELOW_OFFER, SDTR_OFFSET_TOO_BIG, SDTR_TOO_MANY_CLOCKS };

// The offer is read from SDTR_out, so this has to run before a new exchange overwrites it. A
// smaller factor means a shorter, faster period: offered 50 (200 ns), an answer of 25 (100 ns) is
// refused. The first test that fails decides the reason reported.
static int sdtr_unusable(uint8_t factor, uint8_t offset, uint16_t clocks) {
    if (offset == 0) return SDTR_USABLE;
    if (offset > SDTR_out[4]) return SDTR_OFFSET_ABOVE_OFFER;
    if (factor < SDTR_out[3]) return SDTR_PERIOD_BELOW_OFFER;
    if (offset > SYNC_OFFSET_MAX) return SDTR_OFFSET_TOO_BIG;
    if (clocks > SYNC_PERIOD_MAX_CLOCKS) return SDTR_TOO_MANY_CLOCKS;
    return SDTR_USABLE;
}

static void print_unusable(int why, uint8_t factor, uint8_t offset, uint16_t clocks) {
    switch (why) {
    case SDTR_OFFSET_ABOVE_OFFER: cprintf("\n  Offset %d is larger than the %d offered", offset, SDTR_out[4]); break;
    case SDTR_PERIOD_BELOW_OFFER:
        cprintf("\n  Period %d ns is shorter than the %d ns offered", factor * 4, SDTR_out[3] * 4);
        break;
    case SDTR_OFFSET_TOO_BIG:
        cprintf("\n  Offset %d is more than the offset register holds (%d)", offset, SYNC_OFFSET_MAX);
        break;
    default:
        cprintf("\n  Period %d ns takes %d clocks, more than the period register holds (%d)", factor * 4, clocks,
                SYNC_PERIOD_MAX_CLOCKS);
        break;
    }
    cprintf(": asynchronous transfer");
}

// One SDTR exchange.  `fallback` is set for the exchange that asks for
// asynchronous transfer after an answer that could not be kept.
static void negotiate(uint16_t period, uint16_t offset, bool fallback) {
    uint16_t clocks;
    uint16_t ns_per_clock;
    int unusable;

    pause_flag = 1;
    // A new negotiation, as select() starts a new command: an error left by
    // an earlier step would end this one after its selection, with the
    // target waiting in MESSAGE OUT.
    scsi_error = 0;
    SDTR_out[0] = 0x01;  // extended message
    SDTR_out[1] = 0x03;  // length
    SDTR_out[2] = 0x01;  // SDTR
    SDTR_out[3] = static_cast<uint8_t>(period / 4);
    SDTR_out[4] = static_cast<uint8_t>(offset);

    if (parms.detail == 'y') cprintf("\n\nSelect with ATN and stop ... ");
    wr(REG_CMD, CMD_FLUSH_FIFO);
    wr(REG_FIFO, static_cast<uint8_t>(parms.msg_byte));
    for (i = 0; i < 5; i++) wr(REG_FIFO, SDTR_out[i]);
    wr(REG_CMD, CMD_SELECT_ATN_STOP);
    isr(16);
    if (scsi_error) return;

    if (parms.detail == 'y') cprintf("\nSDTR message ... ");
    wr(REG_CMD, CMD_TRANSFER);
    isr(17);
    if (scsi_error) return;

    if (parms.detail == 'y') cprintf("\nMessage in ... ");
    wr(REG_CMD, CMD_FLUSH_FIFO);
    do {
        wr(REG_CMD, CMD_TRANSFER);
        isr(18);
        wr(REG_CMD, CMD_MESSAGE_ACCEPTED);
        wait_for_bits(CHIP_BASE + REG_STATUS, 0x80);
        intstat = rd(REG_INTSTAT);
    } while (scsi_error == 0 && (rd(REG_STATUS) & 0x07) == 7);

    // The reply stays in the FIFO; SDTR_in takes at most the FIFO's 16 bytes.
    fifo_flags = rd(REG_FIFOFLAGS) & 0x1F;
    for (i = 0; i < static_cast<int32_t>(fifo_flags) && i < 16; i++) {
        SDTR_in[i] = rd(REG_FIFO);
        if (parms.detail == 'y') cprintf("%02Xh ", SDTR_in[i]);
    }
    if (scsi_error) return;

    if (SDTR_in[0] == 0x01 && SDTR_in[1] == 0x03 && SDTR_in[2] == 0x01) {
        if (parms.detail == 'y') {
            cprintf("\n  SDTR message received ");
            for (i = 1; i < 5; i++) cprintf(" %02X", SDTR_in[i]);
        }
        if (SDTR_in[4] > 16) {
            cprintf("\n  ERROR!  Synchronous Offset out of range");
            scsi_error = 1;
            return;
        }
        parms.sync_offset = SDTR_in[4];
        temp1 = static_cast<int16_t>(SDTR_in[3] * 4);
        // Offset 0 is asynchronous transfer, whatever the period byte says:
        // a period too short for the clock is then no error, and not loaded.
        const bool asynchronous = SDTR_in[4] == 0;
        const bool too_short = temp1 < (parms.FASTclk == 'n' ? 200 : 100);
        if (parms.FASTclk == 'n') {
            if (too_short && !asynchronous) {
                cprintf("\nERROR! Synchronous Period too small");
                cprintf("\n  200ns is the smallest permisible period with a 25MHz clock");
                cprintf("\n  period = %d ns", temp1);
                scsi_error = 1;
                return;
            }
            ns_per_clock = 40;
        } else {
            if (too_short && !asynchronous) {
                cprintf("\nERROR! Synchronous Period too small");
                cprintf("\n  100ns minimum with a 40MHz clock");
                cprintf("\n  period = %d ns", temp1);
                scsi_error = 1;
                return;
            }
            ns_per_clock = 25;
        }
        clocks = sync_clocks(static_cast<uint16_t>(temp1), ns_per_clock);
        unusable = sdtr_unusable(SDTR_in[3], SDTR_in[4], clocks);
        if (unusable) {
            // Kept to nothing faster than the target stated: transfers go
            // asynchronous, and the target is asked for the same below.
            parms.sync_offset = 0;
        } else if (!too_short) {
            if (ns_per_clock == 25 && temp1 < 200) parms.FAST_SCSI = 'y';
            if (clocks <= SYNC_PERIOD_MAX_CLOCKS) parms.sync_period = clocks;
        }
        load_regs();
        if (parms.detail == 'y') {
            cprintf("\n  Period: %dnS   Offset: %d", SDTR_in[3] * 4, SDTR_in[4]);
            if (unusable) print_unusable(unusable, SDTR_in[3], SDTR_in[4], clocks);
            cprintf("\n  Synchronous Transfer Period Register set to: %d (%d ns)", parms.sync_period,
                    register_clocks(parms.sync_period) * ns_per_clock);
            cprintf("\n  Synchronous Offset Register set to: %d\n",
                    parms.sync_offset > SYNC_OFFSET_MAX ? SYNC_OFFSET_MAX : parms.sync_offset);
        }
        if (unusable && fallback) {
            cprintf("\n  ERROR!  Target refuses asynchronous transfer");
            scsi_error = 1;
            return;
        }

        // A target that now asks for a command gets a Test Unit Ready: six
        // zero pad bytes.
        if ((rd(REG_STATUS) & 0x07) == 2) {
            if (parms.detail == 'y') cprintf("\n\nTest Unit Ready\n\nCommand Out ... ");
            wr(REG_CMD, CMD_FLUSH_FIFO);
            wr(REG_CMD, CMD_DMA | CMD_TRANSFER_PAD);
            isr(19);
            if (scsi_error) return;
            cmdcomp();
            wr(REG_CMD, CMD_DMA | CMD_NOP);
            isr(3);
            if (scsi_error) return;
            message();
            isr(4);
            if (scsi_error) return;
        }
        // The target still holds its answer: a new SDTR with offset 0 puts
        // both sides on asynchronous transfer.
        if (unusable) negotiate(period, 0, true);
    } else if (SDTR_in[0] == 0x07) {  // Message Reject
        if (parms.detail == 'y') cprintf("Message Reject");
        scsi_error = 1;
    }
}

// Starts an ordinary exchange, which may be followed by one fallback to asynchronous transfer. The
// agreed offset and period replace those in parms; failure shows only in scsi_error.
void sync_nego(uint16_t period, uint16_t offset) { negotiate(period, offset, false); }

// ------------------------------------------------------------ initiator commands
void tur() {
    pause_flag = 1;
    cprintf("\nTest Unit Ready Command\n");
    // Six zero bytes are the whole command, as Test Unit Ready has operation code 0. There is no
    // data phase, so status follows the selection step directly.
    for (i = 0; i < 6; i++) cdb[static_cast<uint16_t>(i)] = 0;
    select(6);
    isr(5);
    if (scsi_error) return;
    cmdcomp();
    isr(3);
    if (scsi_error) return;
    message();
    isr(4);
}

// A read or write of no bytes is not sent: its 6-byte form means 256
// blocks, and the chip's counter and the DMA channel loaded with 0 would
// wait for 64 KiB; neither is what the bench set up to take.
static bool nothing_to_move(uint32_t data_len) {
    if (data_len != 0) return false;
    cprintf("\n  ERROR!  Block count 0: no data to move, the command is not sent");
    scsi_error = 1;
    return true;
}

void DATA_DRIVER(char rw, uint16_t cdb_len, int16_t data_len) {
    pause_flag = 1;
    if (nothing_to_move(static_cast<uint16_t>(data_len))) return;
    select(cdb_len);
    isr(rw == 'w' ? 0 : 1);
    if (scsi_error) return;
    while ((status & 0x07) == 7) {
        Message_In(rw);
        if (scsi_error) return;
    }
    if (parms.DMA == 'y' || rw == 'r') {
        dma_xfer_data(dmabyte, data_len, rw);
        isr(2);
    } else {
        nonDMA_xfer_data(dmabyte, data_len, rw);
    }
    if (scsi_error) return;
    cmdcomp();
    isr(3);
    if (scsi_error) return;
    message();
    isr(4);
}

void rqsense(uint16_t cdb_len) {
    pause_flag = 1;
    select(cdb_len);
    isr(1);
    if (scsi_error) return;
    // The sense bytes replace the first eight bytes of the data buffer, where dumpbuf() shows
    // them.
    dma_xfer_data(dmabyte, 8, 'r');
    isr(6);
    if (scsi_error) return;
    cmdcomp();
    isr(3);
    if (scsi_error) return;
    message();
    isr(4);
}

void DMA_CDB(char rw) {
    uint16_t k = 0;

    pause_flag = 1;
    if (nothing_to_move(byte_count & 0xFFFF)) return;
    if (parms.atn == 'y') {
        if (parms.detail == 'y') cprintf("\n\nDMA Select with ATN ... ");
        cdb[k++] = static_cast<uint8_t>(parms.msg_byte);
    } else {
        if (parms.detail == 'y') cprintf("\n\nDMA Select without ATN ... ");
    }
    cdb[k++] = (rw == 'r') ? 0x08 : 0x0A;  // logical block 0x123456
    cdb[k++] = 0x12;
    cdb[k++] = 0x34;
    cdb[k++] = 0x56;
    cdb[k++] = static_cast<uint8_t>(parms.blkcount);
    cdb[k++] = 0x9A;
    initIBMdma(cdb, k, 'w');
    wr(REG_TCLO, static_cast<uint8_t>(k));
    wr(REG_TCMID, 0x00);
    wr(REG_CMD, parms.atn == 'y' ? CMD_DMA | CMD_SELECT_ATN : CMD_DMA | CMD_SELECT);
    isr(rw == 'w' ? 14 : 15);
    if (scsi_error) return;
    while ((status & 0x07) == 7) {
        wr(REG_CMD, CMD_DMA | CMD_NOP);
        wr(REG_CMD, CMD_FLUSH_FIFO);
        Message_In(rw);
        if (scsi_error) return;
    }
    if (parms.DMA == 'y' || rw == 'r') {
        dma_xfer_data(dmabyte, static_cast<int16_t>(byte_count & 0xFFFF), rw);
        isr(2);
    } else {
        nonDMA_xfer_data(dmabyte, static_cast<int16_t>(byte_count & 0xFFFF), rw);
    }
    if (scsi_error) return;
    cmdcomp();
    isr(3);
    if (scsi_error) return;
    message();
    isr(4);
}

}  // namespace xr71

// XR71.h - shared declarations of the SPXR71 AT board test bench.
//
// Register offsets and the parameter record, every shared global and the
// procedures that more than one source calls.  All state is static and lives
// for the whole run; procedures take a few small arguments and return nothing.
#ifndef XR71_H
#define XR71_H

#include <cstdint>

#include "platform/busy_wait.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/farptr.h"
#include "platform/ports.h"

namespace xr71 {

using platform::FarPtr;

// ---------------------------------------------------------------- registers
constexpr uint16_t CHIP_BASE = 0x100;

constexpr uint16_t REG_TCLO = 0x0;         // counter bits 7-0
constexpr uint16_t REG_TCMID = 0x1;        // counter bits 15-8
constexpr uint16_t REG_FIFO = 0x2;         // FIFO
constexpr uint16_t REG_CMD = 0x3;          // command
constexpr uint16_t REG_STATUS = 0x4;       // read: status
constexpr uint16_t REG_DEST_ID = 0x4;      // write: destination bus ID
constexpr uint16_t REG_INTSTAT = 0x5;      // read: interrupt status
constexpr uint16_t REG_TIMEOUT = 0x5;      // write: selection time-out
constexpr uint16_t REG_SEQSTEP = 0x6;      // read: sequence step
constexpr uint16_t REG_SYNC_PERIOD = 0x6;  // write: synchronous period
constexpr uint16_t REG_FIFOFLAGS = 0x7;    // read: FIFO flags
constexpr uint16_t REG_SYNC_OFFSET = 0x7;  // write: synchronous offset
constexpr uint16_t REG_CONFIG1 = 0x8;
constexpr uint16_t REG_CLOCKCONV = 0x9;  // write only
constexpr uint16_t REG_TEST = 0xA;       // write only
constexpr uint16_t REG_CONFIG2 = 0xB;
constexpr uint16_t REG_CONFIG3 = 0xC;
constexpr uint16_t REG_CONFIG4 = 0xD;  // read only
constexpr uint16_t REG_TCHI = 0xE;     // read: part code

// Command bytes for REG_CMD.  Bit 7 (CMD_DMA) moves the data by host DMA,
// counted by the transfer counter; without it the data goes through the FIFO.
constexpr uint8_t CMD_DMA = 0x80;
constexpr uint8_t CMD_NOP = 0x00;         // with CMD_DMA: no bus action, loads the counter
constexpr uint8_t CMD_FLUSH_FIFO = 0x01;  // empty the FIFO
constexpr uint8_t CMD_RESET_CHIP = 0x02;
constexpr uint8_t CMD_RESET_BUS = 0x03;
constexpr uint8_t CMD_TRANSFER = 0x10;          // move the current phase's bytes; message in: one, held
constexpr uint8_t CMD_TRANSFER_PAD = 0x18;      // with CMD_DMA: send zero pad bytes until the phase changes
constexpr uint8_t CMD_COMPLETE = 0x11;          // take the status and message bytes into the FIFO
constexpr uint8_t CMD_MESSAGE_ACCEPTED = 0x12;  // accept the message byte (clear ACK)
constexpr uint8_t CMD_SELECT = 0x41;            // select REG_DEST_ID, send the CDB
constexpr uint8_t CMD_SELECT_ATN = 0x42;        // the same with ATN; first byte: the identify message
constexpr uint8_t CMD_SELECT_ATN_STOP = 0x43;   // select with ATN, send one byte, stop in message out
constexpr uint8_t CMD_ENABLE_SELECTION = 0x44;  // answer selection and reselection
// Target side.
constexpr uint8_t CMD_SEND_MESSAGE = 0x20;  // the FIFO's message bytes
constexpr uint8_t CMD_SEND_DATA = 0x22;
constexpr uint8_t CMD_SEND_MESSAGE_DISCONNECT = 0x23;  // the FIFO's message bytes, then disconnect
constexpr uint8_t CMD_TERMINATE = 0x24;                // the FIFO's status and message bytes, disconnect
constexpr uint8_t CMD_DISCONNECT = 0x27;
constexpr uint8_t CMD_RECEIVE_MESSAGE = 0x28;  // message-out bytes into the FIFO
constexpr uint8_t CMD_RECEIVE_DATA = 0x2A;     // with CMD_DMA
constexpr uint8_t CMD_RESELECT = 0x40;         // reselect REG_DEST_ID, send the FIFO's identify byte

// What the synchronous registers hold: 4 to 35 input clocks per byte (the
// period register keeps five bits, 0-3 standing for 32-35) and a REQ/ACK
// offset of up to 15.
constexpr uint16_t SYNC_PERIOD_MAX_CLOCKS = 35;
constexpr uint16_t SYNC_OFFSET_MAX = 15;

// Input clocks for a synchronous period of `period_ns`, rounded up: the chip
// never strobes faster than the period agreed.
constexpr uint16_t sync_clocks(uint32_t period_ns, uint32_t ns_per_clock) {
    return static_cast<uint16_t>((period_ns + ns_per_clock - 1) / ns_per_clock);
}

// Physical placement of the two buffers in conventional memory.  dma_buf is
// 64 KiB aligned, so no transfer of the bench crosses a DMA page.
constexpr uint16_t DMA_BUF_SEG = 0x2000;  // physical 0x20000
constexpr uint16_t CDB_BUF_SEG = 0x1FF0;  // physical 0x1FF00
constexpr uint32_t DMA_BUF_SIZE = 32768;
constexpr uint32_t CDB_BUF_SIZE = 16;

// ---------------------------------------------------------- parameter record
struct parameters {
    uint16_t tid;
    uint16_t mid;
    uint16_t atn;
    uint16_t msg_byte;
    uint16_t sync_offset;
    uint16_t sync_period;
    uint16_t blksize;
    uint16_t blkcount;
    uint16_t timeout;
    uint16_t parity;
    uint16_t clock;
    uint16_t burst;
    uint16_t detail;
    uint16_t FASTclk;
    uint16_t FAST_SCSI;
    uint16_t REQ_ACK;
    uint16_t DMA;
};

extern parameters parms;

// register snapshot
extern uint16_t status, intstat, seq, fifo_flags, x_count, statbyte, msg;

// flags
extern uint8_t scsi_error, cmd_error, pause_flag, test_error;

// buffers and their pointers
extern FarPtr dmabyte;  // first byte of dma_buf
extern FarPtr cdb;      // first byte of cdb_buf
extern char synch_string[14];
extern uint8_t SDTR_out[16];
extern uint8_t SDTR_in[16];
extern uint8_t ID_msg;
// Target mode: the additional sense code the next Request Sense reports
// for the command before it (ILLEGAL REQUEST): 0x20 an operation code not
// served, 0x24 a field of the CDB not served (a length the buffer cannot
// take); 0 for none.
extern uint8_t pending_sense;
// Target mode: the synchronous settings agreed with each initiator (SDTR),
// by bus ID; an offset of 0 is asynchronous, as every initiator is until it
// negotiates and again after a bus reset.
extern uint8_t T_sync_period[8], T_sync_offset[8];
// Target mode: the bus ID of the initiator whose command is served.
extern uint8_t T_initiator;

// transfer length and host DMA address
extern uint32_t byte_count;
extern uint32_t abs_adrs, seg, off;
extern uint8_t msB, mdB, lsB;

// chip identity and register images
extern uint8_t RCB, config1_image, config2_image, config3_image;

// menu state, counters and scratch values
extern int8_t cmd, looprw, setup_cmd, temp;
extern uint16_t scsicmd;
extern int16_t i, j;
extern int16_t temp1, temp2;
extern int16_t page, pagemax;
extern uint32_t iocount;

// Puts every object of the bench back to its program-start value (all zero).
// The program starts that way; tests call it between cases.
void reset_state();

// ------------------------------------------------------------- AT_DMA71.cpp
void calc_abs_adrs(FarPtr ptr);
void initIBMdma(FarPtr start_addrs, uint32_t numbytes, char rw);

// ----------------------------------------------------------------- XR71.cpp
// The bench's entry: returns the program's exit status (0 after q).
int main();
void init();
void load_regs();
void reset_bus_and_chip();
void setup();
void fillbuff(char pattern, uint16_t start);
void dumpbuf();
void read_regs();
void FIFO_Test();
void x_count_test();
void scsi_menu();
void select(uint16_t cdb_len);
void dma_xfer_data(FarPtr start_addrs, int16_t count, char rw);
void nonDMA_xfer_data(FarPtr start_addrs, int16_t count, char rw);
void cmdcomp();
void message();
void Message_In(char rw);
void sync_nego(uint16_t period, uint16_t offset);
void tur();
void DATA_DRIVER(char rw, uint16_t cdb_len, int16_t data_len);
void rqsense(uint16_t cdb_len);
void DMA_CDB(char rw);

// -------------------------------------------------------------- XR71ISR.cpp
void isr(int16_t phase);
// isr in two halves: the wait and the snapshot, then the keyboard abort or
// the judgement of the phase (for a caller that looks at the snapshot
// before it is judged).
void isr_wait();
void isr_end(int16_t phase);

// ------------------------------------------------------------- XR71TEST.cpp
void test_driver();
void asynch_test();
void dma_cdb_test();
void synch_test(int16_t type);
void EXSCSI(char rw);
void check_buf(uint16_t start);

// ------------------------------------------------------------- TARGET71.cpp
void target_mode();
// Every initiator asynchronous again (a bus reset ended the agreements).
void Tsync_reset();
void serv_ATN();
void Ttest_ready();
void Trqsense();
void Tread();
void Twrite();
void dis_resel();

// Console and port helpers the bench calls unqualified.
using platform::clrscr;
using platform::cprintf;
using platform::getch;
using platform::getche;
using platform::inportb;
using platform::kbhit;
using platform::outportb;
using platform::scan_dec;
using platform::scan_hex;
using platform::to_lower;
using platform::wait_for_bits;

}  // namespace xr71

#endif

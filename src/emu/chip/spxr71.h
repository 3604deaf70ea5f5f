// spxr71.h - the SPXR71 SCSI protocol controller, as the ISA bus sees it.
//
// Registers (offset from the chip's base port; reads | writes):
//   0x0  TCLO   current counter bits 7-0     | start count bits 7-0
//   0x1  TCMID  current counter bits 15-8    | start count bits 15-8
//   0x2  FIFO   pop the oldest byte          | push a byte
//   0x3  CMD    the last command written     | command
//   0x4  STATUS                              | DEST_ID
//   0x5  INTSTAT (reading acknowledges)      | TIMEOUT
//   0x6  SEQSTEP                             | SYNC_PERIOD
//   0x7  FIFOFLAGS                           | SYNC_OFFSET
//   0x8  CONFIG1                             | CONFIG1
//   0x9  reads 0x00                          | CLOCKCONV
//   0xA  reads 0x00                          | TEST (stored, no effect)
//   0xB  CONFIG2                             | CONFIG2
//   0xC  CONFIG3                             | CONFIG3
//   0xD  CONFIG4 (reads CONFIG4_VALUE)       | ignored
//   0xE  TCHI (see below)                    | ignored
//   0xF  reads 0x00                          | ignored
//
// STATUS:    0x80 interrupt pending, 0x40 gross error (a push onto a full
//            FIFO, a bus command while one runs), 0x20 parity error,
//            0x10 count zero (a transfer counted the counter down to 0),
//            0x08 valid command group (target), bits 2-0 the bus phase.
// INTSTAT:   0x80 SCSI bus reset, 0x40 illegal command, 0x20 disconnect
//            (also selection time-out), 0x10 bus service, 0x08 function
//            complete, 0x04 reselected, 0x02 selected with ATN, 0x01 selected.
//            Reading it returns the bits and clears the interrupt: the bits,
//            status bit 7, the sequence step and the two error bits.
// SEQSTEP:   bits 2-0 the sequence step, bits 7-3 read 0.
// FIFOFLAGS: bits 4-0 bytes held (0-16), bits 7-5 the sequence step.
// TCHI:      each DMA command loads it: with the part code when CONFIG2 bit 6
//            (feature enable) is set, else with 0.  So after reset, 0x80,
//            CONFIG2 = 0x40, 0x80 it reads the part code, and it keeps it
//            until the next DMA command; after a DMA command with CONFIG2 at
//            0x08 it reads 0x00 (this part's counter has no bits 23-16).
//
// Commands (spx::COMMANDS names each one, with where it may start and who
// runs it).  Bit 7 (DMA) loads the start count into the counter.  The chip
// runs 0x00 (NOP), 0x01 (flush FIFO), 0x02 (reset chip) and 0x03 (reset SCSI
// bus) itself, at once, also while a bus command runs; 0x02 and 0x03 abort
// it.  Every other byte is a bus command for the bus command engine.  A bus
// command written while one runs is refused: it does not run, loads nothing,
// and raises the illegal-command interrupt (0x40) with the gross error bit;
// the running command goes on.  The one exception: a target command without
// the DMA bit that the engine holds to run next (spxr71_target.h).
//
// FIFO: 16 bytes.  A push onto a full FIFO is dropped and sets the gross
// error bit; a pop of an empty FIFO returns 0x00 and changes nothing.
//
// Counter: 16 bits.  Loaded 0 means 65536 bytes for a transfer (it reads
// 0x0000 until the first byte); count zero is set when a transfer counts it
// down to 0 and cleared by the next load.
//
// Reset (0x02, and power-up): FIFO empty, start count and counter 0,
// interrupt and errors clear, every written register 0 (CONFIG1-3, CLOCKCONV,
// TIMEOUT, DEST_ID, SYNC_PERIOD, SYNC_OFFSET, TEST), bus command aborted.
//
// Time-out: one unit of TIMEOUT is 8192 x factor input clocks (CLOCKCONV
// bits 2-0, 0 meaning 8); TIMEOUT 0 means 256 units.  The input clock is
// 40 MHz for part codes 0x11, 0x91 and 0xA2, 25 MHz otherwise.
#ifndef EMU_SPXR71_H
#define EMU_SPXR71_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "emu/pc/dma8237.h"
#include "emu/pc/io_map.h"
#include "emu/core/scheduler.h"

namespace emu {

// Machine settings of the chip, as the board's jumpers and parts decide.
struct ChipFaults {
    bool fifo_full_reads_15 = false;  // FIFO flags report 15 when 16 bytes are held
    int counter_stuck_bit = -1;       // transfer counter bit (0-15) stuck on reads, or -1
    bool counter_stuck_at = false;    // the value the stuck bit reads as
};

struct ChipConfig {
    uint8_t part_code = 0x12;  // 25 MHz part; 0x11, 0x91 and 0xA2 run at 40 MHz
    ChipFaults faults;
};

// Input clock of a part, in Hz.
uint32_t input_clock_hz(uint8_t part_code);

namespace spx {
// STATUS bits
constexpr uint8_t ST_INTERRUPT = 0x80;
constexpr uint8_t ST_GROSS_ERROR = 0x40;
constexpr uint8_t ST_PARITY_ERROR = 0x20;
constexpr uint8_t ST_COUNT_ZERO = 0x10;
constexpr uint8_t ST_VALID_GROUP = 0x08;
constexpr uint8_t ST_PHASE = 0x07;
// INTSTAT bits
constexpr uint8_t INT_BUS_RESET = 0x80;
constexpr uint8_t INT_ILLEGAL_COMMAND = 0x40;
constexpr uint8_t INT_DISCONNECT = 0x20;
constexpr uint8_t INT_BUS_SERVICE = 0x10;
constexpr uint8_t INT_FUNCTION_COMPLETE = 0x08;
constexpr uint8_t INT_RESELECTED = 0x04;
constexpr uint8_t INT_SELECTED_ATN = 0x02;
constexpr uint8_t INT_SELECTED = 0x01;
// Command bits and bytes (a command is its byte without the DMA bit)
constexpr uint8_t CMD_DMA = 0x80;
constexpr uint8_t CMD_OPCODE = 0x7F;
// run by the chip itself
constexpr uint8_t CMD_NOP = 0x00;
constexpr uint8_t CMD_FLUSH_FIFO = 0x01;
constexpr uint8_t CMD_RESET_CHIP = 0x02;
constexpr uint8_t CMD_RESET_BUS = 0x03;
// initiator, connected
constexpr uint8_t CMD_TRANSFER = 0x10;
constexpr uint8_t CMD_COMPLETE = 0x11;
constexpr uint8_t CMD_MESSAGE_ACCEPTED = 0x12;
constexpr uint8_t CMD_TRANSFER_PAD = 0x18;
// target, connected
constexpr uint8_t CMD_SEND_MESSAGE = 0x20;
constexpr uint8_t CMD_SEND_DATA = 0x22;
constexpr uint8_t CMD_SEND_MESSAGE_DISCONNECT = 0x23;
constexpr uint8_t CMD_TERMINATE = 0x24;
constexpr uint8_t CMD_DISCONNECT = 0x27;
constexpr uint8_t CMD_RECEIVE_MESSAGE = 0x28;
constexpr uint8_t CMD_RECEIVE_DATA = 0x2A;
// from bus free
constexpr uint8_t CMD_RESELECT = 0x40;
constexpr uint8_t CMD_SELECT = 0x41;
constexpr uint8_t CMD_SELECT_ATN = 0x42;
constexpr uint8_t CMD_SELECT_ATN_STOP = 0x43;
// in any bus state
constexpr uint8_t CMD_ENABLE_SELECTION = 0x44;
constexpr uint8_t CMD_DISABLE_SELECTION = 0x45;

// Where a command may start.
enum class CommandClass : uint8_t {
    Chip,          // the chip runs it at once, also while a bus command runs
    Initiator,     // the engine, connected as initiator
    Target,        // the target side, connected as target
    Disconnected,  // from bus free: a selection, or the target side's reselection
    Idle,          // any bus state: arms or disarms the answer to a (re)selection
};

struct CommandInfo {
    const char* name;
    uint8_t opcode;
    CommandClass cls;
    bool target_side;  // the target side runs it (spxr71_target.h)
    bool dma_data;     // with the DMA bit its data moves through the 8237
};

// The command set.  Every other byte is an illegal command.
inline constexpr CommandInfo COMMANDS[] = {
    {"NOP", CMD_NOP, CommandClass::Chip, false, false},
    {"flush FIFO", CMD_FLUSH_FIFO, CommandClass::Chip, false, false},
    {"reset chip", CMD_RESET_CHIP, CommandClass::Chip, false, false},
    {"reset SCSI bus", CMD_RESET_BUS, CommandClass::Chip, false, false},
    {"transfer information", CMD_TRANSFER, CommandClass::Initiator, false, true},
    {"initiator command complete", CMD_COMPLETE, CommandClass::Initiator, false, false},
    {"message accepted", CMD_MESSAGE_ACCEPTED, CommandClass::Initiator, false, false},
    {"transfer pad", CMD_TRANSFER_PAD, CommandClass::Initiator, false, false},
    {"send message", CMD_SEND_MESSAGE, CommandClass::Target, true, false},
    {"send data", CMD_SEND_DATA, CommandClass::Target, true, true},
    {"send message and disconnect", CMD_SEND_MESSAGE_DISCONNECT, CommandClass::Target, true, false},
    {"terminate", CMD_TERMINATE, CommandClass::Target, true, false},
    {"disconnect", CMD_DISCONNECT, CommandClass::Target, true, false},
    {"receive message", CMD_RECEIVE_MESSAGE, CommandClass::Target, true, false},
    {"receive data", CMD_RECEIVE_DATA, CommandClass::Target, true, true},
    {"reselect", CMD_RESELECT, CommandClass::Disconnected, true, false},
    {"select", CMD_SELECT, CommandClass::Disconnected, false, true},
    {"select with ATN", CMD_SELECT_ATN, CommandClass::Disconnected, false, true},
    {"select with ATN and stop", CMD_SELECT_ATN_STOP, CommandClass::Disconnected, false, true},
    {"enable selection", CMD_ENABLE_SELECTION, CommandClass::Idle, false, false},
    {"disable selection", CMD_DISABLE_SELECTION, CommandClass::Idle, false, false},
};

namespace detail {
constexpr std::array<int8_t, 128> command_index() {
    std::array<int8_t, 128> index{};
    index.fill(-1);
    for (size_t i = 0; i < std::size(COMMANDS); ++i) index[COMMANDS[i].opcode] = static_cast<int8_t>(i);
    return index;
}
inline constexpr std::array<int8_t, 128> COMMAND_INDEX = command_index();
}  // namespace detail

// The command a byte written to CMD names (the DMA bit aside); nullptr for
// an illegal one.
constexpr const CommandInfo* command_info(uint8_t command) {
    const int8_t i = detail::COMMAND_INDEX[command & CMD_OPCODE];
    return i < 0 ? nullptr : &COMMANDS[i];
}
constexpr bool is_command(uint8_t command, CommandClass cls) {
    const CommandInfo* info = command_info(command);
    return info && info->cls == cls;
}
// Configuration bits used by the chip itself
constexpr uint8_t CFG1_OWN_ID = 0x07;
constexpr uint8_t CFG1_PARITY_CHECK = 0x10;
constexpr uint8_t CFG1_RESET_INT_DISABLE = 0x40;
constexpr uint8_t CFG2_FEATURE_ENABLE = 0x40;

constexpr uint8_t CONFIG4_VALUE = 0x00;
}  // namespace spx

// The 16-byte FIFO between the host and the SCSI side.
class ChipFifo {
public:
    static constexpr size_t DEPTH = 16;

    // False (and the byte dropped) when the FIFO is full.
    bool push(uint8_t byte) {
        if (count_ == DEPTH) return false;
        bytes_[(head_ + count_) % DEPTH] = byte;
        ++count_;
        return true;
    }
    // The oldest byte; 0x00 when the FIFO is empty.
    uint8_t pop();
    // Takes the oldest min(n, count()) bytes into dst, oldest first; returns
    // how many.
    size_t take(uint8_t* dst, size_t n) {
        const size_t k = n < count_ ? n : count_;
        const size_t first = k < DEPTH - head_ ? k : DEPTH - head_;
        copy_few(dst, bytes_.data() + head_, first);
        copy_few(dst + first, bytes_.data(), k - first);
        head_ = static_cast<uint8_t>((head_ + k) % DEPTH);
        count_ = static_cast<uint8_t>(count_ - k);
        return k;
    }
    void clear() { head_ = count_ = 0; }
    size_t count() const { return count_; }
    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == DEPTH; }
    // The i-th oldest byte (i < count()), without taking it.
    uint8_t peek(size_t i) const { return bytes_[(head_ + i) % DEPTH]; }
    // The byte count as the flags register shows it (bits 4-0).
    uint8_t flags_count() const {
        return (count_ == DEPTH && reports_15_when_full_) ? 15 : static_cast<uint8_t>(count_);
    }
    void set_reports_15_when_full(bool on) { reports_15_when_full_ = on; }

private:
    // n <= DEPTH bytes in at most two overlapping moves of a fixed size: a
    // memcpy of a size known only at run time becomes a string move here,
    // whose start-up costs more than the bytes (at every chunk sent from
    // the FIFO).
    static void copy_few(uint8_t* dst, const uint8_t* src, size_t n) {
        static_assert(DEPTH <= 16);
        if (n >= 8) {
            uint64_t a, b;
            std::memcpy(&a, src, 8);
            std::memcpy(&b, src + n - 8, 8);
            std::memcpy(dst, &a, 8);
            std::memcpy(dst + n - 8, &b, 8);
        } else if (n >= 4) {
            uint32_t a, b;
            std::memcpy(&a, src, 4);
            std::memcpy(&b, src + n - 4, 4);
            std::memcpy(dst, &a, 4);
            std::memcpy(dst + n - 4, &b, 4);
        } else {
            for (size_t i = 0; i < n; ++i) dst[i] = src[i];
        }
    }
    std::array<uint8_t, DEPTH> bytes_{};
    uint8_t head_ = 0;
    uint8_t count_ = 0;
    bool reports_15_when_full_ = false;
};

namespace spx {
// A register's byte loaded, or stored, on its own.  The platform's inline
// port path reads and writes the registers' bytes one at a time; a load of
// two bytes at once (which the compiler would make of a pair), or a load of
// one byte of a two-byte store, cannot take its data from stores still on
// their way and waits until they reach the cache (a third of the counter
// test's time, measured).
inline uint8_t load_alone(const uint8_t& byte) {
    uint8_t v = byte;
#if defined(__GNUC__)
    asm("" : "+r"(v));
#endif
    return v;
}
inline void store_alone(uint8_t& byte, uint8_t v) {
    byte = v;
#if defined(__GNUC__)
    asm("" : "+m"(byte));
#endif
}
}  // namespace spx

// The 16-bit transfer counter and its start-count latch.  Count zero is
// STATUS bit 4, kept in the chip's status byte; the registers' view of the
// count (TCLO/TCMID, a stuck bit included) is kept as the bytes they read.
class TransferCounter {
public:
    explicit TransferCounter(uint8_t& status) : status_(status) {}
    TransferCounter(const TransferCounter&) = delete;
    TransferCounter& operator=(const TransferCounter&) = delete;

    void write_start_low(uint8_t v) { start_[0] = v; }
    void write_start_mid(uint8_t v) { start_[1] = v; }
    uint16_t start() const {
        return static_cast<uint16_t>(spx::load_alone(start_[0]) | (spx::load_alone(start_[1]) << 8));
    }
    // Counter = start count (0 meaning 65536); count zero clears.
    void load() {
        const uint16_t s = start();
        remaining_ = s ? s : 0x10000u;
        update_reads();
        status_ &= static_cast<uint8_t>(~spx::ST_COUNT_ZERO);
    }
    // Counts n transferred bytes (no further than 0); sets count zero at 0.
    void count(uint32_t n) {
        remaining_ -= n < remaining_ ? n : remaining_;
        if (remaining_ == 0) status_ |= spx::ST_COUNT_ZERO;
        update_reads();
    }
    // Count zero off, the count kept (a bus command without the DMA bit).
    void clear_zero() { status_ &= static_cast<uint8_t>(~spx::ST_COUNT_ZERO); }
    // Count zero on, the count kept (a send counted by the FIFO ran out).
    void set_zero() { status_ |= spx::ST_COUNT_ZERO; }
    // Bytes a transfer may still move (0-65536).
    uint32_t remaining() const { return remaining_; }
    uint16_t value() const { return static_cast<uint16_t>(remaining_); }
    bool zero() const { return (status_ & spx::ST_COUNT_ZERO) != 0; }
    // ST_COUNT_ZERO when zero(), else 0.
    uint8_t status_bit() const { return status_ & spx::ST_COUNT_ZERO; }
    void reset() {
        start_[0] = start_[1] = 0;
        remaining_ = 0;
        status_ &= static_cast<uint8_t>(~spx::ST_COUNT_ZERO);
        update_reads();
    }
    // The value the TCLO/TCMID registers read, a stuck bit included.
    uint16_t read_value() const { return static_cast<uint16_t>(reads_[0] | (reads_[1] << 8)); }
    void set_stuck_bit(int bit, bool at) {
        const uint16_t mask = (bit >= 0 && bit < 16) ? static_cast<uint16_t>(1u << bit) : 0;
        keep_ = static_cast<uint16_t>(~mask);
        forced_ = at ? mask : 0;
        update_reads();
    }
    // Where the registers' bytes live: the start count's low and middle
    // bytes (as written) and the count's (as read), i 0 for TCLO, 1 for TCMID.
    uint8_t* start_byte(int i) { return &start_[i]; }
    const uint8_t* read_byte(int i) const { return &reads_[i]; }

private:
    // Every change of remaining_ or of the stuck bit ends here.
    void update_reads() {
        const uint16_t v = static_cast<uint16_t>((value() & keep_) | forced_);
        spx::store_alone(reads_[0], static_cast<uint8_t>(v));
        spx::store_alone(reads_[1], static_cast<uint8_t>(v >> 8));
    }
    uint8_t& status_;
    uint8_t start_[2] = {0, 0};  // TCLO, TCMID as written
    uint8_t reads_[2] = {0, 0};  // TCLO, TCMID as read
    uint32_t remaining_ = 0;
    uint16_t keep_ = 0xFFFF;  // the bits no stuck bit hides
    uint16_t forced_ = 0;     // a stuck bit that reads 1
};

// The interrupt latch: interrupt bits, the sequence step, the INT line
// (STATUS bit 7, kept in the chip's status byte).
class InterruptLatch {
public:
    explicit InterruptLatch(uint8_t& status) : status_(status) {}
    InterruptLatch(const InterruptLatch&) = delete;
    InterruptLatch& operator=(const InterruptLatch&) = delete;

    // Sets the interrupt: the bits add to any still pending, the sequence
    // step is the given one.
    void raise(uint8_t bits, uint8_t seqstep) {
        bits_ |= bits;
        seqstep_ = seqstep & 7;
        status_ |= spx::ST_INTERRUPT;
    }
    // Reading INTSTAT: returns the bits and clears bits, step and the line.
    uint8_t acknowledge() {
        uint8_t b = bits_;
        clear();
        return b;
    }
    void clear() {
        bits_ = 0;
        seqstep_ = 0;
        status_ &= static_cast<uint8_t>(~spx::ST_INTERRUPT);
    }
    bool pending() const { return (status_ & spx::ST_INTERRUPT) != 0; }
    // ST_INTERRUPT while pending(), else 0.
    uint8_t status_bit() const { return status_ & spx::ST_INTERRUPT; }
    uint8_t bits() const { return bits_; }
    uint8_t seqstep() const { return seqstep_; }

private:
    uint8_t& status_;
    uint8_t bits_ = 0;
    uint8_t seqstep_ = 0;
};

// STATUS bits the chip latches or follows, besides the interrupt and count
// zero: the two error bits, the valid-group bit and the bus phase, kept in
// the chip's status byte.
class ChipStatus {
public:
    explicit ChipStatus(uint8_t& status) : bits_(status) {}
    ChipStatus(const ChipStatus&) = delete;
    ChipStatus& operator=(const ChipStatus&) = delete;

    void set_gross_error() { bits_ |= spx::ST_GROSS_ERROR; }
    void set_parity_error() { bits_ |= spx::ST_PARITY_ERROR; }
    void clear_errors() { bits_ &= static_cast<uint8_t>(~ERRORS); }
    void set_valid_group(bool on) {
        bits_ = static_cast<uint8_t>((bits_ & ~spx::ST_VALID_GROUP) | (on ? spx::ST_VALID_GROUP : 0));
    }
    // MSG, C/D, I/O as the bus phase bits 2-0.
    void set_phase(uint8_t phase) { bits_ = static_cast<uint8_t>((bits_ & ~spx::ST_PHASE) | (phase & spx::ST_PHASE)); }
    uint8_t phase() const { return bits_ & spx::ST_PHASE; }
    uint8_t bits() const { return bits_ & MINE; }
    void reset() { bits_ &= static_cast<uint8_t>(~MINE); }

private:
    static constexpr uint8_t ERRORS = spx::ST_GROSS_ERROR | spx::ST_PARITY_ERROR;
    static constexpr uint8_t MINE = ERRORS | spx::ST_VALID_GROUP | spx::ST_PHASE;
    uint8_t& bits_;
};

// The registers the host writes to set the chip up.
struct ChipSettings {
    uint8_t config1 = 0, config2 = 0, config3 = 0;
    uint8_t clock_conversion = 0;
    uint8_t timeout = 0;
    uint8_t dest_id = 0;
    uint8_t sync_period = 0;
    uint8_t sync_offset = 0;
    uint8_t test = 0;

    uint8_t own_id() const { return config1 & spx::CFG1_OWN_ID; }
    uint8_t target_id() const { return dest_id & 0x07; }
    bool parity_check() const { return config1 & spx::CFG1_PARITY_CHECK; }
    bool reset_interrupt_disabled() const { return config1 & spx::CFG1_RESET_INT_DISABLE; }
    bool features_enabled() const { return config2 & spx::CFG2_FEATURE_ENABLE; }
    uint32_t clock_factor() const {
        uint32_t f = clock_conversion & 7;
        return f ? f : 8;
    }
    uint32_t timeout_units() const { return timeout ? timeout : 256; }
};

// The chip's end of its DMA channel: the DREQ line and the byte moves.
class DmaLink {
public:
    DmaLink(Dma8237& dma, int channel) : dma_(dma), channel_(channel) {}
    void request(bool on) { dma_.set_request(channel_, on); }
    // Memory -> chip (data out): bytes the channel gives now, up to max.
    size_t to_chip(uint8_t* dst, size_t max) { return dma_.to_device(channel_, dst, max); }
    // Chip -> memory (data in): bytes of src the channel takes now, up to max.
    size_t from_chip(const uint8_t* src, size_t max) { return dma_.from_device(channel_, src, max); }
    Nanos byte_time() const { return dma_.byte_time(channel_); }
    int channel() const { return channel_; }

private:
    Dma8237& dma_;
    int channel_;
};

// Everything a command engine works on: the chip's parts, with no port
// decoding.  Engines change them only through these methods.
struct ChipCore {
private:
    // STATUS as the register reads it: the counter, the interrupt latch and
    // `status` each own their bits of it and are the only ones to change
    // them, so the register is this byte and nothing else (every busy wait
    // of the bench reads it).
    uint8_t status_byte_ = 0;

public:
    ChipCore(Dma8237& controller, int channel, uint8_t part)
        : counter(status_byte_),
          interrupt(status_byte_),
          status(status_byte_),
          dma(controller, channel),
          part_code(part),
          clock_hz(input_clock_hz(part)),
          clock_ps_(1'000'000'000'000ull / clock_hz) {}
    ChipCore(const ChipCore&) = delete;
    ChipCore& operator=(const ChipCore&) = delete;

    ChipFifo fifo;
    TransferCounter counter;
    InterruptLatch interrupt;
    ChipStatus status;
    ChipSettings settings;
    DmaLink dma;
    const uint8_t part_code;
    const uint32_t clock_hz;

    // Pushes a byte; a full FIFO drops it and sets the gross error bit.
    bool fifo_push(uint8_t byte) {
        if (fifo.push(byte)) return true;
        status.set_gross_error();
        return false;
    }
    // Bytes the chip received from the bus.  By DMA, what the FIFO still
    // holds goes to memory first, then the new bytes; whatever the channel
    // does not take stays in (or goes into) the FIFO, where a full FIFO drops
    // it and flags a gross error.
    void receive(const uint8_t* data, size_t n, bool by_dma) {
        size_t k = 0;
        if (by_dma) {
            if (!fifo.empty()) {
                uint8_t held[ChipFifo::DEPTH];
                const size_t c = fifo.count();
                for (size_t i = 0; i < c; ++i) held[i] = fifo.pop();
                const size_t m = dma.from_chip(held, c);
                for (size_t i = m; i < c; ++i) fifo.push(held[i]);
                if (m == c) k = dma.from_chip(data, n);
            } else {
                k = dma.from_chip(data, n);
            }
        }
        for (; k < n; ++k) fifo_push(data[k]);
    }
    uint8_t status_register() const { return status_byte_; }
    // Where STATUS lives, for a reader that loads it itself.
    const uint8_t* status_location() const { return &status_byte_; }
    // One input clock, in picoseconds (40000 at 25 MHz, 25000 at 40 MHz).
    uint64_t clock_period_ps() const { return clock_ps_; }
    // Selection and reselection time-out from TIMEOUT and CLOCKCONV.
    Nanos selection_timeout() const {
        return settings.timeout_units() * 8192ull * settings.clock_factor() * clock_period_ps() / 1000;
    }

private:
    const uint64_t clock_ps_;  // one input clock, worked out once: every offer to the bus asks
};

// What runs the bus commands.  The chip hands every byte written to CMD
// except 0x00-0x03 (with or without the DMA bit) to start(), after it has
// loaded the counter for a DMA command and checked busy().
class BusCommandEngine {
public:
    virtual ~BusCommandEngine() = default;
    virtual void start(uint8_t command) = 0;
    // A started command has not finished yet; a new bus command is refused
    // unless hold() takes it.
    virtual bool busy() const = 0;
    // A bus command written while busy(): true when the engine keeps it to
    // start after the running one (only commands that load no counter).
    virtual bool hold(uint8_t command) {
        (void)command;
        return false;
    }
    // Chip reset (0x02): stop at once, release the bus.
    virtual void chip_reset() = 0;
    // SCSI bus reset (0x03): stop, pulse RST.  The chip raises its own
    // reset interrupt.
    virtual void bus_reset() = 0;
    // CONFIG1 was written: the chip's own ID may be another now.
    virtual void own_id_set() {}
};

// The engine of a chip with nothing on its SCSI connector: every selection
// and reselection (0x40-0x43, 0xC1, 0xC2) arbitrates, selects, hears no BSY
// and ends after the selection time-out in the disconnect interrupt (0x20,
// step 0).  0x44 and 0x45 (enable and disable selection) are accepted and wait
// for an initiator that never comes.  Every other bus command is illegal
// here, with no one connected: illegal-command interrupt at once.
class UnconnectedBusEngine final : public BusCommandEngine {
public:
    UnconnectedBusEngine(ChipCore& core, Scheduler& scheduler);
    void start(uint8_t command) override;
    bool busy() const override { return selection_.armed(); }
    void chip_reset() override { selection_.cancel(); }
    void bus_reset() override { selection_.cancel(); }

private:
    ChipCore& core_;
    Timer selection_;
};

class Spxr71 final : public IoDevice {
public:
    static constexpr int DMA_CHANNEL = 3;  // the adapter's DREQ/DACK jumper

    Spxr71(Scheduler& scheduler, Dma8237& dma, const ChipConfig& config);
    ~Spxr71() override;

    static constexpr uint16_t FIFO_REGISTER = 0x2;
    static constexpr uint16_t COMMAND_REGISTER = 0x3;
    static constexpr uint16_t STATUS_REGISTER = 0x4;

    uint8_t io_read(uint16_t port) override;
    // A command goes to its dispatch at once (the counter test writes one
    // for every count it checks).
    void io_write(uint16_t port, uint8_t value) override {
        if ((port & 0x0F) == COMMAND_REGISTER) return command(value);
        write_register(port, value);
    }
    // io_write of FIFO_REGISTER and of COMMAND_REGISTER.
    void push_fifo(uint8_t value) { core_.fifo_push(value); }
    void write_command(uint8_t value) { command(value); }
    // What io_read gives for STATUS_REGISTER.
    uint8_t status() const { return core_.status_register(); }
    // For a reader that serves some registers itself: where the byte lives
    // that io_read(reg) gives, for a register whose read has no side effect
    // and is that byte; nullptr for the others.
    const uint8_t* plain_read(unsigned reg) const;
    // Where io_write(reg, v) stores v, for a register whose write does only
    // that; nullptr for the others.
    uint8_t* plain_write(unsigned reg);

    // Puts an engine on the SCSI side (the chip starts with UnconnectedBusEngine).
    void attach_engine(std::unique_ptr<BusCommandEngine> engine);
    ChipCore& core() { return core_; }
    const ChipCore& core() const { return core_; }
    Scheduler& scheduler() { return scheduler_; }
    Nanos selection_timeout() const { return core_.selection_timeout(); }
    uint8_t last_command() const { return command_; }

private:
    void write_register(uint16_t port, uint8_t value);
    // The one dispatch point of every command byte.  NOP and flush FIFO, with
    // or without the DMA bit, inline: the transfer counter test writes 0x80
    // 65 535 times.
    void command(uint8_t cmd) {
        command_ = cmd;
        if (cmd & static_cast<uint8_t>(~(spx::CMD_DMA | spx::CMD_FLUSH_FIFO))) [[unlikely]]
            return other_command(cmd);
        if (cmd & spx::CMD_DMA) load_counter();
        if (cmd & spx::CMD_FLUSH_FIFO) core_.fifo.clear();
    }
    // The reset commands and the bus commands.
    void other_command(uint8_t cmd);
    void bus_command(uint8_t cmd);
    void load_counter() {
        core_.counter.load();
        tchi_ = core_.settings.features_enabled() ? core_.part_code : 0x00;
    }
    void reset();

    Scheduler& scheduler_;
    ChipCore core_;
    std::unique_ptr<BusCommandEngine> engine_;
    uint8_t command_ = 0;  // CMD as last written
    uint8_t tchi_ = 0;     // TCHI as last loaded
};

}  // namespace emu

#endif

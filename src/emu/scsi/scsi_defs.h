// scsi_defs.h - SCSI-2 codes: status bytes, sense keys, operation codes and
// messages, as the devices and the trace use them.
#ifndef EMU_SCSI_DEFS_H
#define EMU_SCSI_DEFS_H

#include <cstdint>

namespace emu::scsi {

// Status.
constexpr uint8_t GOOD = 0x00;
constexpr uint8_t CHECK_CONDITION = 0x02;
constexpr uint8_t BUSY = 0x08;

// Sense keys.
constexpr uint8_t NO_SENSE = 0x0;
constexpr uint8_t MEDIUM_ERROR = 0x3;
constexpr uint8_t ILLEGAL_REQUEST = 0x5;
constexpr uint8_t UNIT_ATTENTION = 0x6;
constexpr uint8_t ABORTED_COMMAND = 0xB;

// Additional sense codes (the qualifier is 0 for each).
constexpr uint8_t ASC_WRITE_ERROR = 0x0C;
constexpr uint8_t ASC_UNRECOVERED_READ = 0x11;
constexpr uint8_t ASC_INVALID_OPCODE = 0x20;
constexpr uint8_t ASC_LBA_OUT_OF_RANGE = 0x21;
constexpr uint8_t ASC_INVALID_FIELD = 0x24;
constexpr uint8_t ASC_LUN_NOT_SUPPORTED = 0x25;
constexpr uint8_t ASC_POWER_ON_RESET = 0x29;
constexpr uint8_t ASC_SCSI_PARITY_ERROR = 0x47;
constexpr uint8_t ASC_INITIATOR_DETECTED_ERROR = 0x48;

// Operation codes.
constexpr uint8_t TEST_UNIT_READY = 0x00;
constexpr uint8_t REQUEST_SENSE = 0x03;
constexpr uint8_t READ_6 = 0x08;
constexpr uint8_t WRITE_6 = 0x0A;
constexpr uint8_t INQUIRY = 0x12;
constexpr uint8_t READ_CAPACITY_10 = 0x25;
constexpr uint8_t READ_10 = 0x28;
constexpr uint8_t WRITE_10 = 0x2A;

// The control byte (a CDB's last).
constexpr uint8_t CONTROL_LINK = 0x01;

// Messages.
constexpr uint8_t COMMAND_COMPLETE = 0x00;
constexpr uint8_t EXTENDED_MESSAGE = 0x01;
constexpr uint8_t SAVE_DATA_POINTER = 0x02;
constexpr uint8_t RESTORE_POINTERS = 0x03;
constexpr uint8_t DISCONNECT = 0x04;
constexpr uint8_t INITIATOR_DETECTED_ERROR = 0x05;
constexpr uint8_t ABORT = 0x06;
constexpr uint8_t MESSAGE_REJECT = 0x07;
constexpr uint8_t NO_OPERATION = 0x08;
constexpr uint8_t MESSAGE_PARITY_ERROR = 0x09;
constexpr uint8_t BUS_DEVICE_RESET = 0x0C;
constexpr uint8_t IDENTIFY = 0x80;
constexpr uint8_t IDENTIFY_DISCONNECT = 0x40;  // IDENTIFY: the disconnect privilege
constexpr uint8_t SDTR_CODE = 0x01;            // extended message code of SYNCHRONOUS DATA TRANSFER REQUEST

}  // namespace emu::scsi

#endif

// scsi_decode.h - SCSI-2 bytes in words: operation codes and CDBs, status,
// sense data and messages, as the trace and the scripted host show them.
#ifndef EMU_SCSI_DECODE_H
#define EMU_SCSI_DECODE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace emu {

// printf into a string, of any length.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "08 00 01": each byte in two hex digits.
std::string hex_bytes(const uint8_t* bytes, size_t n);
void append_hex(std::string& s, uint8_t byte);                          // two hex digits
void append_hex_bytes(std::string& s, const uint8_t* bytes, size_t n);  // hex_bytes, onto s
void append_decimal(std::string& s, uint64_t v);                        // "%llu", onto s
// The same into a buffer with room for them (3 * n + 1, 20): the end of what
// was put.
char* put_hex_bytes(char* out, const uint8_t* bytes, size_t n);
char* put_decimal(char* out, uint64_t v);

// The group code: an operation code's bits 7-5.
constexpr int group_code(uint8_t opcode) { return opcode >> 5; }
// CDB bytes of an operation code by its group: 6 (group 0), 10 (groups 1
// and 2), 12 (group 5); 0 for the reserved groups 3 and 4 and the vendor
// groups 6 and 7, whose length SCSI-2 leaves to the device.  Each caller
// says what it does with 0.
size_t cdb_length(uint8_t opcode);

const char* opcode_name(uint8_t opcode);                        // "READ(6)"; nullptr for others
const char* message_name(uint8_t code);                         // one-byte messages; nullptr otherwise
std::string message_label(uint8_t code);                        // "IDENTIFY 80", "DISCONNECT (04)", "message 3F"
const char* sense_key_name(uint8_t key);                        // "ILLEGAL REQUEST"; "RESERVED"
std::string describe_messages(const uint8_t* bytes, size_t n);  // "IDENTIFY LUN 0, ...; SDTR ..."
std::string describe_cdb(const uint8_t* cdb, size_t n);         // "READ(6) LUN 0 LBA 256 ..."
// describe_messages and describe_cdb, onto the end of s.
void append_messages(std::string& s, const uint8_t* bytes, size_t n);
void append_cdb(std::string& s, const uint8_t* cdb, size_t n);
std::string describe_status(uint8_t status);                 // "CHECK CONDITION"
std::string describe_sense(const uint8_t* sense, size_t n);  // "key 5 ILLEGAL REQUEST, ASC/ASCQ 20/00"

}  // namespace emu

#endif

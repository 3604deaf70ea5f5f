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
uint32_t byte_count;
uint32_t abs_adrs, seg, off;
uint8_t msB, mdB, lsB;
uint8_t RCB, config1_image, config2_image, config3_image;
int8_t cmd, looprw, setup_cmd, temp;
uint16_t scsicmd;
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
    ID_msg = 0;
    byte_count = abs_adrs = seg = off = 0;
    msB = mdB = lsB = 0;
    RCB = config1_image = config2_image = config3_image = 0;
    cmd = looprw = setup_cmd = temp = 0;
    scsicmd = 0;
    i = j = temp1 = temp2 = page = pagemax = 0;
    iocount = 0;
}

int main() { return 0; }

}  // namespace xr71

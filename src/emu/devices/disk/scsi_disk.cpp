#include "emu/devices/disk/scsi_disk.h"

#include <algorithm>

namespace emu {

namespace {

std::unique_ptr<DiskMedium> medium_or_sparse(std::unique_ptr<DiskMedium> medium, const DiskConfig& c) {
    if (medium) return medium;
    const uint32_t bs = c.block_size ? std::min(c.block_size, DiskConfig::MAX_BLOCK_SIZE) : 512;
    const uint64_t blocks = c.capacity ? std::min(c.capacity, DiskConfig::MAX_CAPACITY) : DiskConfig::DEFAULT_CAPACITY;
    return std::make_unique<SparseMedium>(bs, blocks);
}

DiskConfig sane(DiskConfig c) {
    c.id &= 7;
    return c;
}

}  // namespace

detail::DiskParts::DiskParts(const DiskConfig& config, std::unique_ptr<DiskMedium> medium)
    : disk_config(sane(config)),
      disk_medium(medium_or_sparse(std::move(medium), disk_config)),
      disk_unit(disk_config, *disk_medium) {}

ScsiDisk::ScsiDisk(ScsiBus& bus, const DiskConfig& config, std::unique_ptr<DiskMedium> medium)
    : DiskParts(config, std::move(medium)), ScsiTarget(bus, disk_config.target(), disk_unit) {}

std::unique_ptr<ScsiDisk> ScsiDisk::create(ScsiBus& bus, const DiskConfig& config, std::string* error) {
    std::unique_ptr<DiskMedium> medium = make_disk_medium(config, error);
    if (!medium) return nullptr;
    return std::make_unique<ScsiDisk>(bus, config, std::move(medium));
}

}  // namespace emu

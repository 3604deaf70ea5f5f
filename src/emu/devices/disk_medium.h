// disk_medium.h - the disk's blocks: SparseMedium keeps only blocks that were
// written (unwritten blocks read as zeros), ImageFileMedium keeps them in a
// file.
#ifndef EMU_DISK_MEDIUM_H
#define EMU_DISK_MEDIUM_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "emu/devices/disk_config.h"

namespace emu {

class DiskMedium {
public:
    DiskMedium(uint32_t block_size, uint64_t blocks) : block_size_(block_size), blocks_(blocks) {}
    virtual ~DiskMedium() = default;
    DiskMedium(const DiskMedium&) = delete;
    DiskMedium& operator=(const DiskMedium&) = delete;

    uint32_t block_size() const { return block_size_; }
    uint64_t blocks() const { return blocks_; }
    uint64_t bytes() const { return blocks_ * block_size_; }

    // Byte ranges anywhere on the medium.  False when the range does not lie
    // on the medium (nothing is moved then) or the backing failed.
    virtual bool read(uint64_t offset, uint8_t* out, size_t n) = 0;
    virtual bool write(uint64_t offset, const uint8_t* in, size_t n) = 0;

    // Whether the blocks are kept in the file with this device and inode.
    virtual bool is_file(uint64_t /*device*/, uint64_t /*inode*/) const { return false; }
    // The run that made this medium is refused: a file created for it is
    // removed again when the medium closes.
    virtual void discard() {}

protected:
    bool in_range(uint64_t offset, size_t n) const { return offset <= bytes() && n <= bytes() - offset; }

private:
    uint32_t block_size_;
    uint64_t blocks_;
};

// Only written blocks take memory; the others read as zeros.
class SparseMedium final : public DiskMedium {
public:
    SparseMedium(uint32_t block_size, uint64_t blocks) : DiskMedium(block_size, blocks) {}
    bool read(uint64_t offset, uint8_t* out, size_t n) override;
    bool write(uint64_t offset, const uint8_t* in, size_t n) override;
    size_t stored_blocks() const { return stored_.size(); }

private:
    std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> stored_;
};

// Blocks in a regular file.  An existing file gives the capacity (its size
// must be a non-zero multiple of the block size, and match `capacity` when
// that is given); a missing file is created, sparse, with `capacity` blocks
// (and removed again at the close after discard()).  The file is locked
// for the medium's life (an exclusive open file description lock), so a
// second run on the same image is refused rather than sharing its blocks.
class ImageFileMedium final : public DiskMedium {
public:
    // nullptr and a message naming the file on failure.
    static std::unique_ptr<ImageFileMedium> open(const std::string& path, uint32_t block_size, uint64_t capacity,
                                                 std::string* error);
    ~ImageFileMedium() override;
    bool read(uint64_t offset, uint8_t* out, size_t n) override;
    bool write(uint64_t offset, const uint8_t* in, size_t n) override;
    bool is_file(uint64_t device, uint64_t inode) const override { return device == device_ && inode == inode_; }
    void discard() override { remove_on_close_ = created_; }

private:
    ImageFileMedium(int fd, uint32_t block_size, uint64_t blocks, std::string path, uint64_t device, uint64_t inode,
                    bool created)
        : DiskMedium(block_size, blocks),
          fd_(fd),
          path_(std::move(path)),
          device_(device),
          inode_(inode),
          created_(created) {}
    int fd_;
    std::string path_;
    uint64_t device_;
    uint64_t inode_;
    bool created_;
    bool remove_on_close_ = false;
};

// The medium the settings ask for; nullptr and a message on failure.
std::unique_ptr<DiskMedium> make_disk_medium(const DiskConfig& config, std::string* error);

}  // namespace emu

#endif

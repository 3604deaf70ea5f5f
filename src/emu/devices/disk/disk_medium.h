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
#include <unordered_set>
#include <vector>

#include "emu/devices/disk/disk_config.h"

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
    // on the medium (nothing is moved then), holds a torn block (below) or
    // the backing failed; failed_block() then names the first block that
    // could not be read.
    bool read(uint64_t offset, uint8_t* out, size_t n);
    // A write goes to the backing one block at a time, and the old contents
    // of each are read first: should the backing take a block only in part
    // (a file-size limit, a full disk), the part it took is put back, so
    // every block holds all old or all new data.  False at the first block
    // that could not be written (failed_block() names it): the blocks
    // before it hold the new data, it and those after it the old.  Should
    // even putting the old data back fail, the block is torn: it reads as
    // an error (nothing of it is handed out) until a write of the whole
    // block succeeds.
    bool write(uint64_t offset, const uint8_t* in, size_t n);
    uint64_t failed_block() const { return failed_block_; }
    bool torn(uint64_t block) const { return torn_.count(block) != 0; }

    // Whether the blocks are kept in the file with this device and inode.
    virtual bool is_file(uint64_t /*device*/, uint64_t /*inode*/) const { return false; }
    // The run that made this medium is refused: a file created for it is
    // removed again when the medium closes.
    virtual void discard() {}

protected:
    // The backing, for a range on the medium: load() fills all `n` bytes or
    // fails; store() takes bytes from the first on and says how many it
    // took (fewer than `n` when the backing refused the rest).
    virtual bool load(uint64_t offset, uint8_t* out, size_t n) = 0;
    virtual size_t store(uint64_t offset, const uint8_t* in, size_t n) = 0;

    bool in_range(uint64_t offset, size_t n) const { return offset <= bytes() && n <= bytes() - offset; }

private:
    uint32_t block_size_;
    uint64_t blocks_;
    uint64_t failed_block_ = 0;
    std::unordered_set<uint64_t> torn_;
    std::vector<uint8_t> old_;  // the old contents of what is being written
};

// Only written blocks take memory; the others read as zeros.
class SparseMedium final : public DiskMedium {
public:
    SparseMedium(uint32_t block_size, uint64_t blocks) : DiskMedium(block_size, blocks) {}
    size_t stored_blocks() const { return stored_.size(); }

private:
    bool load(uint64_t offset, uint8_t* out, size_t n) override;
    size_t store(uint64_t offset, const uint8_t* in, size_t n) override;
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
    bool is_file(uint64_t device, uint64_t inode) const override { return device == device_ && inode == inode_; }
    void discard() override { remove_on_close_ = created_; }

private:
    bool load(uint64_t offset, uint8_t* out, size_t n) override;
    size_t store(uint64_t offset, const uint8_t* in, size_t n) override;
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

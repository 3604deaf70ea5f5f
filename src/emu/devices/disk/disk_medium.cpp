#include "emu/devices/disk/disk_medium.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace emu {

bool DiskMedium::read(uint64_t offset, uint8_t* out, size_t n) {
    if (!in_range(offset, n)) return false;
    if (n == 0) return true;
    const uint32_t bs = block_size_;
    const uint64_t first = offset / bs;
    const uint64_t last = (offset + n - 1) / bs;
    if (!torn_.empty())
        for (uint64_t b = first; b <= last; ++b)
            if (torn(b)) {
                failed_block_ = b;
                return false;
            }
    if (load(offset, out, n)) return true;
    // Which block failed: the first that cannot be read on its own.
    failed_block_ = first;
    for (uint64_t at = offset, end = offset + n; at < end;) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(end - at, bs - at % bs));
        if (!load(at, out + (at - offset), take)) {
            failed_block_ = at / bs;
            break;
        }
        at += take;
    }
    return false;
}

bool DiskMedium::write(uint64_t offset, const uint8_t* in, size_t n) {
    if (!in_range(offset, n)) return false;
    if (n == 0) return true;
    const uint32_t bs = block_size_;
    if (torn_.empty()) {
        // The whole range at once: its old contents in one read, the new in
        // one write.  Should the backing stop inside a block, that block's
        // part gets its old bytes back; the blocks before it hold new data.
        if (old_.size() < n) old_.resize(n);
        if (load(offset, old_.data(), n)) {
            const size_t put = store(offset, in, n);
            if (put == n) return true;
            const uint64_t stop = offset + put;
            const uint64_t from = std::max<uint64_t>(offset, stop - stop % bs);
            failed_block_ = stop / bs;
            const size_t part = static_cast<size_t>(stop - from);
            if (part > 0 && store(from, old_.data() + (from - offset), part) < part) torn_.insert(failed_block_);
            return false;
        }
    }
    // Block by block: a torn block in the range, or old contents that could
    // not be read all at once.
    if (old_.size() < bs) old_.resize(bs);
    while (n > 0) {
        const uint64_t block = offset / bs;
        const size_t take = std::min<size_t>(n, bs - static_cast<size_t>(offset % bs));
        failed_block_ = block;
        const bool was_torn = torn(block);
        // Without the old contents a short write could not be undone:
        // nothing is written then.
        if (!was_torn && !load(offset, old_.data(), take)) return false;
        const size_t put = store(offset, in, take);
        if (put < take) {
            if (!was_torn && put > 0 && store(offset, old_.data(), put) < put) torn_.insert(block);
            return false;
        }
        if (was_torn && take == bs) torn_.erase(block);
        in += take;
        offset += take;
        n -= take;
    }
    return true;
}

bool SparseMedium::load(uint64_t offset, uint8_t* out, size_t n) {
    const uint32_t bs = block_size();
    while (n > 0) {
        const uint64_t block = offset / bs;
        const uint32_t within = static_cast<uint32_t>(offset % bs);
        const size_t take = std::min<size_t>(n, bs - within);
        auto it = stored_.find(block);
        if (it == stored_.end()) std::memset(out, 0, take);
        else std::memcpy(out, it->second.get() + within, take);
        out += take;
        offset += take;
        n -= take;
    }
    return true;
}

size_t SparseMedium::store(uint64_t offset, const uint8_t* in, size_t n) {
    const uint32_t bs = block_size();
    const size_t all = n;
    while (n > 0) {
        const uint64_t block = offset / bs;
        const uint32_t within = static_cast<uint32_t>(offset % bs);
        const size_t take = std::min<size_t>(n, bs - within);
        auto& slot = stored_[block];
        if (!slot) {
            slot = std::make_unique<uint8_t[]>(bs);
            std::memset(slot.get(), 0, bs);
        }
        std::memcpy(slot.get() + within, in, take);
        in += take;
        offset += take;
        n -= take;
    }
    return all;
}

namespace {

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

std::unique_ptr<ImageFileMedium> ImageFileMedium::open(const std::string& path, uint32_t block_size, uint64_t capacity,
                                                       std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = "--disk-image=" + path + ": " + why;
        return nullptr;
    };
    if (path.empty()) return fail("no file name");
    if (block_size == 0 || block_size > DiskConfig::MAX_BLOCK_SIZE) return fail("bad block size");
    if (capacity > DiskConfig::MAX_CAPACITY) return fail("capacity too large");

    bool created = false;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == ENOENT) {
        struct stat link {};
        if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            return fail("a symbolic link to a file that does not exist");
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        created = fd >= 0;
    }
    if (fd < 0) return fail(errno_text(errno));

    struct stat st {};
    // A file made here goes again on every failure below; by its inode, so
    // that a file someone else put at the path meanwhile stays.
    auto give_up = [&](const std::string& why) {
        struct stat now {};
        if (created && ::stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
            ::unlink(path.c_str());
        ::close(fd);
        return fail(why);
    };
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(errno_text(err));
    }
    if (!S_ISREG(st.st_mode)) return give_up("not a regular file");

    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;  // the whole file
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        if (errno == EAGAIN || errno == EACCES)
            return give_up("in use: another process holds the image's lock (each run locks its image)");
        return give_up("cannot lock the image: " + errno_text(errno));
    }

    uint64_t blocks;
    if (created) {
        blocks = capacity ? capacity : DiskConfig::DEFAULT_CAPACITY;
        const uint64_t size = blocks * block_size;
        // Under a file-size limit this fails (EFBIG) rather than leave an
        // image shorter than its capacity.
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
            return give_up("cannot make the new image " + std::to_string(size) + " bytes long: " + errno_text(errno));
    } else {
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        std::string why;
        if (size == 0) why = "the image is empty";
        else if (size % block_size != 0)
            why = "its size (" + std::to_string(size) + " bytes) is not a multiple of the block size (" +
                  std::to_string(block_size) + ")";
        else if (size / block_size > DiskConfig::MAX_CAPACITY)
            why = "the image holds more than " + std::to_string(DiskConfig::MAX_CAPACITY) + " blocks";
        else if (capacity != 0 && size / block_size != capacity)
            why = "the image holds " + std::to_string(size / block_size) + " blocks, --disk-capacity asks for " +
                  std::to_string(capacity);
        if (!why.empty()) {
            ::close(fd);
            return fail(why);
        }
        blocks = size / block_size;
    }
    return std::unique_ptr<ImageFileMedium>(
        new ImageFileMedium(fd, block_size, blocks, path, st.st_dev, st.st_ino, created));
}

ImageFileMedium::~ImageFileMedium() {
    struct stat now {};
    if (remove_on_close_ && ::stat(path_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_)
        ::unlink(path_.c_str());
    ::close(fd_);  // and with it the lock
}

bool ImageFileMedium::load(uint64_t offset, uint8_t* out, size_t n) {
    while (n > 0) {
        const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;  // an error, or the file shrank under us
        out += got;
        offset += static_cast<uint64_t>(got);
        n -= static_cast<size_t>(got);
    }
    return true;
}

size_t ImageFileMedium::store(uint64_t offset, const uint8_t* in, size_t n) {
    size_t done = 0;
    while (done < n) {
        // A write that crosses a file-size limit is short, and the next
        // fails with EFBIG (the program ignores SIGXFSZ); a full disk gives
        // ENOSPC.
        const ssize_t put = ::pwrite(fd_, in + done, n - done, static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        done += static_cast<size_t>(put);
    }
    return done;
}

std::unique_ptr<DiskMedium> make_disk_medium(const DiskConfig& config, std::string* error) {
    if (config.block_size == 0 || config.block_size > DiskConfig::MAX_BLOCK_SIZE) {
        if (error) *error = "--disk-block-size: must be 1 to " + std::to_string(DiskConfig::MAX_BLOCK_SIZE);
        return nullptr;
    }
    if (config.capacity > DiskConfig::MAX_CAPACITY) {
        if (error) *error = "--disk-capacity: at most " + std::to_string(DiskConfig::MAX_CAPACITY) + " blocks";
        return nullptr;
    }
    if (!config.image_path.empty())
        return ImageFileMedium::open(config.image_path, config.block_size, config.capacity, error);
    return std::make_unique<SparseMedium>(config.block_size,
                                          config.capacity ? config.capacity : DiskConfig::DEFAULT_CAPACITY);
}

}  // namespace emu

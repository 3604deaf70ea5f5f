// A named shared bus for the fuzz targets that run on one: a segment made
// once for the process's life and wiped before each input, so that every
// input meets a cable as newly made as one created for it, without the
// system calls and fresh pages of creating and removing one each time.
//
// An attachment that never drives the bus holds the segment (so that the
// input's attachments, however they leave, never take its name away); at
// the process's end it is the last one out and removes the name.  A
// process that died (a crash found) cannot: its segment is removed by the
// next process that makes a cable of the same kind.
#ifndef FUZZ_CABLE_H
#define FUZZ_CABLE_H

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "emu/scsi/shared_bus.h"

namespace fuzz {

class Cable {
public:
    // The bus PREFIX followed by this process's id.
    explicit Cable(const std::string& prefix) : name_(prefix + std::to_string(::getpid())) {
        remove_dead(prefix);
        emu::unlink_bus(name_);  // a dead process's of the same id
        std::string err;
        keeper_ = emu::SharedBusBacking::attach(name_, &err);
    }

    const std::string& name() const { return name_; }

    // The segment as one newly created holds it.  False when there is none.
    bool wipe() {
        if (!keeper_) return false;
        namespace L = emu::shared_layout;
        L::Segment& s = keeper_->segment();
        std::memset(static_cast<void*>(&s), 0, sizeof s);
        s.header.version = L::VERSION;
        s.header.size = static_cast<uint32_t>(sizeof s);
        s.header.magic = L::MAGIC;
        return true;
    }

private:
    // Removes the cables of this kind whose process is gone.
    static void remove_dead(const std::string& prefix) {
        DIR* d = ::opendir("/dev/shm");
        if (!d) return;
        const std::string head = "xr71-bus-" + prefix;
        while (const dirent* e = ::readdir(d)) {
            const std::string_view n = e->d_name;
            if (n.substr(0, head.size()) != head || n.size() == head.size()) continue;
            const std::string digits(n.substr(head.size()));
            if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
            const pid_t pid = static_cast<pid_t>(std::atoi(digits.c_str()));
            if (pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH) emu::unlink_bus(prefix + digits);
        }
        ::closedir(d);
    }

    std::string name_;
    std::unique_ptr<emu::SharedBusBacking> keeper_;
};

}  // namespace fuzz

#endif

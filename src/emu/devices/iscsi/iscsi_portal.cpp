#include "emu/devices/iscsi/iscsi_portal.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <csignal>
#include <atomic>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "emu/scsi/scsi_decode.h"

namespace emu {

namespace {

int64_t host_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string endpoint_text(const sockaddr_storage& ss) {
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (ss.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        port = ntohs(a->sin_port);
        std::string text(host);
        text += ':';
        text += std::to_string(port);
        return text;
    }
    if (ss.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
        std::string text = "[";
        text += host;
        text += "]:";
        text += std::to_string(port);
        return text;
    }
    return "?";
}

size_t cdb_bytes(uint8_t opcode) {
    if (group_code(opcode) == 4) return 16;
    const size_t n = cdb_length(opcode);
    return n ? n : 16;  // a reserved or vendor group: the target takes what it needs
}

}  // namespace

struct IscsiPortal::Conn {
    int fd = -1;
    std::string peer;
    std::unique_ptr<IscsiConnection> session;
    size_t sent = 0;  // bytes of the output already sent
    int64_t accepted_ms = 0;
    int64_t last_in_ms = 0;
    int64_t last_out_ms = 0;
    bool want_out = false;  // EPOLLOUT registered
    bool dead = false;
};

std::string IscsiPortal::target_name(const std::string& bus, int id) {
    return std::string(IQN_PREFIX) + bus + ".id" + std::to_string(id);
}

IscsiPortal::IscsiPortal(ScsiBus& bus, const PortalConfig& config, Targets targets)
    : bus_(bus), config_(config), targets_(std::move(targets)) {
    HostConfig hc;
    hc.present = true;
    hc.id = static_cast<uint8_t>(config.id & 7);
    hc.defaults.disc = true;  // a host adapter lets a target disconnect
    adapter_owned_ = std::make_unique<ScsiHost>(bus, hc, ScsiHost::Driven{});
    adapter_ = adapter_owned_.get();
    sense_.assign(252, 0);
}

IscsiPortal::~IscsiPortal() {
    if (watcher_.joinable()) {
        const uint64_t one = 1;
        if (::write(stop_fd_, &one, sizeof one) != sizeof one) {}
        watcher_.join();
    }
    poller_.reset();
    for (int fd : {wake_fd_, rearm_fd_, stop_fd_})
        if (fd >= 0) ::close(fd);
    for (auto& c : conns_)
        if (c->fd >= 0) ::close(c->fd);
    conns_.clear();  // their tasks on the bus are left to the adapter
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (kick_fd_ >= 0) ::close(kick_fd_);
    if (running_ && !running_->owner) delete running_;
    running_ = nullptr;
}

std::unique_ptr<ScsiDevice> IscsiPortal::take_adapter() { return std::move(adapter_owned_); }

std::unique_ptr<IscsiPortal> IscsiPortal::create(ScsiBus& bus, const PortalConfig& config, Targets targets,
                                                 std::string* error) {
    std::unique_ptr<IscsiPortal> p(new IscsiPortal(bus, config, std::move(targets)));
    if (!config.chap_file.empty()) {
        ChapCredentials c;
        if (!ChapCredentials::load(config.chap_file, &c, error)) return nullptr;
        p->chap_ = c;
    }
    if (!p->listen(error)) return nullptr;
    return p;
}

bool IscsiPortal::listen(std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(config_.port);
    const int rc = ::getaddrinfo(config_.address.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || !found) {
        *error = "'" + config_.address + "' is not a numeric IP address";
        return false;
    }
    listen_fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        ::freeaddrinfo(found);
        return false;
    }
    const int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listen_fd_, found->ai_addr, found->ai_addrlen) != 0 || ::listen(listen_fd_, 64) != 0) {
        *error = "cannot listen on " + config_.address + ":" + port + ": " + std::strerror(errno);
        ::freeaddrinfo(found);
        return false;
    }
    ::freeaddrinfo(found);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    address_ = endpoint_text(ss);
    port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    kick_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_fd_ < 0 || kick_fd_ < 0) {
        *error = std::string("epoll: ") + std::strerror(errno);
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
    // The console waits on wake_fd_: the connections, and the kick that says
    // the machine has the portal's work to run.
    wake_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (wake_fd_ < 0) {
        *error = std::string("epoll: ") + std::strerror(errno);
        return false;
    }
    ev.data.ptr = nullptr;
    ::epoll_ctl(wake_fd_, EPOLL_CTL_ADD, epoll_fd_, &ev);
    ::epoll_ctl(wake_fd_, EPOLL_CTL_ADD, kick_fd_, &ev);
    if (config_.wake_machine) {
        rearm_fd_ = ::eventfd(0, EFD_CLOEXEC);
        stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
        if (rearm_fd_ < 0 || stop_fd_ < 0) {
            *error = std::string("eventfd: ") + std::strerror(errno);
            return false;
        }
        // Time on this bus is the machine's own; the watcher's word gates
        // the one poller, so a port access costs one compare until a PDU comes.
        Scheduler& scheduler = bus_.scheduler();
        scheduler.set_host_clock(false);
        poller_ = std::make_unique<Poller>(
            scheduler,
            [this] {
                if (std::atomic_ref<uint32_t>(arrivals_).load(std::memory_order_acquire) != seen_) service();
            },
            PollGate{&arrivals_, &seen_});
        watcher_ = std::thread([this] { watch_arrivals(); });
    }
    return true;
}

void IscsiPortal::watch_arrivals() {
    // Signals are the main thread's.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
        pollfd p[2] = {{epoll_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        if (!p[0].revents) continue;
        std::atomic_ref<uint32_t>(arrivals_).fetch_add(1, std::memory_order_release);
        // Until service() has taken it in, the same readiness says nothing new.
        pollfd q[2] = {{rearm_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        while (::poll(q, 2, -1) < 0) {}
        if (q[1].revents) return;
        uint64_t n;
        if (::read(rearm_fd_, &n, sizeof n) < 0) {}
    }
}

std::vector<std::string> IscsiPortal::target_names() const {
    std::vector<std::string> names;
    for (int id : targets_()) names.push_back(target_name(config_.bus, id));
    return names;
}

int IscsiPortal::target_id(const std::string& name) const {
    for (int id : targets_())
        if (name == target_name(config_.bus, id)) return id;
    return -1;
}

uint16_t IscsiPortal::new_tsih() {
    if (++tsih_ == 0) tsih_ = 1;
    return tsih_;
}

void IscsiPortal::log(const std::string& line) {
    if (log_) log_(line);
}

// Tells the watcher thread that the arrivals it counted were seen, so that it
// watches the sockets again.
void IscsiPortal::rearm_watcher() {
    if (!watcher_.joinable() || seen_ == rearmed_at_) return;
    rearmed_at_ = seen_;
    const uint64_t one = 1;
    if (::write(rearm_fd_, &one, sizeof one) != sizeof one) {
        // an eventfd write fails only when its count would overflow: the watcher is awake then
    }
}

void IscsiPortal::kick() {
    if (kicked_) return;
    const uint64_t one = 1;
    if (::write(kick_fd_, &one, sizeof one) == sizeof one) kicked_ = true;
}

// ------------------------------------------------------------- network ----

void IscsiPortal::accept_all() {
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // EAGAIN, or a connection that went before it was taken
        if (conns_.size() >= MAX_CONNECTIONS) {
            ::close(fd);
            log("a connection from " + endpoint_text(ss) + " refused: " + std::to_string(MAX_CONNECTIONS) +
                " are open");
            continue;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->peer = endpoint_text(ss);
        c->session = std::make_unique<IscsiConnection>(*this);
        sockaddr_storage local{};
        socklen_t local_len = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
        c->session->set_address(endpoint_text(local));
        c->accepted_ms = c->last_in_ms = c->last_out_ms = host_ms();
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.ptr = c.get();
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
        conns_.push_back(std::move(c));
    }
}

void IscsiPortal::watch(Conn& c) {
    const bool want = c.sent < c.session->output().size();
    if (want == c.want_out || c.dead) return;
    c.want_out = want;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (want ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    ev.data.ptr = &c;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
}

void IscsiPortal::write(Conn& c) {
    std::vector<uint8_t>& out = c.session->output();
    while (c.sent < out.size()) {
        const ssize_t n = ::send(c.fd, out.data() + c.sent, out.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) {
            c.sent += static_cast<size_t>(n);
            c.last_out_ms = host_ms();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        c.dead = true;  // the peer is gone
        return;
    }
    if (c.sent == out.size()) {
        out.clear();
        c.sent = 0;
    } else if (c.sent > (1u << 20)) {
        out.erase(out.begin(), out.begin() + static_cast<ptrdiff_t>(c.sent));
        c.sent = 0;
    }
    watch(c);
}

void IscsiPortal::read(Conn& c) {
    uint8_t buf[65536];
    // A connection that does not take its answers is not read further.
    size_t budget = 1u << 20;
    while (budget > 0 && !c.session->closing() && c.session->output().size() - c.sent < READ_PAUSE) {
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
            c.last_in_ms = host_ms();
            c.session->receive(buf, static_cast<size_t>(n));
            budget -= std::min(budget, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        c.dead = true;  // closed by the peer, or broken
        break;
    }
    write(c);
}

void IscsiPortal::service() {
    if (watcher_.joinable()) seen_ = std::atomic_ref<uint32_t>(arrivals_).load(std::memory_order_acquire);
    uint64_t drained;
    if (kicked_ && ::read(kick_fd_, &drained, sizeof drained) > 0) kicked_ = false;
    epoll_event events[64];
    const int n = ::epoll_wait(epoll_fd_, events, 64, 0);
    // New connections are taken after the ones that are over have gone: an
    // initiator that closed some and then connects is not refused for them.
    bool listener_ready = false;
    for (int k = 0; k < n; ++k) {
        void* who = events[k].data.ptr;
        if (who == nullptr) {
            listener_ready = true;
            continue;
        }
        if (who == this) continue;
        Conn& c = *static_cast<Conn*>(who);
        if (events[k].events & EPOLLOUT) write(c);
        if (events[k].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) read(c);
    }
    // Connections whose time is up, or that are over.
    const int64_t now = host_ms();
    for (auto it = conns_.begin(); it != conns_.end();) {
        Conn& c = **it;
        std::string why;
        const bool pending_out = c.sent < c.session->output().size();
        if (c.dead) why = c.session->closing() ? "" : "closed by the initiator";
        else if (c.session->closing() && !pending_out) why = c.session->close_reason();
        else if (!c.session->full_feature() && now - c.accepted_ms > LOGIN_TIMEOUT_MS) why = "no login in time";
        else if (c.session->mid_pdu() && now - c.last_in_ms > STALL_TIMEOUT_MS) why = "half a PDU, then nothing";
        else if (pending_out && now - c.last_out_ms > STALL_TIMEOUT_MS) why = "its answers were not taken";
        else if (c.session->output().size() - c.sent > MAX_BACKLOG) why = "its answers were not taken";
        else if (c.session->closing() && now - c.last_out_ms > STALL_TIMEOUT_MS) why = "its answers were not taken";
        if (why.empty() && !c.dead) {
            ++it;
            continue;
        }
        const std::string& reason = c.session->closing() ? c.session->close_reason() : why;
        if (!reason.empty() && reason != "logged out" && reason != "closed by the initiator" &&
            reason != "login refused")
            log("connection from " + c.peer + " closed: " + reason);
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        it = conns_.erase(it);
    }
    if (listener_ready) accept_all();
    start_next();
    if (busy()) kick();
    rearm_watcher();
}

// ------------------------------------------------------------- the bus ----

void IscsiPortal::queue(PortalTask* task) {
    queue_.push_back(task);
    kick();
}

bool IscsiPortal::withdraw(PortalTask* task) {
    if (task == running_) return false;
    auto it = std::find(queue_.begin(), queue_.end(), task);
    if (it != queue_.end()) queue_.erase(it);
    return true;
}

void IscsiPortal::reset_bus() { bus_.pulse_reset(config_.id & 7); }

// A task the portal answers itself: CHECK CONDITION, ILLEGAL REQUEST with
// this additional sense code, in fixed-format sense data.
void IscsiPortal::refuse(PortalTask* t, uint8_t asc) {
    t->status = 0x02;
    t->sense.assign(18, 0);
    t->sense[0] = 0x70;
    t->sense[2] = 0x05;
    t->sense[7] = 10;
    t->sense[12] = asc;
    finish(t);
}

void IscsiPortal::start_next() {
    while (!running_ && !queue_.empty() && !adapter_->running()) {
        PortalTask* t = queue_.front();
        queue_.pop_front();
        if (t->lun < 0 || t->lun > 7) {
            // IDENTIFY names LUNs 0-7 alone.
            refuse(t, 0x25);  // LOGICAL UNIT NOT SUPPORTED
            continue;
        }
        if (t->write && t->expected < write_length(*t)) {
            // The CDB asks for more than the initiator sends: the target
            // would be fed bytes nobody gave (as SAM has a target refuse it).
            refuse(t, 0x24);  // INVALID FIELD IN CDB
            continue;
        }
        running_ = t;
        ++commands_;
        begin_command(*t, "iSCSI task");
        command_.raw_cdb = t->cdb;
        command_.raw_cdb_len = static_cast<uint8_t>(cdb_bytes(t->cdb[0]));
        if (t->expected && (t->read || t->write)) {
            if (t->buffer.size() < t->expected) t->buffer.resize(t->expected);
            command_.buffer = t->buffer.data();
            command_.buffer_length = t->expected;
            command_.buffer_in = t->read;
        }
        adapter_->run(command_, [this](const HostResult& r) { command_done(r); });
    }
}

// The adapter's command for a task's target and LUN, its CDB still to come.
void IscsiPortal::begin_command(const PortalTask& t, const char* text) {
    command_ = HostCommand{};
    command_.op = HostOp::raw;
    command_.text = text;
    command_.expect = HostExpect::any;
    command_.target = t.target_id;
    command_.settings.lun = static_cast<uint8_t>(t.lun);
}

uint64_t IscsiPortal::write_length(const PortalTask& t) const {
    const uint8_t* c = t.cdb.data();
    const uint64_t block = block_size_[t.target_id & 7][t.lun & 7];
    switch (c[0]) {
    case 0x0A: return (c[4] ? c[4] : 256u) * block;  // WRITE(6)
    case 0x2A:                                       // WRITE(10)
    case 0x2E:                                       // WRITE AND VERIFY(10)
        return (static_cast<uint64_t>(c[7]) << 8 | c[8]) * block;
    default: return 0;  // no rule here: the command moves what the target asks
    }
}

void IscsiPortal::command_done(const HostResult& r) {
    PortalTask* t = running_;
    if (!t) return;
    t->moved = r.data_bytes;
    if (r.status_valid && r.status == 0x00 && t->cdb[0] == 0x25 && t->read && t->expected >= 8 && r.data_bytes >= 8) {
        // READ CAPACITY(10): the block size that WRITE lengths are judged by.
        const uint8_t* d = t->buffer.data() + 4;
        const uint32_t size = static_cast<uint32_t>(d[0]) << 24 | d[1] << 16 | d[2] << 8 | d[3];
        if (size >= 1 && size <= (1u << 20)) block_size_[t->target_id & 7][t->lun & 7] = size;
    }
    if (!r.status_valid) {
        t->failed = true;
        t->why = r.selection_timeout ? "selection time-out" : r.reason;
        // A target that took the selection and then stopped (a phase
        // time-out) may hold the bus: a host adapter resets it, so that
        // nothing waits for it forever.
        if (r.selected) {
            log("a command to ID " + std::to_string(t->target_id) + " failed (" + r.reason + "): the bus is reset");
            reset_bus();
        }
        return finish(t);
    }
    t->status = r.status;
    if (r.status != 0x02 || t->aborted) return finish(t);
    // CHECK CONDITION: the sense, at once, as a host adapter fetches it.
    begin_command(*t, "REQUEST SENSE");
    command_.raw_cdb = {0x03, static_cast<uint8_t>((t->lun & 7) << 5), 0, 0, static_cast<uint8_t>(sense_.size()), 0};
    command_.raw_cdb_len = 6;
    command_.buffer = sense_.data();
    command_.buffer_length = sense_.size();
    command_.buffer_in = true;
    adapter_->run(command_, [this](const HostResult& s) { sense_done(s); });
}

void IscsiPortal::sense_done(const HostResult& r) {
    PortalTask* t = running_;
    if (!t) return;
    if (r.status_valid && r.status == 0x00 && r.data_bytes > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(r.data_bytes, sense_.size()));
        t->sense.assign(sense_.begin(), sense_.begin() + static_cast<ptrdiff_t>(n));
    }
    finish(t);
}

void IscsiPortal::finish(PortalTask* t) {
    if (t == running_) running_ = nullptr;
    if (!t->owner) {
        delete t;  // its connection is gone
    } else {
        IscsiConnection* owner = t->owner;
        owner->task_done(t);
        for (auto& c : conns_)
            if (c->session.get() == owner) write(*c);
    }
    start_next();
    if (busy()) kick();
    rearm_watcher();
}

}  // namespace emu

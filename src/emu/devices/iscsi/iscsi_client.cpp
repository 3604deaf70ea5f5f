#include "emu/devices/iscsi/iscsi_client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <utility>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

namespace emu {

namespace {

long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// libiscsi's messages end in a newline now and then.
std::string trimmed(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    return s;
}

}  // namespace

void IscsiClient::step_done(iscsi_context*, int status, void*, void* private_data) {
    auto* r = static_cast<Step*>(private_data);
    r->done = true;
    r->status = status;
}

struct IscsiClient::Pending {
    scsi_task* task = nullptr;
    std::vector<uint8_t> out;  // the data out, alive until the command ends
    iscsi_data data{};
    bool done = false;
    LunAnswer answer;
    ~Pending() {
        if (task) scsi_free_scsi_task(task);
    }
};

IscsiClient::IscsiClient(std::string url, int timeout_ms, std::string initiator_name, std::string password)
    : url_(std::move(url)),
      password_(std::move(password)),
      shown_url_(redact(url_)),
      initiator_(std::move(initiator_name)),
      timeout_ms_(std::max(timeout_ms, 1)) {}

IscsiClient::~IscsiClient() { disconnect(); }

std::string IscsiClient::redact(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    // USER%PASSWORD@: the user ends at the first '%' (a user has no '/'),
    // the password at the last '@', whatever it holds ('@' and '/' too).
    const size_t pct = url.find('%', from);
    if (pct == std::string::npos) return url;
    const size_t slash = url.find('/', from);
    if (slash != std::string::npos && slash < pct) return url;
    const size_t at = url.rfind('@');
    if (at == std::string::npos || at < pct) return url;
    return url.substr(0, pct) + url.substr(at);
}

std::string IscsiClient::context_error() const {
    std::string e = ctx_ ? iscsi_get_error(ctx_) : "";
    // One line, and never the password: libiscsi quotes the URL it was given.
    e = trimmed(e.substr(0, e.find('\n')).c_str());
    for (size_t at = e.find(url_); !url_.empty() && at != std::string::npos; at = e.find(url_, at + shown_url_.size()))
        e.replace(at, url_.size(), shown_url_);
    return e.empty() ? "the connection failed" : e;
}

void IscsiClient::disconnect() {
    if (ctx_) {
        // Outstanding commands are cancelled through their callbacks, which
        // still find their Pending.
        iscsi_destroy_context(ctx_);
        ctx_ = nullptr;
    }
    if (done_) {
        LunAnswer a;
        a.lost = true;
        a.error = "the session was closed";
        finish(std::move(a));
    }
    pending_.reset();
}

bool IscsiClient::wait_until(const bool& flag, long long deadline_ms, std::string* error) {
    while (!flag) {
        const long long left = deadline_ms - now_ms();
        if (left <= 0) {
            *error = "no answer from the target within " + std::to_string(timeout_ms_) + " ms";
            return false;
        }
        const int events = iscsi_which_events(ctx_);
        pollfd p{iscsi_get_fd(ctx_), static_cast<short>(events), 0};
        const int wait = static_cast<int>(std::min<long long>(left, events ? 1000 : 100));
        int n = events ? ::poll(&p, 1, wait) : ::poll(nullptr, 0, wait);
        if (n < 0 && errno != EINTR) {
            *error = std::string("poll: ") + std::strerror(errno);
            return false;
        }
        // A refused or broken connection says why on the socket; libiscsi's
        // own text then only says that it cannot reconnect.
        int so_error = 0;
        socklen_t so_len = sizeof so_error;
        if (n > 0 && (p.revents & (POLLERR | POLLHUP))) ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len);
        if (iscsi_service(ctx_, n > 0 ? p.revents : 0) < 0) {
            *error = so_error ? std::strerror(so_error) : context_error();
            return false;
        }
    }
    return true;
}

bool IscsiClient::connect(std::string* error) {
    disconnect();
    auto fail = [&](const std::string& why) {
        *error = shown_url_ + ": " + why;
        disconnect();
        return false;
    };
    ctx_ = iscsi_create_context(initiator_.c_str());
    if (!ctx_) return fail("cannot create an iSCSI context");
    iscsi_url* url = iscsi_parse_full_url(ctx_, url_.c_str());
    if (!url) return fail("not an iSCSI URL (iscsi://HOST[:PORT]/TARGET-IQN/LUN): " + context_error());
    lun_ = url->lun;
    const std::string portal = url->portal;
    iscsi_set_targetname(ctx_, url->target);
    // A password that is not in the URL comes from the caller (a file or
    // the environment, never the command line).
    // (libiscsi keeps a user only together with a password in the URL.)
    if (url->user[0]) {
        iscsi_set_initiator_username_pwd(ctx_, url->user, url->passwd[0] ? url->passwd : password_.c_str());
    } else if (!password_.empty()) {
        const size_t from = url_.find("://") + 3;
        const size_t at = url_.find('@', from);
        const size_t slash = url_.find('/', from);
        if (from >= 3 && at != std::string::npos && (slash == std::string::npos || at < slash) && at > from)
            iscsi_set_initiator_username_pwd(ctx_, url_.substr(from, at - from).c_str(), password_.c_str());
    }
    iscsi_destroy_url(url);
    iscsi_set_session_type(ctx_, ISCSI_SESSION_NORMAL);
    iscsi_set_header_digest(ctx_, ISCSI_HEADER_DIGEST_NONE_CRC32C);
    iscsi_set_noautoreconnect(ctx_, 1);
    // libiscsi counts whole seconds from a second's boundary: its time-out
    // may come up to a second early.  One second more than ours, and our own
    // deadline (in milliseconds) ends the wait on time.
    iscsi_set_timeout(ctx_, timeout_ms_ / 1000 + 2);

    const long long deadline = now_ms() + timeout_ms_;
    std::string why;
    connect_step_ = Step{};
    if (iscsi_connect_async(ctx_, portal.c_str(), step_done, &connect_step_) != 0)
        return fail("cannot connect to " + portal + ": " + context_error());
    if (!wait_until(connect_step_.done, deadline, &why)) return fail("cannot connect to " + portal + ": " + why);
    if (connect_step_.status != SCSI_STATUS_GOOD) return fail("cannot connect to " + portal + ": " + context_error());
    Step login;
    if (iscsi_login_async(ctx_, step_done, &login) != 0) return fail("login failed: " + context_error());
    if (!wait_until(login.done, deadline, &why)) return fail("login failed: " + why);
    if (login.status != SCSI_STATUS_GOOD) return fail("login failed: " + context_error());

    // INQUIRY does not take a pending unit attention, so the first command
    // of the bench still meets it.
    LunCommand inquiry;
    inquiry.cdb = {0x12, 0, 0, 0, 36, 0};
    inquiry.data_in = 36;
    LunAnswer a = run(inquiry);
    if (a.lost) {
        *error = shown_url_ + ": " + a.error;
        return false;
    }
    // A LUN that refuses INQUIRY with CHECK CONDITION is there all the same
    // (a bench in target mode serves no INQUIRY); only its sense can say it
    // is not: LOGICAL UNIT NOT SUPPORTED.
    if (a.status == SCSI_STATUS_CHECK_CONDITION) {
        if (a.sense.size() >= 13 && a.sense[12] == 0x25) return fail("the target has no LUN " + std::to_string(lun_));
        return true;
    }
    if (a.status != SCSI_STATUS_GOOD || a.data.empty())
        return fail("LUN " + std::to_string(lun_) + " does not answer INQUIRY (status " + std::to_string(a.status) +
                    ")");
    if ((a.data[0] >> 5) != 0) return fail("the target has no LUN " + std::to_string(lun_));
    return true;
}

void IscsiClient::command_done(iscsi_context*, int status, void* command_data, void* private_data) {
    auto* p = static_cast<Pending*>(private_data);
    auto* task = static_cast<scsi_task*>(command_data);
    p->done = true;
    LunAnswer& a = p->answer;
    if (status == SCSI_STATUS_CANCELLED || status == SCSI_STATUS_ERROR || status == SCSI_STATUS_TIMEOUT || !task) {
        a.lost = true;
        a.error = status == SCSI_STATUS_TIMEOUT ? "the command timed out" : "the connection broke";
        return;
    }
    a.status = static_cast<uint8_t>(status);
    const uint8_t* d = task->datain.data;
    const size_t size = task->datain.data ? static_cast<size_t>(task->datain.size) : 0;
    if (status == SCSI_STATUS_CHECK_CONDITION) {
        // Sense data arrive as a two-byte length and the sense bytes.
        if (size >= 2) {
            const size_t len = std::min<size_t>((size_t{d[0]} << 8) | d[1], size - 2);
            a.sense.assign(d + 2, d + 2 + len);
        }
    } else if (size) {
        a.data.assign(d, d + size);
    }
    if (task->residual_status == SCSI_RESIDUAL_OVERFLOW) a.overflow = task->residual;
}

void IscsiClient::finish(LunAnswer answer) {
    auto done = std::move(done_);
    done_ = nullptr;
    if (answer.lost && ctx_) {
        iscsi_destroy_context(ctx_);
        ctx_ = nullptr;
    }
    pending_.reset();
    if (done) done(std::move(answer));
}

void IscsiClient::start(const LunCommand& command, std::function<void(LunAnswer)> done) {
    done_ = std::move(done);
    auto lost = [this](std::string why) {
        LunAnswer a;
        a.lost = true;
        a.error = std::move(why);
        finish(std::move(a));
    };
    if (!ctx_) return lost("not connected");
    if (command.cdb.empty() || command.cdb.size() > 16)
        return lost("a CDB of " + std::to_string(command.cdb.size()) + " bytes");
    pending_ = std::make_unique<Pending>();
    Pending& p = *pending_;
    const bool out = !command.data_out.empty();
    const int dir = out ? SCSI_XFER_WRITE : command.data_in ? SCSI_XFER_READ : SCSI_XFER_NONE;
    const size_t length = out ? command.data_out.size() : command.data_in;
    std::vector<uint8_t> cdb = command.cdb;
    p.task = scsi_create_task(static_cast<int>(cdb.size()), cdb.data(), dir, static_cast<int>(length));
    if (!p.task) return lost("out of memory");
    iscsi_data* data = nullptr;
    if (out) {
        p.out = command.data_out;
        p.data.size = p.out.size();
        p.data.data = p.out.data();
        data = &p.data;
    }
    deadline_ms_ = now_ms() + timeout_ms_;
    if (iscsi_scsi_command_async(ctx_, lun_, p.task, command_done, data, &p) != 0)
        return lost("cannot send the command: " + context_error());
}

void IscsiClient::service(int wait_ms) {
    if (!done_) return;
    if (!ctx_ || !pending_) return finish(LunAnswer{true, 0, {}, {}, 0, "not connected"});
    const long long until = std::min(now_ms() + std::max(wait_ms, 0), deadline_ms_);
    std::string why;
    bool ok = true;
    // One pass even when no time is left, to take what is there.
    do {
        const int events = iscsi_which_events(ctx_);
        pollfd p{iscsi_get_fd(ctx_), static_cast<short>(events), 0};
        const int wait = static_cast<int>(std::clamp<long long>(until - now_ms(), 0, 1000));
        int n = events ? ::poll(&p, 1, wait) : (wait ? ::poll(nullptr, 0, std::min(wait, 100)) : 0);
        if (n < 0 && errno != EINTR) {
            why = std::string("poll: ") + std::strerror(errno);
            ok = false;
            break;
        }
        const short revents = n > 0 ? p.revents : 0;
        int so_error = 0;
        socklen_t so_len = sizeof so_error;
        if (revents & (POLLERR | POLLHUP)) ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len);
        if (iscsi_service(ctx_, revents) < 0) {
            why = so_error                         ? std::strerror(so_error)
                  : (revents & (POLLHUP | POLLIN)) ? "the target closed the connection"
                                                   : context_error();
            ok = false;
            break;
        }
    } while (!pending_->done && now_ms() < until);
    if (ok && pending_->done) return finish(std::move(pending_->answer));
    if (!ok) {
        LunAnswer a;
        a.lost = true;
        a.error = why;
        return finish(std::move(a));
    }
    if (now_ms() >= deadline_ms_) {
        LunAnswer a;
        a.lost = true;
        a.error = "no answer from the target within " + std::to_string(timeout_ms_) + " ms";
        finish(std::move(a));
    }
}

LunAnswer IscsiClient::run(const LunCommand& command) {
    LunAnswer result;
    bool finished = false;
    start(command, [&](LunAnswer a) {
        result = std::move(a);
        finished = true;
    });
    while (!finished) {
        service(interrupted_ ? INTERRUPT_LOOK_MS : timeout_ms_);
        if (!finished && interrupted_ && interrupted_()) {
            LunAnswer a;
            a.lost = true;
            a.error = "the wait for the LUN was ended by a key";
            finish(std::move(a));
        }
    }
    return result;
}

}  // namespace emu

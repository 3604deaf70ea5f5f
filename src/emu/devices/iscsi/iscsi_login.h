// iscsi_login.h - the portal's side of an iSCSI login (RFC 7143, 6 and 13).
//
//   ChapCredentials  the one user and secret of one-way CHAP, read from a file.
//   SessionParams    what a login agreed on, for the full-feature phase.
//   LoginNegotiator  one connection's login: the security stage (AuthMethod
//                    None, or CHAP with MD5 when credentials are set), the
//                    operational stage (digests None or CRC32C, the burst
//                    and segment lengths, ImmediateData, InitialR2T,
//                    MaxOutstandingR2T, ErrorRecoveryLevel 0; any other key
//                    is answered NotUnderstood), and the move to the
//                    full-feature phase.  A request it cannot accept ends the
//                    login with the status class and detail that say why.
#ifndef EMU_ISCSI_LOGIN_H
#define EMU_ISCSI_LOGIN_H

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "emu/devices/iscsi/iscsi_pdu.h"

namespace emu {

struct ChapCredentials {
    std::string user;
    std::string secret;

    static constexpr size_t MIN_SECRET = 12;  // RFC 7143: at least 96 bits
    static constexpr size_t MAX_SECRET = 255;
    // Reads "USER SECRET" (or "USER:SECRET", or the two on two lines) from
    // `path`.  The file must be a regular file that only its owner may read
    // or write (a secret others can read is no secret).  False with a message.
    static bool load(const std::string& path, ChapCredentials* out, std::string* error);
};

struct SessionParams {
    bool header_digest = false;
    bool data_digest = false;
    uint32_t initiator_max_recv = 8192;  // the initiator's MaxRecvDataSegmentLength
    uint32_t first_burst = 65536;
    uint32_t max_burst = 262144;
    bool immediate_data = true;
    bool initial_r2t = true;
    uint32_t max_outstanding_r2t = 1;
};

class LoginNegotiator {
public:
    // The portal's own limits.
    static constexpr uint32_t OUR_MAX_RECV = 262144;  // MaxRecvDataSegmentLength we declare
    static constexpr uint32_t OUR_MAX_BURST = 262144;
    static constexpr uint32_t OUR_FIRST_BURST = 65536;
    static constexpr size_t MAX_LOGIN_TEXT = 32768;  // keys of one stage, across continued PDUs

    enum class Outcome : uint8_t { more, full_feature, failed };

    // `known` says whether a target name is one the portal serves; `chap`
    // (may be null) turns authentication on.
    LoginNegotiator(std::function<bool(const std::string&)> known, const ChapCredentials* chap);

    // One login request in, its response's flags, keys and status out (the
    // caller fills in the sequence numbers, ISID, TSIH and the tag).
    Outcome handle(const Pdu& request, Pdu* response);

    bool discovery() const { return discovery_; }
    const std::string& target_name() const { return target_; }
    const std::string& initiator_name() const { return initiator_; }
    const SessionParams& params() const { return params_; }
    // Why the login failed, for the log.
    const std::string& failure() const { return failure_; }

private:
    enum class Chap : uint8_t { off, want_algorithm, want_response, done };
    Outcome fail(Pdu* response, uint8_t status_class, uint8_t detail, std::string why);
    bool security_key(const std::string& key, const std::string& value, TextKeys& answer, std::string* why);
    void operational_key(const std::string& key, const std::string& value, TextKeys& answer);

    std::function<bool(const std::string&)> known_;
    const ChapCredentials* chap_;
    Chap chap_state_ = Chap::off;
    bool auth_chosen_ = false;
    uint8_t chap_id_ = 0;
    std::array<uint8_t, 16> challenge_{};
    bool first_ = true;
    bool declared_ = false;  // our MaxRecvDataSegmentLength has been sent
    bool discovery_ = false;
    std::string initiator_;
    std::string target_;
    std::vector<uint8_t> pending_text_;  // a continued request's keys so far
    SessionParams params_;
    std::string failure_;
};

}  // namespace emu

#endif

#include "emu/devices/iscsi/iscsi_login.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <nettle/md5.h>
}

namespace emu {

namespace {

constexpr uint8_t STAGE_SECURITY = 0;
constexpr uint8_t STAGE_OPERATIONAL = 1;
constexpr uint8_t STAGE_FULL = 3;

std::string hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s = "0x";
    for (size_t k = 0; k < n; ++k) {
        s += digits[p[k] >> 4];
        s += digits[p[k] & 15];
    }
    return s;
}

// "0x..." hexadecimal (or "0b" base64, which the portal does not take).
bool unhex(const std::string& s, std::vector<uint8_t>* out) {
    if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
    std::string digits = s.substr(2);
    if (digits.size() % 2) digits.insert(digits.begin(), '0');
    if (digits.size() > 512) return false;
    out->clear();
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t k = 0; k < digits.size(); k += 2) {
        const int hi = nibble(digits[k]), lo = nibble(digits[k + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

std::vector<std::string> list_of(const std::string& v) {
    std::vector<std::string> items;
    size_t at = 0;
    while (at <= v.size()) {
        const size_t comma = v.find(',', at);
        items.push_back(v.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return items;
}

// A decimal number within [lo, hi], else nothing.
bool number(const std::string& v, uint64_t lo, uint64_t hi, uint64_t* out) {
    if (v.empty() || v.size() > 10) return false;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n < lo || n > hi) return false;
    *out = n;
    return true;
}

bool timing_safe_equal(const uint8_t* a, const uint8_t* b, size_t n) {
    uint8_t d = 0;
    for (size_t k = 0; k < n; ++k) d |= static_cast<uint8_t>(a[k] ^ b[k]);
    return d == 0;
}

}  // namespace

// ------------------------------------------------------------- CHAP file --

bool ChapCredentials::load(const std::string& path, ChapCredentials* out, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = path + ": not a regular file";
        return false;
    }
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        ::close(fd);
        *error = path + ": others may read or change it (mode " + std::to_string((st.st_mode >> 6) & 7) +
                 std::to_string((st.st_mode >> 3) & 7) + std::to_string(st.st_mode & 7) +
                 "); make it readable by its owner alone (chmod 600)";
        return false;
    }
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > 4096) break;
    }
    ::close(fd);
    if (text.size() > 4096) {
        *error = path + ": too long for a user and a secret";
        return false;
    }
    // USER SECRET, USER:SECRET, or one per line; a line starting with # is a comment.
    std::vector<std::string> words;
    size_t at = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(at, eol - at);
        at = eol + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        size_t lead = line.find_first_not_of(" \t");
        if (lead == std::string::npos || line[lead] == '#') continue;
        line = line.substr(lead);
        if (words.empty()) {
            const size_t sep = line.find_first_of(" \t:");
            if (sep != std::string::npos) {
                words.push_back(line.substr(0, sep));
                const size_t rest = line.find_first_not_of(" \t:", sep);
                if (rest != std::string::npos) words.push_back(line.substr(rest));
                continue;
            }
        }
        words.push_back(line);
    }
    if (words.size() != 2 || words[0].empty()) {
        *error = path + ": expected a user and a secret (\"USER SECRET\")";
        return false;
    }
    if (words[1].size() < MIN_SECRET || words[1].size() > MAX_SECRET) {
        *error = path + ": the secret must have " + std::to_string(MIN_SECRET) + " to " + std::to_string(MAX_SECRET) +
                 " characters";
        return false;
    }
    out->user = words[0];
    out->secret = words[1];
    return true;
}

// ------------------------------------------------------------- login ------

LoginNegotiator::LoginNegotiator(std::function<bool(const std::string&)> known, const ChapCredentials* chap)
    : known_(std::move(known)), chap_(chap) {}

LoginNegotiator::Outcome LoginNegotiator::fail(Pdu* response, uint8_t status_class, uint8_t detail, std::string why) {
    response->bhs[1] = 0;
    response->bhs[36] = status_class;
    response->bhs[37] = detail;
    response->data.clear();
    failure_ = std::move(why);
    return Outcome::failed;
}

bool LoginNegotiator::security_key(const std::string& key, const std::string& value, TextKeys& answer,
                                   std::string* why) {
    if (key == "AuthMethod") {
        const std::vector<std::string> offered = list_of(value);
        const char* want = chap_ ? "CHAP" : "None";
        if (std::find(offered.begin(), offered.end(), want) == offered.end()) {
            *why = chap_ ? "the initiator does not offer CHAP" : "the initiator insists on authentication";
            return false;
        }
        auth_chosen_ = true;
        answer.add(key, want);
        if (chap_) chap_state_ = Chap::want_algorithm;
        return true;
    }
    if (key == "CHAP_A") {
        const std::vector<std::string> offered = list_of(value);
        if (chap_state_ != Chap::want_algorithm || std::find(offered.begin(), offered.end(), "5") == offered.end()) {
            *why = "CHAP without MD5, or out of turn";
            return false;
        }
        uint8_t random[17];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            *why = "no random numbers for the challenge";
            return false;
        }
        chap_id_ = random[0];
        std::copy(random + 1, random + 17, challenge_.begin());
        answer.add("CHAP_A", "5");
        answer.add("CHAP_I", std::to_string(chap_id_));
        answer.add("CHAP_C", hex(challenge_.data(), challenge_.size()));
        chap_state_ = Chap::want_response;
        return true;
    }
    if (key == "CHAP_N") {
        if (chap_state_ != Chap::want_response) {
            *why = "a CHAP name out of turn";
            return false;
        }
        return true;  // checked with CHAP_R
    }
    if (key == "CHAP_I" || key == "CHAP_C") {
        *why = "mutual CHAP is not offered";
        return false;
    }
    return true;
}

void LoginNegotiator::operational_key(const std::string& key, const std::string& value, TextKeys& answer) {
    uint64_t n = 0;
    auto yes_no = [&](bool* out, bool ours, bool or_function) {
        if (value != "Yes" && value != "No") return answer.add(key, "Reject");
        const bool theirs = value == "Yes";
        *out = or_function ? (theirs || ours) : (theirs && ours);
        answer.add(key, *out ? "Yes" : "No");
    };
    if (key == "HeaderDigest" || key == "DataDigest") {
        std::string chosen;
        for (const std::string& item : list_of(value))
            if (item == "CRC32C" || item == "None") {
                chosen = item;
                break;
            }
        if (chosen.empty()) return answer.add(key, "Reject");
        (key == "HeaderDigest" ? params_.header_digest : params_.data_digest) = chosen == "CRC32C";
        return answer.add(key, chosen);
    }
    if (key == "MaxRecvDataSegmentLength") {
        if (!number(value, 512, 16777215, &n)) return answer.add(key, "Reject");
        params_.initiator_max_recv = static_cast<uint32_t>(n);
        return;  // declarative: ours goes out on its own
    }
    if (key == "MaxBurstLength") {
        if (!number(value, 512, 16777215, &n)) return answer.add(key, "Reject");
        params_.max_burst = static_cast<uint32_t>(std::min<uint64_t>(n, OUR_MAX_BURST));
        params_.first_burst = std::min(params_.first_burst, params_.max_burst);
        return answer.add(key, std::to_string(params_.max_burst));
    }
    if (key == "FirstBurstLength") {
        if (!number(value, 512, 16777215, &n)) return answer.add(key, "Reject");
        params_.first_burst = static_cast<uint32_t>(std::min<uint64_t>({n, OUR_FIRST_BURST, params_.max_burst}));
        return answer.add(key, std::to_string(params_.first_burst));
    }
    if (key == "ImmediateData") return yes_no(&params_.immediate_data, true, false);
    if (key == "InitialR2T") return yes_no(&params_.initial_r2t, false, true);
    if (key == "MaxOutstandingR2T") {
        if (!number(value, 1, 65535, &n)) return answer.add(key, "Reject");
        params_.max_outstanding_r2t = 1;
        return answer.add(key, "1");
    }
    if (key == "ErrorRecoveryLevel") {
        if (!number(value, 0, 2, &n)) return answer.add(key, "Reject");
        return answer.add(key, "0");
    }
    if (key == "MaxConnections") {
        if (!number(value, 1, 65535, &n)) return answer.add(key, "Reject");
        return answer.add(key, "1");
    }
    if (key == "DataPDUInOrder" || key == "DataSequenceInOrder") {
        bool v;
        return yes_no(&v, true, true);
    }
    if (key == "IFMarker" || key == "OFMarker") {
        bool v;
        return yes_no(&v, false, false);
    }
    if (key == "DefaultTime2Wait") {
        if (!number(value, 0, 3600, &n)) return answer.add(key, "Reject");
        return answer.add(key, std::to_string(n));
    }
    if (key == "DefaultTime2Retain") {
        if (!number(value, 0, 3600, &n)) return answer.add(key, "Reject");
        return answer.add(key, "0");
    }
    answer.add(key, "NotUnderstood");
}

LoginNegotiator::Outcome LoginNegotiator::handle(const Pdu& request, Pdu* response) {
    *response = Pdu::make(iscsi::LOGIN_RESPONSE, false);
    const uint8_t flags = request.bhs[1];
    const bool transit = (flags & 0x80) != 0;
    const bool cont = (flags & 0x40) != 0;
    const uint8_t csg = (flags >> 2) & 3;
    const uint8_t nsg = flags & 3;
    if (request.bhs[3] > 0)  // version-min above 0
        return fail(response, 2, 5, "an iSCSI version the portal does not speak");
    if (csg == 2 || csg == STAGE_FULL || (transit && (nsg == 2 || nsg <= csg)))
        return fail(response, 2, 0, "a login stage out of order");
    if (transit && cont) return fail(response, 2, 0, "a login request both continued and moving on");

    pending_text_.insert(pending_text_.end(), request.data.begin(), request.data.end());
    if (pending_text_.size() > MAX_LOGIN_TEXT) return fail(response, 2, 0, "too many login keys");
    if (cont) {
        // The rest of the keys comes in the next request: an empty answer.
        response->bhs[1] = static_cast<uint8_t>(csg << 2);
        return Outcome::more;
    }
    TextKeys keys;
    const bool parsed = keys.parse(pending_text_.data(), pending_text_.size());
    pending_text_.clear();
    if (!parsed) return fail(response, 2, 0, "login keys that are not key=value pairs");

    TextKeys answer;
    if (first_) {
        first_ = false;
        const std::string* name = keys.find("InitiatorName");
        if (!name || name->empty()) return fail(response, 2, 7, "no InitiatorName");
        initiator_ = *name;
        const std::string* type = keys.find("SessionType");
        discovery_ = type && *type == "Discovery";
        if (type && *type != "Discovery" && *type != "Normal") return fail(response, 2, 9, "an unknown SessionType");
        if (!discovery_) {
            const std::string* t = keys.find("TargetName");
            if (!t) return fail(response, 2, 7, "no TargetName");
            if (!known_(*t)) return fail(response, 2, 3, "no target " + *t);
            target_ = *t;
            answer.add("TargetPortalGroupTag", "1");
        }
        if (chap_ && csg != STAGE_SECURITY) return fail(response, 2, 1, "a login that skips authentication");
    }

    std::string why;
    const std::string* chap_r = keys.find("CHAP_R");
    const std::string* chap_n = keys.find("CHAP_N");
    for (const auto& [key, value] : keys.pairs()) {
        if (key == "InitiatorName" || key == "SessionType" || key == "TargetName" || key == "InitiatorAlias" ||
            key == "CHAP_R")
            continue;
        if (key.rfind("AuthMethod", 0) == 0 || key.rfind("CHAP_", 0) == 0) {
            if (csg != STAGE_SECURITY) return fail(response, 2, 0, "security keys after the security stage");
            if (!security_key(key, value, answer, &why)) return fail(response, 2, 1, why);
            continue;
        }
        operational_key(key, value, answer);
    }
    if (chap_r || chap_n) {
        if (chap_state_ != Chap::want_response || !chap_r || !chap_n)
            return fail(response, 2, 1, "a CHAP response out of turn");
        std::vector<uint8_t> got;
        if (!unhex(*chap_r, &got) || got.size() != MD5_DIGEST_SIZE) return fail(response, 2, 1, "a malformed CHAP_R");
        md5_ctx ctx;
        md5_init(&ctx);
        md5_update(&ctx, 1, &chap_id_);
        md5_update(&ctx, chap_->secret.size(), reinterpret_cast<const uint8_t*>(chap_->secret.data()));
        md5_update(&ctx, challenge_.size(), challenge_.data());
        uint8_t want[MD5_DIGEST_SIZE];
        md5_digest(&ctx, sizeof want, want);
        const bool user_ok = *chap_n == chap_->user;
        if (!timing_safe_equal(want, got.data(), sizeof want) || !user_ok)
            return fail(response, 2, 1, "CHAP authentication failed for user " + *chap_n);
        chap_state_ = Chap::done;
    }
    if (csg == STAGE_OPERATIONAL && !declared_) {
        declared_ = true;
        answer.add("MaxRecvDataSegmentLength", std::to_string(OUR_MAX_RECV));
    }

    bool may_transit = transit;
    if (csg == STAGE_SECURITY && chap_ && chap_state_ != Chap::done) may_transit = false;
    if (csg == STAGE_SECURITY && !chap_ && !auth_chosen_ && transit) auth_chosen_ = true;
    if (transit && !may_transit && chap_ && chap_state_ == Chap::off && keys.find("AuthMethod") == nullptr)
        return fail(response, 2, 1, "a login without authentication");
    if (may_transit && nsg == STAGE_FULL && csg == STAGE_SECURITY && !declared_) {
        // Straight from security to full feature: ours is declared here.
        declared_ = true;
        answer.add("MaxRecvDataSegmentLength", std::to_string(OUR_MAX_RECV));
    }
    response->data = answer.encode();
    response->bhs[1] = static_cast<uint8_t>((may_transit ? 0x80 : 0) | csg << 2 | (may_transit ? nsg : 0));
    if (may_transit && nsg == STAGE_FULL) return Outcome::full_feature;
    return Outcome::more;
}

}  // namespace emu

#include "emu/devices/iscsi/iscsi_pdu.h"

#include <algorithm>
#include <cstring>

namespace emu {

namespace {

// Reflected Castagnoli polynomial 0x1EDC6F41, one table per byte position
// of an eight-byte step.
struct Crc32cTables {
    uint32_t t[8][256];
    Crc32cTables() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
};

const Crc32cTables& tables() {
    static const Crc32cTables t;
    return t;
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    // Digests go out in little-endian order, as the CRC's bytes are computed.
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 24));
}

uint32_t get_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

uint32_t crc32c(const uint8_t* data, size_t n, uint32_t crc) {
    const Crc32cTables& tb = tables();
    uint32_t c = ~crc;
    while (n >= 8) {
        const uint32_t lo = c ^ (static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                                 static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24);
        c = tb.t[7][lo & 0xFF] ^ tb.t[6][(lo >> 8) & 0xFF] ^ tb.t[5][(lo >> 16) & 0xFF] ^ tb.t[4][lo >> 24] ^
            tb.t[3][data[4]] ^ tb.t[2][data[5]] ^ tb.t[1][data[6]] ^ tb.t[0][data[7]];
        data += 8;
        n -= 8;
    }
    while (n--) c = (c >> 8) ^ tb.t[0][(c ^ *data++) & 0xFF];
    return ~c;
}

uint64_t lun_field_of(int lun) { return static_cast<uint64_t>(lun & 0xFF) << 48; }

Pdu Pdu::make(uint8_t opcode, bool final) {
    Pdu p;
    p.bhs[0] = opcode;
    if (final) p.bhs[1] = iscsi::FINAL;
    return p;
}

void Pdu::serialize(std::vector<uint8_t>& out, bool header_digest, bool data_digest) const {
    std::array<uint8_t, iscsi::BHS> h = bhs;
    const size_t n = data.size();
    h[4] = static_cast<uint8_t>(ahs.size() / 4);
    h[5] = static_cast<uint8_t>(n >> 16);
    h[6] = static_cast<uint8_t>(n >> 8);
    h[7] = static_cast<uint8_t>(n);
    const size_t start = out.size();
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), ahs.begin(), ahs.end());
    if (header_digest) put_u32(out, crc32c(out.data() + start, out.size() - start));
    if (n) {
        const size_t at = out.size();
        out.insert(out.end(), data.begin(), data.end());
        out.resize(out.size() + ((4 - n % 4) % 4), 0);
        if (data_digest) put_u32(out, crc32c(out.data() + at, out.size() - at));
    }
}

// ------------------------------------------------------------- reader -----

PduReader::Status PduReader::fail(std::string why) {
    error_ = std::move(why);
    stage_ = Stage::done;
    return Status::error;
}

void PduReader::after_header() {
    const size_t ahs = static_cast<size_t>(pdu_.bhs[4]) * 4;
    pdu_.ahs.assign(ahs, 0);
    const size_t n = static_cast<size_t>(pdu_.bhs[5]) << 16 | static_cast<size_t>(pdu_.bhs[6]) << 8 | pdu_.bhs[7];
    padded_ = (n + 3) & ~size_t{3};
    pdu_.data.clear();
    got_ = 0;
}

PduReader::Status PduReader::feed(const uint8_t* bytes, size_t n, size_t* used) {
    size_t k = 0;
    *used = 0;
    if (stage_ == Stage::done) return error_.empty() ? Status::ready : Status::error;
    auto take_into = [&](uint8_t* dst, size_t want) {
        const size_t m = std::min(want - got_, n - k);
        std::memcpy(dst + got_, bytes + k, m);
        got_ += m;
        k += m;
        return got_ == want;
    };
    for (;;) {
        switch (stage_) {
        case Stage::header:
            if (!take_into(pdu_.bhs.data(), iscsi::BHS)) break;
            after_header();
            {
                const size_t len =
                    static_cast<size_t>(pdu_.bhs[5]) << 16 | static_cast<size_t>(pdu_.bhs[6]) << 8 | pdu_.bhs[7];
                if (pdu_.ahs.size() > MAX_AHS) {
                    *used = k;
                    return fail("an additional header of " + std::to_string(pdu_.ahs.size()) + " bytes");
                }
                if (len > max_data_) {
                    *used = k;
                    return fail("a data segment of " + std::to_string(len) + " bytes, more than the " +
                                std::to_string(max_data_) + " negotiated");
                }
                pdu_.data.resize(padded_);
            }
            stage_ = pdu_.ahs.empty() ? (header_digest_ ? Stage::header_digest : Stage::data) : Stage::ahs;
            continue;
        case Stage::ahs:
            if (!take_into(pdu_.ahs.data(), pdu_.ahs.size())) break;
            got_ = 0;
            stage_ = header_digest_ ? Stage::header_digest : Stage::data;
            continue;
        case Stage::header_digest: {
            if (!take_into(digest_.data(), 4)) break;
            got_ = 0;
            uint32_t c = crc32c(pdu_.bhs.data(), pdu_.bhs.size());
            if (!pdu_.ahs.empty()) c = crc32c(pdu_.ahs.data(), pdu_.ahs.size(), c);
            if (c != get_le32(digest_.data())) {
                *used = k;
                return fail("a header digest error");
            }
            stage_ = Stage::data;
            continue;
        }
        case Stage::data:
            if (padded_ && !take_into(pdu_.data.data(), padded_)) break;
            got_ = 0;
            stage_ = (data_digest_ && padded_) ? Stage::data_digest : Stage::done;
            continue;
        case Stage::data_digest:
            if (!take_into(digest_.data(), 4)) break;
            got_ = 0;
            if (crc32c(pdu_.data.data(), padded_) != get_le32(digest_.data())) {
                *used = k;
                return fail("a data digest error");
            }
            stage_ = Stage::done;
            continue;
        case Stage::done: {
            const size_t len =
                static_cast<size_t>(pdu_.bhs[5]) << 16 | static_cast<size_t>(pdu_.bhs[6]) << 8 | pdu_.bhs[7];
            pdu_.data.resize(len);
            *used = k;
            return Status::ready;
        }
        }
        *used = k;
        return Status::need_more;
    }
}

Pdu PduReader::take() {
    Pdu p = std::move(pdu_);
    pdu_ = Pdu{};
    stage_ = Stage::header;
    got_ = 0;
    padded_ = 0;
    return p;
}

// ------------------------------------------------------------- text -------

bool TextKeys::parse(const uint8_t* data, size_t n) {
    pairs_.clear();
    size_t at = 0;
    while (at < n) {
        const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data + at, 0, n - at));
        const size_t stop = end ? static_cast<size_t>(end - data) : n;
        if (stop > at) {
            const std::string_view item(reinterpret_cast<const char*>(data + at), stop - at);
            const size_t eq = item.find('=');
            if (eq == std::string_view::npos || eq == 0 || eq > 63) return false;
            if (pairs_.size() >= MAX_KEYS) return false;
            pairs_.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
        }
        at = stop + 1;
    }
    return true;
}

const std::string* TextKeys::find(std::string_view key) const {
    for (const auto& [k, v] : pairs_)
        if (k == key) return &v;
    return nullptr;
}

std::vector<uint8_t> TextKeys::encode() const {
    std::vector<uint8_t> out;
    for (const auto& [k, v] : pairs_) {
        out.insert(out.end(), k.begin(), k.end());
        out.push_back('=');
        out.insert(out.end(), v.begin(), v.end());
        out.push_back(0);
    }
    return out;
}

}  // namespace emu

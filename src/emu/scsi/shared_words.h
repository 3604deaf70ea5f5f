// shared_words.h - reading and writing the words of a shared bus segment
// (shared_bus.h): every access atomic, records under their sequence lock.
// For shared_bus.cpp and shared_link.cpp only.
#ifndef EMU_SHARED_WORDS_H
#define EMU_SHARED_WORDS_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "emu/scsi/shared_bus.h"

namespace emu::shared_words {

namespace L = shared_layout;

inline uint32_t load(uint32_t& w, std::memory_order o = std::memory_order_acquire) {
    return std::atomic_ref<uint32_t>(w).load(o);
}
inline void store(uint32_t& w, uint32_t v, std::memory_order o = std::memory_order_release) {
    std::atomic_ref<uint32_t>(w).store(v, o);
}
inline uint32_t bump(uint32_t& w) { return std::atomic_ref<uint32_t>(w).fetch_add(1, std::memory_order_acq_rel); }
// A count that only one attachment writes: moved on with plain stores, no lock'ed read-modify-write.
inline void bump_own(uint32_t& w) { store(w, load(w, std::memory_order_relaxed) + 1); }
inline uint64_t load64(uint64_t& w) { return std::atomic_ref<uint64_t>(w).load(std::memory_order_acquire); }
inline void store64(uint64_t& w, uint64_t v) { std::atomic_ref<uint64_t>(w).store(v, std::memory_order_release); }
inline bool cas64(uint64_t& w, uint64_t expected, uint64_t desired) {
    return std::atomic_ref<uint64_t>(w).compare_exchange_strong(expected, desired, std::memory_order_acq_rel);
}

// A record under its sequence lock: odd while written.
template <size_t N>
inline void write_record(L::Record<N>& r, const std::array<uint32_t, N>& v) {
    const uint32_t s = (load(r.seq, std::memory_order_relaxed) + 1) | 1;
    store(r.seq, s, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t i = 0; i < N; ++i) store(r.word[i], v[i], std::memory_order_relaxed);
    store(r.seq, s + 1, std::memory_order_release);
}

// False while a writer is at it (look again later).
template <size_t N>
inline bool read_record(L::Record<N>& r, std::array<uint32_t, N>* v) {
    const uint32_t s = load(r.seq, std::memory_order_acquire);
    if (s & 1) return false;
    for (size_t i = 0; i < N; ++i) (*v)[i] = load(r.word[i], std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    return load(r.seq, std::memory_order_relaxed) == s;
}

}  // namespace emu::shared_words

#endif

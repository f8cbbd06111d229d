// Two-key Triple-DES (TDEA keying option 2, K3 = K1) on single 8-byte blocks in ECB mode.
#pragma once

#include <cstddef>
#include <memory>

class Des3Context {
public:
    static constexpr std::size_t kBlockSize = 8;
    static constexpr std::size_t kHalfKeySize = 8;

    Des3Context();
    ~Des3Context();
    Des3Context(const Des3Context&) = delete;
    Des3Context& operator=(const Des3Context&) = delete;

    // Keys the context with the program key of the settings (first half K1, second half K2).
    // False when a half is not 8 bytes long or the cipher cannot be had; the context is then unusable.
    bool SetProgramKey();

    // Keys the context with explicit halves: for tests and for tools that carry their own key.
    bool SetKey(const unsigned char* k1, const unsigned char* k2);

    bool ready() const noexcept { return ready_; }

    // Enciphers (flag 0) or deciphers (any other flag) one 8-byte block. `in` and `out` may be the
    // same buffer. An unkeyed context writes zeros and returns false.
    bool CryptBlock(const unsigned char* in, unsigned char* out, int flag);

private:
    void release() noexcept;

    struct KeySchedules;
    std::unique_ptr<KeySchedules> keys_;
    bool ready_ = false;
};

// A plain rendering of FIPS 180-4, section 6.2: speed is no concern here.
#include "sha256.h"

#include <cstdint>

static const std::uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
    0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
    0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
    0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Holds only for n from 1 to 31, since a shift by 32 is undefined; every caller here passes a
// constant from 2 to 25.
static std::uint32_t rotate_right(std::uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

static void compress(std::uint32_t hash[8], const unsigned char block[64])
{
    std::uint32_t w[64];
    // The first 16 schedule words are the block read four bytes at a time, most significant byte
    // first.
    for (int t = 0; t < 16; ++t)
        w[t] = std::uint32_t{block[4 * t]} << 24 |
               std::uint32_t{block[4 * t + 1]} << 16 |
               std::uint32_t{block[4 * t + 2]} << 8 | block[4 * t + 3];
    // Each later word mixes four earlier ones, so w must be filled in index order.
    for (int t = 16; t < 64; ++t) {
        const std::uint32_t s0 = rotate_right(w[t - 15], 7) ^
                                 rotate_right(w[t - 15], 18) ^ w[t - 15] >> 3;
        const std::uint32_t s1 = rotate_right(w[t - 2], 17) ^
                                 rotate_right(w[t - 2], 19) ^ w[t - 2] >> 10;
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t v[8];
    for (int i = 0; i < 8; ++i)
        v[i] = hash[i];
    // s1, choice, s0 and majority must all be taken from the round's old values, before the shift
    // below moves them.
    for (int t = 0; t < 64; ++t) {
        const std::uint32_t s1 = rotate_right(v[4], 6) ^
                                 rotate_right(v[4], 11) ^
                                 rotate_right(v[4], 25);
        const std::uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
        const std::uint32_t t1 = v[7] + s1 + choice + round_constants[t] + w[t];
        const std::uint32_t s0 = rotate_right(v[0], 2) ^
                                 rotate_right(v[0], 13) ^
                                 rotate_right(v[0], 22);
        const std::uint32_t majority =
            (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
        // Shifting moves each working word down one slot; v[4] then holds the old v[3] plus t1,
        // and v[0] takes the new word.
        for (int i = 7; i > 0; --i)
            v[i] = v[i - 1];
        v[4] += t1;
        v[0] = t1 + s0 + majority;
    }
    // The block's result is added into the running hash, which carries over to the next block.
    for (int i = 0; i < 8; ++i)
        hash[i] += v[i];
}

std::string sha256_hex(const std::string& bytes)
{
    std::uint32_t hash[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // The message padded: a 1 bit, zeros, then its length in bits, to a
    // whole number of 64-byte blocks.
    std::string message = bytes + '\x80';
    // Zeros bring the size to 56 past a multiple of 64, leaving eight bytes for the length: for
    // "abc", the 4 bytes after 0x80 take 52 zeros, 64 bytes in all; the 56-byte text reaches 57
    // and takes 63, giving 128 bytes and two blocks.
    message.append((120 - message.size() % 64) % 64, '\0');
    const std::uint64_t bits = std::uint64_t{bytes.size()} * 8;
    // The bit count goes in most significant byte first.
    for (int shift = 56; shift >= 0; shift -= 8)
        message += static_cast<char>(bits >> shift & 0xFF);
    for (std::size_t at = 0; at < message.size(); at += 64)
        compress(hash,
                 reinterpret_cast<const unsigned char*>(message.data() + at));

    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // Each word gives eight digits, high nibble first, so the digest reads as the words in order.
    for (const std::uint32_t word : hash)
        for (int shift = 28; shift >= 0; shift -= 4)
            hex += digits[word >> shift & 0xF];
    return hex;
}

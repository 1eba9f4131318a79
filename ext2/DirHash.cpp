// The directory hashes. Names are fed in chunks (32 bytes for half MD4, 16 for TEA), each
// chunk packed into 32-bit words after a padding word made from the bytes left.
#include "ext2/DirHash.h"

#include <algorithm>

namespace ext2bridge {

namespace {

std::uint32_t rotateLeft(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

/// One name byte as the volume's hash reads it: sign-extended or not.
std::uint32_t byteValue(char c, bool unsignedChars) {
    return unsignedChars ? std::uint32_t(std::uint8_t(c)) : std::uint32_t(std::int32_t(static_cast<signed char>(c)));
}

/// Packs up to `words` * 4 of the `length` bytes left at `name` into `out` (big-endian
/// within each word, as the bytes arrive), filling unused words with the padding word.
void packChunk(const char* name, std::size_t length, std::uint32_t* out, int words, bool unsignedChars) {
    std::uint32_t pad = std::uint32_t(length) | (std::uint32_t(length) << 8);
    pad |= pad << 16;
    std::uint32_t value = pad;
    const std::size_t take = std::min<std::size_t>(length, std::size_t(words) * 4);
    int left = words;
    for (std::size_t i = 0; i < take; ++i) {
        value = byteValue(name[i], unsignedChars) + (value << 8);
        if (i % 4 == 3) {
            *out++ = value;
            value = pad;
            --left;
        }
    }
    if (--left >= 0)
        *out++ = value;
    while (--left >= 0)
        *out++ = pad;
}

/// Three rounds of MD4 over eight words, folded into the state.
void halfMd4(std::uint32_t state[4], const std::uint32_t in[8]) {
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    const auto f = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); };
    const auto g = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) + ((x ^ y) & z); };
    const auto h = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; };
    constexpr std::uint32_t k2 = 0x5A827999u;
    constexpr std::uint32_t k3 = 0x6ED9EBA1u;
    auto step = [](auto fn, std::uint32_t& w, std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint32_t word,
                   int shift) { w = rotateLeft(w + fn(x, y, z) + word, shift); };
    // Round 1.
    step(f, a, b, c, d, in[0], 3);
    step(f, d, a, b, c, in[1], 7);
    step(f, c, d, a, b, in[2], 11);
    step(f, b, c, d, a, in[3], 19);
    step(f, a, b, c, d, in[4], 3);
    step(f, d, a, b, c, in[5], 7);
    step(f, c, d, a, b, in[6], 11);
    step(f, b, c, d, a, in[7], 19);
    // Round 2.
    step(g, a, b, c, d, in[1] + k2, 3);
    step(g, d, a, b, c, in[3] + k2, 5);
    step(g, c, d, a, b, in[5] + k2, 9);
    step(g, b, c, d, a, in[7] + k2, 13);
    step(g, a, b, c, d, in[0] + k2, 3);
    step(g, d, a, b, c, in[2] + k2, 5);
    step(g, c, d, a, b, in[4] + k2, 9);
    step(g, b, c, d, a, in[6] + k2, 13);
    // Round 3.
    step(h, a, b, c, d, in[3] + k3, 3);
    step(h, d, a, b, c, in[7] + k3, 9);
    step(h, c, d, a, b, in[2] + k3, 11);
    step(h, b, c, d, a, in[6] + k3, 15);
    step(h, a, b, c, d, in[1] + k3, 3);
    step(h, d, a, b, c, in[5] + k3, 9);
    step(h, c, d, a, b, in[0] + k3, 11);
    step(h, b, c, d, a, in[4] + k3, 15);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

/// Sixteen rounds of TEA over four words, folded into the first two state words.
void tea(std::uint32_t state[4], const std::uint32_t in[4]) {
    std::uint32_t sum = 0;
    std::uint32_t b0 = state[0], b1 = state[1];
    for (int n = 0; n < 16; ++n) {
        sum += 0x9E3779B9u;
        b0 += ((b1 << 4) + in[0]) ^ (b1 + sum) ^ ((b1 >> 5) + in[1]);
        b1 += ((b0 << 4) + in[2]) ^ (b0 + sum) ^ ((b0 >> 5) + in[3]);
    }
    state[0] += b0;
    state[1] += b1;
}

/// Feeds the name to `transform` in chunks of `Words` * 4 bytes.
template <int Words, class Transform>
void hashChunks(const char* name, std::size_t length, bool unsignedChars, std::uint32_t state[4], Transform transform) {
    for (std::size_t at = 0; at < length; at += std::size_t(Words) * 4) {
        std::uint32_t in[Words];
        packChunk(name + at, length - at, in, Words, unsignedChars);
        transform(state, in);
    }
}

std::uint32_t legacyHash(const char* name, std::size_t length, bool unsignedChars) {
    std::uint32_t hash0 = 0x12A3FE2Du, hash1 = 0x37ABE8F9u;
    for (std::size_t i = 0; i < length; ++i) {
        std::uint32_t hash = hash1 + (hash0 ^ (byteValue(name[i], unsignedChars) * 7152373u));
        if (hash & 0x80000000u)
            hash -= 0x7FFFFFFFu;
        hash1 = hash0;
        hash0 = hash;
    }
    return hash0 << 1;
}

} // namespace

bool dirHash(DirHashVersion version, const DirHashSeed& seed, const char* name, std::size_t length,
             std::uint32_t& major, std::uint32_t* minor) {
    std::uint32_t state[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
    if (seed.words[0] | seed.words[1] | seed.words[2] | seed.words[3])
        std::copy(seed.words, seed.words + 4, state);
    std::uint32_t hash = 0;
    std::uint32_t minorHash = 0;
    switch (version) {
    case DirHashVersion::legacy:
        hash = legacyHash(name, length, seed.unsignedChars);
        break;
    case DirHashVersion::halfMd4:
        hashChunks<8>(name, length, seed.unsignedChars, state, halfMd4);
        hash = state[1];
        minorHash = state[2];
        break;
    case DirHashVersion::tea:
        hashChunks<4>(name, length, seed.unsignedChars, state, tea);
        hash = state[0];
        minorHash = state[1];
        break;
    default:
        return false;
    }
    hash &= ~1u;
    // The largest value marks the end of the index: no name hashes to it.
    if (hash == 0xFFFFFFFEu)
        hash = 0xFFFFFFFCu;
    major = hash;
    if (minor)
        *minor = minorHash;
    return true;
}

} // namespace ext2bridge

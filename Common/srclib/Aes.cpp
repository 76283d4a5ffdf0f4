#include "Aes.h"

#include <array>
#include <cstring>

namespace {

constexpr uint8_t XTime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

constexpr uint8_t Mul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b != 0) {
        if (b & 1) r ^= a;
        a = XTime(a);
        b >>= 1;
    }
    return r;
}

constexpr uint8_t Rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

// The standard's S-box: multiplicative inverse in GF(2^8), then the affine
// map. p walks the powers of 3 and q the matching powers of its inverse.
constexpr std::array<uint8_t, 256> MakeSbox() {
    std::array<uint8_t, 256> s{};
    uint8_t p = 1, q = 1;
    do {
        p = static_cast<uint8_t>(p ^ (p << 1) ^ ((p & 0x80) ? 0x1B : 0));
        q = static_cast<uint8_t>(q ^ (q << 1));
        q = static_cast<uint8_t>(q ^ (q << 2));
        q = static_cast<uint8_t>(q ^ (q << 4));
        if (q & 0x80) q ^= 0x09;
        s[p] = static_cast<uint8_t>(q ^ Rotl8(q, 1) ^ Rotl8(q, 2) ^ Rotl8(q, 3) ^ Rotl8(q, 4) ^ 0x63);
    } while (p != 1);
    s[0] = 0x63;
    return s;
}

constexpr std::array<uint8_t, 256> MakeInverse(const std::array<uint8_t, 256>& s) {
    std::array<uint8_t, 256> inv{};
    for (int x = 0; x < 256; ++x) inv[s[x]] = static_cast<uint8_t>(x);
    return inv;
}

constexpr std::array<uint8_t, 256> kSbox = MakeSbox();
constexpr std::array<uint8_t, 256> kInvSbox = MakeInverse(kSbox);

using Block = uint8_t[16];

void AddRoundKey(Block s, const uint8_t* k) {
    for (int i = 0; i < 16; ++i) s[i] ^= k[i];
}

void SubShift(Block s) {
    Block t;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) t[4 * c + r] = kSbox[s[4 * ((c + r) & 3) + r]];
    std::memcpy(s, t, 16);
}

void InvSubShift(Block s) {
    Block t;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) t[4 * ((c + r) & 3) + r] = kInvSbox[s[4 * c + r]];
    std::memcpy(s, t, 16);
}

void MixColumns(Block s) {
    for (int c = 0; c < 4; ++c) {
        uint8_t* p = s + 4 * c;
        const uint8_t a0 = p[0], a1 = p[1], a2 = p[2], a3 = p[3];
        const uint8_t all = a0 ^ a1 ^ a2 ^ a3;
        p[0] ^= all ^ XTime(a0 ^ a1);
        p[1] ^= all ^ XTime(a1 ^ a2);
        p[2] ^= all ^ XTime(a2 ^ a3);
        p[3] ^= all ^ XTime(a3 ^ a0);
    }
}

void InvMixColumns(uint8_t* s) {
    for (int c = 0; c < 4; ++c) {
        uint8_t* p = s + 4 * c;
        const uint8_t a0 = p[0], a1 = p[1], a2 = p[2], a3 = p[3];
        p[0] = Mul(a0, 14) ^ Mul(a1, 11) ^ Mul(a2, 13) ^ Mul(a3, 9);
        p[1] = Mul(a0, 9) ^ Mul(a1, 14) ^ Mul(a2, 11) ^ Mul(a3, 13);
        p[2] = Mul(a0, 13) ^ Mul(a1, 9) ^ Mul(a2, 14) ^ Mul(a3, 11);
        p[3] = Mul(a0, 11) ^ Mul(a1, 13) ^ Mul(a2, 9) ^ Mul(a3, 14);
    }
}

void ExpandKey(const uint8_t key[16], uint8_t rk[11][16]) {
    std::memcpy(rk[0], key, 16);
    uint8_t rcon = 1;
    for (int r = 1; r <= 10; ++r) {
        const uint8_t* prev = rk[r - 1];
        uint8_t* cur = rk[r];
        cur[0] = prev[0] ^ kSbox[prev[13]] ^ rcon;
        cur[1] = prev[1] ^ kSbox[prev[14]];
        cur[2] = prev[2] ^ kSbox[prev[15]];
        cur[3] = prev[3] ^ kSbox[prev[12]];
        for (int i = 4; i < 16; ++i) cur[i] = prev[i] ^ cur[i - 4];
        rcon = XTime(rcon);
    }
}

void EncryptBlock(const AesState& st, const uint8_t in[16], uint8_t out[16]) {
    Block s;
    std::memcpy(s, in, 16);
    AddRoundKey(s, st.round_keys[0]);
    for (uint32_t r = 1; r < st.rounds; ++r) {
        SubShift(s);
        MixColumns(s);
        AddRoundKey(s, st.round_keys[r]);
    }
    SubShift(s);
    AddRoundKey(s, st.round_keys[st.rounds]);
    std::memcpy(out, s, 16);
}

// The equivalent inverse cipher over the converted round keys.
void DecryptBlock(const AesState& st, const uint8_t in[16], uint8_t out[16]) {
    Block s;
    std::memcpy(s, in, 16);
    AddRoundKey(s, st.round_keys[st.rounds]);
    for (uint32_t r = st.rounds - 1; r > 0; --r) {
        InvSubShift(s);
        InvMixColumns(s);
        AddRoundKey(s, st.round_keys[r]);
    }
    InvSubShift(s);
    AddRoundKey(s, st.round_keys[0]);
    std::memcpy(out, s, 16);
}

// CFB with one-bit feedback over 256 bits, most significant bit first.
void Cfb1(const AesState& st, const uint8_t* in, uint8_t* out, bool decrypt) {
    Block iv;
    std::memcpy(iv, st.chaining, 16);
    for (int bit = 0; bit < 256; ++bit) {
        Block k;
        EncryptBlock(st, iv, k);
        const int byte = bit >> 3, shift = 7 - (bit & 7);
        const uint8_t in_bit = (in[byte] >> shift) & 1;
        const uint8_t out_bit = in_bit ^ (k[0] >> 7);
        out[byte] = static_cast<uint8_t>((out[byte] & ~(1 << shift)) | (out_bit << shift));
        const uint8_t feedback = decrypt ? in_bit : out_bit;
        for (int i = 0; i < 15; ++i) iv[i] = static_cast<uint8_t>((iv[i] << 1) | (iv[i + 1] >> 7));
        iv[15] = static_cast<uint8_t>((iv[15] << 1) | feedback);
    }
}

}  // namespace

int AesInit(AesState* state, uint32_t direction, const uint8_t key[16]) {
    if (state == nullptr || key == nullptr) return kAesBadMode;
    state->busy = 1;
    state->mode = kAesModeCbc;
    if (direction != kAesEncrypt && direction != kAesDecrypt) return kAesBadDirection;
    state->direction = direction;
    state->rounds = 10;
    std::memset(state->chaining, 0, sizeof state->chaining);
    ExpandKey(key, state->round_keys);
    if (direction == kAesDecrypt) {
        for (uint32_t r = 1; r < state->rounds; ++r) InvMixColumns(state->round_keys[r]);
    }
    state->busy = 0;
    return 0;
}

int AesEncrypt(AesState* state, const uint8_t input[32], int /*bits*/, uint8_t output[32]) {
    if (state == nullptr || input == nullptr || output == nullptr) return 0;
    if (state->busy != 0) return kAesBusy;
    if (state->direction == kAesDecrypt) return kAesWrongDirection;
    switch (state->mode) {
        case kAesModeEcb:
            EncryptBlock(*state, input, output);
            EncryptBlock(*state, input + 16, output + 16);
            return 256;
        case kAesModeCbc: {
            Block x;
            for (int i = 0; i < 16; ++i) x[i] = input[i] ^ state->chaining[i];
            EncryptBlock(*state, x, output);
            for (int i = 0; i < 16; ++i) x[i] = input[16 + i] ^ output[i];
            EncryptBlock(*state, x, output + 16);
            return 256;
        }
        case kAesModeCfb1:
            Cfb1(*state, input, output, false);
            return 256;
        default:
            return kAesBadMode;
    }
}

int AesDecrypt(AesState* state, const uint8_t input[32], int /*bits*/, uint8_t output[32]) {
    if (state == nullptr || input == nullptr || output == nullptr) return 0;
    if (state->busy != 0) return kAesBusy;
    // The one-bit feedback mode runs the forward cipher both ways, so it
    // needs the encryption round keys.
    const uint32_t wanted = state->mode == kAesModeCfb1 ? kAesEncrypt : kAesDecrypt;
    if (state->direction != wanted) return kAesWrongDirection;
    switch (state->mode) {
        case kAesModeEcb:
            DecryptBlock(*state, input, output);
            DecryptBlock(*state, input + 16, output + 16);
            return 256;
        case kAesModeCbc: {
            // Keep the first ciphertext block: output may be the input.
            Block c1;
            std::memcpy(c1, input, 16);
            Block p;
            DecryptBlock(*state, input, p);
            Block p2;
            DecryptBlock(*state, input + 16, p2);
            for (int i = 0; i < 16; ++i) output[i] = p[i] ^ state->chaining[i];
            for (int i = 0; i < 16; ++i) output[16 + i] = p2[i] ^ c1[i];
            return 256;
        }
        case kAesModeCfb1:
            Cfb1(*state, input, output, true);
            return 256;
        default:
            return kAesBadMode;
    }
}

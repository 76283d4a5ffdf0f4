// AES with a 128-bit key over exactly two 16-byte blocks: CBC with a zero
// chaining value (the mode initialisation picks), block by block, or CFB
// with one-bit feedback. A state belongs to one caller; nothing is global.
#pragma once

#include <cstdint>

constexpr uint32_t kAesEncrypt = 0;
constexpr uint32_t kAesDecrypt = 1;

constexpr uint32_t kAesModeEcb = 0;
constexpr uint32_t kAesModeCbc = 1;
constexpr uint32_t kAesModeCfb1 = 2;

constexpr int kAesBadDirection = -2;
constexpr int kAesBusy = -5;
constexpr int kAesWrongDirection = -6;
constexpr int kAesBadMode = -1;

struct AesState {
    uint32_t busy;       // set while a key is being installed
    uint32_t mode;
    uint32_t direction;
    uint8_t chaining[16];
    uint32_t rounds;     // 10
    // Round keys, byte i of a key at row i mod 4, column i div 4; for
    // decryption converted for the inverse cipher.
    uint8_t round_keys[11][16];
};

// 0, or -2 for a direction other than 0 or 1 (the state then stays busy);
// -1 for a null state or key.
int AesInit(AesState* state, uint32_t direction, const uint8_t key[16]);
// Both answer the bits processed (256); 0 for a null input or output; -5
// while busy; -6 for a state of the other direction (decryption in the
// one-bit feedback mode runs the forward cipher, so it wants a state set
// up for encryption); -1 for an unknown mode. `bits` is not used; callers pass 256.
int AesEncrypt(AesState* state, const uint8_t input[32], int bits, uint8_t output[32]);
int AesDecrypt(AesState* state, const uint8_t input[32], int bits, uint8_t output[32]);

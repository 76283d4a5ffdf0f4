// HMAC-SHA1 (block size 64) over the SHA-1 unit: one call, or streaming.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sha1.h"

struct HmacSha1Context {
    uint8_t inner_key[64];  // key XOR 0x36
    uint8_t outer_key[64];  // key XOR 0x5c
    SHA1Context sha;
};

// Keys longer than the 64-byte block are hashed first, as HMAC requires.
// Answers a SHA-1 result code (0 on success, 1 for a null argument).
int HmacSha1(const uint8_t* key, size_t key_length, const uint8_t* data, size_t data_length,
             uint8_t digest[SHA1HashSize]);

// 0; 1 for a null context (or a null key with a length); 3 when the inner
// hash cannot be started.
int HmacSha1Init(HmacSha1Context* context, const uint8_t* key, size_t key_length);
// 0 at once for length 0; 1 for a null argument; else the SHA-1 result.
int HmacSha1Update(HmacSha1Context* context, const uint8_t* data, size_t length);
// 0, or the first failing SHA-1 result.
int HmacSha1Final(HmacSha1Context* context, uint8_t digest[SHA1HashSize]);

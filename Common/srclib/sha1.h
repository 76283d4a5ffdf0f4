// SHA-1 with the classic reset / input / result interface and its result
// codes. A context belongs to one caller at a time; nothing is global.
#pragma once

#include <cstdint>

enum {
    shaSuccess = 0,
    shaNull = 1,         // a null argument (also: message too long)
    shaInputTooLong = 2,
    shaStateError = 3,   // input after the result was taken
};

constexpr int SHA1HashSize = 20;

struct SHA1Context {
    uint32_t Intermediate_Hash[SHA1HashSize / 4];
    uint32_t Length_Low;   // message length in bits
    uint32_t Length_High;
    int16_t Message_Block_Index;
    uint8_t Message_Block[64];
    int Computed;
    int Corrupted;
};

int SHA1Reset(SHA1Context* context);
int SHA1Input(SHA1Context* context, const uint8_t* message_array, unsigned int length);
int SHA1Result(SHA1Context* context, uint8_t Message_Digest[SHA1HashSize]);

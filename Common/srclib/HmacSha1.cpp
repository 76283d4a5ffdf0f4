#include "HmacSha1.h"

#include <climits>
#include <cstring>

namespace {

// SHA1Input takes an unsigned int length; longer inputs go in pieces.
int Feed(SHA1Context* sha, const uint8_t* data, size_t length) {
    while (length != 0) {
        const unsigned int piece = length > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(length);
        if (const int r = SHA1Input(sha, data, piece); r != shaSuccess) return r;
        data += piece;
        length -= piece;
    }
    return shaSuccess;
}

}  // namespace

int HmacSha1Init(HmacSha1Context* context, const uint8_t* key, size_t key_length) {
    if (context == nullptr || (key == nullptr && key_length != 0)) return shaNull;
    uint8_t hashed[SHA1HashSize];
    if (key_length > 64) {
        SHA1Context sha;
        if (SHA1Reset(&sha) != shaSuccess || Feed(&sha, key, key_length) != shaSuccess ||
            SHA1Result(&sha, hashed) != shaSuccess) {
            return shaStateError;
        }
        key = hashed;
        key_length = SHA1HashSize;
    }
    std::memset(context->inner_key, 0x36, sizeof context->inner_key);
    std::memset(context->outer_key, 0x5c, sizeof context->outer_key);
    for (size_t i = 0; i < key_length; ++i) {
        context->inner_key[i] ^= key[i];
        context->outer_key[i] ^= key[i];
    }
    std::memset(hashed, 0, sizeof hashed);
    if (SHA1Reset(&context->sha) != shaSuccess) return shaStateError;
    if (SHA1Input(&context->sha, context->inner_key, 64) != shaSuccess) return shaStateError;
    return shaSuccess;
}

int HmacSha1Update(HmacSha1Context* context, const uint8_t* data, size_t length) {
    if (length == 0) return shaSuccess;
    if (context == nullptr || data == nullptr) return shaNull;
    return Feed(&context->sha, data, length);
}

int HmacSha1Final(HmacSha1Context* context, uint8_t digest[SHA1HashSize]) {
    if (context == nullptr || digest == nullptr) return shaNull;
    uint8_t inner[SHA1HashSize];
    int r = SHA1Result(&context->sha, inner);
    if (r == shaSuccess) r = SHA1Reset(&context->sha);
    if (r == shaSuccess) r = SHA1Input(&context->sha, context->outer_key, 64);
    if (r == shaSuccess) r = SHA1Input(&context->sha, inner, SHA1HashSize);
    if (r == shaSuccess) r = SHA1Result(&context->sha, digest);
    std::memset(inner, 0, sizeof inner);
    return r;
}

int HmacSha1(const uint8_t* key, size_t key_length, const uint8_t* data, size_t data_length,
             uint8_t digest[SHA1HashSize]) {
    if (digest == nullptr) return shaNull;
    HmacSha1Context context;
    int r = HmacSha1Init(&context, key, key_length);
    if (r == shaSuccess) r = HmacSha1Update(&context, data, data_length);
    if (r == shaSuccess) r = HmacSha1Final(&context, digest);
    std::memset(&context, 0, sizeof context);
    return r;
}

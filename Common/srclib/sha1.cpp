#include "sha1.h"

#include <cstring>

#include "KxTrace.h"

using KxCommon::kLevelError;

namespace {

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t LoadBe(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// One 64-byte block. The message schedule lives in a 16-word ring and the
// rounds are written out with the five words renamed instead of moved,
// which keeps this near the speed of hand-written integer code.
void Compress(uint32_t h[5], const uint8_t* block) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBe(block + 4 * i);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];

#define KX_W(i) (w[(i) & 15] = Rotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
#define KX_F0(b, c, d) (d ^ (b & (c ^ d)))
#define KX_F1(b, c, d) (b ^ c ^ d)
#define KX_F2(b, c, d) ((b & c) | (d & (b | c)))
#define KX_R(a, b, c, d, e, f, k, wv)                 \
    do {                                              \
        e += Rotl(a, 5) + f(b, c, d) + (k) + (wv);    \
        b = Rotl(b, 30);                              \
    } while (0)
    KX_R(a, b, c, d, e, KX_F0, 0x5A827999u, w[0]);
    KX_R(e, a, b, c, d, KX_F0, 0x5A827999u, w[1]);
    KX_R(d, e, a, b, c, KX_F0, 0x5A827999u, w[2]);
    KX_R(c, d, e, a, b, KX_F0, 0x5A827999u, w[3]);
    KX_R(b, c, d, e, a, KX_F0, 0x5A827999u, w[4]);
    KX_R(a, b, c, d, e, KX_F0, 0x5A827999u, w[5]);
    KX_R(e, a, b, c, d, KX_F0, 0x5A827999u, w[6]);
    KX_R(d, e, a, b, c, KX_F0, 0x5A827999u, w[7]);
    KX_R(c, d, e, a, b, KX_F0, 0x5A827999u, w[8]);
    KX_R(b, c, d, e, a, KX_F0, 0x5A827999u, w[9]);
    KX_R(a, b, c, d, e, KX_F0, 0x5A827999u, w[10]);
    KX_R(e, a, b, c, d, KX_F0, 0x5A827999u, w[11]);
    KX_R(d, e, a, b, c, KX_F0, 0x5A827999u, w[12]);
    KX_R(c, d, e, a, b, KX_F0, 0x5A827999u, w[13]);
    KX_R(b, c, d, e, a, KX_F0, 0x5A827999u, w[14]);
    KX_R(a, b, c, d, e, KX_F0, 0x5A827999u, w[15]);
    KX_R(e, a, b, c, d, KX_F0, 0x5A827999u, KX_W(16));
    KX_R(d, e, a, b, c, KX_F0, 0x5A827999u, KX_W(17));
    KX_R(c, d, e, a, b, KX_F0, 0x5A827999u, KX_W(18));
    KX_R(b, c, d, e, a, KX_F0, 0x5A827999u, KX_W(19));
    KX_R(a, b, c, d, e, KX_F1, 0x6ED9EBA1u, KX_W(20));
    KX_R(e, a, b, c, d, KX_F1, 0x6ED9EBA1u, KX_W(21));
    KX_R(d, e, a, b, c, KX_F1, 0x6ED9EBA1u, KX_W(22));
    KX_R(c, d, e, a, b, KX_F1, 0x6ED9EBA1u, KX_W(23));
    KX_R(b, c, d, e, a, KX_F1, 0x6ED9EBA1u, KX_W(24));
    KX_R(a, b, c, d, e, KX_F1, 0x6ED9EBA1u, KX_W(25));
    KX_R(e, a, b, c, d, KX_F1, 0x6ED9EBA1u, KX_W(26));
    KX_R(d, e, a, b, c, KX_F1, 0x6ED9EBA1u, KX_W(27));
    KX_R(c, d, e, a, b, KX_F1, 0x6ED9EBA1u, KX_W(28));
    KX_R(b, c, d, e, a, KX_F1, 0x6ED9EBA1u, KX_W(29));
    KX_R(a, b, c, d, e, KX_F1, 0x6ED9EBA1u, KX_W(30));
    KX_R(e, a, b, c, d, KX_F1, 0x6ED9EBA1u, KX_W(31));
    KX_R(d, e, a, b, c, KX_F1, 0x6ED9EBA1u, KX_W(32));
    KX_R(c, d, e, a, b, KX_F1, 0x6ED9EBA1u, KX_W(33));
    KX_R(b, c, d, e, a, KX_F1, 0x6ED9EBA1u, KX_W(34));
    KX_R(a, b, c, d, e, KX_F1, 0x6ED9EBA1u, KX_W(35));
    KX_R(e, a, b, c, d, KX_F1, 0x6ED9EBA1u, KX_W(36));
    KX_R(d, e, a, b, c, KX_F1, 0x6ED9EBA1u, KX_W(37));
    KX_R(c, d, e, a, b, KX_F1, 0x6ED9EBA1u, KX_W(38));
    KX_R(b, c, d, e, a, KX_F1, 0x6ED9EBA1u, KX_W(39));
    KX_R(a, b, c, d, e, KX_F2, 0x8F1BBCDCu, KX_W(40));
    KX_R(e, a, b, c, d, KX_F2, 0x8F1BBCDCu, KX_W(41));
    KX_R(d, e, a, b, c, KX_F2, 0x8F1BBCDCu, KX_W(42));
    KX_R(c, d, e, a, b, KX_F2, 0x8F1BBCDCu, KX_W(43));
    KX_R(b, c, d, e, a, KX_F2, 0x8F1BBCDCu, KX_W(44));
    KX_R(a, b, c, d, e, KX_F2, 0x8F1BBCDCu, KX_W(45));
    KX_R(e, a, b, c, d, KX_F2, 0x8F1BBCDCu, KX_W(46));
    KX_R(d, e, a, b, c, KX_F2, 0x8F1BBCDCu, KX_W(47));
    KX_R(c, d, e, a, b, KX_F2, 0x8F1BBCDCu, KX_W(48));
    KX_R(b, c, d, e, a, KX_F2, 0x8F1BBCDCu, KX_W(49));
    KX_R(a, b, c, d, e, KX_F2, 0x8F1BBCDCu, KX_W(50));
    KX_R(e, a, b, c, d, KX_F2, 0x8F1BBCDCu, KX_W(51));
    KX_R(d, e, a, b, c, KX_F2, 0x8F1BBCDCu, KX_W(52));
    KX_R(c, d, e, a, b, KX_F2, 0x8F1BBCDCu, KX_W(53));
    KX_R(b, c, d, e, a, KX_F2, 0x8F1BBCDCu, KX_W(54));
    KX_R(a, b, c, d, e, KX_F2, 0x8F1BBCDCu, KX_W(55));
    KX_R(e, a, b, c, d, KX_F2, 0x8F1BBCDCu, KX_W(56));
    KX_R(d, e, a, b, c, KX_F2, 0x8F1BBCDCu, KX_W(57));
    KX_R(c, d, e, a, b, KX_F2, 0x8F1BBCDCu, KX_W(58));
    KX_R(b, c, d, e, a, KX_F2, 0x8F1BBCDCu, KX_W(59));
    KX_R(a, b, c, d, e, KX_F1, 0xCA62C1D6u, KX_W(60));
    KX_R(e, a, b, c, d, KX_F1, 0xCA62C1D6u, KX_W(61));
    KX_R(d, e, a, b, c, KX_F1, 0xCA62C1D6u, KX_W(62));
    KX_R(c, d, e, a, b, KX_F1, 0xCA62C1D6u, KX_W(63));
    KX_R(b, c, d, e, a, KX_F1, 0xCA62C1D6u, KX_W(64));
    KX_R(a, b, c, d, e, KX_F1, 0xCA62C1D6u, KX_W(65));
    KX_R(e, a, b, c, d, KX_F1, 0xCA62C1D6u, KX_W(66));
    KX_R(d, e, a, b, c, KX_F1, 0xCA62C1D6u, KX_W(67));
    KX_R(c, d, e, a, b, KX_F1, 0xCA62C1D6u, KX_W(68));
    KX_R(b, c, d, e, a, KX_F1, 0xCA62C1D6u, KX_W(69));
    KX_R(a, b, c, d, e, KX_F1, 0xCA62C1D6u, KX_W(70));
    KX_R(e, a, b, c, d, KX_F1, 0xCA62C1D6u, KX_W(71));
    KX_R(d, e, a, b, c, KX_F1, 0xCA62C1D6u, KX_W(72));
    KX_R(c, d, e, a, b, KX_F1, 0xCA62C1D6u, KX_W(73));
    KX_R(b, c, d, e, a, KX_F1, 0xCA62C1D6u, KX_W(74));
    KX_R(a, b, c, d, e, KX_F1, 0xCA62C1D6u, KX_W(75));
    KX_R(e, a, b, c, d, KX_F1, 0xCA62C1D6u, KX_W(76));
    KX_R(d, e, a, b, c, KX_F1, 0xCA62C1D6u, KX_W(77));
    KX_R(c, d, e, a, b, KX_F1, 0xCA62C1D6u, KX_W(78));
    KX_R(b, c, d, e, a, KX_F1, 0xCA62C1D6u, KX_W(79));
#undef KX_R
#undef KX_F2
#undef KX_F1
#undef KX_F0
#undef KX_W
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

// Adds `bytes` to the bit length; false when it passes 2^64 bits.
bool AddLength(SHA1Context* context, uint32_t bytes) {
    const uint64_t bits = uint64_t{bytes} * 8;
    const uint64_t old = (uint64_t{context->Length_High} << 32) | context->Length_Low;
    const uint64_t sum = old + bits;
    context->Length_Low = static_cast<uint32_t>(sum);
    context->Length_High = static_cast<uint32_t>(sum >> 32);
    return sum >= old;
}

void PadMessage(SHA1Context* context) {
    int index = context->Message_Block_Index;
    context->Message_Block[index++] = 0x80;
    if (index > 56) {
        std::memset(context->Message_Block + index, 0, 64 - index);
        Compress(context->Intermediate_Hash, context->Message_Block);
        index = 0;
    }
    std::memset(context->Message_Block + index, 0, 56 - index);
    const uint32_t high = context->Length_High, low = context->Length_Low;
    for (int i = 0; i < 4; ++i) {
        context->Message_Block[56 + i] = static_cast<uint8_t>(high >> (24 - 8 * i));
        context->Message_Block[60 + i] = static_cast<uint8_t>(low >> (24 - 8 * i));
    }
    Compress(context->Intermediate_Hash, context->Message_Block);
    context->Message_Block_Index = 0;
}

}  // namespace

int SHA1Reset(SHA1Context* context) {
    if (context == nullptr) {
        KXTRACE(kLevelError, "context = NULL");
        return shaNull;
    }
    context->Length_Low = 0;
    context->Length_High = 0;
    context->Message_Block_Index = 0;
    context->Intermediate_Hash[0] = 0x67452301u;
    context->Intermediate_Hash[1] = 0xEFCDAB89u;
    context->Intermediate_Hash[2] = 0x98BADCFEu;
    context->Intermediate_Hash[3] = 0x10325476u;
    context->Intermediate_Hash[4] = 0xC3D2E1F0u;
    context->Computed = 0;
    context->Corrupted = 0;
    return shaSuccess;
}

int SHA1Input(SHA1Context* context, const uint8_t* message_array, unsigned int length) {
    if (length == 0) return shaSuccess;
    if (context == nullptr) {
        KXTRACE(kLevelError, "context = NULL");
        return shaNull;
    }
    if (message_array == nullptr) {
        KXTRACE(kLevelError, "message_aigest = NULL");
        return shaNull;
    }
    if (context->Computed != 0) {
        context->Corrupted = shaStateError;
        KXTRACE(kLevelError, "context->Computed != 0");
        return shaStateError;
    }
    if (context->Corrupted != 0) {
        KXTRACE(kLevelError, "context->Corrupted != 0");
        return context->Corrupted;
    }
    if (!AddLength(context, length)) {
        // Too long a message: the classic interface marks it with 1.
        context->Corrupted = shaNull;
        return context->Corrupted;
    }
    const uint8_t* p = message_array;
    size_t left = length;
    int index = context->Message_Block_Index;
    if (index != 0) {
        const size_t take = left < size_t(64 - index) ? left : size_t(64 - index);
        std::memcpy(context->Message_Block + index, p, take);
        index += static_cast<int>(take);
        p += take;
        left -= take;
        if (index < 64) {
            context->Message_Block_Index = static_cast<int16_t>(index);
            return shaSuccess;
        }
        Compress(context->Intermediate_Hash, context->Message_Block);
        index = 0;
    }
    // Whole blocks straight from the caller's bytes.
    for (; left >= 64; left -= 64, p += 64) Compress(context->Intermediate_Hash, p);
    if (left != 0) std::memcpy(context->Message_Block, p, left);
    context->Message_Block_Index = static_cast<int16_t>(left);
    return shaSuccess;
}

int SHA1Result(SHA1Context* context, uint8_t Message_Digest[SHA1HashSize]) {
    if (context == nullptr) {
        KXTRACE(kLevelError, "context = NULL");
        return shaNull;
    }
    if (Message_Digest == nullptr) {
        KXTRACE(kLevelError, "Message_Digest = NULL");
        return shaNull;
    }
    if (context->Corrupted != 0) {
        KXTRACE(kLevelError, "context->Corrupted != 0");
        return context->Corrupted;
    }
    if (context->Computed == 0) {
        PadMessage(context);
        // The message is gone; only the hash stays.
        std::memset(context->Message_Block, 0, sizeof context->Message_Block);
        context->Length_Low = 0;
        context->Length_High = 0;
        context->Computed = 1;
    }
    for (int i = 0; i < SHA1HashSize; ++i) {
        Message_Digest[i] =
            static_cast<uint8_t>(context->Intermediate_Hash[i >> 2] >> (8 * (3 - (i & 3))));
    }
    return shaSuccess;
}

// SHA-1, HMAC-SHA1 and AES-128 against the published vectors, the result
// codes of the SHA-1 interface, and (where libcrypto is at hand) random
// cross-checks against OpenSSL.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Aes.h"
#include "HmacSha1.h"
#include "KeyMaterial.h"
#include "KxPlatform.h"
#include "TraceCapture.h"
#include "sha1.h"

#if KXSM_HAVE_OPENSSL
#include <openssl/evp.h>
#include <openssl/hmac.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string ToHex(const uint8_t* p, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(kHex[p[i] >> 4]);
        s.push_back(kHex[p[i] & 15]);
    }
    return s;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Feeds `data` `repeat` times in pieces of `piece` bytes.
std::string Sha1Hex(const Bytes& data, size_t repeat = 1, size_t piece = 0) {
    SHA1Context c;
    EXPECT_EQ(SHA1Reset(&c), shaSuccess);
    for (size_t r = 0; r < repeat; ++r) {
        const size_t step = piece == 0 ? data.size() : piece;
        for (size_t at = 0; at < data.size(); at += step) {
            const size_t n = std::min(step, data.size() - at);
            EXPECT_EQ(SHA1Input(&c, data.data() + at, static_cast<unsigned>(n)), shaSuccess);
        }
    }
    uint8_t digest[SHA1HashSize];
    EXPECT_EQ(SHA1Result(&c, digest), shaSuccess);
    return ToHex(digest, sizeof digest);
}

TEST(Sha1, PublishedVectors) {
    struct Case {
        std::string text;
        size_t repeat;
        const char* digest;
    };
    const Case cases[] = {
        {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"0123456701234567012345670123456701234567012345670123456701234567", 10,
         "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
        {"", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Sha1Hex(Text(c.text), c.repeat), c.digest) << c.text.substr(0, 10);
    }
    // The million a's in one call and in odd pieces give the same digest.
    const Bytes million(1000000, 'a');
    EXPECT_EQ(Sha1Hex(million), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(Sha1Hex(million, 1, 63), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(Sha1Hex(million, 1, 65), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Sha1, PaddingAroundTheBlockEdge) {
    // 55, 56 and 64 bytes put the length in the same, the next and a new
    // block; digests from coreutils' sha1sum.
    EXPECT_EQ(Sha1Hex(Bytes(55, 'x')), "cef734ba81a024479e09eb5a75b6ddae62e6abf1");
    EXPECT_EQ(Sha1Hex(Bytes(56, 'x')), "901305367c259952f4e7af8323f480d59f81335b");
    EXPECT_EQ(Sha1Hex(Bytes(64, 'x')), "bb2fa3ee7afb9f54c6dfb5d021f14b1ffe40c163");
}

class Sha1Codes : public TraceCapture {};

TEST_F(Sha1Codes, NullArgumentsAndState) {
    uint8_t digest[SHA1HashSize];
    EXPECT_EQ(SHA1Reset(nullptr), shaNull);
    ExpectErrorsSince("context = NULL");

    SHA1Context c;
    ASSERT_EQ(SHA1Reset(&c), shaSuccess);
    Mark();
    EXPECT_EQ(SHA1Input(nullptr, nullptr, 0), shaSuccess);  // length 0: nothing checked
    EXPECT_EQ(SHA1Input(&c, nullptr, 3), shaNull);
    ExpectErrorsSince("message_aigest = NULL");
    Mark();
    EXPECT_EQ(SHA1Result(&c, nullptr), shaNull);
    ExpectErrorsSince("Message_Digest = NULL");

    const uint8_t abc[] = {'a', 'b', 'c'};
    ASSERT_EQ(SHA1Input(&c, abc, 3), shaSuccess);
    uint8_t again[SHA1HashSize];
    ASSERT_EQ(SHA1Result(&c, digest), shaSuccess);
    ASSERT_EQ(SHA1Result(&c, again), shaSuccess);
    EXPECT_EQ(ToHex(digest, 20), ToHex(again, 20));
    EXPECT_EQ(ToHex(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");

    Mark();
    EXPECT_EQ(SHA1Input(&c, abc, 3), shaStateError);
    ExpectErrorsSince("context->Computed != 0");
    Mark();
    EXPECT_EQ(SHA1Result(&c, digest), shaStateError);
    ExpectErrorsSince("context->Corrupted != 0");
}

TEST(Sha1, LengthOverflowCorrupts) {
    SHA1Context c;
    ASSERT_EQ(SHA1Reset(&c), shaSuccess);
    c.Length_High = 0xFFFFFFFFu;
    c.Length_Low = 0xFFFFFF00u;
    const uint8_t bytes[64] = {};
    EXPECT_EQ(SHA1Input(&c, bytes, 64), shaNull);
    EXPECT_EQ(c.Corrupted, shaNull);
    uint8_t digest[SHA1HashSize];
    EXPECT_EQ(SHA1Result(&c, digest), shaNull);
}

TEST(HmacSha1, Rfc2202Vectors) {
    struct Case {
        Bytes key;
        Bytes data;
        const char* digest;
    };
    Bytes key4;
    for (uint8_t i = 1; i <= 25; ++i) key4.push_back(i);
    const Case cases[] = {
        {Bytes(20, 0x0b), Text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {Text("Jefe"), Text("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {Bytes(20, 0xaa), Bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {key4, Bytes(50, 0xcd), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {Bytes(20, 0x0c), Text("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        // Keys longer than the block are hashed first.
        {Bytes(80, 0xaa), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {Bytes(80, 0xaa),
         Text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const Case& c : cases) {
        uint8_t digest[SHA1HashSize];
        ASSERT_EQ(HmacSha1(c.key.data(), c.key.size(), c.data.data(), c.data.size(), digest), 0);
        EXPECT_EQ(ToHex(digest, 20), c.digest);

        // Streaming, one byte at a time, gives the same.
        HmacSha1Context ctx;
        ASSERT_EQ(HmacSha1Init(&ctx, c.key.data(), c.key.size()), 0);
        for (uint8_t b : c.data) ASSERT_EQ(HmacSha1Update(&ctx, &b, 1), 0);
        EXPECT_EQ(HmacSha1Update(&ctx, nullptr, 0), 0);
        ASSERT_EQ(HmacSha1Final(&ctx, digest), 0);
        EXPECT_EQ(ToHex(digest, 20), c.digest);
    }
}

TEST(HmacSha1, NullArguments) {
    HmacSha1Context ctx;
    const uint8_t key[16] = {};
    uint8_t digest[SHA1HashSize];
    EXPECT_EQ(HmacSha1Init(nullptr, key, 16), 1);
    ASSERT_EQ(HmacSha1Init(&ctx, key, 16), 0);
    EXPECT_EQ(HmacSha1Update(&ctx, nullptr, 4), 1);
    EXPECT_EQ(HmacSha1Update(nullptr, key, 4), 1);
    EXPECT_EQ(HmacSha1Final(nullptr, digest), 1);
    EXPECT_EQ(HmacSha1Final(&ctx, nullptr), 1);
    EXPECT_EQ(HmacSha1(key, 16, key, 16, nullptr), 1);
}

struct AesCase {
    const char* key;
    const char* plain;   // two blocks
    const char* cipher;  // two blocks
};

Bytes AesRun(uint32_t direction, uint32_t mode, const Bytes& key, const Bytes& in,
          const Bytes& chaining = Bytes(16, 0)) {
    AesState st;
    EXPECT_EQ(AesInit(&st, direction, key.data()), 0);
    st.mode = mode;
    std::memcpy(st.chaining, chaining.data(), 16);
    Bytes out(32);
    const int r = direction == kAesEncrypt ? AesEncrypt(&st, in.data(), 256, out.data())
                                           : AesDecrypt(&st, in.data(), 256, out.data());
    EXPECT_EQ(r, 256);
    return out;
}

TEST(Aes128, Fips197AndSp80038aVectors) {
    // FIPS-197 appendices B and C.1, each block on its own.
    const Bytes kB = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes kC = FromHex("000102030405060708090a0b0c0d0e0f");
    Bytes in = FromHex("3243f6a8885a308d313198a2e0370734");
    Bytes more = FromHex("00112233445566778899aabbccddeeff");
    in.insert(in.end(), more.begin(), more.end());
    Bytes ecb = AesRun(kAesEncrypt, kAesModeEcb, kB, in);
    EXPECT_EQ(ToHex(ecb.data(), 16), "3925841d02dc09fbdc118597196a0b32");
    ecb = AesRun(kAesEncrypt, kAesModeEcb, kC, in);
    EXPECT_EQ(ToHex(ecb.data() + 16, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
    EXPECT_EQ(AesRun(kAesDecrypt, kAesModeEcb, kC, ecb), in);

    // SP 800-38A F.2.1 (CBC-AES128) through the zero chaining value: the
    // vector's IV is folded into the first plaintext block.
    Bytes p = FromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    const Bytes iv = FromHex("000102030405060708090a0b0c0d0e0f");
    Bytes folded = p;
    for (int i = 0; i < 16; ++i) folded[i] ^= iv[i];
    const Bytes c = AesRun(kAesEncrypt, kAesModeCbc, kB, folded);
    EXPECT_EQ(ToHex(c.data(), 32),
              "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
    EXPECT_EQ(AesRun(kAesDecrypt, kAesModeCbc, kB, c), folded);

    // SP 800-38A F.3.1 (CFB1-AES128): the first 16 bits.
    const Bytes cfb = AesRun(kAesEncrypt, kAesModeCfb1, kB, p, iv);
    EXPECT_EQ(ToHex(cfb.data(), 2), "68b3");
    EXPECT_EQ(AesRun(kAesEncrypt, kAesModeCfb1, kB, p, iv), cfb);
    AesState st;
    ASSERT_EQ(AesInit(&st, kAesEncrypt, kB.data()), 0);
    st.mode = kAesModeCfb1;
    std::memcpy(st.chaining, iv.data(), 16);
    Bytes back(32);
    ASSERT_EQ(AesDecrypt(&st, cfb.data(), 256, back.data()), 256);
    EXPECT_EQ(back, p);
}

TEST(Aes128, CbcChainsTheBlocks) {
    const Bytes key = FromHex("000102030405060708090a0b0c0d0e0f");
    Bytes a(32, 0x11), b = a;
    b[20] ^= 1;  // second block only
    const Bytes ca = AesRun(kAesEncrypt, kAesModeCbc, key, a);
    Bytes cb = AesRun(kAesEncrypt, kAesModeCbc, key, b);
    EXPECT_EQ(Bytes(ca.begin(), ca.begin() + 16), Bytes(cb.begin(), cb.begin() + 16));
    EXPECT_NE(Bytes(ca.begin() + 16, ca.end()), Bytes(cb.begin() + 16, cb.end()));
    b = a;
    b[0] ^= 1;  // first block changes both
    cb = AesRun(kAesEncrypt, kAesModeCbc, key, b);
    EXPECT_NE(Bytes(ca.begin(), ca.begin() + 16), Bytes(cb.begin(), cb.begin() + 16));
    EXPECT_NE(Bytes(ca.begin() + 16, ca.end()), Bytes(cb.begin() + 16, cb.end()));
    // In place.
    Bytes inplace = a;
    AesState st;
    ASSERT_EQ(AesInit(&st, kAesEncrypt, key.data()), 0);
    ASSERT_EQ(AesEncrypt(&st, inplace.data(), 256, inplace.data()), 256);
    EXPECT_EQ(inplace, ca);
    ASSERT_EQ(AesInit(&st, kAesDecrypt, key.data()), 0);
    ASSERT_EQ(AesDecrypt(&st, inplace.data(), 256, inplace.data()), 256);
    EXPECT_EQ(inplace, a);
}

TEST(Aes128, StatusCodes) {
    const uint8_t key[16] = {};
    uint8_t in[32] = {}, out[32];
    AesState st;
    EXPECT_EQ(AesInit(&st, 2, key), kAesBadDirection);
    EXPECT_EQ(AesEncrypt(&st, in, 256, out), kAesBusy);
    EXPECT_EQ(AesDecrypt(&st, in, 256, out), kAesBusy);
    ASSERT_EQ(AesInit(&st, kAesEncrypt, key), 0);
    EXPECT_EQ(AesEncrypt(&st, nullptr, 256, out), 0);
    EXPECT_EQ(AesDecrypt(&st, in, 256, out), kAesWrongDirection);
    st.mode = 7;
    EXPECT_EQ(AesEncrypt(&st, in, 256, out), kAesBadMode);
    ASSERT_EQ(AesInit(&st, kAesDecrypt, key), 0);
    EXPECT_EQ(AesEncrypt(&st, in, 256, out), kAesWrongDirection);
    st.mode = kAesModeCfb1;  // needs the forward round keys
    EXPECT_EQ(AesDecrypt(&st, in, 256, out), kAesWrongDirection);
}

TEST(KeyMaterial, HmacOfTheSerialAsHex) {
    const KxCommon::KeyMaterialSettings s = KxCommon::DefaultKeyMaterialSettings();
    EXPECT_EQ(s.key_text.size(), 36u);
    const std::string text = KxCommon::KeyMaterialFromSerial(s, 0x12345678u);
    ASSERT_EQ(text.size(), 30u);
    const uint8_t le[4] = {0x78, 0x56, 0x34, 0x12};
    uint8_t digest[SHA1HashSize];
    ASSERT_EQ(HmacSha1(reinterpret_cast<const uint8_t*>(s.key_text.data()), 36, le, 4, digest), 0);
    std::string expected = ToHex(digest, 15);
    for (char& ch : expected) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(text, expected);

    // The machine's text uses the volume serial, or the default serial.
    uint32_t serial = 0;
    if (!KxPlatform::SystemVolumeSerial(&serial)) serial = s.default_serial;
    std::string machine;
    ASSERT_TRUE(KxCommon::GetKeyMaterial(s, machine));
    EXPECT_EQ(machine, KxCommon::KeyMaterialFromSerial(s, serial));
    // Stable across calls.
    std::string again;
    ASSERT_TRUE(KxCommon::GetKeyMaterial(s, again));
    EXPECT_EQ(again, machine);
}

TEST(KeyMaterial, SettingsFromTheIniFile) {
    TempFolder dir;
    const KxCommon::Storage::Key key(KxCommon::Storage::kKindIniFile, dir.str(), "KxProxy.ini");
    // No file: the built-in values.
    KxCommon::KeyMaterialSettings s = KxCommon::LoadKeyMaterialSettings(key);
    EXPECT_EQ(s.key_text, KxCommon::DefaultKeyMaterialSettings().key_text);
    EXPECT_EQ(s.default_serial, KxCommon::DefaultKeyMaterialSettings().default_serial);

    dir.Write("KxProxy.ini", "[KeyMaterial]\nKeyText=00000000-1111-2222-3333-444444444444\n"
                             "DefaultSerial=0x1234\n");
    s = KxCommon::LoadKeyMaterialSettings(key);
    EXPECT_EQ(s.key_text, "00000000-1111-2222-3333-444444444444");
    EXPECT_EQ(s.default_serial, 0x1234u);
    EXPECT_NE(KxCommon::KeyMaterialFromSerial(s, 7),
              KxCommon::KeyMaterialFromSerial(KxCommon::DefaultKeyMaterialSettings(), 7));

    // An empty text keeps the built-in key.
    dir.Write("KxProxy.ini", "[KeyMaterial]\nKeyText=\n");
    EXPECT_EQ(KxCommon::LoadKeyMaterialSettings(key).key_text,
              KxCommon::DefaultKeyMaterialSettings().key_text);
}

#if KXSM_HAVE_OPENSSL
TEST(CryptoCrossCheck, RandomInputsAgainstLibcrypto) {
    std::mt19937_64 rng(20261224);
    for (int round = 0; round < 300; ++round) {
        Bytes data(rng() % 5000);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        Bytes key(1 + rng() % 100);
        for (auto& b : key) b = static_cast<uint8_t>(rng());

        unsigned char ref[EVP_MAX_MD_SIZE];
        unsigned int ref_len = 0;
        ASSERT_EQ(EVP_Digest(data.data(), data.size(), ref, &ref_len, EVP_sha1(), nullptr), 1);
        EXPECT_EQ(Sha1Hex(data, 1, 1 + rng() % 200), ToHex(ref, ref_len)) << data.size();

        ASSERT_NE(HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(),
                       data.size(), ref, &ref_len),
                  nullptr);
        uint8_t mine[SHA1HashSize];
        ASSERT_EQ(HmacSha1(key.data(), key.size(), data.data(), data.size(), mine), 0);
        EXPECT_EQ(ToHex(mine, 20), ToHex(ref, ref_len)) << key.size();

        Bytes aes_key(16), plain(32);
        for (auto& b : aes_key) b = static_cast<uint8_t>(rng());
        for (auto& b : plain) b = static_cast<uint8_t>(rng());
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        const uint8_t zero_iv[16] = {};
        unsigned char expected[48];
        int n = 0, tail = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, aes_key.data(), zero_iv), 1);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        ASSERT_EQ(EVP_EncryptUpdate(ctx, expected, &n, plain.data(), 32), 1);
        ASSERT_EQ(EVP_EncryptFinal_ex(ctx, expected + n, &tail), 1);
        EVP_CIPHER_CTX_free(ctx);
        ASSERT_EQ(n + tail, 32);
        const Bytes cipher = AesRun(kAesEncrypt, kAesModeCbc, aes_key, plain);
        EXPECT_EQ(ToHex(cipher.data(), 32), ToHex(expected, 32));
        EXPECT_EQ(AesRun(kAesDecrypt, kAesModeCbc, aes_key, cipher), plain);
    }
}
#endif

}  // namespace

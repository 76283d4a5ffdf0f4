// gzip test data made with zlib directly: whole members, and a member of
// zeros that inflates about a thousand times its size without having to
// compress all of it.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>

inline std::string GzipBytes(const std::string& data, int level = Z_DEFAULT_COMPRESSION) {
    z_stream s{};
    if (deflateInit2(&s, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    std::string out(deflateBound(&s, static_cast<uLong>(data.size())) + 64, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    if (deflate(&s, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// One gzip member holding `megabytes` MiB of zeros. After a full flush the
// compressor starts afresh, so the blocks of each further MiB are the same
// bytes: they are made twice and then repeated. The trailer is exact.
inline std::string GzipZeroBomb(uint32_t megabytes) {
    const std::string mib(1u << 20, '\0');
    z_stream s{};
    if (deflateInit2(&s, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    auto chunk = [&](int flush) {
        std::string out(1u << 21, '\0');
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(mib.data()));
        s.avail_in = static_cast<uInt>(mib.size());
        s.next_out = reinterpret_cast<Bytef*>(out.data());
        s.avail_out = static_cast<uInt>(out.size());
        if (deflate(&s, flush) != Z_OK || s.avail_in != 0) throw std::runtime_error("deflate");
        out.resize(out.size() - s.avail_out);
        return out;
    };
    std::string head = chunk(Z_FULL_FLUSH);
    const std::string unit = chunk(Z_FULL_FLUSH);
    if (chunk(Z_FULL_FLUSH) != unit) throw std::runtime_error("flushed blocks differ");
    deflateEnd(&s);
    std::string body = head;
    body.reserve(head.size() + unit.size() * megabytes + 16);
    for (uint32_t i = 1; i < megabytes; ++i) body += unit;
    // An empty final block with fixed codes, then CRC-32 and length.
    body += std::string("\x03\x00", 2);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(mib.data()), static_cast<uInt>(mib.size()));
    const uLong one = crc;
    for (uint32_t i = 1; i < megabytes; ++i) crc = crc32_combine(crc, one, static_cast<z_off_t>(mib.size()));
    const uint32_t length = static_cast<uint32_t>(uint64_t{megabytes} << 20);
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    return body;
}

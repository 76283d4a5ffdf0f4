#include "ContentBlock.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "KxPlatform.h"

namespace KxHost {
namespace {

constexpr size_t kUrlMaxChars = KXSM_URL_CHARS - 1;

struct Part {
    uint32_t type;
    std::string bytes;
};

// Start line, header lines (each stored with CR LF) and the body.
std::vector<Part> SplitMessage(uint32_t direction, const std::string& message) {
    std::vector<Part> parts;
    if (message.empty()) return parts;
    std::string head, body;
    SplitHeadAndBody(message, head, body);
    const uint32_t start_type =
        direction == KXSM_DIRECTION_RESPONSE ? KXSM_PAYLOAD_STATUS_LINE : KXSM_PAYLOAD_REQUEST_LINE;
    size_t pos = 0;
    bool first = true;
    while (pos < head.size()) {
        size_t eol = head.find('\n', pos);
        size_t next = eol == std::string::npos ? head.size() : eol + 1;
        std::string_view line(head.data() + pos,
                              (eol == std::string::npos ? head.size() : eol) - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = next;
        if (line.empty() && !first) break;  // the empty line that ends the headers
        std::string stored(line);
        stored += "\r\n";
        parts.push_back({first ? start_type : KXSM_PAYLOAD_HEADER_LINE, std::move(stored)});
        first = false;
    }
    if (!body.empty()) parts.push_back({KXSM_PAYLOAD_BODY, std::move(body)});
    return parts;
}

}  // namespace

bool ReadFileText(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

void SplitHeadAndBody(const std::string& message, std::string& head, std::string& body) {
    size_t pos = message.find('\n');
    while (pos != std::string::npos) {
        const size_t start = pos + 1;
        const size_t eol = message.find('\n', start);
        if (eol == std::string::npos) break;
        const size_t len = eol - start;
        if (len == 0 || (len == 1 && message[start] == '\r')) {
            head = message.substr(0, eol + 1);
            body = message.substr(eol + 1);
            return;
        }
        pos = eol;
    }
    head = message;
    body.clear();
}

KxsmContentBlock* BuildContentBlock(HostServices& host, uint32_t direction,
                                    const std::string& message, const std::string& url,
                                    uint32_t flags, const std::string& body_file) {
    auto* block = static_cast<KxsmContentBlock*>(host.AllocBlock(KXSM_CONTENT_BLOCK_SIZE));
    auto drop_file = [&body_file] {
        std::error_code ec;
        if (!body_file.empty()) std::filesystem::remove(body_file, ec);
    };
    if (block == nullptr) {
        drop_file();
        return nullptr;
    }
    std::memset(block, 0, sizeof *block);
    block->direction = direction;
    block->flags = flags;
    size_t url_chars = std::min(url.size(), kUrlMaxChars);
    std::memcpy(block->url, url.data(), url_chars);
    block->url[url_chars] = '\0';
    block->pid = KxPlatform::CurrentProcessId();
    block->tid = KxPlatform::CurrentThreadId();

    // Each record is linked before its data is allocated, so a failure at any
    // point leaves a chain that FreeContentBlock can release in full.
    KxsmPayload** link = &block->payloads;
    for (const Part& part : SplitMessage(direction, message)) {
        if (part.bytes.size() >= UINT32_MAX) { // the record counts bytes in 32 bits
            FreeContentBlock(host, block);
            drop_file();
            return nullptr;
        }
        auto* rec = static_cast<KxsmPayload*>(host.AllocBlock(sizeof(KxsmPayload)));
        if (rec == nullptr) {
            FreeContentBlock(host, block);
            drop_file();
            return nullptr;
        }
        std::memset(rec, 0, sizeof *rec);
        rec->type = part.type;
        rec->storage = KXSM_STORAGE_MEMORY;
        *link = rec;
        link = &rec->next;
        const uint32_t size = static_cast<uint32_t>(part.bytes.size());
        auto* data = static_cast<char*>(host.AllocBlock(size + 1));
        if (data == nullptr) {
            FreeContentBlock(host, block);
            drop_file();
            return nullptr;
        }
        std::memcpy(data, part.bytes.data(), size);
        data[size] = '\0';
        rec->data = data;
        rec->size = size;
    }
    if (!body_file.empty()) {
        // Linked before its name is stored: from here the block owns the file.
        auto* rec = static_cast<KxsmPayload*>(host.AllocBlock(sizeof(KxsmPayload)));
        if (rec == nullptr || body_file.size() >= UINT32_MAX) {
            if (rec != nullptr) host.FreeBlock(rec);
            FreeContentBlock(host, block);
            drop_file();
            return nullptr;
        }
        std::memset(rec, 0, sizeof *rec);
        rec->type = KXSM_PAYLOAD_BODY;
        rec->storage = KXSM_STORAGE_FILE;
        *link = rec;
        auto* name = static_cast<char*>(host.AllocBlock(static_cast<uint32_t>(body_file.size() + 1)));
        if (name == nullptr) {
            FreeContentBlock(host, block);
            drop_file();
            return nullptr;
        }
        std::memcpy(name, body_file.c_str(), body_file.size() + 1);
        rec->data = name;
        rec->size = 0;
    }
    return block;
}

std::string ContentBlockText(const KxsmContentBlock* block) {
    if (block == nullptr) return {};
    std::string lines;
    std::string body;
    bool has_lines = false;
    std::set<const KxsmPayload*> seen; // a broken chain must not loop for ever
    for (const KxsmPayload* p = block->payloads; p != nullptr && seen.insert(p).second;
         p = p->next) {
        std::string bytes;
        if (p->storage == KXSM_STORAGE_FILE) {
            if (p->data != nullptr) ReadFileText(static_cast<const char*>(p->data), bytes);
        } else if (p->data != nullptr) {
            bytes.assign(static_cast<const char*>(p->data), p->size);
        }
        if (p->type == KXSM_PAYLOAD_BODY) {
            body += bytes;
        } else {
            lines += bytes;
            has_lines = true;
        }
    }
    if (has_lines) lines += "\r\n";
    return lines + body;
}

void FreeContentBlock(HostServices& host, KxsmContentBlock* block) {
    if (block == nullptr) return;
    std::set<KxsmPayload*> seen;
    KxsmPayload* p = block->payloads;
    while (p != nullptr && seen.insert(p).second) {
        KxsmPayload* next = p->next;
        if (p->data != nullptr) {
            if (p->storage == KXSM_STORAGE_FILE) {
                std::error_code ec;
                std::filesystem::remove(static_cast<const char*>(p->data), ec);
            }
            host.FreeBlock(p->data);
        }
        host.FreeBlock(p);
        p = next;
    }
    host.FreeBlock(block);
}

KxsmDescriptor MakeDescriptor(KxsmContentBlock* block, void* result_copy) {
    KxsmDescriptor d{};
    d.content_type = KXSM_CONTENT_TYPE_A;
    d.resource = KXSM_RESOURCE_MEMORY;
    d.data_size = KXSM_CONTENT_BLOCK_SIZE;
    d.block = block;
    d.result_copy = result_copy;
    return d;
}

}  // namespace KxHost

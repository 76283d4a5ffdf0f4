// Start lines and header lines from arbitrary bytes, in a buffer of exactly
// the input's size. Besides memory faults it checks that every field is a
// piece of the input and that accepted versions are one of the known three.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "HttpParseUtil.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

bool Within(std::string_view input, const std::string& field) {
    return field.empty() || input.find(field) != std::string_view::npos;
}

bool NoLineEndAtTheEnd(const std::string& field) {
    return field.empty() || (field.back() != '\r' && field.back() != '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    std::string method, uri, version, reason;
    if (CHttpParseUtil::ParseRequestLine(input, &method, &uri, &version)) {
        Check(!method.empty() && Within(input, method));
        Check(!uri.empty() && Within(input, uri));
        Check(version == "HTTP/0.9" || (Within(input, version) && NoLineEndAtTheEnd(version)));
    }
    CHttpParseUtil::ParseRequestLine(input, nullptr, nullptr, nullptr);

    uint32_t code = 0;
    if (CHttpParseUtil::ParseStatusLine(input, &version, &code, &reason)) {
        Check(code <= 999 && Within(input, version) && Within(input, reason) && NoLineEndAtTheEnd(reason));
    }

    CHttpParseUtil parser;
    if (parser.SetRequestLine(input)) {
        Check((parser.GetMajor() == 1 && parser.GetMinor() <= 1) ||
              (parser.GetMajor() == 0 && parser.GetMinor() == 9));
    }
    parser.SetStatusLine(input);
    uint32_t major = 0, minor = 0;
    CHttpParseUtil::ParseVersion(input, &major, &minor);

    // The first bytes up to a NUL, if any, name the header.
    const size_t split = input.find('\0');
    const std::string_view name = split == std::string_view::npos ? std::string_view{} : input.substr(0, split);
    const std::string_view line = split == std::string_view::npos ? input : input.substr(split + 1);
    CHttpHeaderContainer container;
    container.Add(line);
    std::string value;
    if (container.GetValue(name, &value)) {
        Check(Within(line, value) && NoLineEndAtTheEnd(value));
        Check(value.empty() || (value.front() != ' ' && value.front() != '\t' && value.back() != ' '));
    }
    return 0;
}

// URLs from arbitrary bytes (cut at the first NUL, as the module receives
// them). Checks that the parts are pieces of the text and that the file name
// and extension come from the path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "UrlString.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::unique_ptr<char[]> text(new char[size + 1]);
    std::memcpy(text.get(), data, size);
    text[size] = '\0';
    const std::string whole(text.get());

    CUrlString url(text.get());
    Check(url.GetScheme() >= kUrlSchemeHttp && url.GetScheme() <= kUrlSchemeDns);
    Check(!url.GetPath().empty() && url.GetPath().front() == '/');
    Check(!url.GetPort().empty());
    Check(whole.find(url.GetHost()) != std::string::npos);
    const std::string& name = url.GetFileName();
    Check(name.find('/') == std::string::npos && name.find('?') == std::string::npos);
    Check(url.GetPath().find(name) != std::string::npos);
    const std::string& extension = url.GetFileExtension();
    Check(extension.find('.') == std::string::npos);
    Check(name.size() >= extension.size() && name.compare(name.size() - extension.size(), extension.size(), extension) == 0);
    return 0;
}

// kxproxy's own answer pages (400, 403, 413, 431, 502, ...): the shipped
// template in the look of the alert pages, or a plain page without it.
#pragma once

#include <string>
#include <string_view>

namespace KxProxy {

class ProxyPage {
public:
    // Reads the template; false (and the plain page from then on) when it
    // cannot be read.
    bool Load(const std::string& path);
    bool Loaded() const { return !template_.empty(); }
    // The page for `title` ("403 Forbidden"), `detail` (what happened) and
    // the request's `url` (empty when not known); every value HTML-escaped.
    std::string Render(std::string_view title, std::string_view detail,
                       std::string_view url) const;

private:
    std::string template_;  // with %Title%, %Detail% and %URL%
};

// The template's file name in the alert page folder beside the module.
extern const char kProxyPageFile[];  // "AlertPages/proxy-error.html"

}  // namespace KxProxy

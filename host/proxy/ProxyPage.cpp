#include "ProxyPage.h"

#include <fstream>
#include <sstream>

#include "HtmlText.h"

namespace KxProxy {

const char kProxyPageFile[] = "AlertPages/proxy-error.html";

namespace {

// A template is a small page; a larger file is not one.
constexpr std::streamoff kMaxTemplate = 256 * 1024;

}  // namespace

bool ProxyPage::Load(const std::string& path) {
    template_.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    std::string page = text.str();
    if (!in.good() && !in.eof()) return false;
    if (static_cast<std::streamoff>(page.size()) > kMaxTemplate ||
        page.find("%Title%") == std::string::npos) {
        return false;
    }
    template_ = std::move(page);
    return true;
}

std::string ProxyPage::Render(std::string_view title, std::string_view detail,
                              std::string_view url) const {
    const std::string t = KxHost::HtmlEscape(title);
    const std::string d = KxHost::HtmlEscape(detail);
    const std::string u = url.empty() ? std::string("(not known)") : KxHost::HtmlEscape(url);
    if (template_.empty()) {
        std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + t +
                           "</title></head>\n<body><h1>" + t + "</h1>\n<p>" + d + "</p>\n";
        if (!url.empty()) page += "<p style=\"overflow-wrap:anywhere\">" + u + "</p>\n";
        page += "<hr><p>kxproxy</p></body></html>\n";
        return page;
    }
    // One pass over the template: a value that holds a placeholder's name
    // stays text.
    std::string page;
    page.reserve(template_.size() + t.size() * 2 + d.size() + u.size());
    size_t at = 0;
    while (at < template_.size()) {
        const size_t mark = template_.find('%', at);
        if (mark == std::string::npos) break;
        page.append(template_, at, mark - at);
        const std::string_view rest = std::string_view(template_).substr(mark);
        const std::string* value = nullptr;
        size_t used = 1;
        for (const auto& [name, v] : {std::pair<std::string_view, const std::string*>{"%Title%", &t},
                                      {"%Detail%", &d},
                                      {"%URL%", &u}}) {
            if (rest.substr(0, name.size()) == name) {
                value = v;
                used = name.size();
                break;
            }
        }
        if (value != nullptr) {
            page += *value;
        } else {
            page += '%';
        }
        at = mark + used;
    }
    if (at < template_.size()) page.append(template_, at, std::string::npos);
    return page;
}

}  // namespace KxProxy

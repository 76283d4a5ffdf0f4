// Start lines and header lines of HTTP messages. The parser sees one line at
// a time, as the host delivers it (with or without its CR LF, not
// necessarily NUL-terminated), and never changes it. Every output pointer is
// optional: a null output is neither written nor examined. Failures write
// one error trace and answer false.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CHttpParseUtil {
public:
    CHttpParseUtil() = default;
    virtual ~CHttpParseUtil() = default;

    // Method, target and version of a request line. A line of two parts is
    // accepted only for the method "GET" and gives the version "HTTP/0.9".
    static bool ParseRequestLine(std::string_view line, std::string* method, std::string* uri,
                                 std::string* version);
    // Version text, three-digit status code and reason phrase of a status
    // line. Without a reason the reason output is left as it was.
    static bool ParseStatusLine(std::string_view line, std::string* version, uint32_t* status_code,
                                std::string* reason);
    // "HTTP/" (any case) followed by exactly "1.1", "1.0" or "0.9". When an
    // output is absent only the prefix is examined.
    static bool ParseVersion(std::string_view version, uint32_t* major, uint32_t* minor);

    // Parse into the fields; true only when the line and its version parse.
    // A false answer may leave fields written before the failing step.
    bool SetRequestLine(std::string_view line);
    bool SetStatusLine(std::string_view line);

    bool StatusIs(uint32_t code) const { return status_code_ == code; }

    const std::string& GetMethod() const { return method_; }
    const std::string& GetUri() const { return uri_; }
    uint32_t GetStatusCode() const { return status_code_; }
    const std::string& GetReason() const { return reason_; }
    uint32_t GetMajor() const { return major_; }
    uint32_t GetMinor() const { return minor_; }

private:
    std::string method_;
    std::string uri_;
    uint32_t status_code_ = 0;
    std::string reason_;
    uint32_t major_ = 0;
    uint32_t minor_ = 0;
};

// An ordered list of header lines, and the rules shared by every header
// lookup of the module.
class CHttpHeaderContainer {
public:
    CHttpHeaderContainer() = default;
    virtual ~CHttpHeaderContainer();

    // Appends a copy of the line.
    void Add(std::string_view line);
    void Clear() { lines_.clear(); }
    const std::vector<std::string>& Lines() const { return lines_; }

    // Value of the first line that matches `name` (an empty name matches any
    // line). False when no line matches or the first match holds no colon;
    // `value` is then untouched.
    bool GetValue(std::string_view name, std::string* value) const;

    // The line starts with `name`, compared without regard to ASCII case.
    // Names carry their colon ("Range:"), so "Range:" does not match
    // "Range-Unit: x".
    static bool NameMatches(std::string_view line, std::string_view name);
    // The text after the first colon, without the blanks around it and
    // without the line end. False when the line holds no colon.
    static bool ValueOf(std::string_view line, std::string* value);

private:
    std::vector<std::string> lines_;
};

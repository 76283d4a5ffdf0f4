// Start lines, versions and header values, each input in a block of its
// exact size; every failure must write its one error line.
#include <gtest/gtest.h>

#include <string>

#include "HttpParseUtil.h"
#include "TraceCapture.h"

namespace {

constexpr const char* kUntouched = "~";
constexpr uint32_t kUntouchedCode = 7777;

enum Ask : unsigned { kFirst = 1, kSecond = 2, kThird = 4, kAll = 7 };

class HttpParse : public TraceCapture {};

struct RequestCase {
    const char* name;
    std::string line;
    unsigned ask;
    bool ok;
    const char* method;
    const char* uri;
    const char* version;
    const char* error;
};

TEST_F(HttpParse, RequestLines) {
    const RequestCase cases[] = {
        {"simple_get", "GET /index.html\r\n", kAll, true, "GET", "/index.html", "HTTP/0.9", nullptr},
        {"full", "GET /a?b=c HTTP/1.1\r\n", kAll, true, "GET", "/a?b=c", "HTTP/1.1", nullptr},
        {"tabs_and_runs", "GET\t/a \t HTTP/1.1\r\n", kAll, true, "GET", "/a", "HTTP/1.1", nullptr},
        {"no_line_end", "OPTIONS * HTTP/1.0", kAll, true, "OPTIONS", "*", "HTTP/1.0", nullptr},
        {"lone_cr", "GET /a HTTP/1.1\r", kAll, true, "GET", "/a", "HTTP/1.1", nullptr},
        {"words_after_version", "POST /f HTTP/1.0 x\r\n", kAll, true, "POST", "/f", "HTTP/1.0 x", nullptr},
        {"blank_before_line_end", "GET /a \r\n", kAll, true, "GET", "/a", "", nullptr},
        {"two_parts_post", "POST /form\r\n", kAll, false, "POST", kUntouched, kUntouched,
         "[HTTP] ParseRequestLine() failed (3)"},
        {"two_parts_lower_get", "get /x\r\n", kAll, false, "get", kUntouched, kUntouched,
         "[HTTP] ParseRequestLine() failed (3)"},
        {"two_parts_post_nothing_asked", "POST /form\r\n", 0, false, kUntouched, kUntouched, kUntouched,
         "[HTTP] ParseRequestLine() failed (3)"},
        {"leading_blank", " GET / HTTP/1.1\r\n", kAll, false, kUntouched, kUntouched, kUntouched,
         "[HTTP] ParseRequestLine() failed (1)"},
        {"method_only", "GET", kAll, false, kUntouched, kUntouched, kUntouched,
         "[HTTP] ParseRequestLine() failed (1)"},
        {"method_and_line_end", "GET\r\n", kAll, false, kUntouched, kUntouched, kUntouched,
         "[HTTP] ParseRequestLine() failed (1)"},
        {"empty", "", kAll, false, kUntouched, kUntouched, kUntouched, "[HTTP] ParseRequestLine() failed (1)"},
        {"method_and_blanks", "GET  \t ", kAll, false, "GET", kUntouched, kUntouched,
         "[HTTP] ParseRequestLine() failed (2)"},
        {"empty_uri", "GET \r\n", kAll, false, "GET", kUntouched, kUntouched,
         "[HTTP] ParseRequestLine() failed (4)"},
        {"empty_uri_not_asked", "GET \r\n", kFirst | kThird, true, "GET", kUntouched, "HTTP/0.9", nullptr},
        {"trailing_blank", "GET / ", kAll, false, "GET", "/", kUntouched, "[HTTP] ParseRequestLine() failed (5)"},
        {"trailing_blank_no_version", "GET / ", kFirst | kSecond, true, "GET", "/", kUntouched, nullptr},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        Mark();
        std::string method = kUntouched, uri = kUntouched, version = kUntouched;
        const ExactBuffer line(c.line);
        EXPECT_EQ(CHttpParseUtil::ParseRequestLine(line.view(), (c.ask & kFirst) ? &method : nullptr,
                                                   (c.ask & kSecond) ? &uri : nullptr,
                                                   (c.ask & kThird) ? &version : nullptr),
                  c.ok);
        EXPECT_EQ(method, c.method);
        EXPECT_EQ(uri, c.uri);
        EXPECT_EQ(version, c.version);
        ExpectErrorsSince(c.error);
    }
}

struct StatusCase {
    const char* name;
    std::string line;
    unsigned ask;
    bool ok;
    const char* version;
    uint32_t code;
    const char* reason;
    const char* error;
};

TEST_F(HttpParse, StatusLines) {
    const StatusCase cases[] = {
        {"ok", "HTTP/1.1 200 OK\r\n", kAll, true, "HTTP/1.1", 200, "OK", nullptr},
        {"no_reason", "HTTP/1.1 200\r\n", kAll, true, "HTTP/1.1", 200, kUntouched, nullptr},
        {"no_reason_lone_cr", "HTTP/1.0 304\r", kAll, true, "HTTP/1.0", 304, kUntouched, nullptr},
        {"tabs_and_inner_blanks", "HTTP/1.1\t404 \tNot  Found \r\n", kAll, true, "HTTP/1.1", 404, "Not  Found ",
         nullptr},
        {"any_three_digits", "HTTP/1.1 999 Whatever\r\n", kAll, true, "HTTP/1.1", 999, "Whatever", nullptr},
        {"leading_zeros", "HTTP/1.1 007 x", kAll, true, "HTTP/1.1", 7, "x", nullptr},
        {"blank_before_line_end", "HTTP/1.1 200 \r\n", kAll, true, "HTTP/1.1", 200, "", nullptr},
        {"nothing_asked", "HTTP/1.1 200 OK\r\n", 0, true, kUntouched, kUntouchedCode, kUntouched, nullptr},
        {"leading_blank", " HTTP/1.1 200 OK\r\n", kAll, false, kUntouched, kUntouchedCode, kUntouched,
         "[HTTP] ParseStatusLine() failed (1)"},
        {"version_only", "HTTP/1.1\r\n", kAll, false, kUntouched, kUntouchedCode, kUntouched,
         "[HTTP] ParseStatusLine() failed (1)"},
        {"empty", "", kAll, false, kUntouched, kUntouchedCode, kUntouched, "[HTTP] ParseStatusLine() failed (1)"},
        {"version_and_blanks", "HTTP/1.1 \t ", kAll, false, "HTTP/1.1", kUntouchedCode, kUntouched,
         "[HTTP] ParseStatusLine() failed (2)"},
        {"two_digits", "HTTP/1.1 20 OK\r\n", kAll, false, "HTTP/1.1", kUntouchedCode, kUntouched,
         "[HTTP] ParseStatusLine() failed (3)"},
        {"four_digits", "HTTP/1.1 2000\r\n", kAll, false, "HTTP/1.1", kUntouchedCode, kUntouched,
         "[HTTP] ParseStatusLine() failed (3)"},
        {"code_is_line_end", "HTTP/1.1 \r\n", kAll, false, "HTTP/1.1", kUntouchedCode, kUntouched,
         "[HTTP] ParseStatusLine() failed (3)"},
        {"letter_in_code", "HTTP/1.1 2x0 OK\r\n", kAll, false, "HTTP/1.1", kUntouchedCode, kUntouched,
         "[HTTP] ParseStatusLine() failed (4)"},
        {"plus_sign", "HTTP/1.1 +20 OK\r\n", kAll, false, "HTTP/1.1", kUntouchedCode, kUntouched,
         "[HTTP] ParseStatusLine() failed (4)"},
        {"minus_sign", "HTTP/1.1 -01 OK\r\n", kAll, false, "HTTP/1.1", kUntouchedCode, kUntouched,
         "[HTTP] ParseStatusLine() failed (4)"},
        {"leading_white_space", "HTTP/1.1 \v20 OK\r\n", kAll, false, "HTTP/1.1", kUntouchedCode, kUntouched,
         "[HTTP] ParseStatusLine() failed (4)"},
        {"blank_after_code", "HTTP/1.1 200 ", kAll, false, "HTTP/1.1", 200, kUntouched,
         "[HTTP] ParseStatusLine() failed (5)"},
        {"blank_after_code_nothing_asked", "HTTP/1.1 200\t", 0, false, kUntouched, kUntouchedCode, kUntouched,
         "[HTTP] ParseStatusLine() failed (5)"},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        Mark();
        std::string version = kUntouched, reason = kUntouched;
        uint32_t code = kUntouchedCode;
        const ExactBuffer line(c.line);
        EXPECT_EQ(CHttpParseUtil::ParseStatusLine(line.view(), (c.ask & kFirst) ? &version : nullptr,
                                                  (c.ask & kSecond) ? &code : nullptr,
                                                  (c.ask & kThird) ? &reason : nullptr),
                  c.ok);
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(reason, c.reason);
        ExpectErrorsSince(c.error);
    }
}

struct VersionCase {
    const char* name;
    std::string text;
    unsigned ask;
    bool ok;
    uint32_t major;
    uint32_t minor;
    const char* error;
};

TEST_F(HttpParse, Versions) {
    constexpr uint32_t kU = kUntouchedCode;
    const VersionCase cases[] = {
        {"http11", "HTTP/1.1", kAll, true, 1, 1, nullptr},
        {"http10", "HTTP/1.0", kAll, true, 1, 0, nullptr},
        {"http09", "HTTP/0.9", kAll, true, 0, 9, nullptr},
        {"mixed_case_prefix", "Http/1.0", kAll, true, 1, 0, nullptr},
        {"lower_case_prefix", "http/1.1", kAll, true, 1, 1, nullptr},
        {"prefix_only", "HTTP/", kAll, false, kU, kU, nullptr},
        {"short_prefix", "HTT", kAll, false, kU, kU, nullptr},
        // Six characters are long enough to be examined.
        {"major_only", "HTTP/1", kAll, false, kU, kU, "[HTTP] ParseVersion() failed (2)"},
        {"six_wrong_prefix", "HTTPS/", kAll, false, kU, kU, "[HTTP] ParseVersion() failed (1)"},
        {"empty", "", kAll, false, kU, kU, nullptr},
        {"secure_prefix", "HTTPS/1.1", kAll, false, kU, kU, "[HTTP] ParseVersion() failed (1)"},
        {"wrong_prefix_nothing_asked", "HTTX/1.1", 0, false, kU, kU, "[HTTP] ParseVersion() failed (1)"},
        {"unknown_nothing_asked", "HTTP/7.7", 0, true, kU, kU, nullptr},
        {"unknown_major_only", "HTTP/7.7", kFirst, true, kU, kU, nullptr},
        {"unknown_minor_only", "HTTP/7.7", kSecond, true, kU, kU, nullptr},
        {"two_zero", "HTTP/2.0", kAll, false, kU, kU, "[HTTP] ParseVersion() failed (2)"},
        {"one_ten", "HTTP/1.10", kAll, false, kU, kU, "[HTTP] ParseVersion() failed (2)"},
        {"trailing_blank", "HTTP/1.1 ", kAll, false, kU, kU, "[HTTP] ParseVersion() failed (2)"},
        {"line_end_kept", "HTTP/1.1\r\n", kAll, false, kU, kU, "[HTTP] ParseVersion() failed (2)"},
        {"short_number", "HTTP/1.", kAll, false, kU, kU, "[HTTP] ParseVersion() failed (2)"},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.name);
        Mark();
        uint32_t major = kU, minor = kU;
        const ExactBuffer text(c.text);
        EXPECT_EQ(CHttpParseUtil::ParseVersion(text.view(), (c.ask & kFirst) ? &major : nullptr,
                                               (c.ask & kSecond) ? &minor : nullptr),
                  c.ok);
        EXPECT_EQ(major, c.major);
        EXPECT_EQ(minor, c.minor);
        ExpectErrorsSince(c.error);
    }
}

TEST_F(HttpParse, ParserObjectKeepsTheFieldsOfOneLine) {
    CHttpParseUtil parser;
    EXPECT_EQ(parser.GetMethod(), "");
    EXPECT_EQ(parser.GetUri(), "");
    EXPECT_EQ(parser.GetReason(), "");
    EXPECT_EQ(parser.GetStatusCode(), 0u);
    EXPECT_EQ(parser.GetMajor(), 0u);
    EXPECT_EQ(parser.GetMinor(), 0u);

    ASSERT_TRUE(parser.SetRequestLine(ExactBuffer("POST /submit HTTP/1.0\r\n").view()));
    EXPECT_EQ(parser.GetMethod(), "POST");
    EXPECT_EQ(parser.GetUri(), "/submit");
    EXPECT_EQ(parser.GetMajor(), 1u);
    EXPECT_EQ(parser.GetMinor(), 0u);

    ASSERT_TRUE(parser.SetRequestLine(ExactBuffer("GET /old\r\n").view()));
    EXPECT_EQ(parser.GetUri(), "/old");
    EXPECT_EQ(parser.GetMajor(), 0u);
    EXPECT_EQ(parser.GetMinor(), 9u);

    ASSERT_TRUE(parser.SetStatusLine(ExactBuffer("http/1.1 404 Not Found\r\n").view()));
    EXPECT_TRUE(parser.StatusIs(404));
    EXPECT_FALSE(parser.StatusIs(200));
    EXPECT_EQ(parser.GetReason(), "Not Found");
    EXPECT_EQ(parser.GetMajor(), 1u);
    EXPECT_EQ(parser.GetMinor(), 1u);
    ExpectErrorsSince(nullptr);
}

TEST_F(HttpParse, ParserObjectFailsWhenTheLineOrItsVersionFails) {
    struct Case {
        const char* name;
        bool request;
        std::string line;
        const char* error;
    };
    const Case cases[] = {
        {"request_unknown_version", true, "GET /a HTTP/2.0\r\n", "[HTTP] ParseVersion() failed (2)"},
        {"request_words_after_version", true, "GET /a HTTP/1.1 x\r\n", "[HTTP] ParseVersion() failed (2)"},
        {"request_blank_before_line_end", true, "GET /a \r\n", nullptr},
        {"request_bad_line", true, "POST /a\r\n", "[HTTP] ParseRequestLine() failed (3)"},
        {"status_wrong_prefix", false, "HTTPS/1.1 200 OK\r\n", "[HTTP] ParseVersion() failed (1)"},
        {"status_short_version", false, "HTTP/ 200 OK\r\n", nullptr},
        {"status_bad_code", false, "HTTP/1.1 20x OK\r\n", "[HTTP] ParseStatusLine() failed (4)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mark();
        CHttpParseUtil parser;
        const ExactBuffer line(c.line);
        EXPECT_FALSE(c.request ? parser.SetRequestLine(line.view()) : parser.SetStatusLine(line.view()));
        EXPECT_EQ(parser.GetMajor(), 0u);
        EXPECT_EQ(parser.GetMinor(), 0u);
        ExpectErrorsSince(c.error);
    }
    // Fields parsed before the failing step stay written.
    CHttpParseUtil parser;
    EXPECT_FALSE(parser.SetRequestLine(ExactBuffer("GET /kept HTTP/9.9\r\n").view()));
    EXPECT_EQ(parser.GetMethod(), "GET");
    EXPECT_EQ(parser.GetUri(), "/kept");
    EXPECT_FALSE(parser.SetStatusLine(ExactBuffer("HTTPS/1.1 503 Busy\r\n").view()));
    EXPECT_TRUE(parser.StatusIs(503));
    EXPECT_EQ(parser.GetReason(), "Busy");
}

struct ValueCase {
    const char* name;
    std::string line;
    std::string header;
    bool matches;
    bool ok;
    const char* value;
};

TEST_F(HttpParse, HeaderValues) {
    const ValueCase cases[] = {
        {"blanks_around", "Content-Length:   1234 \r\n", "Content-Length:", true, true, "1234"},
        {"tabs_around", "Content-Length:\t\t5\t\r\n", "content-length:", true, true, "5"},
        {"inner_blanks_kept", "Content-Type: text/html; charset=UTF-8\r\n", "Content-Type:", true, true,
         "text/html; charset=UTF-8"},
        {"name_in_lower_case", "Cookie: a=b; c=d\r\n", "cookie:", true, true, "a=b; c=d"},
        {"empty_after_colon", "Host:\r\n", "Host:", true, true, ""},
        {"colon_last", "Host:", "Host:", true, true, ""},
        {"blanks_only", "Host: \t \r\n", "Host:", true, true, ""},
        {"blanks_only_no_line_end", "Host:  ", "Host:", true, true, ""},
        {"first_colon_splits", "X-A: b:c \r\n", "x-a:", true, true, "b:c"},
        {"lone_cr_and_lf", "Range: bytes=0-\n\r", "Range:", true, true, "bytes=0-"},
        {"empty_name_any_line", "Whatever: v\r\n", "", true, true, "v"},
        {"other_name", "Range-Unit: x\r\n", "Range:", false, false, kUntouched},
        {"name_longer_than_line", "Host", "Host:", false, false, kUntouched},
        {"no_colon", "Transfer-Encoding chunked\r\n", "", true, false, kUntouched},
        {"empty_line", "", "", true, false, kUntouched},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ExactBuffer line(c.line);
        const ExactBuffer header(c.header);
        CHttpHeaderContainer container;
        container.Add(line.view());
        std::string value = kUntouched;
        EXPECT_EQ(container.GetValue(header.view(), &value), c.ok);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(container.GetValue(header.view(), nullptr), c.ok);
        // The same rules, as the scan data applies them to one line it found.
        EXPECT_EQ(CHttpHeaderContainer::NameMatches(line.view(), header.view()), c.matches);
    }
    ExpectErrorsSince(nullptr);
}

TEST_F(HttpParse, ContainerAnswersFromTheFirstMatchingLine) {
    CHttpHeaderContainer container;
    std::string value = kUntouched;
    EXPECT_FALSE(container.GetValue("", &value));
    EXPECT_EQ(value, kUntouched);

    container.Add("Host: first\r\n");
    container.Add("Range\r\n");
    container.Add("host: second\r\n");
    container.Add("Range: bytes=0-\r\n");
    ASSERT_EQ(container.Lines().size(), 4u);
    EXPECT_EQ(container.Lines()[1], "Range\r\n");

    EXPECT_TRUE(container.GetValue("HOST:", &value));
    EXPECT_EQ(value, "first");
    // "Range" first matches the line without a colon, and the search ends there.
    value = kUntouched;
    EXPECT_FALSE(container.GetValue("Range", &value));
    EXPECT_EQ(value, kUntouched);
    EXPECT_TRUE(container.GetValue("Range:", &value));
    EXPECT_EQ(value, "bytes=0-");

    container.Clear();
    EXPECT_FALSE(container.GetValue("Host:", &value));
}

}  // namespace

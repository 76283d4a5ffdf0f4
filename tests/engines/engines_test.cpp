#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ContentScanEngine.h"
#include "GzipData.h"
#include "HostFilterEngine.h"
#include "ListFile.h"
#include "PrivacyEngine.h"
#include "TempFolder.h"
#include "UrlRating.h"
#include "Verdicts.h"

using namespace KxEngines;

namespace {

Category MakeCategory(const std::string& key, const std::string& code, bool block,
                      const std::string& lists) {
    Category c;
    c.key = key;
    c.folder = lists + "/" + key;
    c.code = code;
    c.number = static_cast<uint32_t>(code[0]);
    c.name = key;
    c.group_code = "G" + code.substr(0, 1);
    c.group_name = key + " group";
    c.block = block;
    c.credibility = 3;
    c.credibility_text = "Risky";
    c.score = 21;
    c.block_kind = 16;
    return c;
}

struct RatingFixture {
    TempFolder dir;
    UrlRatingConfig config;
    UrlRating rating;
    explicit RatingFixture(uint32_t cache_entries = 64, bool lookups = true) {
        const std::string lists = (dir.path() / "cats").string();
        std::filesystem::create_directories(dir.path() / "cats/gambling");
        std::filesystem::create_directories(dir.path() / "cats/news");
        std::filesystem::create_directories(dir.path() / "cats/games");
        dir.Write("cats/gambling/domains", "casino.test\n*.bets.test\nsecure.test:443\n");
        dir.Write("cats/news/domains", "news.test\n");
        dir.Write("cats/news/urls", "news.test/casino/\n");
        dir.Write("cats/games/urls", "http://GAMES.test/poker/\nhttps://games.test/poker/holdem\n");
        config.enabled = true;
        config.lists = lists;
        config.cache_entries = cache_entries;
        config.categories = {MakeCategory("gambling", "GB", true, lists),
                             MakeCategory("news", "NW", false, lists),
                             MakeCategory("games", "GM", true, lists)};
        std::string error;
        if (!rating.Load(config, error, lookups)) ADD_FAILURE() << error;
    }
};

std::string Code(const KxsmUrlFilterVerdict& v) { return v.category_code; }

}  // namespace

TEST(UrlRating, DomainsAndPrefixesGiveTheirCategory) {
    RatingFixture f;
    const struct {
        const char* url;
        const char* code;  // "" for no category
        uint32_t result;
    } cases[] = {
        {"http://casino.test/", "GB", 1},
        {"http://www.casino.test:8080/tables?x=1", "GB", 1},  // sub-domain, port
        {"http://CASINO.Test/", "GB", 1},                     // case
        {"http://notcasino.test/", "", 0},                     // not a sub-domain
        {"http://casino.test.evil/", "", 0},
        {"http://x.bets.test/", "GB", 1},                      // "*." entry
        {"http://news.test/today", "NW", 0},
        {"http://news.test/casino/roulette", "NW", 0},         // a prefix in the same category
        {"http://games.test/poker/", "GM", 1},                 // prefix, scheme ignored
        {"https://games.test/poker/holdem/rules", "GM", 1},    // the longer prefix
        {"http://games.test/chess/", "", 0},                   // host listed only by prefix
        {"http://games.test/pokerface", "", 0},
        {"", "", 0},
    };
    for (const auto& c : cases) {
        const KxsmUrlFilterVerdict v = f.rating.Rate(c.url);
        EXPECT_EQ(Code(v), c.code) << c.url;
        EXPECT_EQ(v.result, c.result) << c.url;
    }
    // The category's fields land in the verdict.
    const KxsmUrlFilterVerdict v = f.rating.Rate("http://casino.test/");
    EXPECT_EQ(std::string(v.group_code), "GG");
    EXPECT_EQ(std::string(v.group_name), "gambling group");
    EXPECT_EQ(std::string(v.category_name), "gambling");
    EXPECT_EQ(v.category, static_cast<uint32_t>('G'));
    EXPECT_EQ(v.credibility, 3u);
    EXPECT_EQ(std::string(v.credibility_text), "Risky");
    EXPECT_EQ(v.score, 21u);
    EXPECT_EQ(v.block_kind, 16u);
    EXPECT_EQ(std::string(v.log_code_a), "GB");
    EXPECT_EQ(std::string(v.engine_version), "kxengines-1");
}

TEST(UrlRating, LocalCacheAnswersOnlyWhatAFullRatingFilled) {
    RatingFixture f(2);
    EXPECT_EQ(f.rating.Lookup("http://casino.test/a").result, kUrlResultNotCached);
    f.rating.Rate("http://casino.test/a");
    const KxsmUrlFilterVerdict hit = f.rating.Lookup("HTTP://Casino.TEST/a");
    EXPECT_EQ(hit.result, 1u);
    EXPECT_EQ(Code(hit), "GB");
    // A pass without a category is cached too.
    f.rating.Rate("http://plain.test/");
    EXPECT_EQ(f.rating.Lookup("http://plain.test/").result, kUrlResultPass);
    // Two entries: the least recently used one goes.
    f.rating.Lookup("http://casino.test/a");
    f.rating.Rate("http://news.test/");
    EXPECT_EQ(f.rating.CachedEntries(), 2u);
    EXPECT_EQ(f.rating.Lookup("http://plain.test/").result, kUrlResultNotCached);
    EXPECT_EQ(f.rating.Lookup("http://casino.test/a").result, 1u);
}

TEST(UrlRating, NoCacheMeansEveryLookupMisses) {
    // No room, or room but nothing that asks for lookups.
    for (const auto& [entries, lookups] : {std::pair{0u, true}, std::pair{64u, false}}) {
        RatingFixture f(entries, lookups);
        EXPECT_EQ(f.rating.Rate("http://casino.test/").result, 1u);
        EXPECT_EQ(f.rating.Lookup("http://casino.test/").result, kUrlResultNotCached);
        EXPECT_EQ(f.rating.CachedEntries(), 0u);
    }
}

TEST(UrlRating, CachedVerdictsAreKeptPerPort) {
    // "secure.test:443" lists the https site only: a pass of the http one
    // must not answer for it.
    RatingFixture f;
    EXPECT_EQ(f.rating.Rate("http://secure.test/").result, kUrlResultPass);
    EXPECT_EQ(f.rating.Lookup("https://secure.test/").result, kUrlResultNotCached);
    EXPECT_EQ(f.rating.Rate("https://secure.test/").result, 1u);
    EXPECT_EQ(f.rating.Lookup("https://secure.test/").result, 1u);
    EXPECT_EQ(f.rating.Lookup("http://secure.test/").result, kUrlResultPass);
    EXPECT_EQ(f.rating.Lookup("http://secure.test:443/").result, kUrlResultNotCached);
    EXPECT_EQ(f.rating.Rate("http://secure.test:443/").result, 1u);
    EXPECT_EQ(f.rating.Lookup("http://secure.test:443/").result, 1u);
}

TEST(UrlRating, CacheNeverHoldsMoreThanItsLimit) {
    for (const uint32_t limit : {1u, 2u, 63u, 128u, 129u, 1001u, 4096u}) {
        RatingFixture f(limit);
        const size_t urls = size_t{limit} * 4 + 10;
        for (size_t i = 0; i < urls; ++i) {
            const std::string url = "http://casino.test/" + std::to_string(i);
            f.rating.Rate(url);
            ASSERT_LE(f.rating.CachedEntries(), limit) << limit << " " << url;
            // What was rated last is there.
            ASSERT_EQ(f.rating.Lookup(url).result, 1u) << limit << " " << url;
        }
        // Room is not lost to the split: enough URLs fill it.
        EXPECT_EQ(f.rating.CachedEntries(), limit) << limit;
        // The first ones went.
        EXPECT_EQ(f.rating.Lookup("http://casino.test/0").result, kUrlResultNotCached) << limit;
    }
}

TEST(UrlRating, CacheIsSafeAcrossThreads) {
    RatingFixture f(16);
    const std::vector<std::pair<std::string, std::string>> urls = {
        {"http://casino.test/", "GB"}, {"http://news.test/", "NW"},
        {"http://games.test/poker/x", "GM"}, {"http://other.test/", ""}};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const auto& [base, code] = urls[static_cast<size_t>(i + t) % urls.size()];
                const std::string url = base + std::to_string(i % 40);
                const KxsmUrlFilterVerdict v =
                    (i % 3 == 0) ? f.rating.Rate(url) : f.rating.Lookup(url);
                if (v.result != kUrlResultNotCached && Code(v) != code) ++wrong;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(f.rating.CachedEntries(), 16u);
}

TEST(UrlRating, CacheIsSafeAcrossThreadsAndShards) {
    constexpr uint32_t kLimit = 512;
    RatingFixture f(kLimit);
    const std::vector<std::pair<std::string, std::string>> urls = {
        {"http://casino.test/", "GB"}, {"http://news.test/", "NW"},
        {"http://games.test/poker/x", "GM"}, {"http://other.test/", ""}};
    std::atomic<int> wrong{0};
    std::atomic<bool> done{false};
    std::atomic<size_t> most{0};
    // Counted while the raters run: the bound holds at every moment.
    std::thread counter([&] {
        while (!done.load()) {
            const size_t n = f.rating.CachedEntries();
            if (n > most.load()) most.store(n);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) {
                const auto& [base, code] = urls[static_cast<size_t>(i + t) % urls.size()];
                const std::string url = base + std::to_string((i * 7 + t) % 1500);
                if (i % 2 == 0 && Code(f.rating.Rate(url)) != code) ++wrong;
                // Another thread may have pushed it out, never changed it.
                const KxsmUrlFilterVerdict v = f.rating.Lookup(url);
                if (v.result != kUrlResultNotCached && Code(v) != code) ++wrong;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    done.store(true);
    counter.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(most.load(), kLimit);
    EXPECT_LE(f.rating.CachedEntries(), kLimit);
    EXPECT_GT(f.rating.CachedEntries(), 0u);
}

TEST(HostFilter, ListedHostsAndTheirActions) {
    TempFolder dir;
    dir.Write("hosts", "blocked.test\nbroken.test error\nwatched.test log-only\n203.0.113.9\n");
    HostFilterEngine engine;
    std::string error;
    ASSERT_TRUE(engine.Load((dir.path() / "hosts").string(), error)) << error;
    uint8_t v4[20] = {KXSM_AF_INET, 0, 0, 0, 198, 51, 100, 7};
    uint8_t listed[20] = {KXSM_AF_INET, 0, 0, 0, 203, 0, 113, 9};
    const struct {
        const char* url;
        const uint8_t* address;
        uint32_t result, error;
        uint8_t log_only;
        const char* ip;
    } cases[] = {
        {"http://blocked.test/x", v4, 1, 0, 0, "198.51.100.7"},
        {"http://a.b.BLOCKED.test:81/", nullptr, 1, 0, 0, "a.b.blocked.test"},
        {"http://broken.test/", v4, 1, 1, 0, "198.51.100.7"},
        {"http://watched.test/", v4, 1, 0, 1, "198.51.100.7"},
        {"http://fine.test/", listed, 1, 0, 0, "203.0.113.9"},  // by its address
        {"http://203.0.113.9/", nullptr, 1, 0, 0, "203.0.113.9"},
        {"http://fine.test/", v4, 0, 0, 0, ""},
        {"http://notblocked.test/", v4, 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        const KxsmHostFilterVerdict v = engine.Rate(c.url, c.address);
        EXPECT_EQ(v.result, c.result) << c.url;
        EXPECT_EQ(v.error, c.error) << c.url;
        EXPECT_EQ(v.log_only, c.log_only) << c.url;
        EXPECT_EQ(std::string(v.dest_ip), c.ip) << c.url;
    }
}

TEST(HostFilter, AnEntryWithAPortIsRefusedWithItsLine) {
    TempFolder dir;
    HostFilterEngine engine;
    for (const char* entry : {"evil.test:8080", "10.0.0.1:8080", "[fd00::1]:443"}) {
        dir.Write("hosts", std::string("ok.test\n") + entry + "\n");
        std::string error;
        EXPECT_FALSE(engine.Load((dir.path() / "hosts").string(), error)) << entry;
        EXPECT_NE(error.find("hosts:2: \"" + std::string(entry) + "\" names a port"),
                  std::string::npos)
            << error;
    }
    // A bracketed IPv6 address without a port is a host.
    dir.Write("hosts", "[FD00::1]\n");
    std::string error;
    ASSERT_TRUE(engine.Load((dir.path() / "hosts").string(), error)) << error;
    EXPECT_EQ(engine.Rate("http://[fd00::1]:8080/", nullptr).result, 1u);
}

TEST(ListFile, HostsPortsAndTheirUrls) {
    const struct {
        const char* authority;
        bool ok;
        const char* host;
        uint16_t port;
    } splits[] = {
        {"a.test", true, "a.test", 0},     {"a.test:8080", true, "a.test", 8080},
        {"[::1]:443", true, "[::1]", 443}, {"[::1]", true, "[::1]", 0},
        {"fd00::1", true, "fd00::1", 0},   {"a.test:0", false, "", 0},
        {"a.test:65536", false, "", 0},    {"a.test:", false, "", 0},
        {"a.test:8x", false, "", 0},       {"[::1", false, "", 0},
        {"[::1]x", false, "", 0},
    };
    for (const auto& c : splits) {
        std::string_view host;
        uint16_t port = 1;
        EXPECT_EQ(SplitHostPort(c.authority, host, port), c.ok) << c.authority;
        if (!c.ok) continue;
        EXPECT_EQ(host, c.host) << c.authority;
        EXPECT_EQ(port, c.port) << c.authority;
    }
    EXPECT_EQ(NormalizeHost("10.0.0.1:8080"), "");  // a port, not an IPv6 text
    EXPECT_EQ(NormalizeHost("[FD00::1]"), "fd00::1");
    EXPECT_EQ(UrlPort("http://a.test/"), 80);
    EXPECT_EQ(UrlPort("HTTPS://a.test/x:9"), 443);
    EXPECT_EQ(UrlPort("http://u:p@a.test:8080/"), 8080);
    EXPECT_EQ(UrlPort("http://[::1]:81/"), 81);
    EXPECT_EQ(UrlPort("a.test:443"), 443);  // a tunnel's target
    EXPECT_EQ(UrlPort("ftp://a.test/"), 0);
}

TEST(UrlRating, EntriesWithAPortMatchThatPortOnly) {
    TempFolder dir;
    std::filesystem::create_directories(dir.path() / "cats/gambling");
    std::filesystem::create_directories(dir.path() / "cats/news");
    dir.Write("cats/gambling/domains", "ports.test:8080\n10.0.0.1:8080\n[fd00::7]:8443\nnews.test:81\n");
    dir.Write("cats/gambling/urls", "http://prefix.test:8081/path/\nhttps://tls.test/a/\n");
    dir.Write("cats/news/domains", "news.test\n");
    UrlRatingConfig config;
    config.enabled = true;
    config.lists = (dir.path() / "cats").string();
    config.categories = {MakeCategory("gambling", "GB", true, config.lists),
                         MakeCategory("news", "NW", false, config.lists)};
    UrlRating rating;
    std::string error;
    ASSERT_TRUE(rating.Load(config, error)) << error;
    const struct {
        const char* url;
        const char* code;
    } cases[] = {
        {"http://ports.test:8080/", "GB"},
        {"http://www.ports.test:8080/x", "GB"},  // sub-domain, same port
        {"http://ports.test:8081/", ""},
        {"http://ports.test/", ""},
        {"http://10.0.0.1:8080/", "GB"},
        {"http://10.0.0.1/", ""},
        {"http://[fd00::7]:8443/", "GB"},
        {"http://[fd00::7]/", ""},
        {"http://prefix.test:8081/path/x", "GB"},
        {"http://prefix.test:8082/path/x", ""},
        {"http://prefix.test:8081/other", ""},
        {"https://tls.test/a/b", "GB"},  // no port: every port
        {"http://tls.test:8443/a/b", "GB"},
        {"http://news.test:81/", "GB"},  // the entry with the port goes first
        {"http://news.test/", "NW"},
    };
    for (const auto& c : cases) EXPECT_EQ(Code(rating.Rate(c.url)), c.code) << c.url;

    // A port that is no port is refused with the file and line.
    dir.Write("cats/news/domains", "news.test\nbad.test:99999\n");
    EXPECT_FALSE(rating.Load(config, error));
    EXPECT_NE(error.find("domains:2: \"bad.test:99999\" has a port that is not 1 to 65535"),
              std::string::npos)
        << error;
}

TEST(Privacy, LuhnAndCardNumbers) {
    const struct {
        const char* data;
        bool card;
    } cases[] = {
        {"4111111111111111", true},
        {"card=4111 1111 1111 1111&x=1", true},
        {"4111-1111-1111-1111", true},
        {"5500 0000 0000 0004", true},
        {"378282246310005", true},          // 15 digits
        {"4111111111111112", false},        // check digit wrong
        {"411111111111", false},            // 12 digits
        {"41111111111111111111", false},    // 20 digits: not a card
        {"94111111111111111", false},       // a valid card inside a longer number
        {"4111  1111 1111 1111", false},    // two blanks split the run
        {"phone 0123 456", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(HasCardNumber(c.data), c.card) << c.data;
    EXPECT_TRUE(LuhnValid("79927398713"));
    EXPECT_FALSE(LuhnValid("79927398710"));
    EXPECT_FALSE(LuhnValid("7992739871x"));
}

TEST(Privacy, EmailAddresses) {
    const struct {
        const char* data;
        bool email;
    } cases[] = {
        {"jane@example.com", true},
        {"to=jane.doe%2Bx@mail.example.org&y", true},
        {"a@b.co", true},
        {"jane@localhost", false},
        {"@example.com", false},
        {"jane@example.c", false},
        {"jane@example.123", false},
        {"jane@.com", false},
        {"no at sign", false},
    };
    for (const auto& c : cases) EXPECT_EQ(HasEmailAddress(c.data), c.email) << c.data;
}

TEST(Privacy, OneItemPerPatternFound) {
    PrivacyConfig config;
    config.patterns = {{"Card", PrivacyKind::Card, "", true, 1},
                       {"Mail", PrivacyKind::Email, "", false, 2},
                       {"Secret", PrivacyKind::Text, "Project X", true, 3}};
    PrivacyEngine engine;
    engine.Load(config);
    EXPECT_TRUE(engine.Scan("nothing private here").empty());

    std::vector<KxsmPrivacyItem> items = engine.Scan("mail jane@example.com about PROJECT x");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(std::u16string(items[0].name), u"Mail");
    EXPECT_EQ(items[0].result, 0u);
    EXPECT_EQ(items[0].value, 2u);
    EXPECT_EQ(std::u16string(items[1].name), u"Secret");
    EXPECT_EQ(items[1].result, kPrivacyBlock);

    const std::vector<uint8_t> verdict = PrivacyVerdictBytes(items);
    ASSERT_EQ(verdict.size(), 8u + 2 * 80u);
    KxsmPrivacyVerdict head;
    std::memcpy(&head, verdict.data(), sizeof head);
    EXPECT_EQ(head.result, kPrivacyBlock);
    EXPECT_EQ(head.item_count, 2u);
    EXPECT_TRUE(PrivacyVerdictBytes({}).empty());
}

TEST(ContentScan, PhraseScoresAddUpOverTheParts) {
    ContentScanRules rules;
    rules.rules = {{"Free Casino", 60, 3}, {"win big", 30, 4}, {"jackpot", 50, 5}};
    rules.block_score = 100;
    rules.suspicious_score = 50;
    ContentScanEngine engine;
    engine.Load(rules);
    ContentState state;
    const struct {
        std::vector<std::pair<uint32_t, std::string>> parts;
        uint32_t result, score, threat;
    } cases[] = {
        {{{11, "GET / HTTP/1.1"}, {13, "HTTP/1.1 200 OK"}, {14, "plain text"}}, 0, 0, 0},
        {{{14, "WIN BIG today"}}, 0, 30, 0},                              // below suspicious
        {{{14, "free casino"}, {14, "free casino again"}}, 2, 60, 3},     // counted once
        {{{14, "free cas"}, {14, "ino and win big"}}, 2, 90, 3},          // split between blocks
        {{{13, "X-Promo: free cas"}, {14, "ino"}}, 0, 0, 0},              // not across parts
        {{{14, "jackpot, free casino"}}, 1, 110, 3},                      // the highest scorer
    };
    for (const auto& c : cases) {
        engine.Start(state);
        for (const auto& [part, text] : c.parts) engine.Add(state, part, text);
        const KxsmContentScanVerdict v = engine.Rate(state);
        EXPECT_EQ(v.result, c.result) << c.parts.back().second;
        EXPECT_EQ(v.score, c.score) << c.parts.back().second;
        EXPECT_EQ(v.threat_type, c.threat) << c.parts.back().second;
    }
}

namespace {

// `text` in zlib's format, which a "deflate" body is.
std::string Zlib(const std::string& text) {
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                        reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 9),
              Z_OK);
    out.resize(size);
    return out;
}

}  // namespace

TEST(ContentScan, EncodedBodiesAreScannedDecoded) {
    ContentScanRules rules;
    rules.rules = {{"free casino", 100, 3}};
    rules.block_score = 100;
    ContentScanEngine engine;
    engine.Load(rules);
    // The phrase far into a long page, so its compressed form tells nothing.
    const std::string page = std::string(100000, 'x') + " Free Casino " + std::string(50000, 'y');
    const std::string gzip = GzipBytes(page, 9);
    const std::string deflate = Zlib(page);
    const std::string gzip_head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\ncontent-encoding:  GZIP \r\n";
    const struct {
        std::string header;
        std::string body;
        size_t block;  // the body in blocks of this size
        uint32_t result;
    } cases[] = {
        {gzip_head, gzip, 1 << 20, 1},
        {gzip_head, gzip, 7, 1},  // block ends anywhere, the phrase split too
        {"HTTP/1.1 200 OK\r\nContent-Encoding: x-gzip\r\n", gzip, 4096, 1},
        {"HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\n", deflate, 4096, 1},
        {gzip_head, gzip + GzipBytes("clean"), 4096, 1},
        {gzip_head, GzipBytes("clean") + gzip, 4096, 1},  // in the second member
        // Not said to be encoded, or a chain the engine does not undo.
        {"HTTP/1.1 200 OK\r\n", gzip, 4096, 0},
        {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip, br\r\n", gzip, 4096, 0},
        // Said to be gzip but plain: scanned as it is.
        {gzip_head, page, 4096, 1},
        {gzip_head, "<html>" + page, 4096, 1},
    };
    for (const auto& c : cases) {
        ContentState state;
        engine.Start(state);
        engine.Add(state, KXSM_SCAN_CONTENT_RESPONSE_HEADER, c.header);
        for (size_t at = 0; at < c.body.size(); at += c.block)
            engine.Add(state, KXSM_SCAN_CONTENT_RESPONSE_BODY, std::string_view(c.body).substr(at, c.block));
        EXPECT_EQ(engine.Rate(state).result, c.result) << c.header << " in blocks of " << c.block;
    }

    // A small body that decodes to far more than is scanned: decoding stops.
    const std::string bomb = GzipZeroBomb(static_cast<uint32_t>(kMaxDecodedBytes >> 20) + 4);
    ContentState state;
    engine.Start(state);
    engine.Add(state, KXSM_SCAN_CONTENT_RESPONSE_HEADER, gzip_head);
    engine.Add(state, KXSM_SCAN_CONTENT_RESPONSE_BODY, bomb);
    EXPECT_GE(state.decoded, kMaxDecodedBytes);
    EXPECT_LT(state.decoded, kMaxDecodedBytes + (1 << 20));
}

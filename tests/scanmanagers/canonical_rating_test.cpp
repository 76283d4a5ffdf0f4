// Spellings of a listed host or URL that once reached the origin, through
// the loaded module and the proxy's real engines: each one is blocked by
// the feature that lists it, and spellings of other resources still pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "EngineConfig.h"
#include "EngineHost.h"
#include "ModuleLoader.h"
#include "TempFolder.h"
#include "TransactionDriver.h"

namespace {

enum class Expect { Pass, UrlBlock, HostBlock };

class CanonicalRating : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.Write("hosts", "hostile.example\n127.0.0.1\n::1\n");
        std::filesystem::create_directories(dir_.path() / "lists" / "gambling");
        dir_.Write("lists/gambling/domains", "evil.example\n");
        dir_.Write("lists/gambling/urls", "allowed.example/blocked\n");
        const std::string text =
            "[folders]\nlog = \"log\"\nspool = \"spool\"\ntemp = \"tmp\"\n"
            "[url_filter]\nenabled = true\nlists = \"lists\"\ncache_entries = 0\n"
            "[url_filter.categories.gambling]\ncode = \"GB\"\nnumber = 12\nname = \"Gambling\"\n"
            "group = \"LE\"\ngroup_name = \"Leisure\"\naction = \"block\"\n"
            "[async_rating]\nenabled = false\n"
            "[host_filter]\nenabled = true\nlist = \"hosts\"\n"
            "[privacy]\nenabled = false\n";
        std::filesystem::create_directories(dir_.path() / "tmp");
        KxEngines::EngineConfig config;
        std::string error;
        ASSERT_TRUE(KxEngines::ParseEngineConfig(text, "t.toml", dir_.path().string(), config, error))
            << error;
        host_ = KxEngines::EngineHost::Create(config, error);
        ASSERT_NE(host_, nullptr) << error;
        table_ = KxHost::BindHostServices(host_.get());
        KxHost::ModuleOptions options;
        options.module_path = KXSM_MODULE_PATH;
        module_ = std::make_unique<KxHost::LoadedModule>(
            options, std::vector<std::string>{
                         (std::filesystem::path(KXSM_MODULE_PATH).parent_path() / "AlertPages")
                             .string()});
        ASSERT_TRUE(module_->ok()) << module_->error();
        session_ = std::make_unique<KxHost::ModuleSession>(*module_);
        ASSERT_EQ(session_->Init(table_), 0);
    }

    void TearDown() override {
        if (session_) session_->Exit();
        session_.reset();
        module_.reset();
        KxHost::BindHostServices(nullptr);
        if (host_) {
            EXPECT_EQ(host_->OutstandingBlocks(), 0u);
            EXPECT_EQ(host_->OutstandingEngineOutputs(), 0u);
        }
    }

    // What the request head of a GET for `url` got.
    Expect Rate(const std::string& url) {
        KxHost::Transaction t(*session_, *host_, host_->ContextFeatures(), url);
        EXPECT_TRUE(t.ok());
        const KxHost::Verdict v =
            t.ScanRequestHead("GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n", false);
        if (v.result == KXSM_RESULT_PASS) return Expect::Pass;
        EXPECT_EQ(v.result, KXSM_RESULT_BLOCKED) << url;
        if (v.message.find("<title>Connection blocked</title>") != std::string::npos)
            return Expect::HostBlock;
        EXPECT_NE(v.message.find("Gambling"), std::string::npos) << url;
        return Expect::UrlBlock;
    }

    TempFolder dir_;
    std::unique_ptr<KxEngines::EngineHost> host_;
    const KxsmHostTable* table_ = nullptr;
    std::unique_ptr<KxHost::LoadedModule> module_;
    std::unique_ptr<KxHost::ModuleSession> session_;
};

struct Case {
    const char* url;
    Expect expect;
};

const char* Name(Expect e) {
    return e == Expect::Pass ? "pass" : e == Expect::UrlBlock ? "URL block" : "host block";
}

TEST_F(CanonicalRating, HostSpellingsOfAListedHostAreBlocked) {
    const Case cases[] = {
        {"http://hostile.example/", Expect::HostBlock},
        {"http://HOSTILE.Example/", Expect::HostBlock},
        {"http://hostile.example./", Expect::HostBlock},
        {"http://www.hostile.example./", Expect::HostBlock},
        {"http://hostile%2eexample/", Expect::HostBlock},
        {"http://%68ostile.example:8080/", Expect::HostBlock},
        {"http://127.0.0.1/", Expect::HostBlock},
        {"http://127.0.0.1./", Expect::HostBlock},
        {"http://2130706433/", Expect::HostBlock},
        {"http://0x7f000001/", Expect::HostBlock},
        {"http://0177.0.0.1/", Expect::HostBlock},
        {"http://0x7f.0.0.1/", Expect::HostBlock},
        {"http://127.1/", Expect::HostBlock},
        {"http://[::ffff:127.0.0.1]/", Expect::HostBlock},
        {"http://[::ffff:7f00:1]:8080/", Expect::HostBlock},
        {"http://[0:0:0:0:0:0:0:1]/", Expect::HostBlock},
        {"http://[::0001]/", Expect::HostBlock},
        {"http://someone@hostile.example./", Expect::HostBlock},
        // Other hosts.
        {"http://hostile.example.net/", Expect::Pass},
        {"http://nothostile.example/", Expect::Pass},
        {"http://127.0.0.2/", Expect::Pass},
        {"http://2130706434/", Expect::Pass},
        {"http://[::2]/", Expect::Pass},
        {"http://[::ffff:127.0.0.2]/", Expect::Pass},
    };
    for (const Case& c : cases) EXPECT_STREQ(Name(Rate(c.url)), Name(c.expect)) << c.url;
}

TEST_F(CanonicalRating, SpellingsOfAListedDomainAndUrlPrefixAreBlocked) {
    const Case cases[] = {
        {"http://evil.example/", Expect::UrlBlock},
        {"http://EVIL.example/", Expect::UrlBlock},
        {"http://evil.example./", Expect::UrlBlock},
        {"http://evil%2eexample/x", Expect::UrlBlock},
        {"http://allowed.example/blocked", Expect::UrlBlock},
        {"http://allowed.example/a/../blocked", Expect::UrlBlock},
        {"http://allowed.example//blocked", Expect::UrlBlock},
        {"http://allowed.example/%62locked", Expect::UrlBlock},
        {"http://allowed.example/./blocked", Expect::UrlBlock},
        {"http://allowed.example/%2e/blocked", Expect::UrlBlock},
        {"http://allowed.example/x/%2E%2E/blocked", Expect::UrlBlock},
        {"http://allowed.example/../../blocked", Expect::UrlBlock},
        {"http://ALLOWED.example./x//..//blocked?q", Expect::UrlBlock},
        // Other resources of the same site, and other sites.
        {"http://allowed.example/", Expect::Pass},
        {"http://allowed.example/a/blocked", Expect::Pass},
        {"http://allowed.example/blocked/../open", Expect::Pass},
        {"http://allowed.example/open?next=/blocked", Expect::Pass},
        {"http://notevil.example/", Expect::Pass},
        {"http://evil.example.org/", Expect::Pass},
    };
    for (const Case& c : cases) EXPECT_STREQ(Name(Rate(c.url)), Name(c.expect)) << c.url;
}

}  // namespace

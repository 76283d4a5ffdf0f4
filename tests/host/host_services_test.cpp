// The C table over HostServices: slot positions, the optional slots, and
// calls made while nothing is bound.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "HostServices.h"
#include "TestHost.h"

namespace {

using KxHost::BindHostServices;
using KxHost::TestHost;

const void* SlotAt(const KxsmHostTable* t, size_t index) {
    const void* slot = nullptr;
    std::memcpy(&slot, reinterpret_cast<const unsigned char*>(t) + 8 * index, sizeof slot);
    return slot;
}

struct SlotCase {
    size_t index;
    const char* name;
    std::function<void(const KxsmHostTable&)> call;
};

// Calls every callable slot once through its byte position in the table.
std::vector<SlotCase> SlotCases() {
    static char buf[300];
    static uint32_t size;
    static uint8_t digest[20];
    static char16_t path[KXSM_PROCESS_PATH_CHARS];
    static uint64_t u64;
    static uint32_t a, b;
    static KxsmShareResult share;
    return {
        {0, "ReportError", [](const KxsmHostTable& t) { t.ReportError(3, KXSM_MODULE_ID, -7); }},
        {1, "GetTempFolder", [](const KxsmHostTable& t) { t.GetTempFolder(buf, 260); }},
        {2, "KxpxReadConfig",
         [](const KxsmHostTable& t) {
             size = 8;
             t.KxpxReadConfig(0, 4, 1, buf, &size);
         }},
        {3, "WriteConfig", [](const KxsmHostTable& t) { t.WriteConfig(0, 4, 1, buf, 4); }},
        {4, "KxpxReadConfigEx",
         [](const KxsmHostTable& t) {
             size = 8;
             t.KxpxReadConfigEx(0, 1, 1, 0, buf, &size);
         }},
        {6, "AllocBlock", [](const KxsmHostTable& t) { t.FreeBlock(t.AllocBlock(16)); }},
        {7, "FreeBlock", [](const KxsmHostTable& t) { t.FreeBlock(nullptr); }},
        {8, "notify", [](const KxsmHostTable& t) { t.notify(3, 8, buf, 4); }},
        {9, "notifyEx", [](const KxsmHostTable& t) { t.notifyEx(3, 4, 4, buf, 4); }},
        {10, "PostEvent", [](const KxsmHostTable& t) { t.PostEvent(3, 0x100, 0, buf, 72); }},
        {11, "writelog", [](const KxsmHostTable& t) { t.writelog(3, 4, u"x", 0); }},
        {12, "writelogEx", [](const KxsmHostTable& t) { t.writelogEx(3, 1, 0, u"x", 0); }},
        {13, "CreateEngineContext",
         [](const KxsmHostTable& t) { t.FreeEngineContext(t.CreateEngineContext(3, 8)); }},
        {14, "CreateEngineContextEx",
         [](const KxsmHostTable& t) { t.FreeEngineContext(t.CreateEngineContextEx(3, 4, 4)); }},
        {15, "FreeEngineContext", [](const KxsmHostTable& t) { t.FreeEngineContext(nullptr); }},
        {16, "EngineScan",
         [](const KxsmHostTable& t) {
             KxsmEngineOutput out{};
             t.EngineScan(nullptr, nullptr, &out);
         }},
        {17, "FreeEngineOutput",
         [](const KxsmHostTable& t) {
             KxsmEngineOutput out{};
             t.FreeEngineOutput(nullptr, &out);
         }},
        {18, "IsConfigChanged", [](const KxsmHostTable& t) { t.IsConfigChanged(3, 4); }},
        {19, "SharePreEvent",
         [](const KxsmHostTable& t) { t.SharePreEvent(nullptr, &share, &u64); }},
        {20, "SharePostEvent", [](const KxsmHostTable& t) { t.SharePostEvent(nullptr, 5); }},
        {21, "SendFeedback", [](const KxsmHostTable& t) { t.SendFeedback(buf, 4, "id"); }},
        {22, "GetFileSha1", [](const KxsmHostTable& t) { t.GetFileSha1(u"/x", digest); }},
        {23, "GetProcessImagePath",
         [](const KxsmHostTable& t) { t.GetProcessImagePath(1, path, KXSM_PROCESS_PATH_CHARS); }},
        {24, "CheckSha1SizeLimit", [](const KxsmHostTable& t) { t.CheckSha1SizeLimit(10, &u64); }},
        {25, "IsFeedbackEnabled", [](const KxsmHostTable& t) { t.IsFeedbackEnabled(2); }},
        {27, "IsFeedbackCacheEnabled", [](const KxsmHostTable& t) { t.IsFeedbackCacheEnabled(1); }},
        {28, "IsFeedbackAllowed", [](const KxsmHostTable& t) { t.IsFeedbackAllowed(1); }},
        {29, "GetFeedbackCacheSettings",
         [](const KxsmHostTable& t) { t.GetFeedbackCacheSettings(&a, &b); }},
        {30, "queryProcInfo",
         [](const KxsmHostTable& t) { t.queryProcInfo(1, path, &u64, digest); }},
    };
}

class HostTableTest : public ::testing::Test {
protected:
    void TearDown() override { BindHostServices(nullptr); }
};

TEST_F(HostTableTest, EverySlotSitsAtItsPositionAndReachesItsService) {
    TestHost host;
    const KxsmHostTable* t = BindHostServices(&host);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(SlotAt(t, 5), nullptr);
    EXPECT_EQ(SlotAt(t, 26), nullptr);

    const auto cases = SlotCases();
    ASSERT_EQ(cases.size(), KXSM_HOST_TABLE_SLOTS - 2);
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(SlotAt(t, c.index), nullptr);
        host.ClearCalls();
        c.call(*t);
        const auto calls = host.Calls();
        ASSERT_FALSE(calls.empty());
        // The slot's own call comes first (the cleanup calls follow).
        EXPECT_EQ(calls.front().name, c.name);
    }
    EXPECT_EQ(host.OutstandingBlocks(), 0u);
    EXPECT_EQ(host.LiveEngineContexts(), 0u);
}

TEST_F(HostTableTest, OptionalSlotsAreNullWhenNotOffered) {
    struct Case {
        bool sha1, image, proc;
    };
    for (Case c : {Case{true, true, true}, Case{false, true, true}, Case{true, false, true},
                   Case{true, true, false}, Case{false, false, false}}) {
        SCOPED_TRACE(::testing::Message() << c.sha1 << c.image << c.proc);
        TestHost host;
        host.SetOptionalSlots(c.sha1, c.image, c.proc);
        const KxsmHostTable* t = BindHostServices(&host);
        EXPECT_EQ(t->GetFileSha1 != nullptr, c.sha1);
        EXPECT_EQ(t->GetProcessImagePath != nullptr, c.image);
        EXPECT_EQ(t->queryProcInfo != nullptr, c.proc);
        // The mandatory neighbours stay.
        EXPECT_NE(t->SendFeedback, nullptr);
        EXPECT_NE(t->CheckSha1SizeLimit, nullptr);
        EXPECT_NE(t->GetFeedbackCacheSettings, nullptr);
        BindHostServices(nullptr);
    }
}

TEST_F(HostTableTest, UnboundCallsAnswerFailureAndTouchNothing) {
    TestHost host;
    const KxsmHostTable* t = BindHostServices(&host);
    BindHostServices(nullptr);

    for (const SlotCase& c : SlotCases()) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(SlotAt(t, c.index), nullptr);
        c.call(*t);
    }
    EXPECT_TRUE(host.Calls().empty());

    char folder[8] = "garbage";
    t->GetTempFolder(folder, sizeof folder);
    EXPECT_STREQ(folder, "");
    char buf[16] = {};
    uint32_t size = sizeof buf;
    EXPECT_EQ(t->KxpxReadConfig(0, KXSM_MODULE_ID, 0, buf, &size), KXSM_E_FAIL);
    EXPECT_EQ(size, sizeof buf);
    EXPECT_EQ(t->KxpxReadConfigEx(0, 4, 4, 0, buf, &size), KXSM_E_FAIL);
    EXPECT_EQ(t->WriteConfig(0, 4, 1, buf, 4), KXSM_E_FAIL);
    EXPECT_EQ(t->AllocBlock(32), nullptr);
    EXPECT_EQ(t->CreateEngineContext(3, 4), nullptr);
    EXPECT_EQ(t->CreateEngineContextEx(3, 4, 4), nullptr);
    KxsmEngineOutput out{7, buf};
    EXPECT_EQ(t->EngineScan(nullptr, nullptr, &out), KXSM_E_FAIL);
    EXPECT_EQ(t->notify(3, 8, buf, 4), KXSM_E_FAIL);
    EXPECT_EQ(t->writelog(3, 8, u"x", 0), KXSM_E_FAIL);
    EXPECT_EQ(t->SharePreEvent(nullptr, nullptr, nullptr), KXSM_E_FAIL);
    EXPECT_EQ(t->IsConfigChanged(3, 4), 0);
    EXPECT_EQ(t->IsFeedbackEnabled(2), 0);
    EXPECT_EQ(t->queryProcInfo(1, nullptr, nullptr, nullptr), 0);

    // Binding again routes the same table to the new services.
    TestHost other;
    EXPECT_EQ(BindHostServices(&other), t);
    t->ReportError(0, KXSM_MODULE_ID, -1);
    EXPECT_EQ(other.ReportedErrors(), std::vector<int32_t>{-1});
    EXPECT_TRUE(host.Calls().empty());
}

}  // namespace

namespace {

struct SeenRecord {
    KxHost::RecordCall call;
    uint32_t feature;
    uint32_t subkind;
};

class Recorder final : public KxHost::RecordObserver {
public:
    void Recorded(KxHost::RecordCall call, uint32_t feature, uint32_t subkind) override {
        seen.push_back({call, feature, subkind});
    }
    std::vector<SeenRecord> seen;
};

TEST_F(HostTableTest, AThreadsRecordObserverSeesTheRecordsMadeOnThatThreadOnly) {
    TestHost host;
    const KxsmHostTable* t = BindHostServices(&host);
    char rec[4] = {};
    Recorder mine, other;
    EXPECT_EQ(KxHost::SetThreadRecordObserver(&mine), nullptr);
    t->writelog(3, 128, u"x", 0);
    t->writelogEx(3, 1, 1, u"x", 0);
    t->notify(3, 8, rec, sizeof rec);
    t->notifyEx(3, 4, 4, rec, sizeof rec);
    t->PostEvent(3, 0x100, 0, rec, sizeof rec);  // not a record
    std::thread([&] {
        // Another thread's records go to its own observer, not this one's.
        KxHost::SetThreadRecordObserver(&other);
        t->writelog(3, 4, u"y", 0);
        KxHost::SetThreadRecordObserver(nullptr);
    }).join();
    EXPECT_EQ(KxHost::SetThreadRecordObserver(nullptr), &mine);
    t->writelog(3, 8, u"z", 0);  // no observer: only the host sees it

    using KxHost::RecordCall;
    ASSERT_EQ(mine.seen.size(), 4u);
    EXPECT_EQ(mine.seen[0].call, RecordCall::WriteLog);
    EXPECT_EQ(mine.seen[0].feature, 128u);
    EXPECT_EQ(mine.seen[1].call, RecordCall::WriteLogEx);
    EXPECT_EQ(mine.seen[1].subkind, 1u) << "writelogEx's kind";
    EXPECT_EQ(mine.seen[2].call, RecordCall::Notify);
    EXPECT_EQ(mine.seen[2].feature, 8u);
    EXPECT_EQ(mine.seen[3].call, RecordCall::NotifyEx);
    EXPECT_EQ(mine.seen[3].subkind, 4u);
    ASSERT_EQ(other.seen.size(), 1u);
    EXPECT_EQ(other.seen[0].feature, 4u);
    // The host got every call as before.
    size_t logs = 0;
    for (const auto& call : host.Calls()) logs += call.name == "writelog";
    EXPECT_EQ(logs, 3u);
}

}  // namespace

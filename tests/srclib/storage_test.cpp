// Settings storage: INI-file reads and writes, and the exception codes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "KxComn_IniFile.h"
#include "KxComn_Registry.h"
#include "KxPlatform.h"
#include "ProfileText.h"
#include "TempFolder.h"

namespace St = KxCommon::Storage;

namespace {

const char kIni[] =
    "; trace settings\r\n"
    "[ServiceSession]\r\n"
    "Enable=1\r\n"
    "  LogFolder =  /var/log/kx/  \r\n"
    "Quoted=\"  spaced  \"\r\n"
    "Single='single'\r\n"
    "Mismatched=\"abc'\r\n"
    "LoneQuote=\"\r\n"
    ";Level=999\r\n"
    "  ; Robust=1\r\n"
    "Empty=\r\n"
    "Dup=first\r\n"
    "Dup=second\r\n"
    "Eq=a=b\r\n"
    "NoEquals\r\n"
    "\r\n"
    "[ interactivesession ]\n"  // a bare LF and blanks inside the brackets
    "LEVEL=273\n"
    "Level=1\n"
    "[Numbers]\r\n"
    "Trailing=12abc\r\n"
    "Letters=abc\r\n"
    "Negative=-5\r\n"
    "Plus=+7\r\n"
    "Blank=   \r\n"
    "Huge=99999999999\r\n"
    "HugeNegative=-99999999999\r\n"
    "Hex=0x1F\r\n"
    "HexNegative=-0xfFz\r\n"
    "HexUpperX=0X1F\r\n"
    "HexEmpty=0x\r\n"
    "HexWraps=0x100000000F\r\n"
    "Octal=0o17\r\n"
    "Binary=0b1012\r\n"
    "LeadingZero=010\r\n"
    "QuotedNumber='15'\r\n"
    "Max=4294967295\r\n"
    "SignOnly=-\r\n";

class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override { dir_.Write("KxProxy.ini", kIni); }

    // Opens a fresh store on `file` in the temp folder.
    std::unique_ptr<St::IniFile> Open(const std::string& section, const std::string& file = "KxProxy.ini") {
        auto ini = std::make_unique<St::IniFile>();
        EXPECT_TRUE(ini->Open(St::Key(St::kKindIniFile, dir_.path().string(), file), section));
        return ini;
    }

    TempFolder dir_;
};

TEST_F(IniFileTest, OpenJoinsFolderAndFileName) {
    for (const std::string& folder : {dir_.str(), dir_.path().string()}) {
        St::IniFile ini;
        ASSERT_TRUE(ini.Open(St::Key(St::kKindIniFile, folder, "KxProxy.ini"), "S"));
        EXPECT_EQ(ini.Path(), dir_.str() + "KxProxy.ini");
        EXPECT_EQ(ini.Section(), "S");
    }
}

TEST_F(IniFileTest, ReadText) {
    const struct {
        const char* file;
        const char* section;
        const char* key;
        const char* def;
        const char* expected;
    } cases[] = {
        {"missing.ini", "ServiceSession", "Enable", "dflt", "dflt"},
        {"KxProxy.ini", "NoSuchSection", "Enable", "dflt", "dflt"},
        {"KxProxy.ini", "ServiceSession", "NoSuchKey", "dflt", "dflt"},
        {"KxProxy.ini", "ServiceSession", "NoSuchKey", "  QSR_   ", "  QSR_"},
        {"KxProxy.ini", "ServiceSession", "NoSuchKey", "", ""},
        {"KxProxy.ini", "ServiceSession", "LogFolder", "", "/var/log/kx/"},
        {"KxProxy.ini", "servicesession", "logfolder", "", "/var/log/kx/"},
        {"KxProxy.ini", "ServiceSession", "Quoted", "", "  spaced  "},
        {"KxProxy.ini", "ServiceSession", "Single", "", "single"},
        {"KxProxy.ini", "ServiceSession", "Mismatched", "", "\"abc'"},
        {"KxProxy.ini", "ServiceSession", "LoneQuote", "", "\""},
        {"KxProxy.ini", "ServiceSession", "Level", "dflt", "dflt"},   // commented out
        {"KxProxy.ini", "ServiceSession", "Robust", "dflt", "dflt"},  // indented comment
        {"KxProxy.ini", "ServiceSession", "Empty", "dflt", ""},
        {"KxProxy.ini", "ServiceSession", "Dup", "", "first"},
        {"KxProxy.ini", "ServiceSession", "Eq", "", "a=b"},
        {"KxProxy.ini", "ServiceSession", "NoEquals", "dflt", "dflt"},
        {"KxProxy.ini", "InteractiveSession", "level", "", "273"},
    };
    for (const auto& c : cases) {
        auto ini = Open(c.section, c.file);
        EXPECT_EQ(ini->ReadText(c.key, c.def), c.expected) << c.section << "/" << c.key;
    }
}

TEST_F(IniFileTest, ReadInteger) {
    const struct {
        const char* section;
        const char* key;
        uint32_t def;
        uint32_t expected;
    } cases[] = {
        {"ServiceSession", "Enable", 0, 1},
        {"InteractiveSession", "Level", 256, 273},
        {"ServiceSession", "Level", 256, 256},  // commented out
        {"NoSuchSection", "Level", 256, 256},
        {"ServiceSession", "Empty", 42, 42},
        {"Numbers", "Trailing", 0, 12},
        {"Numbers", "Letters", 9, 0},
        {"Numbers", "Negative", 0, 0xFFFFFFFBu},
        {"Numbers", "Plus", 0, 7},
        {"Numbers", "Blank", 5, 5},
        {"Numbers", "Huge", 0, 1215752191u},  // 99999999999 mod 2^32
        {"Numbers", "HugeNegative", 0, 3079215105u},
        // prefixes as the Windows reader takes them: lower-case only
        {"Numbers", "Hex", 0, 31},
        {"Numbers", "HexNegative", 0, 0xFFFFFF01u},
        {"Numbers", "HexUpperX", 5, 0},
        {"Numbers", "HexEmpty", 4, 0},
        {"Numbers", "HexWraps", 0, 15},
        {"Numbers", "Octal", 0, 15},
        {"Numbers", "Binary", 0, 5},
        {"Numbers", "LeadingZero", 0, 10},
        {"Numbers", "QuotedNumber", 0, 15},
        {"Numbers", "Max", 0, 4294967295u},
        {"Numbers", "SignOnly", 3, 0},
        {"Numbers", "Missing", 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        auto ini = Open(c.section);
        EXPECT_EQ(ini->ReadInteger(c.key, c.def), c.expected) << c.section << "/" << c.key;
    }
    auto missing = Open("Numbers", "missing.ini");
    EXPECT_EQ(missing->ReadInteger("Trailing", 77), 77u);
}

TEST_F(IniFileTest, LongValuesAreReadWhole) {
    // Around the read buffer's steps of 256 bytes.
    for (size_t length : {254u, 255u, 256u, 511u, 512u, 513u, 3000u}) {
        const std::string value(length, 'v');
        dir_.Write("long.ini", "[S]\nKey=" + value + "\n");
        auto ini = Open("S", "long.ini");
        EXPECT_EQ(ini->ReadText("Key", ""), value) << length;
        EXPECT_EQ(ini->ReadText("Other", value), value) << length;
    }
}

TEST_F(IniFileTest, WritesReadBackAndKeepTheRest) {
    auto ini = Open("ServiceSession");
    ini->WriteText("LogFolder", "/tmp/kx/");
    ini->WriteInteger("Level", 4294967295u);
    ini->WriteText("NewKey", "new value");
    ini->Close(true);

    auto again = Open("ServiceSession");
    EXPECT_EQ(again->ReadText("LogFolder", ""), "/tmp/kx/");
    EXPECT_EQ(again->ReadText("Level", ""), "4294967295");
    EXPECT_EQ(again->ReadText("NewKey", ""), "new value");
    EXPECT_EQ(again->ReadInteger("Enable", 0), 1u);

    // Only the written lines changed.
    std::string expected = kIni;
    auto replace = [&](const std::string& from, const std::string& to) {
        const size_t at = expected.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        expected.replace(at, from.size(), to);
    };
    replace("  LogFolder =  /var/log/kx/  \r\n", "LogFolder=/tmp/kx/\r\n");
    replace("NoEquals\r\n\r\n", "NoEquals\r\nLevel=4294967295\r\nNewKey=new value\r\n\r\n");
    EXPECT_PROFILE_TEXT(dir_.Read("KxProxy.ini"), expected);

    auto fresh = Open("Created", "new.ini");
    fresh->WriteInteger("Count", 3);
    fresh->Flush();
    EXPECT_EQ(Open("created", "new.ini")->ReadInteger("count", 0), 3u);
}

// Runs `op` and answers the code of the Storage::Exception it throws, or -1.
int64_t ThrownCode(const std::function<void()>& op, std::string* source = nullptr) {
    try {
        op();
    } catch (St::Exception* e) {
        std::unique_ptr<St::Exception> owned(e);
        if (source != nullptr) *source = e->SourceFile();
        return e->Code();
    }
    return -1;
}

TEST_F(IniFileTest, EmptyPathSectionOrNameThrows160) {
    St::IniFile no_path;
    no_path.Open(St::Key(St::kKindIniFile, "", ""), "S");
    St::IniFile no_section;
    no_section.Open(St::Key(St::kKindIniFile, dir_.str(), "KxProxy.ini"));
    St::IniFile good;
    good.Open(St::Key(St::kKindIniFile, dir_.str(), "KxProxy.ini"), "ServiceSession");

    const struct {
        const char* name;
        St::IniFile* ini;
        const char* key;
    } cases[] = {
        {"empty path", &no_path, "Enable"},
        {"empty section", &no_section, "Enable"},
        {"empty name", &good, ""},
    };
    for (const auto& c : cases) {
        St::IniFile* ini = c.ini;
        const std::string key = c.key;
        std::string source;
        EXPECT_EQ(ThrownCode([&] { ini->ReadText(key, "d"); }, &source), 160) << c.name;
        EXPECT_EQ(source, "KxComn_IniFile.cpp");
        EXPECT_EQ(ThrownCode([&] { ini->ReadInteger(key, 1); }), 160) << c.name;
        EXPECT_EQ(ThrownCode([&] { ini->WriteText(key, "v"); }), 160) << c.name;
        EXPECT_EQ(ThrownCode([&] { ini->WriteInteger(key, 1); }), 160) << c.name;
    }
    EXPECT_EQ(dir_.Read("KxProxy.ini"), kIni);
}

TEST_F(IniFileTest, FailedWriteThrowsTheSystemError) {
    auto ini = Open("S", "no-such-folder/x.ini");
    EXPECT_EQ(ThrownCode([&] { ini->WriteText("K", "v"); }), KxPlatform::kErrorPathNotFound);
    EXPECT_EQ(ini->ReadText("K", "default"), "default");
}

TEST_F(IniFileTest, UnsupportedOperations) {
    auto ini = Open("ServiceSession");
    const St::Key key(St::kKindIniFile, dir_.str(), "KxProxy.ini");
    std::vector<uint8_t> data;
    EXPECT_FALSE(ini->Create(key, "S"));
    EXPECT_FALSE(ini->Create(key));
    EXPECT_FALSE(ini->DeleteValue("Enable"));
    EXPECT_FALSE(ini->DeleteSection());
    EXPECT_EQ(ini->ReadExpandText("Enable", "d"), "d");
    EXPECT_EQ(ini->ReadInteger64("Enable", 9), 9u);
    EXPECT_FALSE(ini->ReadBinary("Enable", data));
    EXPECT_FALSE(ini->WriteInteger64("Enable", 1));
    EXPECT_FALSE(ini->WriteBinary("Enable", data));
    EXPECT_EQ(dir_.Read("KxProxy.ini"), kIni);
}

TEST(Registry, OpenThrowsAndReadsNeedAnOpenKey) {
    // Any non-null root: there is no registry to look it up in.
    St::RootKey root = reinterpret_cast<St::RootKey>(uintptr_t{0x80000002u});
    const struct {
        const char* name;
        St::Key key;
        int64_t code;
    } cases[] = {
        {"null root", St::Key(St::kKindRegistry, static_cast<St::RootKey>(nullptr), "Software\\Kx"), 160},
        {"empty sub-key", St::Key(St::kKindRegistryAlt, root, ""), 160},
        {"no registry here", St::Key(St::kKindRegistry, root, "Software\\Kx"), 2},
        {"no registry, other kind", St::Key(St::kKindRegistryAlt, root, "Software\\Kx"), 2},
    };
    for (const auto& c : cases) {
        St::Registry reg;
        std::string source;
        EXPECT_EQ(ThrownCode([&] { reg.Open(c.key, "ServiceSession"); }, &source), c.code) << c.name;
        EXPECT_EQ(source, "KxComn_Registry.cpp") << c.name;
        EXPECT_EQ(ThrownCode([&] { reg.Open(c.key); }), c.code) << c.name;
        EXPECT_FALSE(reg.IsOpen());
    }
    St::Registry reg;
    EXPECT_EQ(ThrownCode([&] { reg.ReadText("Level", "d"); }), 6);
    EXPECT_EQ(ThrownCode([&] { reg.ReadInteger("Level", 1); }), 6);
    EXPECT_EQ(ThrownCode([&] { reg.WriteText("Level", "1"); }), 6);
    EXPECT_EQ(ThrownCode([&] { reg.WriteInteger("Level", 1); }), 6);
    EXPECT_EQ(ThrownCode([&] { reg.ReadText("", "d"); }), 160);
    reg.Close(true);
    EXPECT_EQ(reg.ReadExpandText("Level", "d"), "d");
}

}  // namespace

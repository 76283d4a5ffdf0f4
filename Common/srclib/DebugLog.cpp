#include "DebugLog.h"

#include <atomic>
#include <cstring>
#include <type_traits>

#include "KxComn_IniFile.h"
#include "KxComn_Registry.h"
#include "KxComn_Storage.h"
#include "KxPlatform.h"
#include "KxTrace.h"
#include "Utility.h"

namespace KxCommon {
namespace {

using TraceFormat::Arg;
using TraceFormat::BasicFormatString;
using TraceFormat::MakeArg;
using TraceFormat::Result;
using TraceFormat::Status;

constexpr uint32_t kDumpLevel = 16;
constexpr size_t kDumpLimit = 1800;

// Set once the process-wide logger has been destroyed (at unload), so late
// trace calls from other static destructors answer false instead of using it.
constinit std::atomic<bool> g_logger_gone{false};

struct LoggerHolder {
    DebugLog log;
    ~LoggerHolder() { g_logger_gone.store(true, std::memory_order_release); }
};

const char* LevelTag(uint32_t level) {
    switch (level) {
        case kLevelTrace: return ".w.";
        case kLevelInfo: return "@@@";
        case kLevelError: return "!!!";
        default: return "???";
    }
}

const char16_t* LevelTagW(uint32_t level) {
    switch (level) {
        case kLevelTrace: return u".w.";
        case kLevelInfo: return u"@@@";
        case kLevelError: return u"!!!";
        default: return u"???";
    }
}

// Appends a formatted piece of a line; the formats are fixed and checked at
// compile time, only their length varies (the file name).
template <class CharT, class... Args>
void AppendFormat(std::basic_string<CharT>& out,
                  BasicFormatString<std::type_identity_t<CharT>, std::decay_t<Args>...> fmt, const Args&... args) {
    const Arg packed[sizeof...(Args) + 1] = {MakeArg(args)..., Arg{}};
    CharT small[128];
    const Result r = TraceFormat::FormatTo(small, 128, fmt.get(), packed, sizeof...(Args));
    if (r.status != Status::Ok) return;
    if (r.length < 128) {
        out.append(small, r.length);
        return;
    }
    const size_t at = out.size();
    out.resize(at + r.length + 1);
    TraceFormat::FormatTo(out.data() + at, r.length + 1, fmt.get(), packed, sizeof...(Args));
    out.resize(at + r.length);
}

KxSystemTime ToDbgTime(const KxPlatform::SystemTime& t) {
    return KxSystemTime{t.year, t.month, t.day_of_week, t.day, t.hour, t.minute, t.second, t.milliseconds};
}

template <class CharT>
void AppendHead(std::basic_string<CharT>& out, const KxPlatform::SystemTime& t, const CharT* tag, const CharT* module) {
    if constexpr (sizeof(CharT) == 1) {
        AppendFormat(out, "%02d/%02d/%04d %02d:%02d:%02d.%03d", t.day, t.month, t.year, t.hour, t.minute, t.second,
                     t.milliseconds);
        AppendFormat(out, " %04x:%04x %3s <%s> ", KxPlatform::CurrentProcessId(), KxPlatform::CurrentThreadId(), tag,
                     module);
    } else {
        AppendFormat(out, u"%02d/%02d/%04d %02d:%02d:%02d.%03d", t.day, t.month, t.year, t.hour, t.minute, t.second,
                     t.milliseconds);
        AppendFormat(out, u" %04x:%04x %3s <%s> ", KxPlatform::CurrentProcessId(), KxPlatform::CurrentThreadId(), tag,
                     module);
    }
}

template <class CharT>
void AppendTail(std::basic_string<CharT>& out, const CharT* file_name, int line) {
    const auto line_number = static_cast<uint32_t>(line);
    if constexpr (sizeof(CharT) == 1) {
        AppendFormat(out, " - %s(%lu)\r\n", file_name, line_number);
    } else {
        AppendFormat(out, u" - %s(%lu)\r\n", file_name, line_number);
    }
}

// The dump rows: 16 bytes each as " %02x", three blanks, the bytes as
// characters, CR LF; a short last row is padded to the same columns.
void AppendDumpRows(std::string& out, const unsigned char* data, size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t row = 0; row < size; row += 16) {
        const size_t n = size - row < 16 ? size - row : 16;
        for (size_t i = 0; i < n; ++i) {
            out += ' ';
            out += kHex[data[row + i] >> 4];
            out += kHex[data[row + i] & 0xF];
        }
        out.append((16 - n) * 3, ' ');
        out.append(3, ' ');
        for (size_t i = 0; i < n; ++i) {
            const unsigned char c = data[row + i];
            out += (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
        }
        out.append(16 - n, ' ');
        out += "\r\n";
    }
}

template <size_t N>
void CopyField(char (&field)[N], const std::string& text) {
    const size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    field[n] = 0;
}

template <size_t N, size_t M>
void WidenField(char16_t (&field)[N], const char (&narrow)[M]) {
    std::u16string text;
    size_t length = 0;
    while (length < M && narrow[length] != 0) ++length;
    KxPlatform::ToWide(KxPlatform::kCodePageAnsi, narrow, length, text);
    size_t n = text.size() < N - 1 ? text.size() : N - 1;
    if (n < text.size() && n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    std::memcpy(field, text.data(), n * sizeof(char16_t));
    field[n] = 0;
}

void Widen(const KxDebugConfig& in, KxDebugConfigW& out) {
    std::memset(&out, 0, sizeof out);
    std::memcpy(&out, &in, offsetof(KxDebugConfig, module_name));
    WidenField(out.module_name, in.module_name);
    WidenField(out.log_folder, in.log_folder);
    WidenField(out.log_prefix, in.log_prefix);
    WidenField(out.log_file, in.log_file);
    WidenField(out.log_extension, in.log_extension);
}

// The time at the start of a line: "dd/mm/yyyy hh:mm:ss.mmm". Lines are
// composed with zeros there and stamped when they are written.
constexpr size_t kStampLength = 23;
const KxPlatform::SystemTime kNoTime{};

// Writes the time over the zeros; false when a field does not fit its width.
bool Stamp(std::u16string& line, const KxPlatform::SystemTime& t) {
    struct Field {
        size_t at, width;
        unsigned value;
    };
    const Field fields[] = {{0, 2, t.day},     {3, 2, t.month},  {6, 4, t.year},         {11, 2, t.hour},
                            {14, 2, t.minute}, {17, 2, t.second}, {20, 3, t.milliseconds}};
    if (line.size() < kStampLength) return false;
    for (const Field& f : fields) {
        unsigned limit = 1;
        for (size_t i = 0; i < f.width; ++i) limit *= 10;
        if (f.value >= limit) return false;
    }
    for (const Field& f : fields) {
        unsigned v = f.value;
        for (size_t i = f.width; i-- > 0; v /= 10) line[f.at + i] = static_cast<char16_t>(u'0' + v % 10);
    }
    return true;
}

// Which of InFlight's slots this thread counts on.
uint32_t ThreadSlot() {
    static std::atomic<uint32_t> next{0};
    thread_local uint32_t slot = next.fetch_add(1, std::memory_order_relaxed);
    return slot;
}

}  // namespace

bool DebugLog::InFlight::Enter(const std::atomic<bool>& initialized) {
    Slot& slot = slots_[ThreadSlot() % kSlots];
    // Paired with WaitIdle: either the shutdown sees this count or this call
    // sees the logger shut down.
    slot.calls.fetch_add(1, std::memory_order_seq_cst);
    if (initialized.load(std::memory_order_seq_cst)) return true;
    slot.calls.fetch_sub(1, std::memory_order_release);
    return false;
}

void DebugLog::InFlight::Leave() { slots_[ThreadSlot() % kSlots].calls.fetch_sub(1, std::memory_order_release); }

void DebugLog::InFlight::WaitIdle() const {
    for (const Slot& slot : slots_) {
        while (slot.calls.load(std::memory_order_seq_cst) != 0) KxPlatform::Sleep(0);
    }
}

// One trace call from its admission to its end.
class DebugLog::CallScope {
public:
    explicit CallScope(DebugLog& log) : log_(log) {
        // Without a library nothing shared is written at all.
        entered_ = log.initialized_.load(std::memory_order_acquire) && log.in_flight_.Enter(log.initialized_);
    }
    ~CallScope() {
        if (entered_) log_.in_flight_.Leave();
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    bool entered() const { return entered_; }

private:
    DebugLog& log_;
    bool entered_;
};

DebugLog::DebugLog() {
    module_names_.push_back(std::make_unique<std::string>());
    module_name_.store(module_names_.back().get(), std::memory_order_release);
}

DebugLog::~DebugLog() { Uninitialize(); }

DebugLog& DebugLog::Instance() {
    static LoggerHolder holder;
    return holder.log;
}

bool DebugLog::IsInitialized() { return initialized_.load(std::memory_order_acquire); }

bool DebugLog::IsEnabled() { return enabled_.load(std::memory_order_relaxed); }

uint32_t DebugLog::LevelMask() { return level_mask_.load(std::memory_order_relaxed); }

bool DebugLog::ReadSettings(const Storage::Key& key, KxDebugConfig& config) {
    bool service = false;
    config.session_kind = (IsServiceSession(&service) && service) ? 1 : 0;
    const char* section = config.session_kind == 1 ? "ServiceSession" : "InteractiveSession";

    Storage::IniFile ini;
    Storage::Registry registry;
    Storage::Base* store = nullptr;
    switch (key.Kind()) {
        case Storage::kKindIniFile: store = &ini; break;
        case Storage::kKindRegistry:
        case Storage::kKindRegistryAlt: store = &registry; break;
        default: return false;
    }
    config.level = kLevelError;
    config.enable = 0;
    try {
        store->Open(key, section);
        config.enable = store->ReadInteger("Enable", 0) != 0;
        config.level = store->ReadInteger("Level", kLevelError);
        config.log_process = store->ReadInteger("LogProcess", 0);
        config.log_unit_type = store->ReadInteger("LogUnitType", 0);
        CopyField(config.log_folder, store->ReadText("LogFolder", KxPlatform::DefaultLogFolder()));
        CopyField(config.log_prefix, store->ReadText("LogPrefix", "QSR_"));
        CopyField(config.log_file, store->ReadText("LogFile", "KxProxy"));
        CopyField(config.log_extension, store->ReadText("LogExtension", "log"));
        config.robust = store->ReadInteger("Robust", 0) != 0;
        config.debugger = store->ReadInteger("Debugger", 0) != 0;
        store->Close(false);
    } catch (Storage::Exception* e) {
        // What was read so far stays; the rest keeps its default.
        delete e;
    }
    enabled_.store(config.enable != 0, std::memory_order_relaxed);
    level_mask_.store(config.level, std::memory_order_relaxed);
    return true;
}

bool DebugLog::Initialize(const char* module_name, const Storage::Key& key) {
    Synchronize::SingleLock hold(&call_lock_);
    try {
        const std::string name = module_name != nullptr ? module_name : "";
        if (name != ModuleName()) {
            module_names_.push_back(std::make_unique<std::string>(name));
            module_name_.store(module_names_.back().get(), std::memory_order_release);
        }
        KxDebugConfig config;
        std::memset(&config, 0, sizeof config);
        KxPlatform::SystemTime now;
        KxPlatform::GetLocalTime(&now);
        config.read_time = ToDbgTime(now);
        config.unit_kind = 0;
        CopyField(config.module_name, name);
        if (!ReadSettings(key, config)) return false;
        if (IsInitialized()) return true;

        // Without a folder the loader would search its own path for the library.
        std::string path = key.Location();
        if (path.empty()) return false;
        KxPlatform::AppendSeparator(path);
        path += KxPlatform::LibraryFileName("KxQsrDbg.dll");
        if (!library_.Open(path.c_str())) return false;

        KxDebugConfigW wide;
        Widen(config, wide);
        void* handle = nullptr;
        if (library_.KxDbgInitialize(&handle, &wide) != 0 || handle == nullptr) {
            library_.Close();
            return false;
        }
        handle_ = handle;
        seen_.store(0, std::memory_order_relaxed);  // a new library numbers its settings anew
        initialized_.store(true, std::memory_order_seq_cst);
        return true;
    } catch (...) {  // allocation failure while building names or paths
        return false;
    }
}

bool DebugLog::Uninitialize() {
    Synchronize::SingleLock hold(&call_lock_);
    if (!IsInitialized()) return false;
    initialized_.store(false, std::memory_order_seq_cst);
    // No call may still be inside the library when it goes.
    in_flight_.WaitIdle();
    if (library_.IsLoaded()) {
        library_.KxDbgUninitialize(handle_);
        handle_ = nullptr;
        library_.Close();
    }
    enabled_.store(false, std::memory_order_relaxed);
    level_mask_.store(0, std::memory_order_relaxed);
    seen_.store(0, std::memory_order_relaxed);
    return true;
}

namespace {
// seen_: level mask in the high half, then 30 bits of the (even) sequence,
// a read flag and the enable flag.
constexpr uint64_t kSeenRead = 2;
uint64_t SeenWord(uint32_t sequence, bool enabled, uint32_t mask) {
    return (uint64_t{mask} << 32) | (uint64_t{(sequence >> 1) & 0x3FFFFFFFu} << 2) | kSeenRead |
           (enabled ? 1u : 0u);
}
}  // namespace

DebugLog::Gate DebugLog::Admit(uint32_t level) {
    bool enabled;
    uint32_t mask;
    // The library may change the settings at any time; its answer wins.
    // Where it numbers its changes, the settings are copied again only
    // after one: a trace call that writes nothing stays cheap.
    uint32_t sequence = 1;
    if (library_.KxDbgGetConfigSequence != nullptr &&
        library_.KxDbgGetConfigSequence(handle_, &sequence) == 0 && (sequence & 1) == 0) {
        const uint64_t seen = seen_.load(std::memory_order_relaxed);
        if ((seen & kSeenRead) != 0 && ((seen >> 2) & 0x3FFFFFFFu) == ((sequence >> 1) & 0x3FFFFFFFu)) {
            enabled = (seen & 1) != 0;
            mask = static_cast<uint32_t>(seen >> 32);
            if (!enabled) return Gate::kDisabled;
            return (level & mask) != 0 ? Gate::kPass : Gate::kFiltered;
        }
    } else {
        sequence = 1;  // odd: not kept
    }
    KxDebugConfig config;
    if (library_.KxDbgGetDebugConfig(handle_, &config) == 0) {
        enabled = config.enable != 0;
        mask = config.level;
        // The copy is at least as new as the sequence read before it; a
        // change in between only makes the next call copy again.
        if ((sequence & 1) == 0) {
            const uint64_t word = SeenWord(sequence, enabled, mask);
            if (seen_.load(std::memory_order_relaxed) != word) seen_.store(word, std::memory_order_relaxed);
        }
        // Written only on a change, so calls on many threads do not fight
        // over the cache line.
        if (enabled_.load(std::memory_order_relaxed) != enabled) enabled_.store(enabled, std::memory_order_relaxed);
        if (level_mask_.load(std::memory_order_relaxed) != mask) level_mask_.store(mask, std::memory_order_relaxed);
    } else {
        enabled = enabled_.load(std::memory_order_relaxed);
        mask = level_mask_.load(std::memory_order_relaxed);
    }
    if (!enabled) return Gate::kDisabled;
    return (level & mask) != 0 ? Gate::kPass : Gate::kFiltered;
}

bool DebugLog::SetLibraryConfig(const KxDebugConfig& config) noexcept {
    CallScope call(*this);
    if (!call.entered() || library_.KxDbgSetDebugConfig == nullptr) return false;
    return library_.KxDbgSetDebugConfig(handle_, &config) == 0;
}

bool DebugLog::WriteLine(std::u16string& line) {
    if (library_.KxDbgTrace == nullptr) return false;
    Synchronize::SingleLock hold(&write_lock_);
    KxPlatform::SystemTime time;
    KxPlatform::GetLocalTime(&time);
    if (!Stamp(line, time)) {
        std::u16string stamp;
        AppendFormat(stamp, u"%02d/%02d/%04d %02d:%02d:%02d.%03d", time.day, time.month, time.year, time.hour,
                     time.minute, time.second, time.milliseconds);
        line.replace(0, kStampLength, stamp);
    }
    const KxSystemTime stamp = ToDbgTime(time);
    return library_.KxDbgTrace(handle_, &stamp, line.c_str()) == 0;
}

bool DebugLog::WriteNarrow(const char* file, int line, uint32_t level, const char* message, const char* tail,
                           size_t tail_length) {
    std::string text;
    AppendHead(text, kNoTime, LevelTag(level), ModuleName().c_str());
    text += message;
    AppendTail(text, KxPlatform::FileNamePart(file != nullptr ? file : ""), line);
    if (tail != nullptr) text.append(tail, tail_length);
    std::u16string wide;
    KxPlatform::ToWide(KxPlatform::kCodePageAnsi, text.data(), text.size(), wide);
    return WriteLine(wide);
}

bool DebugLog::TraceArgs(const char* file, int line, uint32_t level, const char* fmt, const TraceFormat::Arg* args,
                         size_t count) noexcept {
    try {
        CallScope call(*this);
        if (!call.entered()) return false;
        const Gate gate = Admit(level);
        if (gate != Gate::kPass) return gate == Gate::kDisabled;
        TraceFormat::Message<char> message;
        if (!message.Format(fmt, args, count)) return false;
        return WriteNarrow(file, line, level, message.text());
    } catch (...) {
        return false;
    }
}

bool DebugLog::TraceWArgs(const char16_t* file, int line, uint32_t level, const char16_t* fmt,
                          const TraceFormat::Arg* args, size_t count) noexcept {
    try {
        CallScope call(*this);
        if (!call.entered()) return false;
        const Gate gate = Admit(level);
        if (gate != Gate::kPass) return gate == Gate::kDisabled;
        TraceFormat::Message<char16_t> message;
        if (!message.Format(fmt, args, count)) return false;
        const std::string& name = ModuleName();
        std::u16string module;
        KxPlatform::ToWide(KxPlatform::kCodePageAnsi, name.data(), name.size(), module);
        std::u16string text;
        AppendHead(text, kNoTime, LevelTagW(level), module.c_str());
        text.append(message.text(), message.length());
        AppendTail(text, KxPlatform::FileNamePart(file != nullptr ? file : u""), line);
        return WriteLine(text);
    } catch (...) {
        return false;
    }
}

bool DebugLog::TraceText(const char* file, int line, uint32_t level, const char* message) noexcept {
    try {
        CallScope call(*this);
        if (!call.entered()) return false;
        const Gate gate = Admit(level);
        if (gate != Gate::kPass) return gate == Gate::kDisabled;
        return WriteNarrow(file, line, level, message != nullptr ? message : "(debug log error) NULL _lpctszFormat");
    } catch (...) {
        return false;
    }
}

bool DebugLog::DumpMemory(const char* file, int line, uint32_t /*level: dumps are information*/, const void* data,
                          size_t size) noexcept {
    try {
        CallScope call(*this);
        if (!call.entered()) return false;
        const Gate gate = Admit(kDumpLevel);
        if (gate != Gate::kPass) return gate == Gate::kDisabled;
        if (data == nullptr && size != 0) return false;
        std::string message = ">>> dump memory";
        if (size > kDumpLimit) {
            AppendFormat(message, "??? size too big, dump %d bytes only!", static_cast<int>(kDumpLimit));
            size = kDumpLimit;
        }
        std::string rows;
        rows.reserve((size / 16 + 1) * 70);
        AppendDumpRows(rows, static_cast<const unsigned char*>(data), size);
        return WriteNarrow(file, line, kDumpLevel, message.c_str(), rows.data(), rows.size());
    } catch (...) {
        return false;
    }
}

// ---- the front end on the process-wide logger ------------------------------

bool TraceArgs(const char* file, int line, uint32_t level, const char* fmt, const TraceFormat::Arg* args,
               size_t count) noexcept {
    if (g_logger_gone.load(std::memory_order_acquire)) return false;
    return DebugLog::Instance().TraceArgs(file, line, level, fmt, args, count);
}

bool TraceWArgs(const char16_t* file, int line, uint32_t level, const char16_t* fmt, const TraceFormat::Arg* args,
                size_t count) noexcept {
    if (g_logger_gone.load(std::memory_order_acquire)) return false;
    return DebugLog::Instance().TraceWArgs(file, line, level, fmt, args, count);
}

bool TraceText(const char* file, int line, uint32_t level, const char* message) noexcept {
    if (g_logger_gone.load(std::memory_order_acquire)) return false;
    return DebugLog::Instance().TraceText(file, line, level, message);
}

bool DumpMemory(const char* file, int line, uint32_t level, const void* data, size_t size) noexcept {
    if (g_logger_gone.load(std::memory_order_acquire)) return false;
    return DebugLog::Instance().DumpMemory(file, line, level, data, size);
}

}  // namespace KxCommon

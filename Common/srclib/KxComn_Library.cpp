#include "KxComn_Library.h"

namespace KxCommon::Library {

Base::~Base() { Free(); }

bool Base::Load(const char* path) {
    if (module_ != nullptr || path == nullptr) return false;
    module_ = KxPlatform::LoadLibrary(path);
    return module_ != nullptr;
}

bool Base::Free() {
    if (module_ == nullptr) return false;
    KxPlatform::FreeLibrary(module_);
    module_ = nullptr;
    return true;
}

void* Base::GetProcAddress(const char* name) const {
    return module_ != nullptr ? KxPlatform::GetSymbol(module_, name) : nullptr;
}

Wrapper::~Wrapper() { Close(); }

bool Wrapper::Open(const char* path) {
    if (!Load(path)) return false;
    loaded_ = OnLoadNotify(true);
    if (!loaded_) Free();
    return loaded_;
}

void Wrapper::Close() {
    if (loaded_) OnLoadNotify(false);
    loaded_ = false;
    Free();
}

bool Wrapper::OnLoadNotify(bool) { return true; }

KxDbg::~KxDbg() {
    // The base destructor would only reach Wrapper's notification.
    Close();
}

namespace {
template <class Fn>
Fn Resolve(const Base& lib, const char* name) {
    return reinterpret_cast<Fn>(lib.GetProcAddress(name));
}
}  // namespace

bool KxDbg::OnLoadNotify(bool loaded) {
    if (!loaded) {
        Clear();
        return true;
    }
    KxDbgInitialize = Resolve<KxDbgInitializeFn>(*this, "KxDbgInitialize");
    KxDbgUninitialize = Resolve<KxDbgUninitializeFn>(*this, "KxDbgUninitialize");
    KxDbgTrace = Resolve<KxDbgTraceFn>(*this, "KxDbgTrace");
    KxDbgSetDebugConfig = Resolve<KxDbgSetDebugConfigFn>(*this, "KxDbgSetDebugConfig");
    KxDbgGetDebugConfig = Resolve<KxDbgGetDebugConfigFn>(*this, "KxDbgGetDebugConfig");
    KxDbgGetConfigSequence = Resolve<KxDbgGetConfigSequenceFn>(*this, "KxDbgGetConfigSequence");
    if (KxDbgInitialize && KxDbgUninitialize && KxDbgTrace && KxDbgSetDebugConfig && KxDbgGetDebugConfig) return true;
    Clear();
    return false;
}

void KxDbg::Clear() {
    KxDbgInitialize = nullptr;
    KxDbgUninitialize = nullptr;
    KxDbgTrace = nullptr;
    KxDbgSetDebugConfig = nullptr;
    KxDbgGetDebugConfig = nullptr;
    KxDbgGetConfigSequence = nullptr;
}

}  // namespace KxCommon::Library

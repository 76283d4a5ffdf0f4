// Dynamic libraries loaded by path, and the wrapper of the trace library.
#pragma once

#include "KxPlatform.h"
#include "kxsm/KxDbg.h"

namespace KxCommon::Library {

// Holds at most one loaded module.
class Base {
public:
    Base() = default;
    virtual ~Base();
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    // False when a module is held already or the path cannot be loaded.
    bool Load(const char* path);
    // Frees the held module; false when none is held.
    bool Free();
    // Null when no module is held or it lacks the symbol.
    void* GetProcAddress(const char* name) const;
    bool IsHeld() const { return module_ != nullptr; }

private:
    KxPlatform::LibraryHandle module_ = nullptr;
};

// Adds the loaded flag: a module counts as loaded only when the load
// notification accepts it, otherwise it is freed again at once.
class Wrapper : public Base {
public:
    ~Wrapper() override;

    bool Open(const char* path);
    void Close();
    bool IsLoaded() const { return loaded_; }

protected:
    // Called with true after a load (the answer decides whether the module
    // is kept) and with false before it is freed.
    virtual bool OnLoadNotify(bool loaded);

private:
    bool loaded_ = false;
};

// The trace library "KxQsrDbg.dll" and its five entry points (all null
// unless every one of them was found), and the optional sequence entry.
class KxDbg : public Wrapper {
public:
    ~KxDbg() override;

    KxDbgInitializeFn KxDbgInitialize = nullptr;
    KxDbgUninitializeFn KxDbgUninitialize = nullptr;
    KxDbgTraceFn KxDbgTrace = nullptr;
    KxDbgSetDebugConfigFn KxDbgSetDebugConfig = nullptr;
    KxDbgGetDebugConfigFn KxDbgGetDebugConfig = nullptr;
    KxDbgGetConfigSequenceFn KxDbgGetConfigSequence = nullptr;  // may be missing

protected:
    bool OnLoadNotify(bool loaded) override;

private:
    void Clear();
};

}  // namespace KxCommon::Library

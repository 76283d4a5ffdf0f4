// What changes between two readings of the proxy's configuration file, in
// the terms the module is told of a change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "EngineConfig.h"

namespace KxEngines {

struct ConfigChanges {
    // Bits the module asks IsConfigChanged about (feature bits, and the
    // module id for SafeSearch) whose settings changed.
    uint32_t features = 0;
    // Settings the module reads only when a context record asks for a
    // reload: the common record (pages, URL history, exclusions), continue
    // browse, asynchronous rating, web mail's action settings.
    bool common = false;
    // Settings a running proxy cannot take; they keep their old values.
    std::vector<std::string> restart;
    bool Any() const { return features != 0 || common; }
};

// Compares two configurations read from the same file. The settings that
// need a restart (folders, the virus engine, whether web mail or file scan
// run and their size limits, the URL history and the exclusion extensions)
// are listed and put back to `before`'s values
// in `after`. List contents are not compared here.
ConfigChanges DiffConfig(const EngineConfig& before, EngineConfig& after);

// "host filter, privacy, ..." for the bits of ConfigChanges::features.
std::string ChangedFeatureNames(uint32_t features);

}  // namespace KxEngines

// One blocking URL category for the engine tests: "gambling" (code GB),
// its list files in `dir`/cats/gambling, which the test writes.
#pragma once

#include <filesystem>
#include <string>

#include "EngineConfig.h"

inline KxEngines::UrlRatingConfig GamblingLists(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "cats/gambling");
    KxEngines::UrlRatingConfig config;
    config.enabled = true;
    config.lists = (dir / "cats").string();
    KxEngines::Category c;
    c.key = "gambling";
    c.folder = config.lists + "/gambling";
    c.name = "Gambling";
    c.code = "GB";
    c.block = true;
    config.categories = {c};
    return config;
}

// The release feed: one JSON document below the update source URL, signed as a whole.
//
//   {"releases":[{"version":"1.2.0","notes":"Markdown text",
//                 "full":{"url":"1.2.0/velmora-studio-1.2.0.tar.zst","size":123,"sha256":"<hex>"},
//                 "deltas":[{"from":"1.1.0","url":"...","size":45,"sha256":"<hex>"}]}]}
//
// Package addresses are absolute https addresses or relative to the feed's folder. Versions are dotted
// numbers ("1.2.10" is newer than "1.2.9").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace velmora::update {

inline constexpr std::string_view kFeedFile = "feed.json";
inline constexpr std::string_view kFeedSignatureFile = "feed.json.sig";

struct PackageRef {
    std::string url;
    uint64_t size = 0;
    std::string sha256;
};

struct DeltaRef {
    std::string from;
    PackageRef package;
};

struct Release {
    std::string version;
    std::string notes;
    PackageRef full;
    std::vector<DeltaRef> deltas;
};

struct ReleaseFeed {
    std::vector<Release> releases;
};

// Parses the feed's bytes (only after its signature was checked).
Result<ReleaseFeed> parse_release_feed(std::string_view text);
json::Value to_json(const ReleaseFeed& feed);

// Compares dotted version numbers: negative, zero or positive. Both must be valid.
int compare_versions(std::string_view a, std::string_view b);
bool is_valid_version(std::string_view v);

// The newest release newer than `installed`, if any.
std::optional<Release> newest_release_after(const ReleaseFeed& feed, std::string_view installed);

// The delta of a release that applies to `installed`, if the feed lists one.
const DeltaRef* delta_from(const Release& release, std::string_view installed);

// A package address resolved against the feed's folder address (which ends in "/").
std::string resolve_package_url(std::string_view feed_folder, std::string_view url);

}  // namespace velmora::update

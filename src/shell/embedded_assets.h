// The front end embedded in the program: each file Brotli-compressed at build time, under its key
// ("/index.html", "/i18n.js"), with the script-hash list computed from the translation module.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::shell {

struct EmbeddedAsset {
    std::string_view key;
    const unsigned char* data;  // Brotli stream
    size_t size;
    size_t plain_size;
};

struct AssetSet {
    std::span<const EmbeddedAsset> assets;
    // SHA-256 of the plain translation module as a script hash source: 'sha256-<base64>'.
    std::string_view i18n_script_hash;
};

// The set the build generated from dist/.
AssetSet embedded_asset_set();

const EmbeddedAsset* find_asset(const AssetSet& set, std::string_view key);

// The plain bytes of an asset; nothing when the embedded data does not decompress to its plain size.
std::optional<std::string> decompress(const EmbeddedAsset& asset);

// Content type served for a key, by its extension.
std::string_view content_type_for(std::string_view key);

}  // namespace velmora::shell

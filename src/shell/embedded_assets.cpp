/*
 * Looks up embedded files by exact key, unpacks them and names their content type; the returned
 * asset pointer refers into the set's own table.
 */
#include "shell/embedded_assets.h"

#include <brotli/decode.h>

namespace velmora::shell {

const EmbeddedAsset* find_asset(const AssetSet& set, std::string_view key) {
    for (const auto& asset : set.assets) {
        if (asset.key == key) return &asset;
    }
    return nullptr;
}

std::optional<std::string> decompress(const EmbeddedAsset& asset) {
    std::string plain(asset.plain_size, '\0');
    // Holds the buffer's capacity going in and the number of bytes written coming out, so data
    // longer or shorter than plain_size is rejected.
    size_t size = plain.size();
    const auto result =
        BrotliDecoderDecompress(asset.size, asset.data, &size, reinterpret_cast<uint8_t*>(plain.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plain_size) return std::nullopt;
    return plain;
}

std::string_view content_type_for(std::string_view key) {
    if (key.ends_with(".html")) return "text/html";
    if (key.ends_with(".js")) return "text/javascript";
    return "application/octet-stream";
}

}  // namespace velmora::shell

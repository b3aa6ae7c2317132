#pragma once

// The status page: its files, built into the binary at configure time
// (gateway/web/page/ and Debian's Chart.js), each with its content type, a
// gzip copy and an entity tag. They hold no data: the page reads the API.

#include <cstddef>
#include <string>

namespace gateway::web {

struct PageAsset {
    const char* path;         // "/", "/app.js", ...
    const char* content_type;
    const char* body;
    size_t size;
    const char* gzip;         // the body, gzip -9n
    size_t gzip_size;
    const char* etag;         // "\"sha256 prefix\""
};

// The asset served at path, or null.
const PageAsset* FindPageAsset(const std::string& path);
// Every asset, for the benchmark's page weight.
const PageAsset* PageAssets(size_t* count);

// The page's policy: its own scripts, styles and API only.
constexpr const char* kPageSecurityPolicy =
    "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

} // namespace gateway::web

#pragma once

#include <span>

#include <platform/webview/asset_catalog.hpp>

// The built front end, compressed into the program at build time.
std::span<const platform::webview::EmbeddedAsset> corvabel_frontend_assets();

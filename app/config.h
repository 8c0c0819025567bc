#pragma once

// The application's configuration: fixed when the program is built, never read at run time.
// The identifier, the update host and the update key are build settings (CMake cache
// variables TAVRIN_APP_IDENTIFIER, TAVRIN_UPDATE_HOST, TAVRIN_UPDATE_PUBKEY).

#include "app/version.h"

#include <string_view>

namespace tavrin::app {

inline constexpr std::string_view PRODUCT_NAME = "Tavrin";
inline constexpr std::string_view EXECUTABLE_NAME = "tavrin";
inline constexpr std::string_view IDENTIFIER = TAVRIN_APP_IDENTIFIER;
inline constexpr std::string_view DESCRIPTION =
    "Audio routing app for macOS, Linux and Windows. Build a node graph of inputs, effects, and outputs";
inline constexpr std::string_view PACKAGE_NAME = "tavrin";
inline constexpr std::string_view AUTHORS = "";

// The updater's settings: one feed address on the update host and the minisign public-key file
// (its text in Base64) that downloaded updates must be signed against.
inline constexpr std::string_view UPDATE_HOST = TAVRIN_UPDATE_HOST;
inline constexpr std::string_view UPDATE_FEED_PATH = "/v1/feed/tavrin/latest.json";
inline constexpr std::string_view UPDATE_PUBKEY = TAVRIN_UPDATE_PUBKEY;

// Used only by the interface's build: its development server and output folder.
inline constexpr std::string_view DEV_SERVER_URL = "http://127.0.0.1:1420";
inline constexpr std::string_view FRONTEND_DIST = "../build";

}  // namespace tavrin::app

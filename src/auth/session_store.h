#pragma once

// The session store file ("tavrin-auth.json"): a key-value store file of the application's data
// folder, the same one the interface would open by that name.

#include "kvstore/store_file.h"

#include <filesystem>
#include <string_view>

namespace tavrin::auth {

using SessionStore = kvstore::StoreFile;

// "tavrin-auth.json" in the application's data folder (kvstore::app_data_dir); empty when there
// is none, and opening it then fails.
std::filesystem::path session_store_path(std::string_view app_id);

}  // namespace tavrin::auth

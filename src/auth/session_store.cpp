/*
 * Builds the store's path, returning early on an empty folder because the join would otherwise
 * give a relative file name.
 */
#include "auth/session_store.h"

namespace tavrin::auth {

std::filesystem::path session_store_path(std::string_view app_id) {
  const std::filesystem::path dir = kvstore::app_data_dir(app_id);
  if (dir.empty()) return {};
  return dir / "tavrin-auth.json";
}

}  // namespace tavrin::auth

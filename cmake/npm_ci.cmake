# Installs the interface's packages as its lock file pins them (run by the build when
# node_modules is missing or older than the lock file). Usage:
#   cmake -DNPM=<npm> -DUI_DIR=<ui folder> -P npm_ci.cmake
execute_process(COMMAND ${NPM} ci --no-audit --no-fund
  WORKING_DIRECTORY ${UI_DIR}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The interface's packages in ${UI_DIR}/node_modules are missing or older than "
    "package-lock.json, and `npm ci` failed (${result}). Run `npm ci` in ${UI_DIR}, then build again.")
endif()

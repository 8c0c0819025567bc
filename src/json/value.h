#pragma once

#include <nlohmann/json.hpp>

#include "json/fwd.h"

// Headers nearly every product unit parses: the JSON library with this
// program's shared instances, fmt and the standard library. Only stable
// headers: a change to one of our own must not rebuild every module.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include "base/nlohmann_json.hpp"

#include "base/nlohmann_json.hpp"

TLX_JSON_INSTANCES(template)

// A name or path as the recorder's messages quote it: between Chinese quotation marks.
#pragma once

#include <string>
#include <string_view>

namespace media {

inline std::string inQuotes(std::string_view text) { return "“" + std::string(text) + "”"; }

}  // namespace media

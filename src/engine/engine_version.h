// The engine's version and build texts.
//
// Thread safety: any thread. The texts are made once and live for the process.
#pragma once

#include <cstdint>
#include <string>

namespace zorvi::engine {

// 3.0.0.36, read as four bytes from the most significant.
inline constexpr uint32_t kEngineVersion = 0x03000024;
inline constexpr const char* kEngineBuildDate = "Jun 13 2019";
inline constexpr const char* kEngineBuildTime = "16:05:31";

// "V3.0.0.36".
const std::string& GetEngineVersionText();
// "V3.0.0.36  Built: Jun 13 2019 16:05:31".
std::string GetEngineBuildText();

}  // namespace zorvi::engine

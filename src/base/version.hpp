/*
 * Fixes the version number and product name as compile-time constants.
 */
#pragma once
namespace zorv {
inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kProductName = "Zorv";
}  // namespace zorv

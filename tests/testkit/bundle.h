// Test app bundles: a small "Name.app" folder with an executable, signed by the codesign stand-in.
#pragma once

#include <filesystem>
#include <string>

namespace testkit {

// Creates dir/<name> (e.g. "Dravelle.app") holding Contents/MacOS/dravelle
// (mode 0755, `marker` as its text) and Contents/Info.plist. Returns its path.
std::filesystem::path make_bundle(const std::filesystem::path& dir, const std::string& name = "Dravelle.app",
                                  const std::string& marker = "build-1");

// Seals the bundle with the codesign stand-in (platform_dir()/codesign --sign -).
// Returns false when that failed.
bool sign_bundle(const std::filesystem::path& bundle);

}  // namespace testkit

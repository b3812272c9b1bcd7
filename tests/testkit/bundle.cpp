/*
 * Builds a minimal app bundle on disk and signs it with codesign. The bundle's executable is a
 * shell script that echoes a marker, and its Info.plist carries the same marker, so two bundles
 * can be told apart. make_bundle must run before sign_bundle on the path it returns.
 */
#include "bundle.h"

#include <cstdlib>

#include "process.h"
#include "testkit.h"

namespace testkit {

std::filesystem::path make_bundle(const std::filesystem::path& dir, const std::string& name,
                                  const std::string& marker) {
  const auto bundle = dir / name;
  write_file(bundle / "Contents" / "MacOS" / "dravelle", "#!/bin/sh\necho " + marker + "\n");
  // The mode 0755 lets the script run as the bundle's executable.
  std::filesystem::permissions(bundle / "Contents" / "MacOS" / "dravelle", std::filesystem::perms(0755));
  write_file(bundle / "Contents" / "Info.plist", "<plist><dict><key>v</key><string>" + marker + "</string></dict></plist>\n");
  return bundle;
}

bool sign_bundle(const std::filesystem::path& bundle) {
  // The "-" identity asks codesign for an ad hoc signature, and --force replaces any signature
  // already present; the result is false when the process could not be run or exited without
  // success.
  auto r = dravelle::proc::run((platform_dir() / "codesign").string(), {"--sign", "-", "--force", bundle.string()});
  return r && r->success();
}

}  // namespace testkit

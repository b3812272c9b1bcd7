// The built-in configuration: identity, the one window and the page's security policy.
#pragma once

#include <string>

#include "result.h"

namespace dravelle::app {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Dravelle";
  std::string page = "index.html";
  int width = 1100;
  int height = 760;
  int min_width = 720;
  int min_height = 520;
};

struct AppConfig {
  std::string product_name = "Dravelle";
  std::string version = "0.5.0";
  std::string identifier = "com.orvanta.dravelle";
  std::string package_name = "dravelle";
  std::string description = "Dravelle: developer-friendly disk cleaner";
  std::string content_security_policy;
  WindowConfig window;
};

// The configuration as compiled in.
AppConfig build_config();

// build_config on a thread of its own with an 8 MiB stack, joined at once.
// Error: the thread could not be created, or building failed on it.
Result<AppConfig> build_config_on_thread();

}  // namespace dravelle::app

#include "cmd_llm.h"

#include "env.h"
#include "llm.h"
#include "llm_api.h"
#include "store.h"

namespace dravelle::app {

namespace {

// Sets API mode; the consent is always asked again, whichever way it went.
Answer set_api_mode(bool enabled) {
  auto saved = store::update_settings(data_dir(), [enabled](store::Settings& s) -> Status {
    s.api_enabled = enabled;
    s.consent_api = false;
    return {};
  });
  if (!saved) return fail(saved.error());
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

Answer api_key_save(Context&, const Args& args) {
  if (auto h = require_home(); !h) return fail(h.error());
  std::string key;
  if (auto r = args.need("key", key); !r) return fail(r.error());
  // Whatever the keychain tool said, the key itself never goes back to the page.
  if (auto saved = llm::keychain_set(key); !saved) return fail(llm::hide_key(saved.error(), key));
  return set_api_mode(true);
}

Answer api_key_clear(Context&, const Args&) {
  if (auto h = require_home(); !h) return fail(h.error());
  if (auto cleared = llm::keychain_clear(); !cleared) return fail(cleared.error());
  return set_api_mode(false);
}

}  // namespace dravelle::app

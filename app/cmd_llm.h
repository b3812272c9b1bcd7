// The API key commands: saving the key to the keychain and forgetting it, with API mode and its consent.
#pragma once

#include "dispatch.h"

namespace dravelle::app {

// "key" (text): saves it to the keychain, then turns API mode on and asks for
// the API consent again. Answers null, or the keychain's or the save's error.
Answer api_key_save(Context& ctx, const Args& args);

// Forgets the saved key and turns API mode and its consent off. Answers null or an error text.
Answer api_key_clear(Context& ctx, const Args& args);

}  // namespace dravelle::app

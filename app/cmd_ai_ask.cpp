#include "cmd_ai_ask.h"

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "cmd_ai.h"
#include "env.h"
#include "growth.h"
#include "llm.h"
#include "runtime.h"
#include "status.h"
#include "store.h"
#include "system_open.h"

namespace dravelle::app {

namespace {

using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kUnknownTransport = "Unknown way to ask Claude.";
constexpr const char* kNeedConsent = "Please agree on the consent screen first.";
constexpr std::size_t kMaxPlanTextChars = 20000;

}  // namespace

void to_json(ojson& j, const AiAnswer& v) {
  j = ojson::object();
  j["kind"] = v.kind;
  j["text"] = v.text;
  j["review"] = jsonr::or_null(v.review);
  j["security"] = jsonr::or_null(v.security);
}

void to_json(ojson& j, const Transports& v) {
  j = ojson::object();
  j["cli_found"] = v.cli_found;
  j["api_enabled"] = v.api_enabled;
  j["api_key_saved"] = v.api_key_saved;
  j["model"] = v.model;
  j["consent_cli"] = v.consent_cli;
  j["consent_api"] = v.consent_api;
  j["consent_vantrel"] = v.consent_vantrel;
  j["vantrel"] = v.vantrel;
  j["privacy"] = v.privacy;
  j["remind_days"] = v.remind_days;
}

void to_json(ojson& j, const WaysOut& v) {
  j = ojson::object();
  j["ways"] = v.ways;
  j["first_run_hint"] = v.first_run_hint;
  j["group_ask"] = v.group_ask;
  j["group_send"] = v.group_send;
}

namespace {

// ai_ask up to its answer; `key` receives the API key when the question went to the API.
Answer ask_and_read(Context& ctx, const Args& args, const std::shared_ptr<std::string>& key) {
  if (auto h = require_home(); !h) return fail(h.error());
  std::string transport, kind;
  std::optional<std::string> item_id;
  if (auto r = args.need("transport", transport); !r) return fail(r.error());
  if (auto r = args.need("kind", kind); !r) return fail(r.error());
  if (auto r = args.maybe("itemId", item_id); !r) return fail(r.error());

  const store::Settings settings = store::load_settings(data_dir());
  // The answer is read against the very report and aliases the prompt was made from.
  auto asked = question(ctx.shared, kind, item_id, transport);
  if (!asked) return fail(asked.error());
  const Report& report = asked->report;

  auto guard = BusyGuard::take(ctx.shared);
  if (!guard) return fail(guard.error());

  // The question itself, run on the pool for blocking jobs below.
  std::function<Result<std::string>()> job;
  const std::filesystem::path h = home();
  if (transport == "cli") {
    if (!settings.consent_cli) return fail(kNeedConsent);
    job = [h, p = asked->prompt] { return llm::ask_cli(h, p, 240s); };
  } else if (transport == "api") {
    if (!settings.api_enabled || !settings.consent_api)
      return fail("Please turn on API key mode and agree on the consent screen first.");
    job = [model = settings.ai_model, p = asked->prompt, key] {
      return llm::ask_api_saved(model, p, data_dir(), 120s, key.get());
    };
  } else if (transport == "vantrel") {
    if (!settings.consent_vantrel) return fail(kNeedConsent);
    vantrel::Discovery found = vantrel::discover(h, vantrel::tcp_probe);
    if (!found.endpoint) return fail(found.status.message);
    job = [ep = std::move(*found.endpoint), p = asked->prompt] { return vantrel::ask(ep, p, 120s); };
  } else {
    return fail(kUnknownTransport);
  }

  auto ran = ctx.runtime.blocking(std::move(job));
  if (!ran) return fail(ran.error());
  if (!*ran) return fail(ran->error());
  const std::string& answer = ran->value();

  AiAnswer out;
  out.kind = kind;
  if (kind == "plan") {
    auto review = ai::review_plan(report, asked->sent, answer, *key);
    if (!review) return fail(review.error());
    if (growth::stamp_plan(data_dir(), now(), review->propose_ids.size(), review->propose_bytes)) write_status();
    out.text = llm::first_chars(answer, kMaxPlanTextChars);
    out.review = std::move(*review);
  } else if (kind == "security") {
    auto review = ai::parse_security(report, asked->sent, answer, *key);
    if (!review) return fail(review.error());
    // A poisoned lock leaves the earlier flags; the review is still answered.
    (void)ctx.shared.flagged_ids.set(ai::flagged_ids(*review));
    out.security = std::move(*review);
  } else {
    out.text = ai::clean_answer(answer, *key);
  }
  return ojson(out);
}

}  // namespace

Answer ai_ask(Context& ctx, const Args& args) {
  // Shared with the job, which may outlive this call when the runtime stops.
  auto key = std::make_shared<std::string>();
  Answer answer = ask_and_read(ctx, args, key);
  // The transport hides the key in the reply as it came, but reading a plan or
  // a review decodes its JSON escapes once more: the readers hide it in what
  // they decode before they cut it to a length, and it is hidden again in
  // every text of the answer exactly as it leaves.
  if (!answer) return fail(llm::hide_key(answer.error(), *key));
  llm::hide_key_in(*answer, *key);
  return answer;
}

Answer ai_consent(Context&, const Args& args) {
  if (auto h = require_home(); !h) return fail(h.error());
  std::string transport;
  bool yes = false;
  if (auto r = args.need("transport", transport); !r) return fail(r.error());
  if (auto r = args.need("yes", yes); !r) return fail(r.error());
  if (transport != "cli" && transport != "api" && transport != "vantrel") return fail(kUnknownTransport);
  auto saved = store::update_settings(data_dir(), [&](store::Settings& s) -> Status {
    if (transport == "cli") s.consent_cli = yes;
    if (transport == "api") s.consent_api = yes;
    if (transport == "vantrel") s.consent_vantrel = yes;
    return {};
  });
  if (!saved) return fail(saved.error());
  return ojson(nullptr);
}

Answer ai_transports(Context&, const Args&) {
  if (auto h = require_home(); !h) return fail(h.error());
  const store::Settings settings = store::load_settings(data_dir());
  const std::filesystem::path h = home();
  Transports t;
  t.cli_found = llm::find_claude(h).has_value();
  t.api_enabled = settings.api_enabled;
  // With API mode off the keychain is not asked at all.
  t.api_key_saved = settings.api_enabled && llm::keychain_has();
  t.model = settings.ai_model;
  t.consent_cli = settings.consent_cli;
  t.consent_api = settings.consent_api;
  t.consent_vantrel = settings.consent_vantrel;
  t.vantrel = vantrel::discover(h, vantrel::tcp_probe).status;
  t.privacy = settings.privacy;
  t.remind_days = settings.remind_days;
  return ojson(t);
}

Answer ai_ways(Context&, const Args&) {
  return ojson(WaysOut{ai::ways(), ai::kFirstRunHint, ai::kGroupAsk, ai::kGroupSend});
}

Answer open_claude(Context&, const Args&) {
  if (auto opened = system_open({kClaudeNewChat}); !opened) return fail(opened.error());
  return ojson(nullptr);
}

}  // namespace dravelle::app

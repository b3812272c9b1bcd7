/*
 * Turns rule-pack JSON into RulePack values and selects the rules in use. load_pack parses the
 * text, fills RulePack, each Rule and its Regen through the read_json overloads, and checks the
 * schema tag only after that. rules() runs this on the built-in pack and removes any rule whose id
 * is exactly "trash".
 */
#include "rules.h"

namespace dravelle {

// Each read_json stops at the first key that fails and returns that Status unchanged, so the error
// describes the first problem in the order the keys are read. An optional key that is absent
// leaves the field at its default from rules.h.
Status read_json(const jsonr::json& v, Regen& out) {
  if (auto r = jsonr::expect_object(v); !r) return r;
  if (auto r = jsonr::required(v, "what", out.what); !r) return r;
  if (auto r = jsonr::required(v, "cost", out.cost); !r) return r;
  return {};
}

Status read_json(const jsonr::json& v, Rule& out) {
  if (auto r = jsonr::expect_object(v); !r) return r;
  if (auto r = jsonr::required(v, "id", out.id); !r) return r;
  if (auto r = jsonr::required(v, "pack", out.pack); !r) return r;
  if (auto r = jsonr::required(v, "name", out.name); !r) return r;
  if (auto r = jsonr::optional(v, "paths", out.paths); !r) return r;
  if (auto r = jsonr::required(v, "match", out.match); !r) return r;
  if (auto r = jsonr::required(v, "verdict", out.verdict); !r) return r;
  if (auto r = jsonr::required(v, "action", out.action); !r) return r;
  if (auto r = jsonr::optional(v, "requires_app_closed", out.requires_app_closed); !r) return r;
  if (auto r = jsonr::optional(v, "min_age_days", out.min_age_days); !r) return r;
  if (auto r = jsonr::required(v, "regen", out.regen); !r) return r;
  if (auto r = jsonr::required(v, "explain", out.explain); !r) return r;
  if (auto r = jsonr::optional(v, "verified", out.verified); !r) return r;
  if (auto r = jsonr::optional(v, "command", out.command); !r) return r;
  return {};
}

Status read_json(const jsonr::json& v, RulePack& out) {
  if (auto r = jsonr::expect_object(v); !r) return r;
  if (auto r = jsonr::required(v, "schema", out.schema); !r) return r;
  if (auto r = jsonr::required(v, "pack", out.pack); !r) return r;
  if (auto r = jsonr::required(v, "version", out.version); !r) return r;
  if (auto r = jsonr::required(v, "rules", out.rules); !r) return r;
  return {};
}

// A parse error or a read error is passed through fail with its text unchanged, so the reader's
// own wording reaches the user.
Result<RulePack> load_pack(std::string_view text) {
  auto doc = jsonr::parse(text);
  if (!doc) return fail(doc.error());
  RulePack pack;
  if (auto r = read_json(*doc, pack); !r) return fail(r.error());
  // The shape is checked first so that a broken document reports what is broken,
  // whatever tag it carries.
  if (pack.schema != "dravelle-rules/1") return fail("unsupported rule schema " + pack.schema);
  return pack;
}

// The pack is taken by value so its rules can be moved out rather than copied. The test is an
// exact comparison: "Trash" and "trash " stay.
std::vector<Rule> rules_in_use(RulePack pack) {
  std::vector<Rule> out;
  out.reserve(pack.rules.size());
  for (auto& r : pack.rules)
    if (r.id != "trash") out.push_back(std::move(r));
  return out;
}

// The built-in text is parsed again on every call. An error there comes back as load_pack's text.
Result<std::vector<Rule>> rules() {
  auto pack = load_pack(kBuiltinPack);
  if (!pack) return fail(pack.error());
  return rules_in_use(std::move(*pack));
}

// Any other action, including words the code does not know, counts as not guided.
bool is_guided(const Rule& rule) { return rule.action == "guided-script" || rule.action == "tool-command"; }

}  // namespace dravelle

// The rule pack: what rebuildable things exist, where they lie and what may be done with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_read.h"
#include "result.h"

namespace dravelle {

struct Regen {
  std::string what;
  std::string cost;
};

struct Rule {
  std::string id;
  std::string pack;
  std::string name;
  std::vector<std::string> paths;
  std::string match;
  std::string verdict;
  std::string action;
  std::vector<std::string> requires_app_closed;
  std::uint64_t min_age_days = 0;
  Regen regen;
  std::string explain;
  bool verified = false;
  std::optional<std::vector<std::string>> command;  // none when absent or null
};

struct RulePack {
  std::string schema;
  std::string pack;
  std::string version;
  std::vector<Rule> rules;
};

Status read_json(const jsonr::json& v, Regen& out);
Status read_json(const jsonr::json& v, Rule& out);
Status read_json(const jsonr::json& v, RulePack& out);

// The built-in pack's JSON text, compiled into the library.
extern const std::string_view kBuiltinPack;

// Reads a pack document strictly. Error: the reader's description of the first
// problem, or "unsupported rule schema <tag>".
Result<RulePack> load_pack(std::string_view text);

// The rules in use: the built-in pack's rules in order, without the one whose
// id is exactly "trash". Error: load_pack's error.
Result<std::vector<Rule>> rules();

// The pack's rules in order without any whose id is exactly "trash".
std::vector<Rule> rules_in_use(RulePack pack);

// A rule is guided when its action is "guided-script" or "tool-command".
bool is_guided(const Rule& rule);

}  // namespace dravelle

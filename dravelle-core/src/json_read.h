// Strict JSON reading: whole-text parsing that notices repeated keys, and typed field readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"

namespace dravelle::jsonr {

using json = nlohmann::json;

// Parses exactly one JSON value from the whole text (only white space may
// follow it). Invalid UTF-8 anywhere fails. A key given twice in one object is
// remembered (the last value is kept) so that field readers can refuse it for
// the keys a record knows while unknown repeated keys stay harmless.
// Error: the reader's description of the first problem.
Result<json> parse(std::string_view text);

// True when `key` stands more than once in `obj` (an object from parse()).
bool is_repeated(const json& obj, std::string_view key);

// The keys of obj that parse() added for its own bookkeeping are skipped by these.
bool is_bookkeeping_key(std::string_view key);

// Value readers: fill `out` from `v` or fail with a description naming what was
// found and what was expected. Integers must be whole numbers in range.
Status read(const json& v, std::string& out);
Status read(const json& v, bool& out);
Status read(const json& v, std::uint64_t& out);
Status read(const json& v, std::uint32_t& out);
Status read(const json& v, std::int64_t& out);
Status read(const json& v, std::vector<std::string>& out);

// Records opt in by providing `Status read_json(const json&, T&)` in their namespace.
template <class T>
auto read(const json& v, T& out) -> decltype(read_json(v, out)) {
  return read_json(v, out);
}

template <class T>
Status read(const json& v, std::vector<T>& out) {
  if (!v.is_array()) return fail("invalid type: " + std::string(v.type_name()) + ", expected a sequence");
  out.clear();
  out.reserve(v.size());
  for (const auto& e : v) {
    T item{};
    if (auto r = read(e, item); !r) return r;
    out.push_back(std::move(item));
  }
  return {};
}

template <class T>
Status read(const json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T item{};
  if (auto r = read(v, item); !r) return r;
  out = std::move(item);
  return {};
}

// Requires `obj` to be an object.
Status expect_object(const json& obj);

// A key the record requires: missing -> "missing field `key`"; repeated ->
// "duplicate field `key`"; wrong type -> "<description> at `key`".
template <class T>
Status required(const json& obj, std::string_view key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail("missing field `" + std::string(key) + "`");
  if (is_repeated(obj, key)) return fail("duplicate field `" + std::string(key) + "`");
  if (auto r = read(*it, out); !r) return fail(r.error() + " at `" + std::string(key) + "`");
  return {};
}

// A key the record may lack: absent leaves `out` as it is (the default).
template <class T>
Status optional(const json& obj, std::string_view key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (is_repeated(obj, key)) return fail("duplicate field `" + std::string(key) + "`");
  if (auto r = read(*it, out); !r) return fail(r.error() + " at `" + std::string(key) + "`");
  return {};
}

// An optional field as written: its value, or null when absent.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Compact (indent < 0) or pretty text of an ordered value; invalid UTF-8 in
// strings is written as U+FFFD instead of failing.
std::string dump(const nlohmann::ordered_json& v, int indent = -1);

}  // namespace dravelle::jsonr

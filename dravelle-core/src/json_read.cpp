/*
 * Builds a json tree from text through an event reader, then turns its values into typed C++
 * fields with messages that name what was found and what was expected. The builder keeps a stack
 * of frames, each holding the open container and its pending key, so that each value lands in the
 * innermost open container. A key met twice in one object is recorded in a list stored under a
 * reserved key of that same object, and the later value overwrites the earlier. The field readers
 * check that list to refuse a repeated known key.
 */
#include "json_read.h"

#include <limits>

namespace dravelle::jsonr {
namespace {

// Repeated keys of an object are listed under this key of the same object.
// nlohmann keeps only the last of two equal keys, so the fact is recorded
// here for the field readers to refuse.
constexpr std::string_view kRepeated{"\0dravelle-repeated\0", 19};

// Frame pointers stay usable because only the top frame's container gains members, and lower
// frames are left alone until the frames above them are popped.
class DomBuilder : public nlohmann::json_sax<json> {
 public:
  json root;
  std::string error;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    json* slot = place(json::object());
    stack_.push_back(Frame{slot, {}});
    return true;
  }
  // The first "k" is not in the object until its value is placed, and that happens before the next
  // key arrives. So in {"k":1,"k":2} only the second "k" is found and listed. A third "k" lists it
  // again.
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    if (f.node->contains(k)) {
      json& marks = (*f.node)[std::string(kRepeated)];
      if (!marks.is_array()) marks = json::array();
      marks.push_back(k);
    }
    f.key = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    json* slot = place(json::array());
    stack_.push_back(Frame{slot, {}});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  // Returning false stops the reader, so sax_parse returns false and parse() reports the stored
  // message.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  struct Frame {
    json* node;
    std::string key;
  };

  bool put(json v) {
    place(std::move(v));
    return true;
  }
  // The first value of the text has no open container and becomes the root; later values go to the
  // top frame's array or under its pending key.
  json* place(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = stack_.back();
    if (f.node->is_array()) {
      f.node->push_back(std::move(v));
      return &f.node->back();
    }
    // The subscript overwrites any earlier value under a repeated key, so the last one is kept.
    json& slot = (*f.node)[f.key];
    slot = std::move(v);
    return &slot;
  }

  std::vector<Frame> stack_;
};

std::string describe_number(const json& v) {
  // Unsigned values also count as integers here, so they are excluded and described by the next
  // line instead.
  if (v.is_number_integer() && !v.is_number_unsigned()) return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
  if (v.is_number_unsigned()) return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
  return "floating point `" + v.dump() + "`";
}

std::string found(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    // Dumping adds quotes and escapes, and replaces invalid UTF-8 instead of throwing.
    case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return describe_number(v);
    default: return v.type_name();
  }
}

Error mismatch(const json& v, std::string_view expected) {
  return fail("invalid type: " + found(v) + ", expected " + std::string(expected));
}

// Parsed non-negative integers arrive as unsigned. For U = uint32_t, 4294967296 fails with
// "invalid value: integer `4294967296`, expected u32". A parsed -1 goes through the signed branch
// and fails there, while floats and other types get a type mismatch.
template <class U>
Status read_unsigned(const json& v, U& out, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<U>::max()) return fail("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(name));
    out = static_cast<U>(n);
    return {};
  }
  if (v.is_number_integer()) {
    // Values built in code (not parsed) can hold a non-negative number as signed.
    auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<U>::max())
      return fail("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(name));
    out = static_cast<U>(n);
    return {};
  }
  return mismatch(v, name);
}

}  // namespace

Result<json> parse(std::string_view text) {
  // The underlying reader takes a NUL byte for the end of the text, so that
  // whatever follows one would go unread. No JSON text holds a NUL byte, not
  // even inside a string, where it must be written as an escape.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return fail("syntax error at byte " + std::to_string(nul + 1) + ": a NUL byte");
  DomBuilder b;
  bool ok = false;
  try {
    // Strict mode refuses anything but white space after the single value.
    ok = json::sax_parse(text, &b, json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
  // The fallback message covers a failure that left no description.
  if (!ok) return fail(b.error.empty() ? "invalid JSON" : b.error);
  return std::move(b.root);
}

// An object with no list under the reserved key has no repeated keys.
bool is_repeated(const json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(kRepeated);
  if (it == obj.end() || !it->is_array()) return false;
  for (const auto& k : *it)
    if (k.is_string() && k.get_ref<const std::string&>() == key) return true;
  return false;
}

// Lets callers that walk an object's members skip the entry parse() adds.
bool is_bookkeeping_key(std::string_view key) { return key == kRepeated; }

Status read(const json& v, std::string& out) {
  if (!v.is_string()) return mismatch(v, "a string");
  out = v.get<std::string>();
  return {};
}

Status read(const json& v, bool& out) {
  if (!v.is_boolean()) return mismatch(v, "a boolean");
  out = v.get<bool>();
  return {};
}

Status read(const json& v, std::uint64_t& out) { return read_unsigned(v, out, "u64"); }
Status read(const json& v, std::uint32_t& out) { return read_unsigned(v, out, "u32"); }

// Only unsigned values above the largest i64 fail, for example 9223372036854775808.
Status read(const json& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail("invalid value: integer `" + std::to_string(n) + "`, expected i64");
    out = static_cast<std::int64_t>(n);
    return {};
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return {};
  }
  return mismatch(v, "i64");
}

Status read(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return mismatch(v, "a sequence");
  // Cleared first, so a failure partway leaves the strings read so far in out. The error carries
  // no element index.
  out.clear();
  for (const auto& e : v) {
    std::string s;
    if (auto r = read(e, s); !r) return r;
    out.push_back(std::move(s));
  }
  return {};
}

Status expect_object(const json& obj) {
  if (!obj.is_object()) return mismatch(obj, "a map");
  return {};
}

std::string dump(const nlohmann::ordered_json& v, int indent) {
  return v.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace dravelle::jsonr

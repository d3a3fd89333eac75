#include "common/canonical_json.hpp"

#include <set>
#include <vector>

namespace vpos {

std::string canonical_json(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::strict);
}

namespace {

// Builds the document like nlohmann's DOM parser does, but keeps the set of
// keys already seen in each open object and remembers the first duplicate.
// The parse goes on past it, so that text which is no JSON at all is told
// apart from a JSON value with a key given twice.
class StrictSax : public nlohmann::json_sax<json> {
 public:
  StrictSax(std::size_t max_depth, std::size_t length) : max_depth_(max_depth), length_(length) {}
  json root;
  std::string error;
  std::string duplicate;  // the first key given twice, as the failure text

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(v)); }
  bool binary(binary_t&) override {
    error = "Invalid JSON: binary value";
    return false;
  }
  bool start_object(std::size_t) override {
    if (!deeper()) return false;
    if (!put(json::object())) return false;
    stack_.push_back(last_);
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second && duplicate.empty()) duplicate = "Duplicate JSON key: " + k;
    pending_key_ = k;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (!deeper()) return false;
    if (!put(json::array())) return false;
    stack_.push_back(last_);
    keys_.emplace_back();
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  // Our own words, not the reader's: its text names its exception classes
  // and echoes the input, and a peer may be shown it. The position counts
  // the characters read, the wrong one included (from 1).
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    error = position > length_ ? "Invalid JSON: the text ends before the value does"
                               : "Invalid JSON: unexpected character at byte " + std::to_string(position);
    return false;
  }

 private:
  bool deeper() {
    if (stack_.size() < max_depth_) return true;
    error = "Invalid JSON: nesting too deep";
    return false;
  }

  bool put(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      last_ = &root;
      return true;
    }
    json* parent = stack_.back();
    if (parent->is_object()) {
      last_ = &((*parent)[pending_key_] = std::move(v));
    } else {
      parent->push_back(std::move(v));
      last_ = &parent->back();
    }
    return true;
  }

  std::size_t max_depth_;
  std::size_t length_;
  std::vector<json*> stack_;
  std::vector<std::set<std::string>> keys_;
  std::string pending_key_;
  json* last_ = nullptr;
};

}  // namespace

Result<json> parse_json_strict(std::string_view text, std::size_t max_depth) {
  // The reader takes a NUL byte for the end of the input and would ignore
  // whatever follows it; valid JSON never holds a raw NUL.
  if (text.find('\0') != std::string_view::npos) return fail("Invalid JSON: NUL byte in the text");
  StrictSax sax(max_depth, text.size());
  bool ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true);
  if (!ok) return fail(sax.error.empty() ? "Invalid JSON" : sax.error);
  if (!sax.duplicate.empty()) return fail(sax.duplicate);
  return std::move(sax.root);
}

}  // namespace vpos
